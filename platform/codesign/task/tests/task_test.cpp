// Audit tokens that tell a reused pid apart, tasks whose entitlements fall
// back to the policy file when their code is unsigned, and tasks of IPC
// peers as their connection identified them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "platform/codesign/task/task.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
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

// A peer connects as a fork of this (entitled) program, then execs an
// unentitled one on the same socket. Its audit token stays the same across
// the exec, so a task made from the token alone would be the new program's;
// the connection's task is the program that connected, and has nothing once
// that program no longer runs.
TEST(CodeSignTask, AConnectionsTaskIsThePeerAsItConnected) {
    corvel::testing::TempRoot root;
    const std::string self = selfPath();
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{self, Value::Dictionary{{"com.ovrin.test.flag", true}}}}));
    constexpr const char *kService = "com.ovrin.test.task-peer";
    std::mutex mutex;
    std::shared_ptr<platform::ipc::Connection> peer;
    auto listener = platform::ipc::Listener::create(kService, nullptr);
    ASSERT_TRUE(listener);
    listener->setEventHandler([&](const platform::ipc::ListenerEvent &e) {
        if (!e.peer) return;
        e.peer->setEventHandler([](const Value &) {});
        e.peer->activate();
        std::lock_guard lock(mutex);
        peer = e.peer;
    });
    listener->activate();

    const std::string socketPath = platform::ipc::serviceSocketPath(kService);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    char sleepPath[] = "/bin/sleep", arg1[] = "30";
    char *const argv[] = {sleepPath, arg1, nullptr};
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only what is safe after fork; the socket stays open across exec.
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        if (s < 0 || connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) _exit(2);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(3);
        execv(sleepPath, argv);
        _exit(4);
    }
    close(go[0]);
    auto connected = [&] {
        std::lock_guard lock(mutex);
        return peer;
    };
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return connected() != nullptr; }, 10s));
    auto conn = connected();
    ASSERT_EQ(conn->peer().pid(), child);

    platform::Error error;
    auto before = cs::Task::createForConnection(*conn, &error);
    ASSERT_TRUE(before) << error.description();
    EXPECT_EQ(before->auditToken(), conn->peer().auditToken);
    EXPECT_EQ(before->executable(), self);
    EXPECT_EQ(before->valueForEntitlement("com.ovrin.test.flag"), Value(true));

    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        auto now = cs::Task::createWithAuditToken(conn->peer().auditToken);
        return now && now->executable() != self;
    }));
    EXPECT_TRUE(before->entitlements().empty()) << "the task made before the exec speaks for the new program";
    EXPECT_TRUE(before->valueForEntitlement("com.ovrin.test.flag").isNull());
    EXPECT_FALSE(cs::Task::createForConnection(*conn, &error));
    EXPECT_EQ(error.code(), cs::kTaskErrorNoProcess);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    conn->cancel();
    listener->cancel();
}

}  // namespace
