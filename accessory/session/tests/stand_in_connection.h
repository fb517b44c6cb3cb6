#pragma once
// What every stand-in connection of the accessory tests shares, below the
// linked connection of the file-transfer tests, the media features' link
// connection and identification's connection: a main queue standing for the
// port's link queue, the control messages sent (kept, parsed, their sends
// reported on the caller's queue, or held), a control session fed on the
// main queue, and, for those with a buffer session, a simulated link with
// the accessory's file-transfer side behind it, moved by pump(), whose
// payloads reach the file-transfer manager by buffer ID. Unless a stand-in
// says otherwise the accessory is identified and authenticated and every
// message is declared.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "accessory/link/tests/file_transfer_peer.h"
#include "accessory/link/tests/sim_link.h"
#include "accessory/session/connection.h"
#include "accessory/session/file_transfer_manager.h"
#include "accessory/session/file_transfers.h"
#include "accessory/session/session.h"
#include "platform/dispatch/queue.h"

namespace accessory::testing {

class StandInConnection : public Acp2Connection {
  public:
    ~StandInConnection() override {
        if (!sim) return;
        auto end = [&] {
            peer.reset();
            sim.reset();
        };
        // The last holder may be a block on the main queue itself.
        if (queue_->isCurrent()) end();
        else queue_->sync(end);
    }

    // Runs on the main queue, as handlers do.
    void onMainQueue(const std::function<void()> &work) { queue_->sync(work); }
    // A control message from the accessory, or a run of them, fed to the
    // control session on the main queue.
    void receive(const Acp2Message &message) {
        platform::Bytes wire(message.getRawMsgLength());
        message.generateRawMsgBuffer(wire.data());
        receiveBytes(wire);
    }
    void receiveBytes(const platform::Bytes &wire) {
        queue_->sync([&] {
            size_t at = 0;
            while (at < wire.size()) {
                uint16_t used = 0;
                const size_t n = std::min<size_t>(wire.size() - at, 0xFFFF);
                control_->parseAcp2MsgData(wire.data() + at, static_cast<uint16_t>(n), &used);
                if (used == 0) break;
                at += used;
            }
        });
    }
    // Everything sent on the control session so far, parsed (after queued
    // sends ran).
    std::vector<std::shared_ptr<Acp2Message>> sent() {
        queue_->sync([] {});
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<Acp2Message>> out;
        for (const platform::Bytes &b : sent_) {
            auto m = std::make_shared<Acp2Message>();
            uint16_t used = 0;
            if (m->parseMsgBuffer(0, b.data(), static_cast<uint16_t>(b.size()), &used) == 0) out.push_back(m);
        }
        return out;
    }
    std::vector<uint16_t> sentIDs() {
        std::vector<uint16_t> ids;
        for (auto &m : sent()) ids.push_back(m->getMsgID());
        return ids;
    }
    void clearSent() {
        queue_->sync([] {});
        std::lock_guard lock(mutex_);
        sent_.clear();
    }
    // While held, the link does not report control messages sent.
    void holdSendReports(bool hold) {
        std::vector<std::function<void()>> release;
        {
            std::lock_guard lock(mutex_);
            holding_ = hold;
            if (!hold) release.swap(held_);
        }
        for (auto &r : release) r();
    }

    // Runs the link and the accessory (timers included) until pred holds.
    bool pump(const std::function<bool()> &pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            queue_->sync([&] {
                for (int i = 0; i < 200; ++i) {
                    sim->settle();
                    if (!sim->advance()) break;
                }
                sim->settle();
            });
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the other queues run meanwhile
        }
    }
    template <class F>
    auto onLink(F f) {
        decltype(f()) r{};
        queue_->sync([&] { r = f(); });
        return r;
    }

    std::unique_ptr<test::SimLink> sim;
    std::unique_ptr<test::FileTransferPeer> peer;
    bool connected = false;

