// The message port: what is sent before the loop runs waits for it, in
// order, and a signal handler's send reaches the main run loop.

#include "platform/dispatch/message_port.h"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

MessagePort *signalPort = nullptr;

void sendFromSignal(int) { signalPort->send(15); }

// A port that goes leaves its source's cancel handler on the main queue: it
// runs here, not in whichever case runs the loop next.
class MessagePortTest : public ::testing::Test {
  protected:
    void TearDown() override {
        Queue::main()->async([] { RunLoop::main().stop(); });
        EXPECT_EQ(RunLoop::main().runFor(20s), RunLoop::RunResult::Stopped);
    }
};

// Gtest runs the cases on the main thread, so the main queue is the main run
// loop's: the port's messages are handled only while it runs.
TEST_F(MessagePortTest, MessagesSentBeforeTheLoopRunsWaitAndArriveInOrder) {
    std::vector<uint32_t> received;
    auto port = MessagePort::create([&](uint32_t id) {
        received.push_back(id);
        if (id == 15) RunLoop::main().stop();
    });
    ASSERT_TRUE(port);
    for (uint32_t id : {7u, 0u, 15u}) ASSERT_TRUE(port->send(id));
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(RunLoop::main().runFor(20s), RunLoop::RunResult::Stopped);
    EXPECT_EQ(received, (std::vector<uint32_t>{7, 0, 15}));
}

TEST_F(MessagePortTest, ASignalHandlersSendReachesTheLoop) {
    bool stopped = false;
    auto port = MessagePort::create([&](uint32_t id) {
        stopped = id == 15;
        RunLoop::main().stop();
    });
    ASSERT_TRUE(port);
    signalPort = port.get();
    struct sigaction action {}, old {};
    action.sa_handler = sendFromSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &old), 0);
    ::raise(SIGUSR2);
    EXPECT_EQ(RunLoop::main().runFor(20s), RunLoop::RunResult::Stopped);
    ::sigaction(SIGUSR2, &old, nullptr);
    signalPort = nullptr;
    EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace platform::dispatch
