// An app bundle installed into homesilod's containers by an installer
// process built on the installation helper's bundle model, with
// corvel-launchd starting homesilod on demand and corvel-keystored beside
// it; a second installer process opens the installed bundle and is answered
// its signing information by homesilod instead of verifying it again.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "platform/codesign/code_signature.h"
#include "platform/containers/containers.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/launch_description.h"
#include "platform/paths/paths.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/trust/trust.h"
#include "platform/value/plist.h"
#include "tests/support/macho_writer.h"
#include "tests/support/test_signing.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;
using platform::Value;
using namespace std::chrono_literals;

// Drives one bundle through install, open, queries and demote, each step run by a separate
// installer process whose results come back as a property list. The fixture gives the temporary
// root a trust anchor, a launch description, a running key store, a launcher, a signed copy of the
// installer and device facts. Steps share nothing in memory, so what a later one sees must have
// come from disk or from homesilod. Their order matters: open and queries need the container that
// install made live, and demote replaces it, so it runs last.
constexpr const char *kID = "com.ex.e2e.installme";

// Assertions in SetUp stop it at the first failure, and googletest then skips the test body but
// still calls TearDown, so TearDown has to cope with processes that were never started.
class BundleInstallE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform::trust::testing::installAnchor("codesigning-root-ca", platform::trust::kCodeSigningAnchorsFolder));
        const std::string folder = platform::paths::resolve(platform::launch::kLaunchDescriptionFolder);
        fs::create_directories(folder);
        // The shipped launch description holds a placeholder where the program folder belongs. It
        // is filled in here and written to the root before the launcher is started.
        std::string shipped = corvel::testing::readFile(HOMESILOD_LAUNCH_PLIST);
        ASSERT_FALSE(shipped.empty());
        const std::string bin = fs::path(HOMESILOD_PATH).parent_path().string();
        // 12 is the length of "@CORVEL_BIN@". The search restarts from the beginning after each
        // replacement and ends when none is left, so the folder's own path must not contain the
        // placeholder.
        for (size_t at; (at = shipped.find("@CORVEL_BIN@")) != std::string::npos;) shipped.replace(at, 12, bin);
        std::ofstream(folder + "/homesilod.plist") << shipped;
        store_ = ChildProcess::start(KEYSTORED_PATH);
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.corvel-keystored"));
        }));
        // Started after the key store accepts connections, so that homesilod, launched on demand,
        // finds it there. The wait below covers the container service's socket.
        launcher_ = ChildProcess::start(LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(platform::containers::kServiceName));
        }));
        peer_ = signedPeer();
        // These facts decide the install step's device checks: version 4.3 satisfies the bundles'
        // MinimumOSVersion of 4.0, and family 4 matches their UIDeviceFamily. Change one side and
        // the other must follow.
        const std::string facts = root_.resolve("/etc/corvel/device-facts.plist");
        fs::create_directories(fs::path(facts).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            facts,
            Value(Value::Dictionary{{"ProductVersion", Value("4.3")},
                                    {"SupportedDeviceFamilies", Value(Value::Array{Value(int64_t{4})})}}),
            platform::plist::Format::Xml));
    }
    void TearDown() override {
        // The launcher goes first, then the key store, the reverse of their start.
        for (ChildProcess *p : {&launcher_, &store_}) {
            if (!p->running()) continue;
            p->signal(SIGTERM);
            EXPECT_TRUE(p->wait(20s));
        }
    }

    // The installer, signed with homesilod's entitlement.
    std::string signedPeer() {
        // Signing alters the file, so a copy in the temporary root is signed and the built program
        // stays as it was. run() starts this copy, not PEER_PATH.
        const std::string path = root_.path() + "/bundle-installer";
        fs::copy_file(PEER_PATH, path);
        EXPECT_TRUE(corvel::testing::signWithToolAsTestSigner(
            CODESIGN_TOOL_PATH, path, "com.ex.e2e.installer",
            {{"com.ovrin.private.HomeSiloManager.allowed", Value(true)}}));
        return path;
    }
    // Runs one installer step and returns what it wrote. An exit status of 0 says just that the
    // results were written: a step that failed still exits 0 and leaves an error key, so callers
    // check for that key or for a success key.
    Value::Dictionary run(const std::string &step, const std::string &arg) {
        const std::string out = root_.path() + "/" + step + ".plist";
        // Removes results of an earlier run of the same step, which would otherwise be read as
        // this run's if the process died before writing.
        fs::remove(out);
        auto p = ChildProcess::startWithOutputIn(root_.path() + "/" + step + ".log", peer_, {step, arg, out});
        auto status = p.wait(90s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << step;
        auto v = platform::plist::readFile(out);
        // An unreadable result becomes an empty dictionary. at() throws on a missing key, hence
        // the count() assertions that come before many of the lookups.
        if (!v || !v->isDictionary()) return {};
        return *v->asDictionary();
    }
    // Writes and signs a bundle of the identifier with a Mach-O executable.
    std::string signedBundle(const std::string &path, const std::string &id) {
        fs::create_directories(path);
        // The executable takes the bundle's name without its extension: "InstallMe.app" gives
        // "InstallMe", used both for CFBundleExecutable and for the file written below.
        const std::string name = fs::path(path).stem().string();
        EXPECT_TRUE(platform::plist::writeFileAtomically(
            path + "/Info.plist",
            Value(Value::Dictionary{{"CFBundleIdentifier", Value(id)}, {"CFBundleExecutable", Value(name)},
                                    {"MinimumOSVersion", Value("4.0")},
                                    {"UIDeviceFamily", Value(Value::Array{Value(int64_t{4})})}}),
            platform::plist::Format::Xml));
        EXPECT_TRUE(corvel::testing::writeBytes(path + "/" + name, corvel::testing::machOSlice(corvel::testing::MachOSlice{})));
        platform::Error error;
        // Signing comes last because the signature covers the Info.plist and the executable; a
        // later change to either would invalidate it.
        EXPECT_TRUE(corvel::testing::signAsTestSigner(path, id, &error)) << error.description();
        return path;
    }
    // A missing key gives an empty string, so a search in it fails as an ordinary expectation
    // instead of throwing.
    static std::string text(const Value::Dictionary &d, const char *key) {
        auto it = d.find(key);
        return it == d.end() ? "" : it->second.description();
    }

    // Declared first and so destroyed last, after the process objects and the path that depend on
    // it.
    corvel::testing::TempRoot root_;
    ChildProcess store_, launcher_;
    std::string peer_;
};

