/*
 * Takes the app from launch to a running pass list, then turns URLs and test names into calls on
 * that list. An activating UI assertion is taken before launch finishes and given up when the pass
 * database is available or a time bound runs out, whichever comes first. The will-finish step has
 * to run before the did-finish step, which hands the assertion on and starts both ways of
 * releasing it. URL and test handling count on the did-finish step having built the list. Delayed
 * work holds weak references to the objects it drives. A second controller shows another
 * controller's view as a card.
 */
#include "notifications/passes/app/ttk_app_delegate.h"

#include <algorithm>

#include "platform/bundle/bundle.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/runtime/boxes.h"

namespace notifications {

using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::passes::TTKActivatingUIAssertion;
using platform::passes::TTKLibrary;
using platform::passes::TTKPassListViewController;
using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {

// The handle is built on the first call and shared by later ones; the language guarantees a single
// construction even if threads race to it.
const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.passes", "general");
    return h;
}

// The URL's path split as URL paths are: the leading "/" is a component of
// its own; empty components are dropped.
std::vector<std::string> pathComponents(const std::string &path) {
    // "/abc" gives "/" and "abc"; "//abc/" gives the same two, because the empty pieces around the
    // extra slashes are dropped.
    std::vector<std::string> out;
    size_t at = 0;
    // The root is added by hand because the loop below yields just the text between slashes and
    // would lose it.
    if (!path.empty() && path[0] == '/') {
        out.emplace_back("/");
        at = 1;
    }
    while (at < path.size()) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > at) out.push_back(path.substr(at, end - at));
        // Steps past the slash. When none is left, end is the path's size, so at becomes size + 1
        // and the loop stops.
        at = end + 1;
    }
    return out;
}

// Accepts the value as a number or as decimal text, and gives 0 when it is neither or the options
// are not a dictionary. Text is read up to its first non-digit, so "12abc" gives 12; text beyond
// the 64-bit range is clamped to its limit.
int64_t integerOption(const Id &options, const char *key) {
    auto dictionary = platform::runtime::cast<platform::runtime::QFDictionary>(options);
    auto number = dictionary ? platform::runtime::cast<platform::runtime::QFNumber>(dictionary->objectForKey(key)) : nullptr;
    if (number) return number->integerValue();
    auto text = dictionary ? platform::runtime::cast<platform::runtime::QFString>(dictionary->objectForKey(key)) : nullptr;
    return text ? std::strtoll(text->string().c_str(), nullptr, 10) : 0;
}

// The raw Info.plist name goes into the localised lookup as its value argument, and is empty if
// the key is missing or not a string. Without a bundle the result is an empty title for the list.
std::string displayName() {
    auto bundle = platform::bundle::Bundle::bundleWithPath(mainBundlePath());
    if (!bundle) return {};
    const platform::Value *name = bundle->objectForInfoDictionaryKey("CFBundleDisplayName");
    const std::string unlocalised = name && name->asString() ? *name->asString() : std::string();
    return bundle->localizedStringForKeyValueTable("CFBundleDisplayName", unlocalised, platform::bundle::kInfoPlistStringsTable);
}

}  // namespace

std::chrono::milliseconds activatingUIAssertionTimeout() {
    platform::Value v = platform::prefs::copyValue(kTicketFolderAppPreferencesDomain, kActivatingUIAssertionTimeoutKey);
    // Only numbers strictly between 0 and 86400 seconds count; zero, negative values, NaN and
    // other types fall through to the default. The upper limit also keeps the conversion well
    // inside int64. 2.5 becomes 2500 ms, and fractions of a millisecond are cut off.
    if (v.isNumber() && v.realValue() > 0 && v.realValue() < 86400)
        return std::chrono::milliseconds(static_cast<int64_t>(v.realValue() * 1000));
    // Seconds convert to milliseconds without loss, so the default is returned as 30000 ms.
    return kDefaultActivatingUIAssertionTimeout;
}

