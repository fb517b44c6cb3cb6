// What reaches the second service's client: query records made into asset
// objects, and messages on its connection (progress messages above all),
// with progress callbacks registered for the record's descriptor. Only
// operations that send nothing are run.

#include <cstddef>
#include <cstdint>

#include "platform/value/plist.h"
#include "software/assets/fuzz/fuzz_root.h"
#include "software/assets/v2/ma_asset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    software::fuzzing::fuzzRoot();
    auto v = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!v) return 0;
    auto asset = software::MAAsset::initWithAttributes(*v);
    (void)asset->createExtractor();
    (void)software::MAAsset::hashToString(v->asData() ? *v->asData() : platform::Bytes{});
    if (asset->state() == 5) {
        (void)asset->getLocalUrl();
        asset->startDownload([](int64_t) {});
        asset->purge([](int64_t) {});
    }
    asset->attachProgressCallBack([](const software::MAProgressNotification &) {});
    software::_MAHandleClientEvent(*v);
    if (const platform::Value *inner = v->get("message")) software::_MAHandleClientEvent(*inner);
    software::_MAResetClientForTesting();
    return 0;
}
