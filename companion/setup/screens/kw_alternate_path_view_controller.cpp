/*
 * Passes a screen's cancel on to whichever delegate is set, and does nothing while there is none.
 */
#include "companion/setup/screens/kw_alternate_path_view_controller.h"

namespace companion {

PLATFORM_RUNTIME_REGISTER(KWAlternatePathViewController) {
    c.method<&KWAlternatePathViewController::hideAlternatePath>("hideAlternatePath");
}

void KWAlternatePathViewController::hideAlternatePath() {
    if (alternatePathDelegate_) alternatePathDelegate_->hideAlternatePath();
}

}  // namespace companion
