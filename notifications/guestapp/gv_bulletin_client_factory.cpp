/*
 * Turns a guest app's bulletin into the long look shown for it, and carries events between that
 * look and the app's extension. initWithBulletins finds the app and the interface entry for the
 * bulletin's category; primaryPagePresentationWithCompletion then tries the dynamic interface over
 * a companion connection, or settles for the static or the default page. The stored completion_
 * and presentedAlert_ let the first of several rivals (the extension's request, a failed link, the
 * host's time-out) deliver the page. Late callbacks are recognised by comparing connection_ or a
 * request counter. assertion_ is touched only on assertionQueue_, and cleanup gives up the link.
 */
#include "notifications/guestapp/gv_bulletin_client_factory.h"

#include <cmath>
#include <mutex>

#include "notifications/guestapp/gv_bulletin_glovel_app_info.h"
#include "notifications/guestapp/gv_constants.h"
#include "notifications/guestapp/gv_log.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/archive/url_object.h"
#include "platform/bulletin/bulletin_server.h"
#include "platform/bulletin/user_notification.h"
#include "platform/base/format.h"
#include "platform/bundle/bundle.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/paths/paths.h"
#include "platform/ui/graphics.h"

namespace notifications {

namespace bb = platform::bulletin;
namespace shell = platform::shell;
namespace rt = platform::appruntime;
using platform::Value;
using bb::kBulletinUserResponseInfoKey;

// The handle is allocated once and never destroyed, so objects that log while the process is
// exiting still find it.
const platform::log::Handle &gvLogger() {
    static const platform::log::Handle *h = new platform::log::Handle("com.ovrin.GuestAppAlertView", "default");
    return *h;
}

PLATFORM_RUNTIME_REGISTER(GVBulletinClientFactory) {}
PLATFORM_RUNTIME_REGISTER(GVBulletinClientViewController) {}

// A string under the plain category key wins, even an empty one; the archived notification is
// opened just when that key is missing or holds something else. An empty identifier in the archive
// counts as no category, which leaves the choice of a default to the caller.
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
    // The reference points into the unarchived notification, which ends with this function;
    // returning it makes the copy that the caller keeps.
    return category;
}

// Tries the named category, then the default one, and gives nothing if neither has a dictionary.
// With "chat" asked for and only the default entry in the file, the result carries the default
// entry and also the default name, so callers see which one was really used.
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
    // The entry is copied out, so the choice stays valid after the parsed interface file is gone.
    choice.entry = *entry;
    return choice;
}

GVBulletinClientFactory::GVBulletinClientFactory() {
    // The registry is filled ahead of the first bulletin.
    static std::once_flag once;
    // Factories built on other threads at the same moment wait here until the single prewarm has
    // returned, so none goes on with a half-filled registry.
    std::call_once(once, [] { GVBulletinGlovelAppInfo::sharedInstance()->prewarm(); });
}

