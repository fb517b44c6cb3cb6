#pragma once
// Safe harbors and data protection. A safe harbor is a folder that holds a
// removed app's data ("Container") and its description ("Info/Info.plist");
// BPSafeHarborManager turns it into a live data container marked as a safe
// harbor. BPContainerProtectionManager gives a new data container the
// protection class its app's entitlements ask for.

#include <cstdint>
#include <string>

#include "software/install/bp_error.h"

namespace software {

class BPDataContainer;
class BPExecutableBundle;

// The protection class of an entitlement value (0 for anything else; an
// unknown string is logged).
int32_t _GetDataProtectionClass(const Value *value);

class BPSafeHarborManager {
  public:
    static BPSafeHarborManager &defaultManager();
    bool fromBPH_createSafeHarborWithIdentifierContainerTypeAndMigrateDataFromWithError(const std::string &identifier,
                                                                                         int64_t containerType,
                                                                                         const std::string &harbor,
                                                                                         Error *error);
};

class BPContainerProtectionManager {
  public:
    static BPContainerProtectionManager &defaultManager();
    // The result is only logged.
    void setDataProtectionOnDataContainerForNewBundleRetryIfLocked(const BPDataContainer &container,
                                                                   BPExecutableBundle &bundle, bool retryIfLocked);
};

}  // namespace software
