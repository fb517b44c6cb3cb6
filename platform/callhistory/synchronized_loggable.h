#pragma once
// The framework's base classes of its users' objects: CHLogger has a log
// handle named for it; CHSynchronizedLoggable adds one serial work queue
// named the same, on which it runs closures with or without waiting.

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/log/log.h"

namespace platform::callhistory {

// Log handles of the framework's users: subsystem "com.ovrin.callhistory",
// category the given name.
inline constexpr const char *kCallHistoryLogSubsystem = "com.ovrin.callhistory";

class CHLogger {
  public:
    explicit CHLogger(const std::string &name) : logHandle_(kCallHistoryLogSubsystem, name) {}
    virtual ~CHLogger() = default;
    const log::Handle &logHandle() const { return logHandle_; }

  private:
    log::Handle logHandle_;
};

class CHSynchronizedLoggable : public CHLogger {
  public:
    explicit CHSynchronizedLoggable(const std::string &name)
        : CHLogger(name), queue_(dispatch::Queue::createSerial(name)) {}

    const std::shared_ptr<dispatch::Queue> &queue() const { return queue_; }
    void execute(std::function<void()> block) const { queue_->async(std::move(block)); }
    // Runs at once when called on the queue itself.
    void executeSync(const std::function<void()> &block) const {
        if (queue_->isCurrent())
            block();
        else
            queue_->sync(block);
    }
    template <class F>
    auto executeSyncWithResult(F &&block) const -> decltype(block()) {
        decltype(block()) result{};
        executeSync([&] { result = block(); });
        return result;
    }

  private:
    std::shared_ptr<dispatch::Queue> queue_;
};

}  // namespace platform::callhistory
