#pragma once
// startupshotd: renders an app's launch screen in a window the shell hosts,
// so the shell can capture it as the app's launch image. One rendering per
// client, kept while the client stays connected and laid out again only
// when its launch request changes.
//
// Messages on kGDApplicationLaunchImageServiceName, from peers holding
// kGDLaunchImageClientEntitlement (the shell's):
//   {GDLaunchImageProviderMessageKeyMessageType: 0,
//    …CompatibilityInfo: archived UIApplicationLaunchCompatibilityInfo,
//    …LaunchRequest: archived UILaunchStateRequest}
//       → {…ContextID: the context to capture, or GDInvalidContextId}
//   {…MessageType: 1} preheats: logs "Warming up.", no reply.
// The app's bundle is the installed one of the information's bundle
// identifier, found in the app registry; the path a message names is not
// used. Interfaces are decoded as the toolkit's own classes only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/bundle/bundle.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/lifecycle.h"
#include "platform/shell/remote_context.h"
#include "platform/ui/launch_interface.h"
#include "platform/value/error.h"

namespace sys {

inline constexpr const char *kGDApplicationLaunchImageServiceName = "com.ovrin.startupshotd";
inline constexpr const char *kGDLaunchImageClientEntitlement = "com.ovrin.shell.launch-images";

inline constexpr const char *GDLaunchImageProviderMessageKeyMessageType = "GDLaunchImageProviderMessageKeyMessageType";
inline constexpr const char *GDLaunchImageProviderMessageKeyCompatibilityInfo =
    "GDLaunchImageProviderMessageKeyCompatibilityInfo";
inline constexpr const char *GDLaunchImageProviderMessageKeyLaunchRequest = "GDLaunchImageProviderMessageKeyLaunchRequest";
inline constexpr const char *GDLaunchImageProviderMessageKeyContextID = "GDLaunchImageProviderMessageKeyContextID";

inline constexpr const char *GDLaunchStoryboardErrorDomain = "GDLaunchStoryboardErrorDomain";
inline constexpr const char *GDLaunchStoryboardClientBundleIdentifierKey = "GDLaunchStoryboardClientBundleIdentifierKey";
inline constexpr const char *kGDFailureReasonKey = "failureReason";
enum GDLaunchStoryboardErrorCode : int64_t {
    kGDNoSuchInterface = 1,
    kGDExceptionDuringLoad = 2,
    kGDNoContent = 3,
};

inline constexpr const char *kGDWebViewBlockedLog =
    "Blocked UIWebView from loading in Gleamdeck and replaced it with a UIView with red background. UIWebView is "
    "not allowed in LaunchScreen nibs.";

// The off-screen window that hosts a rendering in a remote context.
class _GDWrapperWindow : public platform::ui::UIWindow {
  public:
    PLATFORM_RUNTIME_CLASS(_GDWrapperWindow, platform::ui::UIWindow)
    std::shared_ptr<platform::ui::UITraitCollection> traitCollection() const { return customTraits_; }
    void setCustomTraits(std::shared_ptr<platform::ui::UITraitCollection> traits) { customTraits_ = std::move(traits); }
    bool _shouldUseRemoteContext() const { return true; }
    bool _isWindowServerHostingManaged() const { return true; }
    bool _alwaysGetsContexts() const { return true; }
    bool _shouldResizeWithScene() const { return false; }
    int64_t _orientationForViewTransform() const { return 1; }
    int64_t _orientationForRootTransform() const { return 1; }
    bool _isSecure() const { return true; }

    uint32_t _contextId() const { return context_ ? context_->contextID() : platform::ui::GDInvalidContextId; }
    void _setRemoteContext(std::shared_ptr<platform::shell::RemoteContext> c) { context_ = std::move(c); }
    int64_t interfaceOrientation() const { return orientation_; }
    void _setWindowInterfaceOrientation(int64_t o) { orientation_ = o; }

