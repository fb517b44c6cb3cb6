#pragma once
// The client side of one reporting session: one connection to the reporting
// daemon, over which a client configures its session, sends and flushes
// messages and uploads files. A client with an aggregation block gets the
// messages the daemon routes to it (its own, or those of the sessions below
// it in a hierarchy) on the connection's queue.
//
// Every completion runs once on the connection's queue; when the daemon
// cannot be reached it runs with nothing (no backends, no reply, false).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/proxy/connection.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::rtcreporting {

class ClientSession {
  public:
    // message, timestamp (seconds since 1970), category, type, payload; an
    // empty message with category and type 0 says the block is no longer fed.
    using AggregationBlock =
        std::function<void(const Value &message, double timestamp, uint16_t category, uint16_t type,
                           const Value &payload)>;

    // Null, with the error, when the service name cannot be used.
    static std::shared_ptr<ClientSession> create(AggregationBlock block = nullptr, Error *error = nullptr);
    ~ClientSession();
    ClientSession(const ClientSession &) = delete;
    ClientSession &operator=(const ClientSession &) = delete;

    void setSessionInfo(const Value &sessionInfo, const Value &userInfo = Value(),
                        const Value &frameworks = Value::array());
    // The names of the backends that report, or none.
    void startConfig(std::function<void(std::optional<Value> backends)> completion);
    void fetchStates(const Value &userInfo, std::function<void(std::optional<Value> backends)> completion);
    void fetchDisplayURL(std::function<void(std::string url)> completion);
    void sendMessage(const Value &message, std::function<void(std::optional<std::string>)> reply = nullptr);
    void flush(std::function<void(std::optional<std::string>, std::optional<Error>)> completion = nullptr);
    void finishSessionGracefully();
    // token: a file-read extension issued for path to this process.
    void uploadFile(const std::string &path, const std::string &token, std::function<void(bool)> completion);
    void uploadLogData(const Value &logData, std::function<void(bool)> completion);
    void sendOneShot(const Value &sessionInfo, const Value &userInfo, uint16_t category, uint16_t type,
                     const Value &payload, std::function<void(std::string)> reply);
    void updateSharedData(const Value &dictionary);
    // No value removes the key.
    void updateSharedDataForKey(const std::string &key, const Value &value);
    void setDigestKey(const Bytes &key, int32_t algorithm);

    // Ends the session; idempotent.
    void invalidate();
    const std::shared_ptr<proxy::Connection> &connection() const { return connection_; }

  private:
    ClientSession() = default;
    std::shared_ptr<proxy::RemoteProxy> remote() const;

    std::shared_ptr<proxy::Connection> connection_;
};

}  // namespace platform::rtcreporting
