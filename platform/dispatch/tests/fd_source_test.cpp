/*
 * Drives FdSource over real socket pairs: readiness on one end comes from sending to, or closing,
 * the other. Handlers run on other threads, so they report through a Flag, which the test waits on
 * with a time limit. The cases cover suspension, two sources on one descriptor, and cancellation,
 * whose handler is awaited before the sockets close.
 */
#include "platform/dispatch/fd_source.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

struct Pair {
    int fd[2] = {-1, -1};
    // Non-blocking ends keep a handler that finds nothing to read from hanging: its recv returns
    // -1 instead.
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fd), 0); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

struct Flag {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    void bump() {
        std::lock_guard l(m);
        ++count;
        cv.notify_all();
    }
    // The count is kept, so a bump made before the wait still satisfies it; false means the time
    // ran out first.
    bool waitFor(int n, std::chrono::milliseconds t = 10s) {
        std::unique_lock l(m);
        return cv.wait_for(l, t, [&] { return count >= n; });
    }
    int get() {
        std::lock_guard l(m);
        return count;
    }
};

TEST(FdSourceTest, OneHandlerAtATimeWhileReadableAndNoneWhileSuspended) {
    Pair p;
    auto reads = std::make_shared<Flag>();
    auto source = FdSource::create(p.fd[0], FdSource::Kind::Read, Queue::global());
    ASSERT_TRUE(source);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    const int fd = p.fd[0];
    source->setEventHandler([fd, reads, &inside, &overlapped] {
        // A nonzero previous value means another call of the handler has not yet reached its
        // fetch_sub, so two were running at once.
        if (inside.fetch_add(1) != 0) overlapped = true;
        char c;
        // One byte per event: the next event comes while more wait.
        if (::recv(fd, &c, 1, 0) == 1) reads->bump();
        inside.fetch_sub(1);
    });
    ASSERT_EQ(::send(p.fd[1], "abc", 3, 0), 3);
    std::this_thread::sleep_for(20ms);  // created suspended: nothing may come (no condition to wait on)
    EXPECT_EQ(reads->get(), 0);
    source->resume();
    ASSERT_TRUE(reads->waitFor(3));
    EXPECT_FALSE(overlapped);

    source->suspend();
    // The byte stays in the socket buffer during the suspension, which is why the resume below is
    // enough to bring the fourth read.
    ASSERT_EQ(::send(p.fd[1], "d", 1, 0), 1);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(reads->get(), 3);
    source->resume();
    ASSERT_TRUE(reads->waitFor(4));

    auto cancelled = std::make_shared<Flag>();
    source->setCancelHandler([cancelled] { cancelled->bump(); });
    source->cancel();
    ASSERT_TRUE(cancelled->waitFor(1));
    ASSERT_EQ(::send(p.fd[1], "e", 1, 0), 1);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(reads->get(), 4);
    EXPECT_TRUE(source->isCancelled());
}

TEST(FdSourceTest, AReadAndAWriteSourceShareOneDescriptorAndAHangUpWakesTheReader) {
    Pair p;
    auto writable = std::make_shared<Flag>();
    auto readable = std::make_shared<Flag>();
    auto writer = FdSource::create(p.fd[0], FdSource::Kind::Write, nullptr);
    auto reader = FdSource::create(p.fd[0], FdSource::Kind::Read, nullptr);
    ASSERT_TRUE(writer && reader);
    // The source keeps its handler, so a shared_ptr captured in it would form a cycle and the
    // writer would never be freed.
    std::weak_ptr<FdSource> weakWriter = writer;
    writer->setEventHandler([writable, weakWriter] {
        writable->bump();
        if (auto w = weakWriter.lock()) w->suspend();  // once is enough
    });
    const int fd = p.fd[0];
    reader->setEventHandler([fd, readable] {
        char c;
        // On a stream socket recv returns 0 once the peer has closed; an open but empty one gives
        // -1, which is not counted.
        if (::recv(fd, &c, 1, 0) == 0) readable->bump();  // the peer has gone
    });
    writer->resume();
    reader->resume();
    ASSERT_TRUE(writable->waitFor(1));
    ::close(p.fd[1]);
    // Cleared so that the destructor does not close the number a second time, when it might
    // already belong to another descriptor.
    p.fd[1] = -1;
    ASSERT_TRUE(readable->waitFor(1));
    // The reader may be running again (the hang-up stays readable): the
    // descriptor is closed only once both have ended.
    auto cancelled = std::make_shared<Flag>();
    reader->setCancelHandler([cancelled] { cancelled->bump(); });
    writer->setCancelHandler([cancelled] { cancelled->bump(); });
    reader->cancel();
    writer->cancel();
    // Both cancel handlers bump the same flag, so a count of two means both sources have finished
    // with the descriptor.
    ASSERT_TRUE(cancelled->waitFor(2));
}

TEST(FdSourceTest, CancelRunsTheCancelHandlerAfterARunningEventHandler) {
    Pair p;
    auto source = FdSource::create(p.fd[1], FdSource::Kind::Write, Queue::createSerial("test.fd"));
    ASSERT_TRUE(source);
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::vector<std::string> order;
    source->setEventHandler([&] {
        std::unique_lock l(m);
        // An idle socket stays writable, so the handler may be called again; returning early keeps
        // a single "event" in the list.
        if (entered) return;
        entered = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
        order.push_back("event");
    });
    auto done = std::make_shared<Flag>();
    source->setCancelHandler([&, done] {
        {
            std::lock_guard l(m);
            order.push_back("cancel");
        }
        done->bump();
    });
    source->resume();
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return entered; }));
    }
    // The event handler is now parked in its wait, which has given up the mutex. Cancelling before
    // the release forces the overlap: a cancel handler that did not wait its turn could record
    // "cancel" first.
    source->cancel();
    {
        std::lock_guard l(m);
        release = true;
        cv.notify_all();
    }
    ASSERT_TRUE(done->waitFor(1));
    std::lock_guard l(m);
    EXPECT_EQ(order, (std::vector<std::string>{"event", "cancel"}));
}

TEST(FdSourceTest, ABadDescriptorGivesNoSource) {
    EXPECT_EQ(FdSource::create(-1, FdSource::Kind::Read, nullptr), nullptr);
}

}  // namespace
}  // namespace platform::dispatch
