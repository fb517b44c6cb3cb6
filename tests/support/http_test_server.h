#pragma once
// A loopback HTTP/1.1 server for tests, plain or over TLS (platform/tls over
// its own sockets): files from a folder and canned answers by path, with the
// conditions clients must cope with — any status, 304 for conditional
// requests, byte ranges (206, 416, If-Range), Retry-After and other headers,
// answers held until the test lets them go or delayed, and connections
// dropped part-way through a body. Every request is recorded.
//
// It listens on 127.0.0.1 on a port of its own; connections are kept alive
// as HTTP/1.1 allows. Each connection runs on a thread of its own. Making a
// server sets SIGPIPE to be ignored in the process.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/value/value.h"

namespace corvel::testing {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // target without the query
    std::string version;
    std::map<std::string, std::string> headers;  // names in lower case
    platform::Bytes body;

    // The header's value, or "" (name in any case).
    std::string header(std::string_view name) const;
};

// A latch a test opens to let held answers go.
class Gate {
  public:
    void open();
    bool isOpen() const;
    // Waits until opened or until `stop` says so; true when opened.
    bool wait(const std::function<bool()> &stop) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool open_ = false;
};

struct HttpAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    platform::Bytes body;
    // Instead of `body`: this much of a file from this offset.
    std::string bodyFile;
    off_t bodyFileOffset = 0;
    off_t bodyFileLength = 0;
    bool omitBody = false;  // HEAD: headers describe the body, none is sent

    std::shared_ptr<Gate> holdBeforeHeaders;  // nothing is sent until it opens
    std::chrono::milliseconds delayBeforeHeaders{0};
    std::optional<uint64_t> dropAfterBodyBytes;  // then the connection is cut
    // After this many body bytes the rest waits for the gate.
    std::shared_ptr<Gate> holdAfterBody;
    uint64_t holdAfterBodyBytes = 0;
    bool closeConnection = false;

    static HttpAnswer text(int status, std::string body);
    HttpAnswer &header(std::string name, std::string value);
    uint64_t bodyLength() const;
};

class HttpTestServer {
  public:
    struct Options {
        bool https = false;
        std::string certificatePEM;  // the server's chain, for https
        std::string privateKeyPEM;
        std::string documentRoot;  // files served for paths no route takes
    };
    using Handler = std::function<HttpAnswer(const HttpRequest &)>;

    explicit HttpTestServer(Options options);
    HttpTestServer() : HttpTestServer(Options{}) {}
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer &) = delete;
    HttpTestServer &operator=(const HttpTestServer &) = delete;

    bool listening() const { return listenFd_ >= 0; }
    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" + path (https for a TLS server).
    std::string url(std::string_view path) const;

    void route(std::string path, Handler handler);
    void route(std::string path, HttpAnswer answer);

    // The answer for a file under the document root, as a GET or HEAD of it
    // asks: 200, 206 for a satisfiable single range (unless If-Range does not
    // match), 416 for an unsatisfiable one, 304 when If-None-Match or
    // If-Modified-Since says the client's copy is current, 404 when missing.
    HttpAnswer fileAnswer(const HttpRequest &request, const std::string &relativePath) const;

    std::vector<HttpRequest> requests() const;
    size_t requestCount(std::string_view path) const;
    size_t connectionCount() const;
    // Waits until `count` requests for the path have arrived.
    bool waitForRequests(std::string_view path, size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    struct Connection;
    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection);
    HttpAnswer answerFor(const HttpRequest &request);
    bool stopping() const;

    Options options_;
    std::shared_ptr<void> identity_;  // tls::Identity
    int listenFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable requestArrived_;
    bool stopping_ = false;
    std::map<std::string, Handler> routes_;
    std::vector<HttpRequest> requests_;
    std::vector<std::shared_ptr<Connection>> connections_;
    size_t connectionCount_ = 0;
    std::unique_ptr<std::thread> acceptor_;
};

}  // namespace corvel::testing

#ifdef CORVEL_TEST_AUTHORITIES
#include "platform/trust/tests/test_authorities.h"

namespace corvel::testing {

// An HTTPS server's options with the test authorities' server certificate,
// its chain and key; clients trust it once "root-ca" is an anchor.
inline HttpTestServer::Options testAuthorityHttpsOptions() {
    namespace authorities = platform::trust::testing;
    HttpTestServer::Options options;
    options.https = true;
    options.certificatePEM = authorities::readText(authorities::authorityFile("server", "-chain.pem"));
    options.privateKeyPEM = authorities::readText(authorities::authorityFile("server", ".key.pem"));
    return options;
}

}  // namespace corvel::testing
#endif
