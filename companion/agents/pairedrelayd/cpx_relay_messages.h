#pragma once
// The relay messages between the phone's relay and pairedrelayd: binary
// property lists (any property-list format is read).
//   RLYRelayMessageConnectRequest   phone to wrist: {"Type": 1, "UUID", "Port", "ServiceName"}
//   RLYRelayMessageConnectResponse  wrist to phone: {"Type": 2, "UUID"}

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace companion {

inline constexpr uint16_t RLYRelayMessageConnectRequest = 1;
inline constexpr uint16_t RLYRelayMessageConnectResponse = 2;

struct CPXConnectRequest {
    std::string uuid;         // names the device stream
    uint16_t port = 0;        // a loopback TCP port, 1 to 65535
    std::string serviceName;  // for logging
};

// What one incoming message is.
struct CPXRelayMessage {
    enum class Kind {
        Undecodable,     // no property list, or no dictionary
        Unknown,         // another "Type"
        InvalidRequest,  // a connect request without a usable UUID or port
        ConnectRequest,
    };
    Kind kind = Kind::Undecodable;
    CPXConnectRequest request;  // for ConnectRequest
    std::string problem;        // for InvalidRequest
};

// Reads outside input: never fails on any bytes.
CPXRelayMessage CPXParseRelayMessage(const platform::Bytes &data);
platform::Value CPXConnectResponseDictionary(const std::string &uuid);

}  // namespace companion
