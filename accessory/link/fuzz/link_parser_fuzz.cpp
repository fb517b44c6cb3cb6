// Accessory bytes through the link's byte-stream parser, in chunks of any
// size, in every parser mode and both checksum types. Whatever the parser
// completes must be consistent with its own buffer, pass its checksums, and
// survive the SYN reader, the EAK list and the device link's receive path.
//
// Input: a flags byte, a chunking seed, then either raw bytes or (flag 0x80)
// records that are assembled into a stream: a record byte r < 0x80 is a
// packet with r payload bytes, built with valid checksums from the four
// header bytes (control, seq, ack, session) and the payload that follow;
// r >= 0x80 copies r & 0x7F raw bytes. With flag 0x08 a packet's ack is
// taken relative to the device's last sent sequence, so inputs can answer
// the device whatever sequence it started from.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "accessory/link/link_platform.h"
#include "accessory/link/run_loop.h"
#include "platform/log/log.h"

using namespace accessory;

namespace {

// What the platform hooks record in place of a real event loop: a requested run and the one armed
// timer. timer, fired and armedAt are read only while armed is set.
struct Owner {
    bool runPending = false;
    bool armed = false;
    uint32_t armedAt = 0;
    Acp2Timer_st *timer = nullptr;
    void (*fired)(Acp2Timer_st *, uint32_t) = nullptr;
};

// Goes from the link through its run loop to the Owner. The writer link is created without a run
// loop, so it yields null here and the timer hooks below leave the Owner alone.
Owner *ownerOf(Acp2Link_st *link) {
    auto *rl = link ? static_cast<Acp2LinkRunLoop_st *>(link->context) : nullptr;
    return rl ? static_cast<Owner *>(rl->context) : nullptr;
}

// Nothing is transmitted, but the packet is still serialised so that code runs on the device's
// replies too.
int send(Acp2Link_st *, Acp2Packet_st *packet) {
    Acp2PacketGenerateBuffer(packet);
    return 0;
}

const Acp2LinkPlatform_st kHooks = {
    send,
    send,
    nullptr,
    nullptr,
    nullptr,
    [](Acp2LinkRunLoop_st *rl, Acp2Packet_st *p, Acp2PacketSYNData_st *params) {
        // A packet is processed at once. A bare signal is only noted and left to drain, so a
        // signal raised from inside a run does not recurse.
        if (p) Acp2LinkRunLoopRunOnce(rl, p, params);
        else static_cast<Owner *>(rl->context)->runPending = true;
    },
    nullptr,
    nullptr,
    nullptr,
    [](Acp2Timer_st *t, uint32_t ms, void (*fired)(Acp2Timer_st *, uint32_t)) {
        Owner *o = ownerOf(static_cast<Acp2Link_st *>(t->context));
        if (!o) return false;
        o->armed = true;
        // Stored as an absolute time, which the entry point later passes to the callback as the
        // current time without waiting for it.
        o->armedAt = Acp2TimeGetCurrentTimeMs() + ms;
        o->timer = t;
        o->fired = fired;
        return true;
    },
    [](Acp2Timer_st *t) {
        if (Owner *o = ownerOf(static_cast<Acp2Link_st *>(t->context))) o->armed = false;
    },
    [](Acp2Timer_st *t) {
        if (Owner *o = ownerOf(static_cast<Acp2Link_st *>(t->context))) o->armed = false;
    },
};

// Wide limits, so that few inputs are turned away for size alone. The window of 127 and the packet
// size of 0xFFFF match the arguments given to Acp2LinkRunLoopCreateDevice.
Acp2PacketSYNData_st portParams() {
    Acp2PacketSYNData_st p{};
    p.version = 3;
    p.maxOutstandingPackets = 127;
    p.maxRetransmissions = 30;
    p.maxCumAck = 127;
    p.maxPacketSize = 0xFFFF;
    p.retransmitTimeout = 0xFFFF;
    p.cumAckTimeout = 0x7FFF;
    p.peerMaxPacketSize = 0xFFFF;
    p.maxSessVer[0] = p.maxSessVer[1] = 2;
    p.maxSessVer[2] = p.maxSessVer[3] = 1;
    return p;
}

// Aborts by itself rather than through an assert macro, so a broken rule ends the run with its
// reason on stderr in any build type.
void check(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "link parser: %s\n", what);
    std::abort();
}

void drain(Acp2LinkRunLoop_st *rl, Owner &o) {
    // The flag is cleared before the run, so a signal raised during it causes another round. The
    // bound of 100 stops a link that keeps signalling itself from hanging the input.
    for (int i = 0; i < 100 && o.runPending; ++i) {
        o.runPending = false;
        Acp2LinkRunLoopRunOnce(rl, nullptr, nullptr);
    }
}

