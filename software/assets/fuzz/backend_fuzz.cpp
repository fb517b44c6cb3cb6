// What an asset server answers a transfer: status, "Content-Range",
// "Retry-After" and the queue token, turned into an offset or an error.

#include <cstddef>
#include <cstdint>
#include <string>

#include "software/assets/fuzz/fuzz_root.h"
#include "software/assets/url_session_download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    software::fuzzing::fuzzRoot();
    if (size < 2) return 0;
    // Two bytes of status, then the three header values split by newlines.
    const int status = 100 + (data[0] | (data[1] << 8)) % 500;
    const std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);
    std::string fields[3];
    size_t at = 0;
    for (int i = 0; i < 3 && at <= rest.size(); ++i) {
        const size_t end = rest.find('\n', at);
        fields[i] = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? rest.size() + 1 : end + 1;
    }
    platform::urlload::HTTPHeaderFields headers;
    if (!fields[0].empty()) headers.set("Content-Range", fields[0]);
    if (!fields[1].empty()) headers.set("Retry-After", fields[1]);
    if (!fields[2].empty()) headers.set("X-Ovrin-PXDownloadQueue-Token", fields[2]);
    const platform::urlload::URLResponse response(*software::URL::fromString("https://a.example/x.zip"), status, "1.1",
                                                  headers);
    int64_t offset = -1;
    std::optional<platform::Error> error;
    if (software::ASAssetDownloadManager::offsetForResponse(response, &offset, &error) && offset < 0) __builtin_trap();
    return 0;
}
