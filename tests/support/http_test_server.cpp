/*
 * Runs a small HTTP/1.1 server on loopback sockets, with an accept thread and one thread per
 * connection. The accept loop hands a new socket to serve(), which reads a request, records it,
 * gets an answer from a route or the document root, and writes head and body until one side ends
 * the connection. The server's mutex guards the routes, the request log, the connection list and
 * the stopping flag. Held or delayed answers poll that flag through Gate, so the destructor can
 * stop the accept loop first, then shut the sockets down and join the threads.
 */
#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/tls/tls.h"

namespace corvel::testing {
namespace {

// Goes through unsigned char because std::tolower is undefined for negative values, which a plain
// char above 127 can have.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The carriage return is stripped at the end only; blanks and tabs go from both ends. A string of
// blanks gives an empty result, since e stops at b.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}

const char *reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // A status without an entry still needs some phrase, so that the status line keeps its three
    // parts.
    default: return "Status";
    }
}

std::string httpDate(time_t t) {
    char buf[64];
    struct tm tm {};
    // HTTP dates are in GMT, so the conversion must not pass through the local time zone;
    // parseHttpDate uses timegm as the matching inverse.
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::optional<time_t> parseHttpDate(const std::string &text) {
    struct tm tm {};
    const char *end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end) return std::nullopt;
    return timegm(&tm);
}

// A single "bytes=" range against a body of `size`: [first, last]; empty
// optional for no usable range header, {1, 0} for unsatisfiable.
std::optional<std::pair<off_t, off_t>> parseRange(const std::string &value, off_t size) {
    // Traced for a size of 1000: "bytes=100-299" gives {100, 299}, "bytes=900-" gives {900, 999},
    // "bytes=-200" gives {800, 999} and "bytes=1000-" gives {1, 0}. Malformed values such as
    // "bytes=5-2" give nothing, and the caller then sends the whole file.
    std::string v = trim(value);
    if (v.rfind("bytes=", 0) != 0) return std::nullopt;
    v = v.substr(6);
    if (v.find(',') != std::string::npos) return std::nullopt;  // several ranges: send it whole
    size_t dash = v.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string a = trim(v.substr(0, dash)), b = trim(v.substr(dash + 1));
    auto number = [](const std::string &s, off_t *out) {
        // At most 18 digits are let through, because the largest such number still fits a 64-bit
        // integer and std::stoll therefore cannot throw.
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18) return false;
        *out = static_cast<off_t>(std::stoll(s));
        return true;
    };
    off_t first = 0, last = 0;
    if (a.empty()) {  // the last b bytes
        if (!number(b, &last)) return std::nullopt;
        if (last == 0 || size == 0) return std::make_pair(off_t(1), off_t(0));
        // A suffix longer than the file means the whole file: the last 500 bytes of 200 start at
        // 0, not at -300.
        first = size > last ? size - last : 0;
        return std::make_pair(first, size - 1);
    }
    if (!number(a, &first)) return std::nullopt;
    // For an empty file this makes last -1, but the check on first below answers unsatisfiable
    // before it can be used.
    if (b.empty()) last = size - 1;
    else if (!number(b, &last) || last < first) return std::nullopt;
    if (first >= size) return std::make_pair(off_t(1), off_t(0));
    return std::make_pair(first, std::min(last, size - 1));
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    // Works because readRequest stores the names already in lower case; only the name asked for
    // needs folding here.
    auto it = headers.find(lower(std::string(name)));
    return it == headers.end() ? std::string() : it->second;
}

void Gate::open() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
    }
    cv_.notify_all();
}

bool Gate::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

