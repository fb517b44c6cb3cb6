/*
 * Chooses the still image shown while the timer or stopwatch app starts cold. The shell reaches
 * the provider through its registered selectors: it reads the supported bundle identifiers, then
 * asks for an item for each launch. The launch's bundle and the current timer or stopwatch state
 * give a file name, which is looked up in the folder that init found. Every step that finds
 * nothing returns null, meaning no placeholder, so init must run before the first request.
 */
#include "apps/clock/placeholder/placeholder_provider.h"

#include "apps/clock/shared/logging.h"
#include "apps/clock/shared/support.h"
#include "platform/bundle/bundle.h"
#include "platform/timeapps/stopwatch_model.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::shell::WUISApplicationPlaceholderContent;
using platform::shell::WUISApplicationPlaceholderContext;
using platform::shell::WUISApplicationPlaceholderItem;

// A const at namespace scope is private to its file by default; extern lets other files link to
// it.
extern const char kLapTimerAppAppBundleID[] = "com.ovrin.LapTimerApp";
extern const char kLapTimerAppStyleKey[] = "StopwatchStyle";

PLATFORM_RUNTIME_REGISTER(TikoClockActivateViewProvider) {
    c.method<&TikoClockActivateViewProvider::init>("init");
    c.method<&TikoClockActivateViewProvider::supportedBundleIdentifiers>("supportedBundleIdentifiers");
    c.method<&TikoClockActivateViewProvider::placeholderItemForContext>("placeholderItemForContext:");
}

namespace {

const platform::log::Handle &log() { return TTALogForCategory(TTALoggingCategoryClockPlaceholderSource); }

}  // namespace

// Joins a face name and a state suffix: style 1 while running gives "DigitalDefault-running". Any
// state other than running or paused counts as stopped. The range check also guards the array
// index.
std::optional<std::string> TikoClockStopwatchPlaceholderName(int64_t style, int64_t state) {
    static const char *const kBases[] = {"AnalogDefault", "DigitalDefault", "GraphDefault", "HybridDefault"};
    if (style < 0 || style > 3) return std::nullopt;
    const char *suffix = state == platform::timeapps::kStopwatchRunning  ? "-running"
                         : state == platform::timeapps::kStopwatchPaused ? "-paused"
                                                                         : "-stopped";
    return std::string(kBases[style]) + suffix;
}

Id TikoClockActivateViewProvider::init() {
    _timerManager = platform::ui::make<platform::timeapps::QZTimerManager>(
        platform::timeapps::QZTimerManager::runtimeClass(), "init"_sel);
    // Without a bundle the folder stays empty, and later requests return null.
    if (auto bundle = platform::bundle::Bundle::bundleForClass(runtimeClass())) artworkFolder_ = bundle->bundlePath();
    return shared_from_this();
}

Id TikoClockActivateViewProvider::supportedBundleIdentifiers() const {
    return platform::ui::arrayOf({std::make_shared<platform::runtime::QFString>(kTikoTimerAppBundleID),
                                  std::make_shared<platform::runtime::QFString>(kLapTimerAppAppBundleID)});
}

std::optional<std::string> TikoClockActivateViewProvider::_stopwatchAppDefaultPNGNameForStyle(uint64_t style) const {
    if (style > 3) return std::nullopt;
    return TikoClockStopwatchPlaceholderName(static_cast<int64_t>(style),
                                             platform::timeapps::TKSStopwatchModel::sharedStopwatchModel()->state());
}

Id TikoClockActivateViewProvider::placeholderItemForContext(const Id &object) {
    auto context = platform::runtime::cast<WUISApplicationPlaceholderContext>(object);
    if (!context) return nullptr;
    if (context->isResume()) {
        log().notice("Clock activate provider running logic for resume launch case");
        return nullptr;
    }
    log().notice("Clock activate provider running logic for cold launch case");
    std::optional<std::string> name;
    if (context->bundleID() == kTikoTimerAppBundleID) {
        auto timer = _timerManager ? platform::runtime::cast<platform::timeapps::QZTimer>(_timerManager->getCurrentTimerSync())
                                   : nullptr;
        // No current timer counts as state 0, which has no picture.
        int64_t state = timer ? timer->state() : 0;
        if (state == 3) name = "TikoTimerRunningDefault";
        else if (state == 2) name = "TikoTimerPausedDefault";
        else return nullptr;
    } else {
        // Any bundle other than the timer app is treated as the stopwatch. With no stored style,
        // face 0 is used.
        bool exists = false;
        int64_t style = StopwatchStylePref(&exists);
        if (!exists) style = 0;
        // A stored value outside the four faces has no placeholder.
        if (style < 0) return nullptr;
        // Negative values were turned away before this cast, which would make them huge. A style
        // of 4 comes back empty.
        name = _stopwatchAppDefaultPNGNameForStyle(static_cast<uint64_t>(style));
        if (!name) return nullptr;
    }
    // Logged before the file is looked for, so this line does not prove that a placeholder was
    // returned.
    log().notice("Clock activate provider is specifying to use default PNG named %@", *name);
    if (artworkFolder_.empty()) return nullptr;
    std::shared_ptr<platform::ui::UIImage> image;
    // The double-scale file is preferred; the plain one is tried only if that fails to load.
    for (const char *suffix : {"@2x.png", ".png"})
        if (!image) image = platform::ui::UIImage::imageWithContentsOfFile(artworkFolder_ + "/" + *name + suffix);
    if (!image) return nullptr;
    auto item = std::make_shared<WUISApplicationPlaceholderItem>();
    item->setContent(WUISApplicationPlaceholderContent::contentWithImage(image));
    return item;
}

}  // namespace apps
