// The pumps of one connection between two socket pairs: the test holds the
// local service's end of one and the phone's end of the other.

#include "companion/agents/pairedrelayd/cpx_pumps.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace companion {
namespace {

using namespace std::chrono_literals;
using corvel::testing::readUpTo;
using corvel::testing::seesEnd;
using corvel::testing::waitUntil;

// Builds a connection over two socket pairs: the first socket of each pair goes to the connection,
// the second stays with the test. The completions close their side and count how often they ran.
struct Ends {
    int service = -1;  // the local service's end
    int phone = -1;    // the phone's end of the device stream
    std::atomic<int> localDone{0}, bridgeDone{0};
    std::shared_ptr<CPXConnection> connection;

    // A size of 0 leaves the kernel's default buffers; a small size makes a stalled reader hold
    // the sender back sooner.
    explicit Ends(int bufferSize = 0) {
        int local[2], bridge[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, local), 0);
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, bridge), 0);
        if (bufferSize)
            for (int fd : {local[0], local[1], bridge[0], bridge[1]}) {
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
            }
        service = local[1];
        phone = bridge[1];
        auto stream = std::make_shared<platform::relay::RLYDeviceConnection>(platform::FileDescriptor(bridge[0]),
                                                                             "stream");
        // Copied by value because the array is gone when the completion runs.
        const int localSocket = local[0];
        connection = CPXConnection::
            createWithRLYDeviceConnectionRlyMessageContextLocalSocketBridgeSocketLocalCompletionBridgeCompletionServiceNameServicePort(
                stream, std::make_shared<platform::relay::RLYMessageContext>(), localSocket, bridge[0],
                [this, localSocket] {
                    ::close(localSocket);
                    // Raised after the close, so a test that sees 1 knows that the descriptor has
                    // already been closed.
                    ++localDone;
                },
                [this, stream] {
                    // The stream was given bridge[0] as its own descriptor, so it is closed
                    // through the stream and not with ::close().
                    stream->close();
                    ++bridgeDone;
                },
                "com.example.echo", 7);
    }
    // Closing the test's ends makes the pumps finish. The wait is needed because the completions
    // write to counters in this object and must have run before it is destroyed.
    ~Ends() {
        for (int fd : {service, phone})
            if (fd >= 0) ::close(fd);
        waitUntil([&] { return localDone + bridgeDone == 2; }, 10s);
    }
};

