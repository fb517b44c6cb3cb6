#pragma once
// relayfetchagent: a client's URL request loaded through the paired phone
// when it is nearby, or directly (through chatfetchagent) otherwise; and the
// phone's load requests served on the wrist. The agent object keeps the
// loaders by identifier and ends the process when idle; the device-link
// side speaks with the phone. Everything runs on the main queue.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "messaging/agent/grant_port_server.h"
#include "messaging/agent/loader_registry.h"
#include "messaging/urlrelay/remote_url_request.h"
#include "platform/relay/rly_service.h"
#include "platform/remoteurl/remote_url_connection.h"
#include "platform/urlload/request.h"

namespace messaging {

class RLYRemoteURLConnectionDaemon;
class RLYRemoteURLConnectionDaemonRLYInterface;

// What the agent may be told to do otherwise (tests).
struct RLYRemoteURLAgentSettings {
    std::chrono::milliseconds idleExitDelay{30000};
    std::chrono::milliseconds answerTimeout{20000};
    // Where direct loads go.
    std::string directLoadService = "com.ovrin.imbedrock.chatfetchagent";
    bool assertsWiFi = false;
    std::function<void(int status)> exitProcess;  // std::exit by default
};

class RLYRemoteAgentURLLoader : public std::enable_shared_from_this<RLYRemoteAgentURLLoader> {
  public:
    // (response, status code, data, error)
    using Block = std::function<void(const platform::remoteurl::IMRemoteURLResult &result)>;

    RLYRemoteAgentURLLoader(std::weak_ptr<RLYRemoteURLConnectionDaemon> daemon, platform::urlload::URLRequest request,
                            Block block);
    ~RLYRemoteAgentURLLoader();

    const std::string &uniqueID() const { return uniqueID_; }
    platform::remoteurl::IMRemoteURLOptions &options() { return options_; }
    const platform::urlload::URLRequest &request() const { return request_; }
    // Served for the phone: always loaded directly.
    void setServesPairedDevice(bool serves) { servesPairedDevice_ = serves; }

    void load();
    void cancel();
    // Delivers the result once (nothing after a cancel).
    void complete(const platform::remoteurl::IMRemoteURLResult &result);
    bool hasBlock() const { return static_cast<bool>(block_); }

    std::string description() const;

  private:
    void loadDirectly(bool assertWiFi);

    std::weak_ptr<RLYRemoteURLConnectionDaemon> daemon_;
    const platform::urlload::URLRequest request_;
    Block block_;
    platform::remoteurl::IMRemoteURLOptions options_;
    const std::string uniqueID_;
    const std::string wifiAssertionToken_;
    std::shared_ptr<platform::remoteurl::IMRemoteURLConnection> remoteConnection_;
    bool servesPairedDevice_ = false;
    bool tookWiFiAssertion_ = false;
};

class RLYRemoteURLConnectionDaemonRLYInterface : public platform::relay::RLYServiceDelegate,
                                                 public std::enable_shared_from_this<RLYRemoteURLConnectionDaemonRLYInterface> {
  public:
    static std::shared_ptr<RLYRemoteURLConnectionDaemonRLYInterface> create(
        std::weak_ptr<RLYRemoteURLConnectionDaemon> daemon);

    bool isNearby() const;
    bool sendRLYMessageForLoaderWithUniqueID(const platform::Value &message, const std::string &uniqueID);
    const std::set<std::string> &pendingResponses() const { return pending_; }

    void serviceAccountIncomingDataFromIDContext(const Service &, const Account &, const platform::Bytes &data,
                                                 const std::string &fromID, const Context &) override;
    void serviceAccountIdentifierDidSendWithSuccessError(const Service &, const Account &,
                                                         const std::string &identifier, bool success,
                                                         const std::optional<platform::Error> &error) override;
    void serviceDidSwitchActivePairedDeviceAcknowledgementBlock(const Service &,
                                                                const std::shared_ptr<platform::relay::RLYDevice> &,
                                                                std::function<void()> acknowledge) override;
    void serviceNearbyDevicesChanged(const Service &, const Devices &) override;

    // The incoming message, decoded (the relay's entry point and tests').
    void handleIncomingMessage(const platform::Value &message, const std::string &fromID);

    // Whether a served load may fetch the URL: http or https, and no
    // loopback, link-local or private address.
    static bool mayServeURL(const platform::urlload::URL &url);

    explicit RLYRemoteURLConnectionDaemonRLYInterface(std::weak_ptr<RLYRemoteURLConnectionDaemon> daemon);

  private:
    void handleLoadRequest(const platform::Value &message);
    void handleLoadResponse(const platform::Value &message);
    void handleCancel(const platform::Value &message);
    bool fromActivePairedDevice(const std::string &fromID) const;

    std::weak_ptr<RLYRemoteURLConnectionDaemon> daemon_;
    std::shared_ptr<platform::relay::RLYService> service_;
    std::map<std::string, std::string> messageMap_;  // relay message identifier → loader identifier
    std::set<std::string> pending_;
    // A served request's identifier (the phone's) → its loader's.
    std::map<std::string, std::string> served_;
};

class RLYRemoteURLConnectionDaemon : public std::enable_shared_from_this<RLYRemoteURLConnectionDaemon> {
  public:
    static std::shared_ptr<RLYRemoteURLConnectionDaemon> create(RLYRemoteURLAgentSettings settings);
    ~RLYRemoteURLConnectionDaemon();

    // Opens the grant port and the device-link side.
    void start();
    void shutdown();

    void addURLLoader(const std::shared_ptr<RLYRemoteAgentURLLoader> &loader);
    void removeURLLoaderForUniqueID(const std::string &uniqueID);
    void removeURLLoadersForUniqueIDs(const std::set<std::string> &uniqueIDs);
    std::shared_ptr<RLYRemoteAgentURLLoader> urlLoaderForUniqueID(const std::string &uniqueID) const;

    const RLYRemoteURLAgentSettings &settings() const { return settings_; }
    const std::shared_ptr<RLYRemoteURLConnectionDaemonRLYInterface> &rlyInterface() const { return rly_; }
    int64_t inFlightCount() const { return handling_.inFlightCount(); }
    size_t loaderCount() const { return loaders_.size(); }

    // A grant-port event (on the main queue).
    void handlePeerEvent(const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &event);

    explicit RLYRemoteURLConnectionDaemon(RLYRemoteURLAgentSettings settings);

  private:
    void _terminateAfterDelayIfIdle();
    void _terminate();
    void exitProcess(int status) const;

    const RLYRemoteURLAgentSettings settings_;
    IMLoaderRegistry<RLYRemoteAgentURLLoader> loaders_;
    IMRemoteURLRequestHandling handling_;
    std::shared_ptr<IMGrantPortServer> server_;
    std::shared_ptr<RLYRemoteURLConnectionDaemonRLYInterface> rly_;
};

}  // namespace messaging
