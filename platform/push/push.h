#pragma once
// The push service: a connection by named delegate port and environment,
// its enabled topics, a token per topic, and the messages the server pushes
// on those topics, delivered on the connection's queue. The service is
// corvel-pushd; `corvel-pushd send <topic>` plays the server.
//
// A port belongs to the first entitled connection that claims it, until
// that connection ends; only its owner hears of the port's messages, and
// only on the topics it enabled.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::ipc {
class Connection;
}

namespace platform::push {

inline constexpr const char *kPushServiceName = "com.ovrin.corvel-pushd";
// What sending a message as the server needs.
inline constexpr const char *kPushControlEntitlement = "com.ovrin.corvel-pushd.control";
// What claiming a port, and so hearing its topics' messages, needs.
inline constexpr const char *kPushConnectionEntitlement = "com.ovrin.corvel-pushd.connect";
inline constexpr const char *kEnvironmentProduction = "production";
inline constexpr const char *kEnvironmentDevelopment = "development";

struct IncomingMessage {
    std::string topic;
    Value::Dictionary userInfo;
};

class PushConnection;

// One event the service sends a connection, as read from its message.
struct PushEvent {
    enum class Kind { PublicToken, Token, Message, Refused };
    Kind kind = Kind::Message;
    Bytes token;
    std::string topic, identifier;
    Value::Dictionary userInfo;
};
// Empty for anything that is not a well-formed event.
std::optional<PushEvent> parsePushEvent(const Value &message);

class PushConnectionDelegate {
  public:
    virtual ~PushConnectionDelegate() = default;
    virtual void connectionDidReceivePublicToken(PushConnection &connection, const Bytes &token) {
        (void)connection, (void)token;
    }
    virtual void connectionDidReceiveTokenForTopicIdentifier(PushConnection &connection, const Bytes &token,
                                                             const std::string &topic, const std::string &identifier) {
        (void)connection, (void)token, (void)topic, (void)identifier;
    }
    virtual void connectionDidReceiveIncomingMessage(PushConnection &connection, const IncomingMessage &message) {
        (void)connection, (void)message;
    }
};

class PushConnection : public std::enable_shared_from_this<PushConnection> {
  public:
    // Callbacks run on `queue`. Claims the port at once; a port another
    // connection owns, or a process without kPushConnectionEntitlement, is
    // refused (the connection then hears nothing).
    static std::shared_ptr<PushConnection> create(std::string environment, std::string namedDelegatePort,
                                                  std::shared_ptr<dispatch::Queue> queue);
    ~PushConnection();
    PushConnection(const PushConnection &) = delete;
    PushConnection &operator=(const PushConnection &) = delete;

    const std::string &environment() const { return environment_; }
    const std::string &namedDelegatePort() const { return port_; }
    void setDelegate(std::weak_ptr<PushConnectionDelegate> delegate);
    void setEnabledTopics(const std::vector<std::string> &topics);
    std::vector<std::string> enabledTopics() const;
    // The token comes to the delegate.
    void requestTokenForTopicIdentifier(const std::string &topic, const std::string &identifier);
    // Ends the connection; no callback follows.
    void shutdown();

    struct Private {};
    PushConnection(Private, std::string environment, std::string port, std::shared_ptr<dispatch::Queue> queue);

  private:
    void handle(const Value &event);
    void deliver(PushConnectionDelegate &delegate, const PushEvent &event);
    void sendRequest(Value::Dictionary request);

    const std::string environment_, port_;
    const std::shared_ptr<dispatch::Queue> queue_;
    std::shared_ptr<ipc::Connection> connection_;
    mutable std::mutex mutex_;
    std::weak_ptr<PushConnectionDelegate> delegate_;
    std::vector<std::string> topics_;
    std::vector<PushEvent> pending_;  // events that came before a delegate
    bool shutDown_ = false;
};

// As the push server: sends a message on the topic to every owner of a port
// that enabled it. The caller needs kPushControlEntitlement. Gives how many
// connections it reached, or empty with the error.
std::optional<int64_t> sendMessage(const std::string &topic, const Value::Dictionary &userInfo, Error *error);

}  // namespace platform::push
