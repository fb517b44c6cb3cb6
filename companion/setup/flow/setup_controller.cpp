#include "companion/setup/flow/setup_controller.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/app/setup_log.h"
#include "companion/setup/language/welko_location_controller.h"
#include "companion/setup/views/battery_warning_view_controller.h"
#include "companion/setup/views/overlay_views.h"
#include "platform/bundle/bundle.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/queue.h"
#include "platform/kdebug/kdebug.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/pairing/tr_constants.h"
#include "platform/prefs/prefs.h"
#include "platform/setuplink/setup_link_constants.h"
#include "platform/setuplink/setup_link_functions.h"
#include "platform/wifi/wifi.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using runtime::classFromString;
using runtime::respondsToSelector;
using runtime::send;

namespace {

std::string nameOf(const Id &object) { return object ? object->objectClass()->name() : std::string("(null)"); }
std::string nameOf(Class *cls) { return cls ? cls->name() : std::string("(null)"); }

bool isExactly(const Id &object, const char *name) { return object && object->objectClass()->name() == name; }

bool isKindOf(const Id &object, const char *name) {
    Class *cls = classFromString(name);
    return object && cls && (object->objectClass() == cls || object->objectClass()->isSubclassOfClass(cls));
}

bool conformsToWelko(Class *cls) {
    for (Class *c = cls; c; c = c->superclass())
        if (c->conformsToProtocol("WelkoController")) return true;
    return cls && cls->instancesRespondToSelector("setDelegate:"_sel);
}

bool answersYes(const Id &object, runtime::Sel sel) { return respondsToSelector(object, sel) && send<bool>(object, sel); }

constexpr const char *kFirstTimeFolder = "/var/mobile/Media/Melisto_Control/Melisto";

}  // namespace

PLATFORM_RUNTIME_PROTOCOL("WelkoController") {
    using platform::runtime::Requirement;
    p.instanceMethod("setDelegate:");
    for (const char *m : {"viewController", "holdBeforeDisplaying", "setHoldUntilIntendedFireTimeOffset:",
                          "controllerAllowsNavigatingBack", "removeFromNavHierarchyOf:", "controllerWasPopped"})
        p.instanceMethod(m, Requirement::Optional);
    p.classMethod("controllerNeedsToRun", Requirement::Optional);
    p.classMethod("skip", Requirement::Optional);
}

PLATFORM_RUNTIME_REGISTER(SetupController) {
    c.conformsTo("WelkoControllerDelegate");
    c.method<&SetupController::welkoControllerDone>("welkoControllerDone:");
    c.method<&SetupController::welkoControllerDoneNextControllerClass>("welkoControllerDone:nextControllerClass:");
    c.method<&SetupController::popToWelkoControllerWithClassAnimated>("popToWelkoControllerWithClass:animated:");
    c.method<&SetupController::topWelkoController>("topWelkoController");
    c.method<&SetupController::welkoControllerReleaseHold>("welkoControllerReleaseHold:");
    c.method<&SetupController::welkoControllerCancelAnyHold>("welkoControllerCancelAnyHold");
    c.method<&SetupController::goBack>("goBack:");
    c.method<&SetupController::navigationControllerWillShowViewControllerAnimated>(
        "navigationController:willShowViewController:animated:");
    c.method<&SetupController::navigationControllerDidShowViewControllerAnimated>(
        "navigationController:didShowViewController:animated:");
    c.method<&SetupController::popViewController>("popViewController:");
    c.method<&SetupController::actionControllerDidConfirm>("actionControllerDidConfirm");
    c.method<&SetupController::remindUserToContinueOnCompanion>("remindUserToContinueOnCompanion:");
    c.method<&SetupController::gestureRecognizerShouldBegin>("gestureRecognizerShouldBegin:");
    c.method<&SetupController::languageController>("languageController");
}

std::shared_ptr<SetupController> SetupController::sharedSetupController() {
    // Never destroyed: its end would cancel notifications while the process
    // exits, after the notification library's own state has gone.
    static const auto *shared = new std::shared_ptr<SetupController>(createWithPairing(
        KWPairingRegistry::system(), KWAdvertisingController::sharedController(),
        KWSetupMovieController::sharedMovieController()));
    return *shared;
}

std::shared_ptr<SetupController> SetupController::createWithPairing(std::shared_ptr<KWPairingRegistry> registry,
                                                                    std::shared_ptr<KWAdvertisingController> advertising,
                                                                    std::shared_ptr<KWSetupMovieController> movie) {
    auto c = std::static_pointer_cast<SetupController>(SetupController::runtimeClass()->createInstance());
    c->registry_ = std::move(registry);
    c->advertising_ = std::move(advertising);
    c->movie_ = std::move(movie);
    c->init();
    currentController() = c;
    return c;
}

