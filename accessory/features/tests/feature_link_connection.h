#pragma once
// A connection for the media features' tests that carries both sides of an
// update: a control session of the daemon's table, whose messages are kept,
// and a buffer session on a simulated link with the accessory's
// file-transfer side behind it. The link lives on the connection's main
// queue; the test moves it with pump(). The media library and now playing
// are made when first asked for, as the daemon's connection makes them
// (stand_in_connection.h).

#include <memory>
#include <mutex>
#include <utility>

#include "accessory/features/media_library.h"
#include "accessory/features/now_playing.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/msg_handler_table.h"
#include "accessory/session/session.h"
#include "accessory/session/tests/stand_in_connection.h"

namespace accessory::testing {

class FeatureLinkConnection : public StandInConnection {
  public:
    static constexpr uint8_t kBufferSession = 3;

    // controlVersion 0 is a connection that states none.
    static std::shared_ptr<FeatureLinkConnection> create(uint8_t bufferVersion, uint8_t controlVersion = 2,
                                                         uint32_t connectionID = 0x02000026) {
        auto c = std::shared_ptr<FeatureLinkConnection>(new FeatureLinkConnection);
        c->controlVersion_ = controlVersion;
        c->connectionID_ = connectionID;
        linkBufferSession(c, kBufferSession, bufferVersion, 512);
        c->control_ = Acp2Session::createWithConnectionSessionHandlerTable(c, 1, Acp2MsgHandlerTable());
        return c;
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
        // Now playing lets the connection go from its update queue, and the
        // sends of its last updates hold it on the main queue: both run out
        // here, so the connection and its link end with the test.
        if (nowPlaying) nowPlaying->nowPlayingInfoUpdateQ()->sync([] {});
        queue_->sync([] {});
        std::lock_guard lock(mutex_);
        manager_.reset();
    }

    // --- Acp2Connection ---
    uint8_t ControlSessionVersion() const override { return controlVersion_; }
    uint32_t ConnectionID() const override { return connectionID_; }
    std::shared_ptr<Acp2Port> port() const override { return port_; }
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

  private:
    FeatureLinkConnection() = default;
    std::shared_ptr<TestIdentityPort> port_ = std::make_shared<TestIdentityPort>();
    uint8_t controlVersion_ = 2;
    uint32_t connectionID_ = 0x02000026;
    std::shared_ptr<Acp2MediaLibrary> media_;      // mutex_
    std::shared_ptr<Acp2NowPlaying> nowPlaying_;  // mutex_
};

}  // namespace accessory::testing
