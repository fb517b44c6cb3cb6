// The app-protocol manager following the apps' life cycle.

#include <strings.h>

#include <algorithm>

#include "accessory/identity/app_launch_controller.h"
#include "accessory/identity/ea_manager.h"
#include "platform/appregistry/app_registry.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/logging.h"

namespace accessory {
namespace {

void note(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryEAProtocol, "#green", fmt, args...); }

const char *stateName(uint32_t s) {
    switch (s) {
        case kACPApplicationStateSuspended: return "suspending";
        case kACPApplicationStateBackground: return "running in the background";
        case kACPApplicationStateForeground: return "running the foreground";
        case kACPApplicationStateTerminated: return "terminated";
        default: return "switching to other state";
    }
}

}  // namespace

// Handles every client whose bundle ID matches, ignoring case, so one app registered twice has
// both entries updated. _clientLock is held for the whole walk, including the session closing and
// the replayed notices; with no client table the change is logged and nothing else happens.
void Acp2EAManager::applicationStateChanged(const ACPApplicationInfo &info) {
    const uint32_t s = info.applicationState;
    note("process %@ is now %@", info.bundleID, stateName(s));
    std::lock_guard lock(_clientLock);
    if (!_clients) return;
    for (auto &[key, client] : *_clients) {
        if (::strcasecmp(client->bundleId().c_str(), info.bundleID.c_str()) != 0) continue;
        client->setApplicationState(s);
        const uint32_t caps = client->capabilities();
        const bool whileSuspended = caps & kEAClientCapabilityWhileSuspended;
        const bool inBackground = caps & kEAClientCapabilityInBackground;
        // The defaults mean "keep the sessions, and replay accessories if a reset is owed". Take a
        // client with inBackground but not whileSuspended: going to the background keeps its
        // sessions, suspension closes them and marks a reset, and the next background or
        // foreground state replays the accessories. A client with neither capability loses its
        // sessions as soon as it goes to the background.
        bool close = false, reconnect = true;
        if (s == kACPApplicationStateTerminated) {
            close = true;
        } else if (s == kACPApplicationStateSuspended) {
            // A client allowed to work while suspended keeps its sessions, and any reset it is
            // owed stays pending.
            if (whileSuspended) continue;
            close = true;
        } else if (s == kACPApplicationStateBackground) {
            close = !inBackground;
        }
        if (close) {
            note("closing sessions for process %@", client->bundleId());
            for (auto &session : sessionsOfClientLocked(client->clientID()))
                closeSessionForConnectionSessionIDNotifyApp(session->connection(), session->sessionID(), false);
            // A terminated app is left without a reset mark, since this process has nothing left
            // to resume.
            if (s == kACPApplicationStateTerminated) continue;
            // Only a suspension gets here with inBackground set, because the background case
            // closes just those clients that lack it.
            if (inBackground && !whileSuspended) client->setClientRequiresAccReset(true);
            // Stops a reset mark left from earlier from announcing accessories in the same pass
            // that closed the sessions.
            reconnect = false;
        }
        if (!reconnect || (s != kACPApplicationStateForeground && s != kACPApplicationStateBackground) ||
            !client->clientRequiresAccReset())
            continue;
        note("%s:%s-%d reconnecting accessory for running process %@", "Acp2EAManager", __func__, __LINE__,
             client->bundleId());
        // Cleared before the replay, so one suspension leads to one round of reconnect notices.
        client->setClientRequiresAccReset(false);
        // Taken inside _clientLock. Keep this order: code that took _clientLock while holding
        // _connectedAccessoriesLock could deadlock against it.
        std::lock_guard accessories(_connectedAccessoriesLock);
        for (auto &[id, record] : records_)
            notifyEAClientOfAccessoryEventAccessory(client, kEAProtocolAccessoryReconnected,
                                                    newPlistForAccessory(record.plist));
    }
}

// Queued by attachAccessory on findAppQueue_. Apps are looked up per protocol and launches are not
// remembered between rounds, so an app declaring two of the protocols is considered twice.
void Acp2EAManager::_launchBackgroundApps(const std::shared_ptr<Acp2Connection> &connection,
                                          const std::vector<std::string> &protocols) {
    for (const std::string &protocol : protocols) {
        for (const std::string &bundleID : platform::appregistry::applicationsDeclaringProtocol(protocol)) {
            bool registered = false;
            {
                // The lock covers just the scan of the clients; the state query, registry lookup
                // and launch below run without it.
                std::lock_guard lock(_clientLock);
                if (_clients)
                    for (auto &[key, client] : *_clients)
                        registered |= ::strcasecmp(client->bundleId().c_str(), bundleID.c_str()) == 0;
            }
            if (registered) {
                if (Acp2Platform::GetInstance().ACPLoggingEnabled())
                    note("%s:%s-%d app %@ found in client list", "Acp2EAManager", __func__, __LINE__, bundleID);
                continue;
            }
            if (_appStateMonitor.applicationInfoForBundleIDSync(bundleID).applicationState > 3) continue;
            auto app = platform::appregistry::applicationForBundleID(bundleID);
            if (!app) continue;
            const auto &modes = app->backgroundModes;
            const bool background = std::find(modes.begin(), modes.end(),
                                              platform::appregistry::kBackgroundModeExternalAccessory) != modes.end();
            if (Acp2Platform::GetInstance().ACPLoggingEnabled())
                note("client '%@' supports background EA = %d for protocol %@, if true needs a process assertion",
                     bundleID, background ? 1 : 0, protocol);
            if (!background) continue;
            if (auto controller = connection->appLaunchController())
                controller->launchApplicationBundleIDToBackground(bundleID);
        }
    }
}

}  // namespace accessory
