#include "platform/ui/screen_sizes.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace platform::ui {

namespace {

int64_t fromEnvironment() {
    const char *v = std::getenv("CORVEL_UI_DEVICE_VARIANT");
    return v && std::strcmp(v, "0") == 0 ? 0 : 1;
}

std::atomic<int64_t> &variantStore() {
    static std::atomic<int64_t> v{fromEnvironment()};
    return v;
}

}  // namespace

int64_t deviceVariant() { return variantStore().load(); }
void setDeviceVariant(int64_t variant) { variantStore().store(variant == 0 ? 0 : 1); }
ScreenSize currentScreenSize() { return deviceVariant() == 0 ? kCompactScreen : kLargeScreen; }
geometry::CGFloat mainScreenScale() { return kScreenScale; }

}  // namespace platform::ui
