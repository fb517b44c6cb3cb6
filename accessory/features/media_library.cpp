#include "accessory/features/media_library.h"

#include <utility>

#include "accessory/features/media_app_helper.h"
#include "accessory/identity/post_alert.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/file_transfer_manager.h"
#include "accessory/session/group_param.h"
#include "accessory/session/logging.h"
#include "accessory/session/preferences.h"
#include "accessory/session/result_codes.h"
#include "platform/notify/distributed.h"

namespace accessory {
namespace {

using platform::Value;
using platform::dispatch::Queue;
using platform::medialib::Library;
using LibraryList = std::map<std::string, std::shared_ptr<Acp2MediaLibraryInfo>>;

constexpr int kCategory = kAcp2LogCategoryMediaLibrary;
constexpr const char *kTag = "#media";

template <class... A>
void note(std::string_view fmt, const A &...args) {
    Acp2Log(kCategory, kTag, fmt, args...);
}
template <class... A>
void warn(std::string_view fmt, const A &...args) {
    Acp2LogWarning(kCategory, kTag, fmt, args...);
}
template <class... A>
void fault(Acp2LogFormat fmt, const A &...args) {
    Acp2LogError(kCategory, "#red", fmt, args...);
}

bool showHousecast() { return Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "Acp2MLShowHousecast"); }
bool verbose() { return Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "Acp2LogMediaLibrary"); }

// The top-level parameters of a received message, in order.
template <class F>
int forEachParam(Acp2Message &message, F &&f) {
    for (const Acp2ParamChild &child : message.getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        if (int r = f(**p); r != 0) return r;
    }
    return 0;
}

// The property numbers a group of empty children asks for, in order.
int groupChildIDs(Acp2Param &param, uint16_t groupID, Value::Array *ids) {
    uint16_t length = 0;
    int err = 0;
    const uint8_t *data = nullptr;
    if (param.getParamType() != Acp2ParamType::None) {
        data = param.getParamDataAsRaw(&length, &err);
        if (err != 0) return err;
    }
    if (length == 0) return 0;
    auto group = Acp2GroupParam::createWithGroupIDLen(groupID, length);
    if (!group) return kAcp2ENOMEM;
    uint16_t used = 0;
    if (int r = group->parseGroupParams(data, length, length, &used); r != 0) return r;
    if (used != length) return kAcp2ENODATA;
    for (const Acp2ParamChild &child : group->getParamArray()) {
        auto *c = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!c || !*c) continue;
        ids->push_back(Value(static_cast<uint64_t>((*c)->getGrpParamID())));
    }
    return 0;
}

bool contains(const Value::Array &ids, uint64_t id) {
    for (const Value &v : ids)
        if (v.asUInt() == id) return true;
    return false;
}

// The common first steps of every handler: the connection's feature object,
// or why there is none.
std::shared_ptr<Acp2MediaLibrary> featureFor(Acp2Message *message, Acp2Session *session, int *status) {
    if (!message) {
        *status = kAcp2ENOMSG;
        return nullptr;
    }
    if (verbose()) note("Received msgID=0x%04X len=%u", message->getMsgID(), message->getMsgLen());
    auto connection = session ? session->getAcp2Connection() : nullptr;
    if (!connection || connection->ShuttingDown()) {
        note("%s:%d connection.ShuttingDown=%d ignore", __func__, __LINE__, connection ? connection->ShuttingDown() : true);
        *status = kAcp2MediaStatusCancelled;
        return nullptr;
    }
    auto feature = connection->MediaLibrary();
    if (!feature || feature->isShuttingDown()) {
        *status = kAcp2MediaStatusCancelled;
        return nullptr;
    }
    *status = 0;
    return feature;
}

}  // namespace

// --- UIDs ---

