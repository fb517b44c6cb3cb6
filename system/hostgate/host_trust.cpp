/*
 * Decides whether an attached host may use the device, and puts the question to the user when
 * nothing has settled it yet. Cable events raise a connection number, and each prompt remembers
 * the number it was shown on, so an answer can be told from one given to an earlier connection.
 * is_host_trusted runs its checks in order and ends in askUnlessAnswered, which returns a pending
 * error at once while a detached thread waits in handleAnswer and records the result. They share
 * one TrustState behind one mutex, which is not held while the user makes up their mind.
 */
#include "system/hostgate/host_trust.h"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/alert/alert.h"
#include "platform/keystore/key_bag.h"
#include "platform/managedconfig/managed_config.h"
#include "system/hostgate/data_ark.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/localization.h"
#include "system/hostgate/pair_records.h"
#include "system/hostgate/pairing_dates.h"
#include "system/hostgate/session.h"

namespace sys {

using platform::Value;
namespace alert = platform::alert;

namespace {

uint64_t monotonicSeconds() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec);
}

// Every field is read and written under lock. connectionNumber starts at 2 and never rests at 0,
// so 0 can mean no answer in deniedConnection and allowedConnection, and no trust given yet in
// lastTrustTime.
struct TrustState {
    std::mutex lock;
    std::condition_variable cond;
    uint64_t connectionNumber = 2;
    bool usbAttached = false, buidWaited = false, unpairedPhotoTransferAllowed = false, muxActive = false,
         muxTransactionHeld = false;
    // The prompt now up for each question, or null. handleAnswer compares its own prompt with
    // these before clearing one, so a late answer cannot clear a newer prompt.
    std::shared_ptr<alert::UserAlert> trustPrompt, photoPrompt;
    uint64_t lastTrustTime = 0;
    std::optional<std::string> hostSystemBUID;
    uint64_t deniedConnection = 0, allowedConnection = 0;
    int answersRunning = 0;
    std::condition_variable answersDone;
    trust_environment env;
};

// Reached from connection workers and answer threads, also while exiting.
TrustState &state() {
    static auto *s = new TrustState;
    return *s;
}

// The caller holds the lock. Raising the number makes recorded answers stale without touching
// them: an allowance for 5 no longer matches once the count is 6.
void bumpLocked(TrustState &s) {
    s.connectionNumber++;
    // After the largest 64-bit value the count wraps to 0, which is reserved for no answer, so it
    // restarts at 2. The old answers are wiped with it, or a recorded 3 would match the new
    // connection 3.
    if (s.connectionNumber == 0) {
        s.connectionNumber = 2;
        s.lastTrustTime = 0;
        s.deniedConnection = 0;
        s.allowedConnection = 0;
    }
    LOCKLOG_VERBOSE("Connection count is now %llu.", s.connectionNumber);
}

int defaultLockState() {
    int st = platform::keystore::deviceLockState();
    return st < 0 ? platform::keystore::kDeviceLockStateNoPasscode : st;
}

int defaultHostMayPair() {
    return platform::managedconfig::hostMayPairWithOptions(Value(), Value());
}

trust_environment withDefaults(trust_environment env) {
    if (!env.lockState) env.lockState = defaultLockState;
    if (!env.askPasscode)
        env.askPasscode = [](double timeout) {
            bool proven = alert::requestDevicePasscode(hostgate_localized_string("TRUST_DIALOG_MESSAGE", "Pairing"),
                                                       timeout);
            if (!proven) LOCKLOG("Passcode policy evaluation FAILED: %s", "not proven");
            return proven;
        };
    if (!env.hostMayPair) env.hostMayPair = defaultHostMayPair;
    return env;
}

// Returns without waiting: a detached thread keeps its own copy of the content and sits until the
// notice is answered. It is not counted in answersRunning, so trust_wait_for_answers does not wait
// for it.
void showFailureNotice(const char *table, const char *header, const char *text) {
    alert::AlertContent c;
    c.header = hostgate_localized_string(header, table);
    c.message = hostgate_localized_string(text, table);
    c.defaultButton = "OK";
    c.level = alert::kAlertLevelCaution;
    std::thread([c] {
        if (auto a = alert::UserAlert::post(c)) a->waitForResponse();
    }).detach();
}

