#pragma once
// How numbers, bools and structs cross a connection: by the encoding the
// interface gives each argument (type_encoding.h), at exactly that width.
//
//   B             a boolean
//   c s i q       a signed integer of 8, 16, 32, 64 bits
//   C S I Q       an unsigned integer of 8, 16, 32, 64 bits
//   f d           a real (a float travels as a double that a float holds)
//   {Name=...}    a struct by value: an array of its fields in order, laid
//                 out with natural alignment as the C++ struct is
//   @             an object (a keyed archive; connection.cpp)
//   @?<...>       a reply closure with the encodings of its result and
//                 arguments between the angle brackets
//
// A value that does not fit its encoding (another kind, out of range, a
// struct of another shape) is refused, never narrowed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/value/value.h"

namespace platform::proxy {

// The encodings of a run of them, one per type; empty when it is malformed.
std::vector<std::string> splitEncodings(std::string_view encodings);

struct StructLayout {
    size_t size = 0;
    size_t alignment = 1;
};
// The layout of a struct of numbers, bools and structs; empty for any other
// encoding.
std::optional<StructLayout> structLayout(std::string_view encoding);

// A reply closure's encodings ("@?<vB>" gives "v", "B"); empty when the
// encoding is no closure with its types.
std::optional<std::vector<std::string>> closureTypes(std::string_view encoding);

// True for encodings of numbers, bools and structs (what this file carries).
bool isValueEncoding(std::string_view encoding);

// The wire value of a box (a QFNumber of exactly the encoding's type, or a
// QFValue with the struct's encoding and bytes); empty when it does not fit.
std::optional<Value> encodeValue(const runtime::Id &box, std::string_view encoding);
// The box of a wire value; null when it does not fit the encoding.
runtime::Id decodeValue(const Value &wire, std::string_view encoding);

}  // namespace platform::proxy
