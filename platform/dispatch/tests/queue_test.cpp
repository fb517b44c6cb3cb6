#include "platform/dispatch/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/dispatch/backlog.h"
#include "platform/dispatch/group.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::dispatch::Group;
using platform::dispatch::Queue;
using platform::dispatch::Semaphore;

constexpr auto kLong = 10s;  // a bound that only a broken queue reaches

// Counts how many blocks are inside a region at once, and the most seen.
struct Overlap {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    void enter() {
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --inside; }
};

int threadCount() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

TEST(SerialQueue, KeepsEachProducersOrderAndRunsOneBlockAtATime) {
    auto queue = Queue::createSerial("com.ovrin.test.order");
    constexpr int kProducers = 8, kEach = 2000;
    std::vector<int> last(kProducers, -1);  // touched only on the queue
    Overlap overlap;
    bool inOrder = true;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                queue->async([&, p, i] {
                    overlap.enter();
                    if (last[p] != i - 1) inOrder = false;
                    last[p] = i;
                    overlap.leave();
                });
            }
        });
    }
    for (auto &t : producers) t.join();
    queue->sync([] {});  // after every block submitted before it
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(overlap.most.load(), 1);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(last[p], kEach - 1);
}

TEST(ConcurrentQueue, RunsBlocksAtTheSameTime) {
    // Each block waits for all the others to have started: only a queue that
    // runs them together lets every wait succeed.
    auto queue = Queue::createConcurrent("com.ovrin.test.concurrent");
    constexpr int kBlocks = 4;
    Semaphore arrived(0), go(0), finished(0);
    std::atomic<int> ok{0};
    for (int i = 0; i < kBlocks; ++i) {
        queue->async([&] {
            arrived.signal();
            if (go.wait(kLong)) ++ok;
            finished.signal();
        });
    }
    for (int i = 0; i < kBlocks; ++i) ASSERT_TRUE(arrived.wait(kLong));
    for (int i = 0; i < kBlocks; ++i) go.signal();
    for (int i = 0; i < kBlocks; ++i) ASSERT_TRUE(finished.wait(kLong));
    EXPECT_EQ(ok.load(), kBlocks);
}

TEST(TargetQueue, SerialTargetSerialisesEveryQueueBeneathIt) {
    auto target = Queue::createSerial("com.ovrin.test.target");
    std::vector<std::shared_ptr<Queue>> children;
    for (int i = 0; i < 6; ++i)
        children.push_back(Queue::createSerial("com.ovrin.test.child", target));
    children.push_back(Queue::createConcurrent("com.ovrin.test.cchild", target));
    auto grandchild = Queue::createSerial("com.ovrin.test.grandchild", children[0]);
    children.push_back(grandchild);

    Overlap overlap;
    std::atomic<int> wrongContext{0};
    Group group;
    for (int round = 0; round < 200; ++round) {
        for (auto &child : children) {
            group.async(child, [&, child] {
                overlap.enter();
                if (!child->isCurrent() || !target->isCurrent() || Queue::current() != child)
                    ++wrongContext;
                overlap.leave();
            });
        }
    }
    ASSERT_TRUE(group.wait(kLong));
    EXPECT_EQ(overlap.most.load(), 1);
    EXPECT_EQ(wrongContext.load(), 0);
    EXPECT_FALSE(target->isCurrent());
    EXPECT_TRUE(grandchild->target() == children[0]);
}