// Takes a packet the parser reports as complete. Older-protocol frames have their own layout and
// leave early; the checks after that branch rely on the packet header and checksum fields.
void inspect(Acp2Link_st *link, Acp2Packet_st *p) {
    check(p->bufferLen <= p->bufferSize, "stored more than the buffer holds");
    if (p->isAcp1Frame) {
        check(p->parseState >= kAcp2PacketParseStateAcp1Detect && p->parseState <= kAcp2PacketParseStateAcp1Other,
              "older-protocol frame with a packet state");
        (void)Acp2PacketGetAcp1Lingo(p);
        (void)Acp2PacketGetAcp1CommandID(p);
        const uint8_t *payload = Acp2PacketGetAcp1Payload(p);
        uint16_t n = Acp2PacketGetAcp1PayloadLen(p);
        check(!payload || payload + n <= p->pckData.hdr + p->bufferLen, "older-protocol payload outside the frame");
        return;
    }
    uint8_t hdr = Acp2PacketGetHeaderLen(p);
    check(p->packetLen >= hdr && p->packetLen <= p->bufferSize, "packet length outside its bounds");
    check(p->pckData.data + p->dataLen <= p->pckData.hdr + p->bufferSize, "payload outside the buffer");
    uint8_t type = p->checksumType;
    // Both sums are recomputed with the packet's own checksum type, so a packet reported complete
    // without its sums having matched is caught here.
    uint16_t headerSum = Acp2PacketCalcChecksum(p->pckData.hdr, 8, type);
    check(Acp2PacketGetHeaderChecksum(p) == headerSum, "header checksum not verified");
    if (p->dataLen) {
        check(Acp2PacketCalcChecksum(p->pckData.data, p->dataLen, type) == p->payloadChecksum,
              "payload checksum not verified");
    }
    uint8_t control = Acp2PacketGetControl(p);
    if (control & kAcp2PacketControlSYN) {
        Acp2PacketSYNData_st params{};
        // Nothing here asks whether the SYN payload was well formed: the count limits must hold
        // for a malformed one as well, since later code indexes fixed arrays with them.
        Acp2PacketParseSYNData(p->pckData.data, p->dataLen, &params);
        check(params.numSessionInfo <= kAcp2SYNMaxSessions && params.linkCmdCnt <= kAcp2SYNMaxLinkCommands,
              "SYN reader kept too much");
        Acp2PacketSYNData_st fixed = params;
        Acp2LinkFixSynParams(link, &fixed);
        check(fixed.numSessionInfo <= kAcp2SYNMaxSessions, "correction made too many sessions");
    }
    if ((control & kAcp2PacketControlEAK) && p->dataLen) {
        uint8_t *list = nullptr;
        // The packet's own sequence, cut to 7 bits, serves as the last acknowledged one, which
        // gives varied distances: 0x85 becomes 5. The list comes from the link's general pool and
        // has to go back there.
        uint16_t n = Acp2PacketGetMissingSeqList(p, Acp2PacketGetSeq(p) & 0x7F, &list);
        check(n <= 127, "missing list longer than any window");
        if (list) Acp2BuffPoolReturn(link->generalPool, list);
    }
}

struct Feeder {
    Acp2LinkRunLoop_st *rl;
    Acp2Link_st *link;
    Owner *owner;
    uint8_t mode;
    uint32_t maxLen;
    bool drive;
    uint32_t chunkSeed;
    // A packet still being parsed. It survives between feed calls, so a packet may span records;
    // the entry point releases what is left at the end.
    Acp2Packet_st *p = nullptr;

    void feed(const uint8_t *data, size_t size);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static const bool quiet = (platform::log::setStderrEnabled(false), true);  // refused input is logged a lot
    (void)quiet;
    Acp2LinkSetPlatform(&kHooks);
    const uint8_t flags = data[0];
    const uint8_t format = (flags & 0x10) ? 2 : 1;
    const bool drive = (flags & 0x20) != 0;  // through the device link too
    // Steps over the flags and the seed. The seed is still read below as data[-1].
    data += 2;
    size -= 2;

    // Static because the link keeps a pointer to these parameters instead of copying them only
    // once.
    static const Acp2PacketSYNData_st init = portParams();
    Owner owner;
    std::vector<uint8_t> block(Acp2LinkRunLoopGetBuffSize(127, 0xFFFF));
    Acp2LinkRunLoop_st *rl = Acp2LinkRunLoopCreateDevice(&init, &owner, 1, false, 127, 0xFFFF, block.data());
    Acp2Link_st *link = rl->link;
    Acp2LinkRunLoopAttach(rl);
    drain(rl, owner);
    // When driven, the device link settles its format itself; otherwise the input picks it.
    if (!drive) link->packetFormat = format;
    // The mode comes from the whole flags byte, so it varies together with the flag bits: 0x85 is
    // 133, and 133 % 3 gives mode 1. Setting the lowest bit of the seed keeps it from being zero.
    Feeder f{rl, link, &owner, static_cast<uint8_t>(flags % 3), (flags & 0x40) ? 0u : 0xFFFFu, drive,
             static_cast<uint32_t>(data[-1]) | 1u};

