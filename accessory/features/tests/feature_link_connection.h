#pragma once
// A connection for the media features' tests that carries both sides of an
// update: a control session of the daemon's table, whose messages are kept,
// and a buffer session on a simulated link with the accessory's
// file-transfer side behind it. The link lives on the connection's main
// queue; the test moves it with pump(). The media library and now playing
// are made when first asked for, as the daemon's connection makes them.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "accessory/features/media_library.h"
#include "accessory/features/now_playing.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/link/tests/file_transfer_peer.h"
#include "accessory/link/tests/sim_link.h"
#include "accessory/session/connection.h"
#include "accessory/session/file_transfer_manager.h"
#include "accessory/session/msg_handler_table.h"
#include "accessory/session/session.h"
#include "platform/dispatch/queue.h"

namespace accessory::testing {

class FeatureLinkConnection : public Acp2Connection {
  public:
    static constexpr uint8_t kBufferSession = 3;

    // controlVersion 0 is a connection that states none.
    static std::shared_ptr<FeatureLinkConnection> create(uint8_t bufferVersion, uint8_t controlVersion = 2,
                                                         uint32_t connectionID = 0x02000026) {
        auto c = std::shared_ptr<FeatureLinkConnection>(new FeatureLinkConnection);
        c->controlVersion_ = controlVersion;
        c->connectionID_ = connectionID;
        c->queue_->sync([&] {
            test::SimLink::Options o;
            o.recordSent = false;
            o.peer.maxPacketSize = 512;
            o.peer.maxOutstanding = 64;
            o.peer.maxCumAck = 8;
            o.peer.sessions.push_back({kBufferSession, kAcp2ServiceTypeBuffer, bufferVersion, false});
            c->sim = std::make_unique<test::SimLink>(o);
            c->peer = std::make_unique<test::FileTransferPeer>(c->sim->peer(), kBufferSession);
            c->peer->version = bufferVersion;
            std::weak_ptr<FeatureLinkConnection> weak = c;
            c->sim->onPayload = [weak](uint8_t session, const uint8_t *p, uint32_t len) {
                if (auto self = weak.lock(); self && session == kBufferSession)
                    self->ProcessBufferSessionDataLen(session, p, len);
            };
            c->connected = c->sim->connect();
        });
        c->manager_ = Acp2FileTransferManager::initWithConnection(c);
        c->control_ = Acp2Session::createWithConnectionSessionHandlerTable(c, 1, Acp2MsgHandlerTable());
        return c;
    }
    ~FeatureLinkConnection() override {
        queue_->sync([&] {
            peer.reset();
            sim.reset();
        });
    }

    // The connection's teardown: the media library, the transfers, now
    // playing, the control session.
    void tearDown() {
        std::shared_ptr<Acp2MediaLibrary> media;
        std::shared_ptr<Acp2NowPlaying> nowPlaying;
        {
            std::lock_guard lock(mutex_);
            shuttingDown_ = true;
            media = std::exchange(media_, nullptr);
            nowPlaying = std::exchange(nowPlaying_, nullptr);
        }
        if (media) media->shuttingDown();
        auto m = fileTransferManager();
        queue_->sync([&] {
            if (m) m->shutDown();
        });
        if (nowPlaying) nowPlaying->shuttingDown();
        if (control_) control_->shuttingDown();
        std::lock_guard lock(mutex_);
        manager_.reset();
    }

    // Runs the link and the accessory until pred holds.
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
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the feature's queues run meanwhile
        }
    }
    template <class F>
    auto onLink(F f) {
        decltype(f()) r{};
        queue_->sync([&] { r = f(); });
        return r;
    }
    void onMainQueue(const std::function<void()> &work) { queue_->sync(work); }

    // Control-session messages sent so far, parsed.
    std::vector<std::shared_ptr<Acp2Message>> sent() {
        queue_->sync([] {});
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<Acp2Message>> out;
        for (const auto &b : sent_) {
            auto m = std::make_shared<Acp2Message>();
            uint16_t used = 0;
            if (m->parseMsgBuffer(0, b.data(), static_cast<uint16_t>(b.size()), &used) == 0) out.push_back(m);
        }
        return out;
    }
    // A control message from the accessory.
    void receive(const Acp2Message &message) {
        platform::Bytes wire(message.getRawMsgLength());
        message.generateRawMsgBuffer(wire.data());
        queue_->sync([&] {
            uint16_t used = 0;
            control_->parseAcp2MsgData(wire.data(), static_cast<uint16_t>(wire.size()), &used);
        });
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

    std::unique_ptr<test::SimLink> sim;
    std::unique_ptr<test::FileTransferPeer> peer;
    bool connected = false;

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
    uint8_t ControlSessionVersion() const override { return controlVersion_; }
    bool SendDataForSessionDataLen(uint8_t, const uint8_t *data, uint32_t length) override {
        std::lock_guard lock(mutex_);
        sent_.emplace_back(data, data + length);
        return true;
    }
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
    uint32_t ConnectionID() const override { return connectionID_; }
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
    std::shared_ptr<Acp2NowPlaying> NowPlaying() override {
        std::lock_guard lock(mutex_);
        if (!nowPlaying_ && !shuttingDown_)
            nowPlaying_ = Acp2NowPlaying::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
        return nowPlaying_;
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
    FeatureLinkConnection() = default;
    std::shared_ptr<platform::dispatch::Queue> queue_ =
        platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.linkMainQ");
    std::mutex mutex_;
    std::shared_ptr<Acp2FileTransferManager> manager_;
    std::shared_ptr<Acp2Session> control_;
    std::shared_ptr<TestIdentityPort> port_ = std::make_shared<TestIdentityPort>();
    uint8_t controlVersion_ = 2;
    uint32_t connectionID_ = 0x02000026;
    std::shared_ptr<Acp2MediaLibrary> media_;
    std::shared_ptr<Acp2NowPlaying> nowPlaying_;
    std::vector<platform::Bytes> sent_;
    bool holding_ = false;
    std::vector<std::function<void()>> held_;
    std::atomic<bool> shuttingDown_{false};
};

}  // namespace accessory::testing