TEST_F(BundleInstallE2E, AnInstalledBundlesSigningInformationComesBackFromTheContainerManager) {
    const std::string staging = root_.resolve("/private/var/mobile/Media/PublicStaging/x");
    const std::string app = staging + "/InstallMe.app";
    // Nested code is signed before the app around it, since the outer signature records what is
    // inside.
    signedBundle(app + "/PlugIns/Ext.appex", "com.ex.e2e.installme.ext");
    signedBundle(app + "/Frameworks/Kit.framework", "com.ex.e2e.kit");
    signedBundle(app, kID);

    auto installed = run("install", app);
    // "pushed" is the last key the install step sets, after its early returns, so its presence
    // means that opening, verifying, capturing, saving and going live all succeeded.
    ASSERT_TRUE(installed.count("pushed")) << Value(installed).description();
    EXPECT_EQ(installed.at("type").uintValue(), 4u);
    for (const char *check : {"family", "osVersion", "capabilities", "thinning"}) EXPECT_TRUE(installed.at(check).boolValue()) << check;
    EXPECT_EQ(installed.at("extensions").uintValue(), 1u);
    EXPECT_EQ(installed.at("frameworks").uintValue(), 1u);
    EXPECT_EQ(installed.at("verifiedState").uintValue(), 2u);
    EXPECT_EQ(installed.at("status").uintValue(), 1u);
    const std::string container = installed.at("containerURL").stringValue();
    EXPECT_EQ(installed.at("bundleURL").stringValue(), container + "/InstallMe.app");
    EXPECT_TRUE(fs::exists(container + "/InstallMe.app/InstallMe"));
    EXPECT_TRUE(fs::exists(container + "/BundleMetadata.plist"));
    // The bundle was captured by moving, so nothing stays behind in staging.
    EXPECT_FALSE(fs::exists(app));

    auto opened = run("open", kID);
    ASSERT_FALSE(opened.count("openError")) << Value(opened).description();
    EXPECT_EQ(opened.at("bundleURL").stringValue(), container + "/InstallMe.app");
    // The installing process reported state 2 after its own verification. Here the state is 5 and
    // no verifier was created, which together show that the information was obtained without
    // verifying again.
    EXPECT_EQ(opened.at("state").uintValue(), 5u);
    EXPECT_FALSE(opened.at("verified").boolValue());
    EXPECT_EQ(opened.at("organization").stringValue(), "Corvel Test Developer");
    // The install step put this value in the container's metadata, so reading it in another
    // process proves that the metadata was saved.
    EXPECT_EQ(opened.at("installBuildVersion").stringValue(), "1A100");

    auto asked = run("queries", kID);
    EXPECT_NE(text(asked, "purgeError").find("is not a data container"), std::string::npos) << Value(asked).description();
    // Zero means an empty answer: the peer reports 99 when the query itself fails.
    EXPECT_EQ(asked.at("requireOnly").uintValue(), 0u);
    ASSERT_TRUE(asked.count("missingError"));
    EXPECT_EQ(asked.at("missingError").get("code")->intValue(), 26);
    EXPECT_EQ(asked.at("bundleContainers").uintValue(), 1u);

    auto demoted = run("demote", kID);
    ASSERT_TRUE(demoted.count("notification")) << Value(demoted).description();
    EXPECT_EQ(demoted.at("notification").get("CFBundleIdentifier")->stringValue(), kID);
    EXPECT_FALSE(demoted.at("notification").get("BundlePlacementDemotionCompleteErrorOccurred")->boolValue());
}

}  // namespace
