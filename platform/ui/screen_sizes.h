#pragma once
// The two wrist screens, in one place. Every screen of the toolkit is one of
// these, drawn at scale 2:
//
//   variant 0, compact: 136 x 170 points (272 x 340 pixels)
//   variant 1, large:   156 x 195 points (312 x 390 pixels)
//
// The process's screen is the large one unless the environment variable
// CORVEL_UI_DEVICE_VARIANT is 0, or a test chooses with setDeviceVariant.

#include <cstdint>

#include "platform/geometry/geometry.h"

namespace platform::ui {

struct ScreenSize {
    int64_t variant;
    geometry::CGSize points;
};

inline constexpr ScreenSize kCompactScreen{0, {136, 170}};
inline constexpr ScreenSize kLargeScreen{1, {156, 195}};
inline constexpr geometry::CGFloat kScreenScale = 2;

int64_t deviceVariant();
void setDeviceVariant(int64_t variant);
ScreenSize currentScreenSize();
geometry::CGFloat mainScreenScale();

}  // namespace platform::ui