    if (!(flags & 0x80)) {
        f.feed(data, size);
    } else {
        // The writer packs like the device would parse: same format, now.
        std::vector<uint8_t> writerBlock(Acp2LinkGetBuffSize(4, 0xFFFF));
        Acp2Link_st *writer = Acp2LinkCreate(kAcp2LinkRoleDevice, nullptr, 1, &init, false, 4, 0xFFFF, writerBlock.data());
        writer->negotiatedParams.peerMaxPacketSize = 0xFFFF;
        for (size_t at = 0; at < size;) {
            uint8_t r = data[at++];
            if (r & 0x80) {
                size_t n = r & 0x7F;
                if (n > size - at) n = size - at;
                f.feed(data + at, n);
                at += n;
                continue;
            }
            // A packet record needs its four header bytes and the full payload, so r = 0x10 needs
            // 20 bytes. A short one ends the input.
            if (size - at < 4u + r) break;
            const uint8_t *h = data + at;
            // The sum wraps at 256 like the sequence numbers: a last sent sequence of 200 and an
            // input byte of 100 give ack 44.
            uint8_t ack = (flags & 0x08) ? static_cast<uint8_t>(link->sentSeq + h[2]) : h[2];
            // Copied again for each packet, because the packets fed so far may have made the
            // driven device change its format.
            writer->packetFormat = link->packetFormat;
            Acp2Packet_st *w = Acp2PacketCreatePacket(writer, h[0], h[1], ack, h + 4, r, h[3], true);
            at += 4u + r;
            if (!w) continue;
            const uint8_t *bytes = Acp2PacketGenerateBuffer(w);
            // The bytes belong to the packet, so they are copied before it is released.
            std::vector<uint8_t> copy(bytes, bytes + w->bufferLen);
            Acp2PacketRelease(w);
            f.feed(copy.data(), copy.size());
        }
        Acp2LinkDelete(writer);
    }

    // A half-parsed packet belongs to the link, so it goes before the run loop and its link are
    // deleted.
    if (f.p) Acp2PacketRelease(f.p);
    // Lets timeouts act on the state the input left behind. armed is cleared first so a re-arm by
    // the callback is noticed; three rounds bound a timer that keeps re-arming.
    for (int i = 0; drive && i < 3 && owner.armed; ++i) {
        owner.armed = false;
        owner.fired(owner.timer, owner.armedAt);
        drain(rl, owner);
    }
    Acp2LinkRunLoopDelete(rl);
    return 0;
}

namespace {

void Feeder::feed(const uint8_t *data, size_t size) {
    Owner &owner = *this->owner;
    for (size_t at = 0; at < size;) {
        // A linear congruential step makes the chunk sizes, 1 to 97 bytes, repeatable for a given
        // input. A seed of 1 becomes 1103527590, whose upper half 16838 leaves 57 modulo 97, so
        // the chunk is 58 bytes.
        chunkSeed = chunkSeed * 1103515245u + 12345u;
        size_t n = 1 + (chunkSeed >> 16) % 97;
        if (n > size - at) n = size - at;
        // One chunk can finish a packet and begin the next, so the remainder is offered to a fresh
        // packet.
        for (size_t used = 0; used < n;) {
            if (!p) p = Acp2PacketCreateRecvPacket(link);
            uint8_t detect = 0;
            uint32_t errors = 0, starts = 0;
            uint32_t got = Acp2PacketParseBuffer(data + at + used, static_cast<uint32_t>(n - used), p, maxLen, &detect,
                                                 &errors, &starts, mode);
            check(got <= n - used, "consumed more than offered");
            used += got;
            if (p->parseState < kAcp2PacketParseStateComplete) {
                // An unfinished packet must have taken the whole chunk. Stopping short would
                // otherwise make this loop offer the same bytes forever.
                check(used == n, "stopped early without a complete packet");
                continue;
            }
            inspect(link, p);
            // Inspection comes first, while the packet is as the parser left it; the link may
            // change it. The feeder's reference is held until the resulting runs are done.
            if (drive) {
                Acp2LinkRunLoopProcessPacket(rl, p);
                drain(rl, owner);
            }
            Acp2PacketRelease(p);
            p = nullptr;
        }
        at += n;
    }
}

}  // namespace
