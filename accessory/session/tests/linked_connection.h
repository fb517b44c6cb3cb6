#pragma once
// A connection for file-transfer tests and benchmarks, standing where the
// daemon's stands: its link (a link pair with the accessory's side of the
// buffer session) lives on its main queue, and buffer-session payloads
// reach its Acp2FileTransferManager by buffer ID.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "accessory/link/tests/file_transfer_peer.h"
#include "accessory/link/tests/sim_link.h"
#include "accessory/session/connection.h"
#include "accessory/session/file_transfer_manager.h"
#include "accessory/session/file_transfers.h"
#include "platform/dispatch/queue.h"

namespace accessory::testing {

using namespace std::chrono_literals;

constexpr uint8_t kLinkedBufferSession = 3;

// A connection standing where the daemon's stands: its link lives on its
// main queue, buffer-session payloads reach the manager by buffer ID.
class LinkedConnection : public Acp2Connection {
  public:
    static std::shared_ptr<LinkedConnection> create(uint8_t bufferVersion = 1, uint16_t peerPacketSize = 512) {
        auto c = std::shared_ptr<LinkedConnection>(new LinkedConnection);
        c->queue_->sync([&] {
            test::SimLink::Options o;
            o.recordSent = false;
            o.peer.maxPacketSize = peerPacketSize;
            o.peer.maxOutstanding = 64;
            o.peer.maxCumAck = 8;
            o.peer.sessions.push_back({kLinkedBufferSession, kAcp2ServiceTypeBuffer, bufferVersion, false});
            c->sim = std::make_unique<test::SimLink>(o);
            c->peer = std::make_unique<test::FileTransferPeer>(c->sim->peer(), kLinkedBufferSession);
            c->peer->version = bufferVersion;
            std::weak_ptr<LinkedConnection> weak = c;
            c->sim->onPayload = [weak](uint8_t session, const uint8_t *p, uint32_t len) {
                if (auto self = weak.lock(); self && session == kLinkedBufferSession)
                    self->ProcessBufferSessionDataLen(session, p, len);
            };
            c->connected = c->sim->connect();
        });
        c->manager_ = Acp2FileTransferManager::initWithConnection(c);
        return c;
    }
    ~LinkedConnection() override {
        queue_->sync([&] {
            peer.reset();
            sim.reset();
        });
    }
    // Shuts the manager down and the link with it, as the daemon's teardown does.
    void tearDown() {
        shuttingDown_ = true;
        auto m = fileTransferManager();
        queue_->sync([&] {
            if (m) m->shutDown();
        });
        std::lock_guard lock(managerMutex_);
        manager_.reset();
    }

    // Runs the link and the accessory (timers included) until pred holds.
    bool pump(const std::function<bool()> &pred, std::chrono::seconds limit = 20s) {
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
            std::this_thread::sleep_for(1ms);  // lets the delegate and timer queues run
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
        const Acp2PacketSessionInfo_st *info = sim ? Acp2LinkGetSessionInfo(sim->link(), id) : nullptr;
        return info ? info->serviceType : -1;
    }
    std::shared_ptr<platform::dispatch::Queue> MainQueue() override { return queue_; }
    std::shared_ptr<Acp2Session> ControlSession() override { return nullptr; }
    int32_t identificationState() override { return 5; }
    int32_t authenticationState() override { return 4; }
    bool hasAuthStatus() override { return true; }
    bool isMessageSentByAccessory(uint16_t) override { return true; }
    bool isMessageRcvdByAccessory(uint16_t) override { return true; }
    bool SendDataForSessionDataLen(uint8_t, const uint8_t *, uint32_t) override { return false; }
    bool SendDataForSessionDataLenAndNotifyWithContextOnQueue(uint8_t, const uint8_t *, uint32_t,
                                                              Acp2ConnectionSendCompletion, void *,
                                                              std::shared_ptr<platform::dispatch::Queue>) override {
        return false;
    }
    uint32_t ConnectionID() const override { return 0x02000077; }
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
        std::lock_guard lock(managerMutex_);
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

  private:
    LinkedConnection() = default;
    std::shared_ptr<platform::dispatch::Queue> queue_ = platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.linkMainQ");
    std::mutex managerMutex_;
    std::shared_ptr<Acp2FileTransferManager> manager_;
    std::atomic<bool> shuttingDown_{false};
};

}  // namespace accessory::testing
