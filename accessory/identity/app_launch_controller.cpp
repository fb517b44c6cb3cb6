#include "accessory/identity/app_launch_controller.h"

#include <strings.h>

#include "accessory/identity/ea_manager.h"
#include "accessory/identity/identification_info.h"
#include "accessory/identity/post_alert.h"
#include "accessory/session/connection.h"
#include "accessory/session/logging.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "accessory/session/shared_helpers.h"
#include "platform/alert/alert.h"
#include "platform/appregistry/app_registry.h"
#include "platform/dispatch/queue.h"
#include "platform/keystore/key_bag.h"
#include "platform/shell/app_states.h"

namespace accessory {
namespace {

using platform::log::Level;

void note(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryAppLaunch, "#green", fmt, args...); }
void fault(const char *fmt, auto... args) {
    Acp2DefaultLog().write(Level::Fault,
                           detail::acp2LogPrefix(kAcp2LogCategoryAppLaunch, "#red") + platform::format(fmt, args...));
}

// The process-wide launch alert: at most one at a time.
struct LaunchAlert {
    std::mutex mutex;
    std::shared_ptr<platform::alert::UserAlert> alert;
    std::optional<std::string> name;
    uint64_t generation = 0;
};
LaunchAlert &launchAlert() {
    static LaunchAlert *state = new LaunchAlert;
    return *state;
}

std::mutex &lockSourceMutex() {
    static std::mutex m;
    return m;
}
Acp2AppLaunchController::LockStateSource &lockSource() {
    static Acp2AppLaunchController::LockStateSource source;
    return source;
}

Acp2AppLaunchController::LockState currentLockState() {
    Acp2AppLaunchController::LockStateSource source;
    {
        std::lock_guard lock(lockSourceMutex());
        source = lockSource();
    }
    if (source) return source();
    namespace ks = platform::keystore;
    const int state = ks::deviceLockState();
    Acp2AppLaunchController::LockState s;
    s.locked = state == ks::kDeviceLockStateLocked || state == ks::kDeviceLockStateLocking;
    s.passcodeRequired = state >= 0 && state != ks::kDeviceLockStateNoPasscode;
    s.unlockedSinceBoot = ks::deviceHasBeenUnlockedSinceBoot();
    return s;
}

void launchAlertResponse(uint64_t generation, platform::alert::Response response) {
    auto &state = launchAlert();
    std::lock_guard lock(state.mutex);
    if (state.generation != generation) return;  // replaced meanwhile
    if (state.name && response == platform::alert::kResponseDefault) note("launching app %s", *state.name);
    if (response == platform::alert::kResponseDefault || response == platform::alert::kResponseAlternate)
        state.name.reset();
    state.alert.reset();
}

// Apps that declare an accessory protocol may be launched without asking.
bool declaresAccessoryProtocol(const std::string &bundleID) {
    auto app = platform::appregistry::applicationForBundleID(bundleID);
    return app && !app->supportedAccessoryProtocols.empty();
}

}  // namespace

std::shared_ptr<Acp2AppLaunchController> Acp2AppLaunchController::initWithConnection(
    std::shared_ptr<Acp2Connection> connection) {
    auto controller = std::make_shared<Acp2AppLaunchController>(Private{}, std::move(connection));
    controller->_appStateMonitor.startObserving();
    return controller;
}

Acp2AppLaunchController::Acp2AppLaunchController(Private, std::shared_ptr<Acp2Connection> connection)
    : _connection(std::move(connection)) {}

Acp2AppLaunchController::~Acp2AppLaunchController() {
    {
        std::lock_guard lock(launchAlert().mutex);
        launchAlert().name.reset();
    }
    cancelLaunchAlert();
    _appStateMonitor.stopObserving();
}

void Acp2AppLaunchController::shuttingDown() {
    _appStateMonitor.stopObserving();
    std::lock_guard lock(mutex_);
    _connection.reset();
}

void Acp2AppLaunchController::_setLockStateSource(LockStateSource source) {
    std::lock_guard lock(lockSourceMutex());
    lockSource() = std::move(source);
}

