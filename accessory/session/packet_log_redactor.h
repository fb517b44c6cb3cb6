#pragma once
// Decides which payload bytes of a link packet the packet log may show.
// Control-session messages that carry certificates, keys or passphrases
// keep their 6-byte header in the log and lose their parameter bytes, even
// when the message spans several packets.
//
// It follows each port's control-session byte streams (one per direction)
// from the packets the log sees: the session types come from the SYN
// payloads, message boundaries from the message headers, and the order from
// the packet sequence numbers. Whatever cannot be placed in a stream with
// certainty (the first bytes seen after the log was switched on, bytes after
// a lost or reordered packet, a session whose type is not known) is withheld
// until the next packet that starts a message.

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace accessory {

struct Acp2Packet_st;

class Acp2PacketLogRedactor {
  public:
    // A run of withheld payload bytes: offset and count.
    using Range = std::pair<uint16_t, uint16_t>;

    // True for messages whose parameters are never logged: certificates
    // (0xAA01, 0xAA11), out-of-band and LE Bluetooth pairing keys and data
    // (0x00B0–0x00B3, 0xB103–0xB106) and Wi-Fi credentials (0x5701, 0x5703).
    static bool isSecretMessageID(uint16_t msgID);

    // The payload bytes of this packet to withhold, in ascending order. dir
    // is 0 for packets the device sends, 1 for received ones. Safe from any
    // thread.
    std::vector<Range> withheldRanges(uint64_t portID, uint8_t dir, const Acp2Packet_st *packet);

    // Forgets what is known of a port.
    void forgetPort(uint64_t portID);

  private:
    struct Stream {
        enum Phase : uint8_t { Lost, Boundary, Header, Body } phase = Lost;
        uint8_t header[6] = {};
        uint8_t headerLen = 0;
        uint32_t remain = 0;
        bool secret = false;
    };
    struct Recent {
        bool valid = false;
        uint8_t seq = 0;
        uint16_t length = 0;
        uint16_t checksum = 0;
        uint8_t sessionID = 0;
        std::vector<Range> ranges;
    };
    struct Direction {
        bool seqValid = false;
        uint8_t nextSeq = 0;
        std::map<uint8_t, Stream> streams;  // by session ID
        Recent recent[16];                  // decisions for packets that may come again
        uint8_t nextRecent = 0;
    };
    struct PortState {
        std::map<uint8_t, uint8_t> serviceTypes;  // session ID -> service type, from SYN payloads
        Direction dirs[2];
    };

    static std::vector<Range> walk(Stream &stream, const uint8_t *payload, uint16_t length);
    static void remember(Direction &d, const Acp2Packet_st *packet, uint8_t sessionID, const std::vector<Range> &r);

    std::mutex mutex_;
    std::map<uint64_t, PortState> ports_;
};

}  // namespace accessory
