#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "diagnostics/usage/app_state_listener.h"
#include "diagnostics/usage/session_persistence_manager.h"
#include "platform/log/log.h"

#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using diagnostics::ADApplicationStateChangeEventListener;
using diagnostics::ADBundleSession;
using diagnostics::ADSessionPersistenceManager;
namespace fs = std::filesystem;

class SessionLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ADSessionPersistenceManager::resetKeys();
        listener_ = ADApplicationStateChangeEventListener::create();
    }
    void TearDown() override {
        ADSessionPersistenceManager::truncateEventLogWithBundleLog(true);  // no descriptor into the next case's root
        listener_.reset();
    }
    // A stored session of that bundle, beta or not.
    static std::string bundleLine(const std::string &id, bool beta, uint32_t key) {
        return "[\"" + id + "\",2,\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\",\"7\",\"1.7\",\"\",0,\"\",0," +
               (beta ? "true" : "false") + "," + std::to_string(key) + "]";
    }
    std::vector<std::string> logs() const {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(root_.resolve(diagnostics::kSessionLogFolder), ec))
            found.push_back(corvel::testing::readFile(e.path().string()));
        return found;
    }
    bool exists(const char *devicePath) const { return fs::exists(fs::symlink_status(root_.resolve(devicePath))); }

    corvel::testing::TempRoot root_;
    std::shared_ptr<ADApplicationStateChangeEventListener> listener_;
};

TEST_F(SessionLogTest, WithoutBetaEventsNoLogIsWrittenAndTheEventsGo) {
    ADSessionPersistenceManager::saveBundleRecord(bundleLine("com.example.plain", false, 1));
    ADSessionPersistenceManager::saveBundleRecord(bundleLine("com.example.quiet", true, 2));
    ADSessionPersistenceManager::saveEventRecord("1 8 30 1000\n");
    log::MemorySink sink;
    listener_->writePreviousSessionLog();
    EXPECT_TRUE(sink.contains("Session log: no events recorded"));
    EXPECT_TRUE(logs().empty());
    EXPECT_FALSE(exists(diagnostics::kSessionEventsPath));
    EXPECT_FALSE(exists(diagnostics::kSessionBundlesPath));
}

TEST_F(SessionLogTest, ThePreviousSessionsGiveOneEntryPerBetaAppInsideTheArray) {
    ADSessionPersistenceManager::saveBundleRecord(bundleLine("com.example.beta", true, 4));
    ADSessionPersistenceManager::saveBundleRecord(bundleLine("com.example.plain", false, 5));
    ADSessionPersistenceManager::saveBundleRecord("not json");
    ADSessionPersistenceManager::saveBundleRecord(bundleLine("com.example.late", true, 6));  // never read
    ADSessionPersistenceManager::saveEventRecord("9 8 5 100\n");  // no such bundle
    ADSessionPersistenceManager::saveEventRecord("4 8 30 1000\n");
    ADSessionPersistenceManager::saveEventRecord("6 65536 0 2000\n");
    log::MemorySink sink;
    listener_->writePreviousSessionLog();
    EXPECT_TRUE(sink.contains("Unable to serialize not json"));
    EXPECT_TRUE(sink.contains("Couldn't find bundle corresponding to key 9"));
    EXPECT_TRUE(sink.contains("Couldn't find bundle corresponding to key 6"));
    EXPECT_TRUE(sink.contains("Session log: 1 bundles written to "));
    auto written = logs();
    ASSERT_EQ(written.size(), 1u);
    const std::string &text = written[0];
    EXPECT_EQ(text.substr(0, text.find('\n')).find("{\"bug_type\":\"179\",\"os_version\":"), 0u);
    const size_t marker = text.find("\"sessions_data\" : [\n{\n");
    ASSERT_NE(marker, std::string::npos) << text;
    EXPECT_NE(text.find("\"app_bundleid\" : \"com.example.beta\""), std::string::npos);
    EXPECT_EQ(text.find("com.example.plain"), std::string::npos);
    EXPECT_EQ(text.find("},\n{"), std::string::npos);  // one entry, no separator
    EXPECT_NE(text.find("\"type\" : \"app_session\""), std::string::npos);
    EXPECT_NE(text.find("\"scheduled\" : false"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    // The store is emptied and the keys start again.
    EXPECT_FALSE(exists(diagnostics::kSessionBundlesPath));
    EXPECT_EQ(ADSessionPersistenceManager::uniqueKey(), 1u);
}

TEST_F(SessionLogTest, TheStoreFollowsNoLinks) {
    const std::string target = root_.path() + "/elsewhere";
    std::ofstream(target) << "kept";
    const std::string bundles = root_.resolve(diagnostics::kSessionBundlesPath);
    fs::create_directories(fs::path(bundles).parent_path());
    fs::create_symlink(target, bundles);
    log::MemorySink sink;
    ADSessionPersistenceManager::saveBundleRecord(bundleLine("com.example.beta", true, 1));
    EXPECT_TRUE(sink.contains("Couldn't create log file at"));
    EXPECT_EQ(corvel::testing::readFile(target), "kept");
    bool read = false;
    ADSessionPersistenceManager::readBundleEntriesUsingBlock([&](std::string_view, bool *) { read = true; });
    EXPECT_FALSE(read);
}

// A log writer killed midway names no log and leaves no temporary for good:
// the next log takes it away.
TEST_F(SessionLogTest, AKilledWritersTemporaryGoesWithTheNextLog) {
    ADSessionPersistenceManager::saveBundleRecord(bundleLine("com.example.beta", true, 4));
    ADSessionPersistenceManager::saveEventRecord("4 8 30 1000\n");
    ASSERT_TRUE(corvel::testing::killedWhileWriting([&] { listener_->writePreviousSessionLog(); }));
    EXPECT_TRUE(logs().empty());
    const std::string temporaries = root_.resolve("/var/mobile/tmp");
    ASSERT_EQ(corvel::testing::entryNames(temporaries).size(), 1u);

    corvel::testing::ageEntries(temporaries);
    log::MemorySink sink;
    listener_->writePreviousSessionLog();
    EXPECT_TRUE(sink.contains("Session log: 1 bundles written to "));
    EXPECT_EQ(logs().size(), 1u);
    EXPECT_TRUE(corvel::testing::entryNames(temporaries).empty());
}

}  // namespace