std::weak_ptr<SetupController> &SetupController::currentController() {
    static std::weak_ptr<SetupController> current;
    return current;
}

std::shared_ptr<SetupController> SetupController::currentSetupController() { return currentController().lock(); }

void SetupController::init() {
    navigationOperationQueue_.clear();
    Error error;
    trestloController_ = setuplink::KWTrestloQuibController::create(&error);
    if (trestloController_)
        trestloController_->setDelegate(std::static_pointer_cast<SetupController>(shared_from_this()));
    else
        KWSetupLog("No phone setup link: %@", error.description());
    std::weak_ptr<SetupController> weak = std::static_pointer_cast<SetupController>(shared_from_this());
    initState();
    if (advertising_)
        advertising_->setResetHandler([weak] {
            if (auto self = weak.lock()) KWSetupLog("Reset asked for (%s)", self->isResetting_ ? "resetting" : "running");
        });
}

std::map<std::string, std::string> SetupController::flowMap() const {
    return {
        {"WelkoLanguageController", "WelkoLocaleController"},
        {"WelkoLocaleController", "KWLaunchTrestloViewController"},
        {"KWLaunchTrestloViewController", "KWMagnetViewController"},
        {"KWBatteryLevelWarningViewController", "KWBringDevicesNearViewController"},
        {"KWBringDevicesNearViewController", "KWMagnetViewController"},
        {"KWMagnetViewController", "KWPlaceholderViewController"},
        {"KWComplexPasscodeController", "KWPlaceholderViewController"},
        {"KWUnlockZidizChoiceViewController", "KWPlaceholderViewController"},
    };
}

Class *SetupController::initialControllerClass() {
    if (registry_ && registry_->compatibilityState() == pairing::TRCompatibilityStateUpdate) {
        auto first = registry_->firstDevice();
        bool paired = first && first->valueForProperty(pairing::TRDevicePropertyIsPaired).boolValue();
        return classFromString(paired ? "KWUpdateViewController" : "KWWristViewController");
    }
    if (KWShouldTestGuidedTour()) return classFromString("KWWelkoFinishedViewController");
    return KWBatteryLevelWarningViewController::runtimeClass();
}

Id SetupController::newScreen(Class *cls) {
    if (!cls || !cls->canCreateInstances()) return nullptr;
    Id screen = cls->createInstance();
    if (cls->instancesRespondToSelector("init"_sel)) screen = send<Id>(screen, "init"_sel);
    if (screen && respondsToSelector(screen, "setDelegate:"_sel)) send<void(Id)>(screen, "setDelegate:"_sel, shared_from_this());
    return screen;
}

void SetupController::run() {
    KWSetupLog("Setup run");
    if (auto wifi = wifi::Client::create(wifi::kClientTypeNormal)) {
        for (const auto &device : wifi->devices())
            if (!wifi->devicePower(device)) {
                KWSetupLog(" Wifi is off ! turning it on!");
                wifi->setDevicePower(device, true);
            }
    }
    const CGRect bounds = UIScreen::mainScreen()->bounds();
    window_ = make<KWWindow>(KWWindow::runtimeClass(), "initWithFrame:"_sel, bounds);
    window_->setBackgroundColor(UIColor::blackColor());
    window_->setTintColor(KWMaterialKeyColor());
    window_->setActionDelegate(shared_from_this());
    if (movie_) {
        auto view = movie_->movieView();
        view->setFrame(bounds);
        view->setAlpha(0);
        window_->addSubview(view);
        KWOutOfBandKeyManager::sharedManager()->addObserver(movie_);
    }
    _createNavInAirplaneMode(false);
    window_->makeKeyAndVisible();
    window_->setRootViewController(nav_);
    if (movie_) window_->bringSubviewToFront(movie_->movieView());
    // The navigation controller shows its first screen as it appears.
    if (Id first = nav_->topViewController()) {
        navigationControllerWillShowViewControllerAnimated(nav_, first, false);
        navigationControllerDidShowViewControllerAnimated(nav_, first, false);
    }

    auto tap = make<UITapGestureRecognizer>(UITapGestureRecognizer::runtimeClass(), "initWithTarget:action:"_sel,
                                            shared_from_this(), std::string("remindUserToContinueOnCompanion:"));
    tap->setDelegate(shared_from_this());
    window_->addGestureRecognizer(tap);

    observeRun();
    WelkoLocationController::sharedWelkoLocationController();
    const std::string folder = paths::resolve(kFirstTimeFolder);
    std::error_code ec;
    if (std::filesystem::exists(folder + "/FirstTime", ec)) {
        bool ok = true;
        // Each made anew: whatever stood under the name, a link too, is replaced and never written through.
        for (const char *f : {"ShowRegistration", "ShowLicense", "ShowMarketing"})
            ok = paths::writeFileWhole(folder + "/" + f, {}, 0644) && ok;
        // What cannot be removed (a folder with files under the name) stays; setup goes on.
        if (!ok)
            for (const char *f : {"ShowRegistration", "ShowLicense", "ShowMarketing"}) std::filesystem::remove(folder + "/" + f, ec);
    }
}

