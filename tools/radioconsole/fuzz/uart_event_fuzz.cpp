// A byte stream from the controller, read event by event until it ends: every
// event fits its buffer or is refused, and other traffic is skipped.

#include <cstdint>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/log/log.h"
#include "tools/radioconsole/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        platform::log::setStderrEnabled(false);
        if (FILE *null = fopen("/dev/null", "w")) stderr = null;  // the fuzzer keeps descriptor 2
        return true;
    }();
    (void)quiet;
    if (size > 64 * 1024) return 0;  // more than a socket buffer holds unread
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    int bufferSize = 256 * 1024;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    const bool written = size == 0 || write(pair[1], data, size) == static_cast<ssize_t>(size);
    close(pair[1]);
    if (written) {
        // A small capacity as well as the full one: the size check is the point.
        const size_t capacities[] = {tools::kEventBufferSize, 8};
        uint8_t buffer[tools::kEventBufferSize];
        size_t length = 0;
        for (int i = 0; tools::uart_get_hci_event(pair[0], buffer, capacities[i % 2], &length) == 0; ++i) {
            if (length + 2 > capacities[i % 2]) __builtin_trap();
        }
    }
    close(pair[0]);
    return 0;
}
