// Request dictionaries as a client sends them: classification, the asset
// record built from "AssetType" and "AssetProperties", and its identifier.

#include <cstddef>
#include <cstdint>

#include "platform/value/plist.h"
#include "software/assets/fetch_asset.h"
#include "software/assets/fuzz/fuzz_root.h"
#include "software/assets/request_dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    software::fuzzing::fuzzRoot();
    auto v = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!v) return 0;
    (void)software::ASClassifyRequest(*v);
    const platform::Value *type = v->get("AssetType");
    const platform::Value *properties = v->get("AssetProperties");
    if (type && properties)
        if (auto asset = software::FetchAssetCreateForType(*type, *properties)) (void)software::_FetchAssetCopyIdentifier(*asset);
    return 0;
}