void SetupController::_createNavInAirplaneMode(bool) {
    welkoControllers_.clear();
    nav_ = make<WelkoNavigationController>(WelkoNavigationController::runtimeClass(), "initWithNavigationBarClass:toolbarClass:"_sel,
                                          static_cast<Class *>(KWUINavigationBar::runtimeClass()), static_cast<Class *>(nullptr));
    nav_->setDelegate(shared_from_this());
    nav_->setWelkoNavDelegate(shared_from_this());
    if (auto bar = nav_->navigationBar()) {
        bar->setShadowImage(nullptr);
        bar->setBackgroundImageForBarMetrics(KWNavigationBarBackgroundImage(), 0);
    }
    _refreshLanguage();
    Class *first = initialControllerClass();
    const bool rebooting = KWUserDefaultBool("KWRebootingForLanguageChange");
    Id root;
    if (hasPairedDevice()) {
        KWSetupLog("Launch to finished page");
        root = newScreen(classFromString("KWWelkoFinishedViewController"));
        if (setuplink::KWPairedSyncComplete()) {
            KWSetupLog("Continued Sync Trap but it was Complete. Exiting...");
            std::weak_ptr<SetupController> weak = std::static_pointer_cast<SetupController>(shared_from_this());
            dispatch::Queue::main()->after(std::chrono::milliseconds(500), [weak] {
                if (auto self = weak.lock()) {
                    self->setSetupComplete(true);
                    self->suspendApp();
                }
            });
        } else {
            KWSetupLog("Continue Sync Trap");
            if (root && respondsToSelector(root, "continuePairedSync"_sel)) send<void>(root, "continuePairedSync"_sel);
        }
    } else if (KWUserDefaultBool("WelkoRelaunchingForLanguageChangeKey")) {
        // Restarted in the phone's language: the phone leads from here.
        KWSetupLog("Launched after Language Inference");
        KWSetUserDefault("WelkoRelaunchingForLanguageChangeKey", Value(false));
        prefs::synchronize(kPairingGuideDomain);
        root = newScreen(classFromString("KWWristViewController"));
        if (registry_) pairedDevice_ = registry_->firstDevice();
        if (trestloController_) {
            trestloController_->beginSetupTransaction();
            trestloController_->tellCompanionThatLanguageAndLanguageCompletedWithStatus(2);
        }
        if (movie_) {
            std::weak_ptr<SetupController> weak = std::static_pointer_cast<SetupController>(shared_from_this());
            movie_->runBlockOnMainQueueWhenLoaded([weak] {
                if (auto self = weak.lock()) {
                    self->movie_->switchToPhase(KWSetupMovieControllerPhaseMagicCodeDone);
                    self->_hidesInsignia(false);
                    self->takeScreenAssertion(0);
                }
            });
        }
    } else if (first && (first->name() == "WelkoLanguageController" || first->name() == "KWBatteryLevelWarningViewController")) {
        Class *language = classFromString("WelkoLanguageController");
        if (language && language->canCreateInstances()) {
            languageController_ = language->createInstance();
            if (respondsToSelector(languageController_, "initInFakeMode:"_sel))
                languageController_ = send<Id(bool)>(languageController_, "initInFakeMode:"_sel, rebooting);
            if (respondsToSelector(languageController_, "setDelegate:"_sel))
                send<void(Id)>(languageController_, "setDelegate:"_sel, shared_from_this());
        }
        root = newScreen(classFromString("KWBringDevicesNearViewController"));
        if (rebooting) KWSetUserDefault("KWRebootingForLanguageChange", Value(false));
    } else if (first && (!first->respondsToSelector("controllerNeedsToRun"_sel) ||
                         send<bool>(first, "controllerNeedsToRun"_sel))) {
        root = newScreen(first);
        if (registry_) pairedDevice_ = registry_->firstDevice();
        if (trestloController_) trestloController_->beginSetupTransaction();
        KWSetupLog("device: %@", pairedDevice_ ? pairedDevice_->description() : std::string("(null)"));
        if (first->name() != "KWBatteryLevelWarningViewController" && movie_) {
            std::weak_ptr<SetupController> weak = std::static_pointer_cast<SetupController>(shared_from_this());
            movie_->runBlockOnMainQueueWhenLoaded([weak] {
                if (auto self = weak.lock()) {
                    self->movie_->switchToPhase(KWSetupMovieControllerPhaseMagicCodeDone);
                    self->_hidesInsignia(false);
                }
            });
        }
    } else {
        root = _controllerFollowingControllerClass(first);
    }
    rootViewController_ = root;
    Id vc = _viewControllerForWelkoController(root);
    KWHideBackButton(vc);
    if (auto controller = runtime::cast<UIViewController>(vc)) {
        auto back = make<UIBarButtonItem>(UIBarButtonItem::runtimeClass(), "initWithTitle:style:target:action:"_sel,
                                          KWLocalizedString("BACK"), int64_t(0), Id(), std::string());
        controller->navigationItem()->setBackBarButtonItem(back);
        nav_->pushViewControllerAnimated(controller, false);
        welkoControllers_.push_back(root);
    }
    if (rebooting && languageController_ && isExactly(root, "KWBringDevicesNearViewController")) stackLanguageScreensInFakeMode();
}

