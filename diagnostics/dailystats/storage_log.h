#pragma once
// The storage controller's detailed health lists as structured records and
// the weekly storage-status log.

namespace diagnostics {

// True when every list was read and logged.
bool DumpStorageStructuredLog(bool all);

}  // namespace diagnostics
