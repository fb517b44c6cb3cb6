// Assistant version strings and stored values as the migrator reads them:
// the input's first line is the stored version, the second the product
// version, the rest a property list whose dictionary gives backed-up store
// values by key.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/assistant/assistant_stores.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "software/migration/plugins/VoicePrefsMover/veyra_migrator.h"
#include "tests/support/test_support.h"

namespace {

std::string line(std::string_view &rest) {
    const size_t n = rest.find('\n');
    std::string l(rest.substr(0, n));
    rest = n == std::string_view::npos ? std::string_view() : rest.substr(n + 1);
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using platform::Value;
    namespace assistant = platform::assistant;
    static auto *root = &corvel::testing::processTempRoot();
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    const std::string stored = line(rest), product = line(rest);
    software::compareVersions(stored, product);
    std::error_code ec;
    std::filesystem::remove_all(root->resolve("/var/mobile/Library/Preferences"), ec);
    std::filesystem::create_directories(root->resolve("/etc/corvel"), ec);
    platform::plist::writeFileAtomically(root->resolve("/etc/corvel/device-facts.plist"),
                                         Value(Value::Dictionary{{"ProductVersion", Value(product)}}),
                                         platform::plist::Format::Binary);
    assistant::setStoreValue(assistant::AssistantStore::Internal, software::kVeyraMigrationVersionKey, Value(stored));
    auto values = platform::plist::parse(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(rest.data()), rest.size()));
    if (values && values->isDictionary())
        for (const auto &[key, value] : *values->asDictionary())
            if (!key.empty()) assistant::setStoreValue(assistant::AssistantStore::BackedUp, key, value);
    software::VeyraMigrator().performMigration();
    return 0;
}
