#pragma once
// What a deliverable's entitlements file grants, for end-to-end tests that
// give the real program its own entitlements under a test root.

#include <string>

#include "platform/value/plist.h"
#include "platform/value/value.h"

namespace corvel::testing {

// The dictionary in the property list at the path; empty when there is none.
inline platform::Value::Dictionary entitlementsInFile(const std::string &path) {
    auto v = platform::plist::readFile(path);
    return v && v->asDictionary() ? *v->asDictionary() : platform::Value::Dictionary{};
}

// The entitlements of the deliverable's folder under the deliverables folder.
inline platform::Value::Dictionary deliverableEntitlements(const std::string &deliverablesDir,
                                                           const std::string &deliverable) {
    return entitlementsInFile(deliverablesDir + "/" + deliverable + "/entitlements.plist");
}

}  // namespace corvel::testing
