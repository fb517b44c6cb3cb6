#pragma once
// A connection for file-transfer tests and benchmarks, standing where the
// daemon's stands: its link (a link pair with the accessory's side of the
// buffer session) lives on its main queue, and buffer-session payloads
// reach its Acp2FileTransferManager by buffer ID (stand_in_connection.h).

#include <memory>

#include "accessory/session/tests/stand_in_connection.h"

namespace accessory::testing {

using namespace std::chrono_literals;

constexpr uint8_t kLinkedBufferSession = 3;

// A connection standing where the daemon's stands: its link lives on its
// main queue, buffer-session payloads reach the manager by buffer ID. It
// has no control session and sends nothing on one.
class LinkedConnection : public StandInConnection {
  public:
    static std::shared_ptr<LinkedConnection> create(uint8_t bufferVersion = 1, uint16_t peerPacketSize = 512) {
        auto c = std::shared_ptr<LinkedConnection>(new LinkedConnection);
        linkBufferSession(c, kLinkedBufferSession, bufferVersion, peerPacketSize);
        return c;
    }
    // Shuts the manager down and the link with it, as the daemon's teardown does.
    void tearDown() {
        shuttingDown_ = true;
        shutDownFileTransfers();
    }

    // --- Acp2Connection ---
    bool SendDataForSessionDataLen(uint8_t, const uint8_t *, uint32_t) override { return false; }
    bool SendDataForSessionDataLenAndNotifyWithContextOnQueue(uint8_t, const uint8_t *, uint32_t,
                                                              Acp2ConnectionSendCompletion, void *,
                                                              std::shared_ptr<platform::dispatch::Queue>) override {
        return false;
    }
    uint32_t ConnectionID() const override { return 0x02000077; }

  private:
    LinkedConnection() = default;
};

}  // namespace accessory::testing
