#pragma once
// The URL-loading library's daemon routine: a daemon of the library (the
// URL cache's) sets up its services and then hands the process to it. It
// runs the main run loop until a stop signal (SIGTERM, SIGINT) ends it; its
// result is the exit status.

namespace platform::urlload {

int daemonMain(int argc, char **argv);

}  // namespace platform::urlload
