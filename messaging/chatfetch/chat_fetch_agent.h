#pragma once
// chatfetchagent's service: the request messages of entitled clients loaded
// on the wrist, one loader each, answered with the shared reply; mocks
// stored and substituted. Everything runs on the main queue.

#include <memory>
#include <optional>
#include <vector>

#include "messaging/chatfetch/remote_agent_url_loader.h"
#include "messaging/urlrelay/remote_url_request.h"
#include "platform/ipc/connection.h"

namespace messaging {

class IMChatFetchAgent : public std::enable_shared_from_this<IMChatFetchAgent> {
  public:
    static std::shared_ptr<IMChatFetchAgent> create();

    // A new client connection: its events go to the main queue.
    void acceptConnection(const std::shared_ptr<platform::ipc::Connection> &peer);
    // One event of a client (on the main queue).
    void handleEvent(const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &event);

    int64_t inFlightCount() const { return handling_.inFlightCount(); }
    // Cancels every client connection it took; later events are dropped.
    void invalidate();

    // The answer a completed load gives, after a stored mock had its say.
    static platform::remoteurl::IMRemoteURLResult answerWithMock(
        const platform::urlload::URLRequest &request, platform::remoteurl::IMRemoteURLResult result);

    IMChatFetchAgent();

  private:
    void scheduleMock(const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &event);
    void startLoad(const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &message);

    IMRemoteURLRequestHandling handling_;
    std::vector<std::weak_ptr<platform::ipc::Connection>> peers_;  // on the main queue
    bool invalid_ = false;
};

}  // namespace messaging