// The predicate runs with this gate's mutex held, so it must not call open() or isOpen() on the
// same gate. A gate that is already open returns true without asking `stop` at all.
bool Gate::wait(const std::function<bool()> &stop) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The stop condition belongs to another lock: look at it now and then.
    while (!open_) {
        if (stop()) return false;
        // Bounds how long a change in `stop` can go unnoticed to about 20 ms, as nothing signals
        // cv_ for it; open() does notify and ends the wait at once.
        cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

HttpAnswer HttpAnswer::text(int status, std::string body) {
    HttpAnswer a;
    a.status = status;
    a.body.assign(body.begin(), body.end());
    a.headers.emplace_back("Content-Type", "text/plain");
    return a;
}

// Appends without looking for an earlier entry, so a repeated name is sent twice. Content-Length
// and, when closing, Connection are added by serve(). Returning the answer itself lets calls be
// chained.
HttpAnswer &HttpAnswer::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

uint64_t HttpAnswer::bodyLength() const {
    // A file name takes precedence over `body`; serve() makes the same choice when it sends, which
    // keeps Content-Length in step with the bytes.
    return bodyFile.empty() ? body.size() : static_cast<uint64_t>(bodyFileLength);
}

// ---- the connection ----

struct HttpTestServer::Connection {
    // Closed by the server's destructor after the thread has been joined, not by the thread
    // itself. Until then the number cannot be reused for another socket, so the destructor's
    // shutdown() reaches the right one.
    int fd = -1;
    std::thread thread;
    // Null on a plain connection; receive, sendAll and sendFile choose their path by it.
    std::shared_ptr<platform::tls::Context> tls;
    std::string buffered;  // bytes read past the request head

    // Blocking socket callbacks: fill or send everything, as the TLS
    // session's transport.
    platform::tls::Status readRaw(uint8_t *buf, size_t size, size_t *processed) {
        *processed = 0;
        while (*processed < size) {
            ssize_t n = ::recv(fd, buf + *processed, size - *processed, 0);
            if (n > 0) *processed += static_cast<size_t>(n);
            else if (n == 0) return platform::tls::kStatusClosedGraceful;
            else if (errno != EINTR) return errno == ECONNRESET ? platform::tls::kStatusClosedAbort : platform::tls::kStatusIOError;
        }
        return platform::tls::kStatusSuccess;
    }
    platform::tls::Status writeRaw(const uint8_t *buf, size_t size, size_t *processed) {
        *processed = 0;
        while (*processed < size) {
            // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, reported as an abort. send()
            // may take only part of the data, hence the loop.
            ssize_t n = ::send(fd, buf + *processed, size - *processed, MSG_NOSIGNAL);
            if (n > 0) *processed += static_cast<size_t>(n);
            else if (errno != EINTR) return errno == EPIPE ? platform::tls::kStatusClosedAbort : platform::tls::kStatusIOError;
        }
        return platform::tls::kStatusSuccess;
    }

    // Some bytes of the stream (plain or decrypted); 0 at the end.
    ssize_t receive(char *buf, size_t size) {
        if (!tls) {
            for (;;) {
                ssize_t n = ::recv(fd, buf, size, 0);
                if (n >= 0 || errno != EINTR) return n;
            }
        }
        size_t n = 0;
        platform::tls::Status s = tls->read(reinterpret_cast<uint8_t *>(buf), size, &n);
        return s == platform::tls::kStatusSuccess ? static_cast<ssize_t>(n) : 0;
    }
    bool sendAll(const char *data, size_t size) {
        if (tls) {
            size_t n = 0;
            return tls->write(reinterpret_cast<const uint8_t *>(data), size, &n) == platform::tls::kStatusSuccess;
        }
        size_t done = 0;
        return writeRaw(reinterpret_cast<const uint8_t *>(data), size, &done) == platform::tls::kStatusSuccess;
    }
    // Sends exactly `length` bytes or returns false. A file that ends early counts as failure,
    // because the head has already promised the full length.
    bool sendFile(int file, off_t offset, uint64_t length) {
        if (!tls) {
            while (length > 0) {
                // sendfile() advances `offset` itself, so only `length` is adjusted after each
                // call. One call is capped at 1 GiB and may still send less.
                ssize_t n = ::sendfile(fd, file, &offset, std::min<uint64_t>(length, 1 << 30));
                if (n <= 0) {
                    if (n < 0 && errno == EINTR) continue;
                    return false;
                }
                length -= static_cast<uint64_t>(n);
            }
            return true;
        }
        // TLS has to encrypt the bytes in user space, so the file is read in pieces of up to 256
        // KiB. pread() leaves the position alone, so here the offset is advanced by hand.
        std::vector<char> buf(256 * 1024);
        while (length > 0) {
            ssize_t n = ::pread(file, buf.data(), std::min<uint64_t>(length, buf.size()), offset);
            if (n <= 0) return false;
            if (!sendAll(buf.data(), static_cast<size_t>(n))) return false;
            offset += n;
            length -= static_cast<uint64_t>(n);
        }
        return true;
    }

    // The next request, or nothing at the end of the connection.
    std::optional<HttpRequest> readRequest() {
        size_t headEnd;
        char buf[16384];
        // `buffered` is searched before receiving, since the previous read may already have
        // brought in the next request whole.
        while ((headEnd = buffered.find("\r\n\r\n")) == std::string::npos) {
            // Bounds the memory a head without an end can take. The check comes before each read,
            // so the buffer can pass 64 KiB by at most one read of 16 KiB.
            if (buffered.size() > 64 * 1024) return std::nullopt;
            ssize_t n = receive(buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffered.append(buf, static_cast<size_t>(n));
        }
        std::string head = buffered.substr(0, headEnd);
        buffered.erase(0, headEnd + 4);
        HttpRequest r;
        size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        // The first and last spaces split the line: "GET /a?x=1 HTTP/1.1" gives method GET, target
        // /a?x=1 and version HTTP/1.1. With a single space both searches find the same place and
        // the request is refused.
        size_t s1 = requestLine.find(' '), s2 = requestLine.rfind(' ');
        if (s1 == std::string::npos || s2 == s1) return std::nullopt;
        r.method = requestLine.substr(0, s1);
        r.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
        r.version = requestLine.substr(s2 + 1);
        // Without a '?' find() returns npos, and substr then takes the whole target.
        r.path = r.target.substr(0, r.target.find('?'));
        // A head that is only a request line has no line break left in it, so the header loop
        // starts at the end and does nothing.
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = lower(trim(line.substr(0, colon)));
                std::string value = trim(line.substr(colon + 1));
                auto [it, fresh] = r.headers.emplace(name, value);
                // Repeated headers are joined into one value in order of arrival, such as "a, b".
                if (!fresh) it->second += ", " + value;
            }
            pos = e + 2;
        }
        std::string length = r.header("content-length");
        if (!length.empty()) {
            // A length that is not a plain number ends the connection, not
            // the test program.
            size_t want = 0;
            // The whole value must be consumed: "12x" stops at the x, and two joined lengths such
            // as "5, 5" stop at the comma, so both end the connection.
            auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), want);
            if (ec != std::errc() || end != length.data() + length.size()) return std::nullopt;
            while (buffered.size() < want) {
                ssize_t n = receive(buf, sizeof buf);
                if (n <= 0) return std::nullopt;
                buffered.append(buf, static_cast<size_t>(n));
            }
            r.body.assign(buffered.begin(), buffered.begin() + static_cast<long>(want));
            // Only this body is removed; bytes after it belong to the next request and stay for
            // the next call.
            buffered.erase(0, want);
        }
        return r;
    }
};

