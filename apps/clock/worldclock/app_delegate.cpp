/*
 * Builds the window and the stack of list and city page at launch, then moves that same stack for
 * opened URLs, snapshot requests and scripted tests, through popToList and pushCity. The selected
 * city is read from preferences on first need, held in memory and stored again when the app enters
 * the background. The handoff activity is created, made current, resigned and invalidated in
 * blocks on one serial queue, so those calls take effect in the order they were queued. The
 * navigation delegate publishes the screen shown last as an observable value, which the city
 * detail test waits on to follow its own navigation.
 */
#include "apps/clock/worldclock/app_delegate.h"

#include <cmath>

#include "apps/clock/shared/logging.h"
#include "apps/clock/worldclock/city_list_manager.h"
#include "apps/clock/worldclock/city_view_controller.h"
#include "apps/clock/worldclock/colors.h"
#include "apps/clock/worldclock/list_view_controller.h"
#include "apps/clock/worldclock/ui_sequence.h"
#include "platform/base/format.h"
#include "platform/prefs/prefs.h"
#include "platform/runtime/calendar.h"
#include "platform/runtime/key_value.h"

namespace apps {

using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::Value;
using platform::runtime::cast;
using platform::worldclock::WorldClockCity;

namespace {
const platform::log::Handle &appLog() { return TTALogForCategory(TTALoggingCategoryCityClocksApp); }
constexpr const char *kLaunchOptionsURLKey = "UIApplicationLaunchOptionsURLKey";
constexpr const char *kPPTGenericErrorDomain = "kPPTGenericErrorDomain";

// An animated scroll runs as an animation of the bounds' origin.
bool isScrollAnimating(const std::shared_ptr<UIScrollView> &view) {
    // rfind with position 0 can match only at the start, so this is a prefix test: "bounds" and
    // "bounds.origin" both count as a scroll, "sublayer.bounds" does not.
    for (auto &[key, animation] : view->layer()->animationList())
        if (key.rfind("bounds", 0) == 0) return true;
    return false;
}

// A missing dictionary, a missing key and a value that is not a number all give 0, so a caller
// cannot tell an absent option from an explicit 0.
int64_t integerOption(const Id &options, const char *key) {
    auto dict = cast<platform::runtime::QFDictionary>(options);
    auto number = dict ? cast<platform::runtime::QFNumber>(dict->objectForKey(key)) : nullptr;
    return number ? number->integerValue() : 0;
}
}  // namespace

std::shared_ptr<WorldClockCity> TWCSelectedCityFromValue(const Value &value) {
    std::optional<int64_t> id = value.asInt();
    // A real is accepted when it holds a whole number: 5.0 becomes 5, while 5.5, NaN and infinity
    // leave the id empty. The 1e9 bound is tested before the cast, because converting a double
    // beyond the range of int64_t is undefined.
    if (!id && value.isReal()) {
        double d = *value.asReal();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e9) id = static_cast<int64_t>(d);
    }
    if (!id) return nullptr;
    return WorldClockCity::cityWithALCityIdentifier(*id);
}

// ---- the navigation delegate ----

PLATFORM_RUNTIME_REGISTER(TWCNavigationControllerDelegate) {
    c.method<&TWCNavigationControllerDelegate::init>("init");
    c.property<&TWCNavigationControllerDelegate::displayedViewController,
               &TWCNavigationControllerDelegate::setDisplayedViewController>("displayedViewController");
    c.method<&TWCNavigationControllerDelegate::navigationControllerDidShowViewControllerAnimated>(
        "navigationController:didShowViewController:animated:");
    c.conformsTo("UINavigationControllerDelegate");
}

// The assignment has to stay between the two notifications, since key-value observers are told of
// the change through them. The city detail test waits on this key; a write to the field alone
// would pass it by.
void TWCNavigationControllerDelegate::setDisplayedViewController(const Id &controller) {
    platform::runtime::willChangeValueForKey(this, "displayedViewController");
    _displayedViewController = controller;
    platform::runtime::didChangeValueForKey(this, "displayedViewController");
}

