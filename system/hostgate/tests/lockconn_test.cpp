// The device-services framing on a socket pair: limits, formats, time-out,
// the translation for older hosts, and TLS from StartSession to the host's
// closing alert.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/lockconn.h"
#include "system/hostgate/pem.h"
#include "system/hostgate/tests/hostgate_fixture.h"
#include "tests/support/hostgate_host_client.h"
#include "tests/support/test_support.h"

namespace sys {
namespace {

using corvel::testing::HostClient;
using corvel::testing::HostPairingIdentity;
using platform::Bytes;
using platform::Value;

// Drives one device connection over a local socket pair: conn is the device's end and host is a
// test client on the other. A case sends frames or property lists through host, lets
// lockconn_receive_message or send_response act on conn, then checks what came back and what the
// log sink caught. Small messages wait in the socket's buffer, so one thread can often play both
// sides. A second thread takes one side where both must move at once, as in the TLS handshake.
// TearDown ends TLS before it closes the socket.
struct Link : ::testing::Test {
    corvel::testing::TempRoot root;
    platform::log::MemorySink sink;
    lockconn conn;
    std::unique_ptr<HostClient> host;

    void SetUp() override {
        platform::log::setDebugEnabled(true);
        hostgate_set_log_to_disk(false);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        lockconn_create(&conn, fds[0], CONN_TYPE_USB);
        host = std::make_unique<HostClient>(fds[1]);
    }
    void TearDown() override {
        // Both calls also follow cases that never started TLS or whose connection was already
        // given up, with its socket at -1, so they have to accept such a connection.
        lockconn_disable_ssl(&conn);
        lockconn_close(&conn);
        hostgate_set_log_to_disk(true);
        platform::log::setDebugEnabled(false);
    }

    // TLS with the pairing certificates, the device's side and the host's.
    void startTLS() {
        const auto &shared = sys::testing::SharedIdentity::get();
        ASSERT_TRUE(shared.deviceKey && shared.host);
        const auto &id = shared.host;
        const Bytes &keyPem = shared.deviceKeyPEM;
        // Starts as a failure, so the check at the end passes only when lockconn_enable_ssl itself
        // returned 0.
        int rc = -1;
        // Each side of a handshake waits for the other's messages, so the device's side needs its
        // own thread. The thread writes the plain int rc, which may be read only after the join.
        std::thread device([&] {
            rc = lockconn_enable_ssl(&conn, HostPairingIdentity::pemData(id->deviceCertificate), keyPem,
                                     HostPairingIdentity::pemData(id->rootCertificate));
        });
        ASSERT_TRUE(host->startTLS(*id));
        device.join();
        ASSERT_EQ(rc, 0);
    }

