#include "software/migration/dm_log.h"

namespace software {

const platform::log::Handle &dmLogHandle() {
    static auto *h = new platform::log::Handle("com.ovrin.upgradeshiftd", "migration");
    return *h;
}

}  // namespace software
