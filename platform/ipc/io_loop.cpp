#include "platform/dispatch/thread_credentials.h"
#include "platform/ipc/io_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/base/assert.h"
#include "platform/log/log.h"

namespace platform::ipc {
namespace detail {
namespace {

// The wake descriptor, for the signal-safe path (-1 until the loop exists).
std::atomic<int> gWakeFd{-1};
std::atomic<bool> gTerminationRequested{false};
thread_local bool tlsIoThread = false;

constexpr uint64_t kWakeToken = 0;
constexpr uint64_t kTimerToken = 1;

// Pauses between tries of the first thread's start, about 300 ms in all.
constexpr auto kFirstThreadPause = std::chrono::milliseconds(5);
constexpr auto kFirstThreadPauseMost = std::chrono::milliseconds(160);

const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.platform.ipc", "io");  // never destroyed: used during exit
    return *h;
}

// Nothing thrown below an I/O thread may end the process.
template <class F>
void guarded(const char *what, F &&fn) {
    try {
        fn();
    } catch (const std::exception &e) {
        logger().fault("%s failed on an I/O thread: %s", what, e.what());
    } catch (...) {
        logger().fault("%s failed on an I/O thread", what);
    }
}

}  // namespace

IoLoop &IoLoop::shared() {
    static IoLoop *loop = new IoLoop;  // its thread runs until exit
    return *loop;
}

IoLoop::IoLoop() {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    PLATFORM_ASSERT(epollFd_ >= 0 && wakeFd_ >= 0 && timerFd_ >= 0);
    // Edge-triggered, so a write or an expiry wakes one waiting thread: were
    // they level-triggered, each thread woken would find them still ready
    // until the first had read them, and wake the next.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = kWakeToken;
    PLATFORM_ASSERT(::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) == 0);
    ev.data.u64 = kTimerToken;
    PLATFORM_ASSERT(::epoll_ctl(epollFd_, EPOLL_CTL_ADD, timerFd_, &ev) == 0);
    nextToken_ = kTimerToken + 1;
    gWakeFd.store(wakeFd_);
    bool started;
    {
        std::lock_guard lock(mutex_);
        started = startThreadLocked();
    }
    // A process out of threads for now still gets its loop: add() tries again
    // for a while, and fails while none starts.
    if (!started) logger().error("Cannot start an I/O thread: %s", std::strerror(EAGAIN));
    // A termination announced before the loop existed is not lost.
    if (gTerminationRequested.load()) signalTermination();
}

bool IoLoop::startThreadLocked() {
    ++threads_;
    waiting_.fetch_add(1);  // counted from now, so a second start is not needed meanwhile
    try {
        std::thread([this] { run(); }).detach();
        return true;
    } catch (const std::system_error &) {
        // No thread to be had now: the threads there are go on serving.
        --threads_;
        waiting_.fetch_sub(1);
        return false;
    }
}

bool IoLoop::onIoThread() { return tlsIoThread; }

bool IoLoop::mayBlockHere() {
    if (waiting_.load() > 0) return true;
    std::lock_guard lock(mutex_);
    if (waiting_.load() > 0) return true;
    if (threads_ >= kMaxThreads) return false;
    return startThreadLocked();
}

void IoLoop::post(std::shared_ptr<IoHandler> handler, uint32_t events) {
    {
        std::lock_guard lock(mutex_);
        posted_.emplace_back(std::move(handler), events);
    }
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd_, &one, sizeof one);
    (void)n;
}

void IoLoop::runPosted() {
    std::vector<std::pair<std::shared_ptr<IoHandler>, uint32_t>> work;
    {
        std::lock_guard lock(mutex_);
        work.swap(posted_);
    }
    for (auto &item : work) guarded("posted work", [&] { item.first->onIoEvents(item.second); });
}

uint64_t IoLoop::addTimer(TimePoint when, std::function<void()> fn) {
    std::lock_guard lock(timerMutex_);
    uint64_t id = nextTimer_++;
    timers_.emplace(std::make_pair(when, id), std::move(fn));
    timerDue_.emplace(id, when);
    if (when < programmed_) programTimerLocked(when);
    return id;
}

void IoLoop::cancelTimer(uint64_t id) {
    std::function<void()> fn;  // released outside the lock
    std::lock_guard lock(timerMutex_);
    auto it = timerDue_.find(id);
    if (it == timerDue_.end()) return;
    auto t = timers_.find(std::make_pair(it->second, id));
    if (t != timers_.end()) {
        fn = std::move(t->second);
        timers_.erase(t);
    }
    timerDue_.erase(it);
}

