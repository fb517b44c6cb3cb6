// A refreshed catalog as a server sends it: parse, signature, base-URL
// fix-up and stamps; then update detection over its parts (its "Assets"
// against its "Installed" under its "Descriptor"), which needs no signature.

#include <cstddef>
#include <cstdint>

#include "platform/value/plist.h"
#include "software/assets/asset_repository.h"
#include "software/assets/fuzz/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using platform::Value;
    software::fuzzing::fuzzRoot();
    const platform::Bytes bytes(data, data + size);
    const auto url = software::URL::fromString("https://catalog.example/srv/T/T.xml");
    const auto base = software::URL::fromString("https://catalog.example/srv/");
    platform::Error error;
    (void)software::ASCatalogFromServerData(bytes, "com.ovrin.FetchAsset.F", *url, base, 0, std::nullopt, &error);
    auto v = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!v || !v->isDictionary()) return 0;
    const Value *assets = v->get("Assets");
    const Value *installed = v->get("Installed");
    const Value *descriptor = v->get("Descriptor");
    if (assets && installed && descriptor)
        (void)software::_findUpdatesForAssetsWithAvailableAssetsUsingDescriptor(*installed, *assets, *descriptor);
    return 0;
}
