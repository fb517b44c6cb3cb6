// Any bytes as the report's allow-list file, then look-ups of a few keys.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "diagnostics/dailystats/ad_config.h"
#include "diagnostics/dailystats/fuzz/scratch_root.h"
#include "platform/paths/paths.h"

// Each input replaces the file and is then loaded twice, once per device kind, so both ways of
// reading it see the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // This initializer runs once per process. scratchRoot() comes first so that the environment
    // variables it sets are in place before the path is resolved.
    static const std::string file = [] {
        diagnostics::fuzzing::scratchRoot();
        const std::string path = platform::paths::resolve(diagnostics::kAllowListPath);
        platform::paths::makeDirectories(path.substr(0, path.rfind('/')));
        return path;
    }();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any config is loaded.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    for (bool internal : {false, true}) {
        auto config = diagnostics::ADConfig::initWithInternalDevice(internal);
        if (!config) continue;
        for (const char *key : {"", "a", "com.ovrin.", "com.ovrin.NANDInfo.x", "\xff"}) {
            config->configOptionsForScalarKey(key);
            config->configOptionsForDistributionKey(key);
        }
    }
    return 0;
}
