/*
 * Carries bytes both ways between a connection's local socket and its device stream, with a read
 * and a write watcher for each direction on the global queue. The read handler sends what it has
 * just received; if the target takes only part, the rest stays in the buffer, reading pauses and
 * the write watcher takes over until it is drained. Ending one direction spreads through the
 * cancel handlers to the other. Each socket has its own count of watchers, and its completion runs
 * when that count reaches zero.
 */
#include "companion/agents/pairedrelayd/cpx_pumps.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "companion/agents/pairedrelayd/cpx_logging.h"
#include "platform/dispatch/fd_source.h"

namespace companion {

namespace {

using platform::dispatch::FdSource;

// Two digits for each byte, high half first: 0x4f gives "4f".
std::string hexBytes(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// The unsent bytes are the pending ones starting at buffer[cursor]. While pending is not 0 the
// buffer must not be read into.
struct Direction {
    explicit Direction(const char *n) : name(n) {}
    const char *name;
    int from = -1, to = -1;
    std::vector<uint8_t> buffer;
    size_t pending = 0;
    size_t cursor = 0;
    std::shared_ptr<FdSource> read, write;
};

// What the watchers of one connection share, buffers included. Each handler
// holds it; a cancelled watcher lets its handlers go.
struct Session : std::enable_shared_from_this<Session> {
    std::shared_ptr<CPXConnection> connection;
    CPXPumpOptions options;
    Direction a{"LOCAL->RLY"};
    Direction b{"RLY->LOCAL"};
    // Watchers still running on each socket: A's read and B's write on the
    // local one, B's read and A's write on the device stream.
    std::atomic<int> localWatchersLeft{2}, bridgeWatchersLeft{2};

    template <class... A>
    void traffic(const Direction &d, std::string_view fmt, const A &...args) {
        // Traffic lines need both the service option and the debug level.
        if (!options.serviceLogging || CPXLogLevel() < kCPXLogLevelDebug) return;
        print_message(kCPXLogLevelDebug, "pump", __LINE__, "%@(%lu) %s%@", Text{connection->serviceName()},
                      static_cast<unsigned long>(connection->servicePort()), d.name,
                      Text{platform::format(fmt, args...)});
    }
    // Wraps a string in a type with description(), the form in which text is handed to %@ here.
    struct Text {
        std::string s;
        std::string description() const { return s; }
    };
    Text data(const uint8_t *p, ssize_t n) const {
        if (!options.dataLogging || n <= 0) return {};
        return {" DATA=" + hexBytes(p, static_cast<size_t>(n))};
    }

    // Cancelling the reader is enough: its cancel handler cancels this direction's writer and the
    // other reader, whose own handler cancels the last writer.
    void end(Direction &d) { d.read->cancel(); }

    void onRead(Direction &d) {
        // Receiving now would overwrite bytes that have not been sent.
        if (d.pending) return;
        ssize_t got = ::recv(d.from, d.buffer.data(), d.buffer.size(), 0);
        if (got == 0) {
            traffic(d, " read src closed cleanly on recv");
            return end(d);
        }
        if (got < 0) {
            // Nothing to read for the moment; the watcher stays on and calls again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            traffic(d, " read src closed with error on recv: %s", strerror(errno));
            return end(d);
        }
        // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which by default
        // ends the process; this way it comes back as an error.
        ssize_t sent = ::send(d.to, d.buffer.data(), static_cast<size_t>(got), MSG_NOSIGNAL);
        if (sent == 0) {
            traffic(d, " read src closed cleanly on send");
            return end(d);
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            traffic(d, " read src closed with error on send: %s", strerror(errno));
            return end(d);
        }
        if (sent == got) {
            traffic(d, ": %ld bytes sent.%@", static_cast<long>(sent), data(d.buffer.data(), sent));
            return;
        }
        // If 1000 bytes came and 600 went, pending is 400 and cursor 600. If the target was full
        // and send failed with EAGAIN, all 1000 are pending from 0.
        const size_t done = sent < 0 ? 0 : static_cast<size_t>(sent);
        d.pending = static_cast<size_t>(got) - done;
        d.cursor = done;
        traffic(d, ": %ld bytes sent. Write buffer full.%@", static_cast<long>(done),
                data(d.buffer.data(), static_cast<ssize_t>(done)));
        // Comes after pending and cursor are set, because the write handler may start on another
        // thread as soon as it is resumed.
        d.read->suspend();
        d.write->resume();
    }

    void onWrite(Direction &d) {
        if (!d.pending) return;
        const uint8_t *from = d.buffer.data() + d.cursor;
        ssize_t sent = ::send(d.to, from, d.pending, MSG_NOSIGNAL);
        if (sent > 0 && static_cast<size_t>(sent) == d.pending) {
            traffic(d, ": %ld bytes sent from write src.%@", static_cast<long>(sent), data(from, sent));
            // Cleared before the reader resumes, since onRead returns at once while anything is
            // pending.
            d.pending = 0;
            d.cursor = 0;
            d.write->suspend();
            d.read->resume();
            return;
        }
        if (sent > 0) {
            traffic(d, ": %ld bytes sent from write src unfinished.%@", static_cast<long>(sent), data(from, sent));
            // Continuing with 400 pending at 600: if 150 go out, 250 remain from 750, and the
            // watcher stays on for them.
            d.cursor += static_cast<size_t>(sent);
            d.pending -= static_cast<size_t>(sent);
            return;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            traffic(d, ": %ld return from send : %s", static_cast<long>(sent), strerror(errno));
            return;
        }
        if (sent == 0)
            traffic(d, " read src closed cleanly on write send");
        else
            traffic(d, " read src closed with error on write send: %s", strerror(errno));
        // Bytes still pending are given up with the direction.
        end(d);
    }
};

// Adds the flag to those already set. On a blocking socket a handler could hold its queue thread
// in recv or send.
bool makeNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// Returns no status: a failed start shows in the log and in both completions being run before this
// returns.
void CPXStartPumps(const std::shared_ptr<CPXConnection> &connection, CPXPumpOptions options) {
    auto s = std::make_shared<Session>();
    s->connection = connection;
    s->options = options;
    const int local = connection->localSocket();
    const int bridge = connection->bridgeSocket();
    auto fail = [&] {
        for (auto *src : {&s->a.read, &s->a.write, &s->b.read, &s->b.write})
            if (*src) (*src)->cancel();  // no end handlers are set yet
        // Either completion may be an empty function, and calling one would throw.
        if (connection->localCompletion()) connection->localCompletion()();
        if (connection->bridgeCompletion()) connection->bridgeCompletion()();
    };
    if (!makeNonBlocking(local)) {
        CPX_LOG(3, "fcntl failed on local socket %d: %d (%s)", local, errno, strerror(errno));
        return fail();
    }
    if (!makeNonBlocking(bridge)) {
        CPX_LOG(3, "fcntl failed on bridge socket %d: %d (%s)", bridge, errno, strerror(errno));
        return fail();
    }
    s->a.from = local;
    s->a.to = bridge;
    s->b.from = bridge;
    s->b.to = local;
    auto global = platform::dispatch::Queue::global();
    s->a.read = FdSource::create(local, FdSource::Kind::Read, global);
    if (!s->a.read) {
        CPX_LOG(3, "Failed to create local read dispatch source");
        return fail();
    }
    s->a.write = FdSource::create(bridge, FdSource::Kind::Write, global);
    if (!s->a.write) {
        CPX_LOG(3, "Failed to create local write dispatch source");
        return fail();
    }
    s->b.read = FdSource::create(bridge, FdSource::Kind::Read, global);
    if (!s->b.read) {
        CPX_LOG(3, "Failed to create bridge read dispatch source");
        return fail();
    }
    s->b.write = FdSource::create(local, FdSource::Kind::Write, global);
    if (!s->b.write) {
        CPX_LOG(3, "Failed to create bridge write dispatch source");
        return fail();
    }
    // Must precede the resumes: a recv into an empty buffer returns 0, which onRead takes for a
    // closed peer.
    s->a.buffer.resize(kCPXPumpBufferSize);
    s->b.buffer.resize(kCPXPumpBufferSize);

    // Each handler holds the session, which keeps it alive after this function returns.
    s->a.read->setEventHandler([s] { s->onRead(s->a); });
    s->a.write->setEventHandler([s] { s->onWrite(s->a); });
    s->b.read->setEventHandler([s] { s->onRead(s->b); });
    s->b.write->setEventHandler([s] { s->onWrite(s->b); });
    // A socket closes only once both watchers on it have ended, so no handler
    // still running can touch a descriptor number that is reused by then.
    auto localEnded = [s] {
        // fetch_sub gives the count before the subtraction, so of the two watchers the one that
        // sees 1 is the last, and the completion runs once.
        if (s->localWatchersLeft.fetch_sub(1) == 1)
            if (auto &done = s->connection->localCompletion()) done();
    };
    auto bridgeEnded = [s] {
        if (s->bridgeWatchersLeft.fetch_sub(1) == 1)
            if (auto &done = s->connection->bridgeCompletion()) done();
    };
    // With no more input from the local socket, this direction's writer stops, and so does reading
    // from the device stream.
    s->a.read->setCancelHandler([s, localEnded] {
        s->a.write->cancel();
        s->b.read->cancel();
        localEnded();
    });
    // This writer sends to the local socket, so it counts there, although its direction begins at
    // the device stream.
    s->b.write->setCancelHandler(localEnded);
    s->b.read->setCancelHandler([s, bridgeEnded] {
        s->b.write->cancel();
        s->a.read->cancel();
        bridgeEnded();
    });
    s->a.write->setCancelHandler(bridgeEnded);
    // Only the readers start. A socket is writable most of the time, so a writer with nothing
    // pending would keep firing; onRead resumes it when a send falls short.
    s->a.read->resume();
    s->b.read->resume();
}

}  // namespace companion