HttpTestServer::HttpTestServer(Options options) : options_(std::move(options)) {
    // sendfile() to a client that went away must fail, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    if (options_.https) {
        auto identity = platform::tls::Identity::createWithPEM(options_.certificatePEM, options_.privateKeyPEM);
        // Leaves listenFd_ at -1, so listening() is false and no thread is started; the destructor
        // copes with this half-built state.
        if (!identity) return;
        identity_ = identity;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so servers can run side by side; getsockname() then
    // writes the chosen one back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        return;
    }
    port_ = ntohs(addr.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because acceptLoop reads both descriptors from its first step.
    acceptor_ = std::make_unique<std::thread>([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // The copy is complete although the acceptor still runs: it adds connections under this
        // same mutex and only while stopping_ is false. The joins must happen outside the lock,
        // since connection threads take it in stopping().
        connections = connections_;
    }
    if (wakeFd_ >= 0) {
        // Makes wakeFd_ readable, which ends the poll() in acceptLoop that otherwise waits without
        // a timeout.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
    if (acceptor_) acceptor_->join();
    // Wake every connection thread out of its blocking read or write.
    for (auto &c : connections) ::shutdown(c->fd, SHUT_RDWR);
    for (auto &c : connections) {
        // A thread waiting at a gate is not woken by the shutdown; it sees stopping() at its next
        // look. A route handler still running is waited for, so it has to return by itself.
        if (c->thread.joinable()) c->thread.join();
        ::close(c->fd);
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool HttpTestServer::stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

std::string HttpTestServer::url(std::string_view path) const {
    // The path is appended as it is, so it should bring its own leading slash.
    return std::string(options_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpTestServer::route(std::string path, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces an earlier handler for the same path. Routes can be changed while the server runs;
    // a request already past its lookup keeps the old one.
    routes_[std::move(path)] = std::move(handler);
}

void HttpTestServer::route(std::string path, HttpAnswer answer) {
    // Each request gets a copy of the answer, but the gates in it are shared pointers: once
    // opened, a gate no longer holds later requests for this route either.
    route(std::move(path), [answer](const HttpRequest &) { return answer; });
}

std::vector<HttpRequest> HttpTestServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t HttpTestServer::requestCount(std::string_view path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compares the path without its query, so a request for "/a?x=1" counts for "/a".
    return static_cast<size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const HttpRequest &r) { return r.path == path; }));
}

size_t HttpTestServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectionCount_;
}

bool HttpTestServer::waitForRequests(std::string_view path, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before waiting, so requests that came earlier count too. As serve()
    // records a request before answering it, this can return while the answer is still held at a
    // gate.
    return requestArrived_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                 [&](const HttpRequest &r) { return r.path == path; })) >= count;
    });
}

void HttpTestServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before accepting, so stopping wins over a waiting client. The eventfd is not
        // read, hence it stays readable.
        if (fds[1].revents) return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Head and body go out in separate writes; without TCP_NODELAY a small second write could
        // wait for the client's acknowledgement of the first.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        // Held until the thread is stored in the connection, so that the destructor, which copies
        // the list under the same lock, finds a thread it can join.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++connectionCount_;
        connections_.push_back(c);
        c->thread = std::thread([this, c] { serve(c); });
    }
}

HttpAnswer HttpTestServer::answerFor(const HttpRequest &request) {
    // The handler is copied out and called without the lock. It may then call requests() or
    // route() on this server, which would deadlock on the non-recursive mutex otherwise.
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = routes_.find(request.path);
        if (it != routes_.end()) handler = it->second;
    }
    if (handler) return handler(request);
    // Reached only when no route matches. A path with ".." anywhere in it, even inside a name,
    // falls through to the 404.
    if (!options_.documentRoot.empty() && (request.method == "GET" || request.method == "HEAD") &&
        request.path.find("..") == std::string::npos)
        return fileAnswer(request, request.path);
    return HttpAnswer::text(404, "not found\n");
}

HttpAnswer HttpTestServer::fileAnswer(const HttpRequest &request, const std::string &relativePath) const {
    std::string path = options_.documentRoot + "/" + relativePath;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return HttpAnswer::text(404, "not found\n");
    char etag[64];
    // Size and modification time in nanoseconds, both in hex: 16 bytes changed at exactly one
    // second after the epoch gives "10-3b9aca00". The nanoseconds tell apart changes within one
    // second, which Last-Modified cannot.
    snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
             static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                 static_cast<unsigned long long>(st.st_mtim.tv_nsec));
    std::string lastModified = httpDate(st.st_mtim.tv_sec);

    HttpAnswer a;
    a.headers = {{"Last-Modified", lastModified}, {"ETag", etag}, {"Accept-Ranges", "bytes"},
                 {"Content-Type", "application/octet-stream"}};
    a.omitBody = request.method == "HEAD";

    std::string inm = request.header("if-none-match");
    std::string ims = request.header("if-modified-since");
    bool notModified = false;
    // If-None-Match takes precedence: when it is present, If-Modified-Since is ignored even if the
    // tag differs.
    if (!inm.empty()) notModified = inm == etag || inm == "*";
    else if (!ims.empty()) {
        auto since = parseHttpDate(ims);
        // Compares whole seconds, as the header's date has no fraction. A date that does not parse
        // leaves notModified false and the file is sent.
        notModified = since && st.st_mtim.tv_sec <= *since;
    }
    if (notModified) {
        a.status = 304;
        a.omitBody = true;
        a.headers.erase(std::remove_if(a.headers.begin(), a.headers.end(),
                                       [](auto &h) { return h.first == "Content-Type"; }),
                        a.headers.end());
        return a;
    }

    a.bodyFile = path;
    a.bodyFileOffset = 0;
    a.bodyFileLength = st.st_size;
    std::string range = request.header("range");
    std::string ifRange = request.header("if-range");
    // If-Range guards a resumed download: when the client's tag or date no longer matches, the
    // range is ignored and the whole file goes out with 200.
    bool rangeApplies = !range.empty() && (ifRange.empty() || ifRange == etag || ifRange == lastModified);
    if (rangeApplies) {
        if (auto r = parseRange(range, st.st_size)) {
            if (r->first > r->second) {
                a.status = 416;
                // Clearing the file name makes bodyLength() fall back to the empty `body`, so the
                // 416 goes out with Content-Length 0.
                a.bodyFile.clear();
                a.body.clear();
                a.header("Content-Range", "bytes */" + std::to_string(st.st_size));
                return a;
            }
            a.status = 206;
            a.bodyFileOffset = r->first;
            // Both ends are inclusive, hence the + 1: {100, 299} of a 1000-byte file is 200 bytes
            // from offset 100, announced as "bytes 100-299/1000".
            a.bodyFileLength = r->second - r->first + 1;
            a.header("Content-Range", "bytes " + std::to_string(r->first) + "-" + std::to_string(r->second) + "/" +
                                          std::to_string(st.st_size));
        }
    }
    return a;
}