void Acp2AppLaunchController::cancelLaunchAlert() {
    std::shared_ptr<platform::alert::UserAlert> alert;
    {
        auto &state = launchAlert();
        std::lock_guard lock(state.mutex);
        alert = std::move(state.alert);
        ++state.generation;
    }
    if (alert) alert->cancel();
}

std::optional<std::string> Acp2AppLaunchController::pendingLaunchName() {
    std::lock_guard lock(launchAlert().mutex);
    return launchAlert().name;
}

bool Acp2AppLaunchController::isMusicOrVideoApp(const std::string &bundleID) {
    for (const char *app : {"com.ovrin.Music", "com.ovrin.mobilevemmo", "com.ovrin.videos"})
        if (strcasecmp(bundleID.c_str(), app) == 0) return true;
    return false;
}

void Acp2AppLaunchController::launchApplicationBundleIDWithLaunchMethod(const std::string &bundleID,
                                                                        uint8_t launchMethod) {
    if (launchMethod == kAcp2AppLaunchWithoutAlert) {
        // Launching unasked is for apps made to talk to accessories.
        if (declaresAccessoryProtocol(bundleID)) {
            _launchApplicationNoAlert(bundleID);
            return;
        }
        note("App %@ declares no accessory protocol: asking the user first", bundleID);
        launchMethod = kAcp2AppLaunchWithAlert;
    }
    if (launchMethod == kAcp2AppLaunchWithAlert) {
        if (isApplicationInstalled(bundleID.c_str()))
            _postApplicationLaunchNotificationForAppName(bundleID);
        else
            note("App %@ not visible. Skipping Application Launch", bundleID);
        return;
    }
    fault("**ERROR** improper launchmethod %d", static_cast<int>(launchMethod));
}

bool Acp2AppLaunchController::_postApplicationLaunchNotificationForAppName(const std::string &bundleID) {
    cancelLaunchAlert();
    auto app = platform::appregistry::applicationForBundleID(bundleID);
    const std::string displayName = app ? app->displayName : std::string();
    if (_appStateMonitor.isInForeground(bundleID)) return true;
    if (displayName.empty()) return false;
    std::shared_ptr<Acp2Connection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = _connection;
    }
    auto info = connection ? connection->IdentificationInfo() : nullptr;
    const std::string manufacturer = info ? info->accManufacturer() : std::string();
    const std::string accessoryName = info ? info->accName() : std::string();

    platform::alert::AlertContent content;
    content.header = displayName;
    content.message = Acp2FormatLocalized(localizedFrameworkString("ACC_LAUNCH_APP_DESCRIPTION"),
                                          {displayName, manufacturer, accessoryName});
    content.alternateButton = localizedFrameworkString("IGNORE_STRING");
    content.defaultButton = localizedFrameworkString("ALLOW_STRING");
    content.topMost = true;
    content.dismissOnLock = false;
    content.launchOnDefault = bundleID;

    platform::Error error;
    auto alert = platform::alert::UserAlert::post(content, &error);
    auto &state = launchAlert();
    uint64_t generation;
    {
        std::lock_guard lock(state.mutex);
        generation = ++state.generation;
        state.alert = alert;
        if (alert) state.name = bundleID;
    }
    if (!alert) {
        Acp2LogError(kAcp2LogCategoryAppLaunch, "#red", "cannot ask the user to launch %@: %@", bundleID, error);
        return false;
    }
    // Answers are taken one at a time, apart from the message path.
    static const auto *answers = new std::shared_ptr<platform::dispatch::Queue>(
        platform::dispatch::Queue::createSerial("com.ovrin.acp.appLaunchAlert"));
    alert->setResponseHandler(*answers, [generation](platform::alert::Response r) {
        launchAlertResponse(generation, r);
    });
    note("got appNameForLaunch of %s", bundleID);
    return true;
}

