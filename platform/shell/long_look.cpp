/*
 * Chooses a plug-in factory by a bulletin's section, shows the first page it gives, and passes
 * dismissals and typed replies between the two. Bulletins come from the control requests or the
 * notification server and are either coalesced into the look on screen or replace it through
 * dismiss() and show(). show() makes the factory and arms a timeout, and deliver() takes whichever
 * page arrives first. generation_ ties pages and timers to their look: show() and dismiss() both
 * raise it, so late callbacks fall away. The host must be owned by a shared_ptr, as it hands
 * itself out as delegate.
 */
#include "platform/shell/long_look.h"

#include <algorithm>
#include <chrono>

#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/runtime/boxes.h"
#include "platform/ui/application.h"
#include "platform/ui/controller.h"
#include "platform/ui/inspection.h"

namespace platform::shell {

using namespace runtime::literals;

namespace {

const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.platform.shell", "longlook");
    return *h;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(WUISPrimaryPagePresentation) {}

std::string WUISPrimaryPagePresentation::description() const {
    return "<WUISPrimaryPagePresentation " + kind + " \"" + title + "\">";
}

std::shared_ptr<WUISPrimaryPagePresentation> WUISDefaultPrimaryPagePresentation(
    const bulletin::BBBulletinRequest &bulletin, const Value::Dictionary &customInfo) {
    auto page = std::make_shared<WUISPrimaryPagePresentation>();
    page->kind = "default";
    page->title = bulletin.title();
    page->message = bulletin.message();
    page->customInfo = customInfo;
    return page;
}

PLATFORM_RUNTIME_REGISTER(WUISBulletinClientFactory) {}

WUISBulletinClientFactory::~WUISBulletinClientFactory() = default;

// The object returned, not the one called, is what show() goes on with, so a subclass's
// initializer may answer with another factory or with null.
runtime::Id WUISBulletinClientFactory::initWithBulletins(const std::vector<bulletin::BBBulletinRequest> &bulletins) {
    _bulletins = bulletins;
    return shared_from_this();
}

runtime::Id WUISBulletinClientFactory::initWithBulletinsAttachment(const std::vector<bulletin::BBBulletinRequest> &bulletins,
                                                                  const runtime::Id &attachment) {
    // Stored first, so the attachment is already in place while initWithBulletins runs.
    _attachment = attachment;
    return initWithBulletins(bulletins);
}

// The default completes before it returns, so show() gets its page within the same call. A
// subclass may keep the completion and call it later, within the host's timeout.
void WUISBulletinClientFactory::primaryPagePresentationWithCompletion(WUISPrimaryPageCompletion completion) {
    if (completion) completion(primaryPagePresentation());
}

// Only the first bulletin makes the page, even when several were given. Without bulletins the
// result is null, which deliver() ignores, leaving the host's timeout to act.
std::shared_ptr<WUISPrimaryPagePresentation> WUISBulletinClientFactory::primaryPagePresentation() {
    if (_bulletins.empty()) return nullptr;
    return WUISDefaultPrimaryPagePresentation(_bulletins.front());
}

std::shared_ptr<WUISLongLookContentHost> WUISLongLookContentHost::create(Options options) {
    return std::make_shared<WUISLongLookContentHost>(Private{}, options);
}

WUISLongLookContentHost::WUISLongLookContentHost(Private, Options options) : options_(options) {}

// Reaches only a factory still on show, because dismiss() has emptied factory_ for the earlier
// ones.
WUISLongLookContentHost::~WUISLongLookContentHost() {
    if (factory_) factory_->invalidate();
}

// A bundle whose principal class is missing or of another kind is logged and skipped, and the rest
// still load. The result names only the bundles whose class was added.
std::vector<std::string> WUISLongLookContentHost::loadPluginsFromFolder(const std::string &folder) {
    std::vector<std::string> loaded;
    for (const auto &b : bundle::loadBundlesInDeviceFolder(folder, logger())) {
        runtime::Class *cls = b->principalClass();
        if (!cls || !cls->isSubclassOfClass(WUISBulletinClientFactory::runtimeClass())) {
            logger().error("The principal class of %@ is no bulletin client factory", b->bundlePath());
            continue;
        }
        addFactoryClass(cls);
        loaded.push_back(b->bundleIdentifier());
        logger().notice("Loaded the long-look plug-in %@", b->bundleIdentifier());
    }
    return loaded;
}

void WUISLongLookContentHost::addFactoryClass(runtime::Class *cls) {
    if (cls) classes_.push_back(cls);
}

// Classes are asked in the order they were added, so the first to claim a section wins when two
// do. Each lookup makes throwaway instances that get no bulletins, so sectionIDsSupported() must
// work without them. Null means no plug-in takes the section.
runtime::Class *WUISLongLookContentHost::factoryClassForSection(const std::string &sectionID) {
    for (runtime::Class *cls : classes_) {
        // The sections are an instance's answer; a bare instance asks the
        // plug-in's own registry, which may change between bulletins.
        auto probe = std::dynamic_pointer_cast<WUISBulletinClientFactory>(cls->createInstance());
        if (!probe) continue;
        for (const auto &s : probe->sectionIDsSupported())
            if (s == sectionID) return cls;
    }
    return nullptr;
}

std::shared_ptr<WUISLongLookContentHost> WUISLongLookContentHost::sharedHost() {
    // Never destroyed: plug-in factories may outlive the process's statics.
    static auto *host = new std::shared_ptr<WUISLongLookContentHost>(create());
    return *host;
}

// Each path calls done exactly once before returning, which is why the answer lambda can capture
// reply and done by reference. A request whose verb is missing or not a string is taken as
// "state".
void performLongLookControl(const Value &request, const std::function<void(Value reply)> &done) {
    Value reply = Value::dictionary();
    auto answer = [&](bool ok, const std::string &why) {
        reply.set("result", ok);
        if (!ok) reply.set("error", why);
        done(reply);
    };
    auto host = WUISLongLookContentHost::sharedHost();
    const Value *verb = request.get("verb");
    const std::string name = verb && verb->asString() ? *verb->asString() : std::string("state");
    // This form is tested before the single-bulletin one below, so a request with both keys uses
    // the list.
    if (name == "present" && request.get("bulletins")) {
        const Value *list = request.get("bulletins");
        std::vector<bulletin::BBBulletinRequest> bulletins;
        // A value that is no array is walked as an empty one and ends in the "no bulletins"
        // answer.
        for (const Value &entry : list->asArray() ? *list->asArray() : Value::Array{}) {
            Error error;
            auto b = bulletin::BBBulletinRequest::decode(entry, &error);
            // One entry that does not decode refuses the whole request before the look on screen
            // is touched.
            if (!b) return answer(false, "no bulletin dictionary: " + error.description());
            bulletins.push_back(std::move(*b));
        }
        if (bulletins.empty()) return answer(false, "no bulletins");
        host->presentBulletins(bulletins);
        return answer(true, {});
    }
    if (name == "perform") {
        // "action" names the UI action itself (longlook); the item has its own key.
        const Value *item = request.get("item");
        // The local pointer keeps the factory alive even if the action dismisses the look and the
        // host lets go of it.
        auto factory = host->currentFactory();
        if (!item || !item->asString() || !factory) return answer(false, "no item or no look");
        // A factory performs only what its menu offers; anything else would do nothing.
        const auto offered = factory->actionMenuPresentation();
        if (std::find(offered.begin(), offered.end(), *item->asString()) == offered.end())
            return answer(false, "the look's menu has no item " + *item->asString());
        const Value *typed = request.get("reply");
        // The text is held only while the item is performed, since the factory asks for it through
        // bulletinClientFactoryRequestsTextInput. Clearing it afterwards keeps it from answering a
        // later, unrelated action.
        host->setTypedReply(typed && typed->asString() ? std::optional<std::string>(*typed->asString()) : std::nullopt);
        factory->performActionMenuItem(*item->asString());
        host->setTypedReply(std::nullopt);
        return answer(true, {});
    }
    if (name == "present") {
        const Value *entry = request.get("bulletin");
        Error error;
        auto bulletin = entry ? bulletin::BBBulletinRequest::decode(*entry, &error) : std::nullopt;
        if (!bulletin) return answer(false, "no bulletin dictionary: " + error.description());
        runtime::Id attachment;
        if (const Value *data = request.get("attachment")) {
            if (!data->asData()) return answer(false, "the attachment is no data");
            attachment = std::make_shared<runtime::QFData>(*data->asData());
        }
        // True when the bulletin joined the look already shown; the attachment is then unused, as
        // only show() passes it on.
        reply.set("coalesced", host->presentBulletin(*bulletin, attachment));
        return answer(true, {});
    }
    if (name == "dump") {
        auto page = host->currentPage();
        auto controller = page ? runtime::cast<ui::UIViewController>(page->contentViewController) : nullptr;
        if (!controller) return answer(false, "the page shown has no view");
        auto view = controller->view();
        const ui::CGFloat width = ui::UIScreen::mainScreen()->bounds().size.width;
        // The view is measured at the screen's width with the height left at 0 for it to fill in.
        // If it answers no positive height, the screen's height is used, so the layout and the
        // dump have room.
        ui::CGFloat height = runtime::send<ui::CGSize(ui::CGSize)>(view, "sizeThatFits:"_sel, ui::CGSize{width, 0}).height;
        if (height <= 0) height = ui::UIScreen::mainScreen()->bounds().size.height;
        view->setFrame(ui::CGRectMake(0, 0, width, height));
        view->layoutIfNeeded();
        reply.set("dump", ui::dumpView(view));
        return answer(true, {});
    }
    if (name == "dismiss") {
        const Value *reason = request.get("reason");
        // A reason that is missing, negative or no integer counts as a dismissal by the user; the
        // sign test comes before the cast, which would turn -1 into a huge value.
        host->dismiss(reason && reason->isInt() && reason->intValue() >= 0 ? static_cast<uint64_t>(reason->intValue())
                                                                           : kWUISDismissalReasonUserDismissed);
        return answer(true, {});
    }
    if (name != "state") return answer(false, "unknown long-look verb " + name);
    reply.set("presenting", host->isPresenting());
    reply.set("bulletins", static_cast<int64_t>(host->currentBulletins().size()));
    auto factory = host->currentFactory();
    // Empty while the plain page is shown without a plug-in, so "presenting" can be true with no
    // factory name.
    reply.set("factory", factory ? factory->objectClass()->name() : std::string());
    Value actions = Value::array();
    if (factory) {
        for (const auto &a : factory->actionMenuPresentation()) actions.push(Value(a));
        if (auto activity = factory->userActivity())
            if (const Value *type = activity->get("activityType")) reply.set("activityType", *type);
        if (auto text = factory->actionMenuDismissText()) reply.set("dismissText", *text);
    }
    reply.set("actions", actions);
    // Until a page is delivered these keys are absent from the reply, which tells a look still
    // waiting from one with an empty title.
    if (auto page = host->currentPage()) {
        reply.set("kind", page->kind);
        reply.set("title", page->title);
        reply.set("message", page->message);
        reply.set("customInfo", Value(page->customInfo));
    }
    answer(true, {});
}

// Joins the bulletin to the shown look only if its section is that of the first one shown and the
// factory accepts it. With "a" of section "mail" up, "b" of "mail" makes shown_ two long and
// returns true; a bulletin of "chat" replaces the look and returns false. A plain page has no
// factory, so there even the same section replaces.
bool WUISLongLookContentHost::presentBulletin(const bulletin::BBBulletinRequest &bulletin, const runtime::Id &attachment) {
    if (!shown_.empty() && shown_.front().sectionID() == bulletin.sectionID()) {
        if (factory_ && factory_->addBulletin(bulletin)) {
            shown_.push_back(bulletin);
            logger().info("Coalesced %@ into the shown long look", bulletin.publisherBulletinID());
            return true;
        }
    }
    if (!shown_.empty()) dismiss(kWUISDismissalReasonReplaced);
    show({bulletin}, attachment);
    return false;
}

// A list of one takes the coalescing path. Two or more replace the look whatever their section,
// and an empty list leaves it as it is.
void WUISLongLookContentHost::presentBulletins(const std::vector<bulletin::BBBulletinRequest> &bulletins) {
    if (bulletins.size() == 1) {
        presentBulletin(bulletins.front());
        return;
    }
    if (bulletins.empty()) return;
    if (!shown_.empty()) dismiss(kWUISDismissalReasonReplaced);
    show(bulletins);
}

// Needs a non-empty list, as the first bulletin picks the factory for all of them. Callers dismiss
// a shown look beforehand, since the plain-page paths here leave factory_ as they find it.
void WUISLongLookContentHost::show(const std::vector<bulletin::BBBulletinRequest> &bulletins, const runtime::Id &attachment) {
    const uint64_t generation = ++generation_;
    shown_ = bulletins;
    page_.reset();
    const bulletin::BBBulletinRequest &first = bulletins.front();
    runtime::Class *cls = factoryClassForSection(first.sectionID());
    if (!cls) {
        deliver(generation, WUISDefaultPrimaryPagePresentation(first));
        return;
    }
    auto made = std::dynamic_pointer_cast<WUISBulletinClientFactory>(cls->createInstance());
    // The cast is repeated on what the initializer returns, which may be null or another kind of
    // object; both end in the plain page.
    if (made)
        made = std::dynamic_pointer_cast<WUISBulletinClientFactory>(
            attachment ? made->initWithBulletinsAttachment(bulletins, attachment) : made->initWithBulletins(bulletins));
    if (!made) {
        logger().error("The factory %@ could not be made for %@", cls->name(), first.sectionID());
        deliver(generation, WUISDefaultPrimaryPagePresentation(first));
        return;
    }
    factory_ = made;
    // Set before the page is asked for, so a factory can already reach the host from inside that
    // call.
    factory_->setDelegate(shared_from_this());
    // The timer and the factory hold the host only weakly, so an unanswered page request does not
    // keep it alive.
    std::weak_ptr<WUISLongLookContentHost> weak = weak_from_this();
    // Armed before the request, because a factory may answer at once. The timer then finds page_
    // set and does nothing.
    armTimeout(generation, options_.primaryPageTimeout, false);
    factory_->primaryPagePresentationWithCompletion([weak, generation](std::shared_ptr<WUISPrimaryPagePresentation> page) {
        if (auto self = weak.lock()) self->deliver(generation, page);
    });
}

// Waits at most twice: first the host's own timeout, then once more if the factory asks for an
// extension above zero. With 5 seconds and an extension of 10, the factory hears that its page
// expires after about 15. The timer is not cancelled when a page arrives; it checks on firing
// whether its look is still waiting.
void WUISLongLookContentHost::armTimeout(uint64_t generation, double seconds, bool extended) {
    std::weak_ptr<WUISLongLookContentHost> weak = weak_from_this();
    // The factory's figure may be anything: one past the range waits a century.
    dispatch::Queue::main()->after(dispatch::waitOfSeconds(seconds), [weak, generation, extended] {
        auto self = weak.lock();
        if (!self || self->generation_ != generation || self->page_ || !self->factory_) return;
        auto factory = self->factory_;
        if (!extended) {
            const double more = factory->extendedPrimaryPagePresentationTimeout();
            if (more > 0) {
                self->armTimeout(generation, more, true);
                return;
            }
        }
        logger().info("The first page of %@ is late", factory->description());
        // The factory may deliver a page or have the look dismissed from inside this call, so the
        // conditions are tested again after it.
        factory->primaryPagePresentationWillExpire();
        // A factory that still gave nothing gets the plain page.
        if (self->generation_ == generation && !self->page_ && !self->shown_.empty())
            self->deliver(generation, WUISDefaultPrimaryPagePresentation(self->shown_.front()));
    });
}

// The one gate through which a page is shown. A page of an earlier look, a second page and a null
// page are all dropped; after a null one the timeout can still bring the plain page. page_ is set
// before the observer runs, so a delivery from within the observer is dropped too.
void WUISLongLookContentHost::deliver(uint64_t generation, const std::shared_ptr<WUISPrimaryPagePresentation> &page) {
    if (generation != generation_ || page_ || !page) return;
    page_ = page;
    logger().info("Showing the %@ page of %@", page->kind, shown_.empty() ? std::string() : shown_.front().sectionID());
    if (observer_) observer_(page);
}

// The host's state is emptied before the factory is told, so a factory that asks for dismissal
// again from its callback no longer matches factory_ and nothing recurses. Raising the generation
// disarms pending timers and pages. With nothing shown, no factory is called.
void WUISLongLookContentHost::dismiss(uint64_t reason) {
    auto factory = std::move(factory_);
    factory_.reset();
    page_.reset();
    shown_.clear();
    ++generation_;
    if (factory) factory->presentationDismissedForReason(reason);
}

// Answers at once from the text the "perform" request left. Typed "ok" becomes a dictionary with
// "text" set to "ok", under the user-response key; with no text waiting, done gets false and an
// empty value.
void WUISLongLookContentHost::bulletinClientFactoryRequestsTextInput(runtime::QFObject *,
                                                                    std::function<void(bool, const Value &)> done) {
    if (!done) return;
    if (!typedReply_) return done(false, Value());
    Value typed = Value::dictionary();
    typed.set("text", *typedReply_);
    Value info = Value::dictionary();
    info.set(bulletin::kBulletinUserResponseInfoKey, typed);
    done(true, info);
}

// Repeated calls keep the first observer. It is stored only once observing has begun, so a failed
// call can be tried again. Bulletins arrive on the main queue, where the timeouts run as well.
bool WUISLongLookContentHost::followNotificationServer() {
    if (serverObserver_) return true;
    auto observer = bulletin::BBObserver::create();
    observer->setObserverFeed(bulletin::kBBObserverFeedAlert);
    observer->setDelegate(shared_from_this());
    if (!observer->observeServerOnQueue(dispatch::Queue::main())) return false;
    serverObserver_ = observer;
    return true;
}

void WUISLongLookContentHost::observerAddBulletinForFeed(bulletin::BBObserver *, const bulletin::BBBulletinRequest &bulletin,
                                                         uint64_t) {
    // Sections no content plug-in takes stay with the quick look.
    if (!factoryClassForSection(bulletin.sectionID())) return;
    logger().notice("Presenting %@ of \"%s\" from the notification server", bulletin.publisherBulletinID(),
                    bulletin.sectionID());
    presentBulletin(bulletin);
}

// Matches on section and publisher ID together. Withdrawing any one bulletin of a coalesced look
// takes down the whole look, not just that entry.
void WUISLongLookContentHost::observerRemoveBulletinForFeed(bulletin::BBObserver *,
                                                            const bulletin::BBBulletinRequest &bulletin, uint64_t) {
    for (const auto &b : shown_)
        if (b.sectionID() == bulletin.sectionID() && b.publisherBulletinID() == bulletin.publisherBulletinID()) {
            logger().notice("%@ was withdrawn; its long look goes", bulletin.publisherBulletinID());
            // This clears shown_, the vector being walked, so the return has to follow directly.
            dismiss(kWUISDismissalReasonWithdrawn);
            return;
        }
}

// Only the factory now on show may end the look; a request from one already replaced is ignored.
void WUISLongLookContentHost::bulletinClientFactoryRequestsDismissal(runtime::QFObject *factory) {
    if (factory && factory == factory_.get()) dismiss(kWUISDismissalReasonUserDismissed);
}

}  // namespace platform::shell
