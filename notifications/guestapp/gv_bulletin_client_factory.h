#pragma once
// The long look of a guest app's notification: the app's dynamic interface
// (filled by its extension), its static one (the notification's own texts),
// or the host's default look, with the fallbacks between them, coalescing of
// later notifications and the clean-up at dismissal. Main thread only.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appregistry/app_registry.h"
#include "platform/appruntime/companion_connection.h"
#include "platform/appruntime/interface_controller.h"
#include "platform/dispatch/queue.h"
#include "platform/shell/app_states.h"
#include "platform/shell/bulletin_client.h"
#include "platform/ui/controller.h"
#include "platform/ui/foundation.h"
#include "platform/bulletin/bulletin.h"
#include "platform/shell/long_look.h"
#include "platform/value/value.h"

namespace notifications {

class GVBulletinClientFactory;

// A page of the look: it wraps the runtime's interface controller (not
// owned; the factory owns it) in the host's long look.
class GVBulletinClientViewController : public platform::shell::WUISBulletinClientViewController {
  public:
    PLATFORM_RUNTIME_CLASS(GVBulletinClientViewController, platform::shell::WUISBulletinClientViewController)
    platform::appruntime::GVInterfaceViewController *gvInterfaceViewController() const { return controller_; }
    void setGvInterfaceViewController(platform::appruntime::GVInterfaceViewController *c) { controller_ = c; }
    bool wantsHeaderBlur() const { return controller_ && controller_->wantsSashBlur(); }

