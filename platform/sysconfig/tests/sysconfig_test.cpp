#include <gtest/gtest.h>

#include "platform/paths/paths.h"
#include "platform/sysconfig/sysconfig.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace platform;

namespace {

TEST(SysConfig, CommittedChangesReachTheStoreAndTheNextReader) {
    corvel::testing::TempRoot root;
    auto p = sysconfig::Preferences::create("test", "com.example.plist");
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->lock(true));
    // A second writer waits its turn.
    auto other = sysconfig::Preferences::create("other", "com.example.plist");
    EXPECT_FALSE(other->lock(false));
    ASSERT_TRUE(p->setValue("Global", Value(Value::Dictionary{{"DebugLevel", Value(int64_t{2})}})));
    EXPECT_FALSE(p->removeValue("Missing"));
    ASSERT_TRUE(p->commitChanges());
    ASSERT_TRUE(p->applyChanges());
    ASSERT_TRUE(p->unlock());
    ASSERT_TRUE(other->lock(false));
    EXPECT_EQ(other->getValue("Global").get("DebugLevel")->intValue(), 2);
    auto file = plist::readFile(paths::resolve(std::string(sysconfig::kFolder) + "/com.example.plist"));
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->get("Global"));
    EXPECT_FALSE(sysconfig::Preferences::create("test", "../escape.plist"));
}

TEST(SysConfig, TheSystemsNames) {
    corvel::testing::TempRoot root;
    EXPECT_FALSE(sysconfig::copyComputerName());
    auto p = sysconfig::Preferences::create("test");
    ASSERT_TRUE(p && p->lock(true));
    ASSERT_TRUE(sysconfig::setComputerName(*p, "Kim's Watch"));
    ASSERT_TRUE(sysconfig::setLocalHostName(*p, "Kims-Watch"));
    ASSERT_TRUE(p->commitChanges());
    EXPECT_EQ(sysconfig::copyComputerName(), "Kim's Watch");
    EXPECT_EQ(sysconfig::copyLocalHostName(), "Kims-Watch");
}

}  // namespace
