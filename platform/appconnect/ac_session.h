#pragma once
// The app's side of the framework: one connection to the daemon's service,
// the client interface exported for the daemon's calls, and the daemon
// interface's calls as methods. Callbacks run on the connection's queue.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/appconnect/ac_values.h"
#include "platform/proxy/connection.h"

namespace platform::appconnect {

class ACAppSession : public std::enable_shared_from_this<ACAppSession> {
  public:
    struct Handlers {
        std::function<void(const ACSessionState &)> sessionState;
        std::function<void()> messageSendingAllowed;
        std::function<void(const std::shared_ptr<ACMessageRequest> &)> request;
        std::function<void(const std::shared_ptr<ACMessageResponse> &)> response;
        std::function<void(const std::string &identifier, const std::optional<Error> &)> sent;
        std::function<void()> invalidated;
        // Stored content of a kind may wait: the daemon's selector
        // ("handleIncomingFileWithPairingID:", …) and the pairing identifier.
        std::function<void(const std::string &selector, const std::optional<std::string> &pairingID)> pendingContent;
    };

    // Connects to the service (kACServiceName unless named); null for a bad name.
    static std::shared_ptr<ACAppSession> create(Handlers handlers, const std::string &service = {});
    ~ACAppSession();

    using ErrorReply = std::function<void(const std::optional<Error> &)>;
    void sessionReady(const std::optional<std::string> &pairingID, bool supportsSwitch, ErrorReply reply);
    // accepted, allowMore; (false, false) with the call's error when it failed.
    void sendMessage(const runtime::Id &message, const std::optional<std::string> &pairingID,
                     std::function<void(bool accepted, bool allowMore)> reply);
    void updateApplicationContext(const Bytes &context, const std::optional<std::string> &pairingID, ErrorReply reply);
    void transferFile(const std::string &path, const std::string &token, const std::string &transferIdentifier,
                      ErrorReply reply);
    void transferUserInfo(const std::string &url, const std::string &token, const std::string &transferIdentifier,
                          ErrorReply reply);
    void cancelSendWithIdentifier(const std::string &identifier);
    void invalidate();

    const std::shared_ptr<proxy::Connection> &connection() const { return connection_; }

    struct Private {};
    ACAppSession(Private, Handlers handlers) : handlers_(std::move(handlers)) {}

  private:
    void callWithErrorReply(const char *sel, std::vector<runtime::Id> arguments, ErrorReply reply);
    Handlers handlers_;
    std::shared_ptr<proxy::Connection> connection_;
};

}  // namespace platform::appconnect