void SetupController::stackLanguageScreensInFakeMode() {
    // Back from a restart in the new language: the language and region
    // screens stand as they were, the region one showing its saved picture,
    // and the flow moves on from it a moment later.
    Class *localeClass = classFromString("WelkoLocaleController");
    if (!localeClass || !localeClass->canCreateInstances()) return;
    localeController_ = send<Id(bool)>(localeClass->createInstance(), "initInFakeMode:"_sel, true);
    if (respondsToSelector(localeController_, "setDelegate:"_sel)) send<void(Id)>(localeController_, "setDelegate:"_sel, shared_from_this());
    for (const Id &screen : {languageController_, localeController_}) {
        auto vc = runtime::cast<UIViewController>(_viewControllerForWelkoController(screen));
        if (!vc) continue;
        vc->navigationItem()->setHidesBackButton(true);
        nav_->pushViewControllerAnimated(vc, false);
        welkoControllers_.push_back(screen);
    }
    std::weak_ptr<SetupController> weak = std::static_pointer_cast<SetupController>(shared_from_this());
    dispatch::Queue::main()->after(std::chrono::milliseconds(250), [weak] {
        if (auto self = weak.lock(); self && self->localeController_) self->welkoControllerDone(self->localeController_);
    });
}

Id SetupController::_controllerFollowingControllerClass(Class *cls) {
    if (!cls) return nullptr;
    auto map = flowMap();
    auto it = map.find(cls->name());
    Class *next = it == map.end() ? nullptr : classFromString(it->second);
    if (cls == initialControllerClass() && hasPairedDevice()) {
        KWSetupLog("We launched into Setup while already paired. %d", 1);
        next = classFromString("KWWelkoFinishedViewController");
    }
    if (!next || !conformsToWelko(next)) return nullptr;
    if (next->respondsToSelector("controllerNeedsToRun"_sel) && !send<bool>(next, "controllerNeedsToRun"_sel))
        return _controllerFollowingControllerClass(next);
    const std::string n = next->name();
    if (n == "KWPasscodeController" || n == "KWComplexPasscodeController" || n == "KWUnlockZidizChoiceViewController") {
        KWSetupLog("Controller after %@?", cls->name());
        return nullptr;
    }
    Id screen = newScreen(next);
    Id vc = _viewControllerForWelkoController(screen);
    if (auto controller = runtime::cast<UIViewController>(vc)) {
        controller->navigationItem()->setHidesBackButton(true);
        controller->navigationItem()->setBackBarButtonItem(make<UIBarButtonItem>(
            UIBarButtonItem::runtimeClass(), "initWithTitle:style:target:action:"_sel, std::string(), int64_t(0), Id(),
            std::string()));
    }
    if (n == "WelkoLanguageController") languageController_ = screen;
    if (n == "WelkoLocaleController") localeController_ = screen;
    return screen;
}

bool SetupController::hasPairedDevice() const {
    // The registry's answer, as the setup link's KWHasPairedDevice gives it.
    return registry_ ? registry_->firstDevice() != nullptr : setuplink::KWHasPairedDevice();
}

Id SetupController::_controllerForClass(Class *cls) {
    if (cls && cls->name() == "WelkoLanguageController" && languageController_) return languageController_;
    return nullptr;
}