// The answer to a pairing or photo prompt, off the trust lock while the
// user is asked; the connection number it was shown on decides what it
// still means.
void handleAnswer(std::shared_ptr<alert::UserAlert> prompt, uint64_t promptConnection, bool ptp) {
    TrustState &s = state();
    alert::Response response = prompt->waitForResponse();
    uint64_t when = monotonicSeconds();
    // Copied before the trust lock is taken further down, because trust_get_environment locks the
    // same non-recursive mutex.
    trust_environment env = trust_get_environment();
    bool trusted = false, explicitDeny = false;
    const char *table = ptp ? "PTP" : "Pairing";
    switch (response & 3) {
        case alert::kResponseDefault:
            LOCKLOG(ptp ? "User said don't trust ptp at time %llu connection %llu."
                        : "User said don't trust at time %llu connection %llu.",
                    when, promptConnection);
            // Set for a pressed deny button only. A cancelled prompt, a failed passcode or a
            // locked device also refuses this connection, but does not put the host on the
            // untrusted list.
            explicitDeny = true;
            break;
        case alert::kResponseCancel:
            LOCKLOG("The notification was cancelled at time %llu connection %llu.", when, promptConnection);
            break;
        case alert::kResponseOther:
            LOCKLOG("Unknown button %d at time %llu connection %llu.", 2, when, promptConnection);
            break;
        case alert::kResponseAlternate: {
            int lock = env.lockState();
            if (lock == 1 || lock == 2) {
                showFailureNotice(table, ptp ? "ZIDIZ_PTP_FAILED_HEADER" : "ZIDIZ_TRUST_FAILED_HEADER",
                                  ptp ? "ZIDIZ_PTP_FAILED_TEXT" : "ZIDIZ_TRUST_FAILED_TEXT");
                LOCKLOG("The notification was cancelled at time %llu connection %llu.", when, promptConnection);
                break;
            }
            LOCKLOG(ptp ? "User said trust at time ptp %llu connection %llu."
                        : "User said trust at time %llu connection %llu.",
                    when, promptConnection);
            // Photo access, and pairing on a device without a passcode (3), need no further proof.
            // When pairing in state 0 the passcode decides, so pressing the allow button still
            // ends as a denial if the passcode fails.
            if (ptp || lock == 3) {
                trusted = true;
            } else {
                // The passcode is asked without the trust lock, so USB events
                // and other decisions go on meanwhile.
                LOCKLOG("Prompting user for passcode.");
                trusted = env.askPasscode(env.passcodeWaitSeconds);
                LOCKLOG(trusted ? "Passcode authentication succeeded." : "Passcode authentication failed.");
            }
            break;
        }
    }
    std::lock_guard lock(s.lock);
    if (trusted) {
        // The recorded number only moves up, here and for denials. If 6 is already recorded when
        // the answer to a prompt from 5 arrives, 6 and its time stay.
        if (promptConnection > s.allowedConnection) {
            s.allowedConnection = promptConnection;
            s.lastTrustTime = when;
        }
        if (ptp) {
            hostgate_post_notification("com.ovrin.mobile.hostgate.trusted_ptp_attached");
        } else if (s.muxActive && s.hostSystemBUID) {
            locklog(false, "trigger_host_pair", "Notifying host to pair.");
            hostgate_post_notification("com.ovrin.mobile.hostgate.request_pair");
        }
    } else {
        if (promptConnection > s.deniedConnection) s.deniedConnection = promptConnection;
        if (explicitDeny && !ptp && s.hostSystemBUID) add_untrusted_host(*s.hostSystemBUID);
    }
    if (ptp) {
        if (s.photoPrompt == prompt) s.photoPrompt.reset();
    } else if (s.trustPrompt == prompt) {
        s.trustPrompt.reset();
    }
    // Lowered under the lock as the last change to the state, so a waiter that sees 0 finds the
    // answer fully recorded.
    s.answersRunning--;
    s.answersDone.notify_all();
}

// Called with the trust lock held. The answer thread needs that lock too, so the caller has stored
// the returned prompt in its slot before handleAnswer can look for it there. When posting fails
// the result is null and no thread is started.
std::shared_ptr<alert::UserAlert> showPrompt(TrustState &s, const char *table, const char *header,
                                             const char *message, const char *deny, const char *allow, bool ptp) {
    alert::AlertContent c;
    c.header = hostgate_localized_string(header, table);
    c.message = hostgate_localized_string(message, table);
    c.defaultButton = hostgate_localized_string(deny, table);
    c.alternateButton = hostgate_localized_string(allow, table);
    c.options["WHLSUserNotificationNeverDeny"] = Value(true);
    platform::Error error;
    auto prompt = alert::UserAlert::post(c, &error);
    if (!prompt) {
        LOCKLOG("Failed to create user notification.");
        return nullptr;
    }
    uint64_t number = s.connectionNumber;
    s.answersRunning++;
    std::thread([prompt, number, ptp] { handleAnswer(prompt, number, ptp); }).detach();
    return prompt;
}

