#pragma once
// Uniform type identifiers: a small built-in table of the system's types and
// what each conforms to. A type conforms to itself and, through the table,
// to every type above it; a type the table does not know conforms only to
// itself.

#include <string_view>

namespace platform::extensions {

bool typeConformsTo(std::string_view type, std::string_view conformsTo);

}  // namespace platform::extensions
