#pragma once
// The remote-alert host: it starts an app-extension program for an alert,
// hands it the request's input items, and keeps the preferred content size
// the content tells it. Only the process it started may connect (its pid),
// over an anonymous listener whose name only that process is given.
//
// The program gets CORVEL_EXTENSION_HOST_ENDPOINT (the listener) and
// CORVEL_UI_CONTROL_SERVICE (its screen, driven as ui_control.h says), beside
// the host's own environment.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy/listener.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"

namespace platform::shell {

inline constexpr const char *kExtensionHostEndpointVariable = "CORVEL_EXTENSION_HOST_ENDPOINT";
// Where the host finds the alerts' programs by name, under the data root.
inline constexpr const char *kRemoteAlertProgramsFolder = "/System/Library/RemoteAlerts";

class WHLSRemoteAlertHost : public std::enable_shared_from_this<WHLSRemoteAlertHost>,
                            public proxy::ListenerDelegate {
  public:
    static std::shared_ptr<WHLSRemoteAlertHost> create();
    // The host corvel-shelld runs.
    static std::shared_ptr<WHLSRemoteAlertHost> sharedHost();
    ~WHLSRemoteAlertHost() override;

    // Starts the program (a path) for a new alert, dismissing the one shown.
    bool presentProgramWithInputItems(const std::string &program, std::vector<runtime::Id> inputItems,
                                      Error *error = nullptr);
    // The program of an alert installed in kRemoteAlertProgramsFolder as
    // <name>.bundle: the one of that name beside the host's own program when
    // there is one (the build's), else the bundle's.
    static std::optional<std::string> programNamed(const std::string &name);
    // Ends the alert's program (SIGTERM, SIGKILL after a grace).
    void dismiss();

    bool isPresenting() const;
    // Whether the content has connected.
    bool isConnected() const;
    // The last size the content told or answered; empty before any.
    std::optional<std::pair<double, double>> preferredContentSize() const;
    // Called on a queue of the host's with each size the content tells.
    void setPreferredContentSizeHandler(std::function<void(double, double)> handler);
    // The content's screen control service.
    std::string contentControlService() const;

    bool listenerShouldAcceptNewConnection(const std::shared_ptr<proxy::Listener> &listener,
                                           const std::shared_ptr<proxy::Connection> &connection) override;

    // From the content (the exported object's calls).
    void _contentToldSize(double width, double height);
    std::vector<runtime::Id> _inputItems() const;

  private:
    void stopLocked();

    mutable std::mutex mutex_;
    std::shared_ptr<proxy::Listener> listener_;
    std::shared_ptr<proxy::Connection> connection_;
    std::vector<runtime::Id> inputItems_;
    std::optional<std::pair<double, double>> size_;
    std::function<void(double, double)> sizeHandler_;
    std::string controlService_;
    pid_t pid_ = 0;
    int pidfd_ = -1;
};

// corvel-shelld's "alert" screen control (ui_control.h), on the main queue:
//   {"verb": "state"}  → {"result", "presenting", "connected", "width", "height"}
//   {"verb": "dismiss"} → {"result"}
//   {"verb": "ui", "request": a screen control request} → the content's answer
void performRemoteAlertControl(const Value &request, const std::function<void(Value reply)> &done);

}  // namespace platform::shell
