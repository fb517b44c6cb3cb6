#include "platform/authkit/device_finder.h"

#include <fstream>
#include <iterator>

#include "platform/crypto/secret_file.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::authkit {

namespace {

std::string folder() { return paths::resolve(kDeviceFinderFolder); }
std::string statePath() { return folder() + "/state.plist"; }
std::string tokenPath() { return folder() + "/lost-mode-exit-token"; }

}  // namespace

bool DeviceFinderManager::lostModeExitAuthenticationNeeded() {
    auto state = plist::readFile(statePath());
    const Value *needed = state ? state->get("lostModeExitAuthenticationNeeded") : nullptr;
    return needed && needed->boolValue();
}

bool DeviceFinderManager::setLostModeExitAuthenticationNeeded(bool needed, Error *error) {
    if (!crypto::prepareSecretFolder(folder(), error)) return false;
    return plist::writeFileAtomically(statePath(), Value(Value::Dictionary{{"lostModeExitAuthenticationNeeded", Value(needed)}}),
                                      plist::Format::Binary, error, 0600);
}

bool DeviceFinderManager::didReceiveLostModeExitAuthToken(const std::string &token, Error *error) {
    if (!crypto::prepareSecretFolder(folder(), error)) return false;
    const Bytes bytes(token.begin(), token.end());
    return crypto::writeSecretFile(tokenPath(), bytes, error);
}

std::optional<std::string> DeviceFinderManager::receivedLostModeExitAuthToken() {
    std::ifstream in(tokenPath(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace platform::authkit