// Weak references have already expired here and shared_from_this() can no longer be used, so this
// path keeps to plain fields such as uniqueID_ and to steps that need no owner.
GVBulletinClientFactory::~GVBulletinClientFactory() {
    GV_LOG("Deallocing %@ for %@ bulletinUniqueID=%@, _companionConnection=%@", std::string("GVBulletinClientFactory"),
           sectionID(), uniqueID_, connection_ ? connection_->clientIdentifier() : std::string("(null)"));
    if (connection_) {
        GV_LOG("A companion connection is still held: cleaning up as for a notification auto-dismissed without "
               "being displayed");
        // The reason is just logged; the second argument is what changes the clean-up, by leaving
        // out the wait on the assertion queue.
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

// The record is worked out from the stored dictionary at each call. It is absent until
// initWithBulletins has matched an app, and the launch methods take that as a sign to open
// nothing.
std::optional<platform::appregistry::ApplicationRecord> GVBulletinClientFactory::lsAppProxy() const {
    if (!appInfoDict_) return std::nullopt;
    return applicationRecordOfAppInfo(*appInfoDict_);
}

// A missing key, or no matched app at all, reads as not native.
bool GVBulletinClientFactory::isNativeBDK() const {
    const Value *v = appInfoDict_ ? appInfoDict_->get(GVBulletinAppInfoIsNativeBDK) : nullptr;
    return v && v->boolValue();
}

bool GVBulletinClientFactory::supportsNotificationCoalescing() const {
    const Value *v = appInfoDict_ ? appInfoDict_->get(GVBulletinAppInfoSupportsNotificationCoalescing) : nullptr;
    return v && v->boolValue();
}

// Worked out on first use and then kept, so the identifier in launch URLs and in messages to the
// extension stays the same. With publisher ID "msg-7" and record ID "A1" it is "msg-7"; with an
// empty publisher ID it is "A1". An empty result is not settled and is tried again at the next
// call.
const std::string &GVBulletinClientFactory::bulletinUniqueID() {
    if (uniqueID_.empty() && firstBulletin_)
        uniqueID_ = firstBulletin_->publisherBulletinID().empty() ? firstBulletin_->recordID()
                                                                  : firstBulletin_->publisherBulletinID();
    return uniqueID_;
}

std::vector<std::string> GVBulletinClientFactory::sectionIDsSupported() {
    return GVBulletinGlovelAppInfo::sharedInstance()->sectionIDsSupported();
}

// Hands back the factory on every path, failed lookups included. An early return leaves the
// interface fields unset, and primaryPagePresentationWithCompletion then gives the default page.
// The object must already be owned by a shared pointer.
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
    // Needed because the look is built from registry records: for a section the registry doesn't
    // list, the search below is skipped and the app stays unset.
    if (std::find(supported.begin(), supported.end(), section) == supported.end()) return shared_from_this();

    // The app: the one the section belongs to (its own identifier, or its
    // phone app's, which forwarded notifications are posted under).
    for (const auto &[bundleID, record] : registry->installedGlovelAppsWithCustomLongLook()) {
        // The first matching record wins. The companion value is checked for being a string before
        // it is compared, since it comes from the app's own property list.
        const Value *companion = record.get(GVInfoPlistCompanionAppBundleIDKey);
        if (bundleID == section || (companion && companion->asString() && *companion->asString() == section)) {
            appInfoDict_ = record;
            break;
        }
    }
    std::optional<std::string> folder;
    // lsAppProxy reads the dictionary that the loop has just stored, so this step has to follow
    // it.
    if (auto app = lsAppProxy()) folder = platform::appregistry::resolveBundleFolder(app->bundleFolder);
    if (appInfoDict_ && folder) {
        appBundleFolder_ = *folder;
        platform::Error error;
        // Without the main interface file only the tint colour further down is lost; the
        // notification interface file is the one that decides whether there is a custom look.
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
        // No usable entry: dynamicInterface_, staticInterface_ and customInfo_ stay unset, which
        // sends the presentation down the default route.
        if (!choice) {
            firstBulletinCategory_ = GVNotificationDefaultCategory;
            GV_LOG_ERROR("no custom interface defined for category \"%@\". Will use system default presentation.",
                         category.value_or(GVNotificationDefaultCategory));
        } else {
            // Takes the name that was really used, which may be the default one. addBulletin
            // compares later bulletins against this field.
            firstBulletinCategory_ = choice->category;
            longLookInterfaceInfo_ = choice->entry;
            // Points into the member's own copy. The two interfaces are copied out of it in turn,
            // so they don't depend on the parsed file.
            const Value *entry = &*longLookInterfaceInfo_;
            if (const Value *d = rt::GVInterfaceValueForKey(entry, GVNotificationDynamicInterface)) dynamicInterface_ = *d;
            if (const Value *s = rt::GVInterfaceValueForKey(entry, GVNotificationStaticInterface)) staticInterface_ = *s;
            if (!staticInterface_)
                GV_LOG_ERROR("no static interface defined for category %@. Nothing is going to work here.",
                             firstBulletinCategory_);
            // A key is added only when its value could be read, so a missing or malformed colour
            // leaves no entry rather than an empty one.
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
            // An app that is not native is opened from the header through a URL. Its shape has to
            // match the one launchAppWithActionItemIDResponseInfo builds, with the "no action"
            // identifier in the action's place. Both values are percent-encoded because a raw "&"
            // or "=" in an identifier would be read as a separator.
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

// Stores the completion and reopens the look for an answer. On the dynamic route nothing is
// delivered here: the link is set up, the view is loaded, and the page follows when the extension
// names a type, the set-up fails or the host reports expiry. The other two routes answer before
// returning.
void GVBulletinClientFactory::primaryPagePresentationWithCompletion(shell::WUISPrimaryPageCompletion completion) {
    completion_ = std::move(completion);
    presentedAlert_ = false;
    bool forceStatic = false;
    if (firstBulletin_) {
        // The remote notification itself can ask for the static look. The flag skips the dynamic
        // interface even where one is defined; if the category has no static interface either, the
        // default page is used.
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
        // Connection set-up goes on even when no controller could be created; the callback below
        // tests for one before using it.
        if (controller_) {
            auto self = std::static_pointer_cast<GVBulletinClientFactory>(shared_from_this());
            controller_->setDelegate(self);
            controller_->setIsNotificationController(true);
            // Dereferencing longLookInterfaceInfo_ is sound here because initWithBulletins fills
            // dynamicInterface_ from that same entry and never without it.
            controller_->setWantsSashBlur(rt::GVBooleanFromValue(
                rt::GVInterfaceValueForKey(&*longLookInterfaceInfo_, GVNotificationWantsSashBlur), false));
            GV_LOG("For %@, identifier for dynamic viewController is %@", appBundleIdentifier(),
                   controller_->identifier());
        }
        // The callback holds the factory weakly, so a connection that takes long to come up
        // doesn't keep a dismissed look alive.
        std::weak_ptr<GVBulletinClientFactory> weak = std::static_pointer_cast<GVBulletinClientFactory>(shared_from_this());
        _setupCompanionConnection([weak](bool success) {
            auto self = weak.lock();
            if (!self) return;
            // Success is reported through the main queue, and the link may have been dropped in
            // the meantime; connection_ is therefore tested again, and its absence counts as a
            // failure.
            if (success && self->connection_) {
                // Starting the extension isn't yet a presentation. completion_ stays in place
                // until the extension asks for the static or the dynamic alert.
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
        // The completion is taken out of the field before it is called, so a call back into this
        // object finds nothing left to deliver. The explicit null is needed because a moved-from
        // std::function has no promised state.
        auto completion = std::move(completion_);
        completion_ = nullptr;
        if (completion) completion(defaultPrimaryPagePresentation());
    }
}

// One set of hooks and time limits for the process. An empty hook means that the platform's own
// call is made.
GVFactoryServices &gvFactoryServices() {
    static auto *services = new GVFactoryServices;
    return *services;
}

// Assigns fresh defaults into the same object, so references taken earlier remain valid and see
// the reset values.
void resetGVFactoryServices() { gvFactoryServices() = GVFactoryServices{}; }

namespace {

std::shared_ptr<shell::ProcessAssertion> requestAssertion(int32_t pid, const std::string &name, uint32_t flags,
                                                          uint32_t reason, std::function<void(bool)> handler) {
    if (const auto &hook = gvFactoryServices().requestAssertion) return hook(pid, name, flags, reason, std::move(handler));
    return shell::ProcessAssertion::requestWithHandler(pid, name, flags, reason, std::move(handler));
}

}  // namespace

// Works only while a shared pointer owns the factory, so the destructor and what it calls can't
// use it.
std::shared_ptr<GVBulletinClientFactory> GVBulletinClientFactory::self() {
    return std::static_pointer_cast<GVBulletinClientFactory>(shared_from_this());
}

// Reads the field on the queue that guards it. The call can wait behind a block that is itself
// waiting for an assertion, and it must not be made from that queue, where a sync would never
// return.
std::shared_ptr<shell::ProcessAssertion> GVBulletinClientFactory::processAssertion() const {
    if (!assertionQueue_) return nullptr;
    std::shared_ptr<shell::ProcessAssertion> held;
    assertionQueue_->sync([&] { held = assertion_; });
    return held;
}

// Connects to the app, asks whether its extension runs on this device and, if so, takes a process
// assertion before reporting success. Results are posted to the main queue. The completion is not
// called if the factory has ended, or its link was dropped or replaced, before the connection
// steps came back.
void GVBulletinClientFactory::_setupCompanionConnection(std::function<void(bool)> completion) {
    if (connection_)
        GV_LOG("Asked to set up a companion connection, but we already have one! firstBulletinSectionID is \"%@\", "
               "category is \"%@\", threadID is \"%@\", _companionConnection.clientIdentifier=%@",
               sectionID(), firstBulletinCategory_, std::string(), connection_->clientIdentifier());
    auto me = self();
    connection_ = rt::GVNotificationCompanionConnection::notificationUIConnectionWithDelegate(
        std::weak_ptr<rt::GVCompanionConnectionDelegate>(me));
    // A serial queue puts storing, replacing and releasing the assertion in one order. Each set-up
    // makes its own, named after section, category and bulletin.
    assertionQueue_ = platform::dispatch::Queue::createSerial(platform::format(
        "com.ovrin.Bandkit.GVBulletinClientFactoryAssertionQueue.%s.%s.%s", sectionID(), firstBulletinCategory_,
        bulletinUniqueID()));
    const std::string bundleID = appBundleIdentifier();
    std::weak_ptr<GVBulletinClientFactory> weak = me;
    // The callbacks capture this copy, both to keep the link alive until they run and to recognise
    // it later.
    auto connection = connection_;
    rt::GVCompanionLogger::sharedLogger().setConnection(connection);
    // Always with the image cache, as for an app that is not native.
    connection->connectToAppBundleIDEnableImageCacheCompletion(bundleID, true, [weak, bundleID, completion,
                                                                                connection] {
        auto strong = weak.lock();
        // A callback from a link that has since been replaced or given up must not act for the
        // present one.
        if (!strong || strong->connection_ != connection) return;
        GV_LOG("firstBulletinSectionID is \"%@\", category is \"%@\", threadID is \"%@\", "
               "_companionConnection.clientIdentifier=%@, bulletinUniqueID=%@",
               strong->sectionID(), strong->firstBulletinCategory_, std::string(), connection->clientIdentifier(),
               strong->bulletinUniqueID());
        // The answer decides whether there is a process here to keep running; pid is used only
        // when the extension is local.
        connection->useRemoteInterface([weak, bundleID, completion, connection](bool local, int32_t pid) {
            auto factory = weak.lock();
            if (!factory) return;
            if (!local) {
                // The extension runs on the phone: nothing to keep running here.
                platform::dispatch::Queue::main()->async([completion] { completion(true); });
                return;
            }
            if (factory->connection_ != connection || connection->clientIdentifier().empty()) return;
            // The random part keeps two requests for the same app and client apart in the log and
            // in the assertion's name.
            const std::string name = platform::format("NOT-%s-%s-%s", bundleID, connection->clientIdentifier(),
                                                      Value::Uuid::random().string());
            GV_LOG("Requesting assertion with name %@ on process with pid %d", name, pid);
            // The handler may run before the request returns: it waits until
            // the assertion object is in the shared slot.
            auto ready = std::make_shared<platform::dispatch::Semaphore>(0);
            // Request and handler share this slot because either may finish first: the handler
            // can't capture an object that the request has not returned yet.
            auto slot = std::make_shared<std::shared_ptr<shell::ProcessAssertion>>();
            auto slotMutex = std::make_shared<std::mutex>();
            // Set by a wait that gave up: the object handed over later is
            // released by the request's side, so nothing keeps the process.
            auto abandoned = std::make_shared<bool>(false);
            // Taken now, so the handler needs neither the factory nor its field to reach the
            // queue.
            auto queue = factory->assertionQueue_;
            const auto bound = gvFactoryServices().assertionWait;
            // Giving up and reading the slot happen under one lock, so exactly one side ends up
            // responsible for the object. If the wait times out before the object is stored, the
            // slot is null here and the request's side sees abandoned set and invalidates. If the
            // object is stored between the time-out and this lock, it is returned here, the
            // request's side sees false, and the waiter invalidates.
            auto taken = [slot, slotMutex, abandoned](bool stored) {
                std::lock_guard lock(*slotMutex);
                if (!stored) *abandoned = true;
                return *slot;
            };
            auto handler = [weak, name, pid, completion, ready, taken, queue, bound](bool acquired) {
                auto strong = weak.lock();
                if (acquired) {
                    std::weak_ptr<GVBulletinClientFactory> watch = weak;
                    // Five minutes after acquisition this only writes a log line; it releases
                    // nothing. The weak pointer lets the factory end long before then.
                    platform::dispatch::Queue::main()->after(std::chrono::seconds(300), [watch, name] {
                        auto f = watch.lock();
                        if (f && f->processAssertion())
                            GV_LOG_ERROR("Held assertion %@ for more than 5 minutes. This probably shouldn't have "
                                         "happened. please file a radix against Saffo Bandkit with a divuvivump or "
                                         "log collect.",
                                         name);
                    });
                }
                // The link may have been lost while the request was under way. An assertion that
                // arrives afterwards has no look to serve and goes to the drop path below.
                const bool usable = strong && strong->connection_ && !strong->connection_->clientIdentifier().empty();
                if (usable) {
                    std::weak_ptr<GVBulletinClientFactory> again = strong;
                    // Let go before the block is queued, so the handler doesn't keep the factory
                    // alive through the wait. The block looks it up again and copes with its
                    // having ended.
                    strong.reset();
                    // The block holds its queue: the factory may end inside it.
                    queue->async([again, name, pid, completion, ready, taken, acquired, bound, queue] {
                        (void)queue;
                        // Bounded: a request that never hands its object over
                        // must not hold the queue for ever.
                        const bool stored = ready->wait(bound);
                        auto assertion = taken(stored);
                        auto factory = again.lock();
                        // Covers both a wait that ran out and a request that returned no object.
                        // Either way the caller hears false, which brings up the static alert.
                        if (!stored || !assertion) {
                            GV_LOG_ERROR("failed to acquire assertion %@ for notification ui %@ with pid %d", name,
                                         std::string(), pid);
                            // Reached with an object when it was stored just after the wait timed
                            // out; nobody else would release it.
                            if (assertion) assertion->invalidate();
                            platform::dispatch::Queue::main()->async([completion] { completion(false); });
                            return;
                        }
                        // One assertion is held at a time, so the earlier one is invalidated
                        // before the field is overwritten.
                        if (factory && factory->assertion_) {
                            GV_LOG("Releasing existing assertion %@ because we acquired a new one",
                                   factory->assertion_->name());
                            factory->assertion_->invalidate();
                            factory->assertion_.reset();
                        }
                        const std::string client = factory && factory->connection_
                                                       ? factory->connection_->clientIdentifier()
                                                       : std::string();
                        if (acquired) {
                            GV_LOG("successfully acquired assertion %@ for notification ui %@ with pid %d", name, client,
                                   pid);
                            // The field is the only thing that leads to a later release. With the
                            // factory gone there is no field to hold the object, so it is
                            // invalidated at once.
                            if (factory) factory->assertion_ = assertion;
                            else assertion->invalidate();
                        } else {
                            GV_LOG_ERROR("failed to acquire assertion %@ for notification ui %@ with pid %d", name,
                                         client, pid);
                        }
                        // Posted after the assertion has been stored, so by the time the main
                        // queue hears of success the extension's process is already being kept.
                        platform::dispatch::Queue::main()->async([completion, acquired] { completion(acquired); });
                    });
                    return;
                }
                // Nothing was acquired and no look is left to tell, so there is nothing to undo.
                if (!acquired) return;
                strong.reset();
                // Waits on a global queue for the same reason as above: the object may not be in
                // the slot until this handler has returned.
                platform::dispatch::Queue::global()->async([ready, taken, name, bound] {
                    auto assertion = taken(ready->wait(bound));
                    GV_LOG("strongSelf == %@ and strongSelf.companionConnection.clientIdentifier == %@, so dropping "
                           "assertion %@ immediately",
                           std::string("(null)"), std::string("(null)"), name);
                    if (assertion) assertion->invalidate();
                });
            };
            auto assertion = requestAssertion(pid, name, 0x23, 10000, handler);
            bool gone;
            {
                // Storing the object and reading the flag under one lock is the other half of the
                // hand-over in taken.
                std::lock_guard lock(*slotMutex);
                *slot = assertion;
                gone = *abandoned;
            }
            // Signalled after the slot is filled, so a waiter that wakes finds the object there.
            ready->signal();
            if (gone && assertion) assertion->invalidate();
        });
    });
}

// Runs synchronously, so a block queued earlier that is about to store an assertion finishes first
// and its assertion is released too. There is no queue before the first set-up and then nothing to
// do. Must not be called from the assertion queue.
void GVBulletinClientFactory::_releaseProcessAssertion() {
    if (!assertionQueue_) return;
    assertionQueue_->sync([this] {
        if (!assertion_) return;
        GV_LOG("Releasing assertion %@", assertion_->name());
        assertion_->invalidate();
        assertion_.reset();
    });
}

void GVBulletinClientFactory::connectionLost() {
    // The link goes first: an assertion handler that runs from now on finds no connection and
    // drops what it got, instead of storing it after the release below.
    connection_.reset();
    _releaseProcessAssertion();
}

void GVBulletinClientFactory::companionConnectionDirectNBXSetupDidFailWithError(
    rt::GVNotificationCompanionConnection *connection, const platform::Error &error) {
    // A failure reported by an earlier link must not tear down the one in use.
    if (!connection || connection != connection_.get()) return;
    GV_LOG_ERROR("%@ %@: Got error %@. tossing companionConnection", connection->serverIdentifier(),
                 connection->clientIdentifier(), error.description());
    connectionLost();
    // A look still waiting for its page falls back now rather than at the
    // host's time-out.
    presentStaticAlert();
}

void GVBulletinClientFactory::companionConnectionDirectExtensionConnectionWasInvalidated(
    rt::GVNotificationCompanionConnection *connection) {
    // Unlike a failed set-up, this drops only the link and the assertion. A page already on screen
    // stays, and a look still waiting is answered when the host reports expiry.
    if (!connection || connection != connection_.get()) return;
    GV_LOG_ERROR("%@ %@: Invalidated. tossing companionConnection", connection->serverIdentifier(),
                 connection->clientIdentifier());
    connectionLost();
}

// ---- the interface controller's events ----

void GVBulletinClientFactory::interfaceViewControllerCreateCompanionControllerClassPropertiesInitializationContextID(
    rt::GVInterfaceViewController *controller, const std::string &className, const Value &properties,
    const std::string &) {
    // Tells the extension which controller to create, with the frame as a list of numbers and the
    // bulletin's identifier. Native apps get the notification's data as well.
    if (!controller || !firstBulletin_) return;
    const auto &context = firstBulletin_->context();
    const auto frame = controller->contentFrame();
    Value info = Value::dictionary();
    Value list = Value::array();
    for (float f : frame) list.push(Value(static_cast<double>(f)));
    info.set(GVApplicationViewControllerInfoFrame, list);
    info.set(GVApplicationViewControllerNotificationID, bulletinUniqueID());
    if (isNativeBDK()) {
        // The remote payload wins and the local one is sent only in its absence; the archived
        // notification goes along under its own key in either case.
        if (auto it = context.find(GVBulletinContextRemoteNotificationKey); it != context.end())
            info.set(GVApplicationViewControllerNotificationContext, it->second);
        else if (auto local = context.find(GVBulletinContextLocalNotificationKey); local != context.end())
            info.set(GVApplicationViewControllerNotificationLocalData, local->second);
        if (auto it = context.find(bb::kBulletinContextUserNotificationKey); it != context.end())
            info.set(GVApplicationViewControllerNotificationUNNData, it->second);
        else
            GV_LOG_ERROR("The bulletin context for %@ has no %@ entry", bulletinUniqueID(),
                         std::string(bb::kBulletinContextUserNotificationKey));
    }
    // Without a link the dictionary is simply dropped, as after the static alert has given the
    // connection up.
    if (connection_) connection_->createCompanionController(controller->identifier(), className, properties, info);
}

void GVBulletinClientFactory::interfaceViewControllerRelease(rt::GVInterfaceViewController *controller) {
    if (connection_ && controller) connection_->interfaceControllerRelease(controller->identifier());
}

std::shared_ptr<platform::ui::QFUserActivity> GVBulletinClientFactory::makeUserActivity(const std::string &type) const {
    auto activity = std::make_shared<platform::ui::QFUserActivity>();
    activity->initWithActivityType(type);
    activity->setSuggestedActionType(1);
    activity->setForPairedDevice(true);
    // The override is set just for a non-empty string, so an app without a team identifier keeps
    // the activity's default.
    const Value *team = appInfoDict_ ? appInfoDict_->get(GVBulletinAppInfoTeamID) : nullptr;
    if (team && team->asString() && !team->asString()->empty()) activity->setTeamIdentifierOverride(*team->asString());
    return activity;
}

void GVBulletinClientFactory::interfaceViewControllerWillActivate(rt::GVInterfaceViewController *controller) {
    // Taken before anything is sent, so that interfaceViewControllerDidAppear measures the
    // extension's work too.
    activationTime_ = std::chrono::steady_clock::now();
    if (connection_ && controller) connection_->interfaceControllerActivate(controller->identifier());
    // The controller's own type comes first, then the first entry of the app's declared list. If
    // neither gives one, userActivity_ is left as it was.
    std::string type = controller ? controller->userActivityType() : std::string();
    if (type.empty()) {
        const Value *types = appInfoDict_ ? appInfoDict_->get(GVInfoPlistUserActivityTypesKey) : nullptr;
        if (types && types->asArray() && !types->asArray()->empty() && types->asArray()->front().asString())
            type = *types->asArray()->front().asString();
    }
    if (type.empty()) return;
    userActivity_ = makeUserActivity(type);
}

void GVBulletinClientFactory::interfaceViewControllerDidAppear(rt::GVInterfaceViewController *controller) {
    // The steady clock isn't moved by changes to the wall time. Activation at 10.0 s and
    // appearance at 10.4 s report 0.4.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - activationTime_).count();
    rt::reportNotificationLaunchTime(seconds > 0 ? seconds : 0, connection_ && connection_->isLocal());
    if (connection_ && controller) connection_->interfaceControllerDidAppear(controller->identifier());
}

void GVBulletinClientFactory::interfaceViewControllerWillDisappear(rt::GVInterfaceViewController *controller) {
    if (connection_ && controller) connection_->interfaceControllerWillDisappear(controller->identifier());
}

void GVBulletinClientFactory::interfaceViewControllerDidUpdateInterfaceValues(rt::GVInterfaceViewController *) {
    // Bursts of updates give one refresh and one resize.
    std::weak_ptr<GVBulletinClientFactory> weak = self();
    // Each update takes a new number and its timer acts only if that number is still the latest.
    // Three quick updates numbered 1, 2 and 3 start three timers; the first two find 3 in the
    // field and do nothing, and the last does the refresh.
    const uint64_t header = ++headerRequest_;
    platform::dispatch::Queue::main()->after(std::chrono::milliseconds(10), [weak, header] {
        auto f = weak.lock();
        if (f && f->headerRequest_ == header) f->invalidateBlurredHeaderForClientViewController();
    });
    // The resize has its own counter and a longer delay, so the two run independently of each
    // other.
    const uint64_t resize = ++resizeRequest_;
    platform::dispatch::Queue::main()->after(std::chrono::milliseconds(50), [weak, resize] {
        auto f = weak.lock();
        if (f && f->resizeRequest_ == resize) f->bulletinClientViewControllerNeedsResizeViews();
    });
}

void GVBulletinClientFactory::invalidateBlurredHeaderForClientViewController() {
    // Raising the counter here makes a direct call cancel timers still pending, since their
    // numbers no longer match.
    ++headerRequest_;
    if (!page_) return;
    if (auto d = page_->delegate()) d->clientViewControllerInvalidateBlurredHeader(page_);
}

void GVBulletinClientFactory::bulletinClientViewControllerNeedsResizeViews() {
    // Counts even when there is no page yet, so an older delayed resize is dropped either way.
    ++resizeRequest_;
    if (!page_) return;
    if (auto d = page_->delegate()) d->clientViewControllerNeedsResizeViews(page_);
}

bool GVBulletinClientFactory::interfaceViewControllerHasNativeConnection(rt::GVInterfaceViewController *) {
    // A live link knows where the extension really runs; the app's native flag is just the answer
    // for when there is none.
    return connection_ ? connection_->isLocal() : isNativeBDK();
}

void GVBulletinClientFactory::interfaceViewControllerSendActionWithValue(rt::GVInterfaceViewController *controller,
                                                                         const std::string &action, const Value &value) {
    const std::string launchPrefix = GVNotificationActionLaunchWithActionItemID;
    // An action with the launch prefix never reaches the extension: the look is dismissed and the
    // rest of the string becomes the action identifier. With the prefix followed by "reply", the
    // app is launched for "reply".
    if (action.rfind(launchPrefix, 0) == 0) {
        if (auto d = delegate()) d->bulletinClientFactoryRequestsDismissal(this);
        launchAppWithActionItemID(action.substr(launchPrefix.size()));
        return;
    }
    const std::string keepPrefix = GVNotificationActionDontDismissPrefix;
    // This prefix is an instruction to the look, not part of the name. It is cut off before the
    // action is sent, and the look then stays on screen.
    const bool keep = action.rfind(keepPrefix, 0) == 0;
    const std::string name = keep ? action.substr(keepPrefix.size()) : action;
    if (connection_ && controller) connection_->sendActionWithValue(controller->identifier(), name, value);
    if (!keep)
        if (auto d = delegate()) d->bulletinClientFactoryRequestsDismissal(this);
}

void GVBulletinClientFactory::interfaceViewControllerSetValueForKey(rt::GVInterfaceViewController *controller,
                                                                    const Value &value, const std::string &key) {
    if (connection_ && controller) connection_->setValueForKey(controller->identifier(), value, key);
}

void GVBulletinClientFactory::nbxInterfaceViewControllerSetPropertiesForInterfaceObjectNamed(
    rt::GVInterfaceViewController *controller, const Value &properties, const std::string &name) {
    if (connection_ && controller) connection_->setPropertiesForInterfaceObjectNamed(controller->identifier(), properties, name);
}

void GVBulletinClientFactory::interfaceDidScrollToTop(rt::GVInterfaceViewController *controller) {
    if (connection_ && controller) connection_->interfaceDidScrollToTop(controller->identifier());
}

void GVBulletinClientFactory::interfaceOffsetDidScrollToTop(rt::GVInterfaceViewController *controller) {
    if (connection_ && controller) connection_->interfaceOffsetDidScrollToTop(controller->identifier());
}

void GVBulletinClientFactory::interfaceOffsetDidScrollToBottom(rt::GVInterfaceViewController *controller) {
    if (connection_ && controller) connection_->interfaceOffsetDidScrollToBottom(controller->identifier());
}

// ---- what the extension asks ----

void GVBulletinClientFactory::companionConnectionInterfaceViewControllerSetValueForKeyProperty(
    rt::GVNotificationCompanionConnection *connection, const std::string &controllerID, const Value &value,
    const std::string &key, const std::string &property) {
    // Only the page this look's own link drives: the process's pages are
    // numbered in turn, and another app's look may be among them.
    if (!connection || connection != connection_.get() || !controller_ || controller_->identifier() != controllerID)
        return;
    controller_->setInterfaceValueForKeyProperty(value, key, property);
    // A change from the extension goes through the same delayed refresh as the controller's own
    // updates, so a burst of values costs one resize.
    interfaceViewControllerDidUpdateInterfaceValues(controller_.get());
}

void GVBulletinClientFactory::companionConnectionUserActivity(rt::GVNotificationCompanionConnection *,
                                                              const Value &activity) {
    // A message with no usable type is the way to end the present activity; anything but a
    // dictionary has the same effect.
    const Value *type = activity.isDictionary() ? activity.get(GVApplicationContinuityUserActivityType) : nullptr;
    if (!type || !type->asString() || type->asString()->empty()) {
        if (userActivity_) userActivity_->invalidate();
        userActivity_.reset();
        return;
    }
    auto made = makeUserActivity(*type->asString());
    if (const Value *info = activity.get(GVApplicationContinuityUserActivityInfo); info && info->isDictionary())
        made->setUserInfo(*info);
    // An address that is refused is logged and left out, but the activity itself still goes ahead.
    if (const Value *url = activity.get(GVApplicationContinuityUserActivityURL); url && url->asString())
        if (!made->setWebpageURL(*url->asString())) GV_LOG_ERROR("Dropping a hand-off address that is not http(s)");
    // The old activity is ended only once its successor is complete, so the field goes straight
    // from one to the other.
    if (userActivity_) userActivity_->invalidate();
    userActivity_ = std::move(made);
}

// The extension's choice is what ends the wait on the dynamic route. A type other than the two
// known ones is only logged, and the look goes on waiting for another message or for expiry.
void GVBulletinClientFactory::companionConnectionInterfaceViewControllerPresentNotificationWithType(
    rt::GVNotificationCompanionConnection *, const std::string &, const std::string &type) {
    if (type == GVApplicationNotificationTypeDefault) {
        GV_LOG("Extension requested that we present a static notification alert, bulletinUniqueID=%@",
               bulletinUniqueID());
        presentStaticAlert();
    } else if (type == GVApplicationNotificationTypeCustom) {
        GV_LOG("Extension requested that we present a dynamic notification alert,  bulletinUniqueID=%@",
               bulletinUniqueID());
        presentDynamicAlert();
    } else {
        GV_LOG_ERROR("Got unexpected notification type \"%@\", bulletinUniqueID=%@", type, bulletinUniqueID());
    }
}

// ---- the pages ----

GVSize GVBulletinClientViewSizeThatFits(GVSize given, GVSize fitted, double scale, GVSize base) {
    // Written as a negated comparison so that NaN is caught along with zero and negative scales;
    // each of them falls back to 1.
    if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
    // Rounds the height up to a whole pixel so that content isn't cut off: 100.2 at scale 2 gives
    // ceil(200.4) / 2 = 100.5.
    const double snapped = std::ceil(fitted.height * scale) / scale;
    // An unbounded width or a fitting result that is not a finite number can't be laid out, so the
    // base size is used. The snapped height is tested because an infinite fitted height carries
    // through the rounding.
    if (std::isinf(given.width) || std::isnan(fitted.width) || std::isnan(fitted.height) || std::isinf(snapped) ||
        std::isinf(fitted.width))
        return base;
    return {fitted.width, snapped};
}

// The controller is handed over as a plain pointer, so ownership stays with controller_. page_ is
// what the header and resize refreshes look for; until it is set they do nothing.
std::shared_ptr<GVBulletinClientViewController> GVBulletinClientFactory::wrapController() {
    if (!controller_) return nullptr;
    auto page = std::make_shared<GVBulletinClientViewController>();
    page->setGvInterfaceViewController(controller_.get());
    controller_->loadView();
    page_ = page;
    return page;
}

// The fallback for every route that has no interface of its own. It returns null when there is no
// bulletin, so a completion can be handed a null page.
std::shared_ptr<shell::WUISPrimaryPagePresentation> GVBulletinClientFactory::defaultPrimaryPagePresentation() {
    if (_bulletins.empty()) return nullptr;
    const auto &bulletin = _bulletins.front();
    auto page = shell::WUISDefaultPrimaryPagePresentation(bulletin, customInfo_);
    const auto &attachment = bulletin.primaryAttachment();
    const std::string url = attachment ? attachment->url : std::string();
    const bool fileURL = url.rfind("file://", 0) == 0;
    const bool imageFile = fileURL && attachment->type == 1;
    if (!url.empty() && !imageFile) {
        page->audioVisualAttachmentURL = url;
    } else if (imageFile) {
        // The file the URL names on this device: a host other than this one,
        // or a path not from the root, names none here.
        auto file = platform::archive::QFURL::URLWithString(url);
        if (file && (file->host().empty() || file->host() == "localhost") && file->path().rfind('/', 0) == 0)
            page->attachment = platform::ui::UIImage::imageWithContentsOfFile(file->path());
    } else if (std::dynamic_pointer_cast<platform::ui::UIImage>(_attachment)) {
        page->attachment = _attachment;
    }
    return page;
}

// Switches the look to the static interface for good: the link is given up, the controller
// replaced and the bulletin's text and attachment filled in. Any step that can't be done ends in
// the default page, so callers needn't handle the failures apart.
std::shared_ptr<shell::WUISPrimaryPagePresentation> GVBulletinClientFactory::primaryPagePresentationForStaticAlert() {
    if (!staticInterface_) {
        GV_LOG_ERROR("self.staticInterface is nil. This shouldn't happen. Bailing.");
        return defaultPrimaryPagePresentation();
    }
    // From here on addBulletin refuses to coalesce and reply suggestions come from the default
    // list, because both would need the extension.
    staticAlertPresented_ = true;
    // The dynamic link is given up; the assertion stays until the clean-up.
    if (auto connection = std::move(connection_)) {
        connection_.reset();
        platform::dispatch::Queue::global()->async([connection] {
            connection->notificationWillDeactivate();
            connection->invalidate();
        });
    }
    // Replaces a controller left from the dynamic attempt, which also changes the identifier that
    // messages from the extension are matched against.
    controller_ = rt::GVInterfaceViewController::createWithItemDescription(*staticInterface_, appBundleFolder_,
                                                                           GVNotificationInterfaceStringsFile);
    if (!controller_ || !firstBulletin_) return defaultPrimaryPagePresentation();
    controller_->setDelegate(self());
    controller_->setIsNotificationController(true);
    controller_->setWantsSashBlur(rt::GVBooleanFromValue(
        rt::GVInterfaceValueForKey(longLookInterfaceInfo_ ? &*longLookInterfaceInfo_ : nullptr,
                                   GVNotificationWantsSashBlur),
        false));
    // The message is set even when it is empty, whereas an empty title is not passed on.
    controller_->setStaticAlertLabelText(firstBulletin_->message());
    if (!firstBulletin_->title().empty()) controller_->setStaticTitleLabelText(firstBulletin_->title());
    if (const auto &attachment = firstBulletin_->primaryAttachment()) {
        // Types 1 to 3 can be shown. A type 4 attachment is logged and the alert appears without
        // it.
        if (attachment->type >= 1 && attachment->type <= 3) {
            staticAttachmentType_ = attachment->type;
            controller_->setAttachmentURLWithType(attachment->url, attachment->type);
        } else {
            GV_LOG("Attachment type %ld can't be displayed in a static Bandkit notification. Ignoring.",
                   static_cast<long>(attachment->type));
        }
    }
    GV_LOG("identifier for static viewController is %@", controller_->identifier());
    // Set before the view is loaded: a request to present that arrives while loading would
    // otherwise build a second page.
    presentedAlert_ = true;
    auto page = wrapController();
    if (!page) {
        GV_LOG_ERROR("bulletinClientViewController is nil. This shouldn't happen. Bailing.");
        return defaultPrimaryPagePresentation();
    }
    GV_LOG("Presenting static alert");
    // Starts from the default presentation, so the bulletin's details and the custom colours carry
    // over; only the kind and the content are replaced.
    auto presentation = shell::WUISDefaultPrimaryPagePresentation(*firstBulletin_, customInfo_);
    presentation->kind = "static";
    presentation->contentViewController = page;
    return presentation;
}


// Gives the static page directly instead of through completion_. Marking it as presented makes
// later requests from the extension, and the host's expiry, do nothing.
std::shared_ptr<shell::WUISPrimaryPagePresentation> GVBulletinClientFactory::primaryPagePresentation() {
    auto page = primaryPagePresentationForStaticAlert();
    presentedAlert_ = true;
    return page;
}

void GVBulletinClientFactory::presentStaticAlert() {
    // Several events lead here (a failed link, expiry, the extension's own request). The first
    // finds a completion and takes it; the rest stop at this line.
    if (presentedAlert_ || !completion_) return;
    auto page = primaryPagePresentationForStaticAlert();
    // Repeated here because the static builder can return the default page before it has set the
    // flag itself.
    presentedAlert_ = true;
    auto completion = std::move(completion_);
    completion_ = nullptr;
    completion(page);
}


void GVBulletinClientFactory::presentDynamicAlert() {
    // The extension may ask at any time, so the request counts only while a completion is waiting
    // and the category really has a dynamic interface.
    if (presentedAlert_ || !completion_ || !dynamicInterface_ || !firstBulletin_) return;
    // Set before the view is loaded, so a second request during loading is turned away.
    presentedAlert_ = true;
    auto completion = std::move(completion_);
    completion_ = nullptr;
    // Wraps the controller that primaryPagePresentationWithCompletion created; no new one is made,
    // so its identifier still matches what the extension knows.
    auto page = wrapController();
    if (!page) {
        GV_LOG_ERROR("bulletinClientViewController is nil. This shouldn't happen. Bailing.");
        return;
    }
    GV_LOG("Presenting dynamic alert");
    auto presentation = shell::WUISDefaultPrimaryPagePresentation(*firstBulletin_, customInfo_);
    presentation->kind = "dynamic";
    presentation->contentViewController = page;
    completion(presentation);
}


double GVBulletinClientFactory::extendedPrimaryPagePresentationTimeout() {
    // An extension under a debugger may be stopped at a breakpoint, so more time is asked for.
    // Zero asks for none.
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
    // Sent before the fallback, because presentStaticAlert gives up the link and the message could
    // no longer go out.
    if (connection_)
        connection_->sendLogMessage(sectionID() + " took too long to show custom notification. Falling back to static.");
    presentStaticAlert();
}

// Returns true only after the new bulletin has been passed to the running extension. The checks
// run from the app's general support down to this look's state, and the first that fails refuses:
// with a first bulletin in "chat", one in "mail" gets false.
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
    // Unarchiving is only a test that the entry can be read; what is sent on is the stored value
    // itself.
    if (archived == context.end() || !bb::unarchiveUserNotification(&archived->second)) {
        GV_LOG_ERROR("The bulletin's context holds no archived user notification for %@", appBundleIdentifier());
        return false;
    }
    if (!connection_ || !controller_) return false;
    connection_->additionalNotification(controller_->identifier(), archived->second);
    return true;
}

void GVBulletinClientFactory::invalidate() {
    // Closes the look to late answers: with the flag set and the completion gone, neither present
    // method does anything. The link is left for cleanup, which the destructor calls if it is
    // still held.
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
    // Read before the link is let go, since the queued farewell needs the identifier and must not
    // reach back into the factory.
    const std::string identifier = controller_ ? controller_->identifier() : std::string();
    auto connection = std::move(connection_);
    connection_.reset();
    // The destructor may be running on the assertion queue itself, when a queued block held the
    // last reference. A sync to that serial queue from there would never return, so the step is
    // left out in that case.
    if (!fromDealloc) _releaseProcessAssertion();
    if (userActivity_) {
        userActivity_->invalidate();
        userActivity_.reset();
    }
    // A second clean-up, such as the destructor's after a dismissal, finds no link and ends here,
    // so the extension is told once.
    if (!connection) return;
    // The block captures the identifier and the link but not this object, which may already be in
    // its destructor. The page's own farewells come first, then the notification's, and the link
    // is closed last.
    platform::dispatch::Queue::global()->async([identifier, connection] {
        if (!identifier.empty()) {
            connection->interfaceControllerWillDisappear(identifier);
            connection->interfaceControllerDeactivate(identifier);
        }
        connection->notificationWillDeactivate();
        connection->invalidate();
    });
}

// ---- actions, app launch and replies ----

std::vector<std::string> GVBulletinClientFactory::actionMenuPresentation() {
    std::vector<std::string> items;
    // Tags are numbered afresh from 0 for each menu, so a tag means something only for the latest
    // one. With the actions "reply" and "mute", the tags are 0 and 1.
    actionsByTag_.clear();
    if (_bulletins.empty()) return items;
    int64_t tag = 0;
    for (const auto &action : _bulletins.front().supplementaryActions()) {
        actionsByTag_[tag++] = action;
        items.push_back(action.identifier);
    }
    return items;
}

void GVBulletinClientFactory::performActionMenuItem(const std::string &identifier) {
    // Searches the menu that actionMenuPresentation stored, so that must have been called first;
    // an unknown identifier does nothing.
    for (const auto &[tag, action] : actionsByTag_)
        if (action.identifier == identifier) return actionItemSelected(tag);
}

std::optional<Value> GVBulletinClientFactory::userActivity() {
    // An activity that has been invalidated counts as none, and optional parts are added only when
    // they hold something.
    if (!userActivity_ || !userActivity_->isValid()) return std::nullopt;
    Value v = Value::dictionary();
    v.set("activityType", userActivity_->activityType());
    if (!userActivity_->userInfo().isNull()) v.set("userInfo", userActivity_->userInfo());
    if (!userActivity_->webpageURL().empty()) v.set("webpageURL", userActivity_->webpageURL());
    return v;
}

void GVBulletinClientFactory::sendResponseForAction(const bb::BBSupplementaryAction &action,
                                                    const std::optional<Value::Dictionary> &context) {
    if (_bulletins.empty()) return;
    const Value::Dictionary ctx = context.value_or(Value::Dictionary{});
    if (const auto &hook = gvFactoryServices().sendResponse) return hook(_bulletins.front(), action.identifier, ctx);
    // Copies are taken because the sending runs in the background and may outlast the factory.
    const auto bulletin = _bulletins.front();
    const std::string id = action.identifier;
    platform::dispatch::Queue::global()->async([bulletin, id, ctx] {
        platform::Error error;
        // Makes the same choice between publisher and record identifier as bulletinUniqueID, but
        // works from the copied bulletin.
        const std::string publisher =
            bulletin.publisherBulletinID().empty() ? bulletin.recordID() : bulletin.publisherBulletinID();
        if (!bb::respondToBulletinWithContext(publisher, id, ctx, &error))
            GV_LOG_ERROR("Failed to send the response for action %@: %@", id, error.description());
    });
}

void GVBulletinClientFactory::actionItemSelected(int64_t tag) {
    auto it = actionsByTag_.find(tag);
    if (it == actionsByTag_.end()) return;
    // Copied out of the map, since the text input's answer comes later and the menu may have been
    // rebuilt by then.
    const bb::BBSupplementaryAction action = it->second;
    GV_LOG("%@ \"%@\"", platform::format("<action item %lld>", static_cast<long long>(tag)), action.title);
    auto d = delegate();
    // For a native app, behavior 1 asks the user for text first. The same action in an app that is
    // not native falls through to the plain response or launch.
    if (action.behavior == 1 && isNativeBDK()) {
        // Reply suggestions are accepted only for this identifier, so it is set before the text
        // input is requested. Raising the counter also voids the timer of an earlier suggestion
        // request.
        pendingActionID_ = action.identifier;
        ++suggestionsRequest_;
        if (!d) {
            pendingActionID_.reset();
            return;
        }
        std::weak_ptr<GVBulletinClientFactory> weak = self();
        d->bulletinClientFactoryRequestsTextInput(this, [weak, action](bool sent, const Value &responseInfo) {
            auto f = weak.lock();
            if (!f) return;
            // A cancelled input sends nothing, yet still reaches the reset below.
            if (sent) {
                std::optional<Value::Dictionary> info;
                if (responseInfo.isDictionary()) info = *responseInfo.asDictionary();
                // Mode 1 answers in the background without opening the app; any other mode opens
                // it and takes the typed text along.
                if (action.activationMode == 1) f->sendResponseForAction(action, info);
                else f->launchAppWithActionItemIDResponseInfo(action.identifier, info);
                if (auto host = f->delegate()) host->bulletinClientFactoryPerformedAction(f.get(), action.identifier);
            }
            // Runs whether or not text was sent, so suggestions arriving after the input has
            // closed find neither an action nor a completion.
            f->pendingActionID_.reset();
            f->suggestionsCompletion_ = nullptr;
        });
        return;
    }
    if (action.activationMode == 1) sendResponseForAction(action, std::nullopt);
    else launchAppWithActionItemID(action.identifier);
    if (d) d->bulletinClientFactoryPerformedAction(this, action.identifier);
}

void GVBulletinClientFactory::launchAppWithActionItemID(const std::string &itemID) {
    launchAppWithActionItemIDResponseInfo(itemID, std::nullopt);
}

void GVBulletinClientFactory::launchAppWithActionItemIDResponseInfo(const std::string &itemID,
                                                                    const std::optional<Value::Dictionary> &responseInfo) {
    auto record = lsAppProxy();
    // Only the posting app's own record is ever opened.
    if (!record || record->bundleID.empty()) {
        GV_LOG_ERROR("No app record to open for bulletinUniqueID=%@", bulletinUniqueID());
        return;
    }
    // Both identifiers are encoded before they are joined. For bulletin "a&b" and action "reply",
    // the first parameter must not break off at the "&".
    const std::string url = platform::format("%s:///%s?%s=%s&%s=%s", GVAppLaunchURLScheme,
                                             GVAppLaunchURLSubTypeNotification, GVAppLaunchParameterNotificationID,
                                             rt::GVPercentEncodeForURLQuery(bulletinUniqueID()),
                                             GVAppLaunchParameterActionItemID, rt::GVPercentEncodeForURLQuery(itemID));
    shell::OpenOptions options;
    // The number comes from the same record as the bundle identifier, so the two describe one
    // registration of the app.
    options.sequenceNumber = static_cast<int64_t>(record->sequenceNumber);
    options.payloadURL = url;
    std::optional<Value> info;
    // Only the user's response is taken out of the dictionary; other entries are not passed to the
    // app.
    if (responseInfo)
        if (auto it = responseInfo->find(kBulletinUserResponseInfoKey); it != responseInfo->end()) info = it->second;
    auto annotation = launchAnnotationWithResponseInfo(info);
    // An empty annotation is left off altogether, as happens for an app that is not native when
    // there is no response.
    if (!annotation.empty()) options.payloadAnnotation = Value(std::move(annotation));
    auto result = [url](const platform::Error &error) {
        // Success arrives as an error object too: code 0 with an empty domain. Code 0 with a
        // domain is still logged as a failure.
        if (error.code() == 0 && error.domain().empty()) GV_LOG("Successfully opened url %@", url);
        else GV_LOG_ERROR("Failed to open url %@ : %@", url, error.description());
    };
    if (const auto &hook = gvFactoryServices().openApplication) return hook(record->bundleID, options, result);
    shell::openApplication(record->bundleID, options, result);
}

// A native app gets the notification's data here, since its launch URL carries only identifiers.
// Remote data is preferred to local, as in the message that creates the companion controller. The
// user's response is added for any kind of app.
Value::Dictionary GVBulletinClientFactory::launchAnnotationWithResponseInfo(const std::optional<Value> &responseInfo) {
    Value::Dictionary annotation;
    if (isNativeBDK() && firstBulletin_) {
        const auto &context = firstBulletin_->context();
        if (auto it = context.find(bb::kBulletinContextUserNotificationKey); it != context.end())
            annotation[GVApplicationViewControllerNotificationUNNData] = it->second;
        else {
            auto category = context.find(GVBulletinContextCategoryKey);
            GV_LOG_ERROR("The bulletin context has no %@ entry, section %@, category %@",
                         std::string(bb::kBulletinContextUserNotificationKey), sectionID(),
                         category != context.end() && category->second.asString() ? *category->second.asString()
                                                                                   : std::string("(null)"));
        }
        if (auto it = context.find(GVBulletinContextRemoteNotificationKey); it != context.end())
            annotation[GVApplicationViewControllerNotificationContext] = it->second;
        else if (auto local = context.find(GVBulletinContextLocalNotificationKey); local != context.end())
            annotation[GVApplicationViewControllerNotificationLocalData] = local->second;
    }
    if (responseInfo) annotation[GVApplicationViewControllerActionUserResponseInfo] = *responseInfo;
    return annotation;
}

void GVBulletinClientFactory::launchApp() {
    auto record = lsAppProxy();
    if (!record || record->bundleID.empty()) return;
    shell::OpenOptions options;
    // A plain launch: no URL and no annotation, so the app isn't told which notification or action
    // it came from.
    options.sequenceNumber = static_cast<int64_t>(record->sequenceNumber);
    if (const auto &hook = gvFactoryServices().openApplication) return hook(record->bundleID, options, nullptr);
    shell::openApplication(record->bundleID, options, nullptr);
}

std::vector<std::string> defaultQuickReplies(const std::string &language) {
    std::vector<std::string> replies;
    auto bundle = platform::bundle::Bundle::bundleWithPath(platform::paths::resolve(kMessagingFrameworkBundlePath));
    if (!bundle) return replies;
    // Keys are tried in turn and the first missing one ends the list: with texts for 0, 1 and 2
    // but not 3, three replies come back, and a later 4 would not be seen. The bound keeps the
    // loop finite at 64.
    for (unsigned n = 0; n < 64; ++n) {
        const std::string key = platform::format("DEFAULT_REPLY_%u", n);
        std::string text = bundle->localizedStringForKeyValueTableLocalization(key, "", "Localizable", language);
        // The key coming back as its own text is taken as a missing translation, the same as an
        // empty text.
        if (text.empty() || text == key) break;
        replies.push_back(std::move(text));
    }
    return replies;
}

void GVBulletinClientFactory::textReplySuggestionsForLanguageCompletion(const std::string &language,
                                                                        SuggestionsCompletion completion) {
    if (!completion) return;
    // The static alert has given up its link, so there is no extension to ask and the default list
    // is given at once.
    if (staticAlertPresented_) return completion(defaultQuickReplies(language));
    suggestionsCompletion_ = completion;
    // Ties the timer to this request. If this one is number 4 and a newer request or an answer
    // makes it 5, the timer finds a mismatch and stays quiet.
    const uint64_t request = ++suggestionsRequest_;
    // An extension that never answers (or no connection at all) must not
    // leave the text input waiting: the default replies come after a bound.
    std::weak_ptr<GVBulletinClientFactory> weak = self();
    platform::dispatch::Queue::main()->after(gvFactoryServices().suggestionsWait, [weak, request, language] {
        auto f = weak.lock();
        if (!f || f->suggestionsRequest_ != request || !f->suggestionsCompletion_) return;
        // Emptied before it is called, so an answer from the extension that comes later finds no
        // completion and the caller hears back once.
        auto done = std::move(f->suggestionsCompletion_);
        f->suggestionsCompletion_ = nullptr;
        GV_LOG_ERROR("No reply suggestions came for bulletinUniqueID=%@; offering the default ones",
                     f->bulletinUniqueID());
        done(defaultQuickReplies(language));
    });
    // The timer is already running at this point, so without a link or a controller the default
    // replies still arrive, just later.
    if (!connection_ || !controller_) return;
    const std::string actionID = pendingActionID_.value_or(std::string());
    Value notification = Value::dictionary();
    notification.set(GVApplicationViewControllerNotificationID, bulletinUniqueID());
    const auto *context = firstBulletin_ ? &firstBulletin_->context() : nullptr;
    // The empty iterators are mere placeholders: the two flags below test context first, so they
    // are never compared or read.
    auto remote = context ? context->find(GVBulletinContextRemoteNotificationKey) : Value::Dictionary::const_iterator{};
    auto local = context ? context->find(GVBulletinContextLocalNotificationKey) : Value::Dictionary::const_iterator{};
    const bool hasRemote = context && remote != context->end();
    const bool hasLocal = context && local != context->end();
    if (hasRemote) notification.set(GVApplicationViewControllerNotificationContext, remote->second);
    else if (hasLocal) notification.set(GVApplicationViewControllerNotificationLocalData, local->second);
    notification.set(GVApplicationViewControllerNotificationSuggestionsLanguage, language);
    // The local request is used only when there is local data and no remote data; a bulletin with
    // neither goes out as a remote one without a payload.
    if (!hasRemote && hasLocal)
        connection_->fetchTextSuggestionsForLocalNotification(controller_->identifier(), actionID, notification);
    else
        connection_->fetchTextSuggestionsForRemoteNotification(controller_->identifier(), actionID, notification);
}

void GVBulletinClientFactory::companionConnectionTextSuggestionsForNotificationActionWithIDControllerWithID(
    rt::GVNotificationCompanionConnection *, const std::vector<std::string> &suggestions, const std::string &actionID,
    const std::string &controllerID) {
    // The answer must name the action now waiting for text and the controller now in use, so
    // suggestions meant for an earlier action or page are dropped.
    if (!pendingActionID_ || *pendingActionID_ != actionID || !controller_ || controller_->identifier() != controllerID ||
        !suggestionsCompletion_)
        return;
    auto done = std::move(suggestionsCompletion_);
    suggestionsCompletion_ = nullptr;
    // Stops the pending timer from offering the default replies as well.
    ++suggestionsRequest_;
    done(suggestions);
}

}  // namespace notifications
