// Audit tokens that tell a reused pid apart, and tasks whose entitlements
// fall back to the policy file when their code is unsigned.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>

#include "platform/codesign/task/task.h"
#include "tests/support/test_support.h"

namespace cs = platform::codesign;
using platform::Value;
using namespace std::chrono_literals;

namespace {

std::string selfPath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(CodeSignTask, AuditTokensNameOneProcess) {
    auto self = cs::AuditToken::ofProcess(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, getpid());
    EXPECT_EQ(self->uid, geteuid());
    EXPECT_EQ(self->gid, getegid());
    EXPECT_GT(self->startTime, 0u);
    EXPECT_TRUE(self->isCurrent());
    const auto data = self->data();
    ASSERT_EQ(data.size(), 32u);
    EXPECT_EQ(cs::AuditToken::fromData(data), self);
    EXPECT_FALSE(cs::AuditToken::fromData(platform::Bytes(31, 0)));

    // Same pid, another start: a process that reused the pid.
    cs::AuditToken reused = *self;
    reused.startTime += 1;
    EXPECT_FALSE(reused.isCurrent());
    platform::Error error;
    EXPECT_FALSE(cs::Task::createWithAuditToken(reused, &error));
    EXPECT_EQ(error.code(), cs::kTaskErrorNoProcess);

    auto child = corvel::testing::ChildProcess::start("/bin/sleep", {"30"});
    std::optional<cs::AuditToken> token;
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        token = cs::AuditToken::ofProcess(child.pid());
        return token && cs::Task::createWithAuditToken(*token) &&
               cs::Task::createWithAuditToken(*token)->executable() != selfPath();  // past the exec
    }));
    EXPECT_TRUE(token->isCurrent());
    child.signal(SIGKILL);
    ASSERT_TRUE(child.wait(10s));
    EXPECT_FALSE(token->isCurrent());
    EXPECT_FALSE(cs::SecTaskCreateWithAuditToken(*token));
    EXPECT_FALSE(cs::AuditToken::ofProcess(-1));
}

TEST(CodeSignTask, AnUnsignedTaskHasThePolicyFilesEntitlementsAndNoIdentifier) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{selfPath(), Value::Dictionary{{"com.ovrin.test.list", Value::Array{"a", "b"}}, {"com.ovrin.test.flag", true}}}}));
    auto task = cs::Task::createForSelf();
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->isValidlySigned());
    EXPECT_FALSE(task->signingIdentifier());
    EXPECT_EQ(task->executable(), selfPath());
    EXPECT_EQ(task->entitlements().size(), 2u);
    platform::Error error;
    EXPECT_EQ(cs::SecTaskCopyValueForEntitlement(task, "com.ovrin.test.flag", &error), Value(true));
    EXPECT_TRUE(cs::SecTaskCopyValueForEntitlement(task, "com.ovrin.test.missing", &error).isNull());
    EXPECT_TRUE(cs::SecTaskCopyValueForEntitlement(nullptr, "com.ovrin.test.flag", &error).isNull());
    EXPECT_EQ(error.code(), cs::kTaskErrorNoProcess);
}

}  // namespace
