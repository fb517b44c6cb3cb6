// cellsidecar's session table over any request bytes, descriptors and
// out-of-line regions, in a temporary root: MIG's checks first, then the
// routines that pass them (strings without a terminator, non-UTF-8, any
// sizes). The heartbeat and the LASD check are left out: they start work
// on their queues that reaches the network.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "platform/log/log.h"
#include "platform/mig/message.h"
#include "platform/mig/port.h"
#include "telephony/cellhelpers/mobile_helper_routines.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const platform::mig::Subsystem table = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("cellsidecar-session-fuzz");
        setenv("CORVEL_RUNTIME_DIR", folder, 1);
        return telephony::MobileHelperSessionTable();
    }();
    if (size < 2) return 0;
    platform::mig::Message m;
    const uint8_t control = data[0];
    const size_t oolLength = data[1] < size - 2 ? data[1] : 0;
    if (oolLength) m.ool.emplace_back(data + 2, data + 2 + oolLength);
    m.bytes.assign(data + 2 + oolLength, data + size);
    // The number lands in the table's range more often than by chance.
    if (m.bytes.size() >= 24 && (control & 0x80))
        m.setU32(20, telephony::kMobileHelperFirstRoutine + control % 24);
    const uint32_t routine = m.id() - telephony::kMobileHelperFirstRoutine;
    if (routine == 13 || routine == 14) return 0;
    if (control & 1) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
            m.ports.push_back(platform::mig::SendRight::adopt(platform::FileDescriptor(sv[1])));
            ::close(sv[0]);
        }
    }
    if (!platform::mig::normalizeReceived(m, 0x1234)) return 0;
    platform::mig::Message reply = platform::mig::dispatch(table, m);
    if (reply.size() < platform::mig::kErrorReplySize || reply.id() != m.id() + 100) abort();
    // An out-of-line answer says its length and carries exactly that.
    if (reply.isComplex() && (reply.ool.size() != 1 || reply.u32(52) != reply.ool[0].size())) abort();
    return 0;
}
