#pragma once
// The Pair request: the connection gate, the managed-configuration gate
// with its challenge, the trust prompt, and the record stored.

#include <optional>
#include <string>

#include "platform/value/value.h"

namespace sys {

struct connection_context;
struct data_ark;
class HostgateSRPState;

inline constexpr const char *kShellAppPath = "/System/Library/CoreServices/Whirlen.app";
inline constexpr size_t kPairingChallengeSize = 1024;

// Pair, or with wireless PairCU: its dictionary sealed under the state's
// pairing session, the device's identifier sealed back.
void handle_pair(connection_context *ctx, const platform::Value &message, const std::string &label, bool wireless,
                 HostgateSRPState *state);
bool mc_allow_pairing(const platform::Value *options, data_ark *store, const platform::Value *challenge,
                      bool *noPrompt, bool *challengeRequired);
std::optional<platform::Bytes> create_random_challenge(size_t size);
bool copyHasWhirlen();

}  // namespace sys
