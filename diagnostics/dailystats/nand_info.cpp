#include "diagnostics/dailystats/nand_info.h"

#include <cstdio>

namespace diagnostics {

std::optional<platform::Value::Dictionary> CopyNANDInfo() {
    std::fprintf(stderr, "Could not get matching DevReg service for exporting classes\n");
    return platform::Value::Dictionary{{kNANDInfoErrorKey, platform::Value("1")},
                                       {kNANDInfoErrorMessageKey, platform::Value("Unable to parse buffer")}};
}

void DumpNANDInfo(platform::Value::Dictionary &) {}

}  // namespace diagnostics
