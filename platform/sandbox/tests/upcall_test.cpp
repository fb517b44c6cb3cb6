// The upcall server over a real socket: what it answers, and how it goes.

#include "platform/sandbox/upcall.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "tests/support/test_support.h"

namespace platform::sandbox {
namespace {

using namespace std::chrono_literals;

constexpr const char *kName = "com.ovrin.test.upcall";

UpcallServer::Handler echo(std::atomic<int> *calls) {
    return [calls](const UpcallMessage &request) -> std::optional<UpcallMessage> {
        ++*calls;
        UpcallMessage reply;
        reply.msgId = request.msgId + kUpcallReplyIdOffset;
        return reply;
    };
}

TEST(UpcallServerTest, AnswersEachRequestOnItsQueue) {
    corvel::testing::TempRoot root;
    std::atomic<int> calls{0};
    auto server = UpcallServer::create(kName, -1, dispatch::Queue::createSerial("com.ovrin.test.upcall"), echo(&calls));
    ASSERT_TRUE(server);
    UpcallMessage request;
    request.msgId = 7;
    Error error;
    auto reply = sendUpcall(kName, request, 10s, &error);
    ASSERT_TRUE(reply) << error.description();
    EXPECT_EQ(reply->msgId, 107u);
    EXPECT_EQ(calls.load(), 1);
}

// A request read while the handler's queue is not drained (the main queue
// once its run loop has ended): the server goes all the same, and the
// handler never runs for it.
TEST(UpcallServerTest, GoesWhileARequestWaitsForAQueueThatIsNotDrained) {
    corvel::testing::TempRoot root;
    std::atomic<int> calls{0};
    auto queue = dispatch::Queue::createSerial("com.ovrin.test.upcall");
    queue->suspend();
    auto server = UpcallServer::create(kName, -1, queue, echo(&calls));
    ASSERT_TRUE(server);

    const std::string path = upcallSocketPath(kName);
    const int client = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    uint8_t header[16] = {7};
    ASSERT_EQ(::send(client, header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
    // The server has read it once nothing of it waits in the socket.
    for (int queued = -1;;) {
        ASSERT_EQ(::ioctl(client, SIOCOUTQ, &queued), 0);
        if (queued == 0) break;
        std::this_thread::yield();
    }

    auto gone = std::async(std::launch::async, [&] { server.reset(); });
    const bool wentAtOnce = gone.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(wentAtOnce);
    queue->resume();
    gone.wait();
    queue->sync([] {});
    if (wentAtOnce) {
        EXPECT_EQ(calls.load(), 0);
    }
    ::close(client);
}

}  // namespace
}  // namespace platform::sandbox
