// The asset daemon's answer to a query is an archive of attribute
// dictionaries, and the installed data file's header is whatever lies in
// the container: reading assets' versions and states, choosing among them,
// and reading a data file's version must not crash on any of it, and the
// choice must keep its rules.
#include <cstdlib>
#include <string_view>

#include "network/tlddata/tld_asset_manager.h"
#include "platform/log/log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using platform::Value;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    if (auto version = network::dafsaVersionOf(bytes); version.has_value() != (size >= 4)) std::abort();
    // A query's reply: "Assets" as the daemon archives it.
    Value reply = Value::dictionary();
    reply.set("Assets", Value(platform::Bytes(data, data + size)));
    auto list = platform::assets::AssetClient::unarchived(reply, "Assets");
    if (!list || !list->asArray()) return 0;
    std::vector<std::shared_ptr<platform::assets::ASAsset>> assets;
    for (const Value &attributes : *list->asArray())
        assets.push_back(std::make_shared<platform::assets::ASAsset>(network::kTLDAssetType, attributes, "fuzz"));
    const auto choice = network::chooseTLDAssets(assets, 0);
    // Only installed assets are taken or purged; a download is never older
    // than what is taken.
    for (size_t i : choice.purged)
        if (i >= assets.size() || assets[i]->state() != platform::assets::ASAssetStateInstalled) std::abort();
    if (choice.installed && assets[*choice.installed]->state() != platform::assets::ASAssetStateInstalled) std::abort();
    if (choice.download && choice.downloadVersion <= choice.installedVersion) std::abort();
    return 0;
}
