// The entitlement cache: grants kept per process until it exits, refusals
// asked again every time, only the boolean true granting.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <filesystem>

#include "telephony/cellhelpers/entitlement_cache.h"
#include "tests/support/test_support.h"

namespace {

using namespace telephony;
using platform::Value;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

constexpr const char *kName = "com.ovrin.Sondrix.TelvaneHelper.allow";

class EntitlementCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        EntitlementCacheResetForTesting();
        EntitlementCacheSetQueryForTesting([this](const AuditToken &, std::string_view) { return answer_; });
    }
    void TearDown() override {
        EntitlementCacheSetQueryForTesting(nullptr);
        EntitlementCacheResetForTesting();
    }
    size_t queries() { return EntitlementCacheCopyStats().queries; }
    AuditToken self_ = *AuditToken::ofProcess(::getpid());
    Value answer_ = Value(true);
};

TEST_F(EntitlementCacheTest, AGrantIsAskedOnceAndKept) {
    EXPECT_TRUE(ClientHasEntitlement(kName, self_));
    EXPECT_TRUE(ClientHasEntitlement(kName, self_));
    EXPECT_EQ(queries(), 1u);
    // The same pid with another start time is another process: asked again.
    AuditToken reused = self_;
    reused.startTime += 1;
    answer_ = Value(false);
    EXPECT_FALSE(ClientHasEntitlement(kName, reused));
    EXPECT_EQ(queries(), 2u);
}

TEST_F(EntitlementCacheTest, AnythingButTrueIsRefusedAndNeverKept) {
    const Value answers[] = {Value("true"), Value(int64_t{1}), Value(false), Value(), Value(Value::Dictionary{})};
    for (const Value &a : answers) {
        answer_ = a;
        size_t before = queries();
        EXPECT_FALSE(ClientHasEntitlement(kName, self_)) << a.description();
        EXPECT_FALSE(ClientHasEntitlement(kName, self_)) << a.description();
        EXPECT_EQ(queries(), before + 2) << a.description();
    }
    EXPECT_EQ(EntitlementCacheCopyStats().grants, 0u);
    EXPECT_EQ(EntitlementCacheCopyStats().watches, 0u);
}

TEST_F(EntitlementCacheTest, TwoNamesOfOneProcessAreTwoGrantsAndOneWatch) {
    EXPECT_TRUE(ClientHasEntitlement(kName, self_));
    EXPECT_TRUE(ClientHasEntitlement("com.ovrin.other", self_));
    EXPECT_EQ(EntitlementCacheGrantsForProcess(::getpid()), 2u);
    EXPECT_EQ(EntitlementCacheCopyStats().watches, 1u);
}

TEST_F(EntitlementCacheTest, AProcessThatExitsIsForgotten) {
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    if (child == 0) {
        char c = 0;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto token = AuditToken::ofProcess(child);
    ASSERT_TRUE(token);
    EXPECT_TRUE(ClientHasEntitlement(kName, *token));
    EXPECT_EQ(EntitlementCacheGrantsForProcess(child), 1u);
    (void)!::write(go[1], &c, 1);
    int status;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(waitUntil([&] { return EntitlementCacheGrantsForProcess(child) == 0; }));
    EXPECT_EQ(EntitlementCacheCopyStats().watches, 0u);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST_F(EntitlementCacheTest, AGrantDoesNotOutliveAnExec) {
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    if (child == 0) {
        char c = 0;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        ::_exit(1);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto token = AuditToken::ofProcess(child);
    ASSERT_TRUE(token);
    EXPECT_TRUE(ClientHasEntitlement(kName, *token));
    const std::string before = fs::read_symlink("/proc/" + std::to_string(child) + "/exe").string();
    (void)!::write(go[1], &c, 1);
    // The same pid and start time, another program: asked again.
    ASSERT_TRUE(waitUntil([&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).string() != before;
    }));
    answer_ = Value(false);
    EXPECT_FALSE(ClientHasEntitlement(kName, *token));
    EXPECT_EQ(queries(), 2u);
    ::kill(child, SIGKILL);
    int status;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST(EntitlementCacheCodeSigning, AnUnsignedProgramHoldsWhatThePolicyGrants) {
    corvel::testing::TempRoot root;
    EntitlementCacheResetForTesting();
    const AuditToken self = *AuditToken::ofProcess(::getpid());
    EXPECT_FALSE(ClientHasEntitlement(kName, self));
    const std::string exe = std::filesystem::canonical("/proc/self/exe").string();
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{exe, {{kName, Value(true)}, {"com.ovrin.text", Value("yes")}}}}));
    EXPECT_TRUE(ClientHasEntitlement(kName, self));
    EXPECT_FALSE(ClientHasEntitlement("com.ovrin.text", self));
    EntitlementCacheResetForTesting();
}

}  // namespace
