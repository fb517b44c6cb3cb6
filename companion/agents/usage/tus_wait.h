#pragma once
// A usage bundle waits for an answer that comes on another thread, but never
// longer than its time-out (on the dispatch clock, so a test clock moves it):
// a usage request blocks the settings service's usage queue while it waits.
// An answer that comes after the time-out is dropped.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace companion {

class TUSBoundedWait : public std::enable_shared_from_this<TUSBoundedWait> {
  public:
    // The time-out starts now.
    static std::shared_ptr<TUSBoundedWait> start(std::chrono::nanoseconds timeout);
    // On the answering thread: keep runs (under the wait's lock) only when
    // the answer is in time; false when it came too late.
    bool answer(const std::function<void()> &keep);
    // False when the time-out came first.
    bool wait();

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool answered_ = false;
    bool timedOut_ = false;
};

// The localized version format applied to the version: the format must hold
// exactly one "%@" (and "%%" for a percent sign); any other shape gives the
// version alone.
std::string TUSFormatVersion(const std::string &format, const std::string &version);

}  // namespace companion
