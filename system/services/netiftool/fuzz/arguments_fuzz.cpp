// netiftool's command line: the input split at zero bytes into arguments.
// Parsing collects names and switches and never touches the registry.

#include <cstdint>
#include <string>
#include <vector>

#include "system/services/netiftool/netiftool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> arguments(1);
    for (size_t i = 0; i < size && arguments.size() < 256; ++i) {
        if (data[i] == 0) arguments.emplace_back();
        else arguments.back().push_back(static_cast<char>(data[i]));
    }
    size_t lines = 0;
    sys::Netiftool tool([&](const std::string &) { ++lines; });
    const bool ok = tool.parseArguments(arguments);
    const auto &s = tool.settings();
    if (ok && s.interfaces.size() + s.controllers.size() > arguments.size()) __builtin_trap();
    return 0;
}