void HttpTestServer::serve(std::shared_ptr<Connection> c) {
    auto stop = [this] { return stopping(); };
    if (options_.https) {
        c->tls = platform::tls::Context::create(platform::tls::Side::Server);
        c->tls->setIdentity(std::static_pointer_cast<platform::tls::Identity>(identity_));
        // The callbacks hold a plain pointer because the connection owns the TLS context that
        // holds them; a shared pointer would form a cycle and neither would be freed.
        Connection *raw = c.get();
        c->tls->setIOCallbacks({[raw](uint8_t *b, size_t n, size_t *p) { return raw->readRaw(b, n, p); },
                                [raw](const uint8_t *b, size_t n, size_t *p) { return raw->writeRaw(b, n, p); }});
        if (c->tls->handshake() != platform::tls::kStatusSuccess) {
            ::shutdown(c->fd, SHUT_RDWR);
            return;
        }
    }
    for (;;) {
        std::optional<HttpRequest> request = c->readRequest();
        if (!request) break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the answer is worked out, so a test can see a request whose answer
            // is held, delayed or dropped.
            requests_.push_back(*request);
        }
        requestArrived_.notify_all();
        HttpAnswer a = answerFor(*request);
        // Covers route answers, whose handlers need not treat HEAD specially; Content-Length still
        // describes the full body.
        if (request->method == "HEAD") a.omitBody = true;
        if (a.holdBeforeHeaders && !a.holdBeforeHeaders->wait(stop)) break;
        if (a.delayBeforeHeaders.count() > 0) {
            // A gate nobody opens serves as a sleep that can be interrupted: the wait ends when
            // the time is up or the server stops, and the check after it tells which.
            Gate never;
            auto until = std::chrono::steady_clock::now() + a.delayBeforeHeaders;
            never.wait([&] { return stop() || std::chrono::steady_clock::now() >= until; });
            if (stop()) break;
        }
        bool close = a.closeConnection || lower(request->header("connection")) == "close" || request->version == "HTTP/1.0";
        std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reasonPhrase(a.status) + "\r\n";
        bool noBodyStatus = a.status == 204 || a.status == 304 || (a.status >= 100 && a.status < 200);
        for (auto &[name, value] : a.headers) head += name + ": " + value + "\r\n";
        // Announces the full length even when the body will be cut short, which is how the client
        // can tell that bytes are missing.
        if (!noBodyStatus) head += "Content-Length: " + std::to_string(a.bodyLength()) + "\r\n";
        if (close) head += "Connection: close\r\n";
        head += "\r\n";
        if (!c->sendAll(head.data(), head.size())) break;
        if (!noBodyStatus && !a.omitBody) {
            uint64_t length = a.bodyLength();
            // With a 1000-byte body, a drop after 400 and a hold after 100, the head says 1000,
            // 100 bytes go out, 300 more follow once the gate opens, then the connection is cut. A
            // drop point at or past the end has no effect.
            bool drop = a.dropAfterBodyBytes && *a.dropAfterBodyBytes < length;
            if (drop) length = *a.dropAfterBodyBytes;
            // The body goes in up to two pieces: before and after the hold.
            uint64_t first = a.holdAfterBody ? std::min(length, a.holdAfterBodyBytes) : length;
            bool sent = true;
            int file = a.bodyFile.empty() ? -1 : ::open(a.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
            // The head is already out and has promised a body, so cutting the connection is the
            // way left to report a file that cannot be opened.
            if (!a.bodyFile.empty() && file < 0) break;
            auto piece = [&](uint64_t from, uint64_t count) {
                if (count == 0) return true;
                // `from` counts within the answer's body; for a range answer, bodyFileOffset turns
                // it into a position in the file.
                if (file >= 0) return c->sendFile(file, a.bodyFileOffset + static_cast<off_t>(from), count);
                return c->sendAll(reinterpret_cast<const char *>(a.body.data()) + from, count);
            };
            sent = piece(0, first);
            // The gate is skipped when the hold point is at or past the end of what is sent. If
            // the server stops during the wait, `sent` becomes false and the loop ends below.
            if (sent && first < length) sent = a.holdAfterBody->wait(stop) && piece(first, length - first);
            // Comes before both breaks, so the file is closed on failure and on a drop as well.
            if (file >= 0) ::close(file);
            if (!sent) break;
            if (drop) break;
        }
        if (close) break;
    }
    // Cut the connection without a closing alert: a dropped connection is
    // what the test asked for, and a client reading past it sees the end.
    ::shutdown(c->fd, SHUT_RDWR);
}

}  // namespace corvel::testing
