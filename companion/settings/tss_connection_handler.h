#pragma once
// One accepted connection of the settings service's IPC service: the
// object exported on it, and the entitlement gate of its one operation.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/proxy/connection.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace companion {

inline constexpr const char *kTSSServiceName = "com.ovrin.tikosystemsettings";
inline constexpr const char *kTSSErrorDomain = "TSSErrorDomain";
inline constexpr int64_t kTSSErrorNotEntitled = 1;
// Write access to radio preferences: YES, the radios file's name, or an
// array holding it.
inline constexpr const char *kTSSRadioPreferencesEntitlement = "com.ovrin.Reskand.RKPreferences-write-access";
inline constexpr const char *kTSSRadioPreferencesFile = "com.ovrin.radios.plist";
inline constexpr const char *kTSSServerProtocolName = "TSSServerProtocol";
inline constexpr const char *kTSSQuibServerProtocolName = "TSSQuibServerProtocol";

// The interface of kTSSQuibServerProtocolName, for the service and its
// clients; one object per process.
std::shared_ptr<platform::proxy::Interface> TSSQuibServerInterface();
std::shared_ptr<platform::proxy::Interface> TSSServerInterface();

using TSSCompletionHandler = std::function<void(const std::optional<platform::Error> &)>;

// What the service offers its clients.
class TSSServerProtocol {
  public:
    virtual ~TSSServerProtocol() = default;
    virtual void enableAirplaneModeCompletionHandler(bool enable, TSSCompletionHandler completion) = 0;
};

class TSSConnectionHandler;

class TSSConnectionHandlerDelegate {
  public:
    virtual ~TSSConnectionHandlerDelegate() = default;
    virtual void connectionHandlerLostConnection(const std::shared_ptr<TSSConnectionHandler> &handler) = 0;
};

// The server a handler hands its calls to.
class TSSConnectionHandlerServer : public TSSConnectionHandlerDelegate, public TSSServerProtocol {};

class TSSConnectionHandler : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TSSConnectionHandler, platform::runtime::QFObject)

    // Exports the handler on the connection for the class's protocol; the
    // listener resumes the connection after accepting it.
    void initWithConnectionDelegate(std::shared_ptr<platform::proxy::Connection> connection,
                                    std::weak_ptr<TSSConnectionHandlerServer> delegate);
    // The protocol exported on the connection; each subclass names its own.
    virtual const char *serverProtocolName() const;

    const std::shared_ptr<platform::proxy::Connection> &connection() const { return connection_; }
    std::weak_ptr<TSSConnectionHandlerServer> delegate() const { return delegate_; }

    void enableAirplaneModeCompletionHandler(bool enable, TSSCompletionHandler completion);
    // The exported method: the reply carries an error or nothing.
    void enableAirplaneModeWithReply(bool enable, std::function<void(platform::runtime::Id)> reply);
    bool hasTikoSystemSettingsEntitlementKey(const std::string &key) const;

    // Whether the value of the radio-preferences entitlement grants the call.
    static bool grantsRadioPreferencesWrite(const platform::Value &entitlement);

    std::string description() const override;

  private:
    std::shared_ptr<platform::proxy::Connection> connection_;
    std::weak_ptr<TSSConnectionHandlerServer> delegate_;
};

class TSSQuibConnectionHandler : public TSSConnectionHandler {
  public:
    PLATFORM_RUNTIME_CLASS(TSSQuibConnectionHandler, TSSConnectionHandler)
    const char *serverProtocolName() const override { return kTSSQuibServerProtocolName; }
};

}  // namespace companion
