// What reaches the stopwatch's faces from outside: the stored face style
// (a property list of any type and value), the stopwatch's times after
// commands and clock moves of any size and sign, and the times the hands
// and texts are given directly (NaN, negative, huge). The app launches on
// the stored style, its faces tick and reload, and the placeholder picks
// its name; nothing crashes and only a face's style is ever stored.
#include <sys/time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/clock/placeholder/placeholder_provider.h"
#include "apps/clock/shared/support.h"
#include "apps/clock/stopwatch/analog_face.h"
#include "apps/clock/stopwatch/app_delegate.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/clock.h"
#include "platform/prefs/prefs.h"
#include "platform/timeapps/link.h"
#include "platform/timeapps/service.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

namespace {

double readDouble(const uint8_t *&data, size_t &size) {
    double d = 0;
    if (size >= sizeof d) {
        std::memcpy(&d, data, sizeof d);
        data += sizeof d;
        size -= sizeof d;
    }
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    static bool ready = [] {
        static const corvel::testing::FuzzRoot folder("stopwatch-faces-fuzz");
        static auto clock = dispatch::TestClock::install();
        Error error;
        static std::shared_ptr<timeapps::TimeAppsService> service =
            timeapps::TimeAppsService::open(timeapps::kStorePath, &error);
        if (!service) std::abort();
        timeapps::serveInProcessForTesting(service);
        return true;
    }();
    (void)ready;
    if (size < 4) return 0;
    // The first bytes: commands and a clock move; then a stored style; then raw times.
    uint8_t commands = data[0], move = data[1];
    size_t plistSize = std::min<size_t>(data[2], size - 3);
    const uint8_t *rest = data + 3 + plistSize;
    size_t restSize = size - 3 - plistSize;
    auto stored = plist::parse({data + 3, plistSize});
    if (stored) prefs::setValue(apps::kLapTimerAppDomain, apps::kStopwatchStyleKey, *stored);
    else prefs::removeValue(apps::kLapTimerAppDomain, apps::kStopwatchStyleKey);

    ui::UIApplication::_reset();
    timeapps::TKSStopwatchModel::_resetShared();
    timeapps::TKSStopwatchTimer::_resetShared();
    std::string name = apps::LapTimerAppAppDelegate::runtimeClass()->name();
    auto app = runtime::cast<apps::LapTimerAppAppDelegate>(runtime::Id(ui::UIApplication::launch(name, name)));
    if (!app || !app->switcher()) std::abort();
    auto model = timeapps::TKSStopwatchModel::sharedStopwatchModel();
    for (int i = 0; i < 4; ++i) {
        switch ((commands >> (2 * i)) & 3) {
            case 0: model->start(); break;
            case 1: model->lap(); break;
            case 2: model->stop(); break;
            default: model->reset(); break;
        }
        struct timeval now;
        if (clock::getTimeOfDay(&now) == 0) {
            // Up to about four days either way.
            now.tv_sec += (static_cast<int>(move) - 128) * 2700;
            clock::setTimeOfDay(&now);
        }
    }
    ui::input::settle();
    auto sw = app->switcher();
    for (uint64_t style : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t(commands)}) {
        sw->switchToStyle(style);
        if (runtime::Id face = sw->currentViewController()) {
            for (const char *hook : {"tick", "digitalTimeTick", "reload", "stateChanged", "lapAdded"})
                runtime::send<void>(face, runtime::selector(hook));
        }
    }
    // The stored style is only ever a face's.
    bool exists = false;
    int64_t kept = apps::StopwatchStylePref(&exists);
    if (exists && (kept < 0 || kept > 3) && (!stored || stored->asInt() != kept)) std::abort();

    double t = readDouble(rest, restSize), lap = readDouble(rest, restSize);
    auto fractions = apps::LapTimerAppHandFractionsForTime(t, lap);
    (void)apps::LapTimerAppHandAngle(fractions.minutes);
    (void)apps::TSWFormatStopwatchTime(t);
    sw->switchToStyle(0);
    if (auto analog = runtime::cast<apps::LapTimerAppAnalogViewController>(runtime::Id(sw->currentViewController())))
        analog->setElapsedTimeForced(t, true);
    (void)apps::TikoClockStopwatchPlaceholderName(stored ? stored->asInt().value_or(0) : 0, model->state());
    model->reset();
    ui::input::settle();
    return 0;
}