    // --- Acp2Connection ---
    int32_t serviceTypeForSessionID(uint8_t id) override {
        if (id == 1) return 0;  // control
        const Acp2PacketSessionInfo_st *info = sim ? Acp2LinkGetSessionInfo(sim->link(), id) : nullptr;
        return info ? info->serviceType : -1;
    }
    std::shared_ptr<platform::dispatch::Queue> MainQueue() override { return queue_; }
    std::shared_ptr<Acp2Session> ControlSession() override { return control_; }
    int32_t identificationState() override { return 5; }
    int32_t authenticationState() override { return 4; }  // passed
    bool hasAuthStatus() override { return true; }
    bool isMessageSentByAccessory(uint16_t) override { return true; }
    bool isMessageRcvdByAccessory(uint16_t) override { return true; }
    bool SendDataForSessionDataLen(uint8_t, const uint8_t *data, uint32_t length) override {
        std::lock_guard lock(mutex_);
        sent_.emplace_back(data, data + length);
        return true;
    }
    // The link takes the data and reports it sent at once, unless held.
    bool SendDataForSessionDataLenAndNotifyWithContextOnQueue(uint8_t id, const uint8_t *data, uint32_t length,
                                                              Acp2ConnectionSendCompletion notify, void *context,
                                                              std::shared_ptr<platform::dispatch::Queue> queue) override {
        SendDataForSessionDataLen(id, data, length);
        if (!notify || !queue) return true;
        auto self = shared_from_this();
        std::function<void()> report = [self, notify, context, queue] {
            queue->async([self, notify, context] { notify(self, context); });
        };
        {
            std::lock_guard lock(mutex_);
            if (holding_) {
                held_.push_back(std::move(report));
                return true;
            }
        }
        report();
        return true;
    }
    bool ShuttingDown() const override { return shuttingDown_.load(); }
    Acp2Link_st *Acp2Link() override { return sim && !shuttingDown_ ? sim->link() : nullptr; }
    uint8_t sessionIDForServiceType(int32_t type) override {
        return sim ? Acp2LinkGetSessionIDForType(sim->link(), static_cast<uint8_t>(type)) : 0;
    }
    uint8_t sessionVersionForID(uint8_t id) override {
        const Acp2PacketSessionInfo_st *info = sim ? Acp2LinkGetSessionInfo(sim->link(), id) : nullptr;
        return info ? info->version : 0;
    }
    std::shared_ptr<Acp2FileTransferManager> fileTransferManager() override {
        std::lock_guard lock(mutex_);
        return manager_;
    }
    bool ProcessControlSessionDataLen(uint8_t, const uint8_t *, uint32_t) override { return true; }
    bool ProcessBufferSessionDataLen(uint8_t, const uint8_t *data, uint32_t length) override {
        auto m = fileTransferManager();
        if (shuttingDown_ || !data || length == 0 || !m) return false;
        auto t = m->findTransferForBuffID(data[0]);
        return t && t->processBufferSessionDataLen(data, length);
    }
    bool ProcessEASessionDataLen(uint8_t, const uint8_t *, uint32_t) override { return true; }
    bool ProcessTestSessionDataLen(uint8_t, const uint8_t *, uint32_t) override { return true; }

  protected:
    StandInConnection() = default;

    // The simulated link, up, with a buffer session of the version whose
    // payloads reach the file-transfer manager, and the accessory's
    // file-transfer side on it; then the manager.
    template <class Self>
    static void linkBufferSession(const std::shared_ptr<Self> &c, uint8_t session, uint8_t version,
                                  uint16_t peerPacketSize) {
        c->queue_->sync([&] {
            test::SimLink::Options o;
            o.recordSent = false;
            o.peer.maxPacketSize = peerPacketSize;
            o.peer.maxOutstanding = 64;
            o.peer.maxCumAck = 8;
            o.peer.sessions.push_back({session, kAcp2ServiceTypeBuffer, version, false});
            c->sim = std::make_unique<test::SimLink>(o);
            c->peer = std::make_unique<test::FileTransferPeer>(c->sim->peer(), session);
            c->peer->version = version;
            std::weak_ptr<Self> weak = c;
            c->sim->onPayload = [weak, session](uint8_t from, const uint8_t *p, uint32_t len) {
                if (auto self = weak.lock(); self && from == session) self->ProcessBufferSessionDataLen(from, p, len);
            };
            c->connected = c->sim->connect();
        });
        c->manager_ = Acp2FileTransferManager::initWithConnection(c);
    }
    // The manager shuts down on the main queue, as the daemon's teardown has it.
    void shutDownFileTransfers() {
        auto m = fileTransferManager();
        queue_->sync([&] {
            if (m) m->shutDown();
        });
        std::lock_guard lock(mutex_);
        manager_.reset();
    }

    std::shared_ptr<platform::dispatch::Queue> queue_ =
        platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.linkMainQ");
    std::shared_ptr<Acp2Session> control_;
    std::atomic<bool> shuttingDown_{false};
    std::mutex mutex_;
    std::shared_ptr<Acp2FileTransferManager> manager_;  // mutex_

  private:
    std::vector<platform::Bytes> sent_;         // mutex_
    bool holding_ = false;                      // mutex_
    std::vector<std::function<void()>> held_;  // mutex_
};

}  // namespace accessory::testing