  private:
    std::shared_ptr<platform::ui::UITraitCollection> customTraits_;
    std::shared_ptr<platform::shell::RemoteContext> context_;
    int64_t orientation_ = platform::ui::UIInterfaceOrientationPortrait;
};

class GDLaunchImageContextWrapper {
  public:
    // Loads and renders at once; error() tells a failure. bundlePath is the
    // host path of the app's installed bundle.
    static std::shared_ptr<GDLaunchImageContextWrapper> contextWrapperForApplicationWithCompatibilityInfoLaunchRequest(
        std::shared_ptr<platform::ui::UIApplicationLaunchCompatibilityInfo> info,
        std::shared_ptr<platform::ui::UILaunchStateRequest> request, std::string bundlePath);
    ~GDLaunchImageContextWrapper();

    uint32_t contextID() const;
    void updateLaunchRequest(const std::shared_ptr<platform::ui::UILaunchStateRequest> &request);
    void invalidate();
    const std::optional<platform::Error> &error() const { return error_; }
    bool errorIsFatal() const { return fatal_; }
    const std::shared_ptr<_GDWrapperWindow> &window() const { return wrapperWindow_; }
    // How many times the rendering was laid out and handed over.
    int64_t updateCount() const { return updates_; }

  private:
    GDLaunchImageContextWrapper() = default;
    void _configureNewWindow(const std::string &bundlePath);
    void _update();
    void fail(int64_t code, std::string reason, bool fatal);

    std::shared_ptr<platform::ui::UIViewController> _rootViewController;
    std::shared_ptr<platform::ui::UILaunchInterface> _launchInterface;
    std::shared_ptr<_GDWrapperWindow> wrapperWindow_;
    std::shared_ptr<platform::ui::UIApplicationLaunchCompatibilityInfo> _appInfo;
    std::shared_ptr<platform::ui::UILaunchStateRequest> _launchRequest;
    std::shared_ptr<platform::bundle::Bundle> _bundle;
    std::optional<platform::Error> error_;
    bool fatal_ = false;
    int64_t updates_ = 0;
};

// Switches web views in interfaces to red plain views, once per process.
void gd_disableUIWebViewNibLoadingIfNeeded();

class GDLaunchImageProviderServer : public std::enable_shared_from_this<GDLaunchImageProviderServer> {
  public:
    static std::shared_ptr<GDLaunchImageProviderServer> sharedInstance();
    // A fatal load ends the process through this (exit status 1 by default).
    void setFatalExit(std::function<void()> exit) { fatalExit_ = std::move(exit); }
    // Where a bundle identifier's installed bundle is (host path); by
    // default the app registry's record.
    void setBundleLocator(std::function<std::optional<std::string>(const std::string &bundleID)> locator) {
        locator_ = std::move(locator);
    }

    // For each peer the listener accepts.
    void queue_clientAdded(const std::shared_ptr<platform::ipc::Connection> &client);
    void queue_clientRemoved(const platform::ipc::Connection *client);
    void queue_handleMessageClient(const platform::Value &message,
                                   const std::shared_ptr<platform::ipc::Connection> &client);
    // Drops every wrapper (on the main queue).
    void invalidateAll();

  private:
    void _handleGetLaunchImageForClient(const platform::Value &message,
                                        const std::shared_ptr<platform::ipc::Connection> &client);
    void _handlePreheatForClient(const platform::Value &message,
                                 const std::shared_ptr<platform::ipc::Connection> &client);

    // Main queue only.
    std::map<const platform::ipc::Connection *,
             std::pair<std::shared_ptr<platform::ipc::Connection>, std::shared_ptr<GDLaunchImageContextWrapper>>>
        _clientContextMap;
    // Per client, on the server's queue.
    std::map<const platform::ipc::Connection *, std::unique_ptr<platform::ipc::Transaction>> transactions_;
    std::function<void()> fatalExit_;
    std::function<std::optional<std::string>(const std::string &)> locator_;
};

}  // namespace sys
