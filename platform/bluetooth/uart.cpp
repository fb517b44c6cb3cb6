#include "platform/bluetooth/uart.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/paths/paths.h"

namespace platform::bluetooth {
namespace {

constexpr size_t kControlNameMax = 96;

int connectPath(const std::string &path) {
    if (path.empty()) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// One request on the line socket: 'S' with the settings or 'M' for the
// modem lines; the answer is one byte, the CTS state.
bool lineRequest(std::string_view control, const uint8_t *request, size_t size, uint8_t *answer) {
    const std::string path = uartControlPath(control);
    const int fd = connectPath(path.empty() ? path : path + ".line");
    if (fd < 0) return false;
    bool ok = send(fd, request, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    if (ok) {
        ssize_t got;
        do got = recv(fd, answer, 1, 0);
        while (got < 0 && errno == EINTR);
        ok = got == 1;
        if (!ok && got == 0) errno = ECONNRESET;
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

}  // namespace

std::string uartControlPath(std::string_view control) {
    control = control.substr(0, kControlNameMax);
    if (control.empty() || control.front() == '.') return {};
    for (char c : control)
        if (c == '/' || c == '\0') return {};
    return paths::runtimeDir() + "/uart/" + std::string(control);
}

int uartConnect(std::string_view control) { return connectPath(uartControlPath(control)); }

bool uartSetLine(std::string_view control, const UartLineSettings &settings) {
    uint8_t request[10] = {'S',
                           static_cast<uint8_t>(settings.speed),
                           static_cast<uint8_t>(settings.speed >> 8),
                           static_cast<uint8_t>(settings.speed >> 16),
                           static_cast<uint8_t>(settings.speed >> 24),
                           settings.dataBits,
                           settings.raw,
                           settings.ignoreParityErrors,
                           settings.ctsOutputFlow,
                           settings.rtsInputFlow};
    uint8_t answer = 0;
    return lineRequest(control, request, sizeof request, &answer);
}

bool uartClearToSend(std::string_view control, bool *asserted) {
    const uint8_t request = 'M';
    uint8_t answer = 0;
    if (!lineRequest(control, &request, 1, &answer)) return false;
    if (asserted) *asserted = answer != 0;
    return true;
}

}  // namespace platform::bluetooth
