#include "companion/appchannel/acd_pending_sends.h"

#include <vector>

#include "platform/appconnect/ac_constants.h"

namespace companion {

void ACDPendingSends::add(const std::string &sendID, const std::string &clientID, Handler handler,
                          Clock::time_point deadline) {
    sends_[sendID] = {clientID, std::move(handler), deadline};
}

bool ACDPendingSends::report(const std::string &sendID, const std::optional<platform::Error> &error) {
    auto it = sends_.find(sendID);
    if (it == sends_.end()) return false;
    auto handler = std::move(it->second.handler);
    sends_.erase(it);
    if (handler) handler(error);
    return true;
}

size_t ACDPendingSends::expire(Clock::time_point now) {
    std::vector<std::string> due;
    for (auto &[id, send] : sends_)
        if (send.deadline <= now) due.push_back(id);
    for (auto &id : due)
        report(id, platform::appconnect::acErrorWithCode(platform::appconnect::ACErrorTransferTimedOut));
    return due.size();
}

void ACDPendingSends::own(const std::string &sendID, const std::string &clientID) { owners_[sendID] = clientID; }

void ACDPendingSends::forget(const std::string &sendID) { owners_.erase(sendID); }

std::optional<std::string> ACDPendingSends::ownedSendID(const std::string &identifier,
                                                        const std::string &clientID) const {
    std::string upper = identifier;
    for (auto &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string *id : {&identifier, static_cast<const std::string *>(&upper)}) {
        const std::string *owner = nullptr;
        if (auto it = sends_.find(*id); it != sends_.end()) owner = &it->second.clientID;
        else if (auto o = owners_.find(*id); o != owners_.end()) owner = &o->second;
        if (owner) return *owner == clientID ? std::optional<std::string>(*id) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace companion
