#include "diagnostics/dailystats/storage_log.h"

#include <cstdio>

namespace diagnostics {

bool DumpStorageStructuredLog(bool) {
    std::fprintf(stderr, "Could not get matching DevReg service for exporting classes\n");
    return false;
}

}  // namespace diagnostics