bool Acp2AppLaunchController::_launchApplicationNoAlert(const std::string &bundleID) {
    const LockState lock = currentLockState();
    bool musicOrVideo = false;
    for (const auto &id : _appStateMonitor.foregroundAppBundleIDs()) musicOrVideo |= isMusicOrVideoApp(id);
    const bool toBackground = lock.locked && lock.passcodeRequired;
    note("Launch Application (Acp2), launchToBackground=%d (frontMostAppContainsMusicOrVideos=%d, screenLocked = %d, "
         "passcodeRequired = %d)",
         toBackground ? 1 : 0, musicOrVideo ? 1 : 0, lock.locked ? 1 : 0, lock.passcodeRequired ? 1 : 0);
    if (bundleID.empty()) return false;
    const bool inForeground = _appStateMonitor.isInForeground(bundleID);
    bool ok = false;
    if (inForeground) {
        if (toBackground)
            note("Attempting to background launch same application in foreground");
        else
            note("skipping app launch of %@ because it's already in the foreground", bundleID);
        ok = true;
    } else if (!toBackground) {
        ok = launchApplicationBundleIDToForeground(bundleID);
    } else if (lock.unlockedSinceBoot) {
        ok = launchApplicationBundleIDToBackground(bundleID);
    } else {
        note("Restricted from launching = %d", 0);
    }
    note("Launch Application (Acp2), launching app %@, wasSuccessful=%d", bundleID, ok ? 1 : 0);
    return ok;
}

bool Acp2AppLaunchController::launchApplicationBundleIDToForeground(const std::string &bundleID) {
    if (bundleID.empty()) return true;
    platform::shell::OpenOptions options;
    options.unlockDevice = true;
    platform::shell::openApplication(bundleID, options, [bundleID](const platform::Error &error) {
        if (!error.domain().empty())
            note("error launching app %@ is %@", bundleID, error);
        else
            note("In openApplication handler, Launching app %@ succeeded", bundleID);
    });
    return true;
}

bool Acp2AppLaunchController::launchApplicationBundleIDToBackground(const std::string &bundleID) {
    platform::shell::OpenOptions options;
    options.activateSuspended = true;
    options.actions = {platform::shell::kAccessoryBackgroundTaskAction};
    platform::shell::openApplication(bundleID, options, [bundleID](const platform::Error &error) {
        if (error.domain().empty()) {
            note("Launching app %@ to bg succeeded, taking process assertion", bundleID);
            Acp2EAManager::sharedManager().takeProcessAssertionForBundleID(bundleID);
        } else {
            Acp2LogError(kAcp2LogCategoryAppLaunch, "#red", "**ERROR** error launching app %@ is %@", bundleID, error);
        }
    });
    return true;
}

// --- The message ---

int Acp2MsgRequestAppLaunch(Acp2Message *message, Acp2Session *session) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    auto controller = connection ? connection->appLaunchController() : nullptr;
    if (!message || !controller) return 0;
    std::optional<std::string> bundleID;
    uint8_t method = kAcp2AppLaunchWithAlert;
    bool valid = true;
    for (const Acp2ParamChild &child : message->getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        Acp2Param &param = **p;
        int err = 0;
        if (param.getGrpParamID() == 0) {
            const std::string *s = param.getParamDataAsQFString(&err);
            if (s && err == 0) bundleID = *s;
        } else if (param.getGrpParamID() == 1) {
            const uint8_t v = param.getParamDataAsU8(&err);
            if (err != 0) continue;
            method = v;
            if (v > kAcp2AppLaunchWithoutAlert) {
                fault("**ERROR** Invalid LaunchAlert: %d", static_cast<int>(v));
                valid = false;
            }
        } else {
            Acp2LogWarning(kAcp2LogCategoryAppLaunch, "#red", "Unknown param type %d received",
                           static_cast<int>(param.getGrpParamID()));
        }
    }
    if (bundleID && !bundleID->empty() && valid) controller->launchApplicationBundleIDWithLaunchMethod(*bundleID, method);
    return 0;
}

uint32_t checkAppLaunchIdentification(const std::shared_ptr<Acp2Connection> &connection, Acp2IdentificationInfo &info) {
    bool seen = false;
    return static_cast<uint32_t>(
        info.checkIdentificationMsgIDsForMsgIDListWithCountAndMsgsSeen(connection, kAcp2AppLaunchMsgList, &seen));
}

}  // namespace accessory
