/*
 * Keeps one shared view of the photo locket and one of the sync state, each refreshed by a named
 * notification and announced to observers when something changed. sharedLocket() reads the
 * contents and registers for changes; _reload() swaps in a new reader and posts. TPTOSyncInfo does
 * the like for a single flag, and TPTOSnapshotService runs work after a reload. The shared stores
 * have no lock, and the change handlers run on the main queue.
 */
#include "platform/photos/locket.h"

#include "platform/dispatch/queue.h"
#include "platform/notify/named.h"
#include "platform/runtime/boxes.h"

namespace platform::photos {

namespace {

std::shared_ptr<TPTOLocket> &sharedLocketStore() {
    static auto *store = new std::shared_ptr<TPTOLocket>;
    return *store;
}

std::shared_ptr<TPTOSyncInfo> &sharedSyncInfoStore() {
    static auto *store = new std::shared_ptr<TPTOSyncInfo>;
    return *store;
}

// A registration on the main queue whose handler finds its object weakly.
template <class T>
int follow(const char *name, const std::shared_ptr<T> &object, void (*changed)(T &)) {
    int token = -1;
    // A strong capture would let the registration keep the object alive, and the destructor that
    // cancels the token would not run.
    std::weak_ptr<T> weak = object;
    notify::registerDispatch(name, &token, dispatch::Queue::main(), [weak, changed](int) {
        if (auto self = weak.lock()) changed(*self);
    });
    return token;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(TPTOLocketReader) {
    c.property<&TPTOLocketReader::numberOfTotalPhotos>("numberOfTotalPhotos");
}

PLATFORM_RUNTIME_REGISTER(TPTOLocket) {
    c.classMethod<&TPTOLocket::sharedLocket>("sharedLocket");
    c.property<&TPTOLocket::reader>("reader");
}

PLATFORM_RUNTIME_REGISTER(TPTOSyncInfo) {
    c.classMethod<&TPTOSyncInfo::sharedSyncInfo>("sharedSyncInfo");
    c.property<&TPTOSyncInfo::isSyncing>("syncing", "isSyncing");
}

PLATFORM_RUNTIME_REGISTER(TPTOSnapshotService) {
    c.classMethod<&TPTOSnapshotService::sharedService>("sharedService");
}

std::shared_ptr<TPTOLocket> TPTOLocket::sharedLocket() {
    auto &shared = sharedLocketStore();
    if (!shared) {
        auto locket = std::make_shared<TPTOLocket>();
        locket->reader_->_setContents(readLocket());
        locket->token_ = follow<TPTOLocket>(kLocketChangedNotification, locket, [](TPTOLocket &l) { l._reload(); });
        shared = locket;
        // Called for its side effect: sync changes are followed from here on.
        TPTOSyncInfo::sharedSyncInfo();
    }
    return shared;
}

TPTOLocket::~TPTOLocket() {
    if (token_ >= 0) notify::cancel(token_);
}

bool TPTOLocket::_reload() {
    LocketContents contents = readLocket();
    if (contents.revision == reader_->revision() && contents.photos == reader_->photos()) return false;
    // A fresh reader, so one handed out earlier keeps what it showed.
    auto reader = std::make_shared<TPTOLocketReader>();
    reader->_setContents(std::move(contents));
    // Stored before the post, so an observer that asks for the reader gets the new one.
    reader_ = reader;
    ui::QFNotificationCenter::defaultCenter()->postNotificationNameObject(TPTOLocketDidChangeNotification,
                                                                         shared_from_this());
    return true;
}

void TPTOLocket::_reset() {
    // Drops only the store's reference: the registration ends when the last owner lets go, and the
    // next sharedLocket() builds afresh.
    sharedLocketStore() = nullptr;
    TPTOSyncInfo::_reset();
}

std::shared_ptr<TPTOSyncInfo> TPTOSyncInfo::sharedSyncInfo() {
    auto &shared = sharedSyncInfoStore();
    if (!shared) {
        auto info = std::make_shared<TPTOSyncInfo>();
        // Registers before reading the state, so a change that comes in between still reaches
        // _refresh().
        info->token_ = follow<TPTOSyncInfo>(kSyncStatusNotification, info, [](TPTOSyncInfo &i) { i._refresh(); });
        info->syncing_ = isSyncInProgress();
        shared = info;
    }
    return shared;
}

TPTOSyncInfo::~TPTOSyncInfo() {
    if (token_ >= 0) notify::cancel(token_);
}

void TPTOSyncInfo::_refresh() {
    bool syncing = isSyncInProgress();
    // A notification that leaves the flag as it was posts nothing.
    if (syncing == syncing_) return;
    syncing_ = syncing;
    auto userInfo = std::make_shared<runtime::QFDictionary>(
        runtime::QFDictionary::Entries{{TPTOSyncInfoSyncStatusKey, std::make_shared<runtime::QFNumber>(syncing)}});
    ui::QFNotificationCenter::defaultCenter()->postNotificationNameObjectUserInfo(
        TPTOSyncInfoSyncStatusChangedNotification, shared_from_this(), userInfo);
}

void TPTOSyncInfo::_reset() { sharedSyncInfoStore() = nullptr; }

std::shared_ptr<TPTOSnapshotService> TPTOSnapshotService::sharedService() {
    static auto *service = new std::shared_ptr<TPTOSnapshotService>(std::make_shared<TPTOSnapshotService>());
    return *service;
}

void TPTOSnapshotService::performAfterPendingUpdates(const std::function<void(bool finished)> &work) {
    // Takes the store as it is, without creating a locket. If there is none, or it is gone by the
    // time the block runs, work gets false. Queuing on main puts the reload behind blocks already
    // waiting there.
    std::weak_ptr<TPTOLocket> locket = sharedLocketStore();
    dispatch::Queue::main()->async([locket, work] {
        auto l = locket.lock();
        if (l) l->_reload();
        if (work) work(l != nullptr);
    });
}

}  // namespace platform::photos
