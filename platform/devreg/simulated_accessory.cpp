#include "platform/devreg/simulated_accessory.h"

namespace platform::devreg {

std::shared_ptr<SimulatedCoprocessor> SimulatedCoprocessor::publish(Description description, IOReturn *status) {
    PublishSpec spec;
    spec.className = kAuthCoprocessorClass;
    spec.parentID = description.parentID;
    spec.properties = {
        {"DeviceVersion", Value(uint64_t{description.deviceVersion})},
        {"FirmwareVersion", Value(uint64_t{description.firmwareVersion})},
        {"AuthMajorVersion", Value(uint64_t{description.authMajorVersion})},
        {"AuthMinorVersion", Value(uint64_t{description.authMinorVersion})},
        {"DeviceID", Value(uint64_t{description.deviceID})},
    };
    if (description.certificate) spec.properties["AccessoryCertificate"] = Value(*description.certificate);
    if (description.certificateSerialNumber)
        spec.properties["AccessoryCertificateSerialNumber"] = Value(*description.certificateSerialNumber);
    // Signing changes nothing on the device: anyone may ask for it.
    spec.userClients[0] = {kAuthCoprocessorSignSelector};

    auto challenges = std::make_shared<std::atomic<int>>(0);
    PublishedEntry::Handlers handlers;
    handlers.open = [](uint64_t, uint32_t type, const EntryCaller &) {
        return type == 0 ? kIOReturnSuccess : kIOReturnUnsupported;
    };
    handlers.call = [challenges, signer = description.signer](const UserClientCall &call, const EntryCaller &) {
        UserClientResult result;
        if (call.selector != kAuthCoprocessorSignSelector) {
            result.status = kIOReturnUnsupported;
            return result;
        }
        challenges->fetch_add(1);
        std::optional<Bytes> signature = signer ? signer(call.structure) : std::nullopt;
        if (!signature) {
            result.status = kIOReturnDeviceError;
        } else if (signature->size() > call.structureOutputSize) {
            result.status = kIOReturnNoSpace;
        } else {
            result.structure = std::move(*signature);
        }
        return result;
    };
    auto entry = PublishedEntry::publish(std::move(spec), std::move(handlers), nullptr, status);
    if (!entry) return nullptr;
    return std::make_shared<SimulatedCoprocessor>(std::move(entry), std::move(challenges));
}

}  // namespace platform::devreg
