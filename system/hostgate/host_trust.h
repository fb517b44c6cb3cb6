#pragma once
// Host trust: the USB host connection's generation number, the pairing and
// photo-transfer prompts bound to it, and the decision for IsHostTrusted.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace sys {

struct connection_context;
struct data_ark;

void usb_host_connected(bool viaMux);
void usb_host_disconnected(data_ark *store, bool viaMux);
void usb_host_function_inactive();
void bump_connection_count();
void set_host_system_buid(const platform::Value &value);
void note_host_system_buid(const platform::Value &pairRecord);
void cancel_trust_prompts();

// Nothing when allowed now, else the protocol error.
std::optional<std::string> ask_user_to_trust(connection_context *ctx);
std::optional<std::string> ask_user_to_trust_ptp();
bool is_host_trusted(connection_context *ctx, const std::string &client, const platform::Value *options,
                     std::string *error);

// What the trust decisions ask of the platform; the daemon's defaults are
// the key store, the alert service and the managed configuration.
struct trust_environment {
    std::function<int()> lockState;                       // 0 unlocked, 1 locked, 2 locking, 3 no passcode
    std::function<bool(double timeoutSeconds)> askPasscode;  // true when the user proved it
    std::function<int()> hostMayPair;                     // 0 no, 1 prompt, 2 no prompt, 3 challenge
    double buidWaitSeconds = 3;
    double passcodeWaitSeconds = 120;
};
void trust_set_environment(trust_environment env);
trust_environment trust_get_environment();

// A snapshot for tests and logs.
struct trust_snapshot {
    uint64_t connectionNumber;
    bool usbAttached, muxActive, unpairedPhotoTransferAllowed;
    uint64_t deniedConnection, allowedConnection;
    bool trustPromptUp, photoPromptUp;
    std::optional<std::string> hostSystemBUID;
};
trust_snapshot trust_state_snapshot();
// Back to the state of a fresh process (prompts cancelled).
void trust_state_reset();
// Blocks until no prompt answer is being handled.
void trust_wait_for_answers();

}  // namespace sys
