#include "software/extensions/ex_log.h"

namespace software {

const platform::log::Handle &EXLogOps() {
    static const platform::log::Handle handle("com.ovrin.AddonIndex", "ops");
    return handle;
}

const platform::log::Handle &EXLogLs() {
    static const platform::log::Handle handle("com.ovrin.AddonIndex", "ls");
    return handle;
}

}  // namespace software

namespace software {

const platform::log::Handle &EXLogTraffic() {
    static const platform::log::Handle handle("com.ovrin.AddonIndex", "traffic");
    return handle;
}

}  // namespace software
