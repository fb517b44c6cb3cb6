#include "system/hostgate/pairing.h"

#include <sys/stat.h>

#include "platform/crypto/random.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/srppairing/pairing_session.h"
#include "platform/paths/paths.h"
#include "system/hostgate/data_ark.h"
#include "system/hostgate/host_trust.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/pair_records.h"
#include "system/hostgate/pairing_dates.h"
#include "system/hostgate/session.h"
#include "system/hostgate/wireless_pairing.h"

namespace sys {

using platform::Value;

std::optional<platform::Bytes> create_random_challenge(size_t size) {
    auto bytes = platform::crypto::randomBytes(size);
    if (bytes.size() != size) {
        LOCKLOG("failed to read %zu random bytes", size);
        return std::nullopt;
    }
    return bytes;
}

bool copyHasWhirlen() {
    struct stat st {};
    bool found = ::stat(platform::paths::resolve(kShellAppPath).c_str(), &st) == 0;
    LOCKLOG_VERBOSE(found ? "found Whirlen.app" : "no Whirlen.app");
    return found;
}

bool mc_allow_pairing(const Value *options, data_ark *store, const Value *challenge, bool *noPrompt,
                      bool *challengeRequired) {
    (void)options;
    (void)challenge;
    int answer = trust_get_environment().hostMayPair();
    switch (answer) {
        case 0:
            LOCKLOG("hostMayPairWithOptions said no");
            if (noPrompt) *noPrompt = false;
            if (challengeRequired) *challengeRequired = false;
            if (store) reset_all_pairing_state();
            return false;
        case 1:
            LOCKLOG("hostMayPairWithOptions said yes with prompt");
            if (noPrompt) *noPrompt = false;
            if (challengeRequired) *challengeRequired = false;
            return true;
        case 2:
            LOCKLOG("hostMayPairWithOptions said yes without prompt");
            if (noPrompt) *noPrompt = true;
            if (challengeRequired) *challengeRequired = false;
            return true;
        case 3:
            LOCKLOG("hostMayPairWithOptions said challenge");
            if (noPrompt) *noPrompt = false;
            if (challengeRequired) *challengeRequired = true;
            return true;
        default:
            LOCKLOG("hostMayPairWithOptions returned unknown value: %d", answer);
            return false;
    }
}

void handle_pair(connection_context *ctx, const Value &message, const std::string &label, bool wireless,
                 HostgateSRPState *state) {
    const char *how = wireless ? "(wireless)" : "";
    LOCKLOG_VERBOSE("Preparing to pair for %s %s.", label, how);
    Value reply = create_response(wireless ? "PairCU" : "Pair");
    std::string error;
    bool extended = false;
    std::optional<Value> record;
    auto fail = [&](const std::string &e) {
        LOCKLOG("Pair for %s failed %s: %s", label, how, e);
        reply.remove("Payload");
        set_response_error(true, "handle_pair", reply, e.c_str());
        send_response(&ctx->conn, std::move(reply));
    };
    if (!message.isDictionary()) {
        LOCKLOG("Invalid message.");
        return fail("MissingValue");
    }
    std::shared_ptr<platform::srppairing::PairingSession> session;
    std::optional<Value> opened;
    Value inner = Value::dictionary();
    if (wireless) {
        session = state ? state->pairingSession() : nullptr;
        if (!session) {
            LOCKLOG("Invalid pairing session.");
            return fail("MissingValue");
        }
        if (!state->takeOneShotOpen()) {
            LOCKLOG("A sealed message was already taken in this pairing session.");
            LOCKLOG("Failed to decrypt message.");
            return fail("MissingValue");
        }
        opened = doDecryptCUOneShotMessage(session.get(), &message);
        if (!opened) {
            LOCKLOG("Failed to decrypt message.");
            return fail("MissingValue");
        }
    }
    const Value &request = wireless ? *opened : message;
    LOCKLOG_VERBOSE("Pair message: %s", request.description());
    const Value *options = request.get("PairingOptions");
    if (options && !options->isDictionary()) options = nullptr;
    if (options)
        if (const Value *e = options->get("ExtendedPairingErrors")) extended = e->isBool() && e->boolValue();
    const Value *pr = request.get("PairRecord");
    if (!pr || !pr->isDictionary()) return fail("MissingPairRecord");
    note_host_system_buid(*pr);
    // A network host pairs only through the wireless exchange, which the
    // session loop routes here only for network connections.
    bool typeAllowed = ctx->type == CONN_TYPE_USB || ctx->type == CONN_TYPE_PROXY ||
                       (wireless && ctx->type == CONN_TYPE_WIFI);
    if (!typeAllowed) return fail("PairingProhibitedOverThisConnection");

    bool noPrompt = false, challengeRequired = false;
    Value challenge = ctx->challenge ? Value(*ctx->challenge) : Value();
    if (!mc_allow_pairing(options, ctx->valueStore, ctx->challenge ? &challenge : nullptr, &noPrompt,
                          &challengeRequired))
        return fail(extended ? "MCProtected" : "PasswordProtected");
    if (challengeRequired) {
        auto fresh = create_random_challenge(kPairingChallengeSize);
        if (!fresh) {
            LOCKLOG("Failed to create random challenge.");
        } else {
            ctx->challenge = *fresh;
            Value ext = Value::dictionary();
            ext.set("PairingChallenge", Value(*fresh));
            reply.set("ExtendedResponse", ext);
        }
        return fail(extended ? "MCChallengeRequired" : "PasswordProtected");
    }
    if (!noPrompt && copyHasWhirlen()) {
        int lock = trust_get_environment().lockState();
        if (lock == 1 || lock == 2) {
            ask_user_to_trust(ctx);
            return fail("PasswordProtected");
        }
        if (lock == 3 && wireless) {
            LOCKLOG("Wireless pairing requires a passcode to be set.");
            return fail("PasscodeRequired");
        }
        if (lock == 0 || lock == 3) {
            // Only prefsteward's word that setup is not done skips the
            // prompt; no answer asks. A wireless host has already shown it
            // holds the code the device displayed, which is the user's
            // answer: the trust prompt belongs to the cable.
            auto done = is_setup_done_answer();
            if (!wireless && (!done || *done)) {
                if (auto refused = ask_user_to_trust(ctx)) return fail(extended ? *refused : "PasswordProtected");
            }
        } else {
            LOCKLOG("Unknown lock state (%d), disallowing pairing.", lock);
            return fail("PasswordProtected");
        }
    }
    if (verify_pair_record(*pr) != 0) {
        LOCKLOG("Invalid pairing record.");
        return fail("InvalidPairRecord");
    }
    if (wireless) {
        Value udid = platform::devicefacts::copyAnswer("UniqueDeviceID");
        if (!udid.isString()) {
            LOCKLOG("Failed to query udid.");
            return fail("MissingValue");
        }
        inner.set("UDID", udid);
        std::optional<platform::Bytes> sealed;
        if (state->takeOneShotSeal()) sealed = doEncryptCUOneShotMessage(session.get(), inner);
        if (!sealed) {
            LOCKLOG("Failed to encrypt response.");
            return fail("InvalidResponse");
        }
        reply.set("Payload", Value(std::move(*sealed)));
    }
    if (store_pair_record(ctx->valueStore, *pr) != 0) {
        LOCKLOG("Failed to store pairing record.");
        return fail("SavePairRecordFailed");
    }
    if (wireless) {
        const Value *host = pr->get("HostID");
        if (!host || !host->isString()) {
            LOCKLOG("Missing host ID.");
            return fail("InvalidResponse");
        }
        Value info = Value::dictionary();
        info.set("HostID", *host);
        if (!updateSRPPairingRecord(session.get(), info)) {
            LOCKLOG("Failed to update SRP pairing record.");
            destroy_pair_record(*host->asString());
            deleteSRPPairingRecord(host->asString(), false);
            return fail("InvalidResponse");
        }
    }
    hostgate_post_notification("com.ovrin.mobile.hostgate.trusted_host_attached");
    hostgate_post_notification("com.ovrin.mobile.hostgate.trusted_ptp_attached");
    cancel_trust_prompts();
    if (wireless) {
        static const std::string kWireless = "com.ovrin.mobile.wireless_hostgate", kDebugging = "EnableWifiDebugging";
        data_ark_set(ctx->valueStore, &kWireless, &kDebugging, Value(true));
    }
    LOCKLOG("Pair for %s succeeded %s.", label, how);
    send_response(&ctx->conn, std::move(reply));
}

}  // namespace sys
