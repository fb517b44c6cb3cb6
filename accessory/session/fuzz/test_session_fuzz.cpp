// What an accessory sends a device's test session and time sync: test
// frames (data and commands, cut into chunks of any size) through a test
// session whose frames go to the connection's test-command handler, and
// time-sync answers ('U' payloads) through the link's time-sync action.
//
// Input: a mode byte (bit 0: time sync), a chunking byte, then the bytes.
// For time sync, the first eight bytes set the outstanding request's
// timestamp, so answers can match it, and each further 25 bytes are one
// answer's payload.

#include <cstdint>
#include <cstring>
#include <vector>

#include "accessory/link/device_fsm.h"
#include "accessory/link/link.h"
#include "accessory/link/test_session.h"
#include "accessory/link/time_sync.h"
#include "accessory/session/connection_impl.h"
#include "platform/log/log.h"

using namespace accessory;

namespace {

struct Link {
    Link() {
        init.maxPacketSize = 0xFFFF;
        init.numSessionInfo = 2;
        init.sessionInfo[0] = {1, kAcp2ServiceTypeControl, 1, false};
        init.sessionInfo[1] = {3, kAcp2ServiceTypeTest, 1, false};
        block.resize(Acp2LinkGetBuffSize(8, 0xFFFF));
        link = Acp2LinkCreate(kAcp2LinkRoleDevice, nullptr, 1, &init, false, 8, 0xFFFF, block.data());
        link->packetFormat = 2;
        link->negotiatedParams = init;
        link->negotiatedParams.peerMaxPacketSize = 512;
        link->fsm->currentState = kAcp2LinkStateConnected;
    }
    ~Link() { Acp2LinkDelete(link); }
    Acp2PacketSYNData_st init{};
    std::vector<uint8_t> block;
    Acp2Link_st *link = nullptr;
};

void frames(const uint8_t *data, size_t size, size_t chunk) {
    Link l;
    Acp2TestSession_st session{};
    Acp2TestSessionCreate2(l.link, 3, 3, &Acp2ConnectionImpl::testDataHandler, &session);
    Acp2TestSessionSetMaxMessageLength(&session, 4096);
    for (size_t at = 0; at < size; at += chunk)
        Acp2TestSessionHandleRecv(&session, data + at, static_cast<uint32_t>(std::min(chunk, size - at)));
    Acp2TestSessionReset(&session);
}

void answers(const uint8_t *data, size_t size) {
    if (size < 8) return;
    Link l;
    Acp2TimeSyncStart(l.link);
    uint64_t orig = 0;
    std::memcpy(&orig, data, 8);
    l.link->timeSync->origTimestamp = orig;
    for (size_t at = 8; at + 25 <= size; at += 25) {
        Acp2Packet_st *p = Acp2PacketCreatePacket(l.link, kAcp2PacketControlCMD, 0, 0, data + at, 25, 0, false);
        if (!p) return;
        if (l.link->recvPck) Acp2PacketRelease(l.link->recvPck);
        l.link->recvPck = p;
        Acp2LinkActionHandleTimeSyncResponse(l.link->fsm, nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool setUp = [] {
        platform::log::setStderrEnabled(false);
        return true;
    }();
    (void)setUp;
    if (size < 2 || size > 0x10000) return 0;
    const uint8_t mode = data[0];
    const size_t chunk = data[1] ? data[1] : size;
    if (mode & 1)
        answers(data + 2, size - 2);
    else
        frames(data + 2, size - 2, chunk);
    return 0;
}
