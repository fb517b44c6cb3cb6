/*
 * Carries app data over the accessory link, using one thread per session that polls a wake
 * descriptor together with either the listening socket or the accepted app socket. create() sets
 * up the descriptor, socket and thread, then sends StartEASession; nothing is read from the app
 * until that has gone out. App bytes are cut into packets that start with the session ID, with a
 * cap on how many are in flight, and accessory bytes go straight to the socket or wait in
 * pending_. Other threads set a flag or queue data first and then wake the loop. The thread never
 * closes its own session but hands that to a global queue.
 */
#include "accessory/identity/ea_session_basic.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "accessory/identity/ea_client.h"
#include "accessory/identity/ea_manager.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/logging.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/dispatch/queue.h"

namespace accessory {
namespace {

using platform::log::Level;
using namespace std::chrono_literals;

void note(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryEAProtocol, "#green", fmt, args...); }
void debug(const char *fmt, auto... args) {
    if (Acp2Platform::GetInstance().ACPLoggingEnabled()) note(fmt, args...);
}
void fail(const char *fmt, auto... args) { Acp2CoreLog(Level::Error, fmt, args...); }

// run() reads this once when the thread starts, so a change affects only sessions whose thread
// starts later.
std::atomic<int64_t> gStartTimeoutMs{10000};

}  // namespace

std::shared_ptr<Acp2EASession> Acp2EASessionBasicCreate(std::shared_ptr<ACPEAClient> client,
                                                        std::shared_ptr<Acp2Connection> connection,
                                                        uint8_t protocolID) {
    return Acp2EASessionBasic::create(std::move(client), std::move(connection), protocolID);
}

std::chrono::milliseconds Acp2EASessionBasic::startTimeout() { return std::chrono::milliseconds(gStartTimeoutMs.load()); }
void Acp2EASessionBasic::_setStartTimeout(std::chrono::milliseconds timeout) { gStartTimeoutMs = timeout.count(); }

// Send completions share this object and can outlive the session. The descriptor closes with the
// last holder, so a late wake cannot write to a number that has been reused.
Acp2EASessionBasic::InFlight::~InFlight() {
    if (wakeFd >= 0) ::close(wakeFd);
}
void Acp2EASessionBasic::InFlight::wake() const {
    const uint64_t one = 1;
    // The descriptor is non-blocking, so a wake never stalls its caller. The result can be
    // ignored: a write refused because the counter is full means the descriptor is readable
    // already.
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
}

Acp2EASessionBasic::Acp2EASessionBasic(Private, std::shared_ptr<ACPEAClient> client,
                                       std::shared_ptr<Acp2Connection> connection, uint8_t protocolID)
    : Acp2EASession(std::move(client), std::move(connection), protocolID) {}

std::shared_ptr<Acp2EASessionBasic> Acp2EASessionBasic::create(std::shared_ptr<ACPEAClient> client,
                                                               std::shared_ptr<Acp2Connection> connection,
                                                               uint8_t protocolID) {
    // The base accepts a null connection, but the methods here use connection_ unchecked, so this
    // test is what they rely on.
    if (!connection) return nullptr;
    auto session = std::make_shared<Acp2EASessionBasic>(Private{}, std::move(client), std::move(connection), protocolID);
    session->inFlight_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (session->inFlight_->wakeFd < 0) {
        // Counted by the base already; the accessory was told nothing.
        session->Acp2EASession::shuttingDownSession();
        return nullptr;
    }
    {
        std::lock_guard lock(session->pipeMutex_);
        session->_listenSock = session->_createListenSocket();
    }
    try {
        // The thread gets a raw pointer because a shared one would keep the session alive for as
        // long as the loop runs. The destructor and closeDataPipes wait for the thread instead.
        session->thread_ = std::thread([raw = session.get()] { raw->run(); });
    } catch (const std::system_error &e) {
        // No thread to serve it: refused and uncounted, the accessory told nothing.
        fail("%s:%s ERROR - no session thread (%d)", "Acp2EASessionBasic", __func__, e.code().value());
        // The qualified call skips this class's override, which would send StopEASession for a
        // session the accessory never heard of.
        session->Acp2EASession::shuttingDownSession();
        return nullptr;
    }

    // StartEASession; reading from the app waits until it has gone out.
    auto start = Acp2Message::createMsgWithID(kAcp2MsgStartEASession);
    start->createParamWithIDAndDataU8(0, protocolID);
    start->createParamWithIDAndDataU16(1, session->sessionID());
    // The transmit handler may run after the session is gone: it holds the session weakly and the
    // wake object strongly.
    std::weak_ptr<Acp2EASessionBasic> weak = session;
    auto inFlight = session->inFlight_;
    const uint16_t id = session->sessionID();
    // Without a control session nothing is sent, startTransmitted_ stays false and the loop closes
    // the session when the start deadline passes.
    if (auto control = session->connection()->ControlSession())
        control->transmitAcp2MsgAndNotifyWithContextOnQueue(
            start.get(),
            [weak, inFlight, id](const std::shared_ptr<Acp2Connection> &, void *) {
                debug("In handler for transmission of msg for session 0x%X", id);
                if (auto s = weak.lock()) {
                    // Set before the wake below, so the loop sees it when it rebuilds its poll
                    // set.
                    s->startTransmitted_ = true;
                    debug("Signal start EA session transmitted for session 0x%X!", id);
                }
                inFlight->wake();
            },
            nullptr, platform::dispatch::Queue::global());
    return session;
}

