#pragma once
// The passcode bound to the secure element's passcode application
// (Quillan): the device bag is bound to a counter-protected slot of the
// element, which turns a hash of the passcode into a secret the key store
// needs besides the passcode. Enrolment, unlock and its follow-up, the
// pre-flight self-test, the health record, the element step of a stash and
// of a passcode change, the recovery completion and the debug mask. All of
// it runs on the Quillan queue (the passcode change on the passcode queue).
// The element is the near-field framework's (platform/nearfield); without
// it the feature is absent and no operation touches an element.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/activity/activity.h"
#include "platform/crypto/random.h"
#include "platform/nearfield/nearfield.h"
#include "platform/value/value.h"
#include "system/keybag/daemon/passcode_change.h"

namespace sys {

inline constexpr const char *kQuillanRecoveryRequiredMetric = "com.ovrin.mobile.protclassd.quillan.recovery_required";
inline constexpr const char *kQuillanDebugMetric = "com.ovrin.mobile.protclassd.quillan.debug";
inline constexpr const char *kQuillanPreflightFailMetric = "com.ovrin.mobile.protclassd.quillan.preflight.fail";
inline constexpr const char *kQuillanEnrollMetric = "com.ovrin.mobile.protclassd.quillan.enroll";
inline constexpr const char *kQuillanUnenrollMetric = "com.ovrin.mobile.protclassd.quillan.unenroll";
inline constexpr const char *kQuillanRecoverySuccessMetric = "com.ovrin.mobile.protclassd.quillan.recovery_success";
inline constexpr const char *kQuillanWriteCountMetric = "com.ovrin.mobile.protclassd.quillan.write_count";
inline constexpr const char *kQuillanUnexpectedSentinelMetric = "com.ovrin.mobile.protclassd.quillan.unexpected_sentinel";
inline constexpr const char *kQuillanUnexpectedEndOfLifeMetric = "com.ovrin.mobile.protclassd.quillan.unexpected_eol";
inline constexpr const char *kQuillanHealthRecordPath = "/var/root/.mkb_quillan_health";
inline constexpr const char *kQuillanCountVariable = "quillan-count";
inline constexpr const char *kQuillanDebugVariable = "quillan-debug";
// The key store's answer to an unlock the element could not help with.
inline constexpr uint32_t kQuillanRecoveryRequired = 0xE007C015;

// Debug mask bits.
enum : uint64_t {
    kQuillanDebugAllocateFails = 0x1,
    kQuillanDebugDeriveFails = 0x2,
    kQuillanDebugResetFails = 0x4,
    kQuillanDebugAuthorizeFails = 0x8,
    kQuillanDebugDeleteFails = 0x10,
    kQuillanDebugGetDataFails = 0x20,
    kQuillanDebugFastHealth = 0x80,
    kQuillanDebugNoSession = 0x100,
    kQuillanDebugFailSessions = 0x200,
    kQuillanDebugSkipCalls = 0x400,
    kQuillanDebugEnforceCount = 0x800,
};

// The process-wide debug mask (0 at start).
uint64_t KBQuillanDebugMask();
// Replaces the mask with the signed argument widened to 64 bits and reports
// it (that report is sent whatever the mask). Always 0.
int QuillanDebugWithDebugMask(int32_t mask);

// A usage report of the feature: with a non-zero debug mask it is only
// logged. As KBPostTallyScalar.
int KBPostQuillanTally(const std::string &name, int operation, uint32_t divisor, int64_t value);

// The element's detailed report of a failure, posted before a recovery is
// reported: the metric its status word has (the unexpected sentinel, the
// unexpected end of life, or none at all: 0xFFFF), set to 1; nothing for
// other words or while the debug mask is set.
const char *QuillanDetailedReportName(uint16_t status);
void QuillanPostDetailedReport(uint16_t status);

// Whether the device has the element (its two device facts) and the
// framework loads (once it has, its manager stays the shared one).
bool is_quillan_supported();
// How long a wait for a session lasts (unlock's and every other's);
// tests shorten it.
void QuillanSetSessionTimeout(std::chrono::milliseconds timeout);

// A session with the element (three attempts), and its end; the power
// assertion is held exactly while one is open.
std::shared_ptr<platform::nearfield::PasscodeSession> QuillanCreateSession();
void QuillanEndSession(std::shared_ptr<platform::nearfield::PasscodeSession> &session);

// Pre-flight result: bits 0-7 the step that failed, 8-15 the framework
// error's low byte, 16-31 the status word. mode 1 enrolment, 0 health check.
uint64_t QuillanPreflight(int mode);
inline constexpr uint64_t QuillanResult(int step, uint32_t error, uint16_t status) {
    return uint64_t{static_cast<uint8_t>(step)} | uint64_t{error & 0xFFu} << 8 | uint64_t{status} << 16;
}
bool QuillanResultIsTransient(uint64_t result);
// The pre-flight metric's value: the result (bits 5-7 set to 010), the
// health record's counts, its failure flag, the caller kind (1 enrolment,
// 0 health check) and whether the element's sequence counter is past its
// limit.
uint64_t QuillanExtendedResult(uint64_t result, int kind, const platform::Value &healthRecord,
                               const std::optional<platform::nearfield::EmbeddedSecureElement> &element);

// Enrolment (asynchronous: the caller queues it), unlock (its key store
// code) and the unlock's follow-up.
void QuillanEnroll(platform::crypto::SecretBytes passcode);
uint32_t QuillanUnlock(const uint8_t *passcode, size_t length);
void QuillanUnlockFollowUp(platform::crypto::SecretBytes passcode);
// The element's step after a stash was made: the new answer.
int QuillanStashStep(int32_t handle, int32_t mode, const uint8_t *secret, size_t length, int result);
// Keystore message 44.
void QuillanRecoveryCompleted(uint32_t status);

// The health record: loaded and checked (an invalid one becomes empty),
// evaluated (healthy after 14 clean checks), collected (one check).
platform::Value QuillanLoadHealthRecord();
void QuillanEvaluateHealth(const platform::Value &record);
void QuillanCollectHealth();
// The health activity "com.ovrin.mobile.protclassd.quillan-health": at its
// check-in it takes its criteria (every 43200 s, 30 s with debug bit 0x80)
// unless it has some; a run reports enrolment and collects health data for
// a bag not bound yet.
inline constexpr const char *kQuillanHealthActivity = "com.ovrin.mobile.protclassd.quillan-health";
void QuillanRegisterHealthActivity();
void QuillanHealthActivityCheckIn(platform::activity::Activity &activity);
void QuillanHealthActivityRun();

// Start-up: the managed skip of the health check and "quillan-debug"; the
// pre-warm at start.
void QuillanInit();
void QuillanPreWarm();

// The change of a bound device bag's passcode on the element (sub-steps 1
// to 13 of the change): true when the key store holds the new passcode;
// otherwise *failure tells the step to recover from (0: none).
bool KBChangeSecretOnSE(int32_t handle, const uint8_t *oldPasscode, size_t oldLength, const uint8_t *newPasscode,
                        size_t newLength, KBSEChangeFailure *failure);

}  // namespace sys
