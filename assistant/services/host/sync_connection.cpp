#include "assistant/services/host/sync_connection.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/archive/value_objects.h"
#include "platform/assistant/assistant_stores.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

namespace assistant {

using namespace platform::runtime::literals;
using platform::runtime::send;

namespace {

const platform::log::Handle &syncLog() {
    static const platform::log::Handle log("com.ovrin.assistant", "Sync");
    return log;
}

// A configuration file larger than this is not read.
constexpr std::uintmax_t kMaxConfigurationBytes = 1 << 20;

std::string className(const Id &object) { return object ? object->objectClass()->name() : std::string("(null)"); }

// A sync key names a file of its own folder, nothing above or beside it.
bool isPlainFileName(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

// ASSyncBeginInfo

PLATFORM_RUNTIME_REGISTER(ASSyncBeginInfo) {
    c.conformsTo("VFSyncBeginInfo");
    c.method<&ASSyncBeginInfo::anchor>("anchor");
    c.method<&ASSyncBeginInfo::validity>("validity");
    c.method<&ASSyncBeginInfo::count>("count");
    c.method<&ASSyncBeginInfo::key>("key");
    c.method<&ASSyncBeginInfo::applicationBundleIdentifier>("applicationBundleIdentifier");
    c.method<&ASSyncBeginInfo::intentSlotName>("intentSlotName");
    c.method<&ASSyncBeginInfo::appMetadata>("appMetadata");
    c.method<&ASSyncBeginInfo::resetValidity>("resetValidity");
    c.method<&ASSyncBeginInfo::resetWithValidity>("resetWithValidity:");
}

std::string ASSyncBeginInfo::description() const {
    return "<ASSyncBeginInfo key: " + key_ + " anchor: " + anchor_ + " validity: " + validity_ +
           " count: " + std::to_string(count_) + "> reset validity: " + resetValidity_;
}

// ASSyncChangeInfo

PLATFORM_RUNTIME_REGISTER(ASSyncChangeInfo) {
    c.conformsTo("VFSyncChangeInfo");
    c.method<&ASSyncChangeInfo::object>("object");
    c.method<&ASSyncChangeInfo::setObject>("setObject:");
    c.method<&ASSyncChangeInfo::postAnchor>("postAnchor");
    c.method<&ASSyncChangeInfo::setPostAnchor>("setPostAnchor:");
    c.method<&ASSyncChangeInfo::isDelete>("isDelete");
    c.method<&ASSyncChangeInfo::setIsDelete>("setIsDelete:");
}

std::string ASSyncChangeInfo::description() const {
    return "<ASSyncChangeInfo> isDelete: " + std::string(isDelete_ ? "YES" : "NO") + ", postAnchor: " + postAnchor_ +
           ", change: " + className(object_);
}

// ASSyncConfiguration

PLATFORM_RUNTIME_REGISTER(ASSyncConfiguration) {
    c.conformsTo("VFSyncConfiguration");
    c.method<&ASSyncConfiguration::configurationInfoForKey>("configurationInfoForKey:");
}

std::shared_ptr<ASSyncConfiguration> ASSyncConfiguration::initWithConfigurationPlistForSyncKey(
    const std::string &syncKey) {
    auto configuration = std::make_shared<ASSyncConfiguration>();
    configuration->syncKey_ = syncKey;
    return configuration;
}

Id ASSyncConfiguration::configurationInfoForKey(std::string key) {
    if (!tried_) {
        tried_ = true;
        // The sync key comes from the assistant daemon: it names a file in
        // the configuration folder and nowhere else.
        if (isPlainFileName(syncKey_)) {
            const std::string path =
                platform::paths::resolve(std::string(kSyncConfigurationDevicePath) + "/" + syncKey_ + ".plist");
            std::error_code ec;
            if (std::filesystem::is_regular_file(path, ec) &&
                std::filesystem::file_size(path, ec) <= kMaxConfigurationBytes) {
                std::optional<Value> read = platform::plist::readFile(path);
                if (read && read->isDictionary()) data_ = std::move(read);
            }
        }
    }
    if (key.empty() || !data_) return nullptr;
    const Value *value = data_->get(key);
    return value ? platform::archive::objectFromValue(*value) : nullptr;
}

// ASSyncConnection

int64_t ASSyncConnection::defaultChunkBatchSize() {
    const Value v = platform::prefs::copyValue(platform::assistant::kAssistantInternalDomain, kSyncChunkBatchSizeKey);
    if (std::optional<int64_t> n = v.asInt(); n && *n >= 1 && *n <= kMaxSyncChunkBatchSize) return *n;
    if (v.isReal() && v.realValue() >= 1 && v.realValue() < kMaxSyncChunkBatchSize + 1)
        return static_cast<int64_t>(v.realValue());
    return kDefaultSyncChunkBatchSize;
}

bool ASSyncConnection::_infoIsValidForPreAnchor(const ASSyncChangeInfo &info, const std::string &) {
    const Id &object = info.objectRef();
    if (!object) return true;
    const auto *domain = dynamic_cast<const platform::assistant::VADomainObject *>(object.get());
    if (domain ? domain->identifier().empty()
               : !platform::runtime::respondsToSelector(object, "identifier"_sel) ||
                     send<std::string>(object, "identifier"_sel).empty()) {
        syncLog().error("%s Synced object has no identifier! %@", "-[ASSyncConnection _infoIsValid:forPreAnchor:]",
                        className(object));
        return false;
    }
    return true;
}

ASSyncConnection::Gathered ASSyncConnection::_getChunkInfoWithHandlerBatchSizeLastAnchorUpdatesDeletes(
    const Id &handler, int64_t batchSize, const std::string &lastAnchor, Value::Array &updates,
    Value::Array &deletes) {
    auto info = std::make_shared<ASSyncChangeInfo>();
    std::string running = lastAnchor;
    int64_t taken = 0;
    Gathered gathered;
    for (;;) {
        info->reset();
        send<void(std::string, Id)>(handler, "getChangeAfterAnchor:changeInfo:"_sel, running, Id(info));
        if (syncLog().enabled(platform::log::Level::Debug))
            syncLog().debug("%s %@ change info %@", "-[ASSyncConnection _getChunkInfo]", className(handler),
                            info->description());
        if (info->postAnchorRef().empty() || info->postAnchorRef() == running) {
            gathered.last = true;
            break;
        }
        if (!_infoIsValidForPreAnchor(*info, running)) {
            // The platform's stack-snapshot report of internal builds is a
            // diagnostic record here.
            syncLog().error("%s Sync plugin %{public}@ gave bad sync info %@", "-[ASSyncConnection _getChunkInfo]",
                            className(handler), info->description());
            syncLog().fault("Sync handler %@ return bad object %@ (reason 0x8AD519C5)", className(handler),
                            className(info->object()));
            gathered.last = true;
            break;
        }
        running = info->postAnchorRef();
        if (const Id &object = info->objectRef()) {
            Value::Array &into = info->isDelete() ? deletes : updates;
            if (auto *domain = dynamic_cast<platform::assistant::VADomainObject *>(object.get())) {
                // The framework's own objects give their forms without a trip
                // through runtime objects; one nobody else holds gives it up.
                if (!domain->propertiesDictionary().empty()) {
                    into.push_back(object.use_count() == 1 ? domain->releaseDictionaryValue()
                                                           : domain->dictionaryValue());
                    ++taken;
                }
            } else {
                std::optional<Value> props = platform::archive::valueFromObject(send<Id>(object, "properties"_sel));
                if (props && props->isDictionary() && !props->asDictionary()->empty()) {
                    std::optional<Value> dictionary =
                        platform::archive::valueFromObject(send<Id>(object, "dictionary"_sel));
                    into.push_back(dictionary && dictionary->isDictionary() ? std::move(*dictionary)
                                                                            : Value(Value::Dictionary{}));
                    ++taken;
                }
            }
        }
        if (taken >= batchSize) break;
    }
    gathered.post = running;
    return gathered;
}

bool ASSyncConnection::_sendChunkWithUpdatesDeletesPrePostValidityForRequestUUID(
    Value::Array &updates, Value::Array &deletes, const std::optional<std::string> &pre,
    const std::optional<std::string> &post, const std::string &validity, const Id &requestUUID) {
    syncLog().info("%s Sending chunk with %lu updates %lu deletes. Anchors (%@, %@)",
                   "-[ASSyncConnection _sendChunk]", static_cast<unsigned long>(updates.size()),
                   static_cast<unsigned long>(deletes.size()), pre.value_or("(null)"), post.value_or("(null)"));
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false, stop = false;
    };
    auto wait = std::make_shared<Wait>();
    delegate_->sendSyncChunksWithPreAnchorPostAnchorUpdatesDeletesValidityForRequestUUIDReply(
        pre, post, std::move(updates), std::move(deletes), validity, requestUUID, [wait](bool stop) {
            std::lock_guard lock(wait->mutex);
            if (wait->done) return;
            wait->done = true;
            wait->stop = stop;
            wait->cv.notify_all();
        });
    std::unique_lock lock(wait->mutex);
    wait->cv.wait(lock, [&] { return wait->done; });
    return !wait->stop;
}

void ASSyncConnection::runSyncWithHandlerInfoForRequestUUID(const Id &handler,
                                                            const platform::assistant::VFSyncInfo &info,
                                                            const Id &requestUUID) {
    const std::string handlerClass = className(handler);
    syncLog().info("%s %@ Beginning sync with info %@", "-[ASSyncConnection runSyncWithHandler:]", handlerClass,
                   info.description());
    std::string key = info.key;
    if (info.forVerification && platform::runtime::respondsToSelector(handler, "syncVerificationKeyForKey:"_sel)) {
        key = send<std::string(std::string)>(handler, "syncVerificationKeyForKey:"_sel, key);
        syncLog().info("%s %@ provided verification key %@", "-[ASSyncConnection runSyncWithHandler:]", handlerClass,
                       key);
    }
    auto begin = std::make_shared<ASSyncBeginInfo>();
    begin->setAnchor(info.anchor);
    begin->setValidity(info.validity);
    begin->setCount(info.count);
    begin->setKey(key);
    begin->setAppMetadata(info.appMetadata.isDictionary() ? platform::archive::objectFromValue(info.appMetadata)
                                                          : nullptr);
    const Id beginId = begin;
    if (platform::runtime::respondsToSelector(handler, "beginSyncWithInfo:configuration:"_sel)) {
        send<void(Id, Id)>(handler, "beginSyncWithInfo:configuration:"_sel, beginId,
                           Id(ASSyncConfiguration::initWithConfigurationPlistForSyncKey(key)));
    } else if (platform::runtime::respondsToSelector(
                   handler, "beginSyncWithAnchor:validity:count:forKey:beginInfo:configuration:"_sel)) {
        send<void(std::string, std::string, int32_t, std::string, Id, Id)>(
            handler, "beginSyncWithAnchor:validity:count:forKey:beginInfo:configuration:"_sel, info.anchor,
            info.validity, info.count, key, beginId, Id(ASSyncConfiguration::initWithConfigurationPlistForSyncKey(key)));
    } else if (platform::runtime::respondsToSelector(handler,
                                                     "beginSyncWithAnchor:validity:count:forKey:beginInfo:"_sel)) {
        send<void(std::string, std::string, int32_t, std::string, Id)>(
            handler, "beginSyncWithAnchor:validity:count:forKey:beginInfo:"_sel, info.anchor, info.validity,
            info.count, key, beginId);
    } else {
        send<void(std::string, std::string, std::string, Id)>(handler, "beginSyncWithAnchor:validity:forKey:beginInfo:"_sel,
                                                              info.anchor, info.validity, key, beginId);
    }
    syncLog().info("%s BeginSyncInfo: %@", "-[ASSyncConnection runSyncWithHandler:]", begin->description());

    const std::string reset = begin->resetValidity();
    const std::string validity = reset.empty() ? info.validity : reset;
    std::optional<std::string> pre;
    if (reset.empty() && !info.anchor.empty()) pre = info.anchor;

    int64_t batchSize = kDefaultSyncChunkBatchSize;
    if (platform::runtime::respondsToSelector(handler, "_syncBatchSize"_sel)) {
        // A handler's own size is held to the same bounds as the setting's,
        // so gathering always makes progress.
        batchSize = std::clamp<int64_t>(send<int64_t>(handler, "_syncBatchSize"_sel), 1, kMaxSyncChunkBatchSize);
    } else {
        batchSize = defaultChunkBatchSize();
    }
    Value::Array updates, deletes;
    updates.reserve(static_cast<size_t>(batchSize));
    deletes.reserve(static_cast<size_t>(batchSize));

    for (;;) {
        syncLog().debug("%s Gathering chunk with pre %@", "-[ASSyncConnection runSyncWithHandler:]",
                        pre.value_or("(null)"));
        Gathered gathered =
            _getChunkInfoWithHandlerBatchSizeLastAnchorUpdatesDeletes(handler, batchSize, pre.value_or(""), updates, deletes);
        if (gathered.last) syncLog().info("%s Last chunk!", "-[ASSyncConnection runSyncWithHandler:]");
        std::optional<std::string> post;
        if (!gathered.post.empty()) post = gathered.post;
        const bool moves = pre ? (post != pre) : (post.has_value() || !reset.empty());
        if (moves) {
            if (!_sendChunkWithUpdatesDeletesPrePostValidityForRequestUUID(updates, deletes, pre, post, validity,
                                                                            requestUUID)) {
                syncLog().info("%s assistantd asked to stop sending chunks", "-[ASSyncConnection runSyncWithHandler:]");
                break;
            }
        } else {
            syncLog().info("%s Ignoring empty sync chunk for anchors pre == post %@",
                           "-[ASSyncConnection runSyncWithHandler:]", pre.value_or("(null)"));
        }
        if (gathered.last) break;
        pre = post;
        // The arrays went with the chunk: one chunk's room again.
        updates.clear();
        deletes.clear();
        updates.reserve(static_cast<size_t>(batchSize));
        deletes.reserve(static_cast<size_t>(batchSize));
    }
    syncLog().info("%s %@ Finishing sync", "-[ASSyncConnection runSyncWithHandler:]", handlerClass);
    if (platform::runtime::respondsToSelector(handler, "syncDidEnd"_sel)) send<void>(handler, "syncDidEnd"_sel);
}

Id ASSyncConnection::currentSyncSnapshotFromHandlerForKey(const Id &handler, const std::string &key) {
    syncLog().info("%s Fetching sync info from handler %@", "-[ASSyncConnection currentSyncSnapshotFromHandler:]",
                   className(handler));
    if (platform::runtime::respondsToSelector(handler, "syncSnapshotForKey:"_sel))
        return send<Id(std::string)>(handler, "syncSnapshotForKey:"_sel, key);
    if (platform::runtime::respondsToSelector(handler, "currentSyncSnapshot"_sel))
        return send<Id>(handler, "currentSyncSnapshot"_sel);
    return nullptr;
}

}  // namespace assistant
