// The carrier path policy over arbitrary paths on a scratch tree with links
// made from the input: whatever the path, what the policy allows through a
// carrier root lies inside that root once links and ".." are followed.
// Input: up to three links (a name byte and a target byte), then the path.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "telephony/cellhelpers/carrier_path_policy.h"
#include "tests/support/fuzz_folder.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string root = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("cellsidecar-path-fuzz");
        return std::string(folder);
    }();
    fs::remove_all(root + "/var");
    fs::remove_all(root + "/tmp");
    const std::string bundles = root + "/var/mobile/Library/Carrier Bundles";
    fs::create_directories(bundles + "/a");
    fs::create_directories(root + "/var/mobile/Library/Preferences");
    fs::create_directories(root + "/tmp/t");
    const std::string names[] = {bundles + "/a/l", bundles + "/l", root + "/tmp/l.ipcc", root + "/var/mobile/l"};
    const std::string targets[] = {root + "/var/mobile/Library/Preferences", bundles, "..", "../..", "/",
                                   root + "/tmp", bundles + "/a", "."};
    size_t i = 0;
    for (int links = 0; links < 3 && i + 1 < size && data[i] != 0; ++links, i += 2) {
        std::error_code ec;
        fs::create_symlink(targets[data[i + 1] % 8], names[data[i] % 4], ec);
    }
    if (i < size && data[i] == 0) ++i;
    const std::string path(reinterpret_cast<const char *>(data + i), size - i);
    if (path.find('\0') != std::string::npos) return 0;
    if (!telephony::IsAllowedCarrierPath(path)) return 0;
    // Allowed: a link path on the list, inside a tree, or an .ipcc under /tmp.
    const std::string canonical = telephony::CanonicalCarrierPath(platform::paths::resolve(path));
    const std::string realBundles = fs::canonical(bundles).string() + "/";
    const std::string realTmp = fs::canonical(root + "/tmp").string() + "/";
    const bool inTree = canonical.compare(0, realBundles.size(), realBundles) == 0;
    const bool inTmp = canonical.compare(0, realTmp.size(), realTmp) == 0 && canonical.size() > 5 &&
                       canonical.compare(canonical.size() - 5, 5, ".ipcc") == 0;
    if (!inTree && !inTmp && !telephony::IsAllowedLinkPath(path)) abort();
    return 0;
}