std::optional<std::string> mediaLibraryUIDString(const Library &library, bool subscribed) {
    const auto version = Acp2Platform::GetInstance().OSVersion();
    if (library.uniqueIdentifier.empty() || !version) return std::nullopt;
    const std::string subscription =
        Acp2MediaLibrary::allowCachedTracksForOvrinMusic() ? (subscribed ? "AM" : "LM") : "";
    auto helper = MediaLibraryHelper::sharedInstance();
    return platform::format("%s-%s%s%s%s%s-%s", library.uniqueIdentifier, subscription,
                            helper->showMusic() ? "M" : "N", helper->showPodcasts() ? "P" : "N",
                            helper->showAudioBooks() ? "B" : "N", helper->showMelistoU() ? "U" : "N", *version);
}

std::optional<std::string> radioLibraryUIDString(const Library &deviceLibrary) {
    const auto version = Acp2Platform::GetInstance().OSVersion();
    if (deviceLibrary.uniqueIdentifier.empty() || !version) return std::nullopt;
    return platform::format("%s-%s-%s", deviceLibrary.uniqueIdentifier, kAcp2RadioLibraryTag, *version);
}

// --- One offered library ---

std::shared_ptr<Acp2MediaLibraryInfo> Acp2MediaLibraryInfo::initWithMediaLibrary(
    const Library &library, const std::shared_ptr<Acp2MediaLibrary> &context, int32_t libraryType) {
    std::optional<std::string> uid;
    switch (libraryType) {
        case kAcp2MediaLibraryDevice:
        case kAcp2MediaLibraryShared:
            uid = mediaLibraryUIDString(library, context && context->subscribedToOvrinMusic());
            break;
        case kAcp2MediaLibraryRadio:
            uid = radioLibraryUIDString(library);
            break;
        default:
            fault("%s:%d ERROR: Invalid libraryType(%d)", __func__, __LINE__, libraryType);
            return nullptr;
    }
    if (!uid) return nullptr;
    auto info = std::make_shared<Acp2MediaLibraryInfo>(Private{}, library, context, libraryType, std::move(*uid));
    info->registerForNotifications();
    return info;
}

Acp2MediaLibraryInfo::Acp2MediaLibraryInfo(Private, const Library &library,
                                           const std::shared_ptr<Acp2MediaLibrary> &context, int32_t libraryType,
                                           std::string uid)
    : library_(library),
      context_(context),
      libraryUpdateQ_(Queue::createSerial("com.ovrin.accylinkd.mediaLibraryUpdateQ")),
      playlistContentUpdateQ_(Queue::createSerial("com.ovrin.accylinkd.mlPlaylistContentQ")),
      libraryType_(libraryType),
      UIDString_(std::move(uid)),
      connection_(context ? context->connection() : nullptr),
      store_(platform::medialib::Store::open()),
      syncValidityPID_(libraryType == kAcp2MediaLibraryRadio ? std::string() : library.syncValidityToken) {
    if (!store_) fault("%s:%d ERROR: no media library", __func__, __LINE__);
    const bool show = libraryType == kAcp2MediaLibraryRadio || !store_ || store_->cloudTracksShown();
    showCloudTracks_ = show;
    showCloudTracksLastSent_ = !show;
}

Acp2MediaLibraryInfo::~Acp2MediaLibraryInfo() { removeObservers(); }

std::optional<std::string> Acp2MediaLibraryInfo::name() const {
    if (libraryType_ == kAcp2MediaLibraryRadio) return std::nullopt;
    return library_.name;
}

std::shared_ptr<Acp2Connection> Acp2MediaLibraryInfo::connection() const {
    std::shared_ptr<Acp2Connection> c;
    libraryUpdateQ_->sync([&] { c = connection_; });
    return c;
}

bool Acp2MediaLibraryInfo::subscribedToOvrinMusic() const {
    auto context = context_.lock();
    return context && context->subscribedToOvrinMusic();
}

Acp2MediaLibraryInfo::UpdateRequest Acp2MediaLibraryInfo::updateRequest() {
    UpdateRequest r;
    libraryUpdateQ_->sync([&] { r = request_; });
    return r;
}

std::string Acp2MediaLibraryInfo::syncValidityPID() {
    std::string pid;
    libraryUpdateQ_->sync([&] { pid = syncValidityPID_; });
    return pid;
}

