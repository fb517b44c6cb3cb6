#include "system/consent/sync_actions.h"

#include "platform/base/format.h"
#include "platform/runtime/boxes.h"
#include "system/consent/consent_log.h"
#include "system/consent/sync_database.h"

namespace sys {

using platform::Value;
namespace archive = platform::archive;

PLATFORM_RUNTIME_REGISTER(CNSDSyncAccessAction) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(CNSDSyncOverrideAccessAction) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(CNSDSyncClientAccessAction) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(CNSDSyncRequestAccessAction) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(CNSDSyncUpdateAccessAction) { c.conformsTo(archive::kSecureCodingProtocol); }

const char *access_status_text(uint32_t status) {
    switch (status) {
        case kCNSDSyncAccessStatusError: return "error";
        case kCNSDSyncAccessStatusReset: return "reset";
        case kCNSDSyncAccessStatusAllow: return "allow";
        case kCNSDSyncAccessStatusDeny: return "deny";
        case kCNSDSyncAccessStatusMasterSetAllow: return "master_set_allow";
        case kCNSDSyncAccessStatusMasterSetDeny: return "master_set_deny";
        default: return "<unknown>";
    }
}

// --- base ---

CNSDSyncAccessAction::CNSDSyncAccessAction(std::string serviceIdentifier)
    : serviceIdentifier_(std::move(serviceIdentifier)) {}

std::string CNSDSyncAccessAction::className() const { return objectClass()->name(); }

std::string CNSDSyncAccessAction::syncId() const {
    return platform::format("%s-%s", className(), serviceIdentifier_);
}

std::string CNSDSyncAccessAction::_description() const {
    return platform::format("%s(%p): service: %s", className(), static_cast<const void *>(this), serviceIdentifier_);
}

void CNSDSyncAccessAction::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(serviceIdentifier_, kCNSDSyncAccessActionServiceIdentifierKey);
    coder.encodeInt64ForKey(versionNumber(), kCNSDSyncAccessActionVersionNumberKey);
    coder.encodeInt64ForKey(syncChangeType_, kCNSDSyncAccessActionChangeTypeKey);
}

bool CNSDSyncAccessAction::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    serviceIdentifier_ = coder.decodeStringForKey(kCNSDSyncAccessActionServiceIdentifierKey).value_or("");
    setVersionNumber(coder.decodeInt64ForKey(kCNSDSyncAccessActionVersionNumberKey));
    if (coder.containsValueForKey(kCNSDSyncAccessActionChangeTypeKey))
        syncChangeType_ = static_cast<int32_t>(coder.decodeInt64ForKey(kCNSDSyncAccessActionChangeTypeKey));
    return !coder.error();
}

void CNSDSyncAccessAction::updateDatabaseKillClient(int32_t, bool) const {}

// --- override ---

void CNSDSyncOverrideAccessAction::updateDatabaseKillClient(int32_t updateType, bool) const {
    consentd_slave_sync_update_from_OverrideAccessAction(*this, updateType);
}

// --- client ---

CNSDSyncClientAccessAction::CNSDSyncClientAccessAction(std::string serviceIdentifier,
                                                       std::string masterClientIdentifier,
                                                       std::string slaveClientIdentifier, int32_t clientType)
    : CNSDSyncAccessAction(std::move(serviceIdentifier)),
      masterClientIdentifier_(std::move(masterClientIdentifier)),
      slaveClientIdentifier_(std::move(slaveClientIdentifier)),
      clientType_(clientType) {}

std::string CNSDSyncClientAccessAction::masterClientIdentifier() const {
    std::lock_guard lock(mutex_);
    return masterClientIdentifier_;
}
void CNSDSyncClientAccessAction::setMasterClientIdentifier(std::string identifier) {
    std::lock_guard lock(mutex_);
    masterClientIdentifier_ = std::move(identifier);
}
std::string CNSDSyncClientAccessAction::slaveClientIdentifier() const {
    std::lock_guard lock(mutex_);
    return slaveClientIdentifier_;
}
void CNSDSyncClientAccessAction::setSlaveClientIdentifier(std::string identifier) {
    std::lock_guard lock(mutex_);
    slaveClientIdentifier_ = std::move(identifier);
}

std::string CNSDSyncClientAccessAction::syncId() const {
    return platform::format("%s-%s-%s-%s", className(), serviceIdentifier(), masterClientIdentifier(),
                            slaveClientIdentifier());
}

std::string CNSDSyncClientAccessAction::_description() const {
    return platform::format("%s, master: %s, slave: %s, clientType:%d", CNSDSyncAccessAction::_description(),
                            masterClientIdentifier(), slaveClientIdentifier(), clientType_);
}

void CNSDSyncClientAccessAction::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    CNSDSyncAccessAction::encodeWithCoder(coder);
    const std::string master = masterClientIdentifier(), slave = slaveClientIdentifier();
    if (!master.empty()) coder.encodeStringForKey(master, kCNSDSyncAccessActionMasterClientIdentifierKey);
    if (!slave.empty()) coder.encodeStringForKey(slave, kCNSDSyncAccessActionSlaveClientIdentifierKey);
    coder.encodeInt32ForKey(clientType_, kCNSDSyncAccessActionClientTypeKey);
}

