#pragma once
// Time-out settings: a duration a preferences domain holds in seconds.

#include <chrono>
#include <string_view>

namespace platform::prefs {

// The key's value in seconds (a real or an integer) as milliseconds;
// `fallback` seconds when the domain has none, or one not above 0 or above
// `ceiling`.
std::chrono::milliseconds copySecondsValue(std::string_view domain, std::string_view key, double fallback,
                                           double ceiling);

// The key's value in whole milliseconds, held to 0 … `ceiling`; `fallback`
// when the domain has none, or one that is no integer.
std::chrono::milliseconds copyMillisecondsValue(std::string_view domain, std::string_view key,
                                                std::chrono::milliseconds fallback, std::chrono::milliseconds ceiling);

}  // namespace platform::prefs
