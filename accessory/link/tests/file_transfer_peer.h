#pragma once
// The accessory's side of file transfers, for tests: it takes what the
// device sends on the buffer session (answering Setup with Start and the
// last packet with Success, unless told otherwise) and sends transfers of
// its own to the device. It speaks through a LinkPeer.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "accessory/link/tests/link_peer.h"

namespace accessory::test {

struct PeerIncoming {
    uint64_t totalSize = 0;
    Bytes setup;                  // the whole Setup datagram
    Bytes data;                   // data bytes in order
    std::vector<uint8_t> flags;   // byte 1 of each data datagram
    std::vector<uint8_t> controls;  // control datagram types from the device, in order
    bool finished = false;        // last packet seen
};

struct PeerOutgoing {
    Bytes data;
    size_t chunk = 0;  // data bytes per datagram (0: as large as a packet allows)
    bool started = false;
    bool sent = false;
    std::vector<uint8_t> controls;  // control datagram types from the device, in order
};

class FileTransferPeer {
  public:
    enum class LastReply { Success, Failure, None };

    FileTransferPeer(LinkPeer &peer, uint8_t session);

    // Device-to-accessory transfers by buffer ID.
    std::map<uint8_t, PeerIncoming> incoming;
    LastReply lastReply = LastReply::Success;
    bool answerSetup = true;
    // Sends Pause after this many data packets of a transfer (0: never).
    int pauseAfter = 0;

    // Accessory-to-device transfers: Setup now, data once the device starts.
    // Version 2 Setups carry the type and its raw type data.
    void sendTransfer(uint8_t bufferID, Bytes data, uint16_t type = 0xFFFF, Bytes typeData = {}, size_t chunk = 0,
                      std::optional<uint64_t> announcedSize = std::nullopt);
    std::map<uint8_t, PeerOutgoing> outgoing;

    void sendControl(uint8_t bufferID, uint8_t type);
    void sendRaw(const Bytes &datagram) { peer_.send(session_, datagram); }

    uint8_t version = 1;  // of the buffer session, for the Setups it writes

  private:
    void onDatagram(const Bytes &d);
    void sendData(uint8_t bufferID);

    LinkPeer &peer_;
    uint8_t session_;
};

}  // namespace accessory::test
