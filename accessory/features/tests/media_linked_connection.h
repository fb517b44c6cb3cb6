#pragma once
// A connection with both sides a playlist update needs: a control session
// whose sent messages are kept (the link reports each sent at once), and a
// buffer session on a link pair whose accessory side takes the transfers.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "accessory/features/media_library.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/link/tests/file_transfer_peer.h"
#include "accessory/link/tests/sim_link.h"
#include "accessory/session/file_transfer_manager.h"
#include "accessory/session/file_transfers.h"
#include "accessory/session/msg_handler_table.h"
#include "accessory/session/session.h"

namespace accessory::media_testing {

using namespace std::chrono_literals;

constexpr uint8_t kMediaBufferSession = 3;

class MediaLinkedConnection : public Acp2Connection {
  public:
    static std::shared_ptr<MediaLinkedConnection> create(uint8_t bufferVersion) {
        auto c = std::shared_ptr<MediaLinkedConnection>(new MediaLinkedConnection);
        c->queue_->sync([&] {
            test::SimLink::Options o;
            o.recordSent = false;
            o.peer.maxPacketSize = 512;
            o.peer.maxOutstanding = 64;
            o.peer.maxCumAck = 8;
            o.peer.sessions.push_back({kMediaBufferSession, kAcp2ServiceTypeBuffer, bufferVersion, false});
            c->sim = std::make_unique<test::SimLink>(o);
            c->peer = std::make_unique<test::FileTransferPeer>(c->sim->peer(), kMediaBufferSession);
            c->peer->version = bufferVersion;
            std::weak_ptr<MediaLinkedConnection> weak = c;
            c->sim->onPayload = [weak](uint8_t session, const uint8_t *p, uint32_t len) {
                if (auto self = weak.lock(); self && session == kMediaBufferSession)
                    self->ProcessBufferSessionDataLen(session, p, len);
            };
            c->sim->connect();
        });
        c->manager_ = Acp2FileTransferManager::initWithConnection(c);
        c->control_ = Acp2Session::createWithConnectionSessionHandlerTable(c, 1, Acp2MsgHandlerTable());
        return c;
    }
    ~MediaLinkedConnection() override {
        queue_->sync([&] {
            peer.reset();
            sim.reset();
        });
    }
    void tearDown() {
        shuttingDown_ = true;
        std::shared_ptr<Acp2MediaLibrary> media;
        {
            std::lock_guard lock(mutex_);
            media = std::exchange(media_, nullptr);
        }
        if (media) media->shuttingDown();
        auto m = fileTransferManager();
        queue_->sync([&] {
            if (m) m->shutDown();
        });
        if (control_) control_->shuttingDown();
        std::lock_guard lock(mutex_);
        manager_.reset();
    }

    // Runs the link and the accessory until pred holds.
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
            std::this_thread::sleep_for(1ms);  // lets the transfer queues run
        }
    }
    template <class F>
    auto onLink(F f) {
        decltype(f()) r{};
        queue_->sync([&] { r = f(); });
        return r;
    }
    // The control messages sent so far, parsed.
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
    void receive(const Acp2Message &message) {
        platform::Bytes wire(message.getRawMsgLength());
        message.generateRawMsgBuffer(wire.data());
        queue_->sync([&] {
            uint16_t used = 0;
            control_->parseAcp2MsgData(wire.data(), static_cast<uint16_t>(wire.size()), &used);
        });
    }

    std::unique_ptr<test::SimLink> sim;
    std::unique_ptr<test::FileTransferPeer> peer;

    // --- Acp2Connection ---
    int32_t serviceTypeForSessionID(uint8_t id) override {
        if (id == 1) return 0;
        const Acp2PacketSessionInfo_st *info = sim ? Acp2LinkGetSessionInfo(sim->link(), id) : nullptr;
        return info ? info->serviceType : -1;
    }
    std::shared_ptr<platform::dispatch::Queue> MainQueue() override { return queue_; }
    std::shared_ptr<Acp2Session> ControlSession() override { return control_; }
    int32_t identificationState() override { return 5; }
    int32_t authenticationState() override { return kAcp2AuthStatePassed; }
    bool hasAuthStatus() override { return true; }
    bool isMessageSentByAccessory(uint16_t) override { return true; }
    bool isMessageRcvdByAccessory(uint16_t) override { return true; }
    bool SendDataForSessionDataLen(uint8_t, const uint8_t *data, uint32_t length) override {
        std::lock_guard lock(mutex_);
        sent_.emplace_back(data, data + length);
        return true;
    }
    bool SendDataForSessionDataLenAndNotifyWithContextOnQueue(uint8_t id, const uint8_t *data, uint32_t length,
                                                              Acp2ConnectionSendCompletion notify, void *context,
                                                              std::shared_ptr<platform::dispatch::Queue> queue) override {
        SendDataForSessionDataLen(id, data, length);
        if (notify && queue) {
            auto self = shared_from_this();
            queue->async([self, notify, context] { notify(self, context); });
        }
        return true;
    }
    uint32_t ConnectionID() const override { return 0x02000078; }
    std::shared_ptr<Acp2Port> port() const override { return port_; }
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
    std::shared_ptr<Acp2MediaLibrary> MediaLibrary() override {
        std::lock_guard lock(mutex_);
        if (!media_ && !shuttingDown_)
            media_ = Acp2MediaLibrary::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
        return media_;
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
    MediaLinkedConnection() = default;
    std::shared_ptr<platform::dispatch::Queue> queue_ =
        platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.linkMainQ");
    std::shared_ptr<testing::TestIdentityPort> port_ = std::make_shared<testing::TestIdentityPort>();
    std::mutex mutex_;
    std::shared_ptr<Acp2FileTransferManager> manager_;
    std::shared_ptr<Acp2MediaLibrary> media_;
    std::shared_ptr<Acp2Session> control_;
    std::vector<platform::Bytes> sent_;
    std::atomic<bool> shuttingDown_{false};
};

}  // namespace accessory::media_testing