// The strings are the names under which the runtime finds these methods. They must keep their
// spelling, with one colon for each argument, even if the C++ method is renamed.
PLATFORM_RUNTIME_REGISTER(TTKAppDelegate) {
    c.method<&TTKAppDelegate::init>("init");
    c.method<&TTKAppDelegate::applicationWillFinishLaunchingWithOptions>("application:willFinishLaunchingWithOptions:");
    c.method<&TTKAppDelegate::applicationDidFinishLaunchingWithOptions>("application:didFinishLaunchingWithOptions:");
    c.method<&TTKAppDelegate::applicationWillResignActive>("applicationWillResignActive:");
    c.method<&TTKAppDelegate::applicationDidEnterBackground>("applicationDidEnterBackground:");
    c.method<&TTKAppDelegate::applicationWillEnterForeground>("applicationWillEnterForeground:");
    c.method<&TTKAppDelegate::applicationDidBecomeActive>("applicationDidBecomeActive:");
    c.method<&TTKAppDelegate::applicationWillTerminate>("applicationWillTerminate:");
    c.method<&TTKAppDelegate::applicationOpenURLSourceApplicationAnnotation>(
        "application:openURL:sourceApplication:annotation:");
    c.method<&TTKAppDelegate::_runScrollMainViewTestWithApplicationOptionsPrepFirst>(
        "_runScrollMainViewTestWithApplication:options:prepFirst:");
    c.method<&TTKAppDelegate::_runGoIntoCardTestWithApplicationOptions>("_runGoIntoCardTestWithApplication:options:");
    c.method<&TTKAppDelegate::_runCloseCardTestWithApplicationOptions>("_runCloseCardTestWithApplication:options:");
    c.method<&TTKAppDelegate::_runExtendedLaunchTestWithApplicationOptions>(
        "_runExtendedLaunchTestWithApplication:options:");
    c.method<&TTKAppDelegate::applicationRunTestOptions>("application:runTest:options:");
    c.property<&TTKAppDelegate::window, &TTKAppDelegate::setWindow>("window");
    c.property<&TTKAppDelegate::navigationController, &TTKAppDelegate::setNavigationController>("navigationController");
    c.property<&TTKAppDelegate::passListViewController, &TTKAppDelegate::setPassListViewController>(
        "passListViewController");
    c.property<&TTKAppDelegate::showingBarcode, &TTKAppDelegate::setShowingBarcode>("showingBarcode");
}

// Made this early so that it already exists when applicationDidFinishLaunchingWithOptions passes
// it to the list. Without it, releaseActivatingUIAssertion would have nothing to release and would
// return at once.
bool TTKAppDelegate::applicationWillFinishLaunchingWithOptions(const Id &, const Id &) {
    activatingUIAssertion_ = std::make_shared<TTKActivatingUIAssertion>([] {});
    return true;
}

bool TTKAppDelegate::applicationDidFinishLaunchingWithOptions(const Id &application, const Id &options) {
    window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window_->setBackgroundColor(UIColor::blackColor());
    auto list = make<TTKPassListViewController>(TTKPassListViewController::runtimeClass(), "initWithNibName:bundle:"_sel,
                                                std::string(), Id());
    // The list is given the very object the delegate holds, so both refer to one assertion.
    list->setActivatingUIAssertion(activatingUIAssertion_);
    list->setTitle(displayName());
    // An application object of another class gets no snapshot delegate, and the launch goes on.
    if (auto app = platform::runtime::cast<KUICApplication>(application)) app->setSnapshotDelegate(list);
    passList_ = list;
    navigationController_ = make<KUICNavigationController>(KUICNavigationController::runtimeClass(),
                                                           "initWithRootViewController:"_sel,
                                                           std::static_pointer_cast<UIViewController>(list));
    // The root controller is set before the window is shown, so the window has its content from
    // the start.
    window_->setRootViewController(navigationController_);
    window_->makeKeyAndVisible();

    // The two callbacks below may still be pending when the delegate goes away; a weak pointer
    // keeps them from prolonging its life.
    std::weak_ptr<TTKAppDelegate> weak = selfOf(this);
    TTKLibrary::sharedInstance()->boostDaemonUntilPassDBAvailable([weak] {
        // The hop to the main queue puts this release on the same queue as the timer's, so the
        // check and the clearing of the pointer in releaseActivatingUIAssertion cannot interleave.
        platform::dispatch::Queue::main()->async([weak] {
            if (auto self = weak.lock()) self->releaseActivatingUIAssertion(false);
        });
    });
    // A store that never becomes available must not hold the assertion for ever.
    platform::dispatch::Queue::main()->after(activatingUIAssertionTimeout(), [weak] {
        // The timer is not cancelled when the database arrives first; it then finds the pointer
        // cleared and does nothing.
        if (auto self = weak.lock()) self->releaseActivatingUIAssertion(true);
    });
    logger().notice("Notice: Application launched with launch options: %@", options);
    return true;
}

