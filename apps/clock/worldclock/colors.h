#pragma once
// What every world clock screen shares: its three colours, made once per
// process, and the protocol through which the app asks the screen on top to
// hide its live values (times, day lines) before the system's snapshot.

#include <memory>

#include "platform/ui/ui.h"

namespace apps {

// Black; the app's primary colour as the wrist application first reports
// it (later changes are not taken up); white.
std::shared_ptr<platform::ui::UIColor> worldClockBackgroundColor();
std::shared_ptr<platform::ui::UIColor> worldClockPrimaryColor();
std::shared_ptr<platform::ui::UIColor> worldClockSecondaryTextColor();

class TTASnapshotPreparation {
  public:
    virtual ~TTASnapshotPreparation() = default;
    virtual void prepareForSnapshot() = 0;
    // Optional: a screen that does not answer it shows its values again by
    // itself.
    virtual void undoSnapshotPreparation() {}
};

}  // namespace apps
