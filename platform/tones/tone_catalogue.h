#pragma once
// The tone catalogue: the sounds the system plays by name, one file each in
// the tones folder ("/System/Library/Speech/Tones" under the data root),
// "<name>.wav". Names are plain: letters, digits, '.', '-' and '_', not
// starting with '.', at most 128 bytes; any other name has no tone.

#include <optional>
#include <string>
#include <string_view>

namespace platform::tones {

inline constexpr const char *kTonesFolder = "/System/Library/Speech/Tones";

bool isToneName(std::string_view name);
// The full path of the tone's file when the folder holds it as a regular
// file (a link is not followed); none otherwise.
std::optional<std::string> copyFileNameForToneName(std::string_view name);
// The path inside the tones folder when path names a tone's file there
// (resolved, no link on the way); none otherwise.
std::optional<std::string> toneFileForPath(const std::string &path);

}  // namespace platform::tones