void SetupController::welkoControllerDone(const Id &done) {
    Id vc = _viewControllerForWelkoController(done);
    if (!nav_ || nav_->topViewController() != vc) {
        setupLogHandle().error("Tried to dismiss a controller which wasn't top-most (%@ %@)", nameOf(done),
                               nameOf(nav_ ? nav_->topViewController() : Id()));
        return;
    }
    _welkoControllerDoneNextControllerClassNextControllerIntendedFireTimeOffset(done, nullptr, nullptr, 0);
}

void SetupController::welkoControllerDoneNextControllerClass(const Id &done, Class *next) {
    _welkoControllerDoneNextControllerClassNextControllerIntendedFireTimeOffset(done, next, nullptr, 0);
}

void SetupController::_welkoControllerDoneNextControllerClassNextControllerIntendedFireTimeOffset(const Id &done,
                                                                                                 Class *nextClass, Id next,
                                                                                                 double offset) {
    KWSetupLog("Welko Done: %@ --> %@", nameOf(done), next ? nameOf(next) : nameOf(nextClass));
    bool proceed = true;
    if (!next && !nextClass && done && done == languageController_)
        proceed = _languageControllerDone();
    else if (!next && !nextClass && isKindOf(done, "WelkoLocaleController"))
        proceed = _languageLocaleControllersDone();
    if (proceed && isKindOf(done, "WelkoLocaleController") && advertising_) advertising_->beginAdvertising();
    if ((isExactly(done, "KWBringDevicesNearViewController") || isExactly(done, "KWLaunchTrestloViewController")) && movie_)
        movie_->switchToPhase(KWSetupMovieControllerPhaseMagicCodeIntro);
    Id chosen = next;
    if (proceed) {
        if (!chosen) {
            if (nextClass) {
                const std::string n = nextClass->name();
                chosen = _controllerForClass(nextClass);
                if (!chosen && (n == "KWPasscodeController" || n == "KWComplexPasscodeController" ||
                                n == "KWUnlockZidizChoiceViewController")) {
                    chosen = passcodeScreen(n);
                    if (chosen && respondsToSelector(chosen, "setDelegate:"_sel))
                        send<void(Id)>(chosen, "setDelegate:"_sel, shared_from_this());
                } else if (!chosen) {
                    chosen = newScreen(nextClass);
                }
            } else if (done && done == languageController_ && respondsToSelector(done, "selectedLanguage"_sel) &&
                       send<std::string>(done, "selectedLanguage"_sel) == "submit radix") {
                chosen = newScreen(classFromString("KWRadixReporterController"));
            } else if (done) {
                chosen = _controllerFollowingControllerClass(done->objectClass());
            }
        }
        if (chosen) {
            if (offset > 0 && respondsToSelector(chosen, "setHoldUntilIntendedFireTimeOffset:"_sel))
                send<void(double)>(chosen, "setHoldUntilIntendedFireTimeOffset:"_sel, offset);
            if (isKindOf(chosen, "WelkoLocaleController")) {
                localeController_ = chosen;
                if (languageController_ && respondsToSelector(languageController_, "selectedLanguage"_sel) &&
                    respondsToSelector(chosen, "setLanguage:"_sel))
                    send<void(std::string)>(chosen, "setLanguage:"_sel, send<std::string>(languageController_, "selectedLanguage"_sel));
            }
            if (auto vc = runtime::cast<UIViewController>(_viewControllerForWelkoController(chosen)))
                vc->navigationItem()->setHidesBackButton(true);
            if (isExactly(chosen, "KWMagnetViewController")) createStallViewIfNeeded();
            if (answersYes(chosen, "holdBeforeDisplaying"_sel))
                welkoControllerHoldBeforePresentingWelkoController(done, chosen);
            else
                _transitionFromWelkoControllerToWelkoController(done, chosen);
        }
    }
    const bool pairing = isExactly(chosen, "KWMagnetViewController");
    takeScreenAssertion(pairing ? 1 : 0);
    if (pairing) {
        _hidesInsignia(false);
        kdebug::kdebug_trace(0x2BBA00CC, 0, 0, 0, 0);
    }
}

Id SetupController::passcodeScreen(const std::string &cls) {
    if (!passcodeCreationManager_) {
        Class *manager = classFromString("KWPasscodeCreationManager");
        if (!manager || !manager->canCreateInstances()) {
            KWSetupLog("No passcode creation here for %@", cls);
            return nullptr;
        }
        passcodeCreationManager_ = send<Id>(manager->createInstance(), "init"_sel);
    }
    const char *selector = cls == "KWPasscodeController"          ? "passcodeController"
                           : cls == "KWComplexPasscodeController" ? "complexPasscodeController"
                                                                  : "unlockController";
    return send<Id>(passcodeCreationManager_, runtime::selector(selector));
}

