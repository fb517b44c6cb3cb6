// InboxAlertHost: the service program that draws mail notifications' bodies
// for the mail notification plug-in (notifications/mail/inbox_alert_service.h),
// on "com.ovrin.InboxAlertHost", in a headless window of its own. The
// launcher starts it at the plug-in's first connection.

#include <memory>
#include <string>

#include "notifications/mail/inbox_alert_service.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/ui/ui.h"

namespace {

using namespace platform::ui;
using namespace platform::runtime::literals;

const platform::log::Handle &appLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.mailkit", "app");
    return *h;
}

}  // namespace

// The wrist application and its own delegate.
class AppDelegate : public KUICApplication {
  public:
    PLATFORM_RUNTIME_CLASS(AppDelegate, KUICApplication)
    std::shared_ptr<UIWindow> window() const { return window_; }
    void setWindow(std::shared_ptr<UIWindow> w) { window_ = std::move(w); }

    bool applicationDidFinishLaunchingWithOptions(const Id &, const Id &) {
        window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window_->makeKeyAndVisible();
        platform::Error error;
        listener_ = platform::launch::ServiceListener::create(notifications::kInboxAlertHostService, nullptr, &error);
        service_ = listener_ ? notifications::InboxAlertService::createWithListener(listener_->listener()) : nullptr;
        if (service_) appLog().notice("InboxAlertHost serves %s", notifications::kInboxAlertHostService);
        else appLog().error("InboxAlertHost cannot serve %s: %@", notifications::kInboxAlertHostService, error);
        return true;
    }
    void applicationWillTerminate(const Id &) {
        if (service_) service_->cancel();
    }

  private:
    std::shared_ptr<UIWindow> window_;
    std::shared_ptr<platform::launch::ServiceListener> listener_;
    std::shared_ptr<notifications::InboxAlertService> service_;
};

PLATFORM_RUNTIME_REGISTER(AppDelegate) {
    c.method<&AppDelegate::applicationDidFinishLaunchingWithOptions>("application:didFinishLaunchingWithOptions:");
    c.method<&AppDelegate::applicationWillTerminate>("applicationWillTerminate:");
}

int main(int argc, char **argv) {
    const std::string app = AppDelegate::runtimeClass()->name();
    const int status = UIApplicationMain(argc, argv, app, app);
    appLog().notice("InboxAlertHost exiting...");
    return status;
}