// A partial send counts as failure. MSG_NOSIGNAL turns a closed peer into an error return where
// SIGPIPE would end the test process.
bool writeAll(int fd, const std::string &s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

// Bytes waiting to be read on the socket; stays 0 if the ioctl fails.
int unread(int fd) {
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

TEST(CPXPumpsTest, BytesFlowBothWays) {
    Ends ends;
    ASSERT_TRUE(ends.connection);
    // Both logging options are on, so the bytes must also arrive intact with logging enabled.
    CPXStartPumps(ends.connection, {true, true});
    ASSERT_TRUE(writeAll(ends.phone, "from the phone"));
    EXPECT_EQ(readUpTo(ends.service, 14), "from the phone");
    ASSERT_TRUE(writeAll(ends.service, "from the wrist"));
    EXPECT_EQ(readUpTo(ends.phone, 14), "from the wrist");
}

TEST(CPXPumpsTest, ClosingEitherSideEndsBothOnceEach) {
    for (bool phoneCloses : {false, true}) {
        Ends ends;
        CPXStartPumps(ends.connection, {});
        // A reference, so that the -1 below reaches the Ends object. Its destructor would
        // otherwise close the same number again.
        int &closer = phoneCloses ? ends.phone : ends.service;
        int other = phoneCloses ? ends.service : ends.phone;
        ::close(closer);
        closer = -1;
        EXPECT_TRUE(seesEnd(other)) << phoneCloses;
        ASSERT_TRUE(waitUntil([&] { return ends.localDone == 1 && ends.bridgeDone == 1; }, 10s));
        EXPECT_EQ(ends.localDone, 1);
        EXPECT_EQ(ends.bridgeDone, 1);
    }
}

// Fills the path while the phone reads nothing, checks the bound on pending bytes at each stall,
// then lets the phone read and compares the whole stream.
TEST(CPXPumpsTest, ASlowReaderHoldsTheSenderBackWithAtMostOneBufferPending) {
    Ends ends(4096);
    CPXStartPumps(ends.connection, {});
    std::string sent;
    uint8_t next = 0;
    constexpr size_t kOffered = 4u * 1024 * 1024;
    // Write without blocking until the sender is held back for good: a poll
    // that times out means nothing moved any more.
    while (sent.size() < kOffered) {
        char chunk[1024];
        // The bytes count from 0 to 255 and wrap around, so lost, repeated or swapped bytes show
        // up in the final comparison.
        for (auto &c : chunk) c = static_cast<char>(next++);
        ssize_t n = ::send(ends.service, chunk, sizeof chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent.append(chunk, static_cast<size_t>(n));
            // Steps back over the part that was not sent: if 1000 of 1024 bytes went out, next
            // goes back by 24 and the pattern continues without a gap.
            next = static_cast<uint8_t>(next - (sizeof chunk - static_cast<size_t>(n)));
            continue;
        }
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        // Read the kernel's queues first on the pump's input, then on its output:
        // whatever is in neither is in the daemon.
        const size_t inKernel = static_cast<size_t>(unread(ends.connection->localSocket())) +
                                static_cast<size_t>(unread(ends.phone));
        // Bytes only move from input to output, so one that moves between the two reads may be
        // counted twice but is never missed. The sum can be too high, which keeps a race from
        // failing this check by itself.
        ASSERT_LE(sent.size(), inKernel + kCPXPumpBufferSize);
        pollfd p{ends.service, POLLOUT, 0};
        if (::poll(&p, 1, 300) == 0) break;
    }
    EXPECT_LT(sent.size(), kOffered) << "the sender was never held back";

    // Everything arrives, in order, once the phone reads.
    std::thread writer([&] {
        // These sends block, so they need a thread of their own while the main thread reads. Until
        // the join, only this thread touches sent and next. If the first phase already sent 512
        // KiB or more, it sends nothing.
        while (sent.size() < kOffered / 8) {
            char chunk[1024];
            for (auto &c : chunk) c = static_cast<char>(next++);
            if (::send(ends.service, chunk, sizeof chunk, MSG_NOSIGNAL) != ssize_t(sizeof chunk)) break;
            sent.append(chunk, sizeof chunk);
        }
    });
    std::string got;
    // Compares with the fixed 512 KiB and not with sent.size(), which the writer may be changing.
    while (got.size() < kOffered / 8) {
        std::string part = readUpTo(ends.phone, 1);
        if (part.empty()) break;
        got += part;
    }
    writer.join();
    ASSERT_GE(got.size(), kOffered / 8);
    // After the join sent is final, and this fetches the rest of it.
    got += readUpTo(ends.phone, sent.size() - got.size());
    // Comparing inside EXPECT_TRUE makes a failure print the two sizes; EXPECT_EQ would print both
    // strings in full.
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
}

// A missing device stream prevents the connection, while a missing message context is only logged.
// No pumps are started, so 1 and 2 serve as mere descriptor numbers here.
TEST(CPXPumpsTest, AConnectionWithoutADeviceStreamIsNotMade) {
    platform::log::MemorySink sink;
    auto none = CPXConnection::
        createWithRLYDeviceConnectionRlyMessageContextLocalSocketBridgeSocketLocalCompletionBridgeCompletionServiceNameServicePort(
            nullptr, nullptr, 1, 2, {}, {}, "x", 1);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(sink.contains("rlyDeviceConnection cannot be nil!"));
    auto unboosted = CPXConnection::
        createWithRLYDeviceConnectionRlyMessageContextLocalSocketBridgeSocketLocalCompletionBridgeCompletionServiceNameServicePort(
            std::make_shared<platform::relay::RLYDeviceConnection>(platform::FileDescriptor(), "s"), nullptr, 1, 2, {},
            {}, "x", 1);
    EXPECT_NE(unboosted, nullptr);
    EXPECT_TRUE(sink.contains("rlyMessageContext was unexpectedly nil. This connection will not be boosted"));
}

}  // namespace
}  // namespace companion
