// Requests come from any client: any property list is answered with a
// dictionary, never crashed on, and every call the service then holds
// reads back as a call, within the bound.
#include <cstdlib>

#include "platform/telephony/call_service.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    static telephony::CallService *service = new telephony::CallService;
    if (size < 1) return 0;
    auto request = plist::parse({data + 1, size - 1});
    if (!request) return 0;
    (void)telephony::TUCall::fromValue(*request);
    (void)telephony::TUDialRequest::fromValue(*request);
    std::vector<std::string> posted;
    Value reply = service->handle(*request, telephony::CallPeerRights{(data[0] & 1) != 0, (data[0] & 2) != 0}, &posted);
    if (!reply.isDictionary()) std::abort();
    if (data[0] & 4) service->reapEnded(&posted);
    Value snapshot = service->snapshot();
    const Value::Array *calls = snapshot.get("Calls")->asArray();
    if (!calls || calls->size() > telephony::kMaxCalls) std::abort();
    for (const Value &call : *calls)
        if (!telephony::TUCall::fromValue(call)) std::abort();
    return 0;
}
