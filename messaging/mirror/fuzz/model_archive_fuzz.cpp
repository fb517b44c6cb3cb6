// Model archives from the phone, of any bytes: unpacked and swapped in as
// chatmirrord does, never leaving anything outside the model folder or in
// the temporary folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "messaging/mirror/xk_tiko_messages_daemon.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace fs = std::filesystem;
    static auto queue = platform::dispatch::Queue::createSerial("fuzz completion");
    static auto daemon = [] {
        corvel::testing::processTempRoot();
        return messaging::XKTikoMessagesDaemon::create({.completionQueue = queue, .withoutRelay = true});
    }();
    static const std::string incoming = corvel::testing::processTempRoot().path() + "/incoming.zip";
    if (!platform::paths::writeFileWhole(incoming, std::string_view(reinterpret_cast<const char *>(data), size)))
        std::abort();
    daemon->didReceiveQuilloryDataAtURL(incoming);
    // The swap runs on the completion queue once the copy is done.
    const std::string temporary = platform::paths::resolve("/var/mobile/tmp");
    std::error_code ec;
    while (fs::exists(temporary, ec) && !fs::is_empty(temporary, ec)) queue->sync([] {});
    fs::remove_all(messaging::XKTikoMessagesDaemon::quilloryFolder(), ec);
    return 0;
}
