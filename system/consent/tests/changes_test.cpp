// Record changes: pruning, access set and reset, overrides, policies.
#include "system/consent/changes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/log/log.h"
#include "system/consent/tests/client_fixture.h"

namespace sys {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::appregistry;
using corvel::testing::ChildProcess;
using platform::Value;
using namespace sys::testing;

class ChangesTest : public ClientTest {};

TEST_F(ChangesTest, PruningRemovesGoneAppsAndDeletedPathsAndKeepsTheRest) {
    app();
    const std::string kept = root_.path() + "/tool";
    std::ofstream(kept) << "x";
    const std::string deleted = root_.path() + "/deleted-tool";
    const std::string sql = "INSERT INTO access VALUES ('kCNSServiceCamera', 'com.example.cam', 0, 1, 1, NULL, NULL),"
                            "('kCNSServiceCamera', 'com.example.gone', 0, 1, 1, NULL, NULL),"
                            "('kCNSServicePhotos', 'com.example.gone', 0, 0, 1, NULL, NULL),"
                            "('kCNSServiceCamera', '" + kept + "', 1, 1, 1, NULL, NULL),"
                            "('kCNSServiceCamera', '" + deleted + "', 1, 1, 1, NULL, NULL),"
                            "('kCNSServiceCamera', 'com.example.cam.ext:0A0A', 2, 1, 1, NULL, NULL)";
    ASSERT_FALSE(db_statement(sql.c_str()));
    ASSERT_FALSE(db_statement("INSERT INTO access_times VALUES ('kCNSServiceCamera', 'com.example.gone', 0, 5, NULL)"));
    const uint64_t posts = access_changed_post_count();
    platform::log::MemorySink sink;
    prune_database();
    EXPECT_EQ(rowCount("client = 'com.example.gone'"), 0);
    EXPECT_EQ(rowCount(("client = '" + deleted + "'").c_str()), 0);
    EXPECT_EQ(rowCount("1"), 3);
    int64_t times = -1;
    db_statement("SELECT count(*) FROM access_times", nullptr, [&](sqlite3_stmt *s) { times = sqlite3_column_int64(s, 0); });
    EXPECT_EQ(times, 0);
    EXPECT_TRUE(sink.contains("Pruning entry for com.example.gone"));
    EXPECT_EQ(access_changed_post_count() - posts, 2u);

    // A registry that cannot be asked prunes no app.
    server_->cancel();
    server_.reset();
    ASSERT_FALSE(db_statement("INSERT INTO access VALUES ('kCNSServiceCamera', 'com.example.away', 0, 1, 1, NULL, NULL)"));
    prune_database();
    EXPECT_EQ(rowCount("client = 'com.example.away'"), 1);
}

}  // namespace
}  // namespace sys