Acp2EASessionBasic::~Acp2EASessionBasic() {
    note("%s:%s dealloc clientID=%@ connectionID=0x%x protocolID=%d sessionID=%d", "Acp2EASessionBasic", "dealloc",
         client_ ? Acp2EAManager::stringForClientID(client_->clientID()) : std::string("(null)"), connectionID_,
         protocolID_, sessionID_);
    // The flag has to come before the wake: the other way round, the thread could drain the wake,
    // still see stop_ false and sleep again while join waits for it.
    stop_ = true;
    inFlight_->wake();
    if (thread_.joinable()) {
        // The last reference can be dropped on the session's own thread, and a thread cannot join
        // itself.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void Acp2EASessionBasic::_openPipeFromApp() {
    note("SUCCESS - %s:%s - %d session=%d for connectionID=0x%x opened pipe from app", "Acp2EASessionBasic", __func__,
         __LINE__, sessionID_, connectionID_);
    // Only permits reading; the wake makes the loop work out its events again, and the other
    // conditions there still apply.
    readingFromApp_ = true;
    inFlight_->wake();
}

bool Acp2EASessionBasic::closeDataPipes() {
    stop_ = true;
    continueRunning_ = false;
    inFlight_->wake();
    // The thread is joined before the base closes the sockets, because it polls and reads copies
    // of their numbers without holding pipeMutex_. A caller must not hold that mutex here, or the
    // thread may never reach its exit.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return Acp2EASession::closeDataPipes();
}

void Acp2EASessionBasic::shuttingDownSession() {
    note("%s:%s shuttingDown clientID=%@ connectionID=0x%x protocolID=%d sessionID=%d", "Acp2EASessionBasic", __func__,
         client_ ? Acp2EAManager::stringForClientID(client_->clientID()) : std::string("(null)"), connectionID_,
         protocolID_, sessionID_);
    continueRunning_ = false;
    if (!startTransmitted_) debug("Never transmitted EA session data before shutting down for session 0x%X", sessionID_);
    // On a connection that is going down the accessory is not told; the base bookkeeping runs
    // either way.
    if (!connection_->ShuttingDown())
        if (auto control = connection_->ControlSession()) {
            auto stop = Acp2Message::createMsgWithID(kAcp2MsgStopEASession);
            stop->createParamWithIDAndDataU16(0, sessionID_);
            control->transmitAcp2Msg(stop.get());
        }
    Acp2EASession::shuttingDownSession();
}

size_t Acp2EASessionBasic::pendingToApp() {
    std::lock_guard lock(pendingMutex_);
    return pending_.size();
}

// --- The session's thread ---

void Acp2EASessionBasic::run() {
    // Each pass builds its poll set anew from the current flags, so whoever changes a flag or
    // queues data has to call wake() for it to be noticed. The deadline counts from created_ and
    // matters only until StartEASession has been transmitted.
    const auto deadline = created_ + startTimeout();
    while (!stop_) {
        // Slot 0 is the wake descriptor. Slot 1 starts as -1, which poll ignores, and is filled
        // with the app's socket or else the listening one.
        pollfd fds[2] = {{inFlight_->wakeFd, POLLIN, 0}, {-1, 0, 0}};
        int listenFd, sockFd;
        {
            std::lock_guard lock(pipeMutex_);
            listenFd = _listenSock;
            sockFd = _sock;
        }
        if (sockFd >= 0) {
            // A closed app socket reports a hang-up whatever is asked: it is
            // watched only while the app is there and something is asked.
            if (readingFromApp_ && startTransmitted_ && continueRunning_ && !appEOF_ &&
                inFlight_->count.load() < kMaxPacketsInFlight)
                fds[1].events |= POLLIN;
            // Room to write is asked for only while bytes are waiting; a socket is writable most
            // of the time, and asking without need would keep the loop spinning.
            std::lock_guard lock(pendingMutex_);
            if (!pending_.empty()) fds[1].events |= POLLOUT;
            if (!appGone_ && fds[1].events != 0) fds[1].fd = sockFd;
        } else if (listenFd >= 0) {
            fds[1] = {listenFd, POLLIN, 0};
        }
        int timeoutMs = -1;
        if (!startTransmitted_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                fail("%s:%s ERROR - StartEASession for session %d was not transmitted in time", "Acp2EASessionBasic",
                     __func__, sessionID_);
                closeFromOwnThread(true);
                return;
            }
            // The cast cut off the fraction, so one millisecond is added back: with 0.4 ms left,
            // the wait is 1 ms instead of 0, and the loop does not spin up to the deadline.
            timeoutMs = static_cast<int>(left.count()) + 1;
        }
        const int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeoutMs);
        // An interrupted poll goes on with revents still zero and simply starts the next pass.
        if (n < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            uint64_t drained;
            // One read takes the whole counter, however many wakes it holds; the next finds it
            // empty and, being non-blocking, ends the loop.
            while (::read(inFlight_->wakeFd, &drained, sizeof drained) > 0) {
            }
        }
        if (stop_) return;
        if (fds[1].fd < 0 || !fds[1].revents) continue;
        // With no app socket in this pass, the ready descriptor was the listener. A refused caller
        // leaves it open, so the right app can still connect.
        if (sockFd < 0) {
            if (acceptApp()) appConnected();
            continue;
        }
        if (fds[1].revents & POLLOUT) writePending();
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            // A hang-up can arrive with bytes still unread, so when reading was asked for, recv
            // decides where the data ends. Otherwise the hang-up itself marks the end.
            if (fds[1].events & POLLIN)
                readFromApp();
            else if (fds[1].revents & (POLLHUP | POLLERR))
                appEOF_ = true;
        }
        // Nothing is left to read and the peer is gone: the socket leaves the poll set, where its
        // lasting hang-up would make every poll return at once.
        if ((fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN)) appGone_ = true;
    }
}

