// HTTP dates, byte ranges and base64url text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "software/assets/asset_report.h"
#include "software/assets/fuzz/fuzz_root.h"
#include "software/assets/metadata_downloader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    software::fuzzing::fuzzRoot();
    // The view is not null-terminated and may be empty, so the parsers have to stop at its length.
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    // Only a date that parsed is formatted, which runs the formatter on whatever odd dates the
    // parser accepts.
    if (auto d = software::ASDateForHTTPDateString(text)) (void)software::ASHTTPDateStringForDate(*d);
    int64_t offset = 0;
    (void)software::ASStartOffsetFromContentRange(text, &offset);
    (void)software::_FetchAssetDataFromBase64URLString(text);
    return 0;
}
