#pragma once
// The plug-in's four log channels, in the log subsystem
// "com.ovrin.ovrinelements"; each made once, on first use, from any thread.

#include "platform/log/log.h"

namespace heartrate {

inline constexpr const char *kPlugInLogSubsystem = "com.ovrin.ovrinelements";

// "aeplugin": everything not below.
const platform::log::Handle &ae_get_log();
// "larkspin": data blobs of the guided-breathing engine.
const platform::log::Handle &ae_get_larkspin_log();
// "zeze": data blobs of the heart-rate monitor; its debug level switches
// the algorithm recorder on.
const platform::log::Handle &ae_get_zeze_log();
// "output": results (heart rates, tachograms and their pulses, engine errors).
const platform::log::Handle &ae_get_output_log();

}  // namespace heartrate
