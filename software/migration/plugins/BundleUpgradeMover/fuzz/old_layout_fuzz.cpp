// Any bytes as one of the old layout's files BundleUpgradeMover reads: the
// install map's group containers, "SafeHarbor.plist", a container marker,
// an app's Info.plist met by introspection, or the Info a placeholder is
// made from. The first byte picks which.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "software/install/bp_global_configuration.h"
#include "software/migration/plugins/BundleUpgradeMover/bp_bundle_upgrade_mover.h"
#include "tests/support/fuzz_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

// Answers yes to everything, with one group whose destination is scratch.
class Installer : public software::BPUpgradeInstaller {
  public:
    // Must be set before a mover uses this installer, since the proxy's container paths are built
    // from it.
    std::string groups;
    bool isApplicationInstalled(const std::string &) override { return true; }
    std::optional<BundleProxy> bundleProxyForIdentifier(const std::string &identifier) override {
        BundleProxy proxy;
        proxy.bundleIdentifier = identifier;
        proxy.dataContainerURL = groups;
        // The empty identifier is there so that an install map with an empty group name also finds
        // a destination and the code goes on past the lookup.
        proxy.groupContainerURLs = std::map<std::string, std::string>{{"group.a", groups + "/a"}, {"", groups}};
        return proxy;
    }
    // Succeeds without ever calling progress, so error reports from an install are not exercised
    // by this target.
    bool installPackage(const std::string &, const Value &, const Progress &, platform::Error *) override {
        return true;
    }
    bool createSafeHarbor(const std::string &, const std::string &, int64_t, const Value &) override { return true; }
    std::optional<platform::Bytes> homeScreenIconPNGForBundle(const std::string &) override { return std::nullopt; }
};

// One scratch folder serves the whole process; the static inside the lambda keeps it alive behind
// the returned reference. Logging to stderr is turned off at the same time, as malformed inputs
// would flood it.
const std::string &root() {
    static const std::string &dir = []() -> const std::string & {
        static const corvel::testing::FuzzRoot made("corvel-upgrade-fuzz");
        platform::log::setStderrEnabled(false);
        return made.path();
    }();
    return dir;
}

// Makes the parent folders first and truncates, so nothing of an earlier input remains. A length
// of zero leaves an empty file, itself a case worth reading.
void write(const std::string &path, const uint8_t *data, size_t size) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

}  // namespace

// Rebuilds the old layout, writes the input as one of its files and runs the one step that reads
// it. An empty input has no byte to choose with and is skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string &base = root();
    auto &config = software::BPGlobalConfiguration::sharedInstance();
    auto installer = std::make_shared<Installer>();
    installer->groups = base + "/groups";
    const std::string container = config.oldContainerPath() + "/App";
    std::error_code ec;
    // The step under test may move or write things here, so the directory is remade each time and
    // a result depends on its own input alone.
    fs::remove_all(config.oldContainerPath(), ec);
    fs::create_directories(container + "/App.app", ec);
    fs::create_directories(installer->groups + "/a", ec);
    const uint8_t *body = data + 1;
    const size_t length = size - 1;
    // The bytes 07 41 42 choose case 2, as 7 % 5 is 2, and the marker then holds 41 42.
    switch (data[0] % 5) {
        case 0: {
            write(config.oldInstallMapPath(), body, length);
            // Made after the file is written, because the constructor reads the old layout; the
            // other way round the mover would miss the input.
            software::BPBundleUpgradeMover mover(installer);
            (void)mover._migrateGroupContainersForIdentifier("com.example.app");
            break;
        }
        case 1: {
            write(config.oldDataDirectoryPath() + "/SafeHarbor.plist", body, length);
            software::BPBundleUpgradeMover mover(installer);
            (void)mover._migrateSafeHarbors();
            break;
        }
        case 2: {
            // A marker has to name the folder it lies in, so only an input naming this very
            // container can get past validation.
            const std::string marker = container + "/" + software::kBPContainerMarkerName;
            write(marker, body, length);
            software::BPBundleUpgradeMover mover(installer);
            (void)mover._loadAndValidateMigrationMarkerAtURL(marker);
            break;
        }
        case 3: {
            // Goes into the App.app folder made above, so that introspection finds a bundle to
            // read.
            write(container + "/App.app/Info.plist", body, length);
            software::BPBundleUpgradeMover mover(installer);
            bool early = false;
            (void)mover._introspectContainerOrderResultEarly(container, &early);
            break;
        }
        default:
            // Bytes that do not parse end here. The step is static and needs neither a mover nor a
            // file.
            if (auto info = platform::plist::parse({body, length}))
                (void)software::BPBundleUpgradeMover::placeholderInfoFromBundleInfo(*info);
            break;
    }
    // Left in place, these two would be there for the next input's mover to read. The error_code
    // form keeps a failed removal from throwing.
    fs::remove(config.oldInstallMapPath(), ec);
    fs::remove(config.oldDataDirectoryPath() + "/SafeHarbor.plist", ec);
    return 0;
}
