// Asset URLs and query strings of any shape: parsing never reads outside
// the text, every parameter found decodes, and a made asset URL gives its
// text back whole.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/AlbumViewerApp/asset_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (auto url = media::QFURL::URLWithString(text)) {
        auto params = media::tal_queryParams(*url);
        if (params && url->query().empty()) std::abort();
        if (auto uuid = media::tal_assetUUID(*url)) {
            if (url->scheme() != media::kAssetURLScheme || !params || params->at("id") != *uuid) std::abort();
        }
        (void)media::tal_assetUUIDObj(*url);
        (void)media::tal_launchAction(*url);
    }
    if (auto made = media::tal_assetURLForUUID(text)) {
        if (media::tal_assetUUID(*made) != text) std::abort();
    } else {
        std::abort();
    }
    return 0;
}
