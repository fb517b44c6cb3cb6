#include "accessory/session/packet_log_redactor.h"

#include <algorithm>

#include "accessory/link/packet.h"

namespace accessory {
namespace {

constexpr uint8_t kStartByte = 0x40;
constexpr size_t kMaxPorts = 64;  // more ports than this ever at once: start over, withholding more

}  // namespace

bool Acp2PacketLogRedactor::isSecretMessageID(uint16_t id) {
    return id == 0xAA01 || id == 0xAA11 || (id >= 0x00B0 && id <= 0x00B3) || (id >= 0xB103 && id <= 0xB106) ||
           id == 0x5701 || id == 0x5703;
}

void Acp2PacketLogRedactor::forgetPort(uint64_t portID) {
    std::lock_guard lock(mutex_);
    ports_.erase(portID);
}

std::vector<Acp2PacketLogRedactor::Range> Acp2PacketLogRedactor::walk(Stream &s, const uint8_t *p, uint16_t len) {
    std::vector<Range> ranges;
    auto withhold = [&](uint16_t from, uint16_t to) {
        if (to <= from) return;
        if (!ranges.empty() && ranges.back().first + ranges.back().second == from)
            ranges.back().second = static_cast<uint16_t>(ranges.back().second + (to - from));
        else
            ranges.emplace_back(from, static_cast<uint16_t>(to - from));
    };
    uint16_t i = 0;
    while (i < len) {
        switch (s.phase) {
            case Stream::Lost:
                // Only a packet that starts a message puts the stream back in step.
                if (i == 0 && len >= 2 && p[0] == kStartByte && p[1] == kStartByte) {
                    s.phase = Stream::Header;
                    s.headerLen = 0;
                } else {
                    withhold(i, len);
                    i = len;
                }
                break;
            case Stream::Boundary:
                if (p[i] == kStartByte) {
                    s.phase = Stream::Header;
                    s.headerLen = 0;
                } else {
                    s.phase = Stream::Lost;
                    withhold(i, len);
                    i = len;
                }
                break;
            case Stream::Header: {
                uint8_t b = p[i];
                if (s.headerLen < 2 && b != kStartByte) {
                    s.phase = Stream::Lost;
                    withhold(i, len);
                    i = len;
                    break;
                }
                s.header[s.headerLen++] = b;
                ++i;
                if (s.headerLen < 6) break;
                uint32_t msgLen = static_cast<uint32_t>(s.header[2]) << 8 | s.header[3];
                uint16_t msgID = static_cast<uint16_t>(s.header[4] << 8 | s.header[5]);
                if (msgLen < 6) {
                    s.phase = Stream::Lost;
                    withhold(i, len);
                    i = len;
                    break;
                }
                s.remain = msgLen - 6;
                s.secret = isSecretMessageID(msgID);
                s.phase = s.remain ? Stream::Body : Stream::Boundary;
                break;
            }
            case Stream::Body: {
                uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(s.remain, static_cast<uint32_t>(len - i)));
                if (s.secret) withhold(i, static_cast<uint16_t>(i + n));
                i = static_cast<uint16_t>(i + n);
                s.remain -= n;
                if (s.remain == 0) s.phase = Stream::Boundary;
                break;
            }
        }
    }
    return ranges;
}

void Acp2PacketLogRedactor::remember(Direction &d, const Acp2Packet_st *packet, uint8_t sessionID,
                                     const std::vector<Range> &ranges) {
    Recent &r = d.recent[d.nextRecent];
    d.nextRecent = static_cast<uint8_t>((d.nextRecent + 1) % std::size(d.recent));
    r.valid = true;
    r.seq = Acp2PacketGetSeq(packet);
    r.length = packet->dataLen;
    r.checksum = Acp2PacketGetPayloadChecksum(packet);
    r.sessionID = sessionID;
    r.ranges = ranges;
}

std::vector<Acp2PacketLogRedactor::Range> Acp2PacketLogRedactor::withheldRanges(uint64_t portID, uint8_t dir,
                                                                                const Acp2Packet_st *packet) {
    if (!packet || packet->isAcp1Frame || dir > 1 || !packet->pckData.hdr) return {};
    std::lock_guard lock(mutex_);
    if (ports_.size() >= kMaxPorts && !ports_.count(portID)) ports_.clear();
    PortState &port = ports_[portID];

    const uint8_t control = Acp2PacketGetControl(packet);
    const uint8_t *payload = packet->pckData.data;
    const uint16_t length = payload ? packet->dataLen : 0;

    if (control & (kAcp2PacketControlSYN | kAcp2PacketControlRST)) {
        // A new negotiation: the sessions may change and both streams restart.
        if ((control & kAcp2PacketControlSYN) && length > 0) {
            Acp2PacketSYNData_st syn{};
            Acp2PacketParseSYNData(payload, length, &syn);
            if (syn.numSessionInfo > 0) {
                port.serviceTypes.clear();
                for (uint8_t i = 0; i < std::min<uint8_t>(syn.numSessionInfo, kAcp2SYNMaxSessions); ++i)
                    port.serviceTypes[syn.sessionInfo[i].sessionID] = syn.sessionInfo[i].serviceType;
            }
        }
        port.dirs[0] = Direction{};
        port.dirs[1] = Direction{};
        return {};
    }
    if ((control & (kAcp2PacketControlEAK | kAcp2PacketControlSUS | kAcp2PacketControlCMD)) || length == 0) return {};

    Direction &d = port.dirs[dir];
    const uint8_t sessionID = Acp2PacketGetSessionID(packet);
    const uint8_t seq = Acp2PacketGetSeq(packet);
    auto type = port.serviceTypes.find(sessionID);
    const bool tracked = type == port.serviceTypes.end() || type->second == kAcp2ServiceTypeControl;
    const bool inOrder = !d.seqValid || seq == d.nextSeq;
    const bool ahead = d.seqValid && static_cast<int8_t>(seq - d.nextSeq) > 0;

    if (!inOrder) {
        for (const Recent &r : d.recent)
            if (r.valid && r.seq == seq && r.length == length && r.sessionID == sessionID &&
                r.checksum == Acp2PacketGetPayloadChecksum(packet))
                return tracked ? r.ranges : std::vector<Range>{};
        if (ahead) {
            // Packets were missed, of any session: no stream knows where it is.
            for (auto &[id, stream] : d.streams) stream.phase = Stream::Lost;
        } else if (tracked) {
            // A late packet, not seen before: judged on its own bytes.
            Stream scratch;
            return walk(scratch, payload, length);
        } else {
            return {};
        }
    }
    d.seqValid = true;
    d.nextSeq = static_cast<uint8_t>(seq + 1);
    if (!tracked) return {};
    std::vector<Range> ranges = walk(d.streams[sessionID], payload, length);
    remember(d, packet, sessionID, ranges);
    return ranges;
}

}  // namespace accessory
