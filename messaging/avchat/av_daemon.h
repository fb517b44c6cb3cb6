#pragma once
// avchatbroker: the local processes taking part in audio and video chat (its
// listeners), admitted through its grant port, and the one camera preview
// they share. A listener's end is its grant connection: the calls it makes
// there ({"invocation": "startPreview" | "stopPreview"}) reach the agent
// with the connection as their context, and the connection's end is the
// listener's disconnect. The preview stops a while after the last listener
// lets go of it; the process ends a while after the last listener leaves.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "messaging/agent/grant_port_server.h"
#include "platform/conference/conference_preview.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/lifecycle.h"
#include "platform/value/value.h"

namespace messaging {

inline constexpr const char *kIMAVDaemonGrantPortName = "com.ovrin.revedovi.avchatbroker.auth";
inline constexpr const char *kIMAVDaemonEntitlement = "com.ovrin.private.revedovi.avchatbroker";
inline constexpr const char *kIMAVDaemonRunningNotification = "_IMAVDaemonRunningNotifyToken";

struct IMAVDaemonSettings {
    std::chrono::milliseconds idleExitDelay{10000};
    std::chrono::milliseconds previewStopDelay{3000};
    std::function<void(int status)> exitProcess;  // std::exit by default
};

class LocalPreview : public platform::conference::AVConferencePreviewClientDelegate,
                     public std::enable_shared_from_this<LocalPreview> {
  public:
    explicit LocalPreview(std::chrono::milliseconds stopDelay);
    ~LocalPreview() override;

    void startPreviewWithListenerID(const std::string &listenerID);
    void stopPreviewWithListenerID(const std::string &listenerID);
    const std::vector<std::string> &listenersRunningPreview() const { return listeners_; }
    const std::shared_ptr<platform::conference::AVConferencePreview> &conferencePreview() const { return preview_; }

    void didStartPreview() override;
    void didStopPreview() override;
    void didReceiveFirstPreviewFrameFromCamera(int cameraID) override;

  private:
    void __updatePreviewState();
    void __reallyStopPreview();

    const std::chrono::milliseconds stopDelay_;
    std::vector<std::string> listeners_;
    std::optional<std::chrono::steady_clock::time_point> initialStartPreviewRequest_;
    std::optional<platform::ipc::Transaction> previewTransaction_;
    std::shared_ptr<platform::conference::AVConferencePreview> preview_;
    uint64_t stopGeneration_ = 0;
};

class IMAVDaemon : public std::enable_shared_from_this<IMAVDaemon> {
  public:
    static std::shared_ptr<IMAVDaemon> create(IMAVDaemonSettings settings);
    ~IMAVDaemon();

    void start();
    void shutdown();
    void logState();
    void _pidSuspended(pid_t pid);

    // The grant decision (the grant port's delegate).
    bool daemonInterfaceShouldGrantAccessForPIDPortNameListenerConnectionSetupInfo(
        const std::shared_ptr<platform::ipc::Connection> &connection, pid_t pid, const std::string &portName,
        const platform::Value &setupInfo, platform::Value *setupResponse);

    size_t listenerCount() const;
    std::shared_ptr<LocalPreview> localPreview() const { return localPreview_; }

    explicit IMAVDaemon(IMAVDaemonSettings settings);

  private:
    struct Listener {
        std::weak_ptr<platform::ipc::Connection> connection;  // the local object
        std::string listenerID;
        pid_t pid = 0;
    };

    void handlePeerEvent(const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &event);
    std::optional<std::string> listenerIDForConnection(const platform::ipc::Connection *connection) const;
    void removeListenerForConnection(const platform::ipc::Connection *connection);
    void _removeListenerAt(size_t index);
    void scheduleTerminationIfIdle();
    void _terminate();
    void exitProcess(int status) const;

    const IMAVDaemonSettings settings_;
    mutable std::recursive_mutex listenerLock_;
    std::vector<Listener> listeners_;
    std::optional<platform::ipc::Transaction> transaction_;
    std::shared_ptr<LocalPreview> localPreview_;
    std::shared_ptr<IMGrantPortServer> server_;
    int notifyToken_ = 0;
    const std::chrono::system_clock::time_point birthDate_;
};

}  // namespace messaging
