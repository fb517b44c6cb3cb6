#include "notifications/guestapp/gv_bulletin_client_factory.h"

#include <mutex>

#include "notifications/guestapp/gv_bulletin_glovel_app_info.h"
#include "notifications/guestapp/gv_constants.h"
#include "notifications/guestapp/gv_log.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/bulletin/user_notification.h"
#include "platform/dispatch/queue.h"

namespace notifications {

namespace bb = platform::bulletin;
namespace shell = platform::shell;
namespace rt = platform::appruntime;
using platform::Value;

const platform::log::Handle &gvLogger() {
    static const platform::log::Handle *h = new platform::log::Handle("com.ovrin.GuestAppAlertView", "default");
    return *h;
}

PLATFORM_RUNTIME_REGISTER(GVBulletinClientFactory) {}

std::optional<std::string> categoryOfBulletin(const bb::BBBulletinRequest &bulletin) {
    const auto &context = bulletin.context();
    if (auto it = context.find(GVBulletinContextCategoryKey); it != context.end() && it->second.asString())
        return *it->second.asString();
    auto it = context.find(bb::kBulletinContextUserNotificationKey);
    if (it == context.end()) return std::nullopt;
    auto notification = bb::unarchiveUserNotification(&it->second);
    if (!notification || !notification->request || !notification->request->content) return std::nullopt;
    const std::string &category = notification->request->content->categoryIdentifier;
    if (category.empty()) return std::nullopt;
    return category;
}

std::optional<GVCategoryChoice> chooseInterfaceCategory(const Value *notificationInterface,
                                                        const std::optional<std::string> &category) {
    const Value *categories = rt::GVInterfaceValueForKey(notificationInterface, GVNotificationCategories);
    GVCategoryChoice choice{category.value_or(GVNotificationDefaultCategory), Value()};
    const Value *entry = rt::GVInterfaceValueForKey(categories, choice.category);
    if (!entry || !entry->isDictionary()) {
        choice.category = GVNotificationDefaultCategory;
        entry = rt::GVInterfaceValueForKey(categories, choice.category);
    }
    if (!entry || !entry->isDictionary()) return std::nullopt;
    choice.entry = *entry;
    return choice;
}

GVBulletinClientFactory::GVBulletinClientFactory() {
    // The registry is filled ahead of the first bulletin.
    static std::once_flag once;
    std::call_once(once, [] { GVBulletinGlovelAppInfo::sharedInstance()->prewarm(); });
}

GVBulletinClientFactory::~GVBulletinClientFactory() {
    GV_LOG("Deallocing %@ for %@ bulletinUniqueID=%@, _companionConnection=%@", std::string("GVBulletinClientFactory"),
           sectionID(), uniqueID_, connection_ ? connection_->clientIdentifier() : std::string("(null)"));
    if (connection_) {
        GV_LOG("A companion connection is still held: cleaning up as for a notification auto-dismissed without "
               "being displayed");
        cleanup(shell::kWUISDismissalReasonAutoDismissedWithoutDisplay, true);
    }
}

std::string GVBulletinClientFactory::sectionID() const {
    return firstBulletin_ ? firstBulletin_->sectionID() : std::string();
}

std::string GVBulletinClientFactory::appBundleIdentifier() const {
    auto record = lsAppProxy();
    return record ? record->bundleID : std::string();
}

std::optional<platform::appregistry::ApplicationRecord> GVBulletinClientFactory::lsAppProxy() const {
    if (!appInfoDict_) return std::nullopt;
    return applicationRecordOfAppInfo(*appInfoDict_);
}

bool GVBulletinClientFactory::isNativeBDK() const {
    const Value *v = appInfoDict_ ? appInfoDict_->get(GVBulletinAppInfoIsNativeBDK) : nullptr;
    return v && v->boolValue();
}

bool GVBulletinClientFactory::supportsNotificationCoalescing() const {
    const Value *v = appInfoDict_ ? appInfoDict_->get(GVBulletinAppInfoSupportsNotificationCoalescing) : nullptr;
    return v && v->boolValue();
}

const std::string &GVBulletinClientFactory::bulletinUniqueID() {
    if (uniqueID_.empty() && firstBulletin_)
        uniqueID_ = firstBulletin_->publisherBulletinID().empty() ? firstBulletin_->recordID()
                                                                  : firstBulletin_->publisherBulletinID();
    return uniqueID_;
}

std::vector<std::string> GVBulletinClientFactory::sectionIDsSupported() {
    return GVBulletinGlovelAppInfo::sharedInstance()->sectionIDsSupported();
}

platform::runtime::Id GVBulletinClientFactory::initWithBulletins(const std::vector<bb::BBBulletinRequest> &bulletins) {
    WUISBulletinClientFactory::initWithBulletins(bulletins);
    if (bulletins.size() != 1)
        GV_LOG_ERROR("We should only be passed a single bulletin. All but the first will be ignored.");
    if (bulletins.empty()) return shared_from_this();
    firstBulletin_ = bulletins.front();
    const std::string section = firstBulletin_->sectionID();
    if (section.empty()) {
        GV_LOG_ERROR("_firstBulletin.sectionID is nil!");
        return shared_from_this();
    }
    auto registry = GVBulletinGlovelAppInfo::sharedInstance();
    const auto &supported = registry->sectionIDsSupported();
    if (std::find(supported.begin(), supported.end(), section) == supported.end()) return shared_from_this();

    // The app: the one the section belongs to (its own identifier, or its
    // phone app's, which forwarded notifications are posted under).
    for (const auto &[bundleID, record] : registry->installedGlovelAppsWithCustomLongLook()) {
        const Value *companion = record.get(GVInfoPlistCompanionAppBundleIDKey);
        if (bundleID == section || (companion && companion->asString() && *companion->asString() == section)) {
            appInfoDict_ = record;
            break;
        }
    }
    std::optional<std::string> folder;
    if (auto app = lsAppProxy()) folder = platform::appregistry::resolveBundleFolder(app->bundleFolder);
    if (appInfoDict_ && folder) {
        appBundleFolder_ = *folder;
        platform::Error error;
        auto mainInterface = rt::readInterfaceFileInFolder(*folder, GVApplicationInterfaceFile, &error);
        if (!mainInterface)
            GV_LOG_ERROR("Couldn't find %@ in %@. We shouldn't be getting called here",
                         std::string(GVApplicationInterfaceFile), *folder);
        auto notificationInterface = rt::readInterfaceFileInFolder(*folder, GVNotificationInterfaceFile, &error);
        if (!notificationInterface)
            GV_LOG_ERROR("Couldn't find %@ in %@. We shouldn't be getting called here",
                         std::string(GVNotificationInterfaceFile), *folder);
        const auto category = categoryOfBulletin(*firstBulletin_);
        firstBulletinCategory_ = category.value_or(GVNotificationDefaultCategory);
        auto choice = chooseInterfaceCategory(notificationInterface ? &*notificationInterface : nullptr, category);
        if (!choice) {
            firstBulletinCategory_ = GVNotificationDefaultCategory;
            GV_LOG_ERROR("no custom interface defined for category \"%@\". Will use system default presentation.",
                         category.value_or(GVNotificationDefaultCategory));
        } else {
            firstBulletinCategory_ = choice->category;
            longLookInterfaceInfo_ = choice->entry;
            const Value *entry = &*longLookInterfaceInfo_;
            if (const Value *d = rt::GVInterfaceValueForKey(entry, GVNotificationDynamicInterface)) dynamicInterface_ = *d;
            if (const Value *s = rt::GVInterfaceValueForKey(entry, GVNotificationStaticInterface)) staticInterface_ = *s;
            if (!staticInterface_)
                GV_LOG_ERROR("no static interface defined for category %@. Nothing is going to work here.",
                             firstBulletinCategory_);
            Value::Dictionary info;
            if (auto c = rt::GVColorTextFromValue(rt::GVInterfaceValueForKey(entry, GVNotificationCustomSashColor)))
                info[shell::kWUISLongLookPlatterColorKey] = *c;
            if (auto c = rt::GVColorTextFromValue(rt::GVInterfaceValueForKey(entry, GVNotificationCustomTitleColor)))
                info[shell::kWUISLongLookTitleColorKey] = *c;
            if (mainInterface)
                if (auto c = rt::GVColorTextFromValue(
                        rt::GVInterfaceValueForKey(&*mainInterface, rt::GVInterfaceTintColorKey)))
                    info[shell::kWUISQuickLookSubtitleColorKey] = *c;
            if (auto f = rt::GVInterfaceStringFromValue(
                    rt::GVInterfaceValueForKey(entry, GVNotificationCoalescedBulletinsDescFormatKey), *folder,
                    GVNotificationInterfaceStringsFile))
                info[shell::kWUISQuickLookCoalescedSubtitleFormatKey] = *f;
            if (!isNativeBDK()) {
                const std::string url = std::string(GVAppLaunchURLScheme) + ":///" +
                                        GVAppLaunchURLSubTypeNotification + "?" + GVAppLaunchParameterNotificationID +
                                        "=" + rt::GVPercentEncodeForURLQuery(bulletinUniqueID()) + "&" +
                                        GVAppLaunchParameterActionItemID + "=" +
                                        rt::GVPercentEncodeForURLQuery(GVAppLaunchParameterActionItemIDNoAction);
                info[shell::kWUISHeaderLaunchBundleIdentifierKey] = appBundleIdentifier();
                info[shell::kWUISHeaderLaunchURLKey] = url;
            }
            customInfo_ = std::move(info);
        }
    }
    GV_LOG("inited %@, app info for %@, bulletinUniqueID=%@, category=%@ is %@, longLookInterfaceInfo is %@",
           std::string("GVBulletinClientFactory"), section, bulletinUniqueID(), firstBulletinCategory_,
           appInfoDict_ ? appInfoDict_->description() : std::string("(null)"),
           longLookInterfaceInfo_ ? longLookInterfaceInfo_->description() : std::string("(null)"));
    return shared_from_this();
}

void GVBulletinClientFactory::primaryPagePresentationWithCompletion(shell::WUISPrimaryPageCompletion completion) {
    completion_ = std::move(completion);
    presentedAlert_ = false;
    bool forceStatic = false;
    if (firstBulletin_) {
        const auto &context = firstBulletin_->context();
        if (auto it = context.find(GVBulletinContextRemoteNotificationKey); it != context.end())
            forceStatic = rt::GVBooleanFromValue(rt::GVInterfaceValueForKey(&it->second,
                                                                            GVRemoteNotificationForceStaticKey),
                                                 false);
    }
    if (!forceStatic && dynamicInterface_) {
        GV_LOG("For %@, there is a dynamic interface defined for the current category, so we'll see if we can "
               "present it",
               appBundleIdentifier());
        controller_ = rt::GVInterfaceViewController::createWithItemDescription(*dynamicInterface_, appBundleFolder_,
                                                                               GVNotificationInterfaceStringsFile);
        if (controller_) {
            auto self = std::static_pointer_cast<GVBulletinClientFactory>(shared_from_this());
            controller_->setDelegate(self);
            controller_->setIsNotificationController(true);
            controller_->setWantsSashBlur(rt::GVBooleanFromValue(
                rt::GVInterfaceValueForKey(&*longLookInterfaceInfo_, GVNotificationWantsSashBlur), false));
            GV_LOG("For %@, identifier for dynamic viewController is %@", appBundleIdentifier(),
                   controller_->identifier());
        }
        std::weak_ptr<GVBulletinClientFactory> weak = std::static_pointer_cast<GVBulletinClientFactory>(shared_from_this());
        _setupCompanionConnection([weak](bool success) {
            auto self = weak.lock();
            if (!self) return;
            if (success && self->connection_) {
                self->connection_->notificationActivated();
                if (self->controller_) self->controller_->loadView();
                if (!self->controller_ || !self->controller_->isViewLoaded())
                    GV_LOG_ERROR("For %@, this should never log. Just forcing the view to load.",
                                 self->appBundleIdentifier());
                return;
            }
            GV_LOG_ERROR("For bulletinUniqueID=%@ %@, failed to set up companion connection. showing static instead",
                         self->bulletinUniqueID(), self->sectionID());
            self->presentStaticAlert();
        });
    } else if (staticInterface_) {
        GV_LOG("For bulletinUniqueID=%@ %@, no dynamic interface defined for the current category, so presenting "
               "static alert",
               bulletinUniqueID(), sectionID());
        presentStaticAlert();
    } else {
        GV_LOG("For bulletinUniqueID=%@ %@, no interface defined for the current category at all, will present the "
               "default alert",
               bulletinUniqueID(), sectionID());
        presentedAlert_ = true;
        auto completion = std::move(completion_);
        completion_ = nullptr;
        if (completion) completion(defaultPrimaryPagePresentation());
    }
}

void GVBulletinClientFactory::_setupCompanionConnection(std::function<void(bool)> completion) {
    // The extension link is not there yet: the set-up fails, on the main
    // queue as a real one's answer would come.
    platform::dispatch::Queue::main()->async([completion = std::move(completion)] { completion(false); });
}

void GVBulletinClientFactory::_releaseProcessAssertion() {}

std::shared_ptr<shell::WUISPrimaryPagePresentation> GVBulletinClientFactory::defaultPrimaryPagePresentation() {
    if (!firstBulletin_) return nullptr;
    return shell::WUISDefaultPrimaryPagePresentation(*firstBulletin_, customInfo_);
}

std::shared_ptr<shell::WUISPrimaryPagePresentation> GVBulletinClientFactory::primaryPagePresentationForStaticAlert() {
    staticAlertPresented_ = true;
    // No static interface: the default page stands in.
    auto page = defaultPrimaryPagePresentation();
    if (page && staticInterface_) page->kind = "static";
    return page;
}

std::shared_ptr<shell::WUISPrimaryPagePresentation> GVBulletinClientFactory::primaryPagePresentation() {
    auto page = primaryPagePresentationForStaticAlert();
    presentedAlert_ = true;
    return page;
}

void GVBulletinClientFactory::presentStaticAlert() {
    if (presentedAlert_ || !completion_) return;
    auto page = primaryPagePresentationForStaticAlert();
    presentedAlert_ = true;
    auto completion = std::move(completion_);
    completion_ = nullptr;
    completion(page);
}

void GVBulletinClientFactory::presentDynamicAlert() {
    if (presentedAlert_ || !completion_ || !firstBulletin_) return;
    auto page = shell::WUISDefaultPrimaryPagePresentation(*firstBulletin_, customInfo_);
    page->kind = "dynamic";
    presentedAlert_ = true;
    auto completion = std::move(completion_);
    completion_ = nullptr;
    completion(page);
}

double GVBulletinClientFactory::extendedPrimaryPagePresentationTimeout() {
    if (connection_ && connection_->isExtensionDebugging()) {
        GV_LOG("Extension for %@ is debugging. asking for another 59 secs", appBundleIdentifier());
        return 59.0;
    }
    return 0.0;
}

void GVBulletinClientFactory::primaryPagePresentationWillExpire() {
    if (presentedAlert_) return;
    GV_LOG_ERROR("BulletinUniqueID=%@ %@ took too long to show dynamic notification. Falling back to static.",
                 bulletinUniqueID(), sectionID());
    if (connection_)
        connection_->sendLogMessage(sectionID() + " took too long to show custom notification. Falling back to static.");
    presentStaticAlert();
}

bool GVBulletinClientFactory::addBulletin(const bb::BBBulletinRequest &bulletin) {
    const auto category = categoryOfBulletin(bulletin);
    GV_LOG("Got new bulletin for %@ with category %@ sectionID %@ _firstBulletin.sectionID was %@, "
           "_companionConnection.clientIdentifier=%@",
           appBundleIdentifier(), category.value_or("(null)"), bulletin.sectionID(), sectionID(),
           connection_ ? connection_->clientIdentifier() : std::string("(null)"));
    if (!supportsNotificationCoalescing()) {
        GV_LOG("Coalescing not supported for this app");
        return false;
    }
    if (!category || *category != firstBulletinCategory_) {
        GV_LOG_ERROR("Got additional bulletin for %@ with category %@ but first bulletin had category %@",
                     appBundleIdentifier(), category.value_or("(null)"), firstBulletinCategory_);
        return false;
    }
    if (!dynamicInterface_) {
        GV_LOG("There no dynamic interface defined for the current category. Can't coalesce");
        return false;
    }
    if (staticAlertPresented_) {
        GV_LOG("Static alert already presented. Can't coalesce");
        return false;
    }
    const auto &context = bulletin.context();
    auto archived = context.find(bb::kBulletinContextUserNotificationKey);
    if (archived == context.end() || !bb::unarchiveUserNotification(&archived->second)) {
        GV_LOG_ERROR("The bulletin's context holds no archived user notification for %@", appBundleIdentifier());
        return false;
    }
    if (!connection_ || !controller_) return false;
    connection_->additionalNotification(archived->second, controller_->identifier());
    return true;
}

void GVBulletinClientFactory::invalidate() {
    presentedAlert_ = true;
    completion_ = nullptr;
    _releaseProcessAssertion();
}

void GVBulletinClientFactory::presentationDismissedForReason(uint64_t reason) { cleanup(reason, false); }

void GVBulletinClientFactory::cleanup(uint64_t reason, bool fromDealloc) {
    GV_LOG("cleaning up from presentation dismissal for %@, bulletinUniqueID=%@, clientID= %@ for reason %lu, "
           "fromDealloc=%d",
           appBundleIdentifier(), uniqueID_, connection_ ? connection_->clientIdentifier() : std::string("(null)"),
           static_cast<unsigned long>(reason), fromDealloc ? 1 : 0);
    const std::string identifier = controller_ ? controller_->identifier() : std::string();
    auto connection = std::move(connection_);
    connection_.reset();
    if (!connection) return;
    platform::dispatch::Queue::global()->async([identifier, connection] {
        if (!identifier.empty()) {
            connection->interfaceControllerWillDisappear(identifier);
            connection->interfaceControllerDeactivated(identifier);
        }
        connection->notificationWillDeactivate();
        connection->invalidate();
    });
}

}  // namespace notifications