void IoLoop::programTimerLocked(TimePoint when) {
    programmed_ = when;
    itimerspec spec{};
    if (when != TimePoint::max()) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        if (ns <= 0) ns = 1;  // zero would disarm
        spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void IoLoop::runTimers() {
    uint64_t expirations;
    if (::read(timerFd_, &expirations, sizeof expirations) < 0) return;  // another thread took it
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(timerMutex_);
        auto now = std::chrono::steady_clock::now();
        while (!timers_.empty() && timers_.begin()->first.first <= now) {
            auto it = timers_.begin();
            timerDue_.erase(it->first.second);
            due.push_back(std::move(it->second));
            timers_.erase(it);
        }
        programTimerLocked(timers_.empty() ? TimePoint::max() : timers_.begin()->first.first);
    }
    for (auto &fn : due) guarded("a timer", fn);
}

uint64_t IoLoop::add(int fd, uint32_t events, std::shared_ptr<IoHandler> handler) {
    std::unique_lock lock(mutex_);
    // Without a thread nothing registered would ever be served. A shortage of
    // threads is most often over soon, so the start is tried for a while.
    for (auto pause = kFirstThreadPause; threads_ == 0 && !startThreadLocked(); pause *= 2) {
        if (pause > kFirstThreadPauseMost) {
            lock.unlock();
            logger().error("Cannot watch descriptor %d: no I/O thread can be started", fd);
            errno = EAGAIN;
            return 0;
        }
        lock.unlock();
        std::this_thread::sleep_for(pause);
        lock.lock();
    }
    uint64_t token = nextToken_++;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    handlers_.emplace(token, std::move(handler));
    return token;
}

bool IoLoop::modify(int fd, uint64_t token, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    return ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

std::shared_ptr<IoHandler> IoLoop::remove(int fd, uint64_t token) {
    std::shared_ptr<IoHandler> handler;
    std::lock_guard lock(mutex_);
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    auto it = handlers_.find(token);
    if (it != handlers_.end()) {
        handler = std::move(it->second);
        handlers_.erase(it);
    }
    return handler;
}

void IoLoop::observeTermination(std::weak_ptr<TerminationObserver> observer) {
    {
        std::lock_guard lock(mutex_);
        if (!terminationDelivered_) {
            std::erase_if(observers_, [](const auto &w) { return w.expired(); });
            observers_.push_back(std::move(observer));
            return;
        }
    }
    // Activated after the announcement: told at once.
    if (auto o = observer.lock()) o->terminationImminent();
}

void IoLoop::signalTermination() {
    gTerminationRequested.store(true);
    int fd = gWakeFd.load();
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
}

void IoLoop::deliverTermination() {
    std::vector<std::shared_ptr<TerminationObserver>> live;
    {
        std::lock_guard lock(mutex_);
        if (terminationDelivered_) return;
        terminationDelivered_ = true;
        for (auto &w : observers_)
            if (auto o = w.lock()) live.push_back(std::move(o));
        observers_.clear();
    }
    for (auto &o : live) o->terminationImminent();
}

void IoLoop::run() {
    tlsIoThread = true;
    dispatch::adoptProcessCredentials();
    pthread_setname_np(pthread_self(), "ipc-io");
    for (;;) {
        // One event at a time: the other threads take the rest meanwhile.
        epoll_event event;
        int n = ::epoll_wait(epollFd_, &event, 1, -1);
        if (n < 0) {
            PLATFORM_ASSERT(errno == EINTR);
            continue;
        }
        if (n == 0) continue;
        waiting_.fetch_sub(1);
        uint64_t token = event.data.u64;
        if (token == kWakeToken) {
            // One read takes the whole count; a post after it is a new edge,
            // heard by the next thread to wait.
            uint64_t count;
            ssize_t r = ::read(wakeFd_, &count, sizeof count);
            (void)r;
            if (gTerminationRequested.load()) guarded("termination", [this] { deliverTermination(); });
            runPosted();
        } else if (token == kTimerToken) {
            runTimers();
        } else {
            std::shared_ptr<IoHandler> handler;
            {
                std::lock_guard lock(mutex_);
                auto it = handlers_.find(token);
                if (it != handlers_.end()) handler = it->second;
            }
            if (handler) guarded("an I/O handler", [&] { handler->onIoEvents(event.events); });
        }
        waiting_.fetch_add(1);
    }
}

}  // namespace detail

}  // namespace platform::ipc