TEST(ConcurrentQueue, BarrierWaitsForEarlierBlocksAndHoldsBackLaterOnes) {
    auto queue = Queue::createConcurrent("com.ovrin.test.barrier");
    constexpr int kReaders = 20;
    Overlap overlap;
    std::atomic<int> before{0}, after{0};
    std::atomic<int> beforeDoneAtBarrier{-1}, othersInsideBarrier{-1}, afterStartedAtBarrier{-1};
    Group group;
    for (int i = 0; i < kReaders; ++i) {
        group.async(queue, [&] {
            overlap.enter();
            std::this_thread::yield();
            ++before;
            overlap.leave();
        });
    }
    group.enter();
    queue->barrierAsync([&] {
        overlap.enter();
        beforeDoneAtBarrier = before.load();
        afterStartedAtBarrier = after.load();
        std::this_thread::sleep_for(2ms);  // room for a wrongly started reader to show
        othersInsideBarrier = overlap.inside.load() - 1;
        overlap.leave();
        group.leave();
    });
    for (int i = 0; i < kReaders; ++i) group.async(queue, [&] { ++after; });
    ASSERT_TRUE(group.wait(kLong));
    EXPECT_EQ(beforeDoneAtBarrier.load(), kReaders);
    EXPECT_EQ(afterStartedAtBarrier.load(), 0);
    EXPECT_EQ(othersInsideBarrier.load(), 0);
    EXPECT_EQ(after.load(), kReaders);

    // barrierSync returns after the earlier blocks, with its own work done.
    std::atomic<int> late{0};
    for (int i = 0; i < kReaders; ++i) queue->async([&] { ++late; });
    int seen = -1;
    queue->barrierSync([&] { seen = late.load(); });
    EXPECT_EQ(seen, kReaders);
}

TEST(Sync, RunsInlineOnAnIdleQueueAfterEarlierBlocks) {
    auto queue = Queue::createSerial("com.ovrin.test.sync");
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i) queue->async([&, i] { seen.push_back(i); });
    std::thread::id ranOn;
    std::shared_ptr<Queue> current;
    queue->sync([&] {
        seen.push_back(100);
        current = Queue::current();
    });
    ASSERT_EQ(seen.size(), 101u);
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(current, queue);

    // The worker that ran the earlier blocks may still be letting the queue
    // go; once it has, the queue is idle and a sync runs on this thread.
    EXPECT_TRUE(corvel::testing::waitUntil([&] {
        queue->sync([&] { ranOn = std::this_thread::get_id(); });
        return ranOn == std::this_thread::get_id();
    }));
    EXPECT_EQ(Queue::current(), nullptr);
}

// A sync's caller may hold the queue only through a reference whose owner
// lets go while the block runs (a static at exit): the sync still ends cleanly.
TEST(Sync, OutlivesTheLastOwnerLettingGoWhileItsBlockRuns) {
    for (bool barrier : {false, true}) {
        for (auto make : {&Queue::createSerial, &Queue::createConcurrent}) {
            auto owner = std::make_unique<std::shared_ptr<Queue>>(make("sync.owner", nullptr));
            Queue &queue = **owner;
            bool ran = false;
            auto block = [&] {
                owner.reset();
                ran = true;
            };
            if (barrier) queue.barrierSync(block);
            else queue.sync(block);
            EXPECT_TRUE(ran);
        }
    }
}

