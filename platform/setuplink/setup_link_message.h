#pragma once
// A message from the phone's setup app, checked before anything acts on it:
// it must come from the relay's phone (the active paired device), name a
// known operation, and carry fields of the right type within the bounds of
// setup_link_protocol.h. What fails is dropped; the log names the operation
// and the reason, never a value (the phone's messages may hold codes or keys).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/relay/rly_types.h"
#include "platform/setuplink/trestlo_connection_delegate.h"
#include "platform/value/value.h"

namespace platform::setuplink {

struct SetupLinkMessage {
    std::string op;
    bool flag = false;       // right
    int64_t number = 0;      // type, state
    double real = 0;         // fireTime, progress
    std::string text;        // value, locale
    std::vector<std::string> languages;
    Value preferences;
};

// Null, with the reason, when the dictionary is not a message the link takes.
std::optional<SetupLinkMessage> SetupLinkMessageDecode(const Value &message, std::string *reason = nullptr);

// Whether a message from the device may act on the link.
bool SetupLinkAcceptsSender(const std::shared_ptr<relay::RLYDevice> &device);

// Calls the delegate for a checked message; answers (language, region) are
// the controller's, and reach no delegate.
void SetupLinkMessageDeliver(const SetupLinkMessage &message, KWTrestloConnectionDelegate &delegate);

}  // namespace platform::setuplink