// The two questions put to the user: their log lines, answers and dialog.
struct Question {
    bool ptp;
    // These are format strings: stillDenied and stillAllowed take one connection number,
    // staleAllowance takes the old and the current one, asking takes none.
    const char *stillDenied, *stillAllowed, *staleAllowance, *asking;  // log lines
    const char *denied, *pending;                                       // answers
    const char *table, *header, *message, *deny, *allow;               // the dialog's strings
};

constexpr Question kPairQuestion{
    false,
    "Denying pair from connection %llu since we're still on that connection.",
    "Allowing pair from connection %llu since we're still on that connection.",
    "Ignoring user-allowed pairing from connection %llu since we're now at connection %llu.",
    "Asking the user if they want to pair.",
    "UserDeniedPairing",
    "PairingDialogResponsePending",
    "Pairing", "ZIDIZ_TRUST_DIALOG_HEADER", "ZIDIZ_TRUST_DIALOG_MESSAGE", "ZIDIZ_TRUST_DIALOG_DENY_TRUST",
    "ZIDIZ_TRUST_DIALOG_ALLOW_TRUST"};

constexpr Question kPtpQuestion{
    true,
    "Denied ptp access from connection %llu since we're still on that connection.",
    "Allowed ptp from connection %llu since we're still on that connection.",
    "Ignoring user-allowed ptp from connection %llu since we're now at connection %llu.",
    "Asking the user if they want to allow ptp.",
    "UserDeniedPTP",
    "PTPDialogResponsePending",
    "PTP", "ZIDIZ_PTP_DIALOG_HEADER", "ZIDIZ_PTP_DIALOG_MESSAGE", "ZIDIZ_PTP_DIALOG_DENY_TRUST",
    "ZIDIZ_PTP_DIALOG_ALLOW_TRUST"};

// Under the trust lock: what the user answered on this connection still
// stands; an allowance from an earlier connection is forgotten and the
// question is put (once) again. caller names the asking entry point in the
// log.
std::optional<std::string> askUnlessAnswered(TrustState &s, const Question &q, const char *caller) {
    // Both questions share the two recorded numbers, so a photo prompt denied on connection 4 also
    // answers the pairing question on connection 4. A denial is looked at first and wins over an
    // allowance.
    if (s.deniedConnection && s.deniedConnection == s.connectionNumber) {
        locklog(false, caller, q.stillDenied, s.connectionNumber);
        return std::string(q.denied);
    }
    if (s.allowedConnection) {
        if (s.allowedConnection == s.connectionNumber) {
            locklog(false, caller, q.stillAllowed, s.connectionNumber);
            hostgate_post_notification("com.ovrin.mobile.hostgate.trusted_ptp_attached");
            return std::nullopt;
        }
        locklog(false, caller, q.staleAllowance, s.allowedConnection, s.connectionNumber);
        // Clearing the time as well ends the ten-second allowance that usb_host_connected would
        // otherwise grant on the next attach.
        s.lastTrustTime = 0;
        s.allowedConnection = 0;
    }
    std::shared_ptr<alert::UserAlert> &prompt = q.ptp ? s.photoPrompt : s.trustPrompt;
    // While a prompt is up, repeated calls only return the pending answer, so a host that keeps
    // asking does not stack dialogs. If showPrompt returns null the slot stays empty and the next
    // call tries again.
    if (!prompt) {
        locklog(false, caller, q.asking);
        prompt = showPrompt(s, q.table, q.header, q.message, q.deny, q.allow, q.ptp);
    }
    return std::string(q.pending);
}

}  // namespace

void trust_set_environment(trust_environment env) {
    TrustState &s = state();
    std::lock_guard lock(s.lock);
    s.env = withDefaults(std::move(env));
}

trust_environment trust_get_environment() {
    TrustState &s = state();
    std::lock_guard lock(s.lock);
    // A copy with the defaults filled in, so callers can run its functions without holding the
    // lock.
    return withDefaults(s.env);
}