void TWCNavigationControllerDelegate::navigationControllerDidShowViewControllerAnimated(const Id &, const Id &controller,
                                                                                       bool) {
    setDisplayedViewController(controller);
}

// ---- the application delegate ----

PLATFORM_RUNTIME_REGISTER(CityClocksAppAppDelegate) {
    using C = CityClocksAppAppDelegate;
    c.method<&C::init>("init");
    c.property<&C::selectedCity, &C::setSelectedCity>("selectedCity");
    c.property<&C::navigationController>("navigationController");
    c.property<&C::navigationDelegate>("navigationDelegate");
    c.method<&C::applicationDidFinishLaunchingWithOptions>("application:didFinishLaunchingWithOptions:");
    c.method<&C::applicationOpenURLSourceApplicationAnnotation>("application:openURL:sourceApplication:annotation:");
    c.method<&C::applicationDidEnterBackground>("applicationDidEnterBackground:");
    c.method<&C::applicationWillEnterForeground>("applicationWillEnterForeground:");
    c.method<&C::applicationDidBecomeActive>("applicationDidBecomeActive:");
    c.method<&C::applicationWillResignActive>("applicationWillResignActive:");
    c.method<&C::applicationWillTerminate>("applicationWillTerminate:");
    c.classMethod<&C::urlIsList>("urlIsList:");
    c.classMethod<&C::urlIsId>("urlIsId:");
    c.classMethod<&C::cityFromUrl>("cityFromUrl:");
    c.method<&C::prepareForSnapshotCompletion>("prepareForSnapshot:completion:");
    c.method<&C::_showingGlanceableUI>("_showingGlanceableUI");
    c.method<&C::_dateOfNextHour>("_dateOfNextHour");
    c.method<&C::_createUserActivity>("_createUserActivity");
    c.method<&C::_setUserActivityCurrent>("_setUserActivityCurrent:");
    c.method<&C::_invalidateUserActivity>("_invalidateUserActivity");
    c.method<&C::applicationRunTestOptions>("application:runTest:options:");
    c.method<&C::_runScrollWorldClockListWithNameOptions>("_runScrollWorldClockListWithName:options:");
    c.method<&C::_runScrollCityDetailWithNameOptions>("_runScrollCityDetailWithName:options:");
    c.method<&C::_testingTableView>("_testingTableView");
    c.ivar<&C::_mainAppWindow>("_mainAppWindow");
    c.ivar<&C::_navigationController>("_navigationController");
    c.ivar<&C::_userActivity>("_userActivity");
    c.ivar<&C::_selectedCity>("_selectedCity");
    c.ivar<&C::_navigationDelegate>("_navigationDelegate");
    c.conformsTo("KUICSnapshotDelegate");
    c.conformsTo("KUICApplicationDelegate");
}

// Null when no application exists yet, or when its delegate is of another class, so callers have
// to check.
std::shared_ptr<CityClocksAppAppDelegate> CityClocksAppAppDelegate::current() {
    auto app = UIApplication::sharedApplication();
    return app ? cast<CityClocksAppAppDelegate>(app->delegate()) : nullptr;
}

// Loads the stored city on first need and keeps it. An unusable stored value leaves the field
// null, so the next call reads the preferences and logs the error again.
std::shared_ptr<WorldClockCity> CityClocksAppAppDelegate::selectedCity() {
    if (!_selectedCity) {
        Value stored = platform::prefs::copyValue(kCityClocksAppDomain, kSelectedCityKey);
        if (!stored.isNull()) {
            _selectedCity = TWCSelectedCityFromValue(stored);
            if (!_selectedCity) appLog().error("Ignoring unusable selected city %@", stored);
        }
    }
    return _selectedCity;
}

