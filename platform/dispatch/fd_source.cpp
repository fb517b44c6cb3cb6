#include "platform/dispatch/fd_source.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/assert.h"
#include "platform/dispatch/thread_credentials.h"

namespace platform::dispatch {

namespace {
constexpr int kRoundsPerWake = 16;
}  // namespace

struct FdSource::State : std::enable_shared_from_this<State> {
    int watched = -1;  // our own duplicate: epoll keys on it, so sources of one descriptor never clash
    uint32_t events = 0;
    uint64_t id = 0;
    std::shared_ptr<Queue> queue;  // serial, ours, targeting the caller's

    std::mutex mutex;
    Handler handler, cancelHandler;
    int suspended = 1;
    bool cancelled = false;
    bool pending = false;  // an event handler is queued or running

    void arm();
    void fire();
};

namespace {

// One thread waits for every source's descriptor. Registrations are one-shot;
// a source re-arms itself when its handler has run.
class Watcher {
  public:
    static Watcher &shared() {
        static Watcher *w = new Watcher;  // lives as long as the process: sources may outlive statics
        return *w;
    }

    int epoll() const { return epoll_; }

    uint64_t add(const std::shared_ptr<FdSource::State> &s) {
        std::lock_guard lock(mutex_);
        const uint64_t id = ++next_;
        sources_[id] = s;
        return id;
    }
    void remove(uint64_t id) {
        std::lock_guard lock(mutex_);
        sources_.erase(id);
    }

  private:
    Watcher() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        PLATFORM_ASSERT(epoll_ >= 0);
        std::thread([this] { run(); }).detach();
    }

    void run() {
        adoptProcessCredentials();
        pthread_setname_np(pthread_self(), "dispatch-fd");
        epoll_event events[64];
        for (;;) {
            int n = ::epoll_wait(epoll_, events, 64, -1);
            if (n < 0) continue;  // EINTR
            for (int i = 0; i < n; ++i) {
                const uint64_t id = events[i].data.u64;  // a copy: epoll_event is packed
                std::shared_ptr<FdSource::State> s;
                {
                    std::lock_guard lock(mutex_);
                    auto it = sources_.find(id);
                    if (it != sources_.end()) s = it->second.lock();
                }
                if (s) s->fire();
            }
        }
    }

    int epoll_ = -1;
    std::mutex mutex_;
    uint64_t next_ = 0;
    std::map<uint64_t, std::weak_ptr<FdSource::State>> sources_;
};

}  // namespace

void FdSource::State::arm() {
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = id;
    ::epoll_ctl(Watcher::shared().epoll(), EPOLL_CTL_MOD, watched, &ev);
}

// On the watcher thread: the descriptor is ready.
void FdSource::State::fire() {
    {
        std::lock_guard lock(mutex);
        if (cancelled || suspended > 0 || pending) return;  // resume or the handler's end arms again
        pending = true;
    }
    std::weak_ptr<State> weak = weak_from_this();
    queue->async([weak] {
        auto s = weak.lock();
        if (!s) return;
        // While the descriptor stays ready the handler runs again here, a
        // few times, instead of waiting for the watcher thread's next word.
        for (int round = 0; round < kRoundsPerWake; ++round) {
            Handler h;
            {
                std::lock_guard lock(s->mutex);
                if (s->cancelled) {
                    s->pending = false;
                    return;
                }
                h = s->handler;
            }
            if (h) h();
            std::lock_guard lock(s->mutex);
            if (s->cancelled || s->suspended > 0) {
                s->pending = false;
                return;
            }
            pollfd p{s->watched, static_cast<short>(s->events & EPOLLIN ? POLLIN : POLLOUT), 0};
            if (round + 1 < kRoundsPerWake && ::poll(&p, 1, 0) == 1) continue;
            s->pending = false;
            s->arm();
            return;
        }
    });
}

FdSource::FdSource(Private, std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<FdSource> FdSource::create(int fd, Kind kind, std::shared_ptr<Queue> queue) {
    if (fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    auto s = std::make_shared<State>();
    s->watched = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (s->watched < 0) return nullptr;
    s->events = kind == Kind::Read ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
    s->queue = Queue::createSerial(kind == Kind::Read ? "com.ovrin.dispatch.read-source" : "com.ovrin.dispatch.write-source",
                                   queue ? queue : Queue::global());
    Watcher &w = Watcher::shared();
    s->id = w.add(s);
    epoll_event ev{};
    ev.events = EPOLLONESHOT;  // disarmed until resumed
    ev.data.u64 = s->id;
    if (::epoll_ctl(w.epoll(), EPOLL_CTL_ADD, s->watched, &ev) != 0) {
        const int saved = errno;
        w.remove(s->id);
        ::close(s->watched);
        errno = saved;
        return nullptr;
    }
    return std::make_shared<FdSource>(Private{}, s);
}

FdSource::~FdSource() { cancel(); }

void FdSource::setEventHandler(Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

void FdSource::setCancelHandler(Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->cancelHandler = std::move(handler);
}

void FdSource::suspend() {
    std::lock_guard lock(state_->mutex);
    ++state_->suspended;
}

void FdSource::resume() {
    std::lock_guard lock(state_->mutex);
    PLATFORM_ASSERT(state_->suspended > 0);
    if (--state_->suspended == 0 && !state_->cancelled && !state_->pending) state_->arm();
}

void FdSource::cancel() {
    Handler cancelHandler;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        ::epoll_ctl(Watcher::shared().epoll(), EPOLL_CTL_DEL, state_->watched, nullptr);
        ::close(state_->watched);
        state_->watched = -1;
        cancelHandler = std::move(state_->cancelHandler);
        state_->cancelHandler = nullptr;
    }
    Watcher::shared().remove(state_->id);
    // Behind any event handler already queued; the handlers go with it, as
    // they may hold what owns this source.
    auto s = state_;
    s->queue->async([s, cancelHandler] {
        if (cancelHandler) cancelHandler();
        std::lock_guard lock(s->mutex);
        s->handler = nullptr;
    });
}

bool FdSource::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

}  // namespace platform::dispatch
