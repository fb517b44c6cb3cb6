#pragma once
// A process that follows the simulated network corvel-networkd publishes
// (network_paths.h, kNetworkPathsStoreKey): its interfaces and paths are
// the published ones while there are any, else the kernel's (or the ones
// the process set itself), and its path watches hear each change.

namespace platform::urlload {

// Once per process; false when the store could not be reached at first
// (the watch still follows it once it is there). Later calls answer the
// first one's result. It may wait for the store: call it off any queue that
// must not.
bool followPublishedNetwork();

}  // namespace platform::urlload