// Clearing and setting work differently. A null city removes the stored value at once, because
// selectedCity() would otherwise read the old one back as soon as the field is empty. A new city
// changes only the field; applicationDidEnterBackground writes it out.
void CityClocksAppAppDelegate::setSelectedCity(const std::shared_ptr<WorldClockCity> &city) {
    if (!city) {
        platform::prefs::removeValue(kCityClocksAppDomain, kSelectedCityKey);
        _selectedCity.reset();
        return;
    }
    if (_selectedCity && _selectedCity->isEqual(*city)) return;
    _selectedCity = city;
}

void CityClocksAppAppDelegate::applicationDidEnterBackground(const Id &) {
    if (!_selectedCity) {
        platform::prefs::removeValue(kCityClocksAppDomain, kSelectedCityKey);
    } else {
        // The identifier alone is stored, as an integer, which is the form
        // TWCSelectedCityFromValue turns back into a city.
        platform::prefs::setValue(kCityClocksAppDomain, kSelectedCityKey, Value(_selectedCity->identifier()));
    }
    // Written through at once, since a process in the background can be ended without another
    // callback.
    platform::prefs::synchronize(kCityClocksAppDomain);
}

// The first page is chosen in steps. Without a URL it is the remembered city, and with an "id" URL
// the city named there. Any other URL leaves the city null, to be filled from the list below. The
// answer is false in one case: an "id" URL that names no city. Even then the window and stack are
// built in full.
bool CityClocksAppAppDelegate::applicationDidFinishLaunchingWithOptions(const Id &application, const Id &options) {
    _mainAppWindow = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    _mainAppWindow->setBackgroundColor(worldClockBackgroundColor());
    auto dict = cast<platform::runtime::QFDictionary>(options);
    auto url = dict ? cast<QFURL>(dict->objectForKey(kLaunchOptionsURLKey)) : nullptr;
    bool answer = true;
    std::shared_ptr<WorldClockCity> city;
    if (!url) {
        city = selectedCity();
    } else if (urlIsId(url)) {
        city = cityFromUrl(url);
        if (!city) answer = false;
    }
    auto manager = TWCCityListManager::sharedInstance();
    // A city outside the user's list gives way to the first one listed: with A, B and C in the
    // list, a URL for D opens A, and the answer stays true. An empty list leaves the city null,
    // and the stack then holds the list page alone.
    if (!city || !manager->isCityInList(city)) {
        const auto &cities = manager->cities();
        city = cities.empty() ? nullptr : cities.front();
    }
    // The list page has to come first. popToList returns to the root of the stack, and
    // _testingTableView expects to find the list in its front element.
    std::vector<Id> controllers;
    controllers.push_back(make<WorldClockListViewController>(WorldClockListViewController::runtimeClass(), "init"_sel));
    if (city)
        controllers.push_back(make<WorldClockCityViewController>(WorldClockCityViewController::runtimeClass(),
                                                                 "initWithCity:"_sel, city));
    _navigationController = make<KUICNavigationController>(KUICNavigationController::runtimeClass(), "init"_sel);
    _navigationController->setViewControllers(arrayOf(std::move(controllers)));
    _navigationController->setNavigationBarHidden(true);
    // Kept in a field because the city detail test uses it as the root object of its sequence. It
    // is attached before the window becomes visible, so that screens reported from then on are
    // recorded.
    _navigationDelegate = make<TWCNavigationControllerDelegate>(TWCNavigationControllerDelegate::runtimeClass(), "init"_sel);
    _navigationController->setDelegate(_navigationDelegate);
    _mainAppWindow->setRootViewController(_navigationController);
    _mainAppWindow->makeKeyAndVisible();
    if (auto app = cast<KUICApplication>(application)) app->setSnapshotDelegate(shared_from_this());
    // Queued during launch, ahead of any later request to make the activity current. On the serial
    // queue that request then finds the activity in place.
    _createUserActivity();
    return answer;
}

