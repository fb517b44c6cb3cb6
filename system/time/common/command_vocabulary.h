#pragma once
// The time daemon's command and source vocabularies: each name has a fixed
// number, written into diagnostic records. An unknown name gives the last
// number; a number past the table gives "TMUnknown" or "Unknown" with an
// error logged.

#include <cstdint>
#include <string>
#include <string_view>

namespace sys {

inline constexpr int64_t kTMCmdUnknown = 27;
inline constexpr int64_t kTMSrcUnknown = 23;

int64_t TMCommonCommandCode(std::string_view name);
std::string TMCommonCommandName(int64_t code);
int64_t TMCommonSourceCode(std::string_view name);
std::string TMCommonSourceName(int64_t code);

}  // namespace sys
