/*
 * Picks the arbiter library's path: the environment variable when set and not empty, else the
 * built-in default.
 */
#include "platform/keyboard/keyboard_arbiter.h"

#include <cstdlib>

namespace platform::keyboard {

PLATFORM_RUNTIME_REGISTER(UIKeyboardWorkQueue) {}

std::string arbiterLibraryPath() {
    if (const char *path = std::getenv(kArbiterLibraryVariable); path && *path) return path;
    return CORVEL_KEYBOARD_ARBITER_LIBRARY;
}

}  // namespace platform::keyboard
