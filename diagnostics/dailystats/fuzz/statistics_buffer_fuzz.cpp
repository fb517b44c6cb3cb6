// Any bytes as the controller's statistics buffer: parsed into a context
// and turned into the NAND info dictionary.
#include <cstddef>
#include <cstdint>

#include "diagnostics/dailystats/nand_info.h"
#include "diagnostics/dailystats/qsp_stats.h"
#include "diagnostics/dailystats/storage_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    diagnostics::QSPStatsContext cxt;
    if (diagnostics::QSPParseBufferToCxt(&cxt, data, size)) {
        diagnostics::CreateNANDInfoDictionary(cxt, true);
        float user = 0, sys = 0;
        diagnostics::ComputeWriteAmplification(cxt, &user, &sys);
    }
    diagnostics::QSPReleaseContext(&cxt);
    return 0;
}
