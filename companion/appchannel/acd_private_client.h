#pragma once
// The one privileged peer of the private service (the complications manager
// or a test tool): the daemon asks it about privileged extensions, pings
// complications and reports the phone's paired-sync start through it; it
// serves the peer's reconnect notice and its test injection of payloads as
// if from the phone. Calls from the peer run on the main queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/proxy/connection.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace companion {

class ACDPrivateClient;

// What the private client asks of the daemon core.
class ACDPrivateClientDelegate {
  public:
    virtual ~ACDPrivateClientDelegate() = default;
    virtual void privateClientNBXConnectionDidDisconnect(ACDPrivateClient &client) = 0;
    // A protobuf or a resource as if it came from the phone on the main
    // service, for the sub-service, under the response identifier.
    virtual void injectIncomingProtobufSubServiceResponseIdentifier(uint16_t type, const platform::Bytes &data,
                                                                    const std::string &subService,
                                                                    const std::string &responseIdentifier) = 0;
    virtual void injectIncomingResourceMetadataSubServiceResponseIdentifier(const std::string &path,
                                                                            const platform::Value &metadata,
                                                                            const std::string &subService,
                                                                            const std::string &responseIdentifier) = 0;
    // A folder of the daemon's own for files it writes for an injection.
    virtual std::string privateInjectionFolder() = 0;
};

class ACDPrivateClient : public std::enable_shared_from_this<ACDPrivateClient> {
  public:
    using ErrorReply = std::function<void(const std::optional<platform::Error> &)>;

    static std::shared_ptr<ACDPrivateClient> create();
    void setDelegate(std::weak_ptr<ACDPrivateClientDelegate> delegate) { delegate_ = std::move(delegate); }
    // Exports the private daemon interface and installs the handlers; the
    // listener resumes the connection.
    void setConnection(const std::shared_ptr<platform::proxy::Connection> &connection);
    const std::shared_ptr<platform::proxy::Connection> &connection() const { return connection_; }

    // Forwarded to the peer.
    void handlePingForExtensionBundleID(const std::string &bundleID);
    void isExtensionPrivilegedCompletionHandler(const std::optional<std::string> &bundleID,
                                                std::function<void(bool, const std::optional<platform::Error> &)> handler);
    void handlePairedSyncComplicationsStartedWithCompletionHandler(ErrorReply handler);

    // Served to the peer (main queue). The reply runs once, on the main queue.
    void fakeIncomingPayloadOnSubServiceOfTypeClientDataResourceResourceSandboxTokenCompletionHandler(
        const std::string &subService, const std::string &type, const std::optional<platform::Bytes> &clientData,
        const std::optional<std::string> &resource, const std::string &token, ErrorReply completion);
    void reconnect();

    bool isEqual(const ACDPrivateClient &other) const { return connection_ == other.connection_; }
    std::string description() const;

    struct Private {};
    explicit ACDPrivateClient(Private) {}

  private:
    std::shared_ptr<platform::proxy::RemoteProxy> proxy();
    std::optional<platform::Error> injectResource(const std::string &path, const std::string &token,
                                                  const platform::Value &metadata, const std::string &subService,
                                                  const std::string &responseIdentifier, bool checkToken);

    std::shared_ptr<platform::proxy::Connection> connection_;
    std::weak_ptr<ACDPrivateClientDelegate> delegate_;
};

}  // namespace companion