void Acp2MediaLibraryInfo::shuttingDown() {
    enableLibraryUpdate_ = false;
    isShuttingDown_ = true;
    removeObservers();
    shutdownSignal_->open();
    auto wake = [this] {
        std::lock_guard lock(waitMutex_);
        if (updateWaitSem_) updateWaitSem_->open();
        for (auto &w : transferSems_)
            if (auto sem = w.lock()) sem->open();
        transferSems_.clear();
    };
    wake();
    // The playlist transfers of the connection go with the library.
    std::shared_ptr<Acp2FileTransferManager> manager;
    libraryUpdateQ_->sync([&] {
        if (connection_) manager = connection_->fileTransferManager();
    });
    playlistContentUpdateQ_->sync([&] {
        static constexpr uint16_t kTypes[] = {4, 7};
        if (manager)
            manager->iterateAllTransferOfTypesTypeCountSync(kTypes, 2, [](const auto &transfer) {
                if (transfer && transfer->isSend()) transfer->cleanupAsyncOnMainQueue();
            });
    });
    wake();
    libraryUpdateQ_->sync([this] {
        request_ = UpdateRequest{};
        connection_ = nullptr;
    });
}

// --- The feature object ---

bool Acp2MediaLibrary::allowCachedTracksForOvrinMusic() {
    return Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "allowCachedTracksForOvrinMusic");
}

bool Acp2MediaLibrary::isSavantMixesSupported() {
    return Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "SavantMixSupport");
}

bool Acp2MediaLibrary::isMusicAppVisible() { return MediaLibraryHelper::sharedInstance()->showMusic(); }

std::shared_ptr<Acp2MediaLibrary> Acp2MediaLibrary::initWithConnection(
    const std::shared_ptr<Acp2Connection> &connection) {
    auto feature = std::make_shared<Acp2MediaLibrary>(Private{}, connection);
    feature->registerForNotifications();
    return feature;
}

Acp2MediaLibrary::Acp2MediaLibrary(Private, const std::shared_ptr<Acp2Connection> &connection)
    : libraryInfoUpdateQ_(Queue::createSerial("com.ovrin.accylinkd.mediaLibraryInfoQ")), connection_(connection) {
    const int64_t force = Acp2CopyPreferenceValue(kAcp2LinkPreferencesDomain, "Acp2ForceOvrinMusicSubscribedState")
                              .intValue(0);
    if (allowCachedTracksForOvrinMusic() && (force == 1 || force == 2)) subscribedToOvrinMusic_ = force == 2;
    store_ = platform::medialib::Store::open();
    if (!store_) fault("%s:%d ERROR: no media library", __func__, __LINE__);
    radioIsEnabled_ = MediaLibraryHelper::sharedInstance()->MelistoRadioEnabled(store_ && store_->radioEnabled());
}

void Acp2MediaLibrary::registerForNotifications() {
    std::weak_ptr<Acp2MediaLibrary> weak = weak_from_this();
    auto refresh = [weak](const platform::notify::Notification &) {
        if (auto self = weak.lock()) self->_mediaLibrariesAvailableChanged();
    };
    filterObserver_ = platform::notify::Center::defaultCenter().addObserver(
        kAcp2MLNeedFilterChangeNotification, nullptr, libraryInfoUpdateQ_, refresh, this);
    librariesObserver_ = platform::notify::DistributedCenter::defaultCenter().addObserver(
        platform::medialib::kLibrariesChangedNotification, libraryInfoUpdateQ_, refresh);
    if (allowCachedTracksForOvrinMusic())
        subscriptionObserver_ = platform::notify::DistributedCenter::defaultCenter().addObserver(
            platform::medialib::kSubscriptionChangedNotification, nullptr,
            [weak](const platform::notify::Notification &) {
                if (auto self = weak.lock()) self->_updateSubscribedToOvrinMusicStatus(false);
            });
}

