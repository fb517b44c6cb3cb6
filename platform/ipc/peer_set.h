#pragma once
// The peers of a small service whose requests one function answers: each
// peer the listener accepts is kept and its messages reach the handler on
// the listener's queue until the peer ends or the set is ended. And the
// other side a command-line tool needs: one request, one answer.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/value/value.h"

namespace platform::ipc {

class PeerSet {
  public:
    using Handler = std::function<void(const std::shared_ptr<Connection> &peer, const Value &message)>;

    // Takes over the listener's event handler; the caller activates it.
    static std::shared_ptr<PeerSet> serve(Listener &listener, std::shared_ptr<dispatch::Queue> queue,
                                          Handler handler);
    // Cancels every peer still there, on the queue; later peers are refused.
    void end();

  private:
    std::shared_ptr<dispatch::Queue> queue_;
    Handler handler_;
    std::set<std::shared_ptr<Connection>> peers_;  // under the peers' lock
    bool ended_ = false;                            // under the peers' lock
};

// Sends one request to the service and waits for its answer. A missing
// answer or one carrying "error" (a text, or an error as toValue gives it)
// is printed as "<tool>: …" on standard error and gives null.
Value requestOnce(const std::string &tool, const std::string &service, const Value &request,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace platform::ipc
