/*
 * Builds raw sync changes from consent actions and turns raw changes back into actions. Both
 * builders go through one helper that stamps the change type, takes the sync identifier and
 * serializes the action; reading back needs the type as well as the data.
 */
#include "tests/support/consent_phone_master.h"

namespace corvel::testing {

namespace cs = platform::companionsync;

namespace {

// The type is set on the action before it is serialized, and the raw change carries it again for
// the decoder. An action that cannot be serialized gives empty data, not an error.
platform::phonesim::RawChange raw(const std::shared_ptr<sys::CNSDSyncAccessAction> &change, int64_t changeType) {
    change->setSyncChangeType(static_cast<int32_t>(changeType));
    platform::phonesim::RawChange out;
    out.type = changeType;
    out.object = change->syncId();
    out.data = sys::sync_data_from_change(change).value_or(platform::Bytes{});
    return out;
}

}  // namespace

platform::phonesim::RawChange consentUpdateChange(const std::string &service, const std::string &masterClient,
                                                  const std::string &slaveClient, int32_t clientType, uint32_t status,
                                                  int64_t changeType) {
    auto change = std::make_shared<sys::CNSDSyncUpdateAccessAction>(service, masterClient, slaveClient, clientType);
    change->setUpdateAccessActionStatus(status);
    return raw(change, changeType);
}

platform::phonesim::RawChange consentOverrideChange(const std::string &service, int64_t changeType) {
    return raw(std::make_shared<sys::CNSDSyncOverrideAccessAction>(service), changeType);
}

std::shared_ptr<sys::CNSDSyncAccessAction> consentChangeOf(const platform::phonesim::RawChange &change) {
    return sys::sync_change_from_data(change.data, static_cast<cs::SYChangeType>(change.type));
}

}  // namespace corvel::testing