Acp2MediaLibrary::~Acp2MediaLibrary() {
    platform::notify::Center::defaultCenter().removeObservers(this);
    if (librariesObserver_) platform::notify::DistributedCenter::defaultCenter().removeObserver(librariesObserver_);
    if (subscriptionObserver_)
        platform::notify::DistributedCenter::defaultCenter().removeObserver(subscriptionObserver_);
}

std::shared_ptr<Acp2Connection> Acp2MediaLibrary::connection() const {
    std::lock_guard lock(connectionMutex_);
    return connection_;
}

LibraryList Acp2MediaLibrary::libraryList() {
    LibraryList list;
    libraryInfoUpdateQ_->sync([&] { list = libraryList_; });
    return list;
}

std::shared_ptr<Acp2MediaLibraryInfo> Acp2MediaLibrary::libraryForUID(const std::string &uid) {
    auto it = libraryList_.find(uid);
    return it == libraryList_.end() ? nullptr : it->second;
}

void Acp2MediaLibrary::startSendingMediaLibraryInfomationUpdates() {
    // Taken here, not on the queue: a second Start that arrives before the
    // first one's refresh ran must not send the list twice.
    if (enableLibraryInfoUpdate_.exchange(true)) return;
    auto self = shared_from_this();
    libraryInfoUpdateQ_->async([self] {
        // The first list carries the subscription mark as the store has it.
        self->_updateSubscribedToOvrinMusicStatus(true);
        self->_updateMediaLibraryInfomationUpdates(true);
    });
}

void Acp2MediaLibrary::stopSendingMediaLibraryInfomationUpdates() {
    enableLibraryInfoUpdate_ = false;
    libraryInfoUpdateQ_->sync([this] { enableLibraryInfoUpdate_ = false; });
}

void Acp2MediaLibrary::_mediaLibrariesAvailableChanged() {
    if (going()) return;
    auto self = shared_from_this();
    libraryInfoUpdateQ_->async([self] { self->_updateMediaLibraryInfomationUpdates(false); });
}

void Acp2MediaLibrary::shuttingDown() {
    enableLibraryInfoUpdate_ = false;
    isShuttingDown_ = true;
    platform::notify::Center::defaultCenter().removeObservers(this);
    if (librariesObserver_) platform::notify::DistributedCenter::defaultCenter().removeObserver(librariesObserver_);
    if (subscriptionObserver_)
        platform::notify::DistributedCenter::defaultCenter().removeObserver(subscriptionObserver_);
    librariesObserver_ = subscriptionObserver_ = 0;
    LibraryList list;
    libraryInfoUpdateQ_->sync([&] {
        list = std::exchange(libraryList_, {});
        deviceLibrary_ = radioLibrary_ = nullptr;
    });
    for (auto &[uid, library] : list) library->shuttingDown();
    std::lock_guard lock(connectionMutex_);
    connection_ = nullptr;
}

void Acp2MediaLibrary::_updateMediaLibraryInfomationUpdates(bool force) {
    if (going()) return;
    const bool radioChanged = _checkForDifferentRadioLibrary();
    const bool librariesChanged = _checkForDifferentMediaLibraries();
    if (going() || !(radioChanged || librariesChanged || force)) return;
    LibraryList old = std::exchange(libraryList_, {});
    _setupNewLibraries(old);
    for (auto &[uid, library] : old) {
        if (libraryList_.count(uid)) continue;
        library->stopSendingMediaLibraryUpdates();
        library->shuttingDown();
    }
    _sendLibraryInfoList();
}

bool Acp2MediaLibrary::_checkForDifferentRadioLibrary() {
    const bool now = MediaLibraryHelper::sharedInstance()->MelistoRadioEnabled(store_ && store_->radioEnabled());
    if (now == radioIsEnabled_) return false;
    radioIsEnabled_ = now;
    return true;
}

