#pragma once
// What the setup link tells its owner (the setup controller) of the phone's
// setup app. Calls come on the link's queue, not the main one.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/runtime/object.h"
#include "platform/value/value.h"

namespace platform::setuplink {

class KWTrestloConnectionDelegate {
  public:
    virtual ~KWTrestloConnectionDelegate() = default;

    // The setup app's navigation controller (the link's automation walks it).
    virtual runtime::Id navigationController() { return nullptr; }
    virtual void remoteDidBecomeAvailable() {}
    virtual void transportBecameReachable() {}
    virtual void transportBecameUnreachable() {}
    virtual void showLockedOnAnimation() {}
    virtual void setCrownOrientationRight(bool /*right*/) {}
    virtual void prepareForInitialSync() {}
    virtual void pushControllerTypeWithIntendedFireTime(int64_t /*type*/, double /*fireTime*/) {}
    virtual void popToControllerTypeWithIntendedFireTime(int64_t /*type*/, double /*fireTime*/) {}
    // A dictionary of strings, or of lists of strings.
    virtual void ingestLocalePreferences(const Value & /*preferences*/) {}
    virtual void selectLanguageFromOvrinLanguagesAndLocale(const std::vector<std::string> & /*languages*/,
                                                           const std::string & /*locale*/) {}
    virtual void setSyncProgressAndState(double /*progress*/, int64_t /*state*/) {}
    virtual void connectionDidBecomeActive() {}
    virtual void connectionDidBecomeInactive() {}
};

}  // namespace platform::setuplink
