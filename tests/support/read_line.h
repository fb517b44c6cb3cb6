#pragma once
// Reading a child's output on a pipe line by line, with a time-out. Header
// only: tests that link nothing of tests/support use it too.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace corvel::testing {

// The next line from `fd` (without its newline), once it has come in whole
// within the time-out; empty at the end of the output or on time-out.
// `buffered` keeps what was read past the line, for the next call.
inline std::optional<std::string> readLine(int fd, std::string &buffered, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const size_t nl = buffered.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered.substr(0, nl);
            buffered.erase(0, nl + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffered.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace corvel::testing