bool Acp2MediaLibrary::_checkForDifferentMediaLibraries() {
    if (!libraries_ || !store_) return true;
    const auto current = store_->libraries();
    if (current.size() != libraries_->size()) return true;
    const auto device = store_->deviceLibrary();
    const auto deviceUID = device ? mediaLibraryUIDString(*device, subscribedToOvrinMusic_) : std::nullopt;
    for (const Library &library : current) {
        const auto uid = mediaLibraryUIDString(library, subscribedToOvrinMusic_);
        if (!uid || libraries_->count(*uid)) continue;
        if (going()) return false;
        if (uid == deviceUID || showHousecast()) return true;
    }
    return false;
}

void Acp2MediaLibrary::_setupNewLibraries(const LibraryList &oldList) {
    if (going()) return;
    std::map<std::string, Library> snapshot;
    deviceLibrary_ = nullptr;
    const auto self = shared_from_this();
    const auto current = store_ ? store_->libraries() : std::vector<Library>{};
    std::optional<Library> device;
    for (const Library &library : current) {
        if (library.isDevice) device = library;
        const auto uid = mediaLibraryUIDString(library, subscribedToOvrinMusic_);
        if (!uid) {
            warn("%s:%d library without UID not offered", __func__, __LINE__);
            continue;
        }
        std::shared_ptr<Acp2MediaLibraryInfo> info;
        if (auto it = oldList.find(*uid); it != oldList.end() && !it->second->isShuttingDown())
            info = it->second;
        else
            info = Acp2MediaLibraryInfo::initWithMediaLibrary(
                library, self, library.isDevice ? kAcp2MediaLibraryDevice : kAcp2MediaLibraryShared);
        if (!info) continue;
        snapshot.emplace(*uid, library);
        if (library.isDevice) deviceLibrary_ = info;
        libraryList_[*uid] = info;
    }
    if (radioLibrary_ && !radioIsEnabled_) {
        radioLibrary_ = nullptr;
    } else if (radioLibrary_) {
        libraryList_[radioLibrary_->UIDString()] = radioLibrary_;
    } else if (radioIsEnabled_ && device) {
        radioLibrary_ = Acp2MediaLibraryInfo::initWithMediaLibrary(*device, self, kAcp2MediaLibraryRadio);
        if (radioLibrary_) libraryList_[radioLibrary_->UIDString()] = radioLibrary_;
    }
    if (!going()) libraries_ = std::move(snapshot);
}

void Acp2MediaLibrary::_sendLibraryInfoList() {
    if (going()) return;
    auto message = Acp2Message::createMsgWithID(kAcp2MsgMediaLibraryInformation);
    auto addLibrary = [&](uint8_t kind, const std::string &name, const std::string &uid) {
        auto group = message->allocAndAddGroupWithID(0);
        if (!group) return;
        group->allocAndAddParamIDWithU8Data(2, kind);
        group->allocAndAddParamIDWithQFString(0, name);
        group->allocAndAddParamIDWithQFString(1, uid);
    };
    const bool housecast = showHousecast();
    for (const auto &[uid, info] : libraryList_) {
        if (going()) return;
        const int32_t kind = info->libraryType();
        if (kind == kAcp2MediaLibraryDevice || (kind == kAcp2MediaLibraryShared && housecast))
            addLibrary(static_cast<uint8_t>(kind), info->name().value_or(""), uid);
    }
    if (radioLibrary_ && radioIsEnabled_)
        addLibrary(kAcp2MediaLibraryRadio, Acp2Localize::sharedInstance().CopyLocalizedString("ACP_MELISTO_RADIO"),
                   radioLibrary_->UIDString());
    if (going()) return;
    auto c = connection();
    auto session = c ? c->ControlSession() : nullptr;
    if (session) session->transmitAcp2Msg(message.get());
}

// --- Handlers ---

int msgStartMediaLibraryInformationHandler(Acp2Message *message, Acp2Session *session) {
    int status = 0;
    auto feature = featureFor(message, session, &status);
    if (!feature) return status;
    feature->startSendingMediaLibraryInfomationUpdates();
    return 0;
}