Id SetupController::popToWelkoControllerWithClassAnimated(Class *cls, bool animated) {
    if (!nav_ || !cls) return nullptr;
    const auto &stack = nav_->stack();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if ((*it)->objectClass() == cls || (*it)->objectClass()->isSubclassOfClass(cls)) {
            nav_->popToViewControllerAnimated(*it, animated);
            return *it;
        }
    }
    return nullptr;
}

Id SetupController::topWelkoController() const { return welkoControllers_.empty() ? nullptr : welkoControllers_.back(); }

void SetupController::welkoControllerHoldBeforePresentingWelkoController(const Id &done, const Id &next) {
    controllerDisplayedWhileOnHold_ = done;
    nextControllerAfterHold_ = next;
    if (window_) window_->setUserInteractionEnabled(false);
}

void SetupController::welkoControllerReleaseHold(const Id &next) {
    if (window_) window_->setUserInteractionEnabled(true);
    Id from = controllerDisplayedWhileOnHold_;
    controllerDisplayedWhileOnHold_.reset();
    nextControllerAfterHold_.reset();
    _transitionFromWelkoControllerToWelkoController(from, next);
}

void SetupController::welkoControllerCancelAnyHold() {
    controllerDisplayedWhileOnHold_.reset();
    nextControllerAfterHold_.reset();
    if (window_) window_->setUserInteractionEnabled(true);
}

void SetupController::_addCustomBackButtonToContoller(const Id &screen) {
    auto vc = runtime::cast<UIViewController>(_viewControllerForWelkoController(screen));
    if (!vc) return;
    auto back = make<KWUINavBackButtonView>(KWUINavBackButtonView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 75, 25));
    auto tap = make<UITapGestureRecognizer>(UITapGestureRecognizer::runtimeClass(), "initWithTarget:action:"_sel,
                                            shared_from_this(), std::string("goBack:"));
    back->addGestureRecognizer(tap);
    vc->navigationItem()->setLeftBarButtonItem(
        make<UIBarButtonItem>(UIBarButtonItem::runtimeClass(), "initWithCustomView:"_sel, std::static_pointer_cast<UIView>(back)));
    vc->navigationItem()->setHidesBackButton(true);
}

void SetupController::_transitionFromWelkoControllerToWelkoController(const Id &from, const Id &to) {
    if (answersYes(from, "controllerAllowsNavigatingBack"_sel)) _addCustomBackButtonToContoller(to);
    kdebug::kdebug_trace(0x2BBA0090, 0, 0, 0, 0);
    _pushWelkoController(to);
}

void SetupController::_pushWelkoController(const Id &screen) {
    if (!screen) return;
    Id vc = _viewControllerForWelkoController(screen);
    auto controller = runtime::cast<UIViewController>(vc);
    if (!controller) {
        welkoControllerDone(screen);
        return;
    }
    welkoControllers_.push_back(screen);
    nav_->pushViewControllerAnimated(controller, true);
}

Id SetupController::_viewControllerForWelkoController(const Id &screen) const {
    if (!screen) return nullptr;
    if (respondsToSelector(screen, "viewController"_sel)) return send<Id>(screen, "viewController"_sel);
    return runtime::cast<UIViewController>(screen) ? screen : nullptr;
}

void SetupController::goBack(const Id &) {
    if (nav_) nav_->popViewControllerAnimated(true);
}

void SetupController::removeViewControllerFromNavHierarchy(const Id &viewController) {
    if (!nav_) return;
    std::vector<Id> kept;
    for (auto &vc : nav_->stack())
        if (Id(vc) != viewController) kept.push_back(vc);
    nav_->setViewControllersAnimated(arrayOf(kept), false);
}

void SetupController::removeViewControllerIndexesFromNavHierarchyOnNextPush(const std::set<size_t> &indexes) {
    viewControllerIndexesToRemoveOnPush_.insert(indexes.begin(), indexes.end());
    hasIndexesToRemove_ = true;
    topViewControllerForRemovingIndexes_ = nav_ ? nav_->topViewController() : nullptr;
}

void SetupController::navigationControllerWillShowViewControllerAnimated(const Id &, const Id &vc, bool) {
    if (auto controller = runtime::cast<UIViewController>(vc)) controller->view()->setBackgroundColor(UIColor::clearColor());
    for (const char *before : {"KWLaunchTrestloViewController", "KWBringDevicesNearViewController", "WelkoLanguageController",
                               "WelkoLocaleController"})
        if (isExactly(vc, before) && movie_) {
            _hidesInsignia(true);
            movie_->switchToPhase(KWSetupMovieControllerPhasePrePlay);
        }
}

