#pragma once
// The phone's side of the wrist's account requests, for the simulated phone:
// the accounts service's remote-device commands (the prompt-user command
// waits until the phone's user, a test or a person with the control's
// answerAccountPrompt, types the password or refuses) and the
// authentication kit's attestation ask, answered at once with a digest of
// the pairing and the wrist's nonce.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::phonesim {

class SimulatedPhone;

class AccountPromptPeer : public std::enable_shared_from_this<AccountPromptPeer> {
  public:
    static std::shared_ptr<AccountPromptPeer> create(const std::shared_ptr<SimulatedPhone> &phone);

    struct Prompt {
        std::string id, command, accountIdentifier, username;
    };
    // The commands not yet answered, oldest first.
    std::vector<Prompt> prompts() const;
    // Answers a command: with the text typed (success), or refused. False
    // when no such command waits.
    bool answer(const std::string &id, std::optional<std::string> password);

  private:
    std::weak_ptr<SimulatedPhone> phone_;
    std::shared_ptr<dispatch::Queue> queue_;
    mutable std::mutex mutex_;
    std::vector<Prompt> prompts_;
};

class AttestationPeer {
  public:
    static std::shared_ptr<AttestationPeer> create(const std::shared_ptr<SimulatedPhone> &phone);

  private:
    std::weak_ptr<SimulatedPhone> phone_;
    std::shared_ptr<dispatch::Queue> queue_;
};

}  // namespace platform::phonesim