TEST(Sync, WaitsForABusyQueueThenRunsOnIt) {
    auto queue = Queue::createSerial("com.ovrin.test.busy");
    Semaphore started(0), release(0);
    queue->async([&] {
        started.signal();
        release.wait(kLong);
    });
    ASSERT_TRUE(started.wait(kLong));
    std::atomic<bool> syncDone{false};
    std::thread caller([&] {
        queue->sync([&] { EXPECT_TRUE(queue->isCurrent()); });
        syncDone = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(syncDone.load());  // the queue is still busy
    release.signal();
    caller.join();
    EXPECT_TRUE(syncDone.load());
}

TEST(Sync, BackToBackWaitsEachEndAfterTheirOwnBlock) {
    // Every round's sync waits for the worker, its waiter at the same place
    // on this stack as the last one's; a late wake-up meant for the last
    // round must not end this one early.
    auto queue = Queue::createSerial("com.ovrin.test.backtoback");
    for (int round = 0; round < 2000; ++round) {
        Semaphore started(0);
        queue->async([&] {
            started.signal();
            // Holds the queue until the sync below is queued behind this block.
            auto until = std::chrono::steady_clock::now() + kLong;
            while (!platform::dispatch::hasWaitingBlocks(*queue) &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
        });
        ASSERT_TRUE(started.wait(kLong));
        int seen = -1;
        queue->sync([&] { seen = round; });
        ASSERT_EQ(seen, round);
    }
}

// A sync waiting for a queue that another thread holds without draining it
// (an inline sync of its own, or a suspension) is handed the queue when that
// thread lets go: its block runs on the waiting thread, as a block of the
// queue, before what was submitted after it. Beneath a serial target, the
// target's turn still comes first.
TEST(Sync, WaitingSyncRunsOnItsOwnThreadOnceTheQueueComesFree) {
    enum class Hold { InlineSync, Suspension, BusyTarget };
    for (Hold hold : {Hold::InlineSync, Hold::Suspension, Hold::BusyTarget}) {
        SCOPED_TRACE(static_cast<int>(hold));
        auto target = Queue::createSerial("com.ovrin.test.handtarget");
        auto queue = Queue::createSerial("com.ovrin.test.hand",
                                         hold == Hold::BusyTarget ? target : nullptr);
        Queue &held = hold == Hold::BusyTarget ? *target : *queue;
        Semaphore holding(0), afterRan(0);
        std::mutex mutex;
        std::vector<std::string> order;
        auto note = [&](const std::string &what) {
            std::lock_guard lock(mutex);
            order.push_back(what);
        };
        std::thread holder([&] {
            held.sync([&] {
                if (hold == Hold::Suspension) queue->suspend();
                holding.signal();
                // Holds the queue until the sync below waits behind this block.
                auto until = std::chrono::steady_clock::now() + kLong;
                while (!platform::dispatch::hasWaitingBlocks(held) &&
                       std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                queue->async([&] {
                    note("after");
                    afterRan.signal();
                });
                note("holder");
            });
            if (hold == Hold::Suspension) queue->resume();
        });
        ASSERT_TRUE(holding.wait(kLong));
        std::thread::id ranOn;
        std::shared_ptr<Queue> current;
        bool onTarget = false;
        queue->sync([&] {
            note("sync");
            ranOn = std::this_thread::get_id();
            current = Queue::current();
            onTarget = target->isCurrent();
        });
        holder.join();
        ASSERT_TRUE(afterRan.wait(kLong));
        EXPECT_EQ(order, (std::vector<std::string>{"holder", "sync", "after"}));
        EXPECT_EQ(current, queue);
        EXPECT_EQ(onTarget, hold == Hold::BusyTarget);
        if (hold != Hold::BusyTarget) {
            EXPECT_EQ(ranOn, std::this_thread::get_id());
        }
        EXPECT_EQ(Queue::current(), nullptr);
    }
}

TEST(RunIfFree, RunsHereOnlyOnAQueueItCanTakeAtOnce) {
    auto queue = Queue::createSerial("com.ovrin.test.runiffree");
    // Free: here, as a block of the queue.
    const auto caller = std::this_thread::get_id();
    bool ranHere = false;
    EXPECT_TRUE(platform::dispatch::runIfFree(*queue, [&] {
        ranHere = queue->isCurrent() && std::this_thread::get_id() == caller;
    }));
    EXPECT_TRUE(ranHere);
    // Held by a block on another thread, suspended, or this thread's own:
    // not run, and no wait.
    Semaphore holding(0), release(0);
    queue->async([&] {
        holding.signal();
        release.wait(kLong);
    });
    ASSERT_TRUE(holding.wait(kLong));
    bool ran = false;
    EXPECT_FALSE(platform::dispatch::runIfFree(*queue, [&] { ran = true; }));
    release.signal();
    queue->sync([&] { EXPECT_FALSE(platform::dispatch::runIfFree(*queue, [&] { ran = true; })); });
    queue->suspend();
    EXPECT_FALSE(platform::dispatch::runIfFree(*queue, [&] { ran = true; }));
    queue->resume();
    // The main queue's blocks are the main thread's.
    std::thread([&] { EXPECT_FALSE(platform::dispatch::runIfFree(*Queue::main(), [&] { ran = true; })); }).join();
    EXPECT_FALSE(ran);
}

// Asked to, it runs what its block left on this thread too, as
// syncRunningLeftWork does; from another queue's block that is left to the
// queue.
TEST(RunIfFree, RunsWhatTheBlockLeftWhenAsked) {
    for (bool insideAnother : {false, true}) {
        SCOPED_TRACE(insideAnother ? "inside another queue's block" : "on a thread of its own");
        auto queue = Queue::createSerial("com.ovrin.test.runiffree.left");
        auto outer = Queue::createSerial("com.ovrin.test.runiffree.outer");
        const auto caller = std::this_thread::get_id();
        std::atomic<bool> leftRanHere{false};
        Semaphore leftRan(0);
        bool ran = false;
        auto call = [&] {
            ran = platform::dispatch::runIfFree(*queue, [&] {
                queue->async([&] {
                    leftRanHere = std::this_thread::get_id() == caller;
                    leftRan.signal();
                });
            }, true);
        };
        if (insideAnother)
            outer->sync(call);
        else
            call();
        EXPECT_TRUE(ran);
        ASSERT_TRUE(leftRan.wait(kLong));
        EXPECT_EQ(leftRanHere.load(), !insideAnother);
    }
}

// What the block leaves on the queue (and what others submit meanwhile)
// runs on the calling thread before the call returns, in order, as blocks of
// the queue, once the queue is this thread's: taken at once, or handed to it
// after a wait. What those blocks leave in turn runs here too, for a few
// rounds; a chain that keeps the queue busy goes to the queue as usual.
TEST(SyncRunningLeftWork, RunsWhatTheBlockLeftOnThisThreadBeforeReturning) {
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "queue busy at the call" : "queue free");
        auto queue = Queue::createSerial("com.ovrin.test.leftwork");
        Semaphore holding(0);
        std::thread holder;
        if (busy) {
            holder = std::thread([&] {
                queue->sync([&] {
                    holding.signal();
                    auto until = std::chrono::steady_clock::now() + kLong;
                    while (!platform::dispatch::hasWaitingBlocks(*queue) && std::chrono::steady_clock::now() < until)
                        std::this_thread::yield();
                });
            });
            ASSERT_TRUE(holding.wait(kLong));
        }
        const auto caller = std::this_thread::get_id();
        std::vector<std::string> order;
        bool secondRoundHere = false;
        bool chainEndElsewhere = false;
        Semaphore later(0);
        // Each link of the chain leaves the next one behind it.
        std::function<void(int)> chain = [&](int left) {
            if (left == 0) {
                chainEndElsewhere = std::this_thread::get_id() != caller;
                later.signal();
                return;
            }
            queue->async([&, left] { chain(left - 1); });
        };
        platform::dispatch::syncRunningLeftWork(*queue, [&] {
            order.push_back("block");
            queue->async([&] {
                order.push_back(std::this_thread::get_id() == caller && queue->isCurrent() ? "left here" : "left elsewhere");
                queue->async([&] {
                    secondRoundHere = std::this_thread::get_id() == caller && queue->isCurrent();
                    chain(64);
                });
            });
            std::thread([&] { queue->async([&] { order.push_back("another's"); }); }).join();
        });
        EXPECT_EQ(order, (std::vector<std::string>{"block", "left here", "another's"}));
        EXPECT_TRUE(secondRoundHere);
        EXPECT_EQ(Queue::current(), nullptr);
        ASSERT_TRUE(later.wait(kLong));
        EXPECT_TRUE(chainEndElsewhere);
        if (holder.joinable()) holder.join();
    }
}

// Where it may not take others' blocks it is plain sync: from a block of
// another queue, or with the queue suspended when the block returns.
TEST(SyncRunningLeftWork, LeavesThemToTheQueueInsideAnotherQueuesBlockOrWhileSuspended) {
    for (bool suspended : {false, true}) {
        SCOPED_TRACE(suspended ? "suspended" : "inside another queue's block");
        auto queue = Queue::createSerial("com.ovrin.test.leftwork");
        auto outer = Queue::createSerial("com.ovrin.test.leftwork.outer");
        const auto caller = std::this_thread::get_id();
        std::atomic<bool> ranHere{false};
        Semaphore ran(0);
        auto call = [&] {
            platform::dispatch::syncRunningLeftWork(*queue, [&] {
                if (suspended) queue->suspend();
                queue->async([&] {
                    ranHere = std::this_thread::get_id() == caller;
                    ran.signal();
                });
            });
        };
        if (suspended)
            call();
        else
            outer->sync(call);
        if (suspended) queue->resume();
        ASSERT_TRUE(ran.wait(kLong));
        EXPECT_FALSE(ranHere.load());
    }
}

TEST(Sync, NestedAcrossQueuesDoesNotDeadlock) {
    auto a = Queue::createSerial("com.ovrin.test.a");
    auto b = Queue::createSerial("com.ovrin.test.b");
    auto c = Queue::createSerial("com.ovrin.test.c");
    Semaphore cBusy(0), cRelease(0), done(0);
    c->async([&] {
        cBusy.signal();
        cRelease.wait(kLong);
    });
    ASSERT_TRUE(cBusy.wait(kLong));
    std::vector<std::string> path;
    a->async([&] {
        b->sync([&] {
            path.push_back(Queue::current()->label());
            c->sync([&] {  // c is busy: this waits rather than runs inline
                path.push_back(Queue::current()->label());
                EXPECT_FALSE(a->isCurrent());
            });
        });
        path.push_back(Queue::current()->label());
        done.signal();
    });
    cRelease.signal();
    ASSERT_TRUE(done.wait(kLong));
    EXPECT_EQ(path, (std::vector<std::string>{"com.ovrin.test.b", "com.ovrin.test.c",
                                              "com.ovrin.test.a"}));
}

TEST(Sync, OntoASiblingUnderTheCallersOwnTargetDoesNotDeadlock) {
    // One serial target, two queues on it: from a block of the first, a sync
    // onto the second, which even has an earlier block waiting behind it.
    auto target = Queue::createSerial("com.ovrin.test.shared");
    auto first = Queue::createSerial("com.ovrin.test.first", target);
    auto second = Queue::createSerial("com.ovrin.test.second", target);
    Semaphore done(0);
    std::vector<int> order;
    first->async([&] {
        second->async([&] { order.push_back(1); });
        second->sync([&] { order.push_back(2); });
        order.push_back(3);
        done.signal();
    });
    ASSERT_TRUE(done.wait(kLong));
    target->sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Sync, ManyThreadsSyncOntoOneQueue) {
    auto queue = Queue::createSerial("com.ovrin.test.contended");
    long counter = 0;  // only touched on the queue
    Overlap overlap;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                if (i % 3 == 0) {
                    queue->async([&] { ++counter; });
                } else {
                    queue->sync([&] {
                        overlap.enter();
                        ++counter;
                        overlap.leave();
                    });
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    queue->sync([] {});
    EXPECT_EQ(counter, 8 * 500);
    EXPECT_EQ(overlap.most.load(), 1);
}

TEST(SyncDeathTest, OntoTheCallersOwnSerialQueueStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto queue = Queue::createSerial("com.ovrin.test.self");
    EXPECT_DEATH(queue->sync([&] { queue->sync([] {}); }), "assertion failed");
    auto child = Queue::createSerial("com.ovrin.test.selfchild", queue);
    EXPECT_DEATH(child->sync([&] { queue->sync([] {}); }), "assertion failed");
    auto concurrent = Queue::createConcurrent("com.ovrin.test.selfc");
    EXPECT_DEATH(concurrent->sync([&] { concurrent->barrierSync([] {}); }), "assertion failed");
}

TEST(Sync, OntoTheCallersOwnConcurrentQueueRunsInline) {
    auto queue = Queue::createConcurrent("com.ovrin.test.reenter");
    bool inner = false;
    queue->sync([&] { queue->sync([&] { inner = queue->isCurrent(); }); });
    EXPECT_TRUE(inner);
}

TEST(Suspend, HoldsBackBlocksUntilResumed) {
    for (bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial" : "concurrent");
        auto queue = serial ? Queue::createSerial("com.ovrin.test.suspend")
                            : Queue::createConcurrent("com.ovrin.test.suspendc");
        queue->suspend();
        queue->suspend();
        std::atomic<int> ran{0};
        Semaphore done(0);
        for (int i = 0; i < 10; ++i)
            queue->async([&] {
                ++ran;
                done.signal();
            });
        queue->resume();
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(ran.load(), 0);  // still suspended once
        queue->resume();
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(done.wait(kLong));
        EXPECT_EQ(ran.load(), 10);
    }
}

TEST(Suspend, FromInsideABlockStopsTheNextOne) {
    auto queue = Queue::createSerial("com.ovrin.test.selfsuspend");
    std::atomic<int> ran{0};
    Semaphore first(0), second(0);
    queue->async([&] {
        queue->suspend();
        ++ran;
        first.signal();
    });
    queue->async([&] {
        ++ran;
        second.signal();
    });
    ASSERT_TRUE(first.wait(kLong));
    EXPECT_FALSE(second.wait(20ms));
    EXPECT_EQ(ran.load(), 1);
    queue->resume();
    ASSERT_TRUE(second.wait(kLong));
}

TEST(SuspendDeathTest, ResumingMoreThanSuspendedStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto queue = Queue::createSerial("com.ovrin.test.overresume");
    EXPECT_DEATH(queue->resume(), "assertion failed");
}

TEST(After, RunsNoEarlierThanTheDelay) {
    auto queue = Queue::createSerial("com.ovrin.test.after");
    Semaphore done(0);
    std::shared_ptr<Queue> ranOn;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ranAt;
    queue->after(20ms, [&] {
        ranAt = std::chrono::steady_clock::now();
        ranOn = Queue::current();
        done.signal();
    });
    ASSERT_TRUE(done.wait(kLong));
    EXPECT_GE(ranAt - start, 20ms);
    EXPECT_LT(ranAt - start, 2s);
    EXPECT_EQ(ranOn, queue);
}

// A delay past the clock's range is a wait for ever, not a wrap into the past.
TEST(After, ADelayPastTheClocksRangeNeverComes) {
    auto queue = Queue::createSerial("com.ovrin.test.after");
    std::atomic<int> ran{0};
    Semaphore done(0);
    for (auto delay : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max() - std::chrono::nanoseconds(1h)})
        queue->after(delay, [&] { ++ran; });
    // Due after any delay wrapped into the past, on the same queue.
    queue->after(5ms, [&] { done.signal(); });
    ASSERT_TRUE(done.wait(kLong));
    queue->sync([] {});
    EXPECT_EQ(ran.load(), 0);
}

TEST(Queue, CurrentIsTheRunningQueue) {
    EXPECT_EQ(Queue::current(), nullptr);
    auto serial = Queue::createSerial("com.ovrin.test.current");
    std::shared_ptr<Queue> seenSerial, seenGlobal;
    Semaphore done(0);
    serial->async([&] {
        seenSerial = Queue::current();
        done.signal();
    });
    Queue::global()->async([&] {
        seenGlobal = Queue::current();
        done.signal();
    });
    ASSERT_TRUE(done.wait(kLong));
    ASSERT_TRUE(done.wait(kLong));
    EXPECT_EQ(seenSerial, serial);
    EXPECT_EQ(seenGlobal, Queue::global());
    EXPECT_EQ(serial->label(), "com.ovrin.test.current");
    EXPECT_EQ(serial->description(), "<Queue com.ovrin.test.current (serial)>");
}

// Work that comes just as the pool's last worker goes idle (taken while it
// waits for more, or just after it gave up waiting) is never left queued:
// each producer waits for its block before the next, after gaps around the
// time a worker waits before it parks. Alone, no other producer's block can
// wake a worker for one left behind, which would wait for a parked worker's
// idle deadline (5 s).
TEST(Pool, BlocksThatComeAsAWorkerGoesIdleAllRun) {
    auto queue = Queue::createConcurrent("com.ovrin.test.idle");
    for (int producerCount : {1, 4}) {
        SCOPED_TRACE(producerCount);
        std::atomic<bool> stranded{false};
        std::vector<std::thread> producers;
        for (int p = 0; p < producerCount; ++p) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < 1500 && !stranded; ++i) {
                    auto ran = std::make_shared<std::promise<void>>();
                    auto done = ran->get_future();
                    queue->async([ran] { ran->set_value(); });
                    if (done.wait_for(3s) != std::future_status::ready) stranded = true;
                    // A gap of 0 to 45 us, busy, so the timing is this thread's own.
                    const auto until =
                        std::chrono::steady_clock::now() + std::chrono::microseconds((i * 7 + p * 13) % 46);
                    while (std::chrono::steady_clock::now() < until) {
                    }
                }
            });
        }
        for (auto &t : producers) t.join();
        EXPECT_FALSE(stranded);
    }
}

