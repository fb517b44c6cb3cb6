#pragma once
// chatfetchagent's service: the request messages of entitled clients loaded
// on the wrist, one loader each, answered with the shared reply; mocks
// stored and substituted. Everything runs on the agent's one serial queue.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "messaging/chatfetch/remote_agent_url_loader.h"
#include "messaging/urlrelay/remote_url_request.h"
#include "platform/ipc/connection.h"

namespace messaging {

class IMChatFetchAgent : public std::enable_shared_from_this<IMChatFetchAgent> {
  public:
    // On queue, a serial one. When it is not the main queue, a request is
    // read and started by the I/O thread that received it, and answered by
    // the thread that read its body, sparing two thread hops.
    static std::shared_ptr<IMChatFetchAgent> create(std::shared_ptr<platform::dispatch::Queue> queue);

    // A new client connection: its events go to the agent's queue.
    void acceptConnection(const std::shared_ptr<platform::ipc::Connection> &peer);
    // One event of a client (on the agent's queue).
    void handleEvent(const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &event);

    int64_t inFlightCount() const { return handling_.inFlightCount(); }
    // Cancels every client connection it took; later events are dropped.
    void invalidate();

    // The answer a completed load gives, after a stored mock had its say.
    static platform::remoteurl::IMRemoteURLResult answerWithMock(
        const platform::urlload::URLRequest &request, platform::remoteurl::IMRemoteURLResult result);

    explicit IMChatFetchAgent(std::shared_ptr<platform::dispatch::Queue> queue);

  private:
    // Runs work on queue_, waiting for it.
    void onQueue(const std::function<void()> &work);
    void scheduleMock(const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &event);
    void startLoad(const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &message);

    const std::shared_ptr<platform::dispatch::Queue> queue_;
    IMRemoteURLRequestHandling handling_;
    std::vector<std::weak_ptr<platform::ipc::Connection>> peers_;  // on queue_
    bool invalid_ = false;
};

}  // namespace messaging
