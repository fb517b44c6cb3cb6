#include <mutex>
#include <string>

#include "accessory/session/shared_helpers.h"

namespace accessory {
namespace {

std::mutex gIdentifierMutex;
std::string &identifierSlot() {
    static std::string *s = new std::string("com.ovrin.accylinkd");
    return *s;
}

}  // namespace

std::string Acp2MainBundleIdentifier() {
    std::lock_guard lock(gIdentifierMutex);
    return identifierSlot();
}

void Acp2SetMainBundleIdentifier(std::string identifier) {
    std::lock_guard lock(gIdentifierMutex);
    identifierSlot() = std::move(identifier);
}

}  // namespace accessory
