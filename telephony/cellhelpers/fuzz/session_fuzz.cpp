// cellprivtool's session table over any request bytes and descriptors, in a
// temporary root with no network stand-in: MIG's checks first, and the
// routines that pass them.
#include <stdlib.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "platform/log/log.h"
#include "platform/mig/message.h"
#include "platform/mig/port.h"
#include "telephony/cellhelpers/root_helper_routines.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const platform::mig::Subsystem table = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("cellhelper-session-fuzz");
        setenv("CORVEL_RUNTIME_DIR", folder, 1);
        return telephony::RootHelperSessionTable();
    }();
    if (size < 1) return 0;
    platform::mig::Message m;
    m.bytes.assign(data + 1, data + size);
    // The number lands in the table's range more often than by chance.
    if (m.bytes.size() >= 24 && (data[0] & 0x80))
        m.setU32(20, telephony::kRootHelperFirstRoutine + data[0] % 12);
    if (data[0] & 1) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
            m.ports.push_back(platform::mig::SendRight::adopt(platform::FileDescriptor(sv[1])));
            ::close(sv[0]);
        }
    }
    if (!platform::mig::normalizeReceived(m, 0x1234)) return 0;
    platform::mig::Message reply = platform::mig::dispatch(table, m);
    if (reply.size() < platform::mig::kErrorReplySize || reply.id() != m.id() + 100) abort();
    telephony::RootHelperWaitForBackgroundWork();
    return 0;
}
