/*
 * Turns the dictionaries the relay sends into the typed objects its clients read, and formats
 * those objects for logs. The create functions read their fields through two lenient helpers, so a
 * missing key yields an empty string or false and creation itself reports no error. Contexts,
 * devices and accounts have no setters, so each is a snapshot: a later change in the relay's state
 * shows up only in a newly created object.
 */
#include "platform/relay/rly_types.h"

#include "platform/base/format.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_protocol.h"

namespace platform::relay {

namespace p = protocol;

namespace {
// An absent key and a value of another type both give an empty string, so callers can't tell
// either from a string that was sent empty.
std::string text(const Value &v, std::string_view key) {
    const Value *e = v.get(key);
    const std::string *s = e ? e->asString() : nullptr;
    return s ? *s : std::string();
}
bool flag(const Value &v, std::string_view key) {
    const Value *e = v.get(key);
    return e && e->boolValue();
}
}  // namespace

// The last two arguments are what an acknowledgement names; they come from the caller, not from
// the dictionary, and stay empty when left out.
std::shared_ptr<RLYMessageContext> RLYMessageContext::createWithDictionary(const Value &context,
                                                                          std::string messageIdentifier,
                                                                          std::string deviceIdentifier) {
    auto c = std::make_shared<RLYMessageContext>();
    // The service and sub-service are read independently, with no fallback from one to the other
    // here, so the dictionary must already hold the name to report as the service.
    c->serviceIdentifier_ = text(context, p::kContextService);
    c->subServiceIdentifier_ = text(context, p::kContextSubService);
    c->outgoingResponseIdentifier_ = text(context, p::kContextOutgoingResponse);
    c->incomingResponseIdentifier_ = text(context, p::kContextIncomingResponse);
    c->originalDestinationDevice_ = text(context, p::kContextDestination);
    c->fromID_ = text(context, p::kContextFromID);
    c->expectsPeerResponse_ = flag(context, p::kContextExpectsResponse);
    c->messageIdentifier_ = std::move(messageIdentifier);
    c->deviceIdentifier_ = std::move(deviceIdentifier);
    return c;
}

std::string RLYMessageContext::description() const {
    return platform::format("<RLYMessageContext service %s, outgoing %s, incoming %s, from %s>", serviceIdentifier_,
                            outgoingResponseIdentifier_, incomingResponseIdentifier_, fromID_);
}

std::string RLYProtobuf::description() const {
    // Gives the payload's size but not its bytes, which keeps message contents out of the text.
    return platform::format("<RLYProtobuf type %u, %s, %zu bytes>", type_, isResponse_ ? "response" : "request",
                            data_.size());
}

std::shared_ptr<RLYDevice> RLYDevice::createWithDictionary(const Value &d) {
    auto device = std::make_shared<RLYDevice>();
    device->id_ = text(d, p::kDeviceID);
    device->name_ = text(d, p::kDeviceName);
    device->model_ = text(d, p::kDeviceModel);
    device->productVersion_ = text(d, p::kDeviceProductVersion);
    device->buildVersion_ = text(d, p::kDeviceBuildVersion);
    device->default_ = flag(d, p::kDeviceDefault);
    device->active_ = flag(d, p::kDeviceActive);
    device->connected_ = flag(d, p::kDeviceConnected);
    device->nearby_ = flag(d, p::kDeviceNearby);
    return device;
}

std::string RLYDevice::description() const {
    // Flags that are false add nothing: id A, name Phone, connected and nearby but not default,
    // gives <RLYDevice A "Phone" connected nearby>. The active flag is not shown.
    return platform::format("<RLYDevice %s \"%s\"%s%s%s>", id_, name_, default_ ? " default" : "",
                            connected_ ? " connected" : "", nearby_ ? " nearby" : "");
}

std::shared_ptr<RLYAccount> RLYAccount::createWithDictionary(const Value &a) {
    auto account = std::make_shared<RLYAccount>();
    // These keys are spelled out here instead of coming from the protocol constants, so a renamed
    // key would go unnoticed by the compiler and leave its field empty or false.
    account->loginID_ = text(a, "loginID");
    account->serviceName_ = text(a, "serviceName");
    account->uniqueID_ = text(a, "uniqueID");
    account->active_ = flag(a, "isActive");
    return account;
}

std::string RLYAccount::description() const {
    return platform::format("<RLYAccount %s for %s%s>", loginID_, serviceName_, active_ ? " active" : "");
}

std::string RLYCopyIDForDevice(const RLYDevice &device) {
    // A device created without an identifier gives the bare prefix, which names no particular
    // device.
    return std::string(kRLYDeviceDestinationPrefix) + device.uniqueIDOverride();
}

std::string RLYDeviceConnection::description() const {
    return platform::format("<RLYDeviceConnection %s, socket %d>", streamName_, socket_.get());
}

}  // namespace platform::relay
