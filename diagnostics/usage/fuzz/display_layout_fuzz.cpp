// A run of display-layout reports, with the car's display coming and going
// and the monotonic clock moving on as the input says, counted as in-car
// usage.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "diagnostics/usage/drivlo_listener.h"
#include "platform/log/log.h"
#include "tests/support/fuzz_folder.h"

namespace {

// Hands out the input from the front; once it is used up, byte() gives 0 and real() is filled with
// zero bytes.
struct Input {
    const uint8_t *data;
    size_t size;
    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    double real() {
        double value = 0;
        uint8_t bytes[sizeof value] = {};
        for (auto &b : bytes) b = byte();
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace diagnostics;
    static const bool ready = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("usage-layout-fuzz");
        return true;
    }();
    (void)ready;
    Input in{data, size};
    std::optional<DisplayLayout> car;
    double now = 0;
    // Both lambdas refer to the locals, so changes to car and now below reach the listener on its
    // next call.
    ADApplicationStateChangeEventListenerDrivlo listener([&car] { return car; }, [&now] { return now; });
    static const char *kIds[] = {"", "com.example.maps", "com.example.music", "com.ovrin.webapp"};
    for (int step = 0; step < 32 && in.size > 0; ++step) {
        const uint8_t op = in.byte();
        if (op & 0x80) {
            car = DisplayLayout{kDisplayTypeCar, {}, in.real(), in.real()};
            // The two reals are consumed even when bit 6 then takes the display away.
            if (op & 0x40) car.reset();
        }
        // Steps of 0 to 63.75 seconds; the clock never runs backwards.
        now += in.byte() * 0.25;
        DisplayLayout layout;
        // Op 12 has both low bits clear and gives type 3; op 4 gives type 1, which the listener
        // ignores.
        layout.displayType = (op & 1) ? kDisplayTypeCar : (op & 2) ? kDisplayTypeMain : op >> 2;
        for (int n = in.byte() % 4; n > 0; --n) {
            const uint8_t e = in.byte();
            // Byte 0x25 gives role 1, bundle identifier com.example.maps and identifier
            // com.example.music.
            layout.elements.push_back({e & 3, kIds[(e >> 2) % 4], kIds[(e >> 4) % 4]});
        }
        listener.layoutMonitorDidUpdateDisplayLayoutWithContext(layout);
    }
    return 0;
}
