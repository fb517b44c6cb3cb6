// Signed responses of the catalog redirect server, as the body of a 200.

#include <cstddef>
#include <cstdint>
#include <string>

#include "software/assets/fuzz/fuzz_root.h"
#include "software/assets/v2/download_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    software::fuzzing::fuzzRoot();
    static auto manager = software::DownloadManager::create();
    static const auto nonce = platform::Value::Uuid::random();
    int64_t status = 0;
    std::string reason;
    (void)manager->verifyMirelleResponse(std::string(reinterpret_cast<const char *>(data), size), nonce, &status, &reason);
    return 0;
}
