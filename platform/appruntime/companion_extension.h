#pragma once
// The extension's end of a companion connection (companion_wire.h): it
// answers the host's hello, hands every other message to its handler and
// sends the extension's own messages. Used by a native extension's process
// (connectFromEnvironment) and by the paired phone for the extensions that
// run there (createWithConnection on each host that connects).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::appruntime {

class CompanionExtensionEndpoint : public std::enable_shared_from_this<CompanionExtensionEndpoint> {
  public:
    // name is the message's "m"; lost runs once when the host is gone.
    // Both run on the endpoint's queue.
    struct Handlers {
        std::function<void(const std::string &name, const Value &message)> message;
        std::function<void()> lost;
    };
    struct Identity {
        bool local = false;  // the extension runs on the wrist
        int32_t pid = 0;
        std::string server;  // the extension's identifier
    };

    // Serves the host on connection (activated here).
    static std::shared_ptr<CompanionExtensionEndpoint> createWithConnection(std::shared_ptr<ipc::Connection> connection,
                                                                            Identity identity, Handlers handlers);
    // A native extension's process: connects to the service the host named
    // in the environment. Null, with error, when none is named.
    static std::shared_ptr<CompanionExtensionEndpoint> connectFromEnvironment(Handlers handlers,
                                                                              Error *error = nullptr);
    ~CompanionExtensionEndpoint();

    // The bundle identifier the host asked for ("" before its hello); on the
    // endpoint's queue (in a handler).
    std::string bundleID() const;
    void setValue(const std::string &controllerID, const Value &value, const std::string &key,
                  const std::string &property);
    void userActivity(const Value &activity);
    void present(const std::string &controllerID, const std::string &type);
    void textSuggestions(const std::string &controllerID, const std::string &actionID,
                         const std::vector<std::string> &suggestions);
    void cancel();

    struct Private {};
    CompanionExtensionEndpoint(Private, std::shared_ptr<ipc::Connection> connection, Identity identity,
                               Handlers handlers);

  private:
    void received(const Value &message);
    void send(const char *name, Value message);

    std::shared_ptr<ipc::Connection> connection_;
    Identity identity_;
    Handlers handlers_;
    std::string bundleID_;
    bool lost_ = false;
};

}  // namespace platform::appruntime