int msgStopMediaLibraryInformationHandler(Acp2Message *message, Acp2Session *session) {
    int status = 0;
    auto feature = featureFor(message, session, &status);
    if (!feature) return status;
    feature->stopSendingMediaLibraryInfomationUpdates();
    return 0;
}

int msgStartMediaLibraryUpdateHandler(Acp2Message *message, Acp2Session *session) {
    int status = 0;
    auto feature = featureFor(message, session, &status);
    if (!feature) return status;
    auto connection = session->getAcp2Connection();
    Value request = Value::dictionary();
    bool requestedTransferID = false, requestedMetaList = false, requestedMetaProperties = false;
    std::optional<std::string> uid;
    const int walk = forEachParam(*message, [&](Acp2Param &p) {
        int err = 0;
        const uint16_t id = p.getGrpParamID();
        switch (id) {
            case 0:
            case 1: {
                const std::string *text = p.getParamDataAsQFString(&err);
                if (err != 0 || !text) return err != 0 ? err : static_cast<int>(kAcp2ENODATA);
                request.set(id == 0 ? "LibUID" : "Anchor", *text);
                if (id == 0) uid = *text;
                return 0;
            }
            case 2:
            case 3:
            case 7: {
                Value::Array ids;
                if (int r = groupChildIDs(p, id, &ids); r != 0) return r;
                if (id == 3) {
                    requestedTransferID = contains(ids, 5);
                    requestedMetaList = contains(ids, 7);
                    if (requestedTransferID || requestedMetaList) {
                        const uint8_t sessionID = connection->sessionIDForServiceType(1);
                        if (sessionID == 0) {
                            fault("%s:%d ERROR: sessionID=%u not for a FileTransfer session! Ignore "
                                  "MediaPlaylistContainedItems",
                                  "msgStartMediaLibraryUpdateHandler", __LINE__, sessionID);
                            return static_cast<int>(kAcp2MediaStatusNotSupported);
                        }
                        const uint8_t version = connection->sessionVersionForID(sessionID);
                        if (requestedMetaList && version != 2) {
                            fault("%s:%d ERROR: sessionID=%u wrong version(%d) of FileTransfer session! Ignore "
                                  "MediaPlaylistContent",
                                  "msgStartMediaLibraryUpdateHandler", __LINE__, sessionID, version);
                            return static_cast<int>(kAcp2MediaStatusNotSupported);
                        }
                    }
                }
                if (id == 7) requestedMetaProperties = true;
                request.set(id == 2 ? "ItemProperty" : id == 3 ? "PlaylistProperty" : "PlaylistContentItemProperty",
                            Value(std::move(ids)));
                return 0;
            }
            case 4:
            case 5:
            case 6:
                p.getParamDataAsNone(&err);
                if (err != 0) return err;
                if (id == 4) request.set("Progress", "1");
                if (id == 5) request.set("HideNonLocal", true);
                if (id == 6) request.set("PlayAllSongsCapable", true);
                return 0;
            default:
                return 0;
        }
    });
    if (walk != 0) return walk;
    if (feature->isShuttingDown()) return kAcp2MediaStatusCancelled;
    feature->libraryInfoUpdateQ()->async([feature, uid, request = std::move(request), requestedTransferID,
                                          requestedMetaList, requestedMetaProperties]() mutable {
        if (feature->isShuttingDown()) return;
        auto library = uid ? feature->libraryForUID(*uid) : nullptr;
        if (!library || library->isShuttingDown()) {
            warn("%s:%d WARNING No libraryInfo or shuttingDown for libUID=%s libraryInfo=%s", "msgStartMediaLibraryUpdateHandler", __LINE__,
                 uid.value_or("(null)"), library ? library->UIDString() : "(null)");
            return;
        }
        library->startSendingMediaLibraryUpdates(std::move(request), requestedTransferID, requestedMetaList,
                                                 requestedMetaProperties);
    });
    return 0;
}