// Done without animation, so that a caller can push a page or read the stack straight afterwards.
// Before launch has built the controller this does nothing.
void CityClocksAppAppDelegate::popToList() {
    if (_navigationController) _navigationController->popToRootViewControllerAnimated(false);
}

// Popping first keeps the stack at the list plus one page: list, A becomes list, then list, B.
// Without it every opened URL would add another page. If no page can be made, the list is left
// showing.
void CityClocksAppAppDelegate::pushCity(const std::shared_ptr<WorldClockCity> &city) {
    popToList();
    auto page = make<WorldClockCityViewController>(WorldClockCityViewController::runtimeClass(), "initWithCity:"_sel, city);
    if (page && _navigationController) _navigationController->pushViewControllerAnimated(page, false);
}

// Both forms need the exact scheme, which is checked here because urlIsList and urlIsId look at
// the host alone. The city from an "id" URL is pushed without consulting the city list, unlike at
// launch.
bool CityClocksAppAppDelegate::applicationOpenURLSourceApplicationAnnotation(const Id &, const Id &object,
                                                                            const std::string &, const Id &) {
    auto url = cast<QFURL>(object);
    if (url && url->scheme() == kCityClocksAppURLScheme && urlIsList(url)) {
        appLog().notice("Application opening to URL for city list");
        // With a single page the list is already at the top, so there is nothing to pop; the URL
        // still counts as opened.
        if (_navigationController && _navigationController->stack().size() > 1) {
            appLog().notice("Application popping to root view controller (list)");
            popToList();
        }
        return true;
    }
    if (url && url->scheme() == kCityClocksAppURLScheme && urlIsId(url)) {
        auto city = cityFromUrl(url);
        appLog().notice("Application opening to URL for city = %@",
                        city ? city->unlocalizedCityName() : std::string("(null)"));
        if (city) {
            appLog().notice("Application popping to root and pushing VC for city = %@", city->unlocalizedCityName());
            pushCity(city);
            return true;
        }
    }
    // Reached by an object that is not a URL, another scheme, another host, and an "id" URL whose
    // path names no city. The navigation stack is untouched in all of these.
    appLog().error("Application failed to open URL = %@", url ? url->absoluteString() : std::string("(null)"));
    return false;
}

bool CityClocksAppAppDelegate::urlIsList(const Id &object) {
    auto url = cast<QFURL>(object);
    return url && url->host() == "list";
}

bool CityClocksAppAppDelegate::urlIsId(const Id &object) {
    auto url = cast<QFURL>(object);
    return url && url->host() == "id";
}

std::shared_ptr<WorldClockCity> CityClocksAppAppDelegate::cityFromUrl(const Id &object) {
    auto url = cast<QFURL>(object);
    const std::string path = url ? url->path() : std::string();
    // The path keeps its leading slash, so "/" has size 1 and holds no identifier, while "/42"
    // leaves "42" once the slash is cut off.
    if (path.size() < 2) return nullptr;
    // Outside input: only a short decimal, looked up as an almanac identifier.
    const std::string digits = path.substr(1);
    // The length is checked before any arithmetic. Nine digits reach at most 999999999, so the sum
    // below cannot overflow int64_t.
    if (digits.size() > kCityClocksAppMaxURLCityDigits) return nullptr;
    int64_t id = 0;
    // Works from the left: "042" goes 0, 4, 42, so leading zeros do no harm. A sign, a space or a
    // second slash rejects the whole path instead of ending the number early.
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return nullptr;
        id = id * 10 + (ch - '0');
    }
    return WorldClockCity::cityWithALCityIdentifier(id);
}

// True while the visible screen is a city page. The list, any other kind of screen and a
// controller not yet built all give false.
bool CityClocksAppAppDelegate::_showingGlanceableUI() const {
    return _navigationController && cast<WorldClockCityViewController>(_navigationController->visibleViewController());
}

