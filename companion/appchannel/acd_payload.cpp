#include "companion/appchannel/acd_payload.h"

#include "platform/appconnect/ac_constants.h"
#include "platform/log/log.h"
#include "platform/relay/relay_errors.h"

namespace companion {

using platform::Error;
namespace ac = platform::appconnect;

const char *descriptionFromPayloadSendType(uint32_t type) {
    switch (type) {
        case 1: return "Request";
        case 2: return "Response";
        case 3: return "ApplicationContext";
        case 4: return "DaemonStarted";
        case 5: return "DaemonsClientsInformation";
        case 9: return "UserInfoComplication";
        case 10: return "FirstUnlockState";
        case 11: return "FirstUnlockRequest";
        case 12: return "FirstUnlockAck";
        case 15: return "PairedSyncComplicationsStarted";
        case 16: return "PairedSyncComplicationsStartedAck";
        default: return "UNKNOWN";
    }
}

std::optional<Error> ACErrorForRLYError(const std::optional<Error> &error) {
    if (!error || error->domain() != platform::relay::RLYErrorDomain) return error;
    static const auto *log = new platform::log::Handle("com.ovrin.appchanneld", "daemon");
    std::optional<Error> link = error;
    // Bounded: a chain comes from outside the process.
    for (int depth = 0; link && depth < 32; ++depth, link = link->underlying()) {
        int64_t code = 0;
        switch (link->code()) {
            case 18: code = ac::ACErrorPayloadTooLarge; break;
            case 23:
            case 38: code = ac::ACErrorTransferTimedOut; break;
            case 27: code = ac::ACErrorInsufficientSpace; break;
            default: continue;
        }
        Error converted = ac::acErrorWithCodeUserInfo(code, {{Error::kUnderlyingKey, error->toValue()}});
        log->notice("error: (%@) converted to (%@)", *error, converted);
        return converted;
    }
    return ac::acErrorWithCodeUserInfo(ac::ACErrorGeneric, {{Error::kUnderlyingKey, error->toValue()}});
}

std::optional<Error> preconditionsError(bool serviceAvailable, const std::optional<std::string> &clientPairingID,
                                        const std::optional<std::string> &pairingID) {
    // Without a pairing there is nothing to compare with: 7001, as every
    // send fails then.
    if (!serviceAvailable) return ac::acErrorWithCode(ac::ACErrorGeneric);
    if (!clientPairingID || !pairingID || *clientPairingID != *pairingID)
        return ac::acErrorWithCode(ac::ACErrorDeliveryFailed);
    return std::nullopt;
}

int64_t resourceTransferType(const platform::Value &metadata) {
    const platform::Value *t = metadata.get("t");
    if (!t) return 0;
    const auto v = t->asUInt();
    if (v == 1u || v == 2u) return static_cast<int64_t>(*v);
    return -1;
}

std::optional<platform::Bytes> dataFromUUIDString(const std::string &uuid) {
    auto u = platform::Value::Uuid::fromString(uuid);
    if (!u) return std::nullopt;
    return platform::Bytes(u->bytes.begin(), u->bytes.end());
}

}  // namespace companion