void usb_host_connected(bool viaMux) {
    TrustState &s = state();
    std::lock_guard lock(s.lock);
    LOCKLOG_VERBOSE("%s connection", viaMux ? "mux" : "non-mux");
    s.usbAttached = true;
    s.buidWaited = false;
    s.unpairedPhotoTransferAllowed = false;
    if (viaMux) {
        s.muxActive = true;
        s.muxTransactionHeld = true;
    }
    uint64_t elapsed = monotonicSeconds() - s.lastTrustTime;
    // Trust given at second 100 and an attach at 107 leave a gap of 7, so photo access is allowed
    // unpaired; at 110 the gap is 10 and it is not. The test for 0 matters soon after boot, when
    // the clock itself is still below 10.
    if (s.lastTrustTime != 0 && elapsed < 10) {
        LOCKLOG_VERBOSE("Allowing unpaired ptp since %llu seconds have elapsed since the user said trust.", elapsed);
        s.unpairedPhotoTransferAllowed = true;
    }
    bumpLocked(s);
}

void usb_host_disconnected(data_ark *store, bool viaMux) {
    TrustState &s = state();
    std::shared_ptr<alert::UserAlert> a, b;
    {
        std::lock_guard lock(s.lock);
        LOCKLOG_VERBOSE("%s", viaMux ? "mux" : "non-mux");
        // Taken out of their slots here but cancelled only after the lock is released, because the
        // answer threads woken by the cancel need it.
        a = std::move(s.trustPrompt);
        b = std::move(s.photoPrompt);
        s.hostSystemBUID.reset();
        s.usbAttached = s.buidWaited = s.unpairedPhotoTransferAllowed = s.muxActive = false;
        if (viaMux) s.muxTransactionHeld = false;
        // Raised in the same locked section that empties the slots, so the denial left behind by a
        // cancelled prompt lands on the old number and not on the next connection.
        bumpLocked(s);
    }
    if (a) a->cancel();
    if (b) b->cancel();
    static const std::string kBUID = "UntrustedHostBUID";
    if (store) data_ark_remove(store, nullptr, &kBUID);
}

// Leaves the cable marked as attached but the mux off, so the photo question can still be asked.
// Open prompts stay up, and their answers count for the earlier number.
void usb_host_function_inactive() {
    TrustState &s = state();
    std::lock_guard lock(s.lock);
    s.hostSystemBUID.reset();
    s.usbAttached = true;
    s.buidWaited = s.unpairedPhotoTransferAllowed = s.muxActive = false;
    bumpLocked(s);
}

void bump_connection_count() {
    TrustState &s = state();
    std::lock_guard lock(s.lock);
    bumpLocked(s);
}

void set_host_system_buid(const Value &value) {
    if (!value.isString()) return;
    TrustState &s = state();
    std::lock_guard lock(s.lock);
    s.hostSystemBUID = *value.asString();
    s.cond.notify_all();
}

void note_host_system_buid(const Value &pairRecord) {
    if (const Value *b = pairRecord.get("SystemBUID")) set_host_system_buid(*b);
}

// Unlike a disconnect this does not raise the connection number. A prompt shown on the current
// connection that ends as cancelled is therefore recorded as a denial of that connection.
void cancel_trust_prompts() {
    TrustState &s = state();
    std::shared_ptr<alert::UserAlert> a, b;
    {
        std::lock_guard lock(s.lock);
        a = std::move(s.trustPrompt);
        b = std::move(s.photoPrompt);
    }
    if (a) a->cancel();
    if (b) b->cancel();
}

std::optional<std::string> ask_user_to_trust(connection_context *ctx) {
    if (!ctx) {
        LOCKLOG("NULL connection state.");
        return std::string("InvalidConnection");
    }
    TrustState &s = state();
    std::lock_guard lock(s.lock);
    // Without a cable or an active mux only a proxy connection may ask; a Wi-Fi client gets this
    // error and no dialog appears.
    if (!s.usbAttached && ctx->type != CONN_TYPE_PROXY && !s.muxActive) return std::string("InvalidHostID");
    return askUnlessAnswered(s, kPairQuestion, __func__);
}

std::optional<std::string> ask_user_to_trust_ptp() {
    TrustState &s = state();
    std::lock_guard lock(s.lock);
    if (!s.usbAttached) return std::string("ServiceProhibited");
    return askUnlessAnswered(s, kPtpQuestion, __func__);
}