void SetupController::_ppt_pushControllerAnimatedWithCompletion(const Id &viewController, bool animated,
                                                                 std::function<void()> completion) {
    auto controller = runtime::cast<UIViewController>(viewController);
    if (!controller || !nav_) return;
    if (completion) pushCompletions_.emplace_back(viewController, std::move(completion));
    welkoControllers_.push_back(viewController);
    nav_->pushViewControllerAnimated(controller, animated);
}

bool SetupController::_startMagicCodeTest(const Value &options) {
    if (!setuplink::KWIsInternalInstall()) return false;
    auto bundle = bundle::Bundle::bundleWithPath(mainBundlePath());
    const std::string path = bundle ? bundle->pathForResourceOfType("MagicCodeSample", "txt") : std::string();
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in) return false;
    std::string sample((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!sample.empty() && (sample.back() == '\n' || sample.back() == '\r')) sample.pop_back();
    const std::string name = options.get("testName") ? options.get("testName")->stringValue() : "MagicCodeGeneration";
    Id magnet = newScreen(classFromString("KWMagnetViewController"));
    if (!magnet) return false;
    std::weak_ptr<SetupController> weak = std::static_pointer_cast<SetupController>(shared_from_this());
    _ppt_pushControllerAnimatedWithCompletion(_viewControllerForWelkoController(magnet), false, [weak, name, sample] {
        auto self = weak.lock();
        auto app = UIApplication::sharedApplication();
        if (app) app->startedTest(name);
        if (self && self->movie_)
            self->movie_->movieView()->setWatermarkDataImageSize(Bytes(sample.begin(), sample.end()), CGSizeMake(312, 390));
        if (app) app->finishedTest(name);
    });
    return true;
}

void SetupController::navigationControllerDidShowViewControllerAnimated(const Id &, const Id &vc, bool) {
    KWSetupLog("Setup showing controller %@", nameOf(vc));
    for (auto it = pushCompletions_.begin(); it != pushCompletions_.end(); ++it) {
        if (it->first != vc) continue;
        auto completion = std::move(it->second);
        pushCompletions_.erase(it);
        completion();
        break;
    }
    if (!navigationOperationQueue_.empty()) {
        // A phone request's navigation finished: the next one runs in a turn of its own.
        _cleanupLatestNavOperationAndForceNextAction(false);
        if (!navigationOperationQueue_.empty()) {
            KWSetupLog("Nested Deferred Push/Pop");
            std::weak_ptr<SetupController> weak = std::static_pointer_cast<SetupController>(shared_from_this());
            dispatch::Queue::main()->async([weak] {
                auto self = weak.lock();
                if (!self || self->navigationOperationQueue_.empty()) return;
                KWSetupLog("Commit Action %zu", self->navigationOperationQueue_.size());
                auto head = self->navigationOperationQueue_.front();
                head();
            });
        }
        return;
    }
    for (size_t i = 0; i < welkoControllers_.size(); ++i) {
        if (_viewControllerForWelkoController(welkoControllers_[i]) != vc) continue;
        while (welkoControllers_.size() > i + 1) {
            Id popped = welkoControllers_.back();
            welkoControllers_.pop_back();
            if (respondsToSelector(popped, "controllerWasPopped"_sel)) send<void>(popped, "controllerWasPopped"_sel);
        }
        break;
    }
    if (hasIndexesToRemove_) {
        const auto &stack = nav_->stack();
        if (std::find(stack.begin(), stack.end(), topViewControllerForRemovingIndexes_) != stack.end()) {
            std::vector<Id> kept;
            for (size_t i = 0; i < stack.size(); ++i)
                if (!viewControllerIndexesToRemoveOnPush_.count(i)) kept.push_back(stack[i]);
            nav_->setViewControllersAnimated(arrayOf(kept), false);
        }
        viewControllerIndexesToRemoveOnPush_.clear();
        hasIndexesToRemove_ = false;
        topViewControllerForRemovingIndexes_.reset();
    }
    Id previous = welkoControllers_.size() >= 2 ? welkoControllers_[welkoControllers_.size() - 2] : nullptr;
    if (isKindOf(previous, "WelkoLocaleController") && !isKindOf(vc, "KWRadixReporterController")) {
        for (auto &screen : {languageController_, localeController_})
            if (respondsToSelector(screen, "switchToRealMode"_sel)) send<void>(screen, "switchToRealMode"_sel);
        if (respondsToSelector(previous, "controllerWasPopped"_sel)) send<void>(previous, "controllerWasPopped"_sel);
    }
    if ((isExactly(vc, "KWBringDevicesNearViewController") || isExactly(vc, "KWLaunchTrestloViewController")) && advertising_) {
        KWSetupLog("BeginAdvertising on KWBringDevicesNearViewController || KWLaunchTrestloViewController");
        advertising_->setSecurePairingEnabled(false);
    } else if (isKindOf(vc, "WelkoLocaleController") && advertising_) {
        KWSetupLog("EndAdvertising on WelkoLocaleController");
        advertising_->endAdvertising();
    }
    if (previous && respondsToSelector(previous, "removeFromNavHierarchyOf:"_sel)) {
        Class *cls = previous->objectClass();
        if (cls->respondsToSelector("controllerNeedsToRun"_sel) && send<bool>(cls, "controllerNeedsToRun"_sel)) {
            KWSetupLog("Controller not finished: %@", nameOf(previous));
        } else {
            send<void(Id)>(previous, "removeFromNavHierarchyOf:"_sel, Id(nav_));
            welkoControllers_.erase(std::find(welkoControllers_.begin(), welkoControllers_.end(), previous));
        }
    }
}

