#pragma once
// The compiled-in order table of migrator plug-ins: the user-agnostic list
// (device data, run first) and the user-specific list. Only the plug-ins it
// names ever run, in its order, with its estimates and time-outs.

#include <string>
#include <vector>

#include "platform/value/value.h"

namespace software {

// A specifier: {"id", "estimate"?, "timeout"?}.
using DMPluginSpecifier = platform::Value;

std::string dmps_identifier(const DMPluginSpecifier &specifier);
float dmps_estimate(const DMPluginSpecifier &specifier);    // 0.1 when missing
double dmps_timeout(const DMPluginSpecifier &specifier);    // 0 (none) when missing

class DMPluginWhitelist {
  public:
    static const std::vector<DMPluginSpecifier> &orderedUserAgnosticPluginSpecifiers();
    static const std::vector<DMPluginSpecifier> &orderedUserSpecificPluginSpecifiers();
};

}  // namespace software
