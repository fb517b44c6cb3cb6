#include "apps/clock/worldclock/city_detail_layout.h"

#include "apps/clock/shared/support.h"

namespace apps {

TWCCityDetailLayoutConstants TWCCityDetailLayoutConstantsForCurrentDevice() {
    // The device check itself is made once per process.
    return KUICDeviceIsCompact() ? kTWCCityDetailLayoutCompact : kTWCCityDetailLayoutRegular;
}

platform::ui::CGFloat TWCLastLineBaseline(const std::shared_ptr<platform::ui::UILabel> &label) {
    return label ? label->bounds().size.height - label->_baselineOffsetFromBottom() : 0;
}

}  // namespace apps
