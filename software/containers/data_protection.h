#pragma once
// Data-protection classes of data containers: HSMDataProtectionManager takes
// requests (command 21) and restarts the changes a stopped daemon left
// pending; HSMDataProtectionChangeOperation is one change, recorded in a
// pending-change file before it runs, walked over the container's data
// items, and retried at the next unlock when the device is locked (the
// app ended and held off from the first retry to the end).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "software/containers/metadata.h"
#include "software/containers/support.h"

namespace software {

inline constexpr const char *kHSMContentProtectionClassKey = "com.ovrin.BundlePlacement.ContentProtectionClass";

// Change-type bits.
inline constexpr int32_t kHSMChangeDirectories = 1;
inline constexpr int32_t kHSMChangeFiles = 2;
inline constexpr int32_t kHSMChangeLeaveLowerFiles = 4;

// How long a change that found the device locked waits before it tries
// again when the lock state then read does not say locked: no unlock can
// be waited for, and trying again at once would spin.
inline constexpr std::chrono::seconds kHSMLockedRetryHoldBack{1};

// Keys of a pending-change file.
inline constexpr const char *kHSMDataOperationIdentifierKey = "HSMDataOperationIdentifier";
inline constexpr const char *kHSMDataOperationContainerClassKey = "HSMDataOperationContainerClass";
inline constexpr const char *kHSMDataOperationUserIdKey = "HSMDataOperationUserId";
inline constexpr const char *kHSMDataOperationProtectionClassKey = "HSMDataOperationProtectionClass";
inline constexpr const char *kHSMDataOperationChangeTypeKey = "HSMDataOperationChangeType";
inline constexpr const char *kHSMDataOperationRetryIfLockedKey = "HSMDataOperationRetryIfLocked";
inline constexpr const char *kHSMDataOperationInternalIDKey = "HSMDataOperationInternalID";

class HSMDataProtectionChangeOperation : public std::enable_shared_from_this<HSMDataProtectionChangeOperation> {
  public:
    using CompletionBlock = std::function<void(bool wasLocked, const Error *error)>;

    static std::shared_ptr<HSMDataProtectionChangeOperation>
    dataProtectionChangeOperationWithContainerMetadataSettingClassRetryingIfLockedChangeTypeQueue(
        std::shared_ptr<HSMMetadata> metadata, int32_t newClass, bool retryIfLocked, int32_t changeType,
        std::shared_ptr<platform::dispatch::Queue> queue);
    // No change id gives a new random one.
    HSMDataProtectionChangeOperation(std::shared_ptr<HSMMetadata> metadata, int32_t newClass, bool retryIfLocked,
                                     int32_t changeType, std::optional<Value::Uuid> internalChangeID,
                                     std::shared_ptr<platform::dispatch::Queue> queue);
    // Rebuilt from a pending-change file; null with error.
    static std::shared_ptr<HSMDataProtectionChangeOperation> dataProtectionChangeOperationAtURLQueueError(
        const std::string &url, std::shared_ptr<platform::dispatch::Queue> queue, Error *error);

    bool writeToDiskWithError(Error *error);
    void performChangeOperation();

    static std::string urlForProtectionOperationWithIdentifierContainerClassUserId(const std::string &identifier,
                                                                                   uint64_t containerClass,
                                                                                   uint32_t userId);
    static bool deleteUpdateFileWithIdentifierContainerClassUserIdError(const std::string &identifier,
                                                                        uint64_t containerClass, uint32_t userId,
                                                                        Error *error);
    static std::optional<Value> _readAndValidateDataProtectionUpdateAtURLError(const std::string *url, Error *error);
    // The checks over a dictionary already read (fuzzing, tests).
    static std::optional<Value> validateDataProtectionUpdateDictionary(const Value &dictionary, const std::string &url,
                                                                       Error *error);
    bool _stillMostCurrentUpdate();
    bool _deleteUpdateFileWithError(Error *error);
    // False with error on failure; *needRetry when the device was locked.
    bool _runChangeOperationNeedToRetryWithError(bool *needRetry, Error *error);

    void setRetryStartBlock(std::function<void()> block) { retryStartBlock_ = std::move(block); }
    void setCompletionBlock(CompletionBlock block) { completionBlock_ = std::move(block); }
    const std::shared_ptr<HSMMetadata> &dataContainerMetadata() const { return dataContainerMetadata_; }
    int32_t newDataProtectionClass() const { return newDataProtectionClass_; }
    int32_t changeType() const { return changeType_; }
    bool retryIfLocked() const { return retryIfLocked_; }
    bool retried() const { return retried_; }
    const Value::Uuid &internalChangeID() const { return internalChangeID_; }

  private:
    std::string fileURL() const;

    bool retryIfLocked_;
    bool retried_ = false;
    std::shared_ptr<HSMMetadata> dataContainerMetadata_;
    int32_t newDataProtectionClass_;
    int32_t changeType_;
    std::function<void()> retryStartBlock_;
    CompletionBlock completionBlock_;
    Value::Uuid internalChangeID_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
};

class HSMDataProtectionManager {
  public:
    static HSMDataProtectionManager &defaultManager();
    // The completion gets the error code exactly once: at once when the
    // request fails or needs no change, else when the change ends (perhaps
    // after the next unlock).
    void setDataProtectionOnDataContainerForUserIdentifierContainerClassDataProtectionClassIsSecondOrThirdPartyAppRetryIfLockedWithCompletion(
        uint32_t userId, const std::string *identifier, uint64_t containerClass, int32_t dataProtectionClass,
        bool isSecondOrThirdPartyApp, bool retryIfLocked, std::function<void(uint64_t)> completion);
    bool restartPendingDataProtectionOperationsWithError(Error *error);
    void _startDataProtectionChangeOperationWithCompletion(const std::shared_ptr<HSMDataProtectionChangeOperation> &op,
                                                          std::function<void(uint64_t)> completion);
    const std::shared_ptr<platform::dispatch::Queue> &protectionOperationFileQueue() const {
        return protectionOperationFileQueue_;
    }

    HSMDataProtectionManager();

  private:
    std::shared_ptr<platform::dispatch::Queue> protectionOperationFileQueue_;
};

}  // namespace software
