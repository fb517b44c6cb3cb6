// A restore log of any bytes: the scrub keeps its length and leaves only
// printable characters and white space.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/log/log.h"
#include "software/update/restore_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::log::setStderrEnabled(false);
    std::string text(reinterpret_cast<const char *>(data), size);
    software::update::scrubSerialNumber(text, "C8QABC123");
    if (!software::update::scrubRestoreLogText(text)) return 0;
    if (text.size() != size) __builtin_trap();
    for (char c : text)
        if (!std::isprint(static_cast<unsigned char>(c)) && !std::isspace(static_cast<unsigned char>(c))) __builtin_trap();
    return 0;
}
