#pragma once
// The session store's key counter: every bundle session record carries a
// key drawn from it; it starts again at 1 once the store is emptied.

#include <cstdint>

namespace diagnostics {

class ADSessionPersistenceManager {
  public:
    // The next key; the first is 1.
    static uint32_t uniqueKey();
    // Starts the keys again (the store was emptied).
    static void resetKeys();
};

}  // namespace diagnostics