// Reached from both the database callback and the timer, and effective once. With the 30 s default
// and a database ready after 3 s, the first call releases and clears the pointer, and the call at
// 30 s returns at the null check without logging a timeout.
void TTKAppDelegate::releaseActivatingUIAssertion(bool timedOut) {
    if (!activatingUIAssertion_) return;
    if (timedOut)
        logger().error("Error: The pass database did not become available in %lld s; releasing the activating UI assertion",
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(activatingUIAssertionTimeout()).count()));
    else
        logger().notice("Notice: The pass database is available; releasing the activating UI assertion");
    // Released explicitly because the list was handed the same object: dropping this pointer alone
    // need not destroy it.
    activatingUIAssertion_->releaseUsage();
    activatingUIAssertion_ = nullptr;
}

bool TTKAppDelegate::applicationOpenURLSourceApplicationAnnotation(const Id &, const Id &urlObject, const std::string &,
                                                                   const Id &) {
    auto url = platform::runtime::cast<QFURL>(urlObject);
    logger().notice("Notice: Application received url: %@", urlObject);
    if (!url) return false;
    const std::string scheme = url->scheme(), host = url->host(), path = url->path();
    logger().notice("Notice: URL scheme is %@, path is %@", scheme, path);
    if (scheme == "ticketfolderapp") {
        // The path needs its slash and at least one more character: "/" has size 1 and is refused,
        // "/a" names the pass "a". A URL of this scheme that is not understood is logged and still
        // reported as handled.
        const bool known = host == "bulletin" || host == "pass" || host == "baltor";
        if (!known || path.size() < 2) {
            platform::log::syslog(platform::log::kPriorityNotice, "Didn't understand URL %@", urlObject);
            return true;
        }
        // Only the leading slash is cut, so "/a/b" names the pass "a/b". The other scheme splits
        // its path at each slash instead.
        const std::string uniqueID = path.substr(1);
        // A bulletin asks the list to show what changed in the pass; the other two hosts pass
        // false for that argument.
        if (host == "bulletin") {
            logger().notice("Notice: Handling bulletin with pass ID %@", uniqueID);
            passList_->selectCardWithUniqueIDShowDiffAnimated(uniqueID, true, false);
        } else {
            // "pass" and "baltor" differ in the logged text alone and make the same call below.
            logger().notice(host == "pass" ? "Notice: Handling regular pass with pass ID %@"
                                           : "Notice: Entering quick pay UI with pass ID %@",
                            uniqueID);
            passList_->selectCardWithUniqueIDShowDiffAnimated(uniqueID, false, false);
        }
        return true;
    }
    if (scheme == "cratel") {
        if (host == "card") {
            const auto components = pathComponents(path);
            // For a path with a leading slash, component 0 is "/", component 1 the pass ID and
            // component 2 an action. "/abc" therefore has two components and opens the pass; a
            // path with any count other than two or three selects nothing.
            if (components.size() == 2) {
                logger().notice("Notice: Handling regular pass with pass ID %@", components[1]);
                passList_->selectCardWithUniqueIDShowDiffAnimated(components[1], false, false);
            } else if (components.size() == 3) {
                logger().notice("Notice: Handling action %@ for pass ID %@", components[2], components[1]);
                // Any other action is logged above and selects no card, not even the pass it
                // names.
                if (components[2] == "persistent_emulation")
                    passList_->selectCardWithUniqueIDShowDiffShowServiceModeAnimated(components[1], false, true, false);
            }
        } else if (host == "passlist") {
            // The empty optional stands for no card; the CloseCard test passes it in the same way
            // to close one.
            passList_->selectCardWithUniqueIDShowDiffShowServiceModeAnimated(std::nullopt, false, false, false);
        }
        return false;
    }
    return false;
}

