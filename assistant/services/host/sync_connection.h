#pragma once
// One sync (or snapshot) request: the handler, a fresh instance of a
// plug-in's sync class, is told where the assistant stands, its changes are
// pulled one by one into chunks of at most the batch size, and each chunk is
// sent to the assistant daemon and answered before the next is gathered.
//
// The handler's selectors, all reached by dynamic send:
//   beginSyncWithInfo:configuration:                          void(Id, Id)
//   beginSyncWithAnchor:validity:count:forKey:beginInfo:configuration:
//                                                             void(string, string, int32_t, string, Id, Id)
//   beginSyncWithAnchor:validity:count:forKey:beginInfo:      void(string, string, int32_t, string, Id)
//   beginSyncWithAnchor:validity:forKey:beginInfo:            void(string, string, string, Id)
//   getChangeAfterAnchor:changeInfo:                          void(string, Id)
//   syncDidEnd                                                void()
//   _syncBatchSize                                            int64_t()
//   syncVerificationKeyForKey:                                string(string)
//   syncSnapshotForKey:                                       Id(string)
//   currentSyncSnapshot                                       Id()
// An anchor the assistant does not have is the empty string.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/assistant/provider_service.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"

namespace assistant {

using platform::Value;
using platform::runtime::Id;

inline constexpr int64_t kDefaultSyncChunkBatchSize = 100;
inline constexpr int64_t kMaxSyncChunkBatchSize = 9999;
inline constexpr const char *kSyncChunkBatchSizeKey = "Sync Chunk Batch Size";
// Where per-key configuration files live (device path).
inline constexpr const char *kSyncConfigurationDevicePath = "/System/Library/Assistant/SyncConfiguration";

// The record a handler begins with (VFSyncBeginInfo). Plug-ins read anchor,
// validity, count, key and appMetadata, and call resetWithValidity:.
class ASSyncBeginInfo : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ASSyncBeginInfo, platform::runtime::QFObject)
    std::string anchor() const { return anchor_; }
    void setAnchor(std::string v) { anchor_ = std::move(v); }
    std::string validity() const { return validity_; }
    void setValidity(std::string v) { validity_ = std::move(v); }
    int32_t count() const { return count_; }
    void setCount(int32_t v) { count_ = v; }
    std::string key() const { return key_; }
    void setKey(std::string v) { key_ = std::move(v); }
    std::string applicationBundleIdentifier() const { return applicationBundleIdentifier_; }
    std::string intentSlotName() const { return intentSlotName_; }
    Id appMetadata() const { return appMetadata_; }
    void setAppMetadata(Id v) { appMetadata_ = std::move(v); }
    std::string resetValidity() const { return resetValidity_; }
    void resetWithValidity(std::string validity) { resetValidity_ = std::move(validity); }
    std::string description() const override;

  private:
    std::string anchor_, validity_, key_, applicationBundleIdentifier_, intentSlotName_, resetValidity_;
    int32_t count_ = 0;
    Id appMetadata_;
};

// The record a handler fills for one change (VFSyncChangeInfo): setObject:,
// setPostAnchor:, setIsDelete:.
class ASSyncChangeInfo : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ASSyncChangeInfo, platform::runtime::QFObject)
    Id object() const { return object_; }
    const Id &objectRef() const { return object_; }
    void setObject(Id v) { object_ = std::move(v); }
    std::string postAnchor() const { return postAnchor_; }
    const std::string &postAnchorRef() const { return postAnchor_; }
    void setPostAnchor(std::string v) { postAnchor_ = std::move(v); }
    bool isDelete() const { return isDelete_; }
    void setIsDelete(bool v) { isDelete_ = v; }
    void reset() {
        object_ = nullptr;
        postAnchor_.clear();
        isDelete_ = false;
    }
    std::string description() const override;

  private:
    Id object_;
    std::string postAnchor_;
    bool isDelete_ = false;
};

// A sync key's configuration file, read at most once (VFSyncConfiguration:
// configurationInfoForKey:).
class ASSyncConfiguration : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ASSyncConfiguration, platform::runtime::QFObject)
    // Null: a configuration needs its sync key.
    static std::shared_ptr<ASSyncConfiguration> initWithConfigurationPlistForSyncKey(const std::string &syncKey);
    // Null when there is no file, no such key, or the key is empty.
    Id configurationInfoForKey(std::string key);
    const std::string &syncKey() const { return syncKey_; }

  private:
    std::string syncKey_;
    bool tried_ = false;
    std::optional<Value> data_;
};

class ASSyncConnectionDelegate {
  public:
    virtual ~ASSyncConnectionDelegate() = default;
    // reply(stop): a set flag means send no more.
    virtual void sendSyncChunksWithPreAnchorPostAnchorUpdatesDeletesValidityForRequestUUIDReply(
        const std::optional<std::string> &preAnchor, const std::optional<std::string> &postAnchor,
        Value::Array updates, Value::Array deletes, const std::string &validity, const Id &requestUUID,
        std::function<void(bool stop)> reply) = 0;
};

class ASSyncConnection {
  public:
    explicit ASSyncConnection(std::shared_ptr<ASSyncConnectionDelegate> delegate) : delegate_(std::move(delegate)) {}

    // Returns once the sync has ended.
    void runSyncWithHandlerInfoForRequestUUID(const Id &handler, const platform::assistant::VFSyncInfo &info,
                                              const Id &requestUUID);
    Id currentSyncSnapshotFromHandlerForKey(const Id &handler, const std::string &key);
    // "Sync Chunk Batch Size" of "com.ovrin.assistant" when in 1…9999, else 100.
    static int64_t defaultChunkBatchSize();

    // The chunk after lastAnchor: its post anchor, and whether no change follows it.
    struct Gathered {
        std::string post;
        bool last = false;
    };
    Gathered _getChunkInfoWithHandlerBatchSizeLastAnchorUpdatesDeletes(const Id &handler, int64_t batchSize,
                                                                       const std::string &lastAnchor,
                                                                       Value::Array &updates, Value::Array &deletes);
    bool _infoIsValidForPreAnchor(const ASSyncChangeInfo &info, const std::string &preAnchor);
    // True: go on.
    bool _sendChunkWithUpdatesDeletesPrePostValidityForRequestUUID(Value::Array &updates, Value::Array &deletes,
                                                                    const std::optional<std::string> &pre,
                                                                    const std::optional<std::string> &post,
                                                                    const std::string &validity,
                                                                    const Id &requestUUID);

  private:
    std::shared_ptr<ASSyncConnectionDelegate> delegate_;
};

}  // namespace assistant