void SetupController::popViewController(const Id &) { kdebug::kdebug_trace(0x2BBA0094, 0, 0, 0, 0); }


void SetupController::countryScanUpdate() {
    if (respondsToSelector(languageController_, "countryScanComplete"_sel)) send<void>(languageController_, "countryScanComplete"_sel);
}

void SetupController::setSyncProgressAndState(double progress, int64_t state) {
    KWSetupLog("setSyncProgress: %f andState: %lld", progress, (long long)state);
}



void SetupController::_hidesInsignia(bool hides) {
    if (!movie_) return;
    auto view = movie_->movieView();
    if (hides) {
        AnimationTiming timing;
        timing.duration = 0.25;
        runAnimationBlock(timing, [view] { view->setAlpha(0); }, nullptr);
        movie_->pause();
    } else if (!advertising_ || !advertising_->unpairingInProgress()) {
        // The stall view's part: the movie comes back once no unpairing is under way.
        view->setAlpha(1);
    }
}

void SetupController::remindUserToContinueOnCompanion(const Id &) {
    if (!window_) return;
    if (!reminder_) {
        reminder_ = make<KWContinueOnCompanionView>(KWContinueOnCompanionView::runtimeClass(), "initWithFrame:"_sel,
                                                    window_->frame());
        window_->addSubview(reminder_);
    }
    KWSetupLog("remindUserToContinueOnCompanion");
    std::static_pointer_cast<KWContinueOnCompanionView>(reminder_)->showViewAnimated(true);
}

bool SetupController::gestureRecognizerShouldBegin(const Id &) {
    Id top = nav_ ? Id(nav_->topViewController()) : nullptr;
    if (isKindOf(top, "KWPlaceholderViewController")) return true;
    return isKindOf(top, "KWMagnetViewController") && movie_ &&
           (movie_->phase() == KWSetupMovieControllerPhaseMagicCodeOutroForMaterial ||
            movie_->phase() == KWSetupMovieControllerPhaseMagicCodeDone);
}

void SetupController::hideUIForObliteration() {
    if (!window_) return;
    window_->addSubview(make<KWResetDeviceSpinnerView>(KWResetDeviceSpinnerView::runtimeClass(), "initWithFrame:"_sel,
                                                       window_->bounds()));
}

void SetupController::takeScreenAssertion(int64_t reason) {
    screenAssertion_ = reason;
    KWSetupLog("Screen assertion (reason %lld)", (long long)reason);
    sendToAppDelegate("takeScreenAssertionExtended:", [reason](const Id &d) {
        send<void(uint64_t)>(d, "takeScreenAssertionExtended:"_sel, uint64_t(reason));
    });
}

void SetupController::releaseScreenAssertion() {
    screenAssertion_ = -1;
    sendToAppDelegate("releaseScreenAssertion", [](const Id &d) { send<void>(d, "releaseScreenAssertion"_sel); });
}

void SetupController::lockMaxBrightness(bool lock) {
    sendToAppDelegate("lockMaxBrightness:", [lock](const Id &d) { send<void(bool)>(d, "lockMaxBrightness:"_sel, lock); });
}

bool SetupController::sendToAppDelegate(const char *selector, const std::function<void(const Id &)> &call) const {
    auto app = UIApplication::sharedApplication();
    Id delegate = app ? app->delegate() : nullptr;
    if (!delegate || !respondsToSelector(delegate, runtime::selector(selector))) return false;
    call(delegate);
    return true;
}

}  // namespace companion
