// Catalogs as a server sends them: the property-list scan, the structural
// digest, identifiers of every entry, and the signature check.

#include <cstddef>
#include <cstdint>

#include "platform/value/plist.h"
#include "software/assets/asset_identifier.h"
#include "software/assets/catalog_signature.h"
#include "software/assets/fuzz/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    software::fuzzing::fuzzRoot();
    auto v = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!v) return 0;
    (void)software::_FetchAssetHashValue(&*v);
    if (const auto *assets = v->get("Assets"); assets && assets->isArray())
        for (const auto &e : *assets->asArray()) (void)software::_FetchAssetCreateIdentifier("com.ovrin.FetchAsset.F", e);
    if (v->isDictionary()) (void)software::_FetchAssetVerifyAssetMapSignature(*v);
    return 0;
}
