// The device link on real work queues and real timer sources, owned the way
// the port and the protocol manager own it: link work on the main link
// queue, received bytes cut into packets on the input queue, the event mask
// on the run-loop event queue, platform timers on the timer queue.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>

#include "accessory/link/device_fsm.h"
#include "accessory/link/link_platform.h"
#include "accessory/link/run_loop.h"
#include "accessory/link/tests/link_peer.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"

namespace accessory::test {
namespace {

using platform::dispatch::Queue;
using platform::dispatch::TimerSource;
using namespace std::chrono_literals;

constexpr auto kNever = std::chrono::hours(24 * 365);

class QueueLink {
  public:
    QueueLink(PeerConfig pc, uint64_t seed) : toPeer_(seed * 2 + 1), toDevice_(seed * 2 + 2) {
        installHooks();
        init_ = PortInitParams();
        block_.resize(Acp2LinkRunLoopGetBuffSize(127, 0xFFFF));
        mainQ->sync([&] {
            runLoop_ = Acp2LinkRunLoopCreateDevice(&init_, this, 1, false, 127, 0xFFFF, block_.data());
        });
        peer_ = std::make_unique<LinkPeer>(pc, [this](const Bytes &b) { fromPeer(b); });
    }

    ~QueueLink() {
        mainQ->sync([&] { stopping_ = true; });
        peerQ->sync([&] { alive_.reset(); });
        timerQ->sync([&] { timersAlive_.reset(); });
        inQ->sync([&] {
            if (curRecvPacket_) Acp2PacketRelease(curRecvPacket_);
            curRecvPacket_ = nullptr;
        });
        mainQ->sync([&] { Acp2LinkRunLoopDelete(runLoop_); });
        for (auto &q : {peerQ, inQ, mainQ, rlEventQ, timerQ}) q->sync([] {});
        peer_.reset();
    }

    void attachAndStart() {
        mainQ->async([this] { Acp2LinkRunLoopAttach(runLoop_); });
        peerQ->async([this] {
            peer_->start();
            reschedulePeer();
        });
    }

    template <class F>
    void onPeer(F f) {
        peerQ->async([this, f] {
            f(*peer_);
            reschedulePeer();
        });
    }

    void setSchedules(const Schedule &toPeer, const Schedule &toDevice) {
        mainQ->sync([&] { toPeer_.setSchedule(toPeer); });
        peerQ->sync([&] { toDevice_.setSchedule(toDevice); });
    }

    bool waitFor(const std::function<bool()> &pred, std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return pred(); });
    }

    // Read under the harness mutex (written on the link and peer queues).
    std::mutex mutex_;
    std::condition_variable cv_;
    bool connected = false;
    std::map<uint8_t, Bytes> received, peerReceived;
    std::atomic<int> offMainQueue{0};

    Acp2LinkRunLoop_st *runLoop() { return runLoop_; }

    const std::shared_ptr<Queue> mainQ = Queue::createSerial("com.ovrin.accylinkd.linkMainQ");
    const std::shared_ptr<Queue> inQ = Queue::createSerial("com.ovrin.accylinkd.linkInQ");
    const std::shared_ptr<Queue> rlEventQ = Queue::createSerial("com.ovrin.accylinkd.linkRLEventQ");
    const std::shared_ptr<Queue> timerQ = Queue::createSerial("com.ovrin.accylinkd.timer");
    const std::shared_ptr<Queue> peerQ = Queue::createSerial("test.accessory");

  private:
    struct TimerSlot {
        std::shared_ptr<TimerSource> source;
    };

    static QueueLink *of(Acp2LinkRunLoop_st *rl) { return rl ? static_cast<QueueLink *>(rl->context) : nullptr; }
    static QueueLink *of(Acp2Link_st *l) { return l ? of(static_cast<Acp2LinkRunLoop_st *>(l->context)) : nullptr; }
    static QueueLink *of(Acp2Timer_st *t) { return t ? of(static_cast<Acp2Link_st *>(t->context)) : nullptr; }

    void checkOnMain() {
        if (!mainQ->isCurrent()) ++offMainQueue;
    }