// True means that the name was recognised, not that the test has run: the runners finish later
// through callbacks, and some return early if the application object has the wrong class.
bool TTKAppDelegate::applicationRunTestOptions(const Id &application, const std::string &name, const Id &options) {
    // Outside the harness no test drives the app.
    if (!UIApplication::_testHooksEnabled()) {
        logger().notice("Notice: Not running test %@: the test hooks are off", name);
        return false;
    }
    // Both names share one runner, and the last argument tells it whether to scroll the list
    // through once beforehand.
    if (name == "ScrollMainView" || name == "ScrollMainViewPrepFirst")
        _runScrollMainViewTestWithApplicationOptionsPrepFirst(application, options, name == "ScrollMainViewPrepFirst");
    else if (name == "GoIntoCard")
        _runGoIntoCardTestWithApplicationOptions(application, options);
    else if (name == "CloseCard")
        _runCloseCardTestWithApplicationOptions(application, options);
    else if (name == "ExtendedLaunch")
        _runExtendedLaunchTestWithApplicationOptions(application, options);
    else
        return false;
    return true;
}

// Without preparation the measured scroll starts at once. With it, the runner waits 2 s, scrolls
// to the end, waits 1 s, scrolls back to the top and waits another second, so measuring starts
// about 4 s after the call, at the top again.
void TTKAppDelegate::_runScrollMainViewTestWithApplicationOptionsPrepFirst(const Id &, const Id &options,
                                                                           bool prepFirst) {
    // A missing or unreadable option arrives as 0 and is passed on unchanged.
    const int64_t iterations = integerOption(options, "iterations");
    const int64_t offset = integerOption(options, "offset");
    auto collection = passList_->passCollectionView();
    if (!prepFirst) return collection->performScrollTestIterationsDelta("ScrollMainView", iterations, offset);
    std::weak_ptr<platform::passes::TTKPassCollectionView> weak = collection;
    auto main = platform::dispatch::Queue::main();
    // The queue is captured by value so that the nested steps can schedule their successors after
    // this method has returned.
    main->after(std::chrono::seconds(2), [weak, main, iterations, offset] {
        auto view = weak.lock();
        if (!view) return;
        // Content shorter than the screen has its end at the top.
        const CGFloat end = std::max<CGFloat>(0, view->contentSize().height - UIScreen::mainScreen()->bounds().size.height);
        // Content 2000 points high on a screen of 800 ends at offset 1200; content 500 high gives
        // max(0, -300), which is 0.
        view->setContentOffsetAnimated({0, end}, true);
        main->after(std::chrono::seconds(1), [weak, main, iterations, offset] {
            // Each step locks the view afresh. If the view has gone, the chain stops there and the
            // measured scroll is not started.
            auto view = weak.lock();
            if (!view) return;
            view->setContentOffsetAnimated({0, 0}, true);
            main->after(std::chrono::seconds(1), [weak, iterations, offset] {
                if (auto view = weak.lock())
                    view->performScrollTestIterationsDelta("ScrollMainViewPrepFirst", iterations, offset);
            });
        });
    });
}

// The test is started before the card is selected, so the animated opening falls inside the
// measured span.
void TTKAppDelegate::_runGoIntoCardTestWithApplicationOptions(const Id &application, const Id &) {
    auto app = platform::runtime::cast<UIApplication>(application);
    if (!app) return;
    app->startedTest("GoIntoCard");
    passList_->selectCardWithUniqueIDShowDiffAnimated(std::string(kTTKTestCardUniqueID), false, true);
    std::weak_ptr<TTKPassListViewController> list = passList_;
    // The teardown block deselects the card, so that the test does not leave it open behind it.
    app->finishedTestWaitForCommitExtraResultsWithTeardownBlock("GoIntoCard", true, nullptr, [list] {
        if (auto l = list.lock()) l->selectCardWithUniqueIDShowDiffAnimated(std::nullopt, false, true);
    });
}

void TTKAppDelegate::_runCloseCardTestWithApplicationOptions(const Id &application, const Id &) {
    auto app = platform::runtime::cast<UIApplication>(application);
    if (!app) return;
    // The card is opened without animation and before startedTest, which keeps the opening out of
    // the measurement.
    passList_->selectCardWithUniqueIDShowDiffAnimated(std::string(kTTKTestCardUniqueID), false, false);
    std::weak_ptr<TTKPassListViewController> list = passList_;
    std::weak_ptr<UIApplication> weakApp = app;
    // A second of the main run loop, then the measured close.
    platform::dispatch::Queue::main()->after(std::chrono::seconds(1), [list, weakApp] {
        auto l = list.lock();
        auto a = weakApp.lock();
        // Checked before startedTest, so a test is not started that could no longer be finished.
        if (!l || !a) return;
        a->startedTest("CloseCard");
        l->selectCardWithUniqueIDShowDiffAnimated(std::nullopt, false, true);
        a->finishedTestWaitForCommitExtraResults("CloseCard", true, nullptr);
    });
}

