// The checked formatter over any translation: it never reads past the
// text, and the result either fills the translation, the English form, or
// joins the arguments; every argument appears in it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/activity/platform/activity_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string translation(reinterpret_cast<const char *>(data), size);
    const std::vector<std::string> args = {"\x01", "\x02", "\x03"};
    std::string out = apps::FLFormatChecked(translation, "%1$@ %2$@ %3$@ Try.", args);
    for (const auto &a : args)
        if (out.find(a) == std::string::npos && translation.find(a) == std::string::npos) __builtin_trap();
    std::string one = apps::FLFormatChecked(translation, "Do %@ minutes.", {"30"});
    if (one.find("30") == std::string::npos) __builtin_trap();
    return 0;
}
