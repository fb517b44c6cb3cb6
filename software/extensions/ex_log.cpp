#include "software/extensions/ex_log.h"

namespace software {

const platform::log::Handle &EXLogOps() {
    static const platform::log::Handle handle("com.ovrin.addonindex", "ops");
    return handle;
}

const platform::log::Handle &EXLogLs() {
    static const platform::log::Handle handle("com.ovrin.addonindex", "ls");
    return handle;
}

}  // namespace software
