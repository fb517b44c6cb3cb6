#pragma once
// Consent changes as they travel between the wrist device and the paired
// phone: an override change, a client's decision, a forwarded request and
// the base kind. Each is a sync change with a sync identifier, written as
// a keyed archive with secure coding; applying one changes the database.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/companionsync/sy_types.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kCNSDSyncAccessActionServiceIdentifierKey = "CNSDSyncAccessActionServiceIdentifierKey";
inline constexpr const char *kCNSDSyncAccessActionVersionNumberKey = "CNSDSyncAccessActionVersionNumberKey";
inline constexpr const char *kCNSDSyncAccessActionChangeTypeKey = "CNSDSyncAccessActionChangeTypeKey";
inline constexpr const char *kCNSDSyncAccessActionMasterClientIdentifierKey =
    "CNSDSyncAccessActionMasterClientIdentifierKey";
inline constexpr const char *kCNSDSyncAccessActionSlaveClientIdentifierKey =
    "CNSDSyncAccessActionSlaveClientIdentifierKey";
inline constexpr const char *kCNSDSyncAccessActionClientTypeKey = "CNSDSyncAccessActionClientTypeKey";
inline constexpr const char *kCNSDSyncUpdateAccessActionStatusKey = "CNSDSyncUpdateAccessActionStatusKey";

// The format version of every change made here.
inline constexpr int64_t kCNSDSyncAccessActionVersion = 2;

enum CNSDSyncAccessStatus : uint32_t {
    kCNSDSyncAccessStatusError = 0,
    kCNSDSyncAccessStatusReset = 1,
    kCNSDSyncAccessStatusAllow = 2,
    kCNSDSyncAccessStatusDeny = 3,
    kCNSDSyncAccessStatusMasterSetAllow = 4,
    kCNSDSyncAccessStatusMasterSetDeny = 5,
};
// "error", "reset", "allow", "deny", "master_set_allow", "master_set_deny",
// or "<unknown>" above those.
const char *access_status_text(uint32_t status);

// Update types of applying: addition, change, deletion.
enum CNSDSyncUpdateType : int32_t {
    kCNSDSyncUpdateTypeAddition = 0,
    kCNSDSyncUpdateTypeUpdate = 1,
    kCNSDSyncUpdateTypeDeletion = 2,
};

class CNSDSyncAccessAction : public platform::runtime::QFObject,
                             public platform::archive::QFSecureCoding,
                             public platform::companionsync::SYChange,
                             public platform::companionsync::SYObject {
  public:
    PLATFORM_RUNTIME_CLASS(CNSDSyncAccessAction, platform::runtime::QFObject)

    CNSDSyncAccessAction() = default;
    explicit CNSDSyncAccessAction(std::string serviceIdentifier);

    const std::string &serviceIdentifier() const { return serviceIdentifier_; }
    int32_t syncChangeType() const { return syncChangeType_; }
    void setSyncChangeType(int32_t type) { syncChangeType_ = type; }
    int64_t versionNumber() const { return versionNumber_.load(); }
    void setVersionNumber(int64_t version) { versionNumber_.store(version); }

    std::string syncId() const override;
    std::string objectIdentifier() const override { return syncId(); }
    std::string sequencer() const override { return {}; }
    platform::companionsync::SYChangeType changeType() const override {
        return static_cast<platform::companionsync::SYChangeType>(syncChangeType_);
    }
    // The class name of the object, as in its sync identifier.
    std::string className() const;
    virtual std::string _description() const;
    std::string description() const override { return "{" + _description() + "}"; }

    void encodeWithCoder(platform::archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(platform::archive::QFKeyedUnarchiver &coder) override;

    // Applies the change to the database; the base kind does nothing.
    virtual void updateDatabaseKillClient(int32_t updateType, bool killClient) const;

  private:
    std::string serviceIdentifier_;
    int32_t syncChangeType_ = 0;
    std::atomic<int64_t> versionNumber_{kCNSDSyncAccessActionVersion};
};

class CNSDSyncOverrideAccessAction : public CNSDSyncAccessAction {
  public:
    PLATFORM_RUNTIME_CLASS(CNSDSyncOverrideAccessAction, CNSDSyncAccessAction)
    using CNSDSyncAccessAction::CNSDSyncAccessAction;
    CNSDSyncOverrideAccessAction() = default;
    void updateDatabaseKillClient(int32_t updateType, bool killClient) const override;
};

class CNSDSyncClientAccessAction : public CNSDSyncAccessAction {
  public:
    PLATFORM_RUNTIME_CLASS(CNSDSyncClientAccessAction, CNSDSyncAccessAction)
    CNSDSyncClientAccessAction() = default;
    CNSDSyncClientAccessAction(std::string serviceIdentifier, std::string masterClientIdentifier,
                               std::string slaveClientIdentifier, int32_t clientType);

    std::string masterClientIdentifier() const;
    void setMasterClientIdentifier(std::string identifier);
    std::string slaveClientIdentifier() const;
    void setSlaveClientIdentifier(std::string identifier);
    int32_t clientType() const { return clientType_; }
    // This device's client of the database is always the slave side.
    std::string clientIdentifierForCurrentPlatform() const { return slaveClientIdentifier(); }

    std::string syncId() const override;
    std::string _description() const override;
    void encodeWithCoder(platform::archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(platform::archive::QFKeyedUnarchiver &coder) override;

  private:
    mutable std::mutex mutex_;
    std::string masterClientIdentifier_;
    std::string slaveClientIdentifier_;
    int32_t clientType_ = 0;
};

class CNSDSyncRequestAccessAction : public CNSDSyncClientAccessAction {
  public:
    PLATFORM_RUNTIME_CLASS(CNSDSyncRequestAccessAction, CNSDSyncClientAccessAction)
    using CNSDSyncClientAccessAction::CNSDSyncClientAccessAction;
    CNSDSyncRequestAccessAction() = default;
    // The relay message's body: service, slave identifier and client type;
    // null when the service or the slave identifier is missing.
    platform::Value rlyMessageDictionary() const;
};

class CNSDSyncUpdateAccessAction : public CNSDSyncClientAccessAction {
  public:
    PLATFORM_RUNTIME_CLASS(CNSDSyncUpdateAccessAction, CNSDSyncClientAccessAction)
    using CNSDSyncClientAccessAction::CNSDSyncClientAccessAction;
    CNSDSyncUpdateAccessAction() = default;

    uint32_t updateAccessActionStatus() const { return status_.load(); }
    void setUpdateAccessActionStatus(uint32_t status) { status_.store(status); }

    std::string syncId() const override;
    std::string _description() const override;
    void encodeWithCoder(platform::archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(platform::archive::QFKeyedUnarchiver &coder) override;
    void updateDatabaseKillClient(int32_t updateType, bool killClient) const override;

  private:
    std::atomic<uint32_t> status_{0};
};

// A change's bytes for the companion sync service: the keyed archive of
// an update or override change; none for anything else.
std::optional<platform::Bytes> sync_data_from_change(const std::shared_ptr<platform::companionsync::SYChange> &change);
// The change the bytes hold, with the given change type set; none unless
// they decode, with secure coding, to an update or override change.
std::shared_ptr<CNSDSyncAccessAction> sync_change_from_data(std::span<const uint8_t> data,
                                                            platform::companionsync::SYChangeType type);

}  // namespace sys
