// The loopback HTTP server as a client on a raw socket sees it.

#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using corvel::testing::HttpAnswer;
using corvel::testing::HttpTestServer;

// Sends `request` on a fresh connection and reads until the server closes
// it (or ten seconds pass): what came back.
std::string askAndRead(const HttpTestServer &server, const std::string &request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "(no socket)";
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.port());
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

TEST(HttpTestServer, ARequestWithABrokenContentLengthEndsOnlyItsConnection) {
    HttpTestServer server;
    ASSERT_TRUE(server.listening());
    server.route("/echo", [](const corvel::testing::HttpRequest &r) {
        return HttpAnswer::text(200, std::string(r.body.begin(), r.body.end()));
    });
    for (const char *length : {"abc", "", "-", "12abc", "99999999999999999999999", "4, 4"}) {
        SCOPED_TRACE(length);
        std::string request = std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: ") + length +
                              "\r\nConnection: close\r\n\r\nbody";
        std::string answer = askAndRead(server, request);
        if (*length) {
            EXPECT_EQ(answer, "") << "no request is made of it";
        }
    }
    // The server still answers, and a plain length still reads the body.
    std::string answer =
        askAndRead(server, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.substr(answer.size() - 4), "body");
    EXPECT_EQ(server.requestCount("/echo"), 2u) << "the empty length counts as none";
}

}  // namespace