// Seconds are left unset, so 14:25:40 gives 15:25:00. At 23:25 the hour part becomes 24, and
// turning that into the next day is left to the calendar.
Id CityClocksAppAppDelegate::_dateOfNextHour() const {
    auto calendar = platform::runtime::QFCalendar::currentCalendar();
    auto now = std::make_shared<platform::runtime::QFDate>(platform::dispatch::currentDateSinceReferenceDate());
    auto parts = calendar->componentsFromDate(now);
    // When the calendar cannot split or rebuild the date, the present moment is returned, so the
    // snapshot context still gets a date.
    if (!parts) return now;
    auto next = std::make_shared<platform::runtime::QFDateComponents>();
    next->setEra(parts->era());
    next->setYear(parts->year());
    next->setMonth(parts->month());
    next->setDay(parts->day());
    next->setHour(parts->hour() + 1);
    next->setMinute(parts->minute());
    Id date = calendar->dateFromComponents(next);
    return date ? date : Id(now);
}

// The order matters: navigation comes first, then the preparation of whatever page is visible,
// then the report. Preparing before the push would reach the page being replaced.
void CityClocksAppAppDelegate::prepareForSnapshotCompletion(bool returnToGlanceable,
                                                            const std::function<void(Id)> &completion) {
    appLog().notice("Application preparing for a snapshot...");
    bool showing = _showingGlanceableUI();
    if (returnToGlanceable) {
        auto manager = TWCCityListManager::sharedInstance();
        if (!showing && !manager->cities().empty()) {
            auto city = selectedCity();
            // The same choice as at launch: the remembered city if it is still in the list, else
            // the first one. front() is valid because the list was found not to be empty just
            // above.
            if (!city || !manager->isCityInList(city)) city = manager->cities().front();
            appLog().notice("Application popping to root VC and pushing city detail VC");
            pushCity(city);
            showing = true;
        }
        appLog().notice("Application attempted to return to primary UI (city detail). Success=%d", int(showing));
    }
    // The controller is asked again here, because pushCity may have changed the visible page. A
    // page that does not implement TTASnapshotPreparation is passed over.
    if (_navigationController)
        if (Id visible = _navigationController->visibleViewController())
            if (auto *preparing = dynamic_cast<TTASnapshotPreparation *>(visible.get())) preparing->prepareForSnapshot();
    auto context = KUICSnapshotContext::snapshotContextWithStaleDateUserInfoAtGlanceableUI(_dateOfNextHour(), nullptr,
                                                                                          showing);
    appLog().notice("Application is prepared for a snapshot and reporting back this context: %@", Id(context));
    if (completion) completion(context);
}

// ---- the handoff activity ----

std::shared_ptr<platform::dispatch::Queue> CityClocksAppAppDelegate::activityQueue() {
    // Serial, so that a current or resign call never races the creation.
    if (!_activityQueue)
        _activityQueue = platform::dispatch::Queue::createSerial("com.ovrin.CityClocksApp.activity");
    return _activityQueue;
}

// The activity call is queued and returns at once, so becoming active does not wait for the
// activity to be created.
void CityClocksAppAppDelegate::applicationDidBecomeActive(const Id &) {
    if (_mainAppWindow) _mainAppWindow->makeKeyWindow();
    _setUserActivityCurrent(true);
}

void CityClocksAppAppDelegate::applicationWillResignActive(const Id &) { _setUserActivityCurrent(false); }

void CityClocksAppAppDelegate::applicationWillTerminate(const Id &) { _invalidateUserActivity(); }

// The block holds a weak reference, so queued work does not keep the delegate alive. A second call
// finds _userActivity set and makes no new one. The methods here use that field inside blocks on
// the activity queue, which is what guards it without a lock.
void CityClocksAppAppDelegate::_createUserActivity() {
    std::weak_ptr<CityClocksAppAppDelegate> weak = std::static_pointer_cast<CityClocksAppAppDelegate>(shared_from_this());
    activityQueue()->async([weak] {
        auto self = weak.lock();
        if (!self || self->_userActivity) return;
        self->_userActivity = make<QFUserActivity>(QFUserActivity::runtimeClass(), "initWithActivityType:"_sel,
                                                   std::string(kCityClocksAppActivityType));
    });
}