    static void installHooks() {
        static const Acp2LinkPlatform_st hooks = {
            [](Acp2Link_st *l, Acp2Packet_st *p) { return of(l) ? of(l)->sendToPeer(p) : 0; },
            [](Acp2Link_st *l, Acp2Packet_st *p) { return of(l) ? of(l)->sendToPeer(p) : 0; },
            [](Acp2Link_st *l, const uint8_t *d, uint32_t n, Acp2Packet_st *, uint8_t sid) {
                if (auto *q = of(l)) q->dataReady(d, n, sid);
                return 0;
            },
            [](Acp2Link_st *l, bool up) {
                if (auto *q = of(l)) q->linkUp(up);
            },
            [](Acp2Link_st *l, bool bad) {
                if (auto *q = of(l)) q->detect(bad);
            },
            [](Acp2LinkRunLoop_st *rl, Acp2Packet_st *p, Acp2PacketSYNData_st *params) {
                if (auto *q = of(rl)) q->signal(p, params);
            },
            [](Acp2LinkRunLoop_st *rl, uint32_t bits) {
                if (auto *q = of(rl)) q->rlEventQ->async([rl, bits] { rl->eventMask |= bits; });
            },
            [](Acp2LinkRunLoop_st *rl) -> uint32_t {
                uint32_t mask = 0;
                if (auto *q = of(rl)) q->rlEventQ->sync([&] { mask = rl->eventMask, rl->eventMask = 0; });
                return mask;
            },
            nullptr,
            [](Acp2Timer_st *t, uint32_t ms, void (*fired)(Acp2Timer_st *, uint32_t)) {
                auto *q = of(t);
                if (!q) return false;
                q->armTimer(t, ms, fired);
                return true;
            },
            [](Acp2Timer_st *t) {
                if (auto *q = of(t)) q->timerQ->sync([t] {
                    if (auto *slot = static_cast<TimerSlot *>(t->context3)) slot->source->schedule(kNever);
                });
            },
            [](Acp2Timer_st *t) {
                if (auto *q = of(t)) q->timerQ->sync([t] {
                    auto *slot = static_cast<TimerSlot *>(t->context3);
                    t->context3 = nullptr;
                    if (slot) slot->source->cancel();
                    delete slot;
                });
            },
        };
        Acp2LinkSetPlatform(&hooks);
    }

    int sendToPeer(Acp2Packet_st *p) {
        checkOnMain();
        const uint8_t *b = Acp2PacketGenerateBuffer(p);
        toPeer_.push(Bytes(b, b + p->bufferLen));
        while (toPeer_.hasBytes()) {
            Bytes chunk = toPeer_.take();
            peerQ->async([this, chunk] {
                if (stopping_) return;
                peer_->receive(chunk);
                {
                    std::lock_guard lock(mutex_);
                    peerReceived = peer_->received;
                }
                cv_.notify_all();
                reschedulePeer();
            });
        }
        return 0;
    }

