#pragma once
// The city detail's measures, one set per screen size, shared by the
// pager's overlay layout and its tiles so every baseline lines up.

#include "platform/ui/ui.h"

namespace apps {

struct TWCCityDetailLayoutConstants {
    float mapDotDiameter;
    float mapDotStrokeWidth;
    float textFontSize;
    float bigTimeFontSize;
    float narrowBigTimeFontSize;
    float nameBaselineOffset;
    float bigTimeBaselineOffset;
    float sunRowPitch;
    float sideMargin;
    float captionBaselineOffset;
    float sunsetCaptionPitch;
    float sunIconGap;
    float nameSlotOffset;
    float bigTimeSlotOffset;
    float sunSlotOffset;
};

inline constexpr TWCCityDetailLayoutConstants kTWCCityDetailLayoutCompact{
    7, 1, 15, 37, 33, 14.5f, 31.5f, 18, 1, 64, 18, 3, 1, 4, 4};
inline constexpr TWCCityDetailLayoutConstants kTWCCityDetailLayoutRegular{
    8, 1, 16, 42, 38, 16, 35, 20.5f, 1, 71.5f, 20.5f, 3, 1.5f, 4.5f, 5};

// The set for this device, chosen on first use.
TWCCityDetailLayoutConstants TWCCityDetailLayoutConstantsForCurrentDevice();

// The distance from a label's top to its last line's baseline.
platform::ui::CGFloat TWCLastLineBaseline(const std::shared_ptr<platform::ui::UILabel> &label);

}  // namespace apps
