// What reaches lexiconworker from a peer: a wire value, handled as one
// message (reads, updates with property-list data, syncs), in a data root of
// its own that is removed at exit. Every message keys "key" to one of a few
// names so the domain stays small.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "system/services/lexiconworker/lexiconworker.h"

namespace {

std::string &rootFolder() {
    static std::string root;
    return root;
}

void removeRoot() {
    std::error_code ec;
    if (!rootFolder().empty()) std::filesystem::remove_all(rootFolder(), ec);
}

bool setUp() {
    platform::log::setStderrEnabled(false);
    std::string root = std::filesystem::temp_directory_path().string() + "/lexiconworker-fuzz-XXXXXX";
    if (!mkdtemp(root.data())) abort();
    rootFolder() = root;
    setenv("CORVEL_ROOT", root.c_str(), 1);
    std::atexit(removeRoot);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size < 1) return 0;
    auto decoded = platform::ipc::wire::decodeValue({data + 1, size - 1}, {});
    if (!decoded) return 0;
    platform::Value message = *decoded;
    if (message.isDictionary()) message.set("key", platform::Value("k" + std::to_string(data[0] % 4)));
    (void)sys::lexiconworker_handle_message(message);
    return 0;
}
