#include "software/extensions/exd_plugin_hold.h"

namespace software {

bool EXDPlugInHold::blocks(const EXPlugInCore &plugIn) const {
    auto wanted = plugIn.uuid();
    if (!wanted) return false;
    for (const auto &held : plugIns_)
        if (held && held->uuid() == wanted) return true;
    return false;
}

}  // namespace software
