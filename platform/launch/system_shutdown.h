#pragma once
// Whether the system is shutting down: corvel-launchd marks it in the
// runtime folder while it stops every program (from the start of its
// wind-down to its end), so a program started on demand during the wind-down can
// decline to start its work.

namespace platform::launch {

bool systemIsShuttingDown();
// The launcher's; a test may set it too.
void setSystemShuttingDown(bool shuttingDown);

}  // namespace platform::launch