void CityClocksAppAppDelegate::_setUserActivityCurrent(bool current) {
    std::weak_ptr<CityClocksAppAppDelegate> weak = std::static_pointer_cast<CityClocksAppAppDelegate>(shared_from_this());
    activityQueue()->async([weak, current] {
        auto self = weak.lock();
        if (!self || !self->_userActivity) return;
        if (current) self->_userActivity->becomeCurrent();
        else self->_userActivity->resignCurrent();
    });
}

// Waits for the block, so the activity is invalidated before applicationWillTerminate returns.
// Calling this from a block on the activity queue would deadlock, since a serial queue cannot
// start the new block until the current one ends.
void CityClocksAppAppDelegate::_invalidateUserActivity() {
    auto self = std::static_pointer_cast<CityClocksAppAppDelegate>(shared_from_this());
    activityQueue()->sync([self] {
        if (self->_userActivity) self->_userActivity->invalidate();
    });
}

std::shared_ptr<QFUserActivity> CityClocksAppAppDelegate::_userActivityForTesting() {
    std::shared_ptr<QFUserActivity> out;
    auto self = std::static_pointer_cast<CityClocksAppAppDelegate>(shared_from_this());
    // The synchronous block runs after all work queued earlier, so a creation requested just
    // before is already visible. Waiting also keeps the reference to the local valid while the
    // block writes it.
    activityQueue()->sync([self, &out] { out = self->_userActivity; });
    return out;
}

// ---- the scripted tests ----

bool CityClocksAppAppDelegate::applicationRunTestOptions(const Id &application, const std::string &name,
                                                         const Id &options) {
    // True means the test was taken on, not that it passed; its outcome goes to the application by
    // name. Names other than these two are passed to the application's own runTest:options:.
    if (name == "ScrollWorldClockList") {
        _runScrollWorldClockListWithNameOptions(name, options);
        return true;
    }
    if (name == "ScrollCityDetail") {
        _runScrollCityDetailWithNameOptions(name, options);
        return true;
    }
    auto app = cast<UIApplication>(application);
    return app && platform::runtime::send<bool(std::string, Id)>(app, "runTest:options:"_sel, name, options);
}

// Has a side effect: it returns the app to the list before looking up the table. Null means there
// is no stack yet, or that its root is not the list page.
std::shared_ptr<KUICTableView> CityClocksAppAppDelegate::_testingTableView() {
    popToList();
    if (!_navigationController || _navigationController->stack().empty()) return nullptr;
    auto list = cast<WorldClockListViewController>(Id(_navigationController->stack().front()));
    return list ? list->_testingTableView() : nullptr;
}

void CityClocksAppAppDelegate::_runScrollWorldClockListWithNameOptions(const std::string &name, const Id &options) {
    const int64_t iterations = integerOption(options, "iterations");
    const int64_t offset = integerOption(options, "offset");
    auto table = _testingTableView();
    auto app = UIApplication::sharedApplication();
    if (!table) {
        // The test is reported as started and then failed, so the failure belongs to a test that
        // has begun.
        if (app) {
            app->startedTest(name);
            app->failedTestWithFailure(name, "no table");
        }
        return;
    }
    table->_performScrollTestIterationsDelta(name, iterations, offset);
}