  private:
    platform::appruntime::GVInterfaceViewController *controller_ = nullptr;
};

// The size a page's view asks for: the interface's fitted height snapped to
// the pixel grid at the width given, or base when the interface gives no
// finite size (infinite width, not-a-number, infinite height).
struct GVSize {
    double width = 0, height = 0;
};
GVSize GVBulletinClientViewSizeThatFits(GVSize given, GVSize fitted, double scale, GVSize base);

// A host side the factory calls out to: the process-assertion service, the
// app-launch service and the notification server's responses. Tests put in
// their own.
struct GVFactoryServices {
    std::function<std::shared_ptr<platform::shell::ProcessAssertion>(
        int32_t pid, const std::string &name, uint32_t flags, uint32_t reason, std::function<void(bool)> handler)>
        requestAssertion;
    std::function<void(const std::string &bundleID, const platform::shell::OpenOptions &options,
                       std::function<void(const platform::Error &)> result)>
        openApplication;
    std::function<void(const platform::bulletin::BBBulletinRequest &bulletin, const std::string &actionID,
                       const platform::Value::Dictionary &context)>
        sendResponse;
    // The bound on a wait for an assertion object and for reply suggestions
    // no extension answers.
    std::chrono::milliseconds assertionWait{5000};
    std::chrono::milliseconds suggestionsWait{3000};
};
GVFactoryServices &gvFactoryServices();
// Back to the platform's services.
void resetGVFactoryServices();

class GVBulletinClientFactory : public platform::shell::WUISBulletinClientFactory,
                                public platform::appruntime::GVInterfaceViewControllerDelegate,
                                public platform::appruntime::GVCompanionConnectionDelegate {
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

    // The interface controller's events, passed on to the extension.
    void interfaceViewControllerCreateCompanionControllerClassPropertiesInitializationContextID(
        platform::appruntime::GVInterfaceViewController *controller, const std::string &className,
        const platform::Value &properties, const std::string &contextID) override;
    void interfaceViewControllerRelease(platform::appruntime::GVInterfaceViewController *controller) override;
    void interfaceViewControllerWillActivate(platform::appruntime::GVInterfaceViewController *controller) override;
    void interfaceViewControllerDidAppear(platform::appruntime::GVInterfaceViewController *controller) override;
    void interfaceViewControllerWillDisappear(platform::appruntime::GVInterfaceViewController *controller) override;
    void interfaceViewControllerDidUpdateInterfaceValues(platform::appruntime::GVInterfaceViewController *) override;
    bool interfaceViewControllerHasNativeConnection(platform::appruntime::GVInterfaceViewController *) override;
    void interfaceViewControllerSendActionWithValue(platform::appruntime::GVInterfaceViewController *controller,
                                                    const std::string &action, const platform::Value &value) override;
    void interfaceViewControllerSetValueForKey(platform::appruntime::GVInterfaceViewController *controller,
                                               const platform::Value &value, const std::string &key) override;
    void nbxInterfaceViewControllerSetPropertiesForInterfaceObjectNamed(
        platform::appruntime::GVInterfaceViewController *controller, const platform::Value &properties,
        const std::string &name) override;
    void interfaceDidScrollToTop(platform::appruntime::GVInterfaceViewController *controller) override;
    void interfaceOffsetDidScrollToTop(platform::appruntime::GVInterfaceViewController *controller) override;
    void interfaceOffsetDidScrollToBottom(platform::appruntime::GVInterfaceViewController *controller) override;

    // What the extension asks.
    void companionConnectionInterfaceViewControllerSetValueForKeyProperty(
        platform::appruntime::GVNotificationCompanionConnection *, const std::string &controllerID,
        const platform::Value &value, const std::string &key, const std::string &property) override;
    void companionConnectionUserActivity(platform::appruntime::GVNotificationCompanionConnection *,
                                         const platform::Value &activity) override;
    void companionConnectionInterfaceViewControllerPresentNotificationWithType(
        platform::appruntime::GVNotificationCompanionConnection *, const std::string &controllerID,
        const std::string &type) override;
    void companionConnectionTextSuggestionsForNotificationActionWithIDControllerWithID(
        platform::appruntime::GVNotificationCompanionConnection *, const std::vector<std::string> &suggestions,
        const std::string &actionID, const std::string &controllerID) override;
    void companionConnectionDirectNBXSetupDidFailWithError(platform::appruntime::GVNotificationCompanionConnection *,
                                                           const platform::Error &error) override;
    void companionConnectionDirectExtensionConnectionWasInvalidated(
        platform::appruntime::GVNotificationCompanionConnection *) override;

    // The coalesced header refresh and resize the interface's updates ask for.
    void invalidateBlurredHeaderForClientViewController();
    void bulletinClientViewControllerNeedsResizeViews();

    // Actions, app launch and replies.
    std::vector<std::string> actionMenuPresentation() override;
    void performActionMenuItem(const std::string &identifier) override;
    std::optional<platform::Value> userActivity() override;
    // The action menu's item with that tag was picked.
    void actionItemSelected(int64_t tag);
    void launchAppWithActionItemID(const std::string &itemID);
    void launchAppWithActionItemIDResponseInfo(const std::string &itemID,
                                               const std::optional<platform::Value::Dictionary> &responseInfo);
    platform::Value::Dictionary launchAnnotationWithResponseInfo(const std::optional<platform::Value> &responseInfo);
    void launchApp();
    using SuggestionsCompletion = std::function<void(const std::vector<std::string> &)>;
    void textReplySuggestionsForLanguageCompletion(const std::string &language, SuggestionsCompletion completion);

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
    const std::shared_ptr<platform::appruntime::GVNotificationCompanionConnection> &companionConnection() const {
        return connection_;
    }
    void setCompanionConnection(std::shared_ptr<platform::appruntime::GVNotificationCompanionConnection> c) {
        connection_ = std::move(c);
    }
    std::shared_ptr<platform::shell::ProcessAssertion> processAssertion() const;
    const std::shared_ptr<platform::ui::QFUserActivity> &bdkUserActivity() const { return userActivity_; }
    const std::shared_ptr<GVBulletinClientViewController> &bulletinClientViewController() const { return page_; }
    int64_t staticAttachmentType() const { return staticAttachmentType_; }
    const std::optional<std::string> &pendingTextSuggestionActionID() const { return pendingActionID_; }

  private:
    void cleanup(uint64_t reason, bool fromDealloc);
    std::string sectionID() const;
    std::string appBundleIdentifier() const;
    std::shared_ptr<GVBulletinClientFactory> self();
    std::shared_ptr<GVBulletinClientViewController> wrapController();
    std::shared_ptr<platform::ui::QFUserActivity> makeUserActivity(const std::string &type) const;
    void sendResponseForAction(const platform::bulletin::BBSupplementaryAction &action,
                               const std::optional<platform::Value::Dictionary> &context);
    void connectionLost();

    std::optional<platform::bulletin::BBBulletinRequest> firstBulletin_;
    std::string firstBulletinCategory_;
    std::optional<platform::Value> appInfoDict_, longLookInterfaceInfo_, dynamicInterface_, staticInterface_;
    platform::Value::Dictionary customInfo_;
    std::string appBundleFolder_;
    std::shared_ptr<platform::appruntime::GVNotificationCompanionConnection> connection_;
    std::shared_ptr<platform::appruntime::GVInterfaceViewController> controller_;
    std::shared_ptr<GVBulletinClientViewController> page_;
    // Confined to assertionQueue_.
    std::shared_ptr<platform::shell::ProcessAssertion> assertion_;
    std::shared_ptr<platform::dispatch::Queue> assertionQueue_;
    std::shared_ptr<platform::ui::QFUserActivity> userActivity_;
    std::chrono::steady_clock::time_point activationTime_{};
    std::map<int64_t, platform::bulletin::BBSupplementaryAction> actionsByTag_;
    std::optional<std::string> pendingActionID_;
    SuggestionsCompletion suggestionsCompletion_;
    uint64_t suggestionsRequest_ = 0;
    int64_t staticAttachmentType_ = 0;
    // Raised to cancel the delayed header refresh and resize.
    uint64_t headerRequest_ = 0, resizeRequest_ = 0;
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