    // Puts a big-endian four-byte length word before the body. The length is given apart from the
    // body, so a case can announce what it does not send: 0x100001 becomes the bytes 00 10 00 01
    // with nothing behind them.
    Bytes frame(uint32_t length, const Bytes &body) {
        Bytes out(4 + body.size());
        out[0] = static_cast<uint8_t>(length >> 24);
        out[1] = static_cast<uint8_t>(length >> 16);
        out[2] = static_cast<uint8_t>(length >> 8);
        out[3] = static_cast<uint8_t>(length);
        std::copy(body.begin(), body.end(), out.begin() + 4);
        return out;
    }
};

// An XML dictionary of exactly `size` bytes.
Bytes dictionaryOfSize(size_t size) {
    Value d = Value::dictionary();
    d.set("Request", Value("QueryType"));
    d.set("Pad", Value(std::string()));
    // With an empty Pad this counts everything around the text. Each x then adds one byte, as it
    // needs no escaping, so size - base of them reach size. A size below base would wrap the
    // unsigned subtraction.
    size_t base = platform::plist::serialize(d, platform::plist::Format::Xml)->size();
    d.set("Pad", Value(std::string(size - base, 'x')));
    return *platform::plist::serialize(d, platform::plist::Format::Xml);
}

TEST_F(Link, LengthLimits) {
    struct Case {
        uint32_t length;
        bool accepted;
        const char *log;
    } cases[] = {
        {0, false, "msize is zero"},
        {0x100000, true, nullptr},
        {0x100001, false, "message size 1048577 exceeds 1048576 limit"},
    };
    // The cases share one connection, so the accepted one also shows that a zero length refused
    // before it did not end the connection.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        sink.clear();
        // The refused lengths are sent without a body, so the receiver must judge the length word
        // before it waits for more.
        Bytes body = c.length == 0x100000 ? dictionaryOfSize(c.length) : Bytes{};
        // A body of 1 MiB may exceed the socket's buffer and block the writer until the receive
        // below drains it.
        std::thread writer([&] { host->sendRaw(frame(c.length, body)); });
        auto m = lockconn_receive_message(&conn);
        writer.join();
        EXPECT_EQ(m.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(m->get("Request")->stringValue(), "QueryType");
        }
        if (c.log) {
            EXPECT_TRUE(sink.contains(c.log));
        }
    }
}

TEST_F(Link, BinaryInXmlOut) {
    Value request = Value::dictionary();
    request.set("Request", Value("QueryType"));
    ASSERT_TRUE(host->send(request, /*binary=*/true));
    auto m = lockconn_receive_message(&conn);
    ASSERT_TRUE(m);
    send_response(&conn, create_response("QueryType"));
    auto body = host->receiveBody();
    ASSERT_TRUE(body);
    // The raw body is compared, since parsing it would hide which format the reply was written in.
    EXPECT_EQ(std::string(body->begin(), body->begin() + 5), "<?xml");
}

TEST_F(Link, NonDictionaryIsDropped) {
    // An array is a valid property list, so it parses and is refused only for its type.
    Value array = Value::array();
    array.push(Value("Request"));
    ASSERT_TRUE(host->send(array));
    EXPECT_FALSE(lockconn_receive_message(&conn));
    EXPECT_TRUE(sink.contains("Ignoring message that is not the right type."));
}

TEST_F(Link, ReadTimesOut) {
    // The host sends nothing, so only the time-out can end the receive.
    conn.readTimeoutMs = 50;
    EXPECT_FALSE(lockconn_receive_message(&conn));
    EXPECT_TRUE(sink.contains("receive secure message timeout!"));
}

TEST_F(Link, UnparsableBodyPassesNothing) {
    // The length word is correct, so the frame is read whole and it is the parsing that fails.
    Bytes junk = {'<', '?', 'x', 'm', 'l', ' ', 0x01};
    std::thread writer([&] { host->sendRaw(frame(static_cast<uint32_t>(junk.size()), junk)); });
    EXPECT_FALSE(lockconn_receive_message(&conn));
    writer.join();
    EXPECT_TRUE(sink.contains("there was an err."));
}

TEST_F(Link, DescriptorsAbove1024AreServed) {
    // Gives the lowest free number from 1500 up, beyond the 1024 descriptors an fd_set holds, so
    // waiting with select would not work here. The process limit on open files must allow it, or
    // the assertion below stops the case.
    int high = ::fcntl(conn.socket, F_DUPFD_CLOEXEC, 1500);
    ASSERT_GE(high, 1500);
    ::close(conn.socket);
    conn.socket = high;
    Value request = Value::dictionary();
    request.set("Request", Value("QueryType"));
    ASSERT_TRUE(host->send(request));
    EXPECT_TRUE(lockconn_receive_message(&conn));
}

TEST_F(Link, ErrorsTranslatedForOlderHosts) {
    struct Case {
        const char *version;  // null: the host names none
        const char *error;
        const char *expected;
    } cases[] = {
        {nullptr, "ServiceProhibited", "InvalidService"}, {nullptr, "UserDeniedPairing", "MissingValue"},
        {"1", "ServiceProhibited", "InvalidService"},     {"1", "UserDeniedPairing", "MissingValue"},
        {"1", "InvalidHostID", "InvalidHostID"},          {"2", "ServiceProhibited", "ServiceProhibited"},
        {"2", "UserDeniedPairing", "UserDeniedPairing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.version ? c.version : "none") + " " + c.error);
        // Clears the version taken from the request before, so that a host naming none is not
        // judged by it.
        conn.protocolVersion = 0;
        Value request = Value::dictionary();
        request.set("Request", Value("GetValue"));
        if (c.version) request.set("ProtocolVersion", Value(c.version));
        ASSERT_TRUE(host->send(request));
        // This receive must come before the reply: it takes the version from the request into the
        // connection, and send_response picks the error name by it.
        ASSERT_TRUE(lockconn_receive_message(&conn));
        Value reply = create_response("GetValue");
        set_response_error(false, __func__, reply, c.error);
        send_response(&conn, reply);
        auto got = host->receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->get("Error")->stringValue(), c.expected);
    }
}

// Sends a large reply until the connection is given up, on a thread; true
// when that happened within `within` while the host read nothing. Otherwise
// the host's end is shut so that the sending thread ends.
bool repliesToAHostThatReadsNothingEnd(lockconn &conn, HostClient &host, std::chrono::milliseconds within) {
    Value reply = create_response("GetValue");
    reply.set("Value", Value(std::string(65536, 'x')));
    std::atomic<bool> ended{false};
    std::thread device([&] {
        // A thousand replies of over 64 KiB are more than 65 MB, far beyond the usual socket
        // buffers, so the sender blocks long before the loop runs out.
        for (int i = 0; i < 1000 && conn.socket != -1; ++i) send_response(&conn, reply);
        ended = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!ended && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taken before the shutdown, which ends the thread as well and would make a failure look like
    // success.
    const bool endedInTime = ended;
    if (!endedInTime) ::shutdown(host.socket(), SHUT_RDWR);
    device.join();
    return endedInTime;
}

// A host that stops reading its replies is given up after the connection's
// time-out, as one that stops sending is, in plain text and in TLS.
TEST_F(Link, HostThatReadsNoRepliesIsGivenUpAfterTheTimeOut) {
    conn.readTimeoutMs = 100;
    // The bound is far above the 100 ms time-out, so a slow machine does not fail the case but a
    // sender that stays blocked does.
    EXPECT_TRUE(repliesToAHostThatReadsNothingEnd(conn, *host, std::chrono::seconds(10)));
    EXPECT_EQ(conn.socket, -1);
}

TEST_F(Link, HostThatReadsNoRepliesInTlsIsGivenUpAfterTheTimeOut) {
    conn.readTimeoutMs = 2000;  // long enough for the handshake under load
    // An ASSERT inside startTLS leaves only that helper; this wrapper makes its failure end the
    // case too.
    ASSERT_NO_FATAL_FAILURE(startTLS());
    EXPECT_TRUE(repliesToAHostThatReadsNothingEnd(conn, *host, std::chrono::seconds(20)));
    EXPECT_EQ(conn.socket, -1);
}

TEST_F(Link, FailedSendClosesTheConnection) {
    host.reset();
    send_response(&conn, create_response("Goodbye"));
    // If the first send already closed the connection, this one has to cope with a socket of -1.
    send_response(&conn, create_response("Goodbye"));
    EXPECT_EQ(conn.socket, -1);
}

// TLS with the pairing certificates: the host's closing alert before the
// next length word returns the session to plain text.
TEST_F(Link, TlsSessionThenPlainAfterClosingAlert) {
    ASSERT_NO_FATAL_FAILURE(startTLS());
    EXPECT_TRUE(lockconn_ssl_enabled(&conn));

    Value request = Value::dictionary();
    request.set("Request", Value("GetValue"));
    ASSERT_TRUE(host->send(request));
    auto m = lockconn_receive_message(&conn);
    ASSERT_TRUE(m);
    send_response(&conn, create_response("GetValue"));
    ASSERT_TRUE(host->receive());

    // The plain request follows right behind the alert, so both may be waiting when the receive
    // starts. It must take the alert as TLS and the bytes after it as plain text.
    ASSERT_TRUE(host->stopTLS());
    request.set("Request", Value("Goodbye"));
    ASSERT_TRUE(host->send(request));
    m = lockconn_receive_message(&conn);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->get("Request")->stringValue(), "Goodbye");
    EXPECT_FALSE(lockconn_ssl_enabled(&conn));
    send_response(&conn, create_response("Goodbye"));
    auto reply = host->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get("Request")->stringValue(), "Goodbye");
}

// A connection given up inside TLS leaves nothing to write later: its
// descriptor's number may already serve another connection.
TEST_F(Link, ClosedTlsConnectionWritesNothingAfterItsClose) {
    ASSERT_NO_FATAL_FAILURE(startTLS());

    const int number = conn.socket;
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
    lockconn_close(&conn);
    // Puts the new pair's end at the old number, as the kernel may when it reuses a free one. An
    // alert still written to that number would arrive at other[1].
    ASSERT_EQ(::dup2(other[0], number), number);
    ::close(other[0]);
    lockconn_disable_ssl(&conn);
    uint8_t byte = 0;
    // -1 means that nothing arrived and the new connection is still open; 1 would be a stray byte,
    // and 0 would mean its other end was closed.
    EXPECT_EQ(::recv(other[1], &byte, 1, MSG_DONTWAIT), -1);
    ::close(number);
    ::close(other[1]);
}

TEST_F(Link, HostFromAnotherRootIsRefused) {
    const auto &shared = sys::testing::SharedIdentity::get();
    const auto &id = shared.host;
    // The device is given this identity's root, while the host presents certificates from id, so
    // the host's chain does not end at the root the device accepts.
    auto other = HostPairingIdentity::make(*shared.deviceKey->pem());
    ASSERT_TRUE(id && other);
    const Bytes &keyPem = shared.deviceKeyPEM;
    int rc = 0;
    std::thread device([&] {
        rc = lockconn_enable_ssl(&conn, HostPairingIdentity::pemData(id->deviceCertificate), keyPem,
                                 HostPairingIdentity::pemData(other->rootCertificate));
        // The close ends the wait of a host still in its handshake or in the receive below.
        lockconn_close(&conn);
    });
    // Under TLS 1.3 the host may finish before the device has judged it.
    bool started = host->startTLS(*id);
    device.join();
    EXPECT_EQ(rc, -1);
    if (started) {
        EXPECT_FALSE(host->receive());
    }
    EXPECT_TRUE(sink.contains("Untrusted peer"));
}

}  // namespace
}  // namespace sys