// Describes the whole test as a sequence that starts with runWithCompletionHandler at the end:
// wait for the list, open its first city, wait for that page, scroll to the bottom and back.
void CityClocksAppAppDelegate::_runScrollCityDetailWithNameOptions(const std::string &name, const Id &) {
    auto sequence = make<TTAUISequence>(TTAUISequence::runtimeClass(), "initWithName:rootObject:"_sel,
                                        platform::format("PPT Test ~ %s", name), Id(_navigationDelegate));
    popToList();
    auto isA = [](Class *cls) {
        return [cls](const Id &value, const TTAUISequence::Context &) { return platform::runtime::isKindOfClass(value, cls); };
    };
    // The awaited value is handed to later steps in the context, under its key path. That is why
    // the steps below look up "displayedViewController" there.
    sequence->awaitValueAtKeyPathTimeoutPassingTest("displayedViewController", 2.0,
                                                    isA(WorldClockListViewController::runtimeClass()));
    sequence->addStep([](TTAUISequence::Context &context) -> std::shared_ptr<TTAError> {
        auto it = context.find("displayedViewController");
        auto list = it == context.end() ? nullptr : cast<WorldClockListViewController>(it->second);
        if (list && list->selectFirstCity()) return nullptr;
        return TTAError::errorWithDomainCodeUserInfo(kPPTGenericErrorDomain, 1, {});
    });
    sequence->awaitValueAtKeyPathTimeoutPassingTest("displayedViewController", 2.0,
                                                    isA(WorldClockCityViewController::runtimeClass()));
    // Reported once the city page is on screen, so the selection and the transition stay outside
    // the measured test.
    sequence->addStep([name](TTAUISequence::Context &) -> std::shared_ptr<TTAError> {
        if (auto app = UIApplication::sharedApplication()) app->startedTest(name);
        return nullptr;
    });
    auto layoutView = [](const TTAUISequence::Context &context) -> std::shared_ptr<KUICTiledLayoutView> {
        auto it = context.find("displayedViewController");
        auto page = it == context.end() ? nullptr : cast<WorldClockCityViewController>(it->second);
        return page ? page->layoutView() : nullptr;
    };
    auto scrollTo = [layoutView](bool end) {
        return [layoutView, end](TTAUISequence::Context &context) -> std::shared_ptr<TTAError> {
            auto view = layoutView(context);
            if (!view) return TTAError::errorWithDomainCodeUserInfo(kPPTGenericErrorDomain, 1, {});
            // The bottom offset is the part of the content that does not fit: 600 points of
            // content in a view 200 high scroll to 400.
            CGFloat y = end ? view->contentSize().height - view->bounds().size.height : 0;
            view->setContentOffsetAnimated(CGPointMake(0, y), true);
            return nullptr;
        };
    };
    // The polled waits read the page the context holds, on the main thread.
    auto page = std::make_shared<std::weak_ptr<KUICTiledLayoutView>>();
    // The holder is shared because the settled test is built now, while the view is found only
    // when this step runs. It holds the view weakly, so waiting does not keep a closed page alive.
    sequence->addStep([layoutView, page, scroll = scrollTo(true)](TTAUISequence::Context &context) {
        *page = layoutView(context);
        return scroll(context);
    });
    // A page that has gone away counts as settled, so the wait ends at once instead of running
    // into its timeout.
    auto settled = [page] {
        auto view = page->lock();
        return !view || !isScrollAnimating(view);
    };
    sequence->awaitWithTimeoutPassingTest(3.0, settled);
    sequence->addStep(scrollTo(false));
    sequence->awaitWithTimeoutPassingTest(3.0, settled);
    std::weak_ptr<CityClocksAppAppDelegate> weak = std::static_pointer_cast<CityClocksAppAppDelegate>(shared_from_this());
    // Reports one outcome, failed or finished, and returns to the list in both cases, provided the
    // delegate still exists.
    sequence->runWithCompletionHandler([weak, name](const Id &, const std::shared_ptr<TTAError> &error) {
        if (auto app = UIApplication::sharedApplication()) {
            if (error) app->failedTestWithFailure(name, error->description());
            else app->finishedTest(name);
        }
        if (auto self = weak.lock()) self->popToList();
    });
}

}  // namespace apps
