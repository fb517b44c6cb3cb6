/*
 * Sorts the bytes of a relay message into one of four kinds and builds the dictionary for the
 * answer. The parser starts from an undecodable result and changes the kind as the type, then the
 * UUID and port pass, so an early return already carries the right kind. The request is filled in
 * only after its UUID and port have been accepted.
 */
#include "companion/agents/pairedrelayd/cpx_relay_messages.h"

#include "platform/base/format.h"
#include "platform/relay/link/link_frame.h"
#include "platform/value/plist.h"

namespace companion {

using platform::Value;

CPXRelayMessage CPXParseRelayMessage(const platform::Bytes &data) {
    CPXRelayMessage out;
    auto parsed = platform::plist::parse(data);
    if (!parsed || !parsed->isDictionary()) return out;
    const Value *type = parsed->get("Type");
    // "Type" is read as an unsigned 16-bit value.
    const auto raw = type ? type->asUInt() : std::nullopt;
    // The cut to 16 bits comes before the comparison, so 65537 (0x10001) counts as 1 here. A type
    // that yields no number counts as unknown.
    if (!raw || static_cast<uint16_t>(*raw) != RLYRelayMessageConnectRequest) {
        out.kind = CPXRelayMessage::Kind::Unknown;
        return out;
    }
    out.kind = CPXRelayMessage::Kind::InvalidRequest;
    const Value *uuid = parsed->get("UUID");
    // The UUID names the relay's device stream.
    if (!uuid || !uuid->isString() || !platform::relay::link::isValidIdentifier(*uuid->asString())) {
        out.problem = "no usable UUID";
        return out;
    }
    const Value *port = parsed->get("Port");
    const auto number = port ? port->asUInt() : std::nullopt;
    if (!number || *number == 0 || *number > 65535) {
        // Cut to 16 bits, 70000 would reach port 4464.
        out.problem = port && port->isNumber() ? platform::format("port %@ out of range", *port) : "no port";
        return out;
    }
    out.kind = CPXRelayMessage::Kind::ConnectRequest;
    out.request.uuid = *uuid->asString();
    out.request.port = static_cast<uint16_t>(*number);
    // The name is optional: when it is missing or not a string it stays empty and the request is
    // still valid.
    if (const Value *name = parsed->get("ServiceName"); name && name->isString()) out.request.serviceName = *name->asString();
    return out;
}

Value CPXConnectResponseDictionary(const std::string &uuid) {
    Value v = Value::dictionary();
    v.set("Type", Value(static_cast<uint64_t>(RLYRelayMessageConnectResponse)));
    v.set("UUID", uuid);
    return v;
}

}  // namespace companion
