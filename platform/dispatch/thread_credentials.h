#pragma once
// Threads the platform starts (pool workers, I/O, timer and watcher threads)
// serve the whole process, so they run with the process's user and group,
// whatever the thread that happened to start them had taken for itself:
// a thread may act as another user through per-thread calls, and a thread
// it starts inherits that.

namespace platform::dispatch {

// Called first thing on such a thread: takes the process's user and group
// ids when this thread's differ. Where the ids this thread holds do not
// allow it (it gave up the saved ids too), it stays as it is.
void adoptProcessCredentials();

}  // namespace platform::dispatch
