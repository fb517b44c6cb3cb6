// Upcall messages of any layout through demux_server: the first bytes pick
// the message id, the descriptor and data counts, whether memory came and
// whether the sender is the kernel; the rest is the packed buffer. Replies
// that succeed end with the status item.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/sandbox/packbuff.h"
#include "software/containers/fuzz/fuzz_root.h"
#include "software/containers/upcall_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)software::fuzzing::fuzzRoot();
    if (size < 4) return 0;
    platform::sandbox::UpcallMessage m;
    const uint8_t flags = data[0];
    m.msgId = software::kHSMUpcallGetProcessContainers + (flags & 0x3) - 1;  // the routine, its neighbours
    m.descriptorCount = (flags & 0x4) ? data[1] : 1;
    m.fromKernel = (flags & 0x8) == 0;
    std::vector<uint8_t> bytes(data + 4, data + size);
    m.dataCount = (flags & 0x10) ? data[2] : static_cast<uint32_t>(bytes.size());
    if (!(flags & 0x20)) m.memory = bytes;
    platform::sandbox::UpcallMessage reply;
    if (software::demux_server(m, &reply) && reply.returnCode == 0) {
        if (!reply.memory || reply.memory->size() < 16 || reply.dataCount != reply.memory->size()) __builtin_trap();
        // The last item before the end item is the status.
        const uint8_t *status = reply.memory->data() + reply.memory->size() - 16;
        if (status[0] != platform::sandbox::SB_PACKBUFF_ITEM_UINT32 || status[2] != 0) __builtin_trap();
    }
    return 0;
}
