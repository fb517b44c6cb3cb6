// corvel-motionctl: plays the motion co-processor's activity for every
// process that follows motion activity (platform/motion/motion_activity.h).
//
//   corvel-motionctl activity <stationary|walking|running|automotive|unknown> [confidence]
//   corvel-motionctl orientation <0-6>   the device's orientation (platform/motion/device_orientation.h)
//
// The confidence is 0, 1 or 2 as the service reports it (2 when not given);
// up to 255 may be played, to see what a listener makes of a value out of range.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/parse_number.h"
#include "platform/dispatch/clock.h"
#include "platform/motion/device_orientation.h"
#include "platform/motion/motion_activity.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: corvel-motionctl activity <stationary|walking|running|automotive|unknown> [confidence 0-255]\n"
                         "       corvel-motionctl orientation <0-6>\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    namespace motion = platform::motion;
    if (argc == 3 && std::string(argv[1]) == "orientation") {
        // unknown, portrait, upside down, landscape left and right, face up and down
        const std::string value = argv[2];
        if (value.size() != 1 || value[0] < '0' || value[0] > '6') return usage();
        if (!motion::setSimulatedDeviceOrientation(value[0] - '0')) {
            std::fprintf(stderr, "corvel-motionctl: the notification broker cannot be reached\n");
            return 1;
        }
        return 0;
    }
    if ((argc != 3 && argc != 4) || std::string(argv[1]) != "activity") return usage();
    auto activity = motion::activityNamed(argv[2]);
    if (!activity) return usage();
    activity->confidence = 2;
    if (argc == 4) {
        const auto confidence = platform::parseUnsigned(argv[3], 0, 255);
        if (!confidence) return usage();
        activity->confidence = static_cast<uint32_t>(*confidence);
    }
    activity->startDate = platform::Value::Date{platform::dispatch::currentDateSinceReferenceDate()};
    if (!motion::postSimulatedActivity(*activity)) {
        std::fprintf(stderr, "corvel-motionctl: the notification broker cannot be reached\n");
        return 1;
    }
    return 0;
}
