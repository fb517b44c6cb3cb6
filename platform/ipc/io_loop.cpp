#include "platform/ipc/io_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/base/assert.h"

namespace platform::ipc {
namespace detail {
namespace {

// The wake descriptor, for the signal-safe path (-1 until the loop exists).
std::atomic<int> gWakeFd{-1};
std::atomic<bool> gTerminationRequested{false};
thread_local bool tlsIoThread = false;

constexpr uint64_t kWakeToken = 0;

}  // namespace

IoLoop &IoLoop::shared() {
    static IoLoop *loop = new IoLoop;  // its thread runs until exit
    return *loop;
}

IoLoop::IoLoop() {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    PLATFORM_ASSERT(epollFd_ >= 0 && wakeFd_ >= 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeToken;
    PLATFORM_ASSERT(::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) == 0);
    gWakeFd.store(wakeFd_);
    {
        std::lock_guard lock(mutex_);
        startThreadLocked();
    }
    // A termination announced before the loop existed is not lost.
    if (gTerminationRequested.load()) signalTermination();
}

void IoLoop::startThreadLocked() {
    ++threads_;
    waiting_.fetch_add(1);  // counted from now, so a second start is not needed meanwhile
    std::thread([this] { run(); }).detach();
}

bool IoLoop::onIoThread() { return tlsIoThread; }

bool IoLoop::mayBlockHere() {
    if (waiting_.load() > 0) return true;
    std::lock_guard lock(mutex_);
    if (waiting_.load() > 0) return true;
    if (threads_ >= kMaxThreads) return false;
    startThreadLocked();
    return true;
}

uint64_t IoLoop::add(int fd, uint32_t events, std::shared_ptr<IoHandler> handler) {
    std::lock_guard lock(mutex_);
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
            uint64_t count;
            while (::read(wakeFd_, &count, sizeof count) > 0) {
            }
            if (gTerminationRequested.load()) deliverTermination();
        } else {
            std::shared_ptr<IoHandler> handler;
            {
                std::lock_guard lock(mutex_);
                auto it = handlers_.find(token);
                if (it != handlers_.end()) handler = it->second;
            }
            if (handler) handler->onIoEvents(event.events);
        }
        waiting_.fetch_add(1);
    }
}

}  // namespace detail

}  // namespace platform::ipc