bool is_host_trusted(connection_context *ctx, const std::string &client, const Value *options, std::string *error) {
    static const std::string kTrusted = "TrustedHostAttached";
    if (!ctx) {
        LOCKLOG("NULL connection state.");
        *error = "InvalidConnection";
        return false;
    }
    if (data_ark_get_int(ctx->valueStore, nullptr, &kTrusted) != 0) return true;
    bool ignoreList = false;
    if (options)
        if (const Value *v = options->get("IgnoreUntrustedList")) ignoreList = v->isBool() && v->boolValue();
    TrustState &s = state();
    trust_environment env = trust_get_environment();
    if (!ignoreList) {
        std::optional<std::string> buid;
        {
            std::unique_lock lock(s.lock);
            if (s.muxActive) {
                if (!s.hostSystemBUID && !s.buidWaited) {
                    auto until = std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(static_cast<int64_t>(env.buidWaitSeconds * 1000));
                    // The wait gives up the mutex, so set_host_system_buid can get in and end it
                    // early; with the default of 3 seconds the deadline is 3000 ms away. After a
                    // timeout the BUID is still empty and the untrusted list is not consulted.
                    // buidWaited then keeps later checks on this connection from stalling again.
                    s.cond.wait_until(lock, until, [&] { return s.hostSystemBUID.has_value(); });
                    s.buidWaited = true;
                }
                buid = s.hostSystemBUID;
            }
        }
        if (buid && untrusted_hosts_contains(*buid)) {
            *error = "UserDeniedPairing";
            return false;
        }
    }
    // Read a second time because the wait above can last seconds, and the host may have become
    // trusted meanwhile.
    if (data_ark_get_int(ctx->valueStore, nullptr, &kTrusted) != 0) return true;
    // Only 0 refuses here; 1, 2 and 3 all go on to the question below.
    if (env.hostMayPair() == 0) {
        LOCKLOG("MC disallowed pairing.");
        *error = "MCProtected";
        return false;
    }
    std::optional<std::string> result;
    if (client == "com.ovrin.ptp") {
        bool allowed, mux;
        {
            std::lock_guard lock(s.lock);
            allowed = s.unpairedPhotoTransferAllowed;
            mux = s.muxActive;
        }
        static const std::string kDebug = "com.ovrin.mobile.debug", kDisable = "DisableUnpairedPTP";
        if (allowed) return true;
        if (data_ark_get_int(ctx->valueStore, &kDebug, &kDisable) != 0) {
            LOCKLOG("Not allowing PTP access since DisableUnpairedPTP is set.");
            *error = "MissingHostID";
            return false;
        }
        // A host behind the mux gets the pairing question, a plain USB host only the photo one.
        result = mux ? ask_user_to_trust(ctx) : ask_user_to_trust_ptp();
    } else if (client == "com.ovrin.InternetTethering") {
        bool mux;
        {
            std::lock_guard lock(s.lock);
            mux = s.muxActive;
        }
        if (!mux) {
            *error = "MissingHostID";
            return false;
        }
        result = ask_user_to_trust(ctx);
    } else {
        result = ask_user_to_trust(ctx);
    }
    // No value means allowed. Any text is the protocol error, so false can also mean that the user
    // has not answered yet.
    if (!result) return true;
    *error = *result;
    return false;
}

trust_snapshot trust_state_snapshot() {
    TrustState &s = state();
    std::lock_guard lock(s.lock);
    return {s.connectionNumber, s.usbAttached, s.muxActive, s.unpairedPhotoTransferAllowed, s.deniedConnection,
            s.allowedConnection, s.trustPrompt != nullptr, s.photoPrompt != nullptr, s.hostSystemBUID};
}

void trust_state_reset() {
    // The cancel lets waiting answer threads finish and the wait lets them record their results.
    // Clearing the state earlier would let a late answer write into the fresh one.
    cancel_trust_prompts();
    trust_wait_for_answers();
    TrustState &s = state();
    std::lock_guard lock(s.lock);
    trust_environment env = s.env;
    s.connectionNumber = 2;
    s.usbAttached = s.buidWaited = s.unpairedPhotoTransferAllowed = s.muxActive = s.muxTransactionHeld = false;
    s.lastTrustTime = 0;
    s.hostSystemBUID.reset();
    s.deniedConnection = s.allowedConnection = 0;
    s.env = env;
}

void trust_wait_for_answers() {
    TrustState &s = state();
    std::unique_lock lock(s.lock);
    // Not to be called with the trust lock held, nor from an answer thread, whose own count would
    // keep the wait from ending.
    s.answersDone.wait(lock, [&] { return s.answersRunning == 0; });
}

}  // namespace sys
