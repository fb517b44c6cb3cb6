/*
 * Makes the plug-in's log handles: the functions differ only in the channel name they pass, and
 * each returns a reference to its own static, so later calls get the same handle.
 */
#include "heartrate/plugin/link/log_channels.h"

namespace heartrate {

// Function-local statics are made once, thread-safely.
const platform::log::Handle &ae_get_log() {
    static const platform::log::Handle h(kPlugInLogSubsystem, "aeplugin");
    return h;
}

const platform::log::Handle &ae_get_larkspin_log() {
    static const platform::log::Handle h(kPlugInLogSubsystem, "larkspin");
    return h;
}

const platform::log::Handle &ae_get_zeze_log() {
    static const platform::log::Handle h(kPlugInLogSubsystem, "zeze");
    return h;
}

const platform::log::Handle &ae_get_output_log() {
    static const platform::log::Handle h(kPlugInLogSubsystem, "output");
    return h;
}

}  // namespace heartrate