void TTKAppDelegate::_runExtendedLaunchTestWithApplicationOptions(const Id &application, const Id &) {
    auto app = platform::runtime::cast<UIApplication>(application);
    if (!app) return;
    // Started before the block is handed over, so the start comes first even if the passes are
    // already loaded and the block runs at once.
    app->startedTest("ExtendedLaunch");
    std::weak_ptr<UIApplication> weakApp = app;
    passList_->performWorkWhenPassesHaveLoaded([weakApp] {
        if (auto a = weakApp.lock()) a->finishedTestWaitForCommitExtraResults("ExtendedLaunch", false, nullptr);
    });
}

// ---- the harness controller ----

PLATFORM_RUNTIME_REGISTER(TTKMockMessageConversationViewController) {
    c.method<&TTKMockMessageConversationViewController::initWithChildViewController>("initWithChildViewController:");
    c.method<&TTKMockMessageConversationViewController::loadView>("loadView");
    // Registered with a getter alone; the child is set in the initialiser and stays the same
    // afterwards.
    c.property<&TTKMockMessageConversationViewController::childViewController>("childViewController");
}

// A null child is allowed: the controller then has no child, and loadView builds the scroll view
// without a card.
Id TTKMockMessageConversationViewController::initWithChildViewController(const std::shared_ptr<UIViewController> &child) {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    if (child) {
        addChildViewController(child);
        child_ = child;
        // Sent after the child has been added, with this controller as its new parent.
        send<void(Id)>(child, "didMoveToParentViewController:"_sel, self);
    }
    return self;
}

// Builds the tree from the outside in, scroll view, content view, card, and collects the
// constraints on the way. They are activated together at the end, when the views they relate
// already share an ancestor.
void TTKMockMessageConversationViewController::loadView() {
    const CGRect screen = UIScreen::mainScreen()->bounds();
    auto scrollView = make<UIScrollView>(UIScrollView::runtimeClass(), "initWithFrame:"_sel, screen);
    auto contentView = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    scrollView->addSubview(contentView);
    std::vector<Id> constraints;
    // Reads as a.attrA = multiplier * b.attrB + constant. A multiplier of 0 leaves just the
    // constant, so the card's width is 0 * content width + 106 = 106.
    auto pin = [&](const Id &a, int64_t attrA, const Id &b, int64_t attrB, CGFloat multiplier, CGFloat constant) {
        constraints.push_back(UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
            a, attrA, 0, b, attrB, multiplier, constant));
    };
    // The content is as wide as the scroll view, centred on it, from its top.
    pin(contentView, UILayoutAttributeWidth, scrollView, UILayoutAttributeWidth, 1, 0);
    pin(contentView, UILayoutAttributeLeft, scrollView, UILayoutAttributeLeft, 0, 0);
    pin(contentView, UILayoutAttributeTop, scrollView, UILayoutAttributeTop, 0, 0);
    pin(contentView, UILayoutAttributeHeight, scrollView, UILayoutAttributeHeight, 1, 0);
    if (child_) {
        auto childView = child_->view();
        childView->layer()->setCornerRadius(9);
        // The corner radius alone does not cut off subviews; clipping makes the child's content
        // follow the rounded corners.
        childView->setClipsToBounds(true);
        contentView->addSubview(childView);
        // 30 points from the top, 106 wide, flush with the right edge.
        pin(childView, UILayoutAttributeTop, contentView, UILayoutAttributeTop, 0, 30);
        pin(childView, UILayoutAttributeWidth, contentView, UILayoutAttributeWidth, 0, 106);
        pin(childView, UILayoutAttributeRight, contentView, UILayoutAttributeWidth, 1, 0);
    }
    UILayoutConstraint::activateConstraints(arrayOf(constraints));
    setView(scrollView);
}

void registerTicketFolderAppClasses() {
    platform::passes::registerPassListClasses();
    // The loop is there for the effect of calling runtimeClass(); the values are discarded. A
    // class added to this file has to be added to the list too.
    for (auto cls : {TTKAppDelegate::runtimeClass(), TTKMockMessageConversationViewController::runtimeClass()}) (void)cls;
}

}  // namespace notifications
