// Link commands: short CMD packets whose first payload byte names the
// command ('T' time-sync request, 'U' time-sync response). They carry the
// link's sentSeq unchanged and are never retransmitted.

#include "accessory/link/device_fsm.h"
#include "accessory/link/link.h"
#include "accessory/link/link_log.h"

namespace accessory {

bool Acp2LinkProcessInOrderPacketCMD(Acp2Link_st *link, Acp2Packet_st *packet) {
    // Commands exist from link version 2 on; before negotiation they are invalid.
    if (link->packetFormat == 1 || packet->dataLen == 0) return false;
    link->recvSeq = Acp2PacketGetSeq(packet);
    link->bRecvSeqValid = 1;
    switch (packet->pckData.data[0]) {
        case kAcp2LinkCommandTimeSyncResponse:
            Acp2FSMHandleEvent(link->fsm, kAcp2LinkFSMEventRecvTimeSyncResponse);
            return true;
        case kAcp2LinkCommandTimeSyncRequest:
            Acp2FSMHandleEvent(link->fsm, kAcp2LinkFSMEventRecvTimeSyncRequest);
            return true;
        default:
            Acp2LogError("%s:%d %s: Unsupported control packet type=%d\n", __func__, __LINE__, "Device",
                         packet->pckData.data[0]);
            return false;
    }
}

}  // namespace accessory
