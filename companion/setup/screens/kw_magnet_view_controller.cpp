/*
 * Runs the pairing screen and the two panes it can present: one shows a PIN and passes it to the
 * registry, the other shows the device name and the out-of-band key as text. Registry and
 * advertising events arrive as notifications and are handled on the main queue. A PIN that comes
 * before its pane can show waits in two process-wide variables until enterPinFlow takes it. The
 * panes and their views point back to their owners with raw pointers, so the owner clears those
 * before it lets a pane go. Showing a PIN pane turns secure pairing on, and dismissing a pane
 * turns it off.
 */
#include "companion/setup/screens/kw_magnet_view_controller.h"

#include <cmath>
#include <cstdio>

#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/app/setup_log.h"
#include "companion/setup/app/setup_utilities.h"
#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/pairing/registry_user_info.h"
#include "platform/dispatch/queue.h"
#include "platform/kdebug/kdebug.h"
#include "platform/notify/named.h"
#include "platform/pairing/tr_constants.h"
#include "platform/prefs/prefs.h"
#include "platform/setuplink/setup_link_functions.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using runtime::send;

namespace {

// The PIN and device that came before the PIN path could show; main thread only.
std::optional<int32_t> pendingPin;
// Kept outside the class so that the launch screen can fill the pair before a pairing screen
// exists. Both parts must be set for the PIN path to open by itself.
std::shared_ptr<pairing::TRDevice> pendingDevice;

// The process's current flow, for the panes, which have no flow of their own. The pairing screen
// goes through setupFlow instead. The two helpers below give null when there is no flow, and their
// callers check for it.
std::shared_ptr<SetupController> flow() { return SetupController::currentSetupController(); }
std::shared_ptr<KWAdvertisingController> advertising() {
    auto f = flow();
    return f ? f->advertisingController() : nullptr;
}
std::shared_ptr<KWPairingRegistry> registry() {
    auto f = flow();
    return f ? f->registry() : nullptr;
}

std::string deviceText(const std::shared_ptr<pairing::TRDevice> &d) { return d ? d->description() : std::string("(null)"); }

std::shared_ptr<UIBarButtonItem> cancelBarItem(const Id &target, const char *action) {
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    if (auto image = UIImage::imageNamed("cancelButton")) button->setImageForState(image, 0);
    button->addTargetActionForControlEvents(target, action, UIControlEventTouchUpInside);
    // Sized after the picture is set, since the size is taken from the content.
    button->sizeToFit();
    return make<UIBarButtonItem>(UIBarButtonItem::runtimeClass(), "initWithCustomView:"_sel, std::static_pointer_cast<UIView>(button));
}

// As usual for a UILabel, a line count of 0 means no limit and 1 keeps the text on a single line.
std::shared_ptr<UILabel> newLabel(const std::shared_ptr<UIFont> &font, const std::shared_ptr<UIColor> &color, int64_t lines) {
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setFont(font);
    label->setTextColor(color);
    label->setTextAlignment(1);
    label->setNumberOfLines(lines);
    label->setBackgroundColor(UIColor::clearColor());
    return label;
}

// With "A" and "B", the format "%@-%@" gives "A-B", and a third "%@" is copied as it stands.
// Numbered places such as "%1$@" are not recognized and also come out unchanged. Inserted text is
// not scanned again, so a name holding "%@" does no harm to the rest.
std::string formatted(const std::string &format, const std::string &a, const std::string &b = {}) {
    // The localized formats hold "%@" places, filled in order.
    std::string out;
    const std::string *args[] = {&a, &b};
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@' && next < 2) {
            out += *args[next++];
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

}  // namespace

// Writes each byte as two capital digits with the leading zero kept, so 0x0A and 0xFF give "0AFF".
std::string HexStringFromOOBData(const Bytes &data) {
    std::string out;
    out.reserve(data.size() * 2);
    // Two digits and the terminating zero; a byte never needs more.
    char two[3];
    for (uint8_t b : data) {
        std::snprintf(two, sizeof two, "%02X", b);
        out += two;
    }
    return out;
}

// The caller owns the returned token and has to remove it. Removal does not take back a block
// already queued, so gotPin can still run once afterwards; callers should capture themselves
// weakly.
notify::Center::Token KWObservePasscodeRequests(std::function<void(const Value &userInfo)> gotPin) {
    return notify::Center::defaultCenter().addObserver(
        std::string(pairing::TRPairedDeviceRegistryDeviceNeedsPasscodeNotification), nullptr, nullptr,
        [gotPin = std::move(gotPin)](const notify::Notification &note) {
            Value info = note.userInfo;
            // The hop lets callers touch views and the stored PIN whatever thread posted the
            // notification. The block has its own copy of info because it outlives the note.
            dispatch::Queue::main()->async([gotPin, info] { gotPin(info); });
        });
}

// ---- the pairing screen ----

PLATFORM_RUNTIME_REGISTER(KWMagnetViewController) {
    // Buttons and the tap gesture find their methods by these strings, so a selector renamed here
    // must also be renamed where the target is added.
    c.method<&KWMagnetViewController::init>("init");
    c.method<&KWMagnetViewController::controllerAllowsNavigatingBack>("controllerAllowsNavigatingBack");
    c.method<&KWMagnetViewController::titleString>("titleString");
    c.method<&KWMagnetViewController::buttonTitle>("buttonTitle");
    c.method<&KWMagnetViewController::buttonPressed>("buttonPressed:");
    c.method<&KWMagnetViewController::showHelp>("showHelp:");
    c.method<&KWMagnetViewController::enterPinFlow>("enterPinFlow");
    c.method<&KWMagnetViewController::isInUHPFlow>("isInUHPFlow");
    c.method<&KWMagnetViewController::showLockOn>("showLockOn");
    c.method<&KWMagnetViewController::paneDone>("paneDone");
    c.method<&KWMagnetViewController::securePairingButton>("securePairingButton");
    c.method<&KWMagnetViewController::toggleMagicCodeType>("toggleMagicCodeType:");
    c.method<&KWMagnetViewController::viewDidLoad>("viewDidLoad");
    c.method<&KWMagnetViewController::viewWillAppear>("viewWillAppear:");
    c.method<&KWMagnetViewController::viewDidAppear>("viewDidAppear:");
    c.method<&KWMagnetViewController::viewWillDisappear>("viewWillDisappear:");
    c.method<&KWMagnetViewController::updateLayout>("updateLayout");
    // Registered so that a dismissal sent by selector also reaches the override below, which
    // clears the state of the panes.
    c.method<&KWMagnetViewController::dismissViewControllerAnimatedCompletion>("dismissViewControllerAnimated:completion:");
    c.classMethod<&KWMagnetViewController::documentationDescription>("documentationDescription");
    c.classMethod<&KWMagnetViewController::radixComponent>("radixComponent");
}

std::shared_ptr<SetupController> KWMagnetViewController::setupFlow() const {
    // The flow this screen is on; before it has one, the process's.
    if (auto own = runtime::cast<SetupController>(delegate())) return own;
    return flow();
}

// Unlike the file's own advertising(), this prefers the flow the screen belongs to. It works in
// init too, where a delegate may not be set yet.
std::shared_ptr<KWAdvertisingController> KWMagnetViewController::pairingAdvertising() const {
    auto f = setupFlow();
    return f ? f->advertisingController() : nullptr;
}

std::shared_ptr<KWPairingRegistry> KWMagnetViewController::pairingRegistry() const {
    auto f = setupFlow();
    return f ? f->registry() : nullptr;
}

// Replaces both parts at once, and either may be empty. The pair lasts until enterPinFlow uses it,
// a pane is dismissed or the pairing screen disappears.
void KWMagnetViewController::setPopIntoUHPWithPinAndDevice(std::optional<int32_t> pin, std::shared_ptr<pairing::TRDevice> device) {
    pendingPin = pin;
    pendingDevice = std::move(device);
}

bool KWMagnetViewController::hasPendingPinAndDevice() { return pendingPin && pendingDevice; }

// Adds an observer that lasts until the destructor, unlike passcodeToken_, which follows the
// screen's visibility. The handler gets a reference to an object that is held alive for the length
// of the call; if the screen is gone by then, the event is dropped.
void KWMagnetViewController::observe(const char *name, std::function<void(KWMagnetViewController &, const Value &)> handler,
                                     bool onMain) {
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    tokens_.push_back(notify::Center::defaultCenter().addObserver(
        std::string(name), nullptr, nullptr, [weak, handler, onMain](const notify::Notification &note) {
            Value info = note.userInfo;
            auto run = [weak, handler, info] {
                // The weak pointer is locked here, when the block really runs, because the screen
                // may vanish while the block waits in the queue.
                if (auto self = runtime::cast<KWMagnetViewController>(weak.lock())) handler(*self, info);
            };
            if (onMain)
                dispatch::Queue::main()->async(run);
            else
                run();
        }));
}

// Sets up everything that must work before the view loads: the observers, the key manager and the
// information button. The base init comes first, since titleLabel() is used right after it.
Id KWMagnetViewController::init() {
    Id self = KWCenteredTextViewController::init();
    // The triple tap exists only on internal installs. Elsewhere the recognizer stays null and
    // viewDidLoad adds no gesture.
    if (setuplink::KWIsInternalInstall()) {
        magicCodeToggle_ = make<UITapGestureRecognizer>(UITapGestureRecognizer::runtimeClass(), "initWithTarget:action:"_sel,
                                                       shared_from_this(), std::string("toggleMagicCodeType:"));
        magicCodeToggle_->setNumberOfTapsRequired(3);
    }
    titleLabel()->setFont(UIFont::systemFontOfSizeWeight(12, UIFontWeightThin));
    observe(KWAdvertisingControllerPairingStarted, [](KWMagnetViewController &s, const Value &) { s.showLockOnIfMagicPair(); }, true);
    observe(pairing::TRPairedDeviceRegistryDeviceDidReceivePairingRequestNotification,
            [](KWMagnetViewController &s, const Value &info) { s.incomingPairingRequest(info); }, true);
    // The end of a pairing is what releases the setup transaction that incomingPairingRequest left
    // waiting.
    observe(pairing::TRPairedDeviceRegistryDeviceDidPairNotification,
            [](KWMagnetViewController &s, const Value &info) {
                KWSetupLog("Did pair: %@", deviceText(KWDeviceFromUserInfo(info)));
                s.beginSetupTransactionIfAwaited();
            },
            true);
    observe(pairing::TRPairedDeviceRegistryStatusDidChangeNotification,
            [](KWMagnetViewController &s, const Value &) { s.tikoRegistryStatusChanged(); }, true);
    observe(KWAdvertisingControllerGeneratedName, [](KWMagnetViewController &s, const Value &) { s.generatedName(); }, true);
    if (auto a = pairingAdvertising()) keys_ = a->keyManager();
    // The shared pointer points at the observer base but shares the ownership count of the whole
    // object. A new shared_ptr built from the raw pointer would have its own count and delete the
    // screen a second time.
    if (keys_)
        keys_->addObserver(std::shared_ptr<KWOOBKeyObserver>(shared_from_this(), static_cast<KWOOBKeyObserver *>(this)));
    // The screen starts in the mode without a PIN. showLockOnIfMagicPair reads this setting to
    // tell the two kinds of pairing apart.
    if (auto a = pairingAdvertising()) a->setSecurePairingEnabled(false);
    securePairingButton_ = UIButton::buttonWithType(UIButtonTypeCustom);
    if (auto image = UIImage::imageNamed("styledInfo")) securePairingButton_->setImageForState(image->imageWithRenderingMode(2), 0);
    securePairingButton_->setTintColor(KWEditionWhiteColor());
    securePairingButton_->addTargetActionForControlEvents(shared_from_this(), "showHelp:", UIControlEventTouchUpInside);
    return self;
}

// Advertising lasts as long as this object, not just while it is visible, and ends here.
KWMagnetViewController::~KWMagnetViewController() {
    for (auto t : tokens_) notify::Center::defaultCenter().removeObserver(t);
    if (passcodeToken_) notify::Center::defaultCenter().removeObserver(passcodeToken_);
    // The paths do not own their delegate: they never outlive it pointing at it.
    if (pinPathController_) pinPathController_->setAlternatePathDelegate(nullptr);
    if (manualPathController_) manualPathController_->setAlternatePathDelegate(nullptr);
    if (auto a = pairingAdvertising()) a->endAdvertising();
}

// An empty title means that there is no manual path: updateLayout then leaves the button alone and
// buttonPressed ignores a press.
std::string KWMagnetViewController::buttonTitle() {
    Value shown = prefs::copyValue("com.ovrin.PairingGuide.automationhelper", "_ShowInternalAutomationUI");
    // The manual path shows the out-of-band key in clear: internal installs only.
    if (shown.boolValue() && setuplink::KWIsInternalInstall()) return "Automation";
    return {};
}

// The button needs an advertising name, because the PIN pane it opens shows that name. The reason
// given in why goes only to the log.
void KWMagnetViewController::updateSecurePairingButton(const char *why) {
    auto a = pairingAdvertising();
    const bool enabled = a && !a->advertisingName().empty();
    securePairingButton_->setEnabled(enabled);
    KWSetupLog("_securePairingButton %@: %s", std::string(enabled ? "Enabled" : "Disabled"), why);
}

void KWMagnetViewController::viewDidLoad() {
    KWCenteredTextViewController::viewDidLoad();
    view()->addSubview(securePairingButton_);
    if (magicCodeToggle_) view()->addGestureRecognizer(magicCodeToggle_);
}

void KWMagnetViewController::viewWillAppear(bool) {
    // A path the flow took away under the phone's next screen is gone: back
    // here, the next PIN request or the information button shows one again.
    if (isInUHPFlow() && !presentedViewController()) {
        // Something else may still hold the pane for a moment, so its raw pointer to this screen
        // is cleared before the screen lets go of it.
        if (pinPathController_) pinPathController_->setAlternatePathDelegate(nullptr);
        if (manualPathController_) manualPathController_->setAlternatePathDelegate(nullptr);
        pinPathController_.reset();
        manualPathController_.reset();
    }
    if (!passcodeToken_) {
        std::weak_ptr<runtime::QFObject> weak = shared_from_this();
        passcodeToken_ = KWObservePasscodeRequests([weak](const Value &info) {
            if (auto self = runtime::cast<KWMagnetViewController>(weak.lock())) self->gotPinAndDevice(info);
        });
    }
    updateSecurePairingButton("View Will Appear");
}

// Waits for the next turn of the main queue, so that a pane is not presented in the middle of this
// appearance. The stored pair is read inside the block because viewWillDisappear may have emptied
// it meanwhile.
void KWMagnetViewController::viewDidAppear(bool) {
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    dispatch::Queue::main()->async([weak] {
        auto self = runtime::cast<KWMagnetViewController>(weak.lock());
        if (self && pendingPin && pendingDevice) self->enterPinFlow();
    });
}

// Drops the stored PIN as well, so that coming back later does not open the PIN path with an old
// one.
void KWMagnetViewController::viewWillDisappear(bool) {
    if (passcodeToken_) notify::Center::defaultCenter().removeObserver(passcodeToken_);
    passcodeToken_ = 0;
    pendingPin.reset();
    pendingDevice.reset();
    KWSetupLog("ViewWillDisappear: Dismissing Alternate path Controllers");
}

// Measures against the whole screen, not the view's bounds. The title goes at the top and the
// information button in a bottom corner.
void KWMagnetViewController::updateLayout() {
    const CGRect screen = UIScreen::mainScreen()->bounds();
    const CGFloat W = screen.size.width, H = screen.size.height;
    const std::string title = buttonTitle();
    if (!title.empty() && button()) {
        button()->setTitleForState(title, 0);
        button()->addTargetActionForControlEvents(shared_from_this(), "buttonPressed:", UIControlEventTouchUpInside);
        button()->sizeToFit();
        CGRect f = button()->frame();
        f.origin.y = 10;
        button()->setFrame(f);
    }
    auto label = titleLabel();
    label->setTextColor(UIColor::whiteColor());
    // Leaves half a point free on each side: at a width of 180 the label starts at 0.5 and is 179
    // wide.
    label->setFrame(CGRectMake(0.5f, 0, W - 1, label->sizeThatFits(CGSizeMake(W - 1, H)).height));
    // The button is made late in init, so a layout that came earlier would stop here.
    if (!securePairingButton_) return;
    securePairingButton_->sizeToFit();
    const CGSize s = securePairingButton_->frame().size;
    const bool rtl = UIApplication::userInterfaceLayoutDirectionIsRightToLeft();
    // Sits at the bottom right, or at the bottom left when the layout runs right to left. On a 180
    // by 220 screen a 30-point button goes to (150, 190) or (0, 190).
    securePairingButton_->setFrame(CGRectMake(rtl ? 0 : W - s.width, H - s.height, s.width, s.height));
}

void KWMagnetViewController::generatedName() { updateSecurePairingButton("Generated Name"); }

void KWMagnetViewController::tikoRegistryStatusChanged() {
    if (auto r = pairingRegistry()) KWSetupLog("TR Status Changed to (%@)", r->stringForStatus(r->status()));
    updateSecurePairingButton("Tiko Registry Status Changed");
    checkIfShouldNotifyAutomationReadyToPair();
}

// The new key is not used from the argument; the check below reads it again from keys_.
void KWMagnetViewController::oobKeyDidChange(const Bytes &) {
    KWSetupLog("New out-of-band data arrived");
    checkIfShouldNotifyAutomationReadyToPair();
}

// Called when the key and when the registry status changes, because either may be the last to
// arrive. Ready means that advertising is not held back for a registry reset, a key exists and the
// status is 1. The only result is a log line, and only during automation tests.
void KWMagnetViewController::checkIfShouldNotifyAutomationReadyToPair() {
    if (!setuplink::KWAutomationUtilManager::isAutomationTesting()) return;
    auto a = pairingAdvertising();
    auto r = pairingRegistry();
    const bool ready = a && !a->disabledUntilTikoRegistryReset() && keys_ && keys_->oobKey() && r && r->status() == 1;
    if (ready) KWSetupLog("Automation: ready to pair");
}

// When the user opens the path there is normally no PIN yet; the pane then shows its first
// instructions and waits for a request.
void KWMagnetViewController::showHelp(const Id &) { enterPinFlow(); }

// Opens the PIN pane, or does nothing but empty the stored pair when one is already open. The open
// pane has its own observer for new PINs, so nothing has to be passed on to it.
void KWMagnetViewController::enterPinFlow() {
    if (!pinPathController_) {
        if (auto a = pairingAdvertising()) a->setSecurePairingEnabled(true);
        securePairingButton_->setEnabled(false);
        KWSetupLog("User Entered Pin Flow");
        pinPathController_ = make<KWPinPathViewController>(KWPinPathViewController::runtimeClass(), "init"_sel);
        if (pinPathController_) {
            // make has already run init without a PIN. This second call fills in the stored pair
            // and keeps the view that init made.
            pinPathController_->initWithPinAndDevice(pendingPin, pendingDevice);
            // Has to follow the initialization: setting the delegate reaches into the pane's view
            // and asks this screen for its name at once.
            pinPathController_->setAlternatePathDelegate(this);
            pinPathController_->setModalPresentationStyle(17);
            kdebug::kdebug_trace(0x2BBA00D0, 0, 0, 0, 0);
            // The notification goes out only when the presentation has finished, while its
            // counterpart in the dismissal is posted before that animation starts.
            presentViewControllerAnimatedCompletion(pinPathController_, true, [] {
                notify::Center::defaultCenter().post(KWMagicCodePairingDidShowUHP);
            });
        }
    }
    // The pair is now used up. Left in place, it would open the PIN path again the next time this
    // screen appeared.
    pendingPin.reset();
    pendingDevice.reset();
}

// Checks the title again and does not rely on the button being hidden, so a preference switched
// off since the last layout also closes the way.
void KWMagnetViewController::buttonPressed(const Id &) {
    if (manualPathController_ || buttonTitle().empty()) return;
    KWSetupLog("User Entered Sad flow");
    manualPathController_ = make<KWManualPathViewController>(KWManualPathViewController::runtimeClass(), "init"_sel);
    if (!manualPathController_) return;
    manualPathController_->setAlternatePathDelegate(this);
    manualPathController_->setModalPresentationStyle(17);
    // Without a key the pane still opens, and its data line holds only the prefix.
    auto key = keys_ ? keys_->oobKey() : std::nullopt;
    manualPathController_->setBtDataString(HexStringFromOOBData(key ? *key : Bytes{}));
    manualPathController_->setDeviceNameString(setupIdentifier());
    presentViewControllerAnimatedCompletion(manualPathController_, true, nullptr);
}

// Reached from a pane's cancel button, through its delegate. It goes through the override below,
// which also restores the state of the pairing screen.
void KWMagnetViewController::hideAlternatePath() { dismissViewControllerAnimatedCompletion(true, nullptr); }

// Empty until there is an advertising name; the panes use this as the name they show.
std::string KWMagnetViewController::setupIdentifier() {
    auto a = pairingAdvertising();
    return a ? a->advertisingName() : std::string();
}

// With no pane open this is the plain dismissal. Otherwise it first returns the screen to pairing
// without a PIN: stored pair dropped, information button on, secure pairing off.
void KWMagnetViewController::dismissViewControllerAnimatedCompletion(bool animated, const std::function<void()> &completion) {
    if (!pinPathController_ && !manualPathController_) return UIViewController::dismissViewControllerAnimatedCompletion(animated, completion);
    // Moving empties the members at once, so a PIN that arrives during the animation can open a
    // new pane. The local copies, captured below, keep the old panes alive until the animation is
    // over.
    auto pin = std::move(pinPathController_);
    auto manual = std::move(manualPathController_);
    pendingPin.reset();
    pendingDevice.reset();
    securePairingButton_->setEnabled(true);
    if (auto a = pairingAdvertising()) a->setSecurePairingEnabled(false);
    notify::Center::defaultCenter().post(KWMagicCodePairingDidHideUHP);
    kdebug::kdebug_trace(0x2BBA00D4, 0, 0, 0, 0);
    UIViewController::dismissViewControllerAnimatedCompletion(animated, [pin, manual, completion] {
        // Only now are the delegates cleared, before the caller's completion runs; from here on
        // nothing ties the old panes to this screen.
        if (pin) pin->setAlternatePathDelegate(nullptr);
        if (manual) manual->setAlternatePathDelegate(nullptr);
        if (completion) completion();
    });
}

// A PIN pairing is left out here. Its animation comes from incomingPairingRequest, after the pane
// is gone.
void KWMagnetViewController::showLockOnIfMagicPair() {
    auto a = pairingAdvertising();
    if (a && !a->securePairingEnabled()) showLockOn();
}

// Shows the animation once per screen object. The flag is set before the work is queued, so two
// calls in the same turn still give one animation; the trace is written for both.
void KWMagnetViewController::showLockOn() {
    kdebug::kdebug_trace(0x2BBA0020, 0, 0, 0, 0);
    if (alreadyShowedLockOn_) return;
    alreadyShowedLockOn_ = true;
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    dispatch::Queue::main()->async([weak] {
        auto self = runtime::cast<KWMagnetViewController>(weak.lock());
        if (!self) return;
        KWSetupLog("showing LockOn animation");
        self->_showLockOn();
    });
}

void KWMagnetViewController::_showLockOn() {
    if (auto f = setupFlow()) f->showLockedOnAnimation();
    auto app = UIApplication::sharedApplication();
    Id appDelegate = app ? app->delegate() : nullptr;
    // Asks whether the app delegate knows the selector before sending it; if it does not, or there
    // is no app delegate, the flow takes the assertion instead.
    if (appDelegate && runtime::respondsToSelector(appDelegate, "takeScreenAssertionExtended:"_sel))
        send<void(uint64_t)>(appDelegate, "takeScreenAssertionExtended:"_sel, uint64_t(1));
    else if (auto f = setupFlow())
        f->takeScreenAssertion(1);
    // From here on the screen offers neither its left bar button nor the information button, since
    // a pairing is under way.
    navigationItem()->setLeftBarButtonItem(nullptr);
    securePairingButton_->setHidden(true);
    securePairingButton_->setEnabled(false);
    KWSetupLog("_securePairingButton Disabled: Incoming Pairing Request");
}

// Remembers the device and, if the PIN or manual pane is open, closes it to make room for the
// animation. An empty userInfo skips the first part only.
void KWMagnetViewController::incomingPairingRequest(const Value &userInfo) {
    kdebug::kdebug_trace(0x2BBA000C, 0, 0, 0, 0);
    KWSetupLog("Incoming pairing request");
    if (userInfo.isDictionary() && !userInfo.asDictionary()->empty()) {
        if (auto f = setupFlow()) f->setPairedDevice(KWDeviceFromUserInfo(userInfo));
        // The request comes before the pairing (a PIN pairing waits for the
        // PIN): the phone can be told only once it is paired.
        setupTransactionAwaitsPairing_ = true;
    }
    if (isInUHPFlow()) {
        KWSetupLog("Show lockon for UHP");
        std::weak_ptr<runtime::QFObject> weak = shared_from_this();
        // The animation waits for the completion, because this screen is covered until the pane
        // has gone.
        dismissViewControllerAnimatedCompletion(true, [weak] {
            if (auto self = runtime::cast<KWMagnetViewController>(weak.lock())) self->showLockOn();
        });
    }
}

// The flag is cleared before the call, so each request leads to at most one transaction. A request
// followed by two pairing notices begins one; a notice without an earlier request begins none.
void KWMagnetViewController::beginSetupTransactionIfAwaited() {
    if (!setupTransactionAwaitsPairing_) return;
    setupTransactionAwaitsPairing_ = false;
    if (auto f = setupFlow())
        if (auto link = f->trestloController()) link->beginSetupTransaction();
}

// Stores the pair and opens the pane in the same call. A request without a PIN leaves anything
// already stored as it was.
void KWMagnetViewController::gotPinAndDevice(const Value &userInfo) {
    auto device = KWDeviceFromUserInfo(userInfo);
    auto pin = KWPinFromUserInfo(userInfo);
    KWSetupLog("Got a PIN for device %@", deviceText(device));
    if (!pin) return;
    pendingPin = pin;
    pendingDevice = device;
    enterPinFlow();
}

// Sends two separate signals: one inside the process, only when the internal UI is on, and one
// through the named notifications in any case.
void KWMagnetViewController::toggleMagicCodeType(const Id &) {
    KWSetupLog("Toggle Debug Mode");
    if (KWInternalUIEnabled()) notify::Center::defaultCenter().post("ToggleDebugWatermark");
    notify::post("ToggleMagicCodeStats");
}

// ---- the PIN path ----

PLATFORM_RUNTIME_REGISTER(KWPinPathViewController) {
    c.method<&KWPinPathViewController::init>("init");
    c.method<&KWPinPathViewController::viewDidLoad>("viewDidLoad");
    c.method<&KWPinPathViewController::viewDidAppear>("viewDidAppear:");
    c.method<&KWPinPathViewController::viewWillDisappear>("viewWillDisappear:");
    c.method<&KWPinPathViewController::processIncomingPinAndDevice>("processIncomingPinAndDevice");
    c.method<&KWPinPathViewController::acceptPIN>("acceptPIN:");
}

// Goes through the other initializer with no PIN, so the view exists as soon as init returns.
Id KWPinPathViewController::init() {
    Id self = runtime::sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    return initWithPinAndDevice(std::nullopt, nullptr) ? self : nullptr;
}

// May be called again on the same pane: the PIN and the device are replaced, while the view is
// made only once. Nothing is shown or sent yet; that waits for viewDidAppear.
Id KWPinPathViewController::initWithPinAndDevice(std::optional<int32_t> pin, std::shared_ptr<pairing::TRDevice> device) {
    pinCodeValue_ = pin;
    incomingDevice_ = std::move(device);
    navigationItem()->setLeftBarButtonItem(cancelBarItem(shared_from_this(), "hideAlternatePath"));
    if (!pinFlow_) {
        pinFlow_ = make<KWPinFlowView>(KWPinFlowView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        pinFlow_->setDelegate(this);
    }
    return shared_from_this();
}

KWPinPathViewController::~KWPinPathViewController() {
    if (passcodeToken_) notify::Center::defaultCenter().removeObserver(passcodeToken_);
}

void KWPinPathViewController::viewDidLoad() {
    view()->setBackgroundColor(UIColor::blackColor());
    pinFlow_->setFrame(view()->bounds());
    view()->addSubview(pinFlow_);
}

// The base is set first because the view, given this pane as its delegate, asks for
// setupIdentifier at once, and that call is passed on to d. Clearing the delegate also stops the
// observer, so a pane still held by its closing animation no longer reacts to PINs.
void KWPinPathViewController::setAlternatePathDelegate(KWAlternatePathViewControllerDelegate *d) {
    KWAlternatePathViewController::setAlternatePathDelegate(d);
    if (d) {
        if (auto a = advertising()) a->setSecurePairingEnabled(true);
        pinFlow_->setAlternatePathDelegate(this);
    } else if (passcodeToken_) {
        notify::Center::defaultCenter().removeObserver(passcodeToken_);
        passcodeToken_ = 0;
    }
}

// Handles both orders of events: a PIN given when the pane was made is processed one queue turn
// after it appears, and a later one comes through the observer.
void KWPinPathViewController::viewDidAppear(bool) {
    if (!passcodeToken_) {
        std::weak_ptr<runtime::QFObject> weak = shared_from_this();
        passcodeToken_ = KWObservePasscodeRequests([weak](const Value &info) {
            if (auto self = runtime::cast<KWPinPathViewController>(weak.lock())) self->gotPinAndDevice(info);
        });
    }
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    dispatch::Queue::main()->async([weak] {
        if (auto self = runtime::cast<KWPinPathViewController>(weak.lock())) self->processIncomingPinAndDevice();
    });
}

void KWPinPathViewController::viewWillDisappear(bool) {
    if (passcodeToken_) notify::Center::defaultCenter().removeObserver(passcodeToken_);
    passcodeToken_ = 0;
}

void KWPinPathViewController::gotPinAndDevice(const Value &userInfo) {
    pinCodeValue_ = KWPinFromUserInfo(userInfo);
    incomingDevice_ = KWDeviceFromUserInfo(userInfo);
    processIncomingPinAndDevice();
}

// Does nothing until both the PIN and the device are known. Otherwise it shows the digits and
// starts pairing without waiting for the user.
void KWPinPathViewController::processIncomingPinAndDevice() {
    if (!pinCodeValue_ || !incomingDevice_) return;
    bool tooLong = false;
    // The text must be stored before beginPairing, which comes straight back through the view's
    // delegate to acceptPIN, and that reads pinText_.
    pinText_ = KWPinDisplayText(*pinCodeValue_, &tooLong);
    if (tooLong) setupLogHandle().error("The PIN is too long (%zu digits)", pinText_.size());
    pinFlow_->switchToPinDisplayModeWithText(pinText_);
    pinFlow_->beginPairing();
}

// The sender is ignored, and beginPairing passes null. The registry gets the same text that is on
// the screen.
void KWPinPathViewController::acceptPIN(const Id &) {
    if (!incomingDevice_ || pinText_.empty()) return;
    if (auto r = registry()) r->setPasscodeForDevice(pinText_, incomingDevice_);
}

// Passed on to the pairing screen; empty once the delegate has been cleared.
std::string KWPinPathViewController::setupIdentifier() {
    auto *d = alternatePathDelegate();
    return d ? d->setupIdentifier() : std::string();
}

// ---- the PIN path's view ----

PLATFORM_RUNTIME_REGISTER(KWPinFlowView) {
    c.method<&KWPinFlowView::initWithFrame>("initWithFrame:");
    c.method<&KWPinFlowView::pressedCancel>("pressedCancel:");
    c.method<&KWPinFlowView::layoutSubviews>("layoutSubviews");
}

Id KWPinFlowView::initWithFrame(CGRect frame) {
    Id self = runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setBackgroundColor(UIColor::blackColor());
    auto font = UIFont::systemFontOfSize(KWVariant(16, 15));
    descriptionLabel_ = newLabel(font, UIColor::systemGrayColor(), 0);
    descriptionLabel_->setText(KWLocalizedString("MANUAL_INITIAL_INSTRUCTIONS"));
    bluetoothCodeLabel_ = newLabel(font, KWMaterialKeyColor(), 0);
    pinCodeLabel_ = newLabel(UIFont::systemFontOfSize(KWVariant(33, 30)), KWMaterialKeyColor(), 1);
    // A single space gives the label the height of a line, so the layout keeps room for the digits
    // before they come.
    pinCodeLabel_->setText(" ");
    cancelButton_ = UIButton::buttonWithType(UIButtonTypeSystem);
    cancelButton_->setTintColor(KWEditionButtonColor());
    cancelButton_->setTitleForState(KWLocalizedString("DONE"), 0);
    cancelButton_->addTargetActionForControlEvents(shared_from_this(), "pressedCancel:", UIControlEventTouchUpInside);
    activitySpinner_ = make<UIActivityIndicatorView>(KUICActivityIndicatorView::runtimeClass(), "initWithActivityIndicatorStyle:"_sel,
                                                     int64_t(0));
    // The order here is the stacking order, with the spinner on top. The null check lets the view
    // work without one, as layoutSubviews does too.
    for (auto v : std::initializer_list<std::shared_ptr<UIView>>{descriptionLabel_, bluetoothCodeLabel_, pinCodeLabel_,
                                                                  cancelButton_, activitySpinner_})
        if (v) addSubview(v);
    return self;
}

void KWPinFlowView::switchToPinDisplayModeWithText(const std::string &text) {
    pinCodeLabel_->setText(text);
    descriptionLabel_->setText(KWLocalizedString("MANUAL_INSTRUCTIONS"));
    // The new texts can have other heights, so the positions have to be worked out again.
    setNeedsLayout();
}

// Fills the name label at once, so the delegate must already be able to answer setupIdentifier.
// Null only forgets the delegate and leaves the text alone.
void KWPinFlowView::setAlternatePathDelegate(KWAlternatePathViewControllerDelegate *d) {
    alternatePathDelegate_ = d;
    if (!d) return;
    Value info = setuplink::KWAdvertisingInfoFromPayload(d->setupIdentifier());
    // The full identifier is the fallback; it gives way to the name inside the payload only when
    // that entry exists and is a string.
    std::string name = d->setupIdentifier();
    if (const Value *n = info.isDictionary() ? info.get(setuplink::KWTrestloAdvertisingNameKey) : nullptr; n && n->asString())
        name = *n->asString();
    bluetoothCodeLabel_->setText(formatted(KWLocalizedString("QUIB_%@_%@"), KWLocalizedString("VELLUM_ALL_STRING"), name));
}

void KWPinFlowView::pressedCancel(const Id &) {
    KWSetupLog("(UHP) pressed cancel");
    if (alternatePathDelegate_) alternatePathDelegate_->hideAlternatePath();
}

// Uses delegate_, the receiver of the PIN, and not alternatePathDelegate_, which handles cancel
// and the name. Both are set to the same pane.
void KWPinFlowView::beginPairing() {
    KWSetupLog("(UHP) Autostarted Pairing.");
    if (delegate_ && delegate_->answersAcceptPIN()) delegate_->acceptPIN(nullptr);
}

// Stacks the name, the description and the PIN, and tightens the gaps in two steps when they do
// not fit. With the smaller values, H = 200 and heights of 18, 90 and 36, the description starts
// at 40 + 18 + 16 = 74 and the total is 208. The first step moves it to 66, which makes exactly
// 200 and fits.
void KWPinFlowView::layoutSubviews() {
    const CGRect b = bounds();
    const CGFloat W = b.size.width, H = b.size.height;
    const bool large = KWDeviceVariant() != 0;
    const CGFloat nameH = bluetoothCodeLabel_->sizeThatFits(CGSizeMake(W, H)).height;
    CGFloat nameY = large ? 42 : 40;
    bluetoothCodeLabel_->setFrame(CGRectMake(0, nameY, W, nameH));
    if (activitySpinner_) {
        activitySpinner_->sizeToFit();
        const CGSize s = activitySpinner_->frame().size;
        activitySpinner_->setFrame(CGRectMake((W - s.width) / 2, (H - s.height) / 2, s.width, s.height));
    }
    cancelButton_->sizeToFit();
    const CGSize c = cancelButton_->frame().size;
    cancelButton_->setFrame(CGRectMake(UIApplication::userInterfaceLayoutDirectionIsRightToLeft() ? W - c.width : 0, 0, c.width, c.height));
    const CGFloat pinH = pinCodeLabel_->sizeThatFits(CGSizeMake(W, H)).height;
    CGFloat descY = nameY + nameH + (large ? 22 : 16);
    CGFloat descH = descriptionLabel_->sizeThatFits(CGSizeMake(W, H)).height;
    // Captures by reference, so each call judges the description position set just before it.
    auto fits = [&] { return descY + descH + 8 + pinH <= H; };
    if (!fits()) {
        descY = nameY + nameH + (large ? 11 : 8);
        if (!fits()) {
            // The second step also moves the name up by 8, so its frame has to be set again.
            nameY -= 8;
            bluetoothCodeLabel_->setFrame(CGRectMake(0, nameY, W, nameH));
            descY = nameY + nameH + (large ? 5 : 4);
        }
    }
    descriptionLabel_->setFrame(CGRectMake(0, descY, W, descH));
    const CGFloat pinY = descY + descH + 8;
    // If the stack is still too tall, the PIN is held at the bottom edge, even over the
    // description, so the digits stay on the screen.
    pinCodeLabel_->setFrame(CGRectMake(0, pinY + pinH <= H ? pinY : H - pinH, W, pinH));
}

// ---- the manual path ----

PLATFORM_RUNTIME_REGISTER(KWManualPathViewController) {
    c.method<&KWManualPathViewController::init>("init");
    c.method<&KWManualPathViewController::viewDidLoad>("viewDidLoad");
}

// The view is made here and not in viewDidLoad, because the pairing screen sets the name and the
// key on it before the pane is presented.
Id KWManualPathViewController::init() {
    Id self = runtime::sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    navigationItem()->setLeftBarButtonItem(cancelBarItem(shared_from_this(), "hideAlternatePath"));
    manualView_ = make<KWMagnetManualFlowView>(KWMagnetManualFlowView::runtimeClass(), "initWithFrame:"_sel,
                                               UIScreen::mainScreen()->bounds());
    manualView_->setManualPathDelegate(this);
    return self;
}

void KWManualPathViewController::viewDidLoad() {
    manualView_->setFrame(view()->bounds());
    view()->addSubview(manualView_);
}

void KWManualPathViewController::setDeviceNameString(const std::string &name) { manualView_->setDeviceNameString(name); }
void KWManualPathViewController::setBtDataString(const std::string &data) { manualView_->setBtDataString(data); }

std::string KWManualPathViewController::setupIdentifier() {
    auto a = advertising();
    return a ? a->advertisingName() : std::string();
}

PLATFORM_RUNTIME_REGISTER(KWMagnetManualFlowView) {
    c.method<&KWMagnetManualFlowView::initWithFrame>("initWithFrame:");
    c.method<&KWMagnetManualFlowView::pressedCancel>("pressedCancel:");
    c.method<&KWMagnetManualFlowView::layoutSubviews>("layoutSubviews");
}

// The device name keeps to one line, while the instructions and the key may wrap. The last two
// labels get their text from the setters below.
Id KWMagnetManualFlowView::initWithFrame(CGRect frame) {
    Id self = runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setBackgroundColor(UIColor::blackColor());
    auto font = UIFont::systemFontOfSizeWeight(12, UIFontWeightThin);
    instructions_ = newLabel(font, UIColor::whiteColor(), 0);
    instructions_->setText(formatted(KWLocalizedString("SAD_PATH_INSTRUCT"), KWLocalizedString("TRESTLO_APP")));
    deviceName_ = newLabel(font, UIColor::whiteColor(), 1);
    btData_ = newLabel(font, UIColor::whiteColor(), 0);
    cancelButton_ = UIButton::buttonWithType(UIButtonTypeSystem);
    if (auto image = UIImage::imageNamed("cancelButton")) cancelButton_->setImageForState(image->imageWithRenderingMode(2), 0);
    cancelButton_->addTargetActionForControlEvents(shared_from_this(), "pressedCancel:", UIControlEventTouchUpInside);
    for (auto v : std::initializer_list<std::shared_ptr<UIView>>{cancelButton_, instructions_, deviceName_, btData_}) addSubview(v);
    return self;
}

void KWMagnetManualFlowView::setDeviceNameString(const std::string &name) { deviceName_->setText("QUI: " + name); }
void KWMagnetManualFlowView::setBtDataString(const std::string &data) { btData_->setText("BT: " + data); }

// Asks the owning controller to close the pane; the view does not remove itself.
void KWMagnetManualFlowView::pressedCancel(const Id &) {
    if (manualPathDelegate_) manualPathDelegate_->hideAlternatePath();
}

// Only the button is measured; the rest have fixed heights with gaps of 5. With a 30-point button
// the instructions run from 30 to 80, the name from 85 to 105 and the key from 110 to 160.
void KWMagnetManualFlowView::layoutSubviews() {
    const CGFloat W = bounds().size.width;
    cancelButton_->sizeToFit();
    const CGFloat h = cancelButton_->frame().size.height;
    cancelButton_->setFrame(CGRectMake(0, 0, cancelButton_->frame().size.width, h));
    instructions_->setFrame(CGRectMake(0, h, W, 50));
    deviceName_->setFrame(CGRectMake(0, h + 55, W, 20));
    btData_->setFrame(CGRectMake(0, h + 80, W, 50));
}

}  // namespace companion
