// prefsteward's request messages: any payload bytes, answered or refused,
// never a crash.

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "platform/value/plist.h"
#include "platform/value/value.h"
#include "system/services/prefsteward/prefsteward.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool rooted = [] {
        static const corvel::testing::FuzzRoot folder("prefsteward-fuzz");
        const std::string root = folder.path();
        std::filesystem::create_directories(root);
        return true;
    }();
    (void)rooted;
    platform::Bytes payload(data, data + size);
    // Writes stay in one domain, so a run leaves one file behind.
    auto request = platform::plist::parse(payload);
    if (request && request->isDictionary() && request->get("PreferenceApplicationID")) {
        request->set("PreferenceApplicationID", platform::Value("com.example.fuzz"));
        if (auto bytes = platform::plist::serialize(*request, platform::plist::Format::Binary)) payload = *bytes;
    }
    platform::Value message = platform::Value::dictionary();
    message.set(sys::kPrefstewardMessage, platform::Value(std::move(payload)));
    (void)sys::prefsteward_reply_bytes(message);
    return 0;
}
