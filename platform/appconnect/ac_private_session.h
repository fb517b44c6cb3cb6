#pragma once
// The private peer's side (the complications manager, a test tool): one
// connection to the daemon's private service, answering its privilege
// questions, hearing its pings and paired-sync starts, and injecting test
// payloads. The peer must hold one of the two private entitlements.
// Callbacks run on the connection's queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/proxy/connection.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::appconnect {

class ACPrivateSession {
  public:
    struct Handlers {
        // Whether an extension is privileged; NO when unset.
        std::function<bool(const std::string &bundleID)> isExtensionPrivileged;
        std::function<void(const std::string &bundleID)> ping;
        // The answer to the phone's paired-sync start: none for success.
        std::function<std::optional<Error>()> pairedSyncStarted;
        std::function<void()> invalidated;
    };
    // Connects and sends the reconnect notice.
    static std::shared_ptr<ACPrivateSession> create(Handlers handlers, const std::string &service = {});
    ~ACPrivateSession();

    using ErrorReply = std::function<void(const std::optional<Error> &)>;
    // type: "file", "userinfo", "complication" or "appcontext".
    void fakeIncomingPayload(const std::string &subService, const std::string &type,
                             const std::optional<Bytes> &clientData, const std::optional<std::string> &resource,
                             const std::string &token, ErrorReply reply);
    void reconnect();
    void invalidate();
    const std::shared_ptr<proxy::Connection> &connection() const { return connection_; }

  private:
    std::shared_ptr<proxy::Connection> connection_;
};

}  // namespace platform::appconnect
