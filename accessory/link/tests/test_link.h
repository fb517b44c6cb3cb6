#pragma once
// A bare link block for tests that only need packets, pools and lists.

#include <vector>

#include "accessory/link/link.h"
#include "accessory/link/tests/link_peer.h"

namespace accessory::test {

struct TestLink {
    explicit TestLink(uint16_t maxPacketSize = 0xFFFF, uint8_t packetFormat = 1, uint8_t atOnce = 8) {
        init = PortInitParams();
        init.maxPacketSize = maxPacketSize;
        block.resize(Acp2LinkGetBuffSize(atOnce, maxPacketSize));
        link = Acp2LinkCreate(kAcp2LinkRoleDevice, nullptr, 1, &init, false, atOnce, 0xFFFF, block.data());
        link->packetFormat = packetFormat;
        // Let send packets be as large as the tests ask.
        link->negotiatedParams.peerMaxPacketSize = 0xFFFF;
    }
    ~TestLink() { Acp2LinkDelete(link); }
    TestLink(const TestLink &) = delete;
    TestLink &operator=(const TestLink &) = delete;

    Acp2PacketSYNData_st init;
    std::vector<uint8_t> block;
    Acp2Link_st *link;
};

inline Bytes BytesOf(Acp2Packet_st *p) {
    const uint8_t *b = Acp2PacketGenerateBuffer(p);
    return Bytes(b, b + p->bufferLen);
}

}  // namespace accessory::test