bool CNSDSyncClientAccessAction::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    if (!CNSDSyncAccessAction::initWithCoder(coder)) return false;
    if (coder.containsValueForKey(kCNSDSyncAccessActionMasterClientIdentifierKey))
        setMasterClientIdentifier(coder.decodeStringForKey(kCNSDSyncAccessActionMasterClientIdentifierKey).value_or(""));
    if (coder.containsValueForKey(kCNSDSyncAccessActionSlaveClientIdentifierKey))
        setSlaveClientIdentifier(coder.decodeStringForKey(kCNSDSyncAccessActionSlaveClientIdentifierKey).value_or(""));
    clientType_ = coder.decodeInt32ForKey(kCNSDSyncAccessActionClientTypeKey);
    return !coder.error();
}

// --- request ---

Value CNSDSyncRequestAccessAction::rlyMessageDictionary() const {
    const std::string slave = slaveClientIdentifier();
    if (serviceIdentifier().empty() || slave.empty()) return {};
    Value message = Value::dictionary();
    message.set(kCNSDSyncAccessActionServiceIdentifierKey, serviceIdentifier());
    message.set(kCNSDSyncAccessActionSlaveClientIdentifierKey, slave);
    message.set(kCNSDSyncAccessActionClientTypeKey, static_cast<int64_t>(clientType()));
    return message;
}

// --- update ---

std::string CNSDSyncUpdateAccessAction::syncId() const {
    std::string slave = slaveClientIdentifier();
    if (slave.empty()) {
        cns_sync_log().error("%s: no slaveClientIdentifier for syncID for: %s", "-[CNSDSyncUpdateAccessAction syncId]",
                             CNSDSyncClientAccessAction::_description());
        slave = masterClientIdentifier();
    }
    return platform::format("%s-%s-%s", className(), serviceIdentifier(), slave);
}

std::string CNSDSyncUpdateAccessAction::_description() const {
    return platform::format("%s, updateAccessAction: %s", CNSDSyncClientAccessAction::_description(),
                            access_status_text(updateAccessActionStatus()));
}

void CNSDSyncUpdateAccessAction::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    CNSDSyncClientAccessAction::encodeWithCoder(coder);
    coder.encodeObjectForKey(std::make_shared<platform::runtime::QFNumber>(uint64_t{updateAccessActionStatus()}),
                             kCNSDSyncUpdateAccessActionStatusKey);
}

bool CNSDSyncUpdateAccessAction::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    if (!CNSDSyncClientAccessAction::initWithCoder(coder)) return false;
    auto number = coder.decodeObjectOfClassForKey<platform::runtime::QFNumber>(kCNSDSyncUpdateAccessActionStatusKey);
    setUpdateAccessActionStatus(number ? static_cast<uint32_t>(number->unsignedIntegerValue() & UINT32_MAX) : 0);
    return !coder.error();
}

void CNSDSyncUpdateAccessAction::updateDatabaseKillClient(int32_t, bool killClient) const {
    consentd_sync_do_update_from_RequestAccessAction(*this, killClient);
}

// --- serializing ---

std::optional<platform::Bytes> sync_data_from_change(const std::shared_ptr<platform::companionsync::SYChange> &change) {
    auto action = std::dynamic_pointer_cast<CNSDSyncAccessAction>(change);
    if (!std::dynamic_pointer_cast<CNSDSyncUpdateAccessAction>(change) &&
        !std::dynamic_pointer_cast<CNSDSyncOverrideAccessAction>(change)) {
        cns_sync_log().error("dataFromChange: Failing to archive class %s",
                             action ? action->className() : std::string("(not a consent change)"));
        return std::nullopt;
    }
    platform::Error error;
    auto data = archive::QFKeyedArchiver::archivedDataWithRootObject(action, &error);
    if (!data) cns_sync_log().error("dataFromChange: %s", error.localizedDescription());
    return data;
}

std::shared_ptr<CNSDSyncAccessAction> sync_change_from_data(std::span<const uint8_t> data,
                                                            platform::companionsync::SYChangeType type) {
    platform::Error error;
    // Only the two change classes are made; anything else gives nothing.
    auto object = archive::QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(
        {CNSDSyncUpdateAccessAction::runtimeClass(), CNSDSyncOverrideAccessAction::runtimeClass()}, data, &error);
    auto change = platform::runtime::cast<CNSDSyncAccessAction>(object);
    if (!change || (!std::dynamic_pointer_cast<CNSDSyncUpdateAccessAction>(change) &&
                    !std::dynamic_pointer_cast<CNSDSyncOverrideAccessAction>(change))) {
        cns_sync_log().error("changeFromData: Invalid class %s",
                             object ? object->objectClass()->name() : error.localizedDescription());
        return nullptr;
    }
    change->setSyncChangeType(static_cast<int32_t>(type));
    return change;
}

}  // namespace sys
