#include "diagnostics/usage/session_persistence_manager.h"

#include <atomic>

namespace diagnostics {

namespace {
std::atomic<uint32_t> keyCounter{0};
}

uint32_t ADSessionPersistenceManager::uniqueKey() { return ++keyCounter; }

void ADSessionPersistenceManager::resetKeys() { keyCounter = 0; }

}  // namespace diagnostics
