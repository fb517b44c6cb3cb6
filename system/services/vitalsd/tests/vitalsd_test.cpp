// vitalsd's directory: a custom one only on an internal install, else the
// demo-data directory when there is one, else the container directory; the
// health store follows the daemon's.

#include "system/services/vitalsd/vitalsd.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/devicefacts/device_facts.h"
#include "platform/health/daemon_plugin.h"
#include "platform/health/store.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

// Gives the tests a clean start on state that outlives a single test: the facts file, the
// preference and the demo-data directory. The chooser reads all three afresh, so set arranges them
// first and the call follows.
class VitalsdDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override { (void)corvel::testing::processTempRoot(); }
    void TearDown() override {
        // The second test's daemon moves the process-wide store path, and its first expectation
        // needs the default one, so the path is put back here.
        platform::health::setHealthDirectory(std::nullopt);
        platform::prefs::setValue(sys::kVitalsdDomain, sys::kHealthHomeDirectoryKey, Value());
        std::error_code ec;
        fs::remove_all(platform::paths::resolve(platform::health::kDemoDataDirectory), ec);
        // The error_code overloads matter: the second test creates neither the facts file nor the
        // demo directory, and removing what is absent must not throw.
        fs::remove(platform::devicefacts::factsFilePath(), ec);
    }
    static void set(bool internal, bool custom, bool demo) {
        const std::string facts = platform::devicefacts::factsFilePath();
        fs::create_directories(fs::path(facts).parent_path());
        Value::Dictionary d;
        d["InternalBuild"] = Value(internal);
        // ASSERT macros compile only in functions returning void, so set cannot return a result.
        ASSERT_TRUE(platform::plist::writeFileAtomically(facts, Value(d), platform::plist::Format::Xml));
        platform::prefs::setValue(sys::kVitalsdDomain, sys::kHealthHomeDirectoryKey,
                                  custom ? Value(std::string("/var/tmp/health-home")) : Value());
        const std::string demoDir = platform::paths::resolve(platform::health::kDemoDataDirectory);
        std::error_code ec;
        // Both branches act because the loop runs its cases with no TearDown between them: the
        // third case has to remove the directory the first two created.
        if (demo)
            fs::create_directories(demoDir);
        else
            fs::remove_all(demoDir, ec);
    }
};

TEST_F(VitalsdDirectoryTest, TheDirectoryFollowsTheInstallTheDefaultsAndTheDemoData) {
    using K = sys::VitalsdDirectory;
    // Expected paths go through resolve just as the chooser's do, so the comparison does not
    // depend on where the data root lies.
    const std::string custom = platform::paths::resolve("/var/tmp/health-home");
    const std::string demo = platform::paths::resolve(platform::health::kDemoDataDirectory);
    const std::string container = platform::paths::resolve("/var/mobile") + "/Library";
    struct Case {
        bool internal, custom, demo;
        K::Kind kind;
        std::string directory;
    };
    // The first case has every source present and shows that the custom directory wins over the
    // demo data; the last is internal with nothing set.
    for (const Case &c : {Case{true, true, true, K::kCustom, custom},
                          // An ordinary install ignores the custom directory.
                          Case{false, true, true, K::kDemoData, demo}, Case{false, true, false, K::kContainer, container},
                          Case{true, false, false, K::kContainer, container}}) {
        // Message prints a bool as a word, so the second case is traced as "falsetruetrue".
        SCOPED_TRACE(::testing::Message() << c.internal << c.custom << c.demo);
        set(c.internal, c.custom, c.demo);
        const auto choice = sys::chooseVitalsdDirectory();
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.directory, c.directory);
    }
}

TEST_F(VitalsdDirectoryTest, TheStoreFollowsTheDaemonsHealthDirectory) {
    const std::string before = platform::health::databasePath();
    EXPECT_EQ(before, platform::paths::resolve("/var/mobile") + "/Library/Health/healthdb.sqlite3");
    // Two different paths, so that swapping the arguments would show.
    auto daemon = platform::health::VKHealthDaemon::createWithHealthDirectoryMedicalIDDirectory("/h", "/m");
    EXPECT_EQ(daemon->healthDirectory(), "/h");
    EXPECT_EQ(daemon->medicalIDDirectory(), "/m");
    // The store adds "/Health/healthdb.sqlite3" to the health directory; "/m" plays no part in it.
    EXPECT_EQ(platform::health::databasePath(), "/h/Health/healthdb.sqlite3");
    EXPECT_FALSE(daemon->terminationReason());
}

}  // namespace
