/*
 * Prints an event briefly: word 0x10005 lasting 30 seconds becomes "10005:30".
 */
#include "diagnostics/usage/session_event.h"

#include "platform/base/format.h"

namespace diagnostics {

std::string ADSessionEvent::description() const { return platform::format("%X:%u", appState_, duration_); }

}  // namespace diagnostics
