#pragma once
// The host's side of one connection from the assistant daemon: it serves
// VFProviderService, is the helper command plug-ins get, sends sync chunks
// for the sync runs it starts, and tells the assistant daemon of a stuck
// plug-in for the services monitor.
//
// Exported methods take texts as objects (QFString), so a peer's null or
// object of another class is refused as a missing value, not misread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "assistant/services/host/services_monitor.h"
#include "assistant/services/host/sync_connection.h"
#include "platform/assistant/provider_service.h"
#include "platform/proxy/connection.h"
#include "platform/runtime/runtime.h"

namespace assistant {

inline constexpr std::chrono::milliseconds kDefaultHelperReplyTimeout{10'000};

class ASServiceClient : public platform::runtime::QFObject,
                        public platform::assistant::VFServiceHelper,
                        public ASSyncConnectionDelegate,
                        public ASServicesMonitorDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(ASServiceClient, platform::runtime::QFObject)

    using CommandReply = std::function<void(Id, Id, Id)>;

    ASServiceClient() = default;
    // Makes itself the monitor's delegate.
    static std::shared_ptr<ASServiceClient> create(std::weak_ptr<platform::proxy::Connection> connection,
                                                   std::weak_ptr<ASServicesMonitor> monitor,
                                                   std::chrono::nanoseconds helperTimeout = kDefaultHelperReplyTimeout);

    // VFProviderService
    void doCommandForServicePathClassNameInfoDictionaryReply(Id path, Id className, Id info, CommandReply reply);
    void beginSyncForServicePathClassNameRequestUUIDInfoReply(Id path, Id className, Id requestUUID, Id info,
                                                              std::function<void()> reply);
    void fetchCurrentSyncSnapshotForServicePathClassNameKeyCompletion(Id path, Id className, Id key,
                                                                      std::function<void(Id)> completion);
    void clearDomainObjectsForServicePathClassName(Id path, Id className);
    void preheatBundleForServicePath(Id path);
    void runMaintenanceWorkForServicePathClassNameCompletion(Id path, Id className, std::function<void()> completion);

    // VFServiceHelper
    bool openSensitiveURL(const std::string &url) override;
    void dismissAssistant() override;
    std::optional<std::string> assistantLocalizedStringForKeyTableBundle(const std::string &key,
                                                                         const std::string &table,
                                                                         const std::string &bundlePath) override;
    bool isDeviceLockedWithPasscode() override;
    void handleCommandCompletion(const Id &command, CommandCompletion completion) override;
    bool isTimeoutSuspended() override;

    // ASSyncConnectionDelegate
    void sendSyncChunksWithPreAnchorPostAnchorUpdatesDeletesValidityForRequestUUIDReply(
        const std::optional<std::string> &preAnchor, const std::optional<std::string> &postAnchor,
        platform::Value::Array updates, platform::Value::Array deletes, const std::string &validity,
        const Id &requestUUID, std::function<void(bool stop)> reply) override;

    // ASServicesMonitorDelegate
    void serviceMonitorWillCrashAssistantServiceDueToPluginAtPathReply(const std::string &path,
                                                                       std::function<void()> reply) override;

    // The remote proxy; null when the connection is gone (errorHandler is
    // then called with nothing).
    std::shared_ptr<platform::proxy::RemoteProxy> _providerServiceDelegateWithErrorHandler(
        std::function<void(const std::optional<platform::Error> &)> errorHandler);
    // completion runs once every message sent before it has been handed to
    // the transport.
    void barrierWithCompletion(std::function<void()> completion);
    static bool _classInstancesSufficientlyRespondToSyncSelectors(const platform::runtime::Class *cls);

  private:
    std::shared_ptr<ASServiceClient> self() {
        return std::static_pointer_cast<ASServiceClient>(shared_from_this());
    }
    // Asks a flag of the assistant daemon and waits at most the helper
    // time-out; fallback when it does not answer.
    bool askFlag(const char *selector, bool fallback);

    std::weak_ptr<platform::proxy::Connection> connection_;
    std::weak_ptr<ASServicesMonitor> monitor_;
    std::chrono::nanoseconds helperTimeout_ = kDefaultHelperReplyTimeout;
};

}  // namespace assistant
