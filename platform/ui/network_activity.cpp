// The status bar's spinner for network work under way. The headless status
// bar draws nothing, so the screen dump carries it ("status bar network
// activity"); a change is a new settled screen.

#include "platform/ui/application.h"
#include "platform/ui/view.h"

namespace platform::ui {

void UIApplication::setNetworkActivityIndicatorVisible(bool visible) {
    if (networkActivity_ == visible) return;
    networkActivity_ = visible;
    scheduleLayoutPass();
}

}  // namespace platform::ui
