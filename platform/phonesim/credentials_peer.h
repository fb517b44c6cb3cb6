#pragma once
// The phone's side of the wrist's credential requests, for the simulated
// phone: fetch-password and fetch-token requests answered from what the
// control set (nothing for an account it does not know), the device-info
// request with the phone's identity and keys of its own, and the account
// questions (accounts, FetchRA, ID statuses, account sync) with nothing
// found and the sync taken.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::phonesim {

class SimulatedPhone;

class CredentialsPeer {
  public:
    static std::shared_ptr<CredentialsPeer> create(const std::shared_ptr<SimulatedPhone> &phone);

    // The password and token the phone holds for an account (service, user
    // name); an empty text forgets it.
    void setCredential(const std::string &service, const std::string &username, const std::string &password,
                       const std::string &token);
    // How many requests the phone answered.
    int64_t answered() const;

  private:
    void handle(const Value &request);

    std::weak_ptr<SimulatedPhone> phone_;
    std::shared_ptr<dispatch::Queue> queue_;
    Bytes keys_[3];
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> credentials_;
    int64_t answered_ = 0;
};

}  // namespace platform::phonesim