int msgStopMediaLibraryUpdateHandler(Acp2Message *message, Acp2Session *session) {
    int status = 0;
    auto feature = featureFor(message, session, &status);
    if (!feature) return status;
    std::vector<std::string> uids;
    const int walk = forEachParam(*message, [&](Acp2Param &p) {
        if (p.getGrpParamID() != 0) return 0;
        int err = 0;
        const std::string *uid = p.getParamDataAsQFString(&err);
        if (err != 0) return err;
        if (uid) uids.push_back(*uid);
        return 0;
    });
    if (walk != 0) return walk;
    if (uids.empty()) {
        note("%s: library UID not specified or invalid!", "msgStopMediaLibraryUpdateHandler");
        return 0;
    }
    if (feature->isShuttingDown()) return kAcp2MediaStatusCancelled;
    feature->libraryInfoUpdateQ()->async([feature, uids = std::move(uids)] {
        if (feature->isShuttingDown()) return;
        for (const std::string &uid : uids) {
            auto library = feature->libraryForUID(uid);
            if (!library || library->isShuttingDown()) {
                warn("%s:%d WARNING No libraryInfo or shuttingDown for libUID=%s", "msgStopMediaLibraryUpdateHandler",
                     __LINE__, uid);
                continue;
            }
            library->stopSendingMediaLibraryUpdates();
        }
    });
    return 0;
}

namespace {

// Runs work on the library a playback request names, on the feature's
// queue; an unknown or retired library only logs.
template <class F>
void withLibrary(const std::shared_ptr<Acp2MediaLibrary> &feature, const char *handler, std::string uid, F work) {
    feature->libraryInfoUpdateQ()->async([feature, handler, uid = std::move(uid), work = std::move(work)] {
        if (feature->isShuttingDown()) return;
        auto library = feature->libraryForUID(uid);
        if (!library || library->isShuttingDown()) {
            warn("%s:%d WARNING No libraryInfo or shuttingDown for libUID=%s", handler, __LINE__, uid);
            return;
        }
        work(*library);
    });
}

}  // namespace

int msgPlayMediaLibraryCurrentSelectionHandler(Acp2Message *message, Acp2Session *session) {
    int status = 0;
    auto feature = featureFor(message, session, &status);
    if (!feature) return status;
    std::optional<std::string> uid;
    const int walk = forEachParam(*message, [&](Acp2Param &p) {
        if (p.getGrpParamID() != 0) return 0;
        int err = 0;
        const std::string *text = p.getParamDataAsQFString(&err);
        if (err != 0) return err;
        if (text) uid = *text;
        return 0;
    });
    if (walk != 0) return walk;
    if (!uid) {
        note("%s: library UID not specified or invalid!", "msgPlayMediaLibraryCurrentSelectionHandler");
        return 0;
    }
    if (feature->isShuttingDown()) return kAcp2MediaStatusCancelled;
    withLibrary(feature, "msgPlayMediaLibraryCurrentSelectionHandler", *uid,
                [](Acp2MediaLibraryInfo &library) { library.startMLPlaybackWithResume(true); });
    return 0;
}

int msgPlayMediaLibraryItemsHandler(Acp2Message *message, Acp2Session *session) {
    int status = 0;
    auto feature = featureFor(message, session, &status);
    if (!feature) return status;
    std::optional<std::vector<uint64_t>> ids;
    uint32_t first = 0;
    std::string uid;
    const int walk = forEachParam(*message, [&](Acp2Param &p) {
        int err = 0;
        switch (p.getGrpParamID()) {
            case 0: {
                uint16_t length = 0;
                const uint8_t *data =
                    p.getParamType() == Acp2ParamType::None ? nullptr : p.getParamDataAsRaw(&length, &err);
                if (err != 0) return err;
                if (length == 0 || length % 8 != 0) return static_cast<int>(kAcp2MediaStatusInvalid);
                ids.emplace();
                for (uint16_t at = 0; at < length; at += 8) {
                    uint64_t v = 0;
                    for (int i = 0; i < 8; ++i) v = v << 8 | data[at + i];
                    ids->push_back(v);
                }
                return 0;
            }
            case 1:
                first = p.getParamDataAsU32(&err);
                return err;
            case 2: {
                const std::string *text = p.getParamDataAsQFString(&err);
                if (err == 0 && text) uid = *text;
                return err;
            }
            default:
                return 0;
        }
    });
    if (walk != 0) return walk;
    if (!ids) return 0;
    if (feature->isShuttingDown()) return kAcp2MediaStatusCancelled;
    withLibrary(feature, "msgPlayMediaLibraryItemsHandler", uid,
                [ids = std::move(*ids), first](Acp2MediaLibraryInfo &library) {
                    library.startPlaybackOfItems(ids, first);
                });
    return 0;
}