// A block given straight to the worker waiting for work may itself wait for
// a block it queues: that one goes to another worker, never to the one
// running it. Gaps around the wait reach both the block handed over and the
// one that comes as the wait ends.
TEST(Pool, BlockTakenAsAWorkerWaitsMayWaitForAnother) {
    auto queue = Queue::createConcurrent("com.ovrin.test.handed");
    bool stranded = false;
    for (int i = 0; i < 600 && !stranded; ++i) {
        auto ran = std::make_shared<std::promise<bool>>();
        auto done = ran->get_future();
        queue->async([queue, ran] {
            auto inner = std::make_shared<std::promise<void>>();
            auto innerDone = inner->get_future();
            queue->async([inner] { inner->set_value(); });
            ran->set_value(innerDone.wait_for(3s) == std::future_status::ready);
        });
        stranded = done.wait_for(6s) != std::future_status::ready || !done.get();
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((i * 7) % 46);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    EXPECT_FALSE(stranded);
}

TEST(Queue, ThousandsOfQueuesShareAFewThreads) {
    const int before = threadCount();
    constexpr int kQueues = 3000;
    std::vector<std::shared_ptr<Queue>> queues;
    for (int i = 0; i < kQueues; ++i) queues.push_back(Queue::createSerial("com.ovrin.test.many"));
    std::mutex mutex;
    std::set<std::thread::id> workers;
    std::atomic<int> most{0};
    Group group;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kQueues; ++i) {
            group.async(queues[i], [&, sample = i % 100 == 0] {
                if (sample) {
                    int now = threadCount();
                    if (now > most.load()) most = now;
                }
                std::lock_guard lock(mutex);
                workers.insert(std::this_thread::get_id());
            });
        }
    }
    ASSERT_TRUE(group.wait(kLong));
    // About one worker per core, plus what earlier waits in this process
    // may have added for a while: nowhere near one per queue.
    const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    EXPECT_LE(static_cast<int>(workers.size()), cores + 64);
    EXPECT_LE(most.load(), before + cores + 2);
}

}  // namespace
