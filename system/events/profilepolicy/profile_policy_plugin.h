#pragma once
// ProfilePolicyPlugin: a factory plug-in of the event agent
// (platform/launch/event_agent_plugin.h). Installed, it gives the mobile
// user its preference and log folders, then asks the configuration-profile
// service to check the carrier profile when the SIM becomes ready or goes
// away and when a new carrier is found, tells it of each unlock (state 0
// or 3) 0.8 s later on the main queue while a passcode is required, and
// has it do its boot-time checks.
//
// The contents of the folders are given to the mobile user entry by entry
// without following links, so nothing outside them changes owner.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kProfilePolicyFactoryID = "FB86416D-6164-2070-726F-70735C216EC0";
inline constexpr auto kUnlockNoticeDelay = std::chrono::milliseconds(800);

class MCUEAPlugin {
  public:
    MCUEAPlugin();  // init
    ~MCUEAPlugin();
    MCUEAPlugin(const MCUEAPlugin &) = delete;
    MCUEAPlugin &operator=(const MCUEAPlugin &) = delete;

    void install();

    // What the observers call.
    void simStatusChanged(const platform::Value &userInfo);
    void newCarrier();
    void lockStatusChanged();

    // The device lock state (the key bag's by default).
    void setLockStateQuery(std::function<int()> query);

    struct Observers;

  private:
    std::shared_ptr<Observers> observers_;
    std::function<int()> lockState_;
};

// The factory: an instance record for the agent's plug-in type, else null.
void *ZuzuDudovIzeruFactory(void *allocator, const char *typeUUID);
// Instances the factory made that are not released yet.
int profilePolicyInstanceCount();
// The plug-in object of an instance record (tests).
MCUEAPlugin *profilePolicyPlugInOf(void *instance);

}  // namespace sys