int msgPlayMediaLibraryCollectionHandler(Acp2Message *message, Acp2Session *session) {
    int status = 0;
    auto feature = featureFor(message, session, &status);
    if (!feature) return status;
    uint64_t collection = 0;
    uint8_t type = 8;
    uint32_t first = 0;
    std::optional<uint64_t> firstPID;
    std::string uid;
    const int walk = forEachParam(*message, [&](Acp2Param &p) {
        int err = 0;
        switch (p.getGrpParamID()) {
            case 0: collection = p.getParamDataAsU64(&err); return err;
            case 1: type = p.getParamDataAsU8(&err); return err;
            case 2: first = p.getParamDataAsU32(&err); return err;
            case 3: {
                const std::string *text = p.getParamDataAsQFString(&err);
                if (err == 0 && text) uid = *text;
                return err;
            }
            case 4: {
                const uint64_t v = p.getParamDataAsU64(&err);
                if (err == 0) firstPID = v;
                return err;
            }
            default: return 0;
        }
    });
    if (walk != 0) return walk;
    if (collection == 0) return 0;
    if (feature->isShuttingDown()) return kAcp2MediaStatusCancelled;
    feature->libraryInfoUpdateQ()->async([feature, uid, collection, type, first, firstPID] {
        if (feature->isShuttingDown()) return;
        auto library = feature->libraryForUID(uid);
        if (!library || library->isShuttingDown()) {
            warn("%s:%d WARNING No libraryInfo or shuttingDown for libUID=%s", "msgPlayMediaLibraryCollectionHandler",
                 __LINE__, uid);
            return;
        }
        if (type > 7) {
            warn("%s:%d WARNING Invalid type(%d) for libUID=%s", "msgPlayMediaLibraryCollectionHandler", __LINE__, type,
                 uid);
            return;
        }
        if (firstPID)
            library->startPlaybackOfCollectionOfTypeWithFirstPID(collection, type, *firstPID);
        else
            library->startPlaybackOfCollectionOfTypeWithFirst(collection, type, first);
    });
    return 0;
}

int msgPlayMediaLibrarySpecialHandler(Acp2Message *message, Acp2Session *session) {
    int status = 0;
    auto feature = featureFor(message, session, &status);
    if (!feature) return status;
    std::optional<std::string> uid;
    bool allSongs = false;
    std::optional<uint64_t> start;
    const int walk = forEachParam(*message, [&](Acp2Param &p) {
        int err = 0;
        switch (p.getGrpParamID()) {
            case 0: {
                const std::string *text = p.getParamDataAsQFString(&err);
                if (err == 0 && text) uid = *text;
                return err;
            }
            case 1:
                p.getParamDataAsNone(&err);
                if (err == 0) allSongs = true;
                return err;
            case 2: {
                const uint64_t v = p.getParamDataAsU64(&err);
                if (err == 0) start = v;
                return err;
            }
            default: return 0;
        }
    });
    if (walk != 0) return walk;
    if (!uid || !allSongs) return 0;
    if (feature->isShuttingDown()) return kAcp2MediaStatusCancelled;
    withLibrary(feature, "msgPlayMediaLibrarySpecialHandler", *uid, [start](Acp2MediaLibraryInfo &library) {
        if (start)
            library.startMLPlaybackOfAllSongsStartPID(*start);
        else
            library.startMLPlaybackOfAllSongs();
    });
    return 0;
}

}  // namespace accessory
