#pragma once
// The shell service's core (app_states.h has the protocol): the apps'
// states, the watchers told of every change, the launches asked for and
// the device's lock state.
// Everything runs on the server's serial queue. corvel-shelld runs one;
// tests run one in process.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/listener.h"
#include "platform/shell/alternate_app_host.h"
#include "platform/shell/app_states.h"
#include "platform/shell/remote_context.h"
#include "platform/shell/scene_workspace.h"
#include "platform/shell/ui_trigger.h"

namespace platform::shell {

class ShellServer : public std::enable_shared_from_this<ShellServer> {
  public:
    static std::shared_ptr<ShellServer> createWithListener(std::shared_ptr<ipc::Listener> listener);
    ~ShellServer();
    void cancel();
    // The UI-trigger registry ("uiTrigger…" requests, ui_trigger.h).
    const std::shared_ptr<UITriggerHub> &uiTriggerHub() const { return triggers_; }
    // Where "ui" requests go (the shell's screen, in corvel-shelld); done
    // may be called on any queue. Set before the listener serves.
    using UIControl = std::function<void(const Value &request, std::function<void(Value reply)> done)>;
    void setUIControl(UIControl control) { uiControl_ = std::move(control); }

    struct Private {};
    ShellServer(Private, std::shared_ptr<ipc::Listener> listener);

  private:
    struct App {
        uint32_t state = kApplicationStateUnknown;
        int32_t pid = 0;
        const ipc::Connection *reporter = nullptr;  // the app's own connection, while it reports
    };
    // URLs opened for an app and not yet handed over, by bundle ID: each URL
    // with its opener's identity.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> pendingURLs_;
    // The app whose record claims the URL's scheme; empty when none does.
    std::string applicationForURL(const std::string &url) const;
    // Sends the app's waiting URLs on its own connection, when it has one.
    void handOverURLs(const std::string &bundleID);

    void serve(const std::shared_ptr<ipc::Connection> &peer);
    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message);
    void change(const std::string &bundleID, uint32_t state, int32_t pid, const ipc::Connection *reporter);
    void peerGone(const ipc::Connection *peer);
    // Publishes the lock state when it changes; false when it cannot.
    bool setLocked(bool locked);
    std::optional<ApplicationInfo> infoFor(const Value &message) const;

    std::shared_ptr<ipc::Listener> listener_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::shared_ptr<AlternateAppHost> alternateApps_;
    std::shared_ptr<UITriggerHub> triggers_;
    std::shared_ptr<SceneHub> scenes_;
    RemoteContextHub contexts_;
    UIControl uiControl_;
    // On queue_.
    std::map<std::string, App> apps_;
    std::vector<std::shared_ptr<ipc::Connection>> peers_;
    std::vector<std::weak_ptr<ipc::Connection>> watchers_;
    Value::Array launches_;
    Value::Array shutdowns_, dismissals_, relaunches_;
    // The snapshot service's calls, kept for the control (bounded).
    Value::Array snapshotContexts_, privilegedBackgroundClients_;
    Value batteryUsage_ = Value(Value::Dictionary{{"status", int64_t{0}}, {"usageTime", 0.0}, {"standbyTime", 0.0},
                                                  {"trusted", false}, {"partiallyCharged", false}});
    struct Assertion {
        int32_t pid;
        std::string name;
        const ipc::Connection *holder;
        int64_t holderPid;
    };
    std::map<uint64_t, Assertion> assertions_;
    uint64_t nextAssertion_ = 1;
    struct Termination {
        std::string bundleID;
        uint32_t reason;
        const ipc::Connection *holder;
        int64_t holderPid;
    };
    std::map<uint64_t, Termination> terminations_;
    Value::Array reasonedTerminations_;
    // Ends the process that reported its state as bundleID (SIGKILL) and
    // records why; false when none does.
    bool kill(const std::string &bundleID, Value record);
    // The process behind the app's own connection: invalid when it has
    // ended, null when it cannot be held.
    std::shared_ptr<const FileDescriptor> reporterProcess(const App &app) const;
    uint64_t nextTermination_ = 1;
    void terminate(const std::shared_ptr<ipc::Connection> &peer, const Value &message, Value reply);
    bool heldOff(const std::string &bundleID) const;
    bool cancelled_ = false;
    int lockToken_ = -1;
};

}  // namespace platform::shell
