// Wireless records and stored versions as the ladder reads them: the input
// is a property list whose array holds the stored version first and then
// network records (anything else is the version alone).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/wifi/wifi.h"
#include "software/migration/plugins/NetPrefsMover/net_prefs_mover.h"
#include "tests/support/test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using platform::Value;
    static auto *root = &corvel::testing::processTempRoot();
    std::error_code ec;
    std::filesystem::remove_all(platform::paths::resolve("/var/db/corvel-wifi"), ec);
    (void)root;
    auto manager = platform::wifi::Client::create(platform::wifi::kClientTypeNormal);
    if (!manager) return 0;
    auto parsed = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (parsed && parsed->isArray() && !parsed->asArray()->empty()) {
        const auto &items = *parsed->asArray();
        manager->setProperty(platform::wifi::kPreferencesVersionProperty, items[0]);
        for (size_t i = 1; i < items.size() && i < 32; ++i) {
            auto n = platform::wifi::Network::fromRecord(items[i]);
            if (n.ssid.empty()) n.ssid = "n" + std::to_string(i);
            manager->addKnownNetwork(n, std::nullopt);
        }
    } else if (parsed) {
        manager->setProperty(platform::wifi::kPreferencesVersionProperty, *parsed);
    }
    software::NetPrefsMover().performMigration();
    return 0;
}
