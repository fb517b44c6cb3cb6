#pragma once
// XML-RPC messages (libxmlrpc's core encoder and parser) in property-list
// values: calls serialised, answers and faults decoded, and the server's side
// of both for stand-in servers.
//
// Values map as XML-RPC's types do: integers as <i4> when they fit, else
// <i8>; reals as <double>; texts, UUIDs (their text) as <string>; data as
// <base64>; dates as <dateTime.iso8601> in UTC; booleans; arrays; dictionaries
// as <struct>; null as <nil/>. Descriptors cannot be sent.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::xmlrpc {

inline constexpr const char *kXMLRPCErrorDomain = "com.ovrin.platform.xmlrpc";
// Codes of kXMLRPCErrorDomain.
inline constexpr int64_t kXMLRPCErrorParse = -503;    // not an XML-RPC document
inline constexpr int64_t kXMLRPCErrorType = -501;     // a value XML-RPC cannot carry
inline constexpr int64_t kXMLRPCErrorLimit = -509;    // nesting or size past the parser's limits

// Values nest at most this deep, one level short of the parser's limit.
inline constexpr int kMaxNesting = 60;

// A fault answer. `code` is empty when the fault carries no faultCode, and
// 0 when its faultCode is not an integer.
struct Fault {
    std::optional<int32_t> code;
    std::optional<std::string> string;
};

// What an answer holds: a value or a fault.
struct Response {
    std::optional<Value> value;
    std::optional<Fault> fault;
};

struct Call {
    std::string methodName;
    Value::Array params;
};

std::optional<Bytes> serializeCall(const std::string &methodName, const Value::Array &params, Error *error);
std::optional<Response> parseResponse(const Bytes &body, Error *error);

// The server's side.
std::optional<Call> parseCall(const Bytes &body, Error *error);
std::optional<Bytes> serializeResponse(const Value &value, Error *error);
// A fault with the given code and string; without a code the fault's struct
// holds faultString alone, as some servers send.
Bytes serializeFault(std::optional<int32_t> code, const std::string &string);

}  // namespace platform::xmlrpc
