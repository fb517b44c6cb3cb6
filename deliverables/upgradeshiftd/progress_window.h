#pragma once
// The platform's boot progress window behind the run's progress calls.

namespace upgradeshiftd {

// Installs the factory; with CORVEL_UI_SCREEN_PNG_DIR set every change of
// the window writes the screen there.
void installBootProgressWindow();

}  // namespace upgradeshiftd
