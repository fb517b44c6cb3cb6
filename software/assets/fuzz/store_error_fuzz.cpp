// What the store download service reports of a download: its description
// and failure as a property list, read as the back end reads them, and the
// failure turned into the daemon's error.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/storedownload/store_download.h"
#include "platform/value/plist.h"
#include "software/assets/as_support.h"
#include "software/assets/fuzz/fuzz_root.h"
#include "software/assets/store_download.h"

namespace {

void check(const platform::Error &in) {
    const platform::Error out = software::ASStoreServicesDownloadDelegate::errorForDownloadError(in);
    if (out.domain() != software::kFetchAssetErrorDomain) __builtin_trap();
    if (in.domain() == software::kFetchAssetErrorDomain) {
        if (!(out == in)) __builtin_trap();
        return;
    }
    // Copied intervals are whole, non-zero numbers.
    if (auto it = out.userInfo().find("RetryInterval"); it != out.userInfo().end())
        if (!it->second.isInt() || it->second.intValue() == 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    software::fuzzing::fuzzRoot();
    if (size > 64 * 1024) return 0;
    auto value = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!value) return 0;
    if (auto error = platform::Error::fromValue(*value)) check(*error);
    if (auto download = platform::storedownload::SSDownload::fromValue(*value)) {
        if (download->failureError) check(*download->failureError);
        // What the service sends back reads again the same.
        if (!platform::storedownload::SSDownload::fromValue(download->toValue())) __builtin_trap();
    }
    return 0;
}
