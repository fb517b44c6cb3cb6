#pragma once
// App bundles that tests install: a folder under the test's data root with
// an Info.plist and, per localization, an InfoPlist.strings table.

#include <map>
#include <string>

#include "platform/value/value.h"

namespace corvel::testing {

struct TestAppBundle {
    std::string folder;  // device path, "/Applications/Name.app"
    platform::Value::Dictionary info;
    // localization → its InfoPlist.strings entries
    std::map<std::string, platform::Value::Dictionary> localized;
};

// An app with an identifier, name and version, in "/Applications/<name>.app".
TestAppBundle simpleAppBundle(const std::string &bundleID, const std::string &name);
// Writes it under the current data root; false when a write fails.
bool writeAppBundle(const TestAppBundle &bundle);

}  // namespace corvel::testing
