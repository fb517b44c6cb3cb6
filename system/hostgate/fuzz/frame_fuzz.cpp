// The frame reader on any bytes a host may send.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/lockconn.h"

// Sends the input through a local socket pair, closes the writing side and lets a USB-type
// connection read messages until one fails or eight have been read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = (sys::hostgate_set_log_to_disk(false), true);
    (void)once;
    // Nothing reads until the send returns, so the input must fit in the socket buffer or the
    // blocking send would hang.
    if (size > 60000) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int buf = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    ssize_t w = ::send(fds[1], data, size, MSG_NOSIGNAL);
    (void)w;
    ::shutdown(fds[1], SHUT_WR);
    sys::lockconn conn;
    conn.readTimeoutMs = 100;
    sys::lockconn_create(&conn, fds[0], sys::CONN_TYPE_USB);
    for (int i = 0; i < 8; ++i)
        if (!sys::lockconn_receive_message(&conn)) break;
    sys::lockconn_close(&conn);
    ::close(fds[1]);
    return 0;
}
