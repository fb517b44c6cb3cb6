#pragma once
// A port that receives messages identified by a number, served as a source
// of a queue (the main queue: the main run loop's). send() is
// async-signal-safe, so a signal handler may send and leave the work to the
// loop; messages sent before the queue runs wait in the port and are
// handled, in order, once it does.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/fd_source.h"
#include "platform/dispatch/queue.h"

namespace platform::dispatch {

class MessagePort {
  public:
    using Handler = std::function<void(uint32_t messageID)>;

    // Null (errno tells why) when the port cannot be made. The handler runs
    // on queue (the main queue when null).
    static std::shared_ptr<MessagePort> create(Handler handler, std::shared_ptr<Queue> queue = nullptr);
    ~MessagePort();  // stops receiving; what waits is dropped
    MessagePort(const MessagePort &) = delete;
    MessagePort &operator=(const MessagePort &) = delete;

    // Async-signal-safe; false when the port is full or gone.
    bool send(uint32_t messageID) const noexcept;

    struct Private {};
    MessagePort(Private, int readFd, int writeFd);

  private:
    void drain();

    const int readFd_;
    const int writeFd_;
    Handler handler_;
    std::shared_ptr<FdSource> source_;
};

}  // namespace platform::dispatch
