#pragma once
// peopledbrepair: the contacts database's repair and autolinking passes.
// Started by the launcher at a message to its service, it checks the
// database, links recently added people in batches and runs the
// social-account migrator's pending action; a message from an entitled peer
// asks for another pass. Once a window of kIdleWindow (or the
// "ABRepairIdleWindowSeconds" setting) passes without one, it ends.
//
// Messages are taken only while the main run loop runs: for up to a second
// at the start, and in the wait after each pass. Launched for a peer it
// refuses, it ends without a pass.

#include <chrono>
#include <functional>

namespace sys {

inline constexpr const char *kPeopleDBRepairServiceName = "com.ovrin.peopledbrepair";
// A pass rewrites the contacts database: only holders of this may ask.
inline constexpr const char *kPeopleDBRepairEntitlement = "com.ovrin.peopledbrepair.request";
inline constexpr std::chrono::seconds kIdleWindow{10};

struct PeopleDBRepairOptions {
    // Whether the data are still protected (before the first unlock);
    // default: the key store's answer.
    std::function<bool()> dataProtected;
    // Sleeps between batches; default: the thread sleeps.
    std::function<void(std::chrono::seconds)> sleep;
    // Tests: after each pass, with the passes so far, on the main thread.
    std::function<void(int passes)> afterPass;
};

// Reads an integer from the contacts preference domain, or the default,
// logging which ("limit", "sleep time" or "idle window" is the label).
int _valueFromDefaults(const char *key, int defaultValue, const char *label);

// The program: runs on the main thread until idle. The exit status.
int peopleDBRepairMain(const PeopleDBRepairOptions &options = {});

}  // namespace sys
