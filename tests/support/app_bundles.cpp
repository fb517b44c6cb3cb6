#include "tests/support/app_bundles.h"

#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace corvel::testing {

TestAppBundle simpleAppBundle(const std::string &bundleID, const std::string &name) {
    TestAppBundle b;
    b.folder = "/Applications/" + name + ".app";
    b.info["CFBundleIdentifier"] = bundleID;
    b.info["CFBundleName"] = name;
    b.info["CFBundleVersion"] = "1";
    b.info["CFBundleShortVersionString"] = "1.0";
    return b;
}

bool writeAppBundle(const TestAppBundle &bundle) {
    namespace plist = platform::plist;
    const std::string folder = platform::paths::resolve(bundle.folder);
    if (!platform::paths::makeDirectories(folder)) return false;
    if (!plist::writeFileAtomically(folder + "/Info.plist", platform::Value(bundle.info), plist::Format::Xml))
        return false;
    for (const auto &[localization, strings] : bundle.localized) {
        const std::string lproj = folder + "/" + localization + ".lproj";
        if (!platform::paths::makeDirectories(lproj) ||
            !plist::writeFileAtomically(lproj + "/InfoPlist.strings", platform::Value(strings), plist::Format::Xml))
            return false;
    }
    return true;
}

}  // namespace corvel::testing
