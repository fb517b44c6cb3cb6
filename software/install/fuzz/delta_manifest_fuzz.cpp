// Any bytes as a delta-update manifest: the header check, and the commands
// read from the start of the same bytes until one fails.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "software/install/delta_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        platform::log::setStderrEnabled(false);
        return true;
    }();
    (void)quiet;
    // A buffer of exactly the input's size, so a read past it is caught.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
    if (size) std::copy(data, data + size, bytes.get());
    static const std::string hash(64, 'a');
    static const std::vector<std::string> devices{"w1", "w2"};
    software::manifest_stream header{bytes.get(), static_cast<int64_t>(size), 0};
    if (software::validate_stream(&header, "1.0", "100", &hash, &devices)) {
        software::manifest_command command;
        while (software::read_next_manifest_command(&header, &command) && command.command != 'x') {
        }
    }
    software::manifest_stream commands{bytes.get(), static_cast<int64_t>(size), 0};
    software::manifest_command command;
    for (int i = 0; i < 4096 && software::read_next_manifest_command(&commands, &command); ++i) {
    }
    return 0;
}
