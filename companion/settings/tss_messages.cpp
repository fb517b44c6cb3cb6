#include "companion/settings/tss_messages.h"

#include <typeindex>
#include <utility>

namespace companion {

using namespace platform::protobuf;

bool TSSAirplaneModeMsg::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        if (field != 1) return false;
        enabled_ = r.readBool();
        return true;
    });
}

void TSSAirplaneModeMsg::writeTo(Writer &w) const { w.writeBool(1, enabled_); }

platform::Value TSSAirplaneModeMsg::dictionaryRepresentation() const {
    return platform::Value(platform::Value::Dictionary{{"enabled", platform::Value(enabled_)}});
}

std::optional<uint16_t> TSSMessageTypeForMessage(const Message &message) {
    // Tested in this order; each class has exactly one entry.
    static const std::pair<std::type_index, uint16_t> kTable[] = {
        {typeid(TSSAboutInfoReqMsg), 5},         {typeid(TSSAboutInfoRespMsg), 6},
        {typeid(TSSAirplaneModeMsg), 0},         {typeid(TSSAccountsInfoReqMsg), 9},
        {typeid(TSSAccountsInfoRespMsg), 10},    {typeid(TSSInstallProfileReqMsg), 15},
        {typeid(TSSInstallProfileRespMsg), 16},  {typeid(TSSObliterateMsg), 8},
        {typeid(TSSLegalDocumentsReqMsg), 20},   {typeid(TSSLegalDocumentsRespMsg), 21},
        {typeid(TSSLocalesInfoReqMsg), 22},      {typeid(TSSLocalesInfoRespMsg), 23},
        {typeid(TSSProfileDataReqMsg), 13},      {typeid(TSSProfileDataRespMsg), 14},
        {typeid(TSSProfilesInfoReqMsg), 11},     {typeid(TSSProfilesInfoRespMsg), 12},
        {typeid(TSSRebootDeviceMsg), 19},        {typeid(TSSRemoveProfileReqMsg), 17},
        {typeid(TSSRemoveProfileRespMsg), 18},   {typeid(TSSSetDeviceNameReqMsg), 7},
        {typeid(TSSUsagePurgeBundleReqMsg), 3},  {typeid(TSSUsagePurgeBundleRespMsg), 4},
        {typeid(TSSUsageReqMsg), 1},             {typeid(TSSUsageRespMsg), 2},
    };
    const std::type_index type(typeid(message));
    for (const auto &[cls, number] : kTable)
        if (cls == type) return number;
    return std::nullopt;
}

}  // namespace companion
