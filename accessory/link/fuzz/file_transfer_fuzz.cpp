// Accessory datagrams on the buffer session into one file transfer, mixed
// with the owner's own calls. Whatever arrives, the transfer never writes
// outside its buffer, never keeps more than it announced, and always cleans
// up.
//
// Input: a flags byte (0x01 session version 2, 0x02 stream, 0x04 the owner
// frees the buffer it is offered, 0x08 the transfer starts as a sender,
// 0x10 datagrams keep their own first byte), then records: r < 0xF0 is a
// datagram of r bytes (its first byte set to the transfer's buffer ID
// unless 0x10), 0xF0 cancel, 0xF1 resume, 0xF2 success, 0xF3 the link's
// send queues emptied, 0xF4 a time-out check, 0xF5 cleanup.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "accessory/link/file_transfer.h"
#include "accessory/link/list_array.h"
#include "platform/base/assert.h"
#include "platform/log/log.h"

using namespace accessory;

namespace {

struct Owner {
    bool freeOffered = false;
    int offers = 0;
};

bool gotCB(Acp2FileTransfer_st *x, void *ui) {
    auto *o = static_cast<Owner *>(ui);
    ++o->offers;
    if (x->pBuffer) PLATFORM_ASSERT(x->buffSentSize <= x->buffSize);
    return o->freeOffered;
}

void check(const Acp2FileTransfer_st &x) {
    if (x.pBuffer) PLATFORM_ASSERT(x.buffSentSize <= x.buffSize);
    if (x.pBuffer) PLATFORM_ASSERT(x.pCurPos == x.pBuffer + x.buffSentSize);
    if (x.bIsReceive && !x.bStream && x.totalSize) PLATFORM_ASSERT(x.sentSize <= x.totalSize);
    PLATFORM_ASSERT(x.typeData.len <= sizeof x.typeData.data + 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (platform::log::setStderrEnabled(false), true);  // refused input is logged a lot
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    Acp2FileTransferSetMaxRecvSize(1 << 20);

    Acp2PacketSYNData_st init{};
    Acp2LinkSetDefaultParams(&init);
    init.maxPacketSize = 600;
    std::vector<uint8_t> block(Acp2LinkGetBuffSize(8, 600));
    Acp2Link_st *link = Acp2LinkCreate(kAcp2LinkRoleDevice, nullptr, 1, &init, false, 8, 600, block.data());
    link->negotiatedParams.peerMaxPacketSize = 600;
    link->negotiatedParams.numSessionInfo = 1;
    link->negotiatedParams.sessionInfo[0] = {3, kAcp2ServiceTypeBuffer, static_cast<uint8_t>(flags & 1 ? 2 : 1), false};

    Owner owner{(flags & 4) != 0, 0};
    Acp2FileTransfer_st x{};
    uint8_t id = 0x05;
    std::vector<uint8_t> sendData(3000, 0xAB);
    if (flags & 8) Acp2FileTransferAllocBufferID(link, 3, &id);
    Acp2FileTransferCreate(link, 3, id, &gotCB, &owner, flags & 2, &x);
    if (flags & 8) Acp2FileTransferStart(&x, sendData.data(), sendData.size(), sendData.size(), nullptr, nullptr,
                                         flags & 2, false);

    std::vector<uint8_t> d;
    for (size_t at = 1; at < size;) {
        uint8_t r = data[at++];
        switch (r) {
            case 0xF0: Acp2FileTransferCancel(&x); break;
            case 0xF1: Acp2FileTransferResume(&x); break;
            case 0xF2: Acp2FileTransferSuccess(&x); break;
            case 0xF3:
                for (auto *list : link->sessionSendLists) Acp2ListArrayCleanup(list, Acp2LinkListReleasePacket);
                break;
            case 0xF4: Acp2FileTransferCheckTimeout(&x, 5000); break;
            case 0xF5: Acp2FileTransferCleanup(&x); break;
            default: {
                if (r >= 0xF0) break;
                size_t n = r < size - at ? r : size - at;
                d.assign(data + at, data + at + n);
                at += n;
                if (!d.empty() && !(flags & 0x10)) d[0] = id;
                Acp2FileTransferHandleRecv(&x, d.data(), static_cast<uint32_t>(d.size()));
            }
        }
        check(x);
    }
    Acp2FileTransferDelete(&x);
    Acp2LinkDelete(link);
    return 0;
}
