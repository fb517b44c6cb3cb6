#include "companion/setup/app/setup_log.h"

namespace companion {

const platform::log::Handle &setupLogHandle() {
    static const platform::log::Handle handle("com.ovrin.PairingGuide", "setup");
    return handle;
}

}  // namespace companion
