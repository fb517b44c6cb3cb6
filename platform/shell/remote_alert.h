#pragma once
// Alerts whose content runs in another process: the remote-alert host
// starts an app-extension program, which shows its principal view
// controller in its own alert window, and the two sides exchange the
// content's preferred size over object-proxy IPC.
//
//   the host exports WHLSRemoteAlertContentHost:
//     setPreferredContentWidth:height: (double, double)
//     extensionRequestInputItemsWithReply: (reply: the request's input items, an array)
//   the extension exports WHLSRemoteAlertContentService:
//     getPreferredContentSizeWithReplyBlock: (reply: double width, double height)
//
// A content controller names the two by its class methods
// `_remoteViewControllerInterface` (the host's) and `_exportedInterface`
// (its own), each a protocol name; the extension runtime
// (platform/extensions/extension_main.h) connects them.

#include <memory>
#include <string>
#include <vector>

#include "platform/proxy/interface.h"
#include "platform/ui/controller.h"

namespace platform::shell {

inline constexpr const char *kWHLSRemoteAlertContentHostProtocol = "WHLSRemoteAlertContentHost";
inline constexpr const char *kWHLSRemoteAlertContentServiceProtocol = "WHLSRemoteAlertContentService";

// itemClasses: the classes the input items may hold, beside the
// property-list ones.
std::shared_ptr<proxy::Interface> WHLSRemoteAlertContentHostInterface(
    const std::vector<runtime::Class *> &itemClasses = {});
std::shared_ptr<proxy::Interface> WHLSRemoteAlertContentServiceInterface();

// Tells the host the controller's preferred content size; nothing without
// a host.
void sendPreferredContentSizeToHost(const ui::UIViewController &controller);
// Answers the host's ask for the size: on the main queue, where the
// controller lives (the host's calls arrive on the connection's queue).
void replyWithPreferredContentSize(const ui::UIViewController &controller, std::function<void(double, double)> reply);

// The base of a remote alert's content controllers: the size exchange.
class WHLSRemoteAlertContentViewController : public ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(WHLSRemoteAlertContentViewController, platform::ui::UIViewController)
    static std::string _remoteViewControllerInterface() { return kWHLSRemoteAlertContentHostProtocol; }
    static std::string _exportedInterface() { return kWHLSRemoteAlertContentServiceProtocol; }
    // Calls reply with the preferred content size; nothing without a reply.
    void getPreferredContentSizeWithReplyBlock(std::function<void(double, double)> reply);
    void viewDidLoad();
    void viewDidLayoutSubviews();
    void _invalidatePreferredContentSize();
};

}  // namespace platform::shell
