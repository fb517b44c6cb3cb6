#pragma once
// ClockPlaceholderSource's principal class: the shell asks it, when it
// cold-launches the timer or the stopwatch app, for the image to show until
// the app has drawn itself; the image follows the timer's state, or the
// stopwatch's face style and state. The artwork is in the plug-in's bundle.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/placeholder.h"
#include "platform/timeapps/alarms.h"

namespace apps {

using platform::runtime::Id;
using platform::runtime::QFObject;

inline constexpr const char *kTikoTimerAppBundleID = "com.ovrin.private.TikoTimer";
// Exported for other code in the shell's process.
extern const char kLapTimerAppAppBundleID[];
extern const char kLapTimerAppStyleKey[];

class TikoClockActivateViewProvider : public QFObject, public platform::shell::WUISApplicationPlaceholderItemDataSource {
  public:
    PLATFORM_RUNTIME_CLASS(TikoClockActivateViewProvider, QFObject)
    Id init();
    Id supportedBundleIdentifiers() const;
    Id placeholderItemForContext(const Id &context);
    // The stopwatch's image name for the style and the model's state now.
    std::optional<std::string> _stopwatchAppDefaultPNGNameForStyle(uint64_t style) const;

    // Where the artwork is: the bundle that registered this class, unless set.
    std::string _artworkFolder() const { return artworkFolder_; }
    void _setArtworkFolder(const std::string &folder) { artworkFolder_ = folder; }

  private:
    std::shared_ptr<platform::timeapps::QZTimerManager> _timerManager;
    std::string artworkFolder_;
};

// The image name for a style and a stopwatch state, or none for a style
// outside 0 to 3.
std::optional<std::string> TikoClockStopwatchPlaceholderName(int64_t style, int64_t state);

}  // namespace apps
