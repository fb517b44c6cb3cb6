#pragma once
// The long look of a guest app's notification: the app's dynamic interface
// (filled by its extension), its static one (the notification's own texts),
// or the host's default look, with the fallbacks between them, coalescing of
// later notifications and the clean-up at dismissal. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appregistry/app_registry.h"
#include "platform/appruntime/interface_controller.h"
#include "platform/bulletin/bulletin.h"
#include "platform/shell/long_look.h"
#include "platform/value/value.h"

namespace notifications {

// The connection to a guest app's extension. Until the extension link is
// built, setting one up always fails, so the static look is shown.
class GVCompanionConnectionLink {
  public:
    virtual ~GVCompanionConnectionLink() = default;
    virtual std::string clientIdentifier() const = 0;
    virtual bool isExtensionDebugging() const { return false; }
    virtual void notificationActivated() {}
    virtual void interfaceControllerWillDisappear(const std::string &) {}
    virtual void interfaceControllerDeactivated(const std::string &) {}
    virtual void notificationWillDeactivate() {}
    virtual void invalidate() {}
    virtual void sendLogMessage(const std::string &) {}
    virtual void additionalNotification(const platform::Value &, const std::string &) {}
};

class GVBulletinClientFactory : public platform::shell::WUISBulletinClientFactory,
                                public platform::appruntime::GVInterfaceViewControllerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(GVBulletinClientFactory, platform::shell::WUISBulletinClientFactory)
    GVBulletinClientFactory();
    ~GVBulletinClientFactory() override;

    platform::runtime::Id initWithBulletins(const std::vector<platform::bulletin::BBBulletinRequest> &bulletins) override;
    std::vector<std::string> sectionIDsSupported() override;
    void primaryPagePresentationWithCompletion(platform::shell::WUISPrimaryPageCompletion completion) override;
    std::shared_ptr<platform::shell::WUISPrimaryPagePresentation> primaryPagePresentation() override;
    double extendedPrimaryPagePresentationTimeout() override;
    void primaryPagePresentationWillExpire() override;
    bool addBulletin(const platform::bulletin::BBBulletinRequest &bulletin) override;
    void invalidate() override;
    void presentationDismissedForReason(uint64_t reason) override;

    // The pages.
    void presentDynamicAlert();
    void presentStaticAlert();
    std::shared_ptr<platform::shell::WUISPrimaryPagePresentation> primaryPagePresentationForStaticAlert();
    std::shared_ptr<platform::shell::WUISPrimaryPagePresentation> defaultPrimaryPagePresentation();
    // Sets up the extension link; completion(success) on the main thread.
    void _setupCompanionConnection(std::function<void(bool)> completion);
    void _releaseProcessAssertion();

    std::optional<platform::appregistry::ApplicationRecord> lsAppProxy() const;
    bool isNativeBDK() const;
    bool supportsNotificationCoalescing() const;
    const std::string &bulletinUniqueID();

    // State, read by the host and tests.
    const std::optional<platform::bulletin::BBBulletinRequest> &firstBulletin() const { return firstBulletin_; }
    const std::string &firstBulletinCategory() const { return firstBulletinCategory_; }
    const std::optional<platform::Value> &appInfoDict() const { return appInfoDict_; }
    const std::optional<platform::Value> &longLookInterfaceInfo() const { return longLookInterfaceInfo_; }
    const std::optional<platform::Value> &dynamicInterface() const { return dynamicInterface_; }
    const std::optional<platform::Value> &staticInterface() const { return staticInterface_; }
    const platform::Value::Dictionary &bulletinPresentationCustomInfo() const { return customInfo_; }
    const std::string &quibAppBundle() const { return appBundleFolder_; }
    bool presentedAlert() const { return presentedAlert_; }
    bool staticAlertPresented() const { return staticAlertPresented_; }
    const std::shared_ptr<platform::appruntime::GVInterfaceViewController> &gvClientViewController() const {
        return controller_;
    }
    const std::shared_ptr<GVCompanionConnectionLink> &companionConnection() const { return connection_; }
    void setCompanionConnection(std::shared_ptr<GVCompanionConnectionLink> c) { connection_ = std::move(c); }

  private:
    void cleanup(uint64_t reason, bool fromDealloc);
    std::string sectionID() const;
    std::string appBundleIdentifier() const;

    std::optional<platform::bulletin::BBBulletinRequest> firstBulletin_;
    std::string firstBulletinCategory_;
    std::optional<platform::Value> appInfoDict_, longLookInterfaceInfo_, dynamicInterface_, staticInterface_;
    platform::Value::Dictionary customInfo_;
    std::string appBundleFolder_;
    std::shared_ptr<GVCompanionConnectionLink> connection_;
    std::shared_ptr<platform::appruntime::GVInterfaceViewController> controller_;
    platform::shell::WUISPrimaryPageCompletion completion_;
    bool presentedAlert_ = false;
    bool staticAlertPresented_ = false;
    std::string uniqueID_;
};

// The category of a bulletin: its context's "category", else that of its
// archived user notification; none when neither has one (or the archive does
// not decode).
std::optional<std::string> categoryOfBulletin(const platform::bulletin::BBBulletinRequest &bulletin);

// The entry of the notification interface for a category: the category's
// own, else "default"; the category used. None when neither exists.
struct GVCategoryChoice {
    std::string category;
    platform::Value entry;
};
std::optional<GVCategoryChoice> chooseInterfaceCategory(const platform::Value *notificationInterface,
                                                        const std::optional<std::string> &category);

}  // namespace notifications