    void detect(bool bad) {
        Bytes b = bad ? Bytes{0xFF, 0x55, 0x04, 0x00, 0x02, 0x04, 0xEE, 0x08} : Bytes{0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
        peerQ->async([this, b] {
            if (stopping_) return;
            peer_->receive(b);
            reschedulePeer();
        });
    }

    void dataReady(const uint8_t *d, uint32_t n, uint8_t sid) {
        checkOnMain();
        std::lock_guard lock(mutex_);
        received[sid].insert(received[sid].end(), d, d + n);
        cv_.notify_all();
    }

    void linkUp(bool up) {
        std::lock_guard lock(mutex_);
        connected = up;
        cv_.notify_all();
    }

    void signal(Acp2Packet_st *p, Acp2PacketSYNData_st *params) {
        if (p) {
            Acp2LinkRunLoopRunOnce(runLoop_, p, params);
            return;
        }
        mainQ->async([this, params] {
            if (!stopping_) Acp2LinkRunLoopRunOnce(runLoop_, nullptr, params);
        });
    }

    // The one-shot platform timer of the link's timer table: a timer source
    // on the timer queue whose fire is handed back to the main link queue.
    void armTimer(Acp2Timer_st *t, uint32_t ms, void (*fired)(Acp2Timer_st *, uint32_t)) {
        timerQ->async([this, t, ms, fired] {
            if (stopping_) return;
            auto *slot = static_cast<TimerSlot *>(t->context3);
            if (!slot) {
                slot = new TimerSlot;
                std::weak_ptr<int> alive = timersAlive_;
                slot->source = TimerSource::create(timerQ, [this, alive, t, fired] {
                    if (!alive.lock() || stopping_) return;
                    if (auto *s = static_cast<TimerSlot *>(t->context3)) s->source->schedule(kNever);
                    mainQ->async([this, t, fired] {
                        if (stopping_) return;
                        checkOnMain();
                        fired(t, Acp2TimeGetCurrentTimeMs());
                    });
                });
                t->context3 = slot;
                slot->source->schedule(std::chrono::milliseconds(ms));
                slot->source->resume();
            } else {
                slot->source->schedule(std::chrono::milliseconds(ms));
            }
        });
    }

    void fromPeer(const Bytes &b) {
        toDevice_.push(b);
        while (toDevice_.hasBytes()) {
            Bytes chunk = toDevice_.take();
            inQ->async([this, chunk] {
                if (stopping_) return;
                for (size_t at = 0; at < chunk.size();) {
                    if (!curRecvPacket_) curRecvPacket_ = Acp2PacketCreateRecvPacket(runLoop_->link);
                    at += Acp2PacketParseBuffer(chunk.data() + at, static_cast<uint32_t>(chunk.size() - at),
                                                curRecvPacket_, 0xFFFF, nullptr, nullptr, nullptr,
                                                kAcp2PacketParseModeDevice);
                    if (curRecvPacket_->parseState < kAcp2PacketParseStateComplete) continue;
                    Acp2Packet_st *p = curRecvPacket_;
                    curRecvPacket_ = nullptr;
                    mainQ->async([this, p] {
                        if (!stopping_) Acp2LinkRunLoopProcessPacket(runLoop_, p);
                        Acp2PacketRelease(p);
                    });
                }
            });
        }
    }

    // On peerQ: one pending wake-up at the peer's earliest deadline.
    void reschedulePeer() {
        uint64_t gen = ++peerTimerGen_;
        std::optional<uint32_t> at = peer_->deadline();
        if (!at) return;
        int32_t delay = Acp2TimeDiff(*at, Acp2TimeGetCurrentTimeMs());
        // A wake-up still due when the harness goes finds the token gone.
        std::weak_ptr<int> alive = alive_;
        peerQ->after(std::chrono::milliseconds(delay > 0 ? delay : 0), [this, alive, gen, at] {
            if (!alive.lock() || stopping_ || gen != peerTimerGen_) return;
            peer_->fire(*at);
            reschedulePeer();
        });
    }

    Acp2PacketSYNData_st init_;
    std::vector<uint8_t> block_;
    Acp2LinkRunLoop_st *runLoop_ = nullptr;
    Acp2Packet_st *curRecvPacket_ = nullptr;  // inQ
    BytePipe toPeer_;                         // mainQ
    BytePipe toDevice_;                       // peerQ
    std::unique_ptr<LinkPeer> peer_;          // peerQ
    uint64_t peerTimerGen_ = 0;               // peerQ
    // Delayed work holds these weakly; they go when the harness does.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);        // peerQ
    std::shared_ptr<int> timersAlive_ = std::make_shared<int>(0);  // timerQ
    std::atomic<bool> stopping_{false};
};

TEST(LinkOnQueues, NegotiatesAndCarriesDataThroughLossWithRealTimers) {
    PeerConfig pc;
    pc.version = 2;
    pc.retransmitTimeout = 200;  // ms: long enough that a busy machine does not exhaust the resends
    pc.maxPacketSize = 1024;
    QueueLink q(pc, 5);
    q.attachAndStart();
    ASSERT_TRUE(q.waitFor([&] { return q.connected; }, 10s));

    Schedule lossy{.drop = 5, .maxChunk = 100};
    q.setSchedules(lossy, lossy);
    std::mt19937 rng(9);
    std::map<uint8_t, Bytes> toPeer, toDevice;
    for (int i = 0; i < 60; ++i) {
        uint8_t sid = i % 2 ? 1 : 2;
        Bytes m(1 + rng() % 2500);
        for (auto &b : m) b = static_cast<uint8_t>(rng());
        toPeer[sid].insert(toPeer[sid].end(), m.begin(), m.end());
        toDevice[sid].insert(toDevice[sid].end(), m.begin(), m.end());
        q.mainQ->async([&q, m, sid] {
            Acp2LinkRunLoopQueueSendData(q.runLoop(), m.data(), static_cast<uint32_t>(m.size()), sid, nullptr, nullptr,
                                         nullptr, false);
        });
        q.onPeer([m, sid](LinkPeer &p) { p.send(sid, m); });
    }
    ASSERT_TRUE(q.waitFor([&] { return q.received == toDevice && q.peerReceived == toPeer; }))
        << "device got " << q.received[1].size() + q.received[2].size() << " of "
        << toDevice[1].size() + toDevice[2].size() << ", accessory got "
        << q.peerReceived[1].size() + q.peerReceived[2].size() << " of " << toPeer[1].size() + toPeer[2].size();

    uint32_t retransmissions = 0;
    uint8_t state = 0;
    q.mainQ->sync([&] {
        retransmissions = q.runLoop()->link->stats.retransmissions;
        state = Acp2LinkGetState(q.runLoop()->link);
    });
    EXPECT_EQ(state, kAcp2LinkStateConnected);
    EXPECT_GT(retransmissions, 0u);
    EXPECT_EQ(q.offMainQueue.load(), 0);  // sends, deliveries and timer expiries all on the link queue
}

}  // namespace
}  // namespace accessory::test
