#include "platform/ipc/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "platform/base/assert.h"
#include "platform/base/format.h"
#include "platform/ipc/accounting.h"
#include "platform/ipc/delivery.h"
#include "platform/ipc/entitlements.h"
#include "platform/ipc/inbox.h"
#include "platform/ipc/io_loop.h"
#include "platform/ipc/lifecycle.h"
#include "platform/ipc/refusal_log.h"
#include "platform/ipc/service_address.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"

namespace platform::ipc {
namespace {

using Clock = std::chrono::steady_clock;

const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.platform.ipc", "connection");  // never destroyed: used during exit
    return *h;
}

constexpr size_t kInitialReadBuffer = 16 * 1024;
constexpr size_t kMinReadSpace = 4096;
// What a connection holds without drawing on its listener's budget: a read
// buffer this large, and this much of received messages not yet handled.
constexpr size_t kBufferAllowance = 64 * 1024;
constexpr size_t kQueueAllowance = 64 * 1024;
// Reads per readiness event, so one busy peer does not starve the others.
constexpr int kReadBudget = 16;
// Rounds of reading, delivering and looking again an I/O thread makes on one
// socket before it watches it again.
constexpr int kRereadRounds = 8;
// After this many such looks in a row found nothing, as they always do
// for a peer that waits for each answer, the next deliveries go without
// one; a look that finds frames brings them all back. A peer that answers
// fast enough to be found at times keeps them: each one missed costs a
// wake-up, dearer than the read.
constexpr int kEmptyRereadsBeforeSkipping = 32;
constexpr int kRereadsSkipped = 7;
constexpr size_t kScratchKeep = 1024 * 1024;

constexpr uint32_t kIn = EPOLLIN | EPOLLRDHUP;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::atomic<uint64_t> gNextSerial{1};

void putLE64(uint8_t *out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t getLE64(const uint8_t *in) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
    return v;
}

// The reply context: the receiving connection's serial and the request's id,
// held in the value itself (a UUID's 16 bytes), so a request and its reply
// allocate nothing for it. 16 bytes of data in the same layout are read
// alike.
Value makeReplyContext(uint64_t serial, uint64_t id) {
    Value::Uuid u;
    putLE64(u.bytes.data(), serial);
    putLE64(u.bytes.data() + 8, id);
    return Value(u);
}

bool readReplyContext(const Value &ctx, uint64_t &serial, uint64_t &id) {
    const uint8_t *p;
    std::optional<Value::Uuid> u;
    if (ctx.isUuid()) {
        u = ctx.asUuid();
        p = u->bytes.data();
    } else {
        const Bytes *b = ctx.asData();
        if (!b || b->size() != 16) return false;
        p = b->data();
    }
    serial = getLE64(p);
    id = getLE64(p + 8);
    return id != 0;
}

ssize_t sendPieces(int fd, iovec *iov, size_t pieces, const wire::Descriptors *fds) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = pieces;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kMaxDescriptors)];
    if (fds && !fds->empty()) {
        size_t n = fds->size();
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * n);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * n);
        for (size_t i = 0; i < n; ++i) {
            int raw = (*fds)[i]->get();
            std::memcpy(CMSG_DATA(c) + i * sizeof(int), &raw, sizeof(int));
        }
    }
    for (;;) {
        ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

ssize_t sendBytes(int fd, const uint8_t *data, size_t length, const wire::Descriptors *fds) {
    iovec iov{const_cast<uint8_t *>(data), length};
    return sendPieces(fd, &iov, 1, fds);
}

// Data values this large are sent from where they lie, not copied into the
// frame first.
constexpr size_t kBorrowFrom = 16 * 1024;

// The frame's pieces in the order they go on the wire: the frame's own
// bytes with each borrowed piece in its place.
template <class Piece>
void forEachPiece(const Bytes &frame, const std::vector<wire::Borrowed> &borrowed, Piece piece) {
    size_t at = 0;
    for (const auto &b : borrowed) {
        piece(frame.data() + at, b.at - at);
        at = b.at;
        piece(b.data, b.size);
    }
    piece(frame.data() + at, frame.size() - at);
}

// The frame's bytes from `from` on, the borrowed pieces in their places.
Bytes joinedFrame(const Bytes &frame, const std::vector<wire::Borrowed> &borrowed, size_t from) {
    Bytes out;
    size_t total = frame.size();
    for (const auto &b : borrowed) total += b.size;
    out.reserve(total - std::min(from, total));
    size_t logical = 0;  // in the whole
    forEachPiece(frame, borrowed, [&](const uint8_t *p, size_t n) {
        const size_t skip = from > logical ? std::min(from - logical, n) : 0;
        out.insert(out.end(), p + skip, p + n);
        logical += n;
    });
    return out;
}

// A read buffer. A large one is mapped from the kernel on its own, so that
// its pages are given back the moment it goes: left to the allocator, the
// buffers of a few large frames read on different I/O threads stay with
// those threads' arenas long after.
class ReadBuffer {
  public:
    static constexpr size_t kMapped = 256 * 1024;

    ReadBuffer() = default;
    ~ReadBuffer() { release(); }
    ReadBuffer(const ReadBuffer &) = delete;
    ReadBuffer &operator=(const ReadBuffer &) = delete;
    ReadBuffer(ReadBuffer &&o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    ReadBuffer &operator=(ReadBuffer &&o) noexcept {
        if (this != &o) {
            release();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }

    // Left uninitialised: only what arrives is touched. Empty on failure.
    static ReadBuffer make(size_t size) {
        ReadBuffer b;
        if (size >= kMapped) {
            void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return b;
            b.data_ = static_cast<uint8_t *>(p);
        } else {
            b.data_ = new (std::nothrow) uint8_t[size];
            if (!b.data_) return b;
        }
        b.size_ = size;
        return b;
    }
    uint8_t *get() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

  private:
    void release() {
        if (!data_) return;
        if (size_ >= kMapped)
            ::munmap(data_, size_);
        else
            delete[] data_;
        data_ = nullptr;
        size_ = 0;
    }
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

// A keep-alive transaction that moves with what holds it, so a received
// message keeps the process from its idle exit until it has been handled.
class Hold {
  public:
    Hold() = default;
    static Hold take() {
        beginTransaction();
        Hold h;
        h.held_ = true;
        return h;
    }
    ~Hold() { reset(); }
    Hold(Hold &&o) noexcept : held_(std::exchange(o.held_, false)) {}
    Hold &operator=(Hold &&o) noexcept {
        if (this != &o) {
            reset();
            held_ = std::exchange(o.held_, false);
        }
        return *this;
    }
    explicit operator bool() const { return held_; }
    void reset() {
        if (std::exchange(held_, false)) endTransaction();
    }

  private:
    bool held_ = false;
};

// A keep-alive transaction that any thread may end, once.
struct SharedHold {
    SharedHold() { beginTransaction(); }
    ~SharedHold() { end(); }
    SharedHold(const SharedHold &) = delete;
    SharedHold &operator=(const SharedHold &) = delete;
    void end() {
        if (held.exchange(false, std::memory_order_acq_rel)) endTransaction();
    }
    std::atomic<bool> held{true};
};

// Received messages not yet handled, shared by a connection and its inbox
// (which may outlive it). What passes kQueueAllowance is taken from the
// budget; each change takes or gives back exactly its own share, so the
// sum is right however changes interleave.
struct Usage {
    explicit Usage(std::shared_ptr<detail::Budget> b) : budget(std::move(b)) {}
    ~Usage() {
        budget->give(charge(queued.load()));
        budget->giveDescriptors(queuedFds.load());
    }
    Usage(const Usage &) = delete;
    Usage &operator=(const Usage &) = delete;

    static size_t charge(size_t bytes) { return bytes > kQueueAllowance ? bytes - kQueueAllowance : 0; }
    void add(const detail::Cost &cost) {
        size_t before = queued.fetch_add(cost.bytes);
        budget->take(charge(before + cost.bytes) - charge(before));
        queuedFds.fetch_add(cost.descriptors);
        budget->takeDescriptors(cost.descriptors);
    }
    void remove(const detail::Cost &cost) {
        size_t before = queued.fetch_sub(cost.bytes);
        budget->give(charge(before) - charge(before - cost.bytes));
        queuedFds.fetch_sub(cost.descriptors);
        budget->giveDescriptors(cost.descriptors);
        if (holdingOff.load() && drained) drained();
    }

    // Handled messages wait here, while more follow, for the thread that
    // reads the connection to free them: their memory came from its
    // allocator, which takes it back there without contention. Messages
    // holding descriptors are freed as they are handled, and what waits is
    // bounded; the event that leaves the inbox empty frees all of it itself.
    void recycle(Value &message, const detail::Cost &cost, bool moreWait) {
        if (moreWait && cost.descriptors == 0 && cost.bytes > 0) {
            std::lock_guard lock(spentMutex);
            if (spentBytes + cost.bytes <= kSpentKeep) {
                if (spent.capacity() == 0) spent.swap(spare);
                spent.push_back(std::move(message));
                spentBytes += cost.bytes;
                return;
            }
        }
        freeSpent();
    }
    void freeSpent() {
        std::vector<Value> gone;
        {
            std::lock_guard lock(spentMutex);
            if (spent.empty()) return;
            spent.swap(gone);
            spentBytes = 0;
        }
        gone.clear();  // outside the lock; the room is kept for the next turn
        std::lock_guard lock(spentMutex);
        if (spare.capacity() < gone.capacity()) spare.swap(gone);
    }

    const std::shared_ptr<detail::Budget> budget;
    std::atomic<size_t> queued{0};
    std::atomic<size_t> queuedFds{0};
    static constexpr size_t kSpentKeep = 8 * 1024;
    std::mutex spentMutex;
    std::vector<Value> spent;
    std::vector<Value> spare;  // empty, with room
    size_t spentBytes = 0;
    // A reader holds off until messages have been handled.
    std::atomic<bool> holdingOff{false};
    std::function<void()> drained;  // set once, before the first message
};

// The look at the peer that decides every message of one read. Their bytes
// were all waiting at the same moment, so a look taken as the first of them
// is delivered holds for the rest as well as a look of their own would: each
// look comes after the sending anyway. The next read takes a new one, so an
// exec, an end or a replaced file is still seen there. Reads are numbered;
// the connection keeps the look of the last read delivered, on its serial
// delivery only (a number rather than a record shared with the reader: no
// allocation per read, nothing shared between the threads).
struct ReadLook {
    enum class Verdict : uint8_t { NotTaken, Deliver, Refuse };
    uint64_t read = 0;  // the read it is of (0: none)
    Verdict verdict = Verdict::NotTaken;
    bool runs = false;
    EntitlementPolicy::Entitlements entitlements;  // null until asked
};

// One connected socket. A client connection gets a new one at each connect.
struct Channel {
    Channel(int f, const Limits &l, std::shared_ptr<detail::Budget> b, std::shared_ptr<Usage> u, pid_t sender)
        : fd(f), limits(l), budget(std::move(b)), usage(std::move(u)), onlySender(sender) {}
    ~Channel() {
        ::close(fd);
        budget->give(charged);
        if (backlogTimer) detail::IoLoop::shared().cancelTimer(backlogTimer);
    }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    const int fd;
    const Limits limits;  // resolved
    const std::shared_ptr<detail::Budget> budget;
    const std::shared_ptr<Usage> usage;
    // The one process whose writes are accepted (-1: any): the peer that
    // connected to our listener.
    const pid_t onlySender;
    // A peer connection's peer, for the look taken as its bytes are read.
    std::shared_ptr<const PeerIdentity> identity;
    std::atomic<bool> closed{false};

    // Under the connection's mutex.
    uint64_t token = 0;        // I/O registration, 0 when none
    std::weak_ptr<detail::IoHandler> handler;  // the registration's
    bool reading = false;      // someone holds the reader role
    bool syncReading = false;  // ...a thread waiting for a synchronous reply
    bool again = false;        // someone wanted to read while the role was taken
    uint32_t armed = 0;        // the registration's events (0: a one-shot that fired)
    bool wantOut = false;      // the backlog waits for the socket to drain
    bool pausedForQueue = false;  // why reading is held off, when it is
    bool resumePosted = false;
    uint64_t partialTimer = 0;    // the timer watching an incomplete frame
    int emptyRereads = 0;         // looks again in a row that found nothing
    int rereadsToSkip = 0;        // deliveries left that watch the socket again at once
    // Reading is held off (messages or replies pile up, or the budget is
    // spent); set under the mutex, read without it.
    std::atomic<bool> paused{false};
    // Shut for reading by the idle exit's look (peersQuiet): an end of input
    // read from then on is ours, not the peer's, unless it hung up too.
    std::atomic<bool> readShut{false};
    bool inputEnded = false;  // ...read to that end, the peer still there (under the mutex)

    // Only for the holder of the reader role.
    ReadBuffer rbuf;
    size_t rcap = 0, rbegin = 0, rend = 0;
    size_t headTotal = 0;  // the whole size of the incomplete first frame, when its header is in
    bool heldBack = false; // whole frames wait in the buffer while messages pile up
    Hold heldBackHold;     // ...and, read already, hold the process meanwhile
    size_t charged = 0;    // budget taken for the read buffer
    bool vouched = false;  // the peer still ran its executable after the last read
    uint64_t look = 0;  // the number of the last read, for its messages (vouching only)
    std::deque<std::shared_ptr<FileDescriptor>> rfds;
    // When the incomplete first frame began to arrive (steady ns), 0 when none.
    std::atomic<int64_t> partialSince{0};

    // Under writeMutex (taken before the connection's mutex).
    struct Out {
        Bytes bytes;
        size_t offset = 0;
        wire::Descriptors fds;
        bool fdsSent = false;
    };
    std::mutex writeMutex;
    std::deque<Out> backlog;
    // Frames a SendBatch holds back, to go out in one write; only while the
    // backlog is empty.
    Bytes held;
    std::atomic<size_t> backlogBytes{0};  // changed under writeMutex
    // A peer connection's backlog (replies among it) holds the process
    // while the peer reads it, up to partialFrameTimeout without progress.
    std::shared_ptr<SharedHold> backlogHold;
    uint64_t backlogTimer = 0;

    // Writes what waits, as far as the socket takes it now (under
    // writeMutex): 0, or the error of a socket that takes no more.
    int writeBacklog(bool *progress) {
        while (!backlog.empty()) {
            Out &out = backlog.front();
            ssize_t n = sendBytes(fd, out.bytes.data() + out.offset, out.bytes.size() - out.offset,
                                  out.fdsSent ? nullptr : &out.fds);
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
            if (n > 0) {
                out.fdsSent = true;
                out.fds.clear();
                *progress = true;
            }
            out.offset += static_cast<size_t>(n);
            backlogBytes -= static_cast<size_t>(n);
            if (out.offset == out.bytes.size()) backlog.pop_front();
        }
        return 0;
    }

    void holdForBacklog() {
        if (!backlogHold || !backlogHold->held.load(std::memory_order_relaxed))
            backlogHold = std::make_shared<SharedHold>();
        if (backlogTimer) detail::IoLoop::shared().cancelTimer(backlogTimer);
        backlogTimer = detail::IoLoop::shared().addTimer(
            std::chrono::steady_clock::now() + limits.partialFrameTimeout,
            [weak = std::weak_ptr<SharedHold>(backlogHold)] {
                if (auto hold = weak.lock()) hold->end();
            });
    }
    void releaseBacklogHold() {
        if (!backlogHold) return;
        backlogHold->end();
        backlogHold.reset();
        if (backlogTimer) detail::IoLoop::shared().cancelTimer(backlogTimer);
        backlogTimer = 0;
    }

    // Messages waiting on either side: handled by neither us nor the peer.
    size_t waitingBytes() const { return usage->queued.load() + backlogBytes.load(); }
    // More waits than may: reading holds off...
    bool overQueue() const {
        return waitingBytes() >= limits.maxQueuedBytes || usage->queuedFds.load() >= limits.maxQueuedDescriptors;
    }
    // ...until no more than half of it does.
    bool belowHalf() const {
        return waitingBytes() <= limits.maxQueuedBytes / 2 && usage->queuedFds.load() <= limits.maxQueuedDescriptors / 2;
    }
};

// A cancelled connection's socket, kept until what was sent on it before
// the cancel has been written, so the peer reads that before the end. A
// peer that takes none of it for partialFrameTimeout is not waited for.
class Lingering : public detail::IoHandler, public std::enable_shared_from_this<Lingering> {
  public:
    explicit Lingering(std::shared_ptr<Channel> c) : channel_(std::move(c)) {}

    static void start(std::shared_ptr<Channel> ch) {
        auto l = std::make_shared<Lingering>(std::move(ch));
        std::lock_guard lock(l->mutex_);
        l->token_ = detail::IoLoop::shared().add(l->channel_->fd, EPOLLOUT | EPOLLONESHOT, l);
        if (l->token_ != 0) l->armTimerLocked();  // else closed as it goes
    }

    void onIoEvents(uint32_t events) override {
        std::shared_ptr<detail::IoHandler> registration;  // released outside the lock
        std::lock_guard lock(mutex_);
        if (token_ == 0) return;
        Channel &c = *channel_;
        bool failed = (events & EPOLLERR) != 0, progress = false, drained;
        {
            std::lock_guard w(c.writeMutex);
            if (!failed) failed = c.writeBacklog(&progress) != 0;
            drained = c.backlog.empty();
            if (progress && !drained && c.backlogHold) c.holdForBacklog();
        }
        if (failed || drained) {
            registration = finishLocked();
            return;
        }
        if (progress) armTimerLocked();
        detail::IoLoop::shared().modify(c.fd, token_, EPOLLOUT | EPOLLONESHOT);
    }

  private:
    void armTimerLocked() {
        if (timer_) detail::IoLoop::shared().cancelTimer(timer_);
        timer_ = detail::IoLoop::shared().addTimer(
            Clock::now() + channel_->limits.partialFrameTimeout, [weak = weak_from_this()] {
                auto l = weak.lock();
                if (!l) return;
                std::shared_ptr<detail::IoHandler> registration;
                std::lock_guard lock(l->mutex_);
                l->timer_ = 0;
                registration = l->finishLocked();
            });
    }
    // Gives the registration back; the socket closes as the last of it goes.
    std::shared_ptr<detail::IoHandler> finishLocked() {
        if (token_ == 0) return nullptr;
        if (timer_) detail::IoLoop::shared().cancelTimer(timer_);
        timer_ = 0;
        auto registration = detail::IoLoop::shared().remove(channel_->fd, token_);
        token_ = 0;
        return registration;
    }

    const std::shared_ptr<Channel> channel_;
    std::mutex mutex_;
    uint64_t token_ = 0;
    uint64_t timer_ = 0;
};

struct SyncWaiter {
    std::atomic<bool> done{false};
    Value result;  // under the connection's mutex
    // The waiting thread took the reader role as its request went out, so
    // the I/O threads were out of the socket before the reply could come.
    bool reader = false;
};

struct Pending {
    std::shared_ptr<dispatch::Queue> queue;
    ReplyHandler handler;
    SyncWaiter *waiter = nullptr;
};

enum class Cause { PeerClosed, Fault, Cancel };

// A received message, and whether the peer still ran what it was identified
// as once the message's bytes had been read (see stillEntitledToDeliver).
// One read on a peer connection holds the process until its handler has
// returned, with the reply it sent there, if any, written.
struct Received {
    Received() = default;
    Received(Value m, bool v = false) : message(std::move(m)), vouched(v) {}  // NOLINT: events are Values
    Value message;
    bool vouched = false;
    uint64_t look = 0;  // the read it came in (vouching only)
    Hold hold;
};

// The message the calling thread is handling: whether its peer was looked
// at as it was read (vouched) and found running its executable as it was
// delivered, and the peer's entitlements once a handler asked for one. What
// holds for the message holds while its handler runs, however many
// entitlements the handler asks for.
struct Handling {
    const void *connection = nullptr;
    bool vouched = false;
    bool runsItsExecutable = false;
    EntitlementPolicy::Entitlements entitlements;  // null until asked
    ReadLook *look = nullptr;
};
thread_local Handling *tHandling = nullptr;

// The peer connections being served, for the idle exit's look at them.
struct Served {
    std::mutex mutex;
    std::unordered_map<Connection::State *, std::weak_ptr<Connection>> connections;
};
Served &served() {
    static auto *s = new Served;  // never destroyed: connections may outlive static destruction
    return *s;
}

// The channels whose frames this thread's SendBatch holds back.
struct BatchHeld {
    std::shared_ptr<Connection> connection;  // kept for the write at the batch's end
    Connection::State *state;
    std::shared_ptr<Channel> channel;
};
struct Batch {
    int depth = 0;
    std::vector<BatchHeld> held;
    Hold hold;  // the process waits for what is held
};
thread_local Batch tBatch;
// What a batch holds for one channel before it writes anyway.
constexpr size_t kBatchLimit = 64 * 1024;

// A thread's scratch for encoding its sends. A send can come after the
// thread's own objects are gone (a destructor run at exit saying its last
// words): it then encodes in scratch of its own.
thread_local bool tSendScratchGone = false;
struct SendScratch {
    Bytes frame;
    wire::Descriptors fds;
    std::vector<wire::Borrowed> borrowed;
};
// Each thread's scratch is on the heap and listed here: a thread may still
// run at exit, and the leak check at exit, which cannot always see a running
// thread's own storage, must find what the scratch keeps from a static.
struct ScratchList {
    std::mutex mutex;
    std::vector<SendScratch *> all;
};
ScratchList &scratchList() {
    static auto *list = new ScratchList;  // never destroyed: threads end after static destruction
    return *list;
}
struct ThreadScratch {
    SendScratch *const scratch = new SendScratch;
    ThreadScratch() {
        auto &list = scratchList();
        std::lock_guard lock(list.mutex);
        list.all.push_back(scratch);
    }
    ~ThreadScratch() {
        tSendScratchGone = true;
        {
            auto &list = scratchList();
            std::lock_guard lock(list.mutex);
            list.all.erase(std::find(list.all.begin(), list.all.end(), scratch));
        }
        delete scratch;
    }
    ThreadScratch(const ThreadScratch &) = delete;
    ThreadScratch &operator=(const ThreadScratch &) = delete;
};
thread_local ThreadScratch tSendScratch;

// Deliveries an I/O thread holds back until it has let go of the socket, to
// make them on its own thread (see IoLoop).
struct Deferred {
    std::vector<std::pair<std::shared_ptr<dispatch::Queue>, dispatch::Block>> replies;
    size_t frames = 0;  // messages and replies read
};

}  // namespace

struct Connection::State {
    enum class Phase { Idle, Connected, Interrupted, Invalid };

    struct ChannelHandler : detail::IoHandler {
        ChannelHandler(std::shared_ptr<Connection> c, std::shared_ptr<Channel> ch)
            : connection(std::move(c)), channel(std::move(ch)) {}
        void onIoEvents(uint32_t events) override { connection->s_->onIo(channel, events); }
        std::shared_ptr<Connection> connection;
        std::shared_ptr<Channel> channel;
    };

    struct TerminationRelay : detail::TerminationObserver {
        explicit TerminationRelay(std::weak_ptr<detail::Inbox<Received>> i) : inbox(std::move(i)) {}
        void terminationImminent() override {
            if (auto i = inbox.lock()) i->push(kErrorTerminationImminent.value());
        }
        std::weak_ptr<detail::Inbox<Received>> inbox;
    };

    State(bool client, std::string name, std::shared_ptr<dispatch::Queue> queue, const Limits &l,
          std::shared_ptr<detail::Budget> b)
        : isClient(client),
          serviceName(std::move(name)),
          serial(gNextSerial.fetch_add(1)),
          usage(std::make_shared<Usage>(std::move(b))),
          inbox(std::make_shared<detail::Inbox<Received>>(
              std::move(queue), [u = usage](const detail::Cost &cost) { u->remove(cost); },
              [u = usage](Received &r, const detail::Cost &cost, bool moreWait) {
                  u->recycle(r.message, cost, moreWait);
              })),
          limits(l.resolved()) {}

    const bool isClient;
    // A client that connects again after its service went away; one over an
    // endpoint has nothing to connect to.
    bool reconnects = true;  // set before the connection is shared
    const std::string serviceName;
    const uint64_t serial;
    std::weak_ptr<Connection> self;
    const std::shared_ptr<Usage> usage;
    const std::shared_ptr<detail::Inbox<Received>> inbox;
    std::shared_ptr<TerminationRelay> relay;

    std::mutex connectMutex;  // taken before mutex
    mutable std::mutex mutex;
    std::condition_variable cv;
    Phase phase = Phase::Idle;
    std::shared_ptr<Channel> channel;
    bool activated = false;
    uint64_t nextId = 1;
    std::unordered_map<uint64_t, Pending> pending;
    // The entry of the last reply read, kept for the next request, so a
    // request and its reply make no allocation of their own here.
    std::unordered_map<uint64_t, Pending>::node_type spareEntry;
    PeerIdentity peer;
    int syncWaiters = 0;
    Limits limits;  // resolved; a client's may change before it connects
    // A peer connection's place among its listener's connections.
    std::unique_ptr<detail::ConnectionCounter::Slot> slot;
    // A peer connection holds the process from its accept until its first
    // message has been read (which then holds it itself), its end, or its
    // limits' partialFrameTimeout, so a peer that never sends keeps no one up.
    std::shared_ptr<SharedHold> arrival;
    uint64_t arrivalTimer = 0;
    // An entitlement has been granted to the peer: from then on each message
    // is delivered only while the peer still runs what it was granted as, so
    // a handler that asked once, at accept, serves no program exec'd since.
    const std::shared_ptr<std::atomic<bool>> granted = std::make_shared<std::atomic<bool>>(false);
    std::atomic<uint64_t> reads{0};  // numbers the vouching reads
    ReadLook lastLook;               // of the last read delivered (delivery only)
    // The look for the messages of a read: the one kept when it is of that
    // read, else a fresh one in its place.
    ReadLook *lookOfRead(uint64_t read) {
        if (read == 0) return nullptr;
        if (lastLook.read != read) {
            lastLook = ReadLook();
            lastLook.read = read;
        }
        return &lastLook;
    }

    // False (the message is not delivered) when an entitlement was granted
    // and the peer no longer runs the executable it was granted for. A peer
    // that has ended since is held to the look taken as the message was read
    // (vouched): a message sent just before its sender exits still counts.
    // *runs says whether the peer was seen running its executable.
    bool stillEntitledToDeliver(bool vouched, bool *runs, ReadLook *look = nullptr) {
        *runs = false;
        if (!granted->load(std::memory_order_relaxed)) return true;
        if (look && look->verdict != ReadLook::Verdict::NotTaken) {
            *runs = look->runs;
            return look->verdict == ReadLook::Verdict::Deliver;
        }
        const bool deliver = lookAtPeer(vouched, runs);
        if (look) {
            look->verdict = deliver ? ReadLook::Verdict::Deliver : ReadLook::Verdict::Refuse;
            look->runs = *runs;
        }
        return deliver;
    }
    bool lookAtPeer(bool vouched, bool *runs) {
        std::shared_ptr<Channel> ch;
        PeerIdentity copy;
        {
            std::lock_guard lock(mutex);
            ch = channel;
            // The open channel's identity is the peer's and never changes, so
            // a look needs no copy of it; once the socket is gone, messages
            // read before the end are judged by the peer as it is now.
            if (!ch || !ch->identity) copy = peer;
        }
        const PeerIdentity &id = ch && ch->identity ? *ch->identity : copy;
        if (id.stillRunsItsExecutable()) return *runs = true;
        const bool ended = id.hasEnded();
        if (ended && vouched) return true;
        if (ch && !ended) fault(ch, "the peer no longer runs the executable it was identified by");
        return false;
    }

    // Handled messages may let a held-off reader go on.
    void watchQueue() {
        std::weak_ptr<Connection> weak = self;
        usage->drained = [weak] {
            if (auto c = weak.lock()) {
                std::shared_ptr<Channel> ch;
                {
                    std::lock_guard lock(c->s_->mutex);
                    ch = c->s_->channel;
                }
                c->s_->maybeResume(ch);
            }
        };
    }

    std::string describe() const {
        std::lock_guard lock(mutex);
        return describeLocked();
    }
    std::string describeLocked() const {
        if (phase == Phase::Connected || peer.pid() > 0)
            return format("<connection %s%s, peer %@>", isClient ? "to " : "from client of ",
                          serviceName, peer);
        return format("<connection %s%s>", isClient ? "to " : "from client of ", serviceName);
    }

    // Registration

    // The events the registration should wait for now (always one-shot, as
    // the I/O threads share the epoll set). While a thread waiting for a
    // synchronous reply reads the socket itself, or reading is held off, the
    // I/O threads keep out: the registration then waits for no input, and a
    // hang-up reaches it at most once.
    uint32_t wantedLocked(const Channel &ch) const {
        uint32_t m = ch.syncReading || ch.paused ? EPOLLONESHOT : kIn | EPOLLONESHOT;
        // Read to its end: only the peer's hang-up is left to hear.
        if (ch.inputEnded) m = EPOLLONESHOT | EPOLLHUP;
        if (ch.wantOut) m |= EPOLLOUT;
        return m;
    }

    void rearmLocked(Channel &ch) {
        if (ch.closed || ch.token == 0) return;
        uint32_t want = wantedLocked(ch);
        if (want == ch.armed || (want == EPOLLONESHOT && ch.armed == 0)) return;
        detail::IoLoop::shared().modify(ch.fd, ch.token, want);
        ch.armed = want;
    }

    // False when the socket cannot be watched; the caller then closes it.
    bool registerLocked(const std::shared_ptr<Channel> &ch) {
        if (ch->token != 0 || ch->closed) return true;
        auto conn = self.lock();
        PLATFORM_ASSERT(conn);
        uint32_t want = wantedLocked(*ch);
        auto handler = std::make_shared<ChannelHandler>(std::move(conn), ch);
        ch->handler = handler;
        ch->token = detail::IoLoop::shared().add(ch->fd, want, std::move(handler));
        if (ch->token == 0) return false;
        ch->armed = want;
        return true;
    }

    // Asks an I/O thread to read the channel again (frames held back by a
    // pause are in its buffer, and the socket may stay quiet).
    void postResumeLocked(Channel &ch) {
        if (ch.resumePosted || ch.closed) return;
        if (auto h = ch.handler.lock()) {
            ch.resumePosted = true;
            detail::IoLoop::shared().post(std::move(h), detail::kResumeReading);
        }
    }

    void endArrivalLocked() {
        if (!arrival) return;
        arrival->end();
        arrival.reset();
        if (arrivalTimer) detail::IoLoop::shared().cancelTimer(arrivalTimer);
        arrivalTimer = 0;
    }

    // Teardown

    void teardown(const std::shared_ptr<Channel> &ch, Cause cause, const std::string &why) {
        auto keep = self.lock();  // the registration may hold the last reference
        // What was sent before the cancel goes out before the end, as it
        // would have unbatched.
        if (cause == Cause::Cancel) {
            std::shared_ptr<Channel> open;
            {
                std::lock_guard lock(mutex);
                open = channel;
            }
            if (open) writeHeld(open);
        }
        std::shared_ptr<detail::IoHandler> registration;
        std::vector<Pending> failed;
        ErrorEvent error = kErrorConnectionInvalid;
        detail::Cost dropped;
        std::shared_ptr<Channel> lingering;
        {
            std::lock_guard lock(mutex);
            if (cause == Cause::Cancel) {
                if (phase == Phase::Invalid) return;
            } else if (!ch || ch != channel || ch->closed) {
                return;  // that socket is already gone
            }
            if (!why.empty()) {
                uint64_t skipped = 0;
                if (RefusalLog::shared().admit(peer.auditToken, &skipped)) {
                    if (skipped)
                        logger().error("%s: %s (%llu lines like it left out)", describeLocked(), why,
                                       static_cast<unsigned long long>(skipped));
                    else
                        logger().error("%s: %s", describeLocked(), why);
                }
            }
            if (channel) {
                channel->closed = true;
                if (channel->token) registration = detail::IoLoop::shared().remove(channel->fd, channel->token);
                channel->token = 0;
                if (channel->partialTimer) detail::IoLoop::shared().cancelTimer(channel->partialTimer);
                channel->partialTimer = 0;
                // What was sent before a cancel and waits to be written is
                // still written; the peer then sees the end.
                if (cause == Cause::Cancel && channel->backlogBytes.load() > 0) lingering = channel;
                ::shutdown(channel->fd, lingering ? SHUT_RD : SHUT_RDWR);  // wakes a thread polling it
                channel.reset();
            }
            endArrivalLocked();
            bool forGood = cause == Cause::Cancel || !isClient || !reconnects;
            phase = forGood ? Phase::Invalid : Phase::Interrupted;
            error = forGood ? kErrorConnectionInvalid : kErrorConnectionInterrupted;
            for (auto &[id, p] : pending) {
                if (p.waiter) {
                    p.waiter->result = error.value();
                    p.waiter->done = true;
                } else {
                    failed.push_back(std::move(p));
                }
            }
            pending.clear();
            cv.notify_all();
            if (forGood) {
                // The listener stops counting the connection before its
                // handler can hear of the end, so a peer told of it may
                // connect again at once (the counter's lock is a leaf).
                slot.reset();
                // An activated connection outlives its socket until its
                // handler has had the messages read before the end.
                dropped = inbox->pushFinal(error.value(), cause == Cause::Cancel, cause == Cause::Cancel,
                                           activated && cause != Cause::Cancel ? keep : nullptr);
                peer.pidfd.reset();
            } else {
                inbox->push(error.value());
            }
        }
        if (!dropped.empty()) usage->remove(dropped);
        if (lingering) Lingering::start(std::move(lingering));
        deliverFailures(failed, error);
    }

    static void deliverFailures(std::vector<Pending> &failed, const ErrorEvent &error) {
        for (auto &p : failed) {
            Value e = error.value();
            p.queue->async([h = std::move(p.handler), e] { h(e); });
        }
    }

    // Holding off

    // Whether the reader must stop for now. Messages piling up (not handled
    // here, or not read by the peer) hold it off until half have gone; a
    // spent budget holds off the connections whose queued messages draw on
    // it (one that has room for its frame may finish reading it).
    bool mustHoldOff(Channel &c) {
        if (c.overQueue()) {
            std::lock_guard lock(mutex);
            c.usage->holdingOff = true;
            c.paused = true;
            c.pausedForQueue = true;
            c.partialSince = 0;  // not the sender's delay
            if (!c.belowHalf()) return true;
            c.paused = false;
            return false;
        }
        if ((c.budget->over() && c.usage->queued.load() > kQueueAllowance) ||
            (c.budget->descriptorsOver() && c.usage->queuedFds.load() > 0)) {
            waitForBudget(c);
            return true;
        }
        return false;
    }

    void waitForBudget(Channel &c, size_t need = 0) {
        std::weak_ptr<detail::IoHandler> handler;
        {
            std::lock_guard lock(mutex);
            c.paused = true;
            c.pausedForQueue = false;
            c.partialSince = 0;  // not the sender's delay either
            handler = c.handler;
        }
        c.budget->wait(std::move(handler), need);
    }

    // After messages were handled here or read by the peer.
    void maybeResume(const std::shared_ptr<Channel> &ch) {
        if (!ch || !ch->paused.load()) return;
        if (!ch->belowHalf()) return;
        std::lock_guard lock(mutex);
        if (ch->paused && ch->pausedForQueue) postResumeLocked(*ch);
    }

    // Reading (only by the holder of the reader role)

    // Room to read into: the whole first frame once its size is known, plus a
    // little for what follows it. Above kBufferAllowance the room comes from
    // the budget; false (holding off) when it cannot be had.
    bool makeRoom(const std::shared_ptr<Channel> &ch, bool strict) {
        Channel &c = *ch;
        size_t pending = c.rend - c.rbegin;
        size_t need = std::max(c.headTotal ? c.headTotal : wire::kHeaderSize, pending);
        size_t want = std::max(kInitialReadBuffer, need + kMinReadSpace);
        if (c.rcap >= want) {
            if (c.rcap - c.rend < kMinReadSpace && c.rbegin > 0) {
                std::memmove(c.rbuf.get(), c.rbuf.get() + c.rbegin, pending);
                c.rbegin = 0;
                c.rend = pending;
            }
            return true;
        }
        size_t charge = want > kBufferAllowance ? want - kBufferAllowance : 0;
        if (charge > c.charged) {
            if (strict && !c.budget->tryTake(charge - c.charged)) {
                waitForBudget(c, charge - c.charged);
                return false;
            }
            if (!strict) c.budget->take(charge - c.charged);
            c.charged = charge;
        }
        return resize(ch, want);
    }

    bool resize(const std::shared_ptr<Channel> &ch, size_t capacity) {
        Channel &c = *ch;
        size_t pending = c.rend - c.rbegin;
        ReadBuffer grown = ReadBuffer::make(capacity);
        if (!grown) return fault(ch, format("no memory for a frame of %u bytes", capacity));
        if (pending) std::memcpy(grown.get(), c.rbuf.get() + c.rbegin, pending);
        c.rbuf = std::move(grown);
        c.rcap = capacity;
        c.rbegin = 0;
        c.rend = pending;
        size_t charge = capacity > kBufferAllowance ? capacity - kBufferAllowance : 0;
        if (charge < c.charged) {
            c.budget->give(c.charged - charge);
            c.charged = charge;
        }
        return true;
    }

    // Reads what the socket has; returns false once the channel is closed.
    // A thread waiting for a synchronous reply (waiter) reads whatever
    // happens, as its reply may lie behind what it reads. Unless told of a
    // hang-up (hungUp), an empty socket is left for the registration, which
    // reports an end of input as it is re-armed, to tell of again.
    bool readAvailable(const std::shared_ptr<Channel> &ch, SyncWaiter *waiter, int budget,
                       Deferred *deferred = nullptr, bool hungUp = true) {
        Channel &c = *ch;
        const bool strict = waiter == nullptr;
        const size_t maxFds = c.limits.maxDescriptorsPerMessage;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * wire::kMaxDescriptors)];
        const size_t controlLength = CMSG_SPACE(sizeof(ucred)) + (maxFds ? CMSG_SPACE(sizeof(int) * maxFds) : 0);
        if (strict) usage->freeSpent();
        // A frame left incomplete while we held off is timed from now.
        if (strict && c.rend > c.rbegin && !c.heldBack && c.partialSince.load() == 0) notePartialFrame(ch, true);
        for (int i = 0; i < budget; ++i) {
            // Frames held back while messages piled up come first.
            if (c.heldBack && !processFrames(ch, deferred, strict)) return false;
            if (strict && mustHoldOff(c)) return true;
            if (c.heldBack) continue;  // still more than may wait: look again
            if (!makeRoom(ch, strict)) return !c.closed;
            size_t space = c.rcap - c.rend;
            // Once entitled, the peer's standing is looked at as its bytes
            // are read: the look comes before the read, which takes only the
            // bytes that were waiting at the look (so written before it), and
            // holds for them even should the peer exit the moment they are read.
            bool vouchedRead = false;
            bool readAllWaiting = false;  // the read is limited to what waited at the look
            const bool vouching = c.identity && granted->load(std::memory_order_relaxed);
            if (vouching) {
                int waiting = 0;
                const bool told = ::ioctl(c.fd, FIONREAD, &waiting) == 0;
                if (told && waiting == 0 && !hungUp && !waiter) return true;  // nothing to read
                if (told && waiting > 0 && c.identity->stillRunsItsExecutable()) {
                    vouchedRead = true;
                    readAllWaiting = static_cast<size_t>(waiting) <= space;
                    space = std::min(space, static_cast<size_t>(waiting));
                }
            }
            iovec iov{c.rbuf.get() + c.rend, space};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = controlLength;
            ssize_t n = ::recvmsg(c.fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                int e = errno;
                teardown(ch, Cause::PeerClosed,
                         c.closed ? std::string() : format("read failed: %s", std::strerror(e)));
                return false;
            }
            bool credentialed = false;
            pid_t writer = 0;
            for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
                if (cm->cmsg_level != SOL_SOCKET) continue;
                if (cm->cmsg_type == SCM_RIGHTS) {
                    size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (size_t k = 0; k < count; ++k) {
                        int raw;
                        std::memcpy(&raw, CMSG_DATA(cm) + k * sizeof(int), sizeof(int));
                        c.rfds.push_back(std::make_shared<FileDescriptor>(raw));
                    }
                } else if (cm->cmsg_type == SCM_CREDENTIALS && cm->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                    ucred cred;
                    std::memcpy(&cred, CMSG_DATA(cm), sizeof cred);
                    credentialed = true;
                    writer = cred.pid;
                }
            }
            if (msg.msg_flags & MSG_CTRUNC)
                return fault(ch, format("descriptors lost in transit (more than %u in a message, or none left)", maxFds));
            if (c.onlySender >= 0 && n > 0 && (!credentialed || writer != c.onlySender))
                return fault(ch, credentialed ? format("bytes written by pid %d, not by the peer", writer)
                                              : std::string("bytes without their writer's credentials"));
            if (n > 0 && vouching) {
                c.vouched = vouchedRead;
                c.look = reads.fetch_add(1, std::memory_order_relaxed) + 1;
            }
            if (c.rfds.size() > 2 * maxFds) return fault(ch, "descriptors without frames");
            if (n == 0) {
                bool partial = c.rend > c.rbegin;
                if (!partial && c.readShut.load() && endInput(ch)) return true;
                teardown(ch, partial ? Cause::Fault : Cause::PeerClosed,
                         partial ? format("closing: truncated frame (%u bytes) at end of stream",
                                          c.rend - c.rbegin)
                                 : std::string());
                return false;
            }
            c.rend += static_cast<size_t>(n);
            if (!processFrames(ch, deferred, strict)) return false;
            if (waiter && waiter->done) return true;
            if ((static_cast<size_t>(n) < space || readAllWaiting) && !c.heldBack) return true;  // drained for now
        }
        // Out of turns with whole frames still waiting, which no readiness
        // event will bring back.
        if (c.heldBack) {
            std::lock_guard lock(mutex);
            postResumeLocked(c);
        }
        return true;
    }

    bool fault(const std::shared_ptr<Channel> &ch, const std::string &why) {
        teardown(ch, Cause::Fault, "closing: " + why);
        return false;
    }

    // The end of input after the idle exit shut the socket for reading and
    // then stayed: the peer can send no more, its next send fails and it
    // connects again, but it may still read what we send (the replies to
    // what it sent before). False when the peer is gone too, or when it owes
    // us replies it can no longer send: the connection then ends.
    bool endInput(const std::shared_ptr<Channel> &ch) {
        pollfd p{ch->fd, 0, 0};
        if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR))) return false;
        std::lock_guard lock(mutex);
        if (ch != channel || ch->closed || !pending.empty()) return false;
        ch->inputEnded = true;
        endArrivalLocked();
        return true;
    }

    // For the idle exit (peersQuiet): whether nothing the peer sent waits in
    // the socket or in a reader's hands. With shut, the socket is shut for
    // reading first, under the reader role, so no I/O thread holds bytes it
    // read and has not yet handed on (which then hold the process). A peer
    // held off for leaving what we sent unread, past the time its backlog
    // held the process, keeps no one up with what it sent since.
    bool quietForExit(bool shut) {
        std::shared_ptr<Channel> ch;
        bool unreadByPeer;
        {
            std::lock_guard lock(mutex);
            if (!channel || channel->closed || channel->inputEnded) return true;
            if (channel->reading) return false;
            ch = channel;
            unreadByPeer = ch->paused && ch->pausedForQueue && ch->wantOut;
            if (shut) ch->reading = true;
        }
        if (shut && !ch->readShut.exchange(true)) ::shutdown(ch->fd, SHUT_RD);
        int waiting = 0;
        const bool quiet = unreadByPeer || (::ioctl(ch->fd, FIONREAD, &waiting) == 0 && waiting == 0);
        if (shut) {
            std::lock_guard lock(mutex);
            ch->reading = false;
            // What an I/O thread wanted to read meanwhile is read there.
            if (ch->again) {
                ch->again = false;
                postResumeLocked(*ch);
            }
            if (syncWaiters > 0) cv.notify_all();
        }
        return quiet;
    }

    bool processFrames(const std::shared_ptr<Channel> &ch, Deferred *deferred, bool strict) {
        Channel &c = *ch;
        bool &heldBack = c.heldBack;
        heldBack = false;
        bool took = false;  // a whole frame: what is left begins the next one
        while (c.rend - c.rbegin >= wire::kHeaderSize) {
            Error error;
            const uint8_t *start = c.rbuf.get() + c.rbegin;
            auto header = wire::readHeader({start, wire::kHeaderSize}, &error);
            if (!header) return fault(ch, error.localizedDescription());
            if (header->length > c.limits.maxMessageBytes)
                return fault(ch, format("frame body of %u bytes over the limit of %u", header->length,
                                        c.limits.maxMessageBytes));
            if (header->descriptorCount > c.limits.maxDescriptorsPerMessage)
                return fault(ch, format("frame with %u descriptors, over the limit of %u", header->descriptorCount,
                                        c.limits.maxDescriptorsPerMessage));
            size_t total = wire::kHeaderSize + header->length;
            if (c.rend - c.rbegin < total) {
                c.headTotal = total;
                break;
            }
            c.headTotal = 0;
            if (strict && c.overQueue()) {
                heldBack = true;  // left for after the pause
                break;
            }
            if (c.rfds.size() < header->descriptorCount) return fault(ch, "frame without its descriptors");
            wire::Descriptors fds;
            fds.reserve(header->descriptorCount);
            for (uint16_t k = 0; k < header->descriptorCount; ++k) {
                fds.push_back(std::move(c.rfds.front()));
                c.rfds.pop_front();
            }
            detail::Cost cost{0, header->descriptorCount};
            auto message = wire::decodeValue({start + wire::kHeaderSize, header->length}, fds, &error,
                                             c.limits.maxDecodedBytes, &cost.bytes);
            c.rbegin += total;
            took = true;
            if (!message) return fault(ch, error.localizedDescription());
            Value::Dictionary *d = message->asDictionary();
            if (!d) return fault(ch, "message is not a dictionary");
            if (d->contains(std::string_view(kErrorKey))) return fault(ch, "message uses a reserved key");
            auto at = d->lower_bound(std::string_view(kReplyContextKey));
            if (at != d->end() && at->first == kReplyContextKey) return fault(ch, "message uses a reserved key");
            if (header->flags & wire::kFlagWantsReply)
                d->emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(kReplyContextKey),
                                std::forward_as_tuple(makeReplyContext(serial, header->messageId)));
            route(ch, *header, std::move(*message), cost, deferred);
        }
        if (heldBack && !isClient && !c.heldBackHold) c.heldBackHold = Hold::take();
        if (!heldBack) c.heldBackHold.reset();
        if (c.rend - c.rbegin < wire::kHeaderSize) c.headTotal = 0;
        if (c.rbegin == c.rend) c.rbegin = c.rend = 0;
        // The frame left incomplete is timed from its own first bytes, not
        // from those of the frame just taken.
        if (took) ch->partialSince = 0;
        notePartialFrame(ch, c.rend > c.rbegin && !heldBack);
        // A large frame's room goes back once it has been read.
        if (c.rcap > kBufferAllowance) {
            size_t need = std::max(c.headTotal ? c.headTotal : wire::kHeaderSize, c.rend - c.rbegin);
            size_t want = std::max(kInitialReadBuffer, need + kMinReadSpace);
            if (want <= kBufferAllowance && !resize(ch, want)) return false;
        }
        return true;
    }

    // Watches an incomplete frame: a sender that leaves one incomplete for
    // longer than partialFrameTimeout while we read is cut off.
    void notePartialFrame(const std::shared_ptr<Channel> &ch, bool incomplete) {
        if (!incomplete) {
            ch->partialSince = 0;
            return;
        }
        if (ch->partialSince.load() != 0) return;
        int64_t now = nowNs();
        ch->partialSince = now;
        std::lock_guard lock(mutex);
        if (ch->partialTimer || ch->closed) return;
        armPartialTimerLocked(ch, Clock::now() + ch->limits.partialFrameTimeout);
    }

    void armPartialTimerLocked(const std::shared_ptr<Channel> &ch, Clock::time_point when) {
        std::weak_ptr<Connection> weak = self;
        std::weak_ptr<Channel> weakChannel = ch;
        ch->partialTimer = detail::IoLoop::shared().addTimer(when, [weak, weakChannel] {
            auto conn = weak.lock();
            auto c = weakChannel.lock();
            if (conn && c) conn->s_->partialTimerFired(c);
        });
    }

    void partialTimerFired(const std::shared_ptr<Channel> &ch) {
        auto timeout = ch->limits.partialFrameTimeout;
        {
            std::lock_guard lock(mutex);
            ch->partialTimer = 0;
            if (ch->closed) return;
            int64_t since = ch->partialSince.load();
            if (since == 0) return;
            int64_t deadline = since + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
            if (nowNs() < deadline) {
                armPartialTimerLocked(ch, Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::nanoseconds(deadline))));
                return;
            }
        }
        fault(ch, format("a frame stayed incomplete for more than %u ms", static_cast<uint64_t>(timeout.count())));
    }

    void route(const std::shared_ptr<Channel> &ch, const wire::Header &header, Value message,
               const detail::Cost &cost, Deferred *deferred) {
        if (deferred) ++deferred->frames;
        std::unique_lock lock(mutex);
        if (ch != channel) return;
        if (header.replyTo == 0) {
            // Counted before it is queued, as the handler may be done with it
            // before push returns.
            usage->add(cost);
            Received received(std::move(message), ch->vouched);
            received.look = ch->look;
            if (!isClient) received.hold = Hold::take();
            if (!inbox->push(std::move(received), deferred == nullptr, cost)) {
                endArrivalLocked();
                lock.unlock();
                usage->remove(cost);
                return;
            }
            if (arrival) endArrivalLocked();
            return;
        }
        auto it = pending.find(header.replyTo);
        if (it == pending.end()) {
            lock.unlock();
            logger().debug("%s: dropping a reply to %llu, which nobody awaits", describe(),
                           static_cast<unsigned long long>(header.replyTo));
            return;
        }
        auto node = pending.extract(it);
        Pending p = std::move(node.mapped());
        node.mapped() = Pending{};
        spareEntry = std::move(node);
        if (p.waiter) {
            p.waiter->result = std::move(message);
            p.waiter->done = true;
            cv.notify_all();
            return;
        }
        lock.unlock();
        dispatch::Block deliver = [h = std::move(p.handler), m = std::move(message)]() mutable { h(std::move(m)); };
        if (deferred)
            deferred->replies.emplace_back(std::move(p.queue), std::move(deliver));
        else
            p.queue->async(std::move(deliver));
    }

    // The I/O thread's side: readiness the registration reported, or a
    // posted kResumeReading.
    void onIo(const std::shared_ptr<Channel> &ch, uint32_t events) {
        const bool resumed = events & detail::kResumeReading;
        bool reader = false;
        bool leftToReader = false;  // the reader reads what woke us, and watches the socket again
        {
            std::lock_guard lock(mutex);
            if (ch->closed) return;
            if (resumed) {
                ch->resumePosted = false;
                ch->usage->holdingOff = false;
                ch->paused = false;  // the reader looks again, and holds off again if it must
            } else {
                ch->armed = 0;  // the one-shot registration fired
            }
            if (resumed || (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
                if (ch->paused) {
                    // Held off: a hang-up is seen once reading resumes, or
                    // ends the connection below while our messages wait.
                } else if (!ch->reading) {
                    ch->reading = true;
                    reader = true;
                } else {
                    // Another reader holds the socket; it reads once more
                    // before it lets go, and watches it again then. Were
                    // it watched again here, with those bytes still unread,
                    // it would wake the next thread at once, to find the
                    // role taken too, and so on while the reader reads.
                    ch->again = true;
                    leftToReader = !(events & EPOLLOUT);
                }
            }
        }
        // What this thread delivers goes before the socket is watched again:
        // it is answered sooner, and what arrives meanwhile waits in the
        // socket for the same queue anyway. Not so while replies are
        // awaited: a handler may wait for one, which only the I/O threads
        // read (a synchronous waiter reads its own).
        auto decideLocked = [&] {
            if (leftToReader) return true;
            bool first = pending.size() > static_cast<size_t>(syncWaiters);
            if (first) rearmLocked(*ch);
            return first;
        };
        bool open = true;
        std::optional<bool> armFirst;
        for (int round = 0;; ++round) {
            Deferred deferred;
            while (reader) {
                open = readAvailable(ch, nullptr, kReadBudget, &deferred,
                                     (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
                std::lock_guard lock(mutex);
                if (open && ch->again && !ch->paused) {
                    ch->again = false;
                    continue;
                }
                ch->again = false;
                ch->reading = false;
                if (syncWaiters > 0) cv.notify_all();
                if (!(events & EPOLLOUT)) armFirst = decideLocked();
                break;
            }
            bool flushing = open && (events & EPOLLOUT);
            if (open && !flushing && (events & (EPOLLHUP | EPOLLERR))) {
                // Held off with our messages waiting: a hang-up is reported
                // whatever the registration waits for, so armed again for
                // them it would wake a thread at once, and again, while the
                // peer reads none of them and the hold-off never lifts.
                // Writing them fails now; they are dropped, and what the
                // peer sent before its end is read once the hold-off lifts.
                std::lock_guard lock(mutex);
                flushing = ch->paused && ch->wantOut;
            }
            if (flushing) open = flush(ch, (events & (EPOLLHUP | EPOLLERR)) != 0);
            if (!armFirst) {
                std::lock_guard lock(mutex);
                armFirst = decideLocked();
            }
            for (auto &[queue, deliver] : deferred.replies) detail::deliverOn(queue, std::move(deliver));
            inbox->deliverHere();
            usage->freeSpent();
            if (round > 0) {
                std::lock_guard lock(mutex);
                if (deferred.frames > 0) {
                    ch->emptyRereads = 0;
                    ch->rereadsToSkip = 0;
                } else if (++ch->emptyRereads >= kEmptyRereadsBeforeSkipping) {
                    ch->rereadsToSkip = kRereadsSkipped;
                }
            }
            // A peer answered here often has its next message in by now:
            // reading it on this thread, before the socket is watched
            // again, spares waking another I/O thread for it.
            if (*armFirst || !open || resumed || deferred.frames == 0 || round + 1 >= kRereadRounds) break;
            std::lock_guard lock(mutex);
            if (ch->closed || ch->reading || ch->paused || ch->syncReading) break;
            if (ch->rereadsToSkip > 0) {
                --ch->rereadsToSkip;
                break;
            }
            ch->reading = true;
            reader = true;
            events = EPOLLIN;
            armFirst.reset();
        }
        if (!*armFirst) {
            std::lock_guard lock(mutex);
            rearmLocked(*ch);
        }
        if (open) maybeResume(ch);
    }

    // Writing

    // The borrowed pieces are sent from where they lie; what must wait is
    // copied.
    // What a batch holds goes before the frame, in the same write; a frame
    // that may wait (mayHold) is held instead while this thread batches.
    bool writeFrame(const std::shared_ptr<Channel> &ch, Bytes &frame, const std::vector<wire::Borrowed> &borrowed,
                    wire::Descriptors &fds, bool mayHold = false) {
        std::unique_lock w(ch->writeMutex);
        if (ch->closed) return false;
        if (frame.empty() && ch->held.empty()) return true;
        if (mayHold && tBatch.depth > 0 && fds.empty() && ch->backlog.empty() && ch->held.size() < kBatchLimit) {
            const bool listed = !ch->held.empty();
            forEachPiece(frame, borrowed,
                         [&](const uint8_t *p, size_t n) { ch->held.insert(ch->held.end(), p, p + n); });
            if (!listed) tBatch.held.push_back(BatchHeld{self.lock(), this, ch});
            if (!tBatch.hold) tBatch.hold = Hold::take();
            return true;
        }
        // What waits goes first: a socket that takes no more (its peer has
        // closed it, or shut it for reading) fails this send as it fails one
        // with nothing waiting, rather than leaving it behind a backlog that
        // is never written.
        bool progress = false;
        if (int e = ch->backlog.empty() ? 0 : ch->writeBacklog(&progress)) {
            w.unlock();
            teardown(ch, Cause::PeerClosed,
                     e == EPIPE || e == ECONNRESET ? std::string() : format("write failed: %s", std::strerror(e)));
            return false;
        }
        if (progress && !ch->backlog.empty() && ch->backlogHold) ch->holdForBacklog();
        Channel::Out out;
        if (ch->backlog.empty()) {
            iovec iov[2 * wire::kMaxBorrowed + 2];
            size_t pieces = 0, total = 0;
            auto piece = [&](const uint8_t *p, size_t n) {
                if (n == 0) return;
                iov[pieces++] = iovec{const_cast<uint8_t *>(p), n};
                total += n;
            };
            const size_t before = ch->held.size();
            piece(ch->held.data(), before);
            forEachPiece(frame, borrowed, piece);
            ssize_t n = sendPieces(ch->fd, iov, pieces, &fds);
            if (n == static_cast<ssize_t>(total)) {
                ch->held.clear();
                return true;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                int e = errno;
                ch->held.clear();
                w.unlock();
                teardown(ch, Cause::PeerClosed,
                         e == EPIPE || e == ECONNRESET ? std::string()
                                                       : format("write failed: %s", std::strerror(e)));
                return false;
            }
            size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
            if (sent < before) {
                out.bytes.assign(ch->held.begin() + static_cast<ptrdiff_t>(sent), ch->held.end());
                Bytes rest = borrowed.empty() ? frame : joinedFrame(frame, borrowed, 0);
                out.bytes.insert(out.bytes.end(), rest.begin(), rest.end());
            } else if (borrowed.empty()) {
                out.bytes.assign(frame.begin() + static_cast<ptrdiff_t>(sent - before), frame.end());
            } else {
                out.bytes = joinedFrame(frame, borrowed, sent - before);
            }
            ch->held.clear();
            out.fdsSent = sent > 0;
            if (!out.fdsSent) out.fds = std::move(fds);
        } else {
            out.bytes = borrowed.empty() ? frame : joinedFrame(frame, borrowed, 0);
            out.fds = std::move(fds);
        }
        ch->backlogBytes += out.bytes.size();
        ch->backlog.push_back(std::move(out));
        // The one being written may be as large as a message may be; what
        // waits behind it is bounded.
        const Channel::Out &front = ch->backlog.front();
        if (ch->backlogBytes - (front.bytes.size() - front.offset) > ch->limits.maxUnreadBytes) {
            w.unlock();
            teardown(ch, Cause::Fault, "closing: the peer does not read its messages");
            return false;
        }
        if (!isClient && !(ch->backlogHold && ch->backlogHold->held.load(std::memory_order_relaxed)))
            ch->holdForBacklog();
        std::lock_guard lock(mutex);
        if (!ch->wantOut) {
            ch->wantOut = true;
            rearmLocked(*ch);
        }
        return true;
    }

    // Writes what a batch holds for the channel.
    void writeHeld(const std::shared_ptr<Channel> &ch) {
        Bytes none;
        wire::Descriptors noFds;
        writeFrame(ch, none, {}, noFds);
    }

    // After a hang-up (hungUp), a socket that takes no more leaves what the
    // peer sent before its end to be read, and the end with it; what waits
    // for the peer, which it can never read, is dropped.
    bool flush(const std::shared_ptr<Channel> &ch, bool hungUp = false) {
        std::unique_lock w(ch->writeMutex);
        bool progress = false;
        if (ch->writeBacklog(&progress) != 0) {
            if (hungUp) {
                ch->backlog.clear();
                ch->backlogBytes = 0;
                ch->releaseBacklogHold();
                std::lock_guard lock(mutex);
                ch->wantOut = false;
                return true;
            }
            w.unlock();
            teardown(ch, Cause::PeerClosed, std::string());
            return false;
        }
        if (ch->backlog.empty())
            ch->releaseBacklogHold();
        else if (progress && ch->backlogHold)
            ch->holdForBacklog();
        std::lock_guard lock(mutex);
        ch->wantOut = !ch->backlog.empty();
        return true;
    }

    // Connecting (client connections)

    std::shared_ptr<Channel> channelForSend(ErrorEvent &failure) {
        {
            std::lock_guard lock(mutex);
            if (phase == Phase::Connected) return channel;
            if (phase == Phase::Invalid || !isClient) {
                failure = kErrorConnectionInvalid;
                return nullptr;
            }
        }
        std::lock_guard connecting(connectMutex);
        Phase before;
        {
            std::lock_guard lock(mutex);
            if (phase == Phase::Connected) return channel;
            if (phase == Phase::Invalid) {
                failure = kErrorConnectionInvalid;
                return nullptr;
            }
            before = phase;
        }
        Error error;
        int fd = connectToService(error);
        if (fd < 0) {
            if (before == Phase::Idle) {
                // The service refused the first connect: over for good.
                logger().error("%s: %s", describe(), error.localizedDescription());
                teardown(nullptr, Cause::Cancel, std::string());
                failure = kErrorConnectionInvalid;
            } else {
                logger().info("%s: %s", describe(), error.localizedDescription());
                failure = kErrorConnectionInterrupted;
            }
            return nullptr;
        }
        auto identity = peerIdentityOfSocket(fd);
        std::lock_guard lock(mutex);
        auto ch = std::make_shared<Channel>(fd, limits, usage->budget, usage, -1);
        if (phase == Phase::Invalid) {  // cancelled meanwhile
            failure = kErrorConnectionInvalid;
            return nullptr;
        }
        channel = ch;
        phase = Phase::Connected;
        peer = identity.value_or(PeerIdentity{});
        if (activated && !registerLocked(ch)) {
            logger().error("%s: cannot watch the socket: %s", describeLocked(), std::strerror(errno));
            channel.reset();
            phase = Phase::Interrupted;
            failure = kErrorConnectionInterrupted;
            return nullptr;
        }
        return ch;
    }

    int connectToService(Error &error) {
        detail::ServiceAddress address;
        if (!address.prepare(serviceName, false, &error)) return -1;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = Error::make(kErrorDomain, kErrorSocket, format("socket: %s", std::strerror(errno)));
            return -1;
        }
        int r;
        do {
            r = ::connect(fd, address.address(), address.length());
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            int e = errno;
            ::close(fd);
            error = Error::make(kErrorDomain, kErrorSocket,
                                format("cannot connect to %s: %s", address.path(), std::strerror(e)));
            error.userInfo()["errno"] = Value(e);
            return -1;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }

    // Sending

    // Sends the message; with a pending entry, registers it for the reply.
    // Returns the failure when nothing was sent and no entry registered; once
    // an entry is registered, teardown answers it if the write fails.
    std::optional<ErrorEvent> submit(const Value &message, Pending *entry, std::shared_ptr<Channel> *used,
                                     uint64_t *idOut) {
        if (!message.isDictionary()) {
            logger().error("%s: not sending a message that is not a dictionary", describe());
            return kErrorMessageInvalid;
        }
        if (message.contains(kErrorKey)) {
            logger().error("%s: not sending an error event as a message", describe());
            return kErrorMessageInvalid;
        }
        uint64_t replyTo = 0;
        uint64_t ctxSerial, ctxId;
        // A reply context from another connection is not ours to answer.
        const Value *ctx = message.get(kReplyContextKey);
        if (ctx && readReplyContext(*ctx, ctxSerial, ctxId) && ctxSerial == serial) replyTo = ctxId;

        std::optional<SendScratch> own;
        SendScratch &scratch = tSendScratchGone ? own.emplace() : *tSendScratch.scratch;
        Bytes &frame = scratch.frame;
        wire::Descriptors &fds = scratch.fds;
        std::vector<wire::Borrowed> &borrowed = scratch.borrowed;
        frame.resize(wire::kHeaderSize);
        fds.clear();
        borrowed.clear();
        Error error;
        // The reply context never travels: the header says what is answered.
        // Large data stays in the message, which outlives the write.
        bool encoded =
            wire::encodeValueBorrowing(message, frame, fds, borrowed, kBorrowFrom, &error, ctx ? kReplyContextKey : "");
        size_t bodySize = frame.size() - wire::kHeaderSize;
        for (const auto &b : borrowed) bodySize += b.size;
        if (encoded && bodySize > wire::kMaxBodySize) {
            error = Error::make(kErrorDomain, kErrorEncoding, "message larger than the frame limit");
            encoded = false;
        }
        if (encoded && fds.size() > wire::kMaxDescriptors) {
            error = Error::make(kErrorDomain, kErrorEncoding, "message carries too many descriptors");
            encoded = false;
        }
        auto release = [&] {
            fds.clear();
            borrowed.clear();
            if (frame.capacity() > kScratchKeep) Bytes().swap(frame);
        };
        if (!encoded) {
            logger().error("%s: cannot send message: %s", describe(), error.localizedDescription());
            release();
            return kErrorMessageInvalid;
        }

        ErrorEvent failure = kErrorConnectionInvalid;
        std::shared_ptr<Channel> ch = channelForSend(failure);
        if (!ch) {
            release();
            return failure;
        }
        wire::Header header;
        {
            std::lock_guard lock(mutex);
            if (ch != channel || ch->closed) {
                release();
                return phase == Phase::Invalid ? kErrorConnectionInvalid : kErrorConnectionInterrupted;
            }
            header.messageId = nextId++;
            if (entry) {
                // A synchronous caller reads its reply itself: the I/O
                // threads keep out from now. The registration is narrowed
                // before the request goes out: narrowed after it, the
                // change would wait on the epoll set's lock just as a peer
                // in this process, served by the same set, is woken for the
                // request. An I/O thread woken meanwhile finds the role
                // taken and leaves what it saw to the caller.
                if (entry->waiter && !ch->reading) {
                    ch->reading = true;
                    ch->syncReading = true;
                    entry->waiter->reader = true;
                    rearmLocked(*ch);
                } else if (!entry->waiter && !ch->reading) {
                    // An I/O thread may be holding the socket unwatched
                    // while it waits to deliver on a busy queue; the block
                    // keeping that queue busy may be what waits for this
                    // reply. A reader still reading watches it again as it
                    // lets go, and would only be joined by a woken thread.
                    rearmLocked(*ch);
                }
                if (spareEntry) {
                    spareEntry.key() = header.messageId;
                    spareEntry.mapped() = std::move(*entry);
                    pending.insert(std::move(spareEntry));
                } else {
                    pending.emplace(header.messageId, std::move(*entry));
                }
            }
        }
        header.length = static_cast<uint32_t>(bodySize);
        header.flags = entry ? wire::kFlagWantsReply : 0;
        header.descriptorCount = static_cast<uint16_t>(fds.size());
        header.replyTo = replyTo;
        wire::writeHeader(header, frame.data());
        if (used) *used = ch;
        if (idOut) *idOut = header.messageId;
        // A synchronous caller waits for its reply: its request cannot wait.
        bool written = writeFrame(ch, frame, borrowed, fds, !(entry && entry->waiter));
        release();
        if (!written && !entry) {
            std::lock_guard lock(mutex);
            return phase == Phase::Invalid ? kErrorConnectionInvalid : kErrorConnectionInterrupted;
        }
        return std::nullopt;
    }

    // Waits for a synchronous reply, reading the socket itself when nobody
    // else does, so the reply needs no hop through the I/O thread.
    Value awaitReply(const std::shared_ptr<Channel> &ch, uint64_t id, SyncWaiter &waiter,
                     Clock::time_point deadline) {
        std::unique_lock lock(mutex);
        ++syncWaiters;
        bool claimed = waiter.reader;
        if (claimed) rearmLocked(*ch);
        for (;;) {
            if (!claimed) {
                if (waiter.done) {
                    --syncWaiters;
                    return std::move(waiter.result);
                }
                if (Clock::now() >= deadline) {
                    pending.erase(id);
                    --syncWaiters;
                    return kErrorReplyTimedOut.value();
                }
            }
            if (claimed || (ch == channel && !ch->closed && !ch->reading)) {
                if (!claimed) {
                    ch->reading = true;
                    ch->syncReading = true;
                    rearmLocked(*ch);  // the I/O threads stay out while we read
                }
                claimed = false;
                lock.unlock();
                readUntilReply(ch, waiter, deadline);
                lock.lock();
                ch->reading = false;
                ch->syncReading = false;
                // What an I/O thread wanted to read meanwhile is read there.
                if (ch->again) {
                    ch->again = false;
                    postResumeLocked(*ch);
                }
                // What the peer sends after the reply is read as it comes.
                rearmLocked(*ch);
                if (syncWaiters > 1) cv.notify_all();
                continue;
            }
            cv.wait_until(lock, deadline);
        }
    }

    // Waits in ppoll rather than a blocking read: a poll wait is woken only
    // for input, not each time the peer drains what we sent.
    void readUntilReply(const std::shared_ptr<Channel> &ch, SyncWaiter &waiter, Clock::time_point deadline) {
        while (!waiter.done && !ch->closed) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return;
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            pollfd p{ch->fd, POLLIN, 0};
            int r = ::ppoll(&p, 1, &ts, nullptr);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            if (!readAvailable(ch, &waiter, 1 << 20)) return;
        }
    }

    void failPendingOnDestruction() {
        std::vector<Pending> failed;
        {
            std::lock_guard lock(mutex);
            for (auto &[id, p] : pending)
                if (!p.waiter) failed.push_back(std::move(p));
            pending.clear();
        }
        deliverFailures(failed, kErrorConnectionInvalid);
    }
};

// Connection

Connection::Connection(Private, std::unique_ptr<State> state) : s_(std::move(state)) {}

Connection::~Connection() {
    if (!s_->isClient) {
        std::lock_guard lock(served().mutex);
        served().connections.erase(s_.get());
    }
    {
        std::lock_guard lock(s_->mutex);
        s_->endArrivalLocked();
    }
    s_->failPendingOnDestruction();
}

std::shared_ptr<Connection> Connection::createForService(std::string serviceName,
                                                         std::shared_ptr<dispatch::Queue> queue,
                                                         Error *error) {
    if (!isValidServiceName(serviceName)) {
        setError(error, Error::make(kErrorDomain, kErrorInvalidServiceName,
                                    format("invalid service name \"%s\"", serviceName)));
        return nullptr;
    }
    if (!queue) queue = dispatch::Queue::createSerial("com.ovrin.platform.ipc.connection." + serviceName);
    Limits limits;
    limits = limits.resolved();
    auto budget = std::make_shared<detail::Budget>(limits.maxBufferedBytes, limits.maxBufferedDescriptors);
    auto c = std::make_shared<Connection>(
        Private{}, std::make_unique<State>(true, std::move(serviceName), std::move(queue), limits, std::move(budget)));
    c->s_->self = c;
    c->s_->watchQueue();
    return c;
}

std::shared_ptr<Connection> Connection::createWithEndpoint(const Value &endpoint,
                                                           std::shared_ptr<dispatch::Queue> queue, Error *error) {
    auto invalid = [error](const std::string &why, int e) {
        Error err = Error::make(kErrorDomain, kErrorSocket, "not an endpoint: " + why);
        err.userInfo()["errno"] = Value(e);
        setError(error, std::move(err));
        return nullptr;
    };
    const auto held = endpoint.asFd();
    if (!held || held->get() < 0) return invalid("no descriptor", EBADF);
    const int fd = ::fcntl(held->get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return invalid(std::strerror(errno), errno);
    int domain = 0, type = 0;
    socklen_t len = sizeof domain;
    bool ok = ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0;
    len = sizeof type;
    ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
    sockaddr_storage address{};
    len = sizeof address;
    ok = ok && domain == AF_UNIX && type == SOCK_STREAM &&
         ::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &len) == 0;
    const int flags = ok ? ::fcntl(fd, F_GETFL) : -1;
    if (!ok || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(fd);
        return invalid("not a connected Unix stream socket", ENOTSOCK);
    }
    auto identity = peerIdentityOfSocket(fd);
    if (!queue) queue = dispatch::Queue::createSerial("com.ovrin.platform.ipc.connection.endpoint");
    Limits limits;
    limits = limits.resolved();
    auto budget = std::make_shared<detail::Budget>(limits.maxBufferedBytes, limits.maxBufferedDescriptors);
    auto c = std::make_shared<Connection>(
        Private{}, std::make_unique<State>(true, "endpoint", std::move(queue), limits, std::move(budget)));
    State &s = *c->s_;
    s.self = c;
    s.reconnects = false;
    s.watchQueue();
    s.channel = std::make_shared<Channel>(fd, s.limits, s.usage->budget, s.usage, pid_t(-1));
    s.phase = State::Phase::Connected;
    s.peer = identity.value_or(PeerIdentity{});
    return c;
}

std::shared_ptr<Connection> Connection::createForPeer(int fd, const PeerIdentity &peer, std::string serviceName,
                                                      std::shared_ptr<dispatch::Queue> queue,
                                                      detail::PeerSetup &&setup) {
    auto c = std::make_shared<Connection>(
        Private{}, std::make_unique<State>(false, std::move(serviceName), std::move(queue), setup.limits, setup.budget));
    State &s = *c->s_;
    s.self = c;
    s.watchQueue();
    s.channel = std::make_shared<Channel>(fd, s.limits, s.usage->budget, s.usage,
                                          setup.checkSender ? peer.pid() : pid_t(-1));
    s.channel->identity = std::make_shared<const PeerIdentity>(peer);
    s.phase = State::Phase::Connected;
    s.peer = peer;
    s.slot = std::move(setup.slot);
    s.arrival = std::make_shared<SharedHold>();
    s.arrivalTimer = detail::IoLoop::shared().addTimer(
        Clock::now() + s.limits.partialFrameTimeout,
        [weak = std::weak_ptr<SharedHold>(s.arrival)] {
            if (auto hold = weak.lock()) hold->end();
        });
    std::lock_guard lock(served().mutex);
    served().connections.emplace(&s, c);
    return c;
}

void Connection::setLimits(const Limits &limits) {
    std::lock_guard lock(s_->mutex);
    s_->limits = limits.resolved();
    s_->usage->budget->setLimits(s_->limits.maxBufferedBytes, s_->limits.maxBufferedDescriptors);
}

Limits Connection::limits() const {
    std::lock_guard lock(s_->mutex);
    return s_->limits;
}

void Connection::setEventHandler(EventHandler handler) {
    if (!handler) {
        s_->inbox->setHandler(nullptr);
        return;
    }
    if (s_->isClient) {
        s_->inbox->setHandler([handler = std::move(handler)](const Received &r) { handler(r.message); });
        return;
    }
    s_->inbox->setHandler([weak = s_->self, granted = s_->granted, handler = std::move(handler)](const Received &r) {
        Handling handling;
        if (granted->load(std::memory_order_relaxed) && !isErrorEvent(r.message)) {
            auto c = weak.lock();
            ReadLook *look = c ? c->s_->lookOfRead(r.look) : nullptr;
            if (!c || !c->s_->stillEntitledToDeliver(r.vouched, &handling.runsItsExecutable, look)) return;
            handling.look = look;
            handling.connection = c.get();
        } else {
            handling.connection = weak.lock().get();
        }
        // While the handler runs, the peer's entitlements are as they were
        // when the message was read, should it have ended since.
        handling.vouched = r.vouched;
        Handling *outer = tHandling;
        tHandling = &handling;
        handler(r.message);
        tHandling = outer;
    });
}

void Connection::setTargetQueue(std::shared_ptr<dispatch::Queue> queue) { s_->inbox->setQueue(std::move(queue)); }

std::shared_ptr<dispatch::Queue> Connection::queue() const { return s_->inbox->queue(); }

void Connection::activate() {
    std::shared_ptr<Channel> unwatchable;
    {
        std::lock_guard lock(s_->mutex);
        if (s_->activated) return;
        s_->activated = true;
        s_->relay = std::make_shared<State::TerminationRelay>(s_->inbox);
        if (s_->phase == State::Phase::Connected && !s_->registerLocked(s_->channel)) unwatchable = s_->channel;
    }
    if (unwatchable) s_->fault(unwatchable, format("cannot watch the socket: %s", std::strerror(errno)));
    detail::IoLoop::shared().observeTermination(s_->relay);
    s_->inbox->activate();
}

void Connection::cancel() { s_->teardown(nullptr, Cause::Cancel, std::string()); }

bool Connection::send(const Value &message) { return !s_->submit(message, nullptr, nullptr, nullptr); }

void Connection::sendWithReply(const Value &message, std::shared_ptr<dispatch::Queue> queue,
                               ReplyHandler handler) {
    PLATFORM_ASSERT(handler);
    Pending entry;
    entry.queue = queue ? std::move(queue) : s_->inbox->queue();
    entry.handler = handler;
    auto q = entry.queue;
    if (auto failure = s_->submit(message, &entry, nullptr, nullptr)) {
        Value e = failure->value();
        q->async([handler = std::move(handler), e] { handler(e); });
    }
}

Value Connection::sendWithReplySync(const Value &message, std::chrono::nanoseconds timeout) {
    // A time-out past the clock's range waits for ever rather than ending at once.
    const auto now = Clock::now();
    const auto wait = std::chrono::duration_cast<Clock::duration>(timeout);
    const auto deadline = wait >= Clock::time_point::max() - now ? Clock::time_point::max() : now + wait;
    SyncWaiter waiter;
    Pending entry;
    entry.waiter = &waiter;
    std::shared_ptr<Channel> ch;
    uint64_t id = 0;
    if (auto failure = s_->submit(message, &entry, &ch, &id)) return failure->value();
    return s_->awaitReply(ch, id, waiter, deadline);
}

bool moreMessagesFollow() { return detail::tMoreEventsFollow; }

PeerIdentity Connection::peer() const {
    std::lock_guard lock(s_->mutex);
    return s_->peer;
}

Value Connection::entitlement(std::string_view name) const {
    PeerIdentity id = peer();
    if (id.executable.empty()) return Value();
    Handling *handling = tHandling && tHandling->connection == this ? tHandling : nullptr;
    const bool vouched = handling && handling->vouched;
    const bool seenRunning = handling && handling->runsItsExecutable;
    if (!seenRunning && !id.stillRunsItsExecutable() && !(vouched && id.hasEnded())) {
        std::shared_ptr<Channel> ch;
        {
            std::lock_guard lock(s_->mutex);
            ch = s_->channel;
        }
        // A peer that ended holds nothing either; its connection ends by itself.
        if (ch && !id.hasEnded()) s_->fault(ch, "the peer no longer runs the executable it was identified by");
        return Value();
    }
    Value value;
    if (handling) {
        if (!handling->entitlements) {
            ReadLook *look = handling->look;
            if (look && look->entitlements) {
                handling->entitlements = look->entitlements;
            } else {
                handling->entitlements = EntitlementPolicy::shared().sharedEntitlements(id);
                if (look) look->entitlements = handling->entitlements;
            }
        }
        auto it = handling->entitlements->find(name);
        if (it != handling->entitlements->end()) value = it->second;
    } else {
        value = EntitlementPolicy::shared().entitlement(id, name);
    }
    if (!value.isNull()) s_->granted->store(true, std::memory_order_relaxed);
    return value;
}

bool Connection::hasEntitlement(std::string_view name) const {
    return entitlement(name).asBool().value_or(false);
}

bool Connection::mayLogRefusal(uint64_t *skipped) const {
    return RefusalLog::shared().admit(peer().auditToken, skipped);
}

const std::string &Connection::serviceName() const { return s_->serviceName; }

std::string Connection::description() const { return s_->describe(); }

namespace detail {

bool peersQuiet(bool shutInput) {
    std::vector<std::pair<Connection::State *, std::shared_ptr<Connection>>> open;
    {
        std::lock_guard lock(served().mutex);
        open.reserve(served().connections.size());
        for (auto &[state, weak] : served().connections)
            if (auto c = weak.lock()) open.emplace_back(state, std::move(c));
    }
    for (auto &[state, c] : open)
        if (!state->quietForExit(shutInput)) return false;
    return true;
}

}  // namespace detail

SendBatch::SendBatch() { ++tBatch.depth; }

SendBatch::~SendBatch() {
    if (--tBatch.depth > 0) return;
    std::vector<BatchHeld> held;
    held.swap(tBatch.held);
    for (auto &h : held) h.state->writeHeld(h.channel);
    tBatch.hold.reset();
}

Value createReply(const Value &request) {
    const Value *ctx = request.get(kReplyContextKey);
    uint64_t serial, id;
    if (!ctx || !readReplyContext(*ctx, serial, id)) return Value();
    Value::Dictionary reply;
    reply.emplace(kReplyContextKey, *ctx);
    return Value(std::move(reply));
}

}  // namespace platform::ipc