bool Acp2EASessionBasic::acceptApp() {
    int listenFd;
    {
        std::lock_guard lock(pipeMutex_);
        listenFd = _listenSock;
    }
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return false;
    // The socket is for the session's app only: another process of the same
    // user that finds the path gets nothing.
    ucred cred{};
    socklen_t len = sizeof cred;
    // Without a client the expected pid is 0, and the test below then refuses every caller.
    const int32_t expected = client_ ? client_->processID() : 0;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || expected <= 0 || cred.pid != expected) {
        fail("%s:%s ERROR - refusing pid %d on session %d (its app is pid %d)", "Acp2EASessionBasic", __func__,
             static_cast<int>(cred.pid), sessionID_, expected);
        ::close(fd);
        return false;
    }
    const int size = static_cast<int>(kAppSocketBufferSize);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The lock ends with this function, which matters because run() calls appConnected next and
    // that takes pipeMutex_ again.
    std::lock_guard lock(pipeMutex_);
    _sock = fd;
    // One app per session: nobody else finds the socket any more.
    if (_listenSock >= 0) {
        ::close(std::exchange(_listenSock, -1));
        ::unlink(platform::accessoryfw::AppToAppSocketPath(connectionID_, sessionID_).c_str());
    }
    return true;
}

// Turns what the app has written into packets until its socket is empty or the in-flight cap is
// reached. At the cap the remaining bytes stay in the socket, which in time holds the app back;
// each completed send wakes the loop to look again.
void Acp2EASessionBasic::readFromApp() {
    int fd;
    {
        std::lock_guard lock(pipeMutex_);
        fd = _sock;
    }
    const uint32_t max = connection_->MaxSendPayloadSize();
    // The first two bytes of a packet hold the session ID, so a limit of 2 or less leaves no room
    // for data. A limit of 1024 carries up to 1022 app bytes.
    if (fd < 0 || max <= 2) return;
    while (inFlight_->count.load() < kMaxPacketsInFlight && continueRunning_) {
        platform::Bytes payload(max);
        // High byte first: session 0x0102 starts its packets with 01 02.
        payload[0] = static_cast<uint8_t>(sessionID_ >> 8);
        payload[1] = static_cast<uint8_t>(sessionID_);
        size_t total = 2;
        while (total < max) {
            const ssize_t n = ::recv(fd, payload.data() + total, max - total, 0);
            if (n > 0) {
                total += static_cast<size_t>(n);
                continue;
            }
            if (n == 0) {
                appEOF_ = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                fail("ERROR - %s:%s - %d error reading data from pipe (errno=%d)", "Acp2EASessionBasic", __func__,
                     __LINE__, errno);
                appEOF_ = true;
            }
            break;
        }
        // Only the ID is in the buffer, so nothing was read and no empty packet is sent.
        if (total == 2) return;
        payload.resize(total);
        auto inFlight = inFlight_;
        // Counted before the send, as the completion may run before SendEASessionPayload returns
        // and must not take the count below zero.
        inFlight->count.fetch_add(1);
        connection_->SendEASessionPayload(std::move(payload), [inFlight] {
            inFlight->count.fetch_sub(1);
            inFlight->wake();
        });
        if (total < max) return;  // the socket is drained
    }
    if (inFlight_->count.load() >= kMaxPacketsInFlight)
        debug("%s:%s no free packets to use for session %d", "Acp2EASessionBasic", "_getUnusedEAPacket", sessionID_);
}

