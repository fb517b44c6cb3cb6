#pragma once
// Shared pieces of the IPC tests: a fresh data root per test and a mailbox to
// wait on events without sleeping.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/runloop.h"
#include "platform/ipc/error_event.h"
#include "platform/value/value.h"

namespace ipc_test {

class TempRoot {
  public:
    TempRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ipc-test-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
        setenv("CORVEL_ROOT", path_.c_str(), 1);
        unsetenv("CORVEL_RUNTIME_DIR");
    }
    ~TempRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

template <class T>
class Mailbox {
  public:
    void put(T value) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
        cv_.notify_all();
    }
    std::optional<T> take(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> items_;
};

// Runs the main loop until the mailbox holds count items, ten seconds at
// most: for handlers that run on the main queue.
template <class T>
bool receivedOnMain(const Mailbox<T> &box, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (box.size() < count && std::chrono::steady_clock::now() < deadline)
        platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(10));
    return box.size() >= count;
}

// The next count items of the mailbox, in order and spaced: a message by
// its "seq", an error event by its name ("Connection invalid" at the end).
inline std::string seqsAndErrors(Mailbox<platform::Value> &box, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        auto m = box.take(std::chrono::milliseconds(0));
        if (!m) break;
        if (!out.empty()) out += ' ';
        const platform::Value *seq = m->get("seq");
        if (platform::ipc::isErrorEvent(*m)) out += platform::ipc::errorDescription(*m);
        else out += seq ? std::to_string(seq->intValue()) : m->description();
    }
    return out;
}

}  // namespace ipc_test