void Acp2EASessionBasic::sendEABufferDataToApp(const uint8_t *data, uint32_t length) {
    {
        std::lock_guard lock(pipeMutex_);
        if (_sock < 0) return;
    }
    if (!data || length == 0) return;
    // Comes before the write, so that the assertion is in place when the bytes reach the app, and
    // outside both locks, since it may wait on the client's assertion queue.
    if (client_) client_->takeProcessAssertion("EAProcessAssertionIdentifierIncomingPacket");
    bool overflow = false;
    {
        // The link's thread sends while the session may be closing on another:
        // the socket is read and used under its lock, as a closed one's
        // number may already be another descriptor's.
        std::lock_guard sockLock(pipeMutex_);
        // Read again because the lock was dropped after the first check and the socket may have
        // been closed since.
        const int fd = _sock;
        if (fd < 0) return;
        // Where both locks are held, pipeMutex_ is taken first; keep that order, or two threads
        // could block each other.
        std::lock_guard lock(pendingMutex_);
        uint32_t sent = 0;
        // Sending directly is allowed only while nothing waits; otherwise new bytes would overtake
        // older ones.
        if (pending_.empty()) {
            const ssize_t n = ::send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent = static_cast<uint32_t>(n);
        }
        // A partial or failed send leaves the rest for the queue: if 600 of 1000 bytes are taken,
        // the last 400 are appended. If they would exceed kMaxPendingToApp, none of them is queued
        // and the session is closed.
        if (sent < length) {
            // The app is slow: keep the bytes until its socket takes them.
            if (pending_.size() + (length - sent) > kMaxPendingToApp)
                overflow = true;
            else
                pending_.insert(pending_.end(), data + sent, data + length);
        }
    }
    if (overflow) {
        // Shared with closeFromOwnThread, so whichever asks first queues the only close request.
        if (closeRequested_.exchange(true)) return;
        fail("%s:%s ERROR - app of session %d does not take its data, closing the session", "Acp2EASessionBasic",
             __func__, sessionID_);
        auto connection = connection_;
        const uint16_t id = sessionID_;
        platform::dispatch::Queue::global()->async([connection, id] {
            Acp2EAManager::sharedManager().closeSessionForConnectionSessionIDNotifyApp(connection, id, true);
        });
        return;
    }
    // The loop may be asleep without watching for room to write, so it is woken to notice
    // pending_.
    inFlight_->wake();
}

// Runs on the session's thread, so the copied descriptor stays valid after the unlock:
// closeDataPipes called from another thread joins this one before closing.
void Acp2EASessionBasic::writePending() {
    int fd;
    {
        std::lock_guard lock(pipeMutex_);
        fd = _sock;
    }
    std::lock_guard lock(pendingMutex_);
    while (fd >= 0 && !pending_.empty()) {
        uint8_t chunk[16384];
        // 20000 waiting bytes go out as 16384 and then 3616, provided the socket takes each piece
        // whole.
        const size_t n = std::min(pending_.size(), sizeof chunk);
        std::copy_n(pending_.begin(), n, chunk);
        const ssize_t sent = ::send(fd, chunk, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        // A full socket or an error leaves the remaining bytes queued, and a later pass of the
        // loop tries again.
        if (sent <= 0) return;
        pending_.erase(pending_.begin(), pending_.begin() + sent);
    }
}

// The session's thread can't be joined from within itself, so the close runs on a global queue.
// The job captures the connection and session ID rather than the session, and so does not keep it
// alive.
void Acp2EASessionBasic::closeFromOwnThread(bool notifyApp) {
    if (closeRequested_.exchange(true)) return;
    auto connection = connection_;
    const uint16_t id = sessionID_;
    platform::dispatch::Queue::global()->async([connection, id, notifyApp] {
        Acp2EAManager::sharedManager().closeSessionForConnectionSessionIDNotifyApp(connection, id, notifyApp);
    });
}

}  // namespace accessory
