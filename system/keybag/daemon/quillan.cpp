/*
 * Ties the system keybag to a passcode slot on the secure element, reached through near-field
 * passcode sessions. Enrolment, unlock, passcode change, stash and pre-flight share one pattern:
 * QuillanCreateSession opens a session, retried carries the element calls and may replace that
 * session, and QuillanEndSession closes it. They share the debug mask, the session time-out and
 * one power assertion. Enrolment goes on only after a pre-flight returns 0, and it is held back by
 * the recovery count kept in NVRAM. Health runs store pre-flight results in a plist, and a full
 * run of zero results sets the key store's healthy indicator.
 */
#include "system/keybag/daemon/quillan.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/crypto/digest.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/power.h"
#include "platform/keystore/keystore.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/key_bag_files.h"
#include "system/keybag/daemon/nvram.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/keystore/keystore_client.h"

namespace sys {
namespace {

namespace nf = platform::nearfield;
namespace ks = platform::keystore;
using platform::Bytes;
using platform::Value;
using platform::crypto::SecretBytes;
using Session = std::shared_ptr<nf::PasscodeSession>;

// Loaded from NVRAM by QuillanInit or set by QuillanDebugWithDebugMask. Single bits force failures
// in retried and QuillanCreateSession, and any non-zero value stops the tallies sent through
// KBPostQuillanTally.
std::atomic<uint64_t> gDebugMask{0};
// How long one start attempt waits. QuillanCreateSession makes up to three, so with 10000 here its
// waits can add up to about 30 seconds.
std::atomic<int64_t> gSessionTimeoutMs{10000};

// The element's result when the framework cannot be had, and when there
// is no session or the debug mask forces a failure.
constexpr nf::Result kNoFramework{6, nf::kStatusNone};
// Besides forced failures, callers use this result for a session that could not be opened, so
// error 10 in a report can mean either.
constexpr nf::Result kForced{10, nf::kStatusNone};
// Carries the one error that makes retried replace the session before its next try.
constexpr nf::Result kTransient{nf::kErrorSessionEnded, nf::kStatusNone};

// The length of the sliding window: QuillanCollectHealth trims to this many results, and
// QuillanEvaluateHealth gives no verdict on fewer.
constexpr size_t kHealthEntries = 14;
// A stored record with another version is thrown away on load, so raising this restarts the health
// history.
constexpr int64_t kHealthVersion = 5;

// The fixed hash every pre-flight derives.
const Bytes &testHash() {
    // Built on first use and not freed, so the reference stays valid while other statics are
    // destroyed at exit.
    static const Bytes *hash = new Bytes(platform::crypto::sha256(Bytes{'q', 'u', 'i', 'l', 'l', 'a', 'n'}));
    return *hash;
}

// The power assertion, held while a session is open.
std::mutex gAssertionMutex;
// Guarded by gAssertionMutex; 0 means that none is held.
platform::devreg::IOPMAssertionID gAssertion = 0;

// Called before a session is started. There is one assertion id and no count, so a take while it
// is held changes nothing.
void takeAssertion() {
    std::lock_guard lock(gAssertionMutex);
    if (gAssertion) {
        KBLog("QuillanCreateSession", "power assertion already held");
        return;
    }
    // Zero means success. A failure is logged and the session goes ahead without the assertion,
    // since nothing is returned to the caller.
    if (platform::devreg::IOPMAssertionCreateWithName(platform::devreg::kIOPMAssertionTypePreventUserIdleSystemSleep,
                                                      platform::devreg::kIOPMAssertionLevelOn,
                                                      "Quillan session in progress..", &gAssertion) != 0) {
        KBLog("QuillanCreateSession", "could not take the power assertion");
        // Back to 0, so the next take tries again and a release does not hand over an id that was
        // not granted.
        gAssertion = 0;
    }
}

// Balances takeAssertion from two places: QuillanEndSession, and QuillanCreateSession when it ends
// up with no session.
void releaseAssertion() {
    std::lock_guard lock(gAssertionMutex);
    if (!gAssertion) {
        KBLog("QuillanEndSession", "no power assertion held");
        return;
    }
    platform::devreg::IOPMAssertionRelease(gAssertion);
    gAssertion = 0;
}

// One start of a session, waited for at most the time-out. A completion
// that comes later is ended and logged.
Session startOne(const std::shared_ptr<nf::HardwareManager> &manager, int attempt) {
    // State shared by the waiting thread and the completion. The completion can outlive startOne,
    // so both hold it by shared pointer; on the stack, a late completion would lock a destroyed
    // mutex.
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false, abandoned = false;
        Session session;
    };
    auto wait = std::make_shared<Wait>();
    manager->startPasscodeSession([wait, attempt](Session session, const std::string &error) {
        std::lock_guard lock(wait->mutex);
        // Checked under the mutex that the waiter holds when it gives up, so a session is either
        // handed to the waiter or ended here, not both. Without this branch a late session would
        // stay open with no owner to end it.
        if (wait->abandoned) {
            KBLog("QuillanCreateSession", "session completion after its wait ended (attempt %d)", attempt);
            if (session) session->endSession();
            return;
        }
        if (!session) KBLog("QuillanCreateSession", "session attempt %d failed: %s", attempt, error);
        wait->session = std::move(session);
        // Set for a failed start too, so the waiter wakes at once with a null session instead of
        // sitting out the time-out.
        wait->done = true;
        wait->cv.notify_all();
    });
    // Locked after the start call, so a completion that runs inside that call can take the mutex
    // without a deadlock.
    std::unique_lock lock(wait->mutex);
    // The predicate covers spurious wake-ups and a completion that finished before the wait began.
    // On a time-out the lock is held again, so the abandoned flag is set before a late completion
    // can look at it.
    if (!wait->cv.wait_for(lock, std::chrono::milliseconds(gSessionTimeoutMs.load()), [&] { return wait->done; })) {
        wait->abandoned = true;
        KBLog("QuillanCreateSession", "signaling end of session due to timeout");
        return nullptr;
    }
    return wait->session;
}

// One element call with its retries: three tries, 5 ms apart; after a
// transient error the session is made anew first.
template <class Call>
nf::Result retried(Session &session, uint64_t failBit, Call call) {
    // The session is taken by reference because a retry may replace it or leave it null. Callers
    // must go on with the same variable and check it before any direct use. failBit names the
    // debug bit that makes this kind of call fail.
    nf::Result r = kTransient;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Other errors are retried on the same session. The old session is ended before the
            // new one is created, so its power assertion is given back before the next is taken.
            if (r.error == nf::kErrorSessionEnded) {
                KBLog("QuillanCall", "transient error, re-creating session");
                QuillanEndSession(session);
                session = QuillanCreateSession();
                if (!session) {
                    KBLog("QuillanCall", "failed to re-create session");
                    // The caller's session is null from here on. Later calls through retried then
                    // stop at the null check below, and QuillanEndSession does nothing.
                    return kTransient;
                }
            }
        }
        // Read again on each try, so a change of the mask takes effect between retries.
        const uint64_t mask = gDebugMask.load();
        if (!session) return kForced;
        // A forced failure replaces the element call altogether. With the skip-calls bit about one
        // call in 16 is replaced by the transient error, which exercises the path that renews the
        // session.
        if (mask & failBit) r = kForced;
        else if ((mask & kQuillanDebugSkipCalls) && platform::crypto::randomUInt32() % 16 == 0) r = kTransient;
        else r = call(*session);
        if (r.ok()) return r;
    }
    // The last failure is returned as it came; a session is renewed before a retry, not after the
    // final try.
    return r;
}

// Reads the state of handle 0. When this is false the contents of state must not be relied on.
bool readLockState(uint32_t *state) { return get_lock_state(0, state) == 0; }

// The recoveries "quillan-count" records. A count past 32 bits is held at
// their top: cut to them, 2^32 + 1 would read as 1 and let enrolment through.
unsigned recoveryCount(const std::string &text) {
    // Text without leading digits parses as 0, which means no recoveries. A number too big for 64
    // bits comes back as ULLONG_MAX and ends at the same cap.
    const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
    return n > UINT_MAX ? UINT_MAX : static_cast<unsigned>(n);
}

// Rounds up to the next thousand: 0 stays 0, 1 becomes 1000, 1000 stays 1000 and 1001 becomes
// 2000.
uint32_t roundedUp(uint32_t count) { return (count + 999) / 1000 * 1000; }

// The rounding means a tally shows a band and not the exact count: 12345 writes are posted as
// 13000.
void reportWriteCount(uint32_t count) { KBPostQuillanTally(kQuillanWriteCountMetric, 1, 10, roundedUp(count)); }

// The detailed report, then the recovery report.
void reportRecovery(uint16_t status, uint64_t value) {
    // Posts nothing when the status has no report name; the recovery report below still goes out.
    QuillanPostDetailedReport(status);
    KBPostQuillanTally(kQuillanRecoveryRequiredMetric, 1, 0, static_cast<int64_t>(value));
}

// Bits 0-23 the detail code, 24-39 the status word (low byte first), 40-47
// the failure kind.
uint64_t recoveryValue(uint32_t detail, uint16_t status, int kind) {
    // Each part is widened to 64 bits before its shift, since the upper fields lie beyond bit 31.
    // Detail 0x0A0003, status 0x1234 and kind 2 give 0x0212340A0003: kind 02, then status bytes 12
    // and 34, then the detail.
    return uint64_t{detail & 0xFFFFFFu} | uint64_t{status & 0xFFu} << 24 |
           uint64_t{(status >> 8) & 0xFFu} << 32 | uint64_t{static_cast<uint32_t>(kind) & 0xFFu} << 40;
}

// Enrolment, unlock and passcode change must all use this same hash, because the element derives
// the slot's secret from it. A change here would make slots already enrolled derive something
// else.
Bytes userHash(const uint8_t *passcode, size_t length) {
    return platform::crypto::sha256(platform::crypto::ByteView(passcode, length));
}

// Only an answer equal to true counts, so a device fact that gives no such answer is treated as
// not internal.
bool internalBuild() { return platform::devicefacts::boolAnswer("InternalBuild") == true; }

std::string healthPath() { return platform::paths::resolve(kQuillanHealthRecordPath); }

// Later code relies on this check: QuillanCollectHealth reads _DTIME and _DDATA without testing
// for null.
bool validHealthRecord(const Value &v) {
    const Value *version = v.get("_DVERS");
    if (!version) {
        KBLog("QuillanLoadHealthRecord", "no version");
        return false;
    }
    if (!version->isNumber() || version->intValue() != kHealthVersion) {
        KBLog("QuillanLoadHealthRecord", "non-current version %d", static_cast<int>(version->intValue()));
        return false;
    }
    const Value *time = v.get("_DTIME");
    const Value *data = v.get("_DDATA");
    const Value *fail = v.get("_DFAIL");
    // _DFAIL may be missing. Its presence alone marks a past failure, so a record without failures
    // does not carry the key.
    if (!time || !time->isNumber() || !data || !data->isArray() || (fail && !fail->isNumber())) {
        KBLog("QuillanLoadHealthRecord", "data inconsistent");
        return false;
    }
    // One bad entry rejects the whole record, because the counts and the health verdict read each
    // entry as a number.
    for (const Value &e : *data->asArray())
        if (!e.isNumber()) {
            KBLog("QuillanLoadHealthRecord", "data inconsistent");
            return false;
        }
    return true;
}

// Time 0 makes the record look long overdue, so the next collection is not held back by the
// one-day limit.
Value emptyHealthRecord() {
    Value r = Value::dictionary();
    r.set("_DVERS", kHealthVersion);
    r.set("_DTIME", int64_t{0});
    r.set("_DDATA", Value(Value::Array{}));
    return r;
}

}  // namespace

// --- debug mask and reports ---

uint64_t KBQuillanDebugMask() { return gDebugMask.load(); }

// Replaces the whole mask and returns 0 in every case.
int QuillanDebugWithDebugMask(int32_t mask) {
    // Sign-extended on purpose by the two casts: -1 sets all 64 bits, and any mask with bit 31 set
    // also turns on bits 32 to 63.
    const uint64_t next = static_cast<uint64_t>(static_cast<int64_t>(mask));
    const uint64_t before = gDebugMask.exchange(next);
    // Posted directly, because KBPostQuillanTally would drop the report as soon as the new mask is
    // non-zero.
    KBPostTallyScalar(kQuillanDebugMetric, 1, 0, static_cast<int64_t>(next));
    KBLog(__func__, "Quillan Debug changed from 0x%llx to 0x%llx", static_cast<unsigned long long>(before),
          static_cast<unsigned long long>(next));
    return 0;
}

// Keeps runs with forced failures out of the metrics. A dropped report returns -1; otherwise the
// answer of KBPostTallyScalar is passed on.
int KBPostQuillanTally(const std::string &name, int operation, uint32_t divisor, int64_t value) {
    if (gDebugMask.load() != 0) {
        KBLog(__func__, "debug mask set, not reporting %s = %lld", name, static_cast<long long>(value));
        return -1;
    }
    return KBPostTallyScalar(name, operation, divisor, value);
}

// Failures without a status word, such as kForced, are counted under the debug metric. Null means
// that the status has no detailed report, and QuillanPostDetailedReport then posts nothing.
const char *QuillanDetailedReportName(uint16_t status) {
    switch (status) {
        case nf::kStatusUnexpectedSentinel: return kQuillanUnexpectedSentinelMetric;
        case nf::kStatusUnexpectedEndOfLife: return kQuillanUnexpectedEndOfLifeMetric;
        case nf::kStatusNone: return kQuillanDebugMetric;
        default: return nullptr;
    }
}

void QuillanPostDetailedReport(uint16_t status) {
    if (const char *name = QuillanDetailedReportName(status)) KBPostQuillanTally(name, 1, 0, 1);
}

// Both device facts must answer true before the near-field framework is loaded at all, so a device
// without the hardware does not reach the load.
bool is_quillan_supported() {
    if (platform::devicefacts::boolAnswer("HasSecureElement") != true) {
        KBLog(__func__, "quillan_support: cond 1 not satisfied");
        return false;
    }
    if (platform::devicefacts::boolAnswer("SecureElementPasscodeCapability") != true) {
        KBLog(__func__, "quillan_support: cond 2 not satisfied");
        return false;
    }
    platform::Error error;
    if (!platform::nearfield::loadSharedHardwareManager(&error)) {
        KBLog(__func__, "the near-field framework could not be loaded: %s", error.localizedDescription());
        return false;
    }
    return true;
}

// Applies to attempts that start later; a wait already under way keeps the time-out it read.
void QuillanSetSessionTimeout(std::chrono::milliseconds timeout) { gSessionTimeoutMs = timeout.count(); }

// --- sessions ---

Session QuillanCreateSession() {
    // Returns null when there is no manager or all attempts fail. A session that is returned must
    // be closed with QuillanEndSession, which also gives back the power assertion.
    auto manager = nf::sharedHardwareManager();
    if (!manager) return nullptr;
    // Taken before the first attempt so that it also covers the waiting. The return above comes
    // earlier and so has nothing to release.
    takeAssertion();
    const uint64_t mask = gDebugMask.load();
    Session session;
    if (!(mask & kQuillanDebugNoSession)) {
        int failing = 0;
        for (int attempt = 1; attempt <= 3 && !session; ++attempt) {
            if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            session = startOne(manager, attempt);
            // The debug bit discards the first two sessions and keeps the third: attempts 1 and 2
            // raise the counter to 2, and attempt 3 then passes. This tests the retry path and
            // still yields a session.
            if (session && (mask & kQuillanDebugFailSessions) && failing < 2) {
                ++failing;
                KBLog(__func__, "test failing session creation %d", failing);
                session->endSession();
                session.reset();
            }
        }
    }
    // On success the assertion stays held and is released by QuillanEndSession.
    if (!session) releaseAssertion();
    return session;
}

// Clears the caller's variable, so a second call returns at once and the assertion is not released
// twice.
void QuillanEndSession(Session &session) {
    if (!session) return;
    session->endSession();
    session.reset();
    releaseAssertion();
}

// --- pre-flight ---

bool QuillanResultIsTransient(uint64_t result) {
    // The low byte is the failed step and the next byte the element's error. Step 2 means no
    // session, and step 0xE an unreadable lock state or a keybag already bound; neither tells
    // anything about the element's health. A derive that ends with the session-ended error has
    // step 7 but is transient through its error byte.
    const int step = static_cast<int>(result & 0xFF);
    return step == 2 || step == 0xE || ((result >> 8) & 0xFF) == nf::kErrorSessionEnded;
}

uint64_t QuillanExtendedResult(uint64_t result, int kind, const Value &record,
                               const std::optional<nf::EmbeddedSecureElement> &element) {
    // Keeps the low 32 bits but replaces bits 5 to 7 with the fixed pattern 0x40: result 0 becomes
    // 0x40 and step 7 becomes 0x47. The steps used here reach 0xE, so they fit in the five bits
    // below.
    uint64_t x = (result & 0xFFFFFFFFu & ~uint64_t{0xE0}) | 0x40;
    uint64_t entries = 0, nonZero = 0;
    if (const Value *data = record.get("_DDATA"); data && data->isArray())
        for (const Value &e : *data->asArray()) {
            ++entries;
            if (e.uintValue() != 0) ++nonZero;
        }
    // Both counts are capped at 255 so that neither runs into the next field. A zero result with
    // 14 entries, one of them non-zero, a _DFAIL mark and kind 0 gives 0x10E0100000040, if bit 51
    // stays clear.
    x |= std::min<uint64_t>(nonZero, 255) << 32;
    x |= std::min<uint64_t>(entries, 255) << 40;
    if (record.get("_DFAIL")) x |= uint64_t{1} << 48;
    // Two bits, 49 and 50, for the origin: enrolment passes 1 and health collection passes 0.
    x |= uint64_t{static_cast<uint32_t>(kind) & 0x3u} << 49;
    // The limit depends on the hardware type and is exclusive: for type 3 a counter of 489 leaves
    // bit 51 clear and 490 sets it. Without element data the bit stays clear.
    if (element && ((element->hardwareType == 3 && element->sequenceCounter > 489) ||
                    (element->hardwareType == 1 && element->sequenceCounter > 4143)))
        x |= uint64_t{1} << 51;
    return x;
}

// Takes a free slot through its whole life with a fixed hash: allocate, derive, reset, derive
// again, compare, reset, authorize, de-authorize, delete. Returns 0 when all of it works, else a
// value that names the failed step with the element's error and status.
uint64_t QuillanPreflight(int mode) {
    auto manager = nf::sharedHardwareManager();
    if (!manager) return QuillanResult(2, kNoFramework.error, kNoFramework.status);
    // Enrolment uses mode 1 and also demands a boot history that can be read and adds up to 0.
    // Health runs use mode 0 and skip this.
    if (mode == 1) {
        auto history = manager->secureElementBootHistory();
        uint64_t sum = 0;
        if (history)
            for (uint64_t h : *history) sum += h;
        if (!history || sum != 0) return QuillanResult(1, 0, 0);
    }
    Session session = QuillanCreateSession();
    if (!session) return QuillanResult(2, kForced.error, kForced.status);
    uint32_t state = 0;
    uint64_t result = 0;
    // These two tell the clean-up below whether a test slot is still on the element.
    int allocated = -1;
    bool deleted = false;
    // The steps run in a lambda so that each early return still reaches the slot clean-up and the
    // end of the session.
    [&] {
        if (!readLockState(&state)) {
            KBLog("QuillanPreflight", "no lock state");
            result = QuillanResult(0xE, 0, 0);
            return;
        }
        // Refused before any slot is touched. Step 0xE counts as transient, so a health run does
        // not record it as a failure.
        if (state & ks::kLockStateSEBound) {
            KBLog("QuillanPreflight", "can't preflight, already bound to SE");
            KBLog("QuillanPreflight", "unsatisfactory condition for preflight");
            result = QuillanResult(0xE, 0, 0);
            return;
        }
        Bytes map;
        uint8_t update = nf::kNoUser;
        uint32_t limit = 0, count = 0;
        nf::Result r = retried(session, kQuillanDebugGetDataFails, [&](nf::PasscodeSession &s) {
            return s.getDataUpdateKUDOutWriteLimitOutWriteCount(&map, &update, &limit, &count);
        });
        if (!r.ok()) {
            // Two statuses get steps of their own, 0xD for no applet and 0xC for restricted mode;
            // the remaining failures of this call are step 3.
            if (r.status == nf::kStatusNoApplet) result = QuillanResult(0xD, r.error, r.status);
            else if (r.status == nf::kStatusRestrictedMode) {
                KBLog("QuillanPreflight", "restricted mode");
                result = QuillanResult(0xC, r.error, r.status);
            } else {
                result = QuillanResult(3, r.error, r.status);
            }
            return;
        }
        reportWriteCount(count);
        int slot = -1;
        // The lowest free slot is used. The scan stops at the shorter of the returned map and
        // kSlotCount, so a short map is not read past its end.
        for (size_t i = 0; i < std::min<size_t>(map.size(), nf::kSlotCount); ++i)
            if (map[i] == nf::kNoUser) {
                slot = static_cast<int>(i);
                break;
            }
        if (slot < 0) {
            result = QuillanResult(4, r.error, r.status);
            return;
        }
        KBLog("QuillanPreflight", "globalWriteCounter = %d, globalWriteCounterLimit = %d, slot = %d\n",
              static_cast<int>(count), static_cast<int>(limit), slot);
        // Requires more than 10000 writes to be left. The limit is tested first because the
        // subtraction is unsigned: 5000 - 10000 would wrap to a huge number and let any count
        // pass. With a limit of 100000, a count of 89999 passes and 90000 fails.
        if (!(limit > 10000 && count < limit - 10000)) {
            result = QuillanResult(5, r.error, r.status);
            return;
        }
        const uint8_t n = static_cast<uint8_t>(slot);
        Bytes token, first, second;
        r = retried(session, kQuillanDebugAllocateFails, [&](nf::PasscodeSession &s) {
            return s.allocateSlotAuthorizingUserAuthorizingUserTokenOutTokenOutWriteCount(n, nf::kNoUser, nullptr, &token,
                                                                                        nullptr);
        });
        // Noted before the token is checked, so a slot that was allocated without a token is still
        // deleted.
        if (r.ok()) allocated = slot;
        if (!r.ok() || token.empty()) {
            result = QuillanResult(6, r.error, r.status);
            return;
        }
        // Derives from the fixed test hash, so no user passcode takes part in a pre-flight.
        auto derive = [&](Bytes *out) {
            return retried(session, kQuillanDebugDeriveFails, [&](nf::PasscodeSession &s) {
                return s.deriveUserHashOutDataOutWriteCount(n, testHash(), out, nullptr);
            });
        };
        auto reset = [&] {
            return retried(session, kQuillanDebugResetFails, [&](nf::PasscodeSession &s) {
                return s.resetCounterUserTokenOutWriteCount(n, token, nullptr);
            });
        };
        if (r = derive(&first); !r.ok()) {
            result = QuillanResult(7, r.error, r.status);
            return;
        }
        if (r = reset(); !r.ok()) {
            result = QuillanResult(8, r.error, r.status);
            return;
        }
        if (r = derive(&second); !r.ok()) {
            result = QuillanResult(7, r.error, r.status);
            return;
        }
        // The same input must give the same bytes on both sides of a counter reset; otherwise a
        // keybag bound to the slot could not be opened again.
        if (first != second) {
            result = QuillanResult(9, r.error, r.status);
            return;
        }
        if (r = reset(); !r.ok()) {
            result = QuillanResult(8, r.error, r.status);
            return;
        }
        // Authorizes with the slot and its token first and withdraws with no user second, so no
        // authorization is left behind when the slot is deleted.
        for (bool authorize : {true, false}) {
            r = retried(session, kQuillanDebugAuthorizeFails, [&](nf::PasscodeSession &s) {
                return s.authorizeUpdateSlotIndexUserTokenOutWriteCount(authorize, authorize ? n : nf::kNoUser,
                                                                        authorize ? &token : nullptr, nullptr);
            });
            if (!r.ok()) {
                result = QuillanResult(0xA, r.error, r.status);
                return;
            }
        }
        r = retried(session, kQuillanDebugDeleteFails,
                    [&](nf::PasscodeSession &s) { return s.deleteSlotOutWriteCount(n, nullptr); });
        if (!r.ok()) {
            result = QuillanResult(0xB, r.error, r.status);
            return;
        }
        deleted = true;
        result = 0;
    }();
    // Reached with a slot left over when a step after allocation failed, the delete included. It
    // is one direct try whose outcome is ignored, and the session is tested because retried may
    // have left it null.
    if (allocated >= 0 && !deleted && session)
        session->deleteSlotOutWriteCount(static_cast<uint8_t>(allocated), nullptr);
    QuillanEndSession(session);
    return result;
}

// --- enrolment ---

void QuillanEnroll(SecretBytes passcode) {
    // Nothing is returned: each failure is logged and ends the enrolment.
    if (passcode.empty()) {
        KBLog(__func__, "no passcode");
        return;
    }
    // The recovery limit is read before the element is touched at all.
    int present = 0;
    std::optional<std::string> count;
    // A variable that is missing or cannot be read counts as no recoveries, so enrolment goes on.
    if (getNVRam(kQuillanCountVariable, &present, &count) == 0 && present && count) {
        const unsigned recoveries = recoveryCount(*count);
        // One past recovery is tolerated and two stop enrolment. Internal builds pass anyway
        // unless the enforce-count debug bit is set.
        if (recoveries > 1) {
            if (!internalBuild() || (gDebugMask.load() & kQuillanDebugEnforceCount)) {
                KBLog(__func__, "bad user experience = %u", recoveries);
                return;
            }
            KBLog(__func__, "ignoring recovery count (%d)", static_cast<int>(recoveries));
        }
    }
    const Value record = QuillanLoadHealthRecord();
    auto manager = nf::sharedHardwareManager();
    // The pre-flight opens and closes its own session, so it must be finished before the enrolment
    // session is created below.
    const uint64_t pre = QuillanPreflight(1);
    const uint64_t extended =
        QuillanExtendedResult(pre, 1, record, manager ? manager->embeddedSecureElement() : std::nullopt);
    KBLog(__func__, "Quillan preflight = %llx (%llx)", static_cast<unsigned long long>(pre),
          static_cast<unsigned long long>(extended));
    // Posted for a pass as well; the low byte is then 0x40, with no step in it.
    KBPostQuillanTally(kQuillanPreflightFailMetric, 1, 0, static_cast<int64_t>(extended));
    if (pre != 0) {
        KBLog(__func__, "preflight failed %llx", static_cast<unsigned long long>(pre));
        return;
    }
    Session session = QuillanCreateSession();
    if (!session) {
        KBLog(__func__, "CreateSession() failed");
        return;
    }
    Bytes token, first, second;
    [&] {
        // Enrolment takes slot 0 with no authorizing user. The same slot number is the third
        // argument of oks_change_secret_se below.
        nf::Result r = retried(session, kQuillanDebugAllocateFails, [&](nf::PasscodeSession &s) {
            return s.allocateSlotAuthorizingUserAuthorizingUserTokenOutTokenOutWriteCount(0, nf::kNoUser, nullptr, &token,
                                                                                        nullptr);
        });
        if (!r.ok() || token.empty()) {
            KBLog(__func__, "allocateSlot() -> 0x%x:0x%x", r.error, static_cast<unsigned>(r.status));
            return;
        }
        const Bytes hash = userHash(passcode.data(), passcode.size());
        if (hash.empty()) {
            KBLog(__func__, "failed to derive SE passcode");
            return;
        }
        // Derived twice before anything is bound, since a secret that the element cannot repeat
        // would leave the keybag impossible to unlock.
        for (Bytes *out : {&first, &second}) {
            r = retried(session, kQuillanDebugDeriveFails, [&](nf::PasscodeSession &s) {
                return s.deriveUserHashOutDataOutWriteCount(0, hash, out, nullptr);
            });
            if (!r.ok()) {
                KBLog(__func__, "derive() -> 0x%x:0x%x", r.error, static_cast<unsigned>(r.status));
                return;
            }
        }
        if (first != second) {
            KBLog(__func__, "se-sec comparisson failed");
            return;
        }
        r = retried(session, kQuillanDebugResetFails,
                    [&](nf::PasscodeSession &s) { return s.resetCounterUserTokenOutWriteCount(0, token, nullptr); });
        if (!r.ok()) {
            KBLog(__func__, "resetCounter() -> 0x%x:0x%x", r.error, static_cast<unsigned>(r.status));
            return;
        }
        // The passcode is given as both the old and the new one, so the user's passcode stays as
        // it is while the derived secret and the reset token are added. This comes last, after the
        // element has passed its checks.
        const uint32_t k = oks_change_secret_se(0, 0, 0, passcode.data(), passcode.size(), passcode.data(),
                                                passcode.size(), first.data(), first.size(), token.data(), token.size());
        if (k != 0) {
            KBLog(__func__, "oks_change_secret_se() -> 0x%x", k);
            return;
        }
        KBPostQuillanTally(kQuillanEnrollMetric, 0, 10, 1);
        KBLog(__func__, "success enroll");
    }();
    // Outside the lambda, so the derived secrets are wiped on the failure paths too.
    platform::crypto::wipe(first);
    platform::crypto::wipe(second);
    QuillanEndSession(session);
}

// --- unlock ---

uint32_t QuillanUnlock(const uint8_t *passcode, size_t length) {
    // Stays the answer when the slot cannot be looked up. That case leaves kind at 0, so it
    // returns as locked and does not ask for recovery.
    uint32_t answer = ks::kKeyStoreLocked;
    // Non-zero only when the element itself failed: 2 for no session and 7 for a failed derive,
    // the same numbers as the pre-flight steps. An error from the key store, such as one for a
    // wrong passcode, leaves it 0 and is returned as it is.
    int kind = 0;
    nf::Result failed{};
    const auto start = std::chrono::steady_clock::now();
    Session session = QuillanCreateSession();
    KBLog(__func__, "QuillanCreateSession() -> %llu ms",
          static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count()));
    Bytes derived;
    if (!session) {
        kind = 2;
        failed = kForced;
    } else {
        const Bytes hash = userHash(passcode, length);
        uint32_t slot = 0;
        if (KBGetSEStuff(0, &slot, nullptr) != 0) {
            KBLog(__func__, "KBGetSEStuff() failed");
        } else {
            KBLog(__func__, "got slot = %d", static_cast<int>(slot));
            nf::Result r = retried(session, kQuillanDebugDeriveFails, [&](nf::PasscodeSession &s) {
                return s.deriveUserHashOutDataOutWriteCount(static_cast<uint8_t>(slot), hash, &derived, nullptr);
            });
            if (!r.ok()) {
                kind = 7;
                failed = r;
            } else {
                // The derived secret must be in the key store before the unlock is tried, because
                // a bound keybag needs it along with the passcode. If setting it fails, that error
                // is the answer and no unlock is tried.
                answer = oks_se_set_secret(0, derived.data(), derived.size());
                if (answer == 0) answer = oks_unlock_device(0, passcode, length);
            }
        }
    }
    platform::crypto::wipe(derived);
    QuillanEndSession(session);
    if (kind != 0) {
        // The element's error goes in bits 16 to 23 above the constant 3, so a missing session,
        // with error 10, gives detail 0x0A0003.
        reportRecovery(failed.status, recoveryValue(3 | (failed.error & 0xFFu) << 16, failed.status, kind));
        KBLog(__func__, "Unable to unlock SE bound keybag -- requesting recovery 0x%x (0x%x)", answer,
              kQuillanRecoveryRequired);
        // Asks for the recovery and replaces the answer, so the caller can tell this case from an
        // ordinary failed unlock.
        oks_se_recovery_request(0);
        return kQuillanRecoveryRequired;
    }
    return answer;
}

// Element upkeep after an unlock, in a session of its own. Nothing is returned, so a failure here
// cannot change the outcome of the unlock.
void QuillanUnlockFollowUp(SecretBytes passcode) {
    const auto start = std::chrono::steady_clock::now();
    Session session = QuillanCreateSession();
    KBLog(__func__, "async QuillanCreateSession() -> %llu ms",
          static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count()));
    if (!session) return;
    [&] {
        uint32_t slot = 0;
        std::optional<Bytes> token;
        // The token is required here, unlike in the unlock itself, because the counter reset must
        // present it.
        if (KBGetSEStuff(0, &slot, &token) != 0 || !token) return;
        const uint8_t n = static_cast<uint8_t>(slot);
        nf::Result r = retried(session, kQuillanDebugResetFails,
                               [&](nf::PasscodeSession &s) { return s.resetCounterUserTokenOutWriteCount(n, *token, nullptr); });
        // A failed reset is logged and the rest still runs, so the write count is checked all the
        // same.
        if (!r.ok()) KBLog("QuillanUnlockFollowUp", "resetCounter() -> 0x%x:0x%x", r.error, static_cast<unsigned>(r.status));
        Bytes map;
        uint8_t update = nf::kNoUser;
        uint32_t limit = 0, count = 0;
        r = retried(session, kQuillanDebugGetDataFails, [&](nf::PasscodeSession &s) {
            return s.getDataUpdateKUDOutWriteLimitOutWriteCount(&map, &update, &limit, &count);
        });
        if (!r.ok()) return;
        reportWriteCount(count);
        // Withdraws an update authorization that is still standing. The result is ignored.
        if (update != nf::kNoUser) {
            retried(session, kQuillanDebugAuthorizeFails, [&](nf::PasscodeSession &s) {
                return s.authorizeUpdateSlotIndexUserTokenOutWriteCount(false, nf::kNoUser, nullptr, nullptr);
            });
        } else {
            KBLog("QuillanUnlockFollowUp", "no need to de-auth (%d)", static_cast<int>(update));
        }
        // Acts when fewer than 100 writes are left, unbinding while the element still has some.
        // The first test keeps the unsigned subtraction from wrapping. With a limit of 1000, a
        // count of 900 does nothing and 901 unbinds.
        if (limit > 100 && count > limit - 100) {
            // Read by the layout of recoveryValue, this is kind 5, status word 0x9000 and detail
            // 0x303. Kind 5 matches the pre-flight step for too few writes left.
            KBPostQuillanTally(kQuillanRecoveryRequiredMetric, 1, 0, static_cast<int64_t>(0x59000000303));
            const uint32_t k = oks_se_recover(0, passcode.data(), passcode.size());
            KBLog("QuillanUnlockFollowUp", "pre-emptive unbind from Quillan (0x%x:0x%x -> 0x%x)", count, limit, k);
        }
    }();
    QuillanEndSession(session);
}

// --- stash ---

int QuillanStashStep(int32_t handle, int32_t mode, const uint8_t *secret, size_t length, int result) {
    // Modes 1 and 2 authorize an update of the element, and other modes withdraw it. If the keybag
    // is not bound there is nothing to do and the caller's result is handed back unchanged.
    uint32_t state = 0;
    if (const uint32_t r = get_lock_state(0, &state)) return static_cast<int>(r);
    if (!(state & ks::kLockStateSEBound)) {
        KBLog(__func__, "Keybag not bound to SE - not Authorizing");
        return result;
    }
    // Remains the answer when the slot or token is missing or a withdrawal fails. Those cases
    // leave kind at 0 and so skip the recovery below.
    int answer = -1;
    int kind = 0;
    nf::Result failed{};
    Session session = QuillanCreateSession();
    if (!session) {
        KBLog(__func__, "no SE ctx");
        kind = 2;
        failed = kForced;
    } else if (mode == 1 || mode == 2) {
        uint32_t slot = 0;
        std::optional<Bytes> token;
        if (KBGetSEStuff(handle, &slot, &token) == 0 && token) {
            nf::Result r = retried(session, kQuillanDebugAuthorizeFails, [&](nf::PasscodeSession &s) {
                return s.authorizeUpdateSlotIndexUserTokenOutWriteCount(true, static_cast<uint8_t>(slot), &*token, nullptr);
            });
            if (r.ok()) {
                KBLog(__func__, "authorized SE update");
                answer = 0;
            } else {
                kind = 10;
                failed = r;
            }
        }
    } else {
        Bytes map;
        uint8_t update = nf::kNoUser;
        uint32_t limit = 0, count = 0;
        nf::Result r = retried(session, kQuillanDebugGetDataFails, [&](nf::PasscodeSession &s) {
            return s.getDataUpdateKUDOutWriteLimitOutWriteCount(&map, &update, &limit, &count);
        });
        // With no authorization standing, the second call is skipped and the step counts as a
        // success.
        if (r.ok() && update != nf::kNoUser)
            r = retried(session, kQuillanDebugAuthorizeFails, [&](nf::PasscodeSession &s) {
                return s.authorizeUpdateSlotIndexUserTokenOutWriteCount(false, nf::kNoUser, nullptr, nullptr);
            });
        if (r.ok()) {
            KBLog(__func__, "de-authorized SE update");
            answer = 0;
        }
    }
    QuillanEndSession(session);
    if (kind != 0) {
        // The constant 0x203 in place of the 3 used by QuillanUnlock keeps stash failures apart
        // from unlock failures in the same metric.
        reportRecovery(failed.status, recoveryValue(0x203 | (failed.error & 0xFFu) << 16, failed.status, kind));
        KBLog(__func__, "SE failed, trying soft recovery");
        // Runs after the session has ended. If the recovery works, the step is reported as a
        // success in spite of the element's failure.
        if (oks_se_recover(handle, secret, length) == 0) {
            KBLog(__func__, "SE soft recovery success");
            answer = 0;
        }
    }
    return answer;
}

// --- recovery and health ---

void QuillanRecoveryCompleted(uint32_t status) {
    // Only a recovery that succeeded is counted. It also removes the health record, so the healthy
    // indicator needs a full window of new results.
    if (status != 0) return;
    int present = 0;
    std::optional<std::string> value;
    unsigned count = 0;
    if (getNVRam(kQuillanCountVariable, &present, &value) == 0 && present && value)
        count = recoveryCount(*value);
    // A missing variable counts as 0, so the first recovery writes 1 and the second writes 2,
    // which is where QuillanEnroll begins to refuse. At the top the count stays put, since
    // wrapping to 0 would allow enrolment again.
    const std::string next = std::to_string(count == UINT_MAX ? count : count + 1);
    if (setNVRam(kQuillanCountVariable, next) != 0) KBLog(__func__, "failed to update nvram");
    else KBLog(__func__, "success setting to '%s'", next);
    KBPostQuillanTally(kQuillanRecoverySuccessMetric, 0, 0, 1);
    ::unlink(healthPath().c_str());
}

// Falls back to an empty record for a file that is missing, unreadable or invalid, so callers can
// count on the version, time and data keys being there.
Value QuillanLoadHealthRecord() {
    auto v = platform::plist::readFile(healthPath());
    if (v && v->isDictionary() && validHealthRecord(*v)) return *v;
    return emptyHealthRecord();
}

// Sets the indicator after 14 results that are all zero, with no _DFAIL. Collection does not
// remove _DFAIL, so one recorded failure blocks this even after it has left the window, until the
// record itself is dropped.
void QuillanEvaluateHealth(const Value &record) {
    const Value *data = record.get("_DDATA");
    // A missing or wrongly typed list counts as empty and returns below, which lets the loop use
    // the pointer without a further check.
    const size_t n = data && data->isArray() ? data->asArray()->size() : 0;
    if (n < kHealthEntries) {
        KBLog(__func__, "not enough health data");
        return;
    }
    for (const Value &e : *data->asArray())
        if (e.uintValue() != 0) {
            KBLog(__func__, "health data contains recent failures");
            return;
        }
    if (record.get("_DFAIL")) {
        KBLog(__func__, "health data contains failures");
        return;
    }
    // The call that sets the indicator is an argument of the log line, so removing the log would
    // remove the call.
    KBLog(__func__, "setting healthy indicator 0x%x", oks_se_set_healthy(0));
}

void QuillanCollectHealth() {
    if (!is_quillan_supported()) return;
    Value record = QuillanLoadHealthRecord();
    const double now = std::chrono::duration<double>(platform::clock::now().time_since_epoch()).count();
    // At most one recorded run per 86400 seconds unless the fast-health bit is set: after 86399
    // seconds it still returns. A clock that was set back gives a negative difference and also
    // returns.
    if (!(gDebugMask.load() & kQuillanDebugFastHealth) && now - record.get("_DTIME")->realValue() < 86400) return;
    const uint64_t result = QuillanPreflight(0);
    // Leaves the record and its time untouched, so the next activity run tries again instead of
    // waiting a day.
    if (QuillanResultIsTransient(result)) return;
    auto manager = nf::sharedHardwareManager();
    // Posted before the record changes, so the counts in the value describe the earlier runs and
    // not this one.
    KBPostQuillanTally(kQuillanPreflightFailMetric, 1, 0,
                       static_cast<int64_t>(QuillanExtendedResult(result, 0, record,
                                                                  manager ? manager->embeddedSecureElement() : std::nullopt)));
    // Keeps the latest failure outside the window, where later good results cannot push it out.
    if (result != 0) record.set("_DFAIL", result);
    // Works on a copy: the new result goes to the back and the oldest leave from the front, so a
    // fifteenth entry drops the first.
    Value::Array data = *record.get("_DDATA")->asArray();
    data.push_back(Value(result));
    while (data.size() > kHealthEntries) data.erase(data.begin());
    record.set("_DDATA", Value(std::move(data)));
    record.set("_DVERS", kHealthVersion);
    record.set("_DTIME", static_cast<int64_t>(now));
    // Judged before the save, so a failed write does not hold back the indicator.
    QuillanEvaluateHealth(record);
    platform::paths::makeDirectories(platform::paths::resolve("/var/root"));
    if (!platform::plist::writeFileAtomically(healthPath(), record, platform::plist::Format::Binary))
        KBLog(__func__, "could not save the health record");
}

void QuillanHealthActivityCheckIn(platform::activity::Activity &activity) {
    // Criteria that already exist are kept, so a change of the fast-health bit does not alter the
    // interval of an activity that has them.
    if (!activity.copyCriteria().isNull()) return;
    namespace act = platform::activity;
    // The normal interval is half the one-day limit in QuillanCollectHealth, so a run that ended
    // as transient gets another chance before a second day has passed.
    const int64_t interval = (gDebugMask.load() & kQuillanDebugFastHealth) ? 30 : 43200;
    activity.setCriteria(Value(Value::Dictionary{{act::kCriteriaInterval, Value(interval)},
                                                 {act::kCriteriaRepeating, Value(true)},
                                                 {act::kCriteriaPriority, Value(act::kPriorityMaintenance)},
                                                 {act::kCriteriaAllowBattery, Value(true)}}));
}

void QuillanHealthActivityRun() {
    uint32_t state = 0;
    if (!readLockState(&state)) {
        KBLog(__func__, "can't read the lock state");
        return;
    }
    // Counts the device as enrolled or not enrolled. Without a passcode there is nothing to enrol,
    // so neither is posted.
    if (!(state & ks::kLockStateNoPasscode))
        KBPostQuillanTally((state & ks::kLockStateSEBound) ? kQuillanEnrollMetric : kQuillanUnenrollMetric, 1, 10, 1);
    // A pre-flight would refuse a bound keybag with step 0xE in any case; returning here avoids
    // opening a session for it.
    if (state & ks::kLockStateSEBound) {
        KBLog(__func__, "Keybag is bound to SE - not collecting health data");
        return;
    }
    QuillanCollectHealth();
}

void QuillanRegisterHealthActivity() {
    namespace act = platform::activity;
    act::RegisterOptions options;
    options.queue = KBQueues::shared().quillan;
    // Due while the daemon is away: the launcher starts it by this event.
    options.launchEvent = kQuillanHealthActivity;
    // No criteria are given at registration; the check-in state sets them. States other than
    // check-in and run are ignored.
    act::registerActivity(kQuillanHealthActivity, Value(), [](const std::shared_ptr<act::Activity> &activity) {
        if (activity->state() == act::State::kCheckIn) QuillanHealthActivityCheckIn(*activity);
        else if (activity->state() == act::State::kRun) QuillanHealthActivityRun();
    }, options);
}

void QuillanInit() {
    auto managed = platform::plist::readFile(
        platform::paths::resolve("/Library/Managed Preferences/mobile/.GlobalPreferences.plist"));
    // A managed preference above 0 sets the healthy indicator straight away, without any health
    // record.
    if (const Value *skip = managed ? managed->get("SkilletwiseSkipHealthCheck") : nullptr;
        skip && skip->isNumber() && skip->intValue() > 0)
        oks_se_set_healthy(0);
    int present = 0;
    std::optional<std::string> value;
    if (getNVRam(kQuillanDebugVariable, &present, &value) == 0 && present && value && !value->empty()) {
        char *end = nullptr;
        // Must be cleared first, because strtoull sets errno on overflow but does not reset it on
        // success.
        errno = 0;
        const unsigned long long mask = std::strtoull(value->c_str(), &end, 16);
        // The whole text must be hexadecimal: "1f" sets 0x1f, while "1g" is rejected and leaves
        // the mask as it was. All 64 bits can be set this way, without the sign extension of
        // QuillanDebugWithDebugMask.
        if (errno == 0 && end && *end == '\0') {
            gDebugMask = mask;
            std::printf("******** setting debug to 0x%llx\n", mask);
            std::fflush(stdout);
        }
    }
}

void QuillanPreWarm() {
    uint32_t state = 0;
    auto manager = nf::sharedHardwareManager();
    // Warms the element only for a bound keybag not yet unlocked since boot, when the coming
    // unlock will need it. The lock state is tested only after it was read successfully.
    if (manager && readLockState(&state) && (state & ks::kLockStateSEBound) && !(state & ks::kLockStateUnlockedSinceBoot)) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = manager->preWarm();
        KBLog(__func__, "QuillanPreWarm(%s) -> %llu ms", ok ? "success" : "failure",
              static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count()));
    } else {
        KBLog(__func__, "not se entangled or been unlocked, not prewarming");
    }
    // Runs whether or not the element was warmed, so the indicator is set again from the stored
    // record.
    QuillanEvaluateHealth(QuillanLoadHealthRecord());
}

// --- the passcode change on the element ---

bool KBChangeSecretOnSE(int32_t handle, const uint8_t *oldPasscode, size_t oldLength, const uint8_t *newPasscode,
                        size_t newLength, KBSEChangeFailure *failure) {
    // Moves the keybag to a fresh slot and only then deletes the old one, so a failure before the
    // key store switches leaves the old slot in use. A false return with an empty failure means
    // that the cause was not an element call or a slot check.
    const char *fn = "KBChangeSystemSecret";
    *failure = KBSEChangeFailure{};
    // The last argument tells the caller which passcode still holds: true up to the key store's
    // switch and false after it.
    auto fail = [&](int step, nf::Result r, bool useOld) {
        *failure = KBSEChangeFailure{step, r.error, r.status, useOld};
        return false;
    };
    Session session = QuillanCreateSession();
    if (!session) {
        KBLog(fn, "CreateSession() failed");
        // Tells a missing framework from a session that would not open, although both are step 2.
        return fail(2, nf::sharedHardwareManager() ? kForced : kNoFramework, true);
    }
    bool changed = false;
    // Holds the new slot while the key store does not yet refer to it; -1 means that there is
    // nothing to free.
    int allocatedSlot = -1;
    Bytes newToken, first, second;
    [&] {
        const Bytes hash = userHash(newPasscode, newLength);
        if (hash.empty()) {
            KBLog(fn, "failed to derive SE passcode");
            return;
        }
        uint32_t current = 0;
        std::optional<Bytes> token;
        if (KBGetSEStuff(handle, &current, &token) != 0) {
            KBLog(fn, "KBGetSEStuff() failed -- unlock required to change passcode");
            return;
        }
        Bytes map;
        uint8_t state = nf::kNoUser;
        uint32_t limit = 0, count = 0;
        nf::Result r = retried(session, kQuillanDebugGetDataFails, [&](nf::PasscodeSession &s) {
            return s.getDataUpdateKUDOutWriteLimitOutWriteCount(&map, &state, &limit, &count);
        });
        if (!r.ok()) {
            KBLog(fn, "KBGetSEStuff() failed");
            fail(3, r, true);
            return;
        }
        // The new slot: the first free one.
        int next = -1;
        for (size_t i = 0; i < map.size(); ++i)
            if (map[i] == nf::kNoUser) {
                next = static_cast<int>(i);
                break;
            }
        // Only slots 0 to 9 are accepted, and -1 means that the map had no free one.
        if (next < 0 || next > 9) {
            KBLog(fn, "unexpected slot %d", next);
            fail(4, r, true);
            return;
        }
        // Checked before the first write to the element, so a wrong old passcode costs no slot.
        if (oks_passcode_check(handle, oldPasscode, oldLength) != 0) {
            KBLog(fn, "cant verify old passcode");
            return;
        }
        const uint8_t n = static_cast<uint8_t>(next);
        // The current slot and its token authorize the new allocation, unlike enrolment, where no
        // slot is in use yet.
        r = retried(session, kQuillanDebugAllocateFails, [&](nf::PasscodeSession &s) {
            return s.allocateSlotAuthorizingUserAuthorizingUserTokenOutTokenOutWriteCount(
                n, static_cast<uint8_t>(current), &*token, &newToken, nullptr);
        });
        if (!r.ok()) {
            KBLog(fn, "allocateSlot() -> 0x%x:0x%x", r.error, static_cast<unsigned>(r.status));
            fail(6, r, true);
            return;
        }
        allocatedSlot = next;
        if (newToken.empty()) {
            KBLog(fn, "no reset token returned");
            return;
        }
        // Two equal results are required before the key store is switched, since it would
        // otherwise be bound to a secret that cannot be derived again.
        for (Bytes *out : {&first, &second}) {
            r = retried(session, kQuillanDebugDeriveFails, [&](nf::PasscodeSession &s) {
                return s.deriveUserHashOutDataOutWriteCount(n, hash, out, nullptr);
            });
            if (!r.ok()) {
                KBLog(fn, out == &first ? "derive() -> 0x%x:0x%x" : "derive2() -> 0x%x:0x%x", r.error,
                      static_cast<unsigned>(r.status));
                fail(7, r, true);
                return;
            }
        }
        if (first != second) {
            KBLog(fn, "se-sec comparisson failed");
            fail(9, r, true);
            return;
        }
        r = retried(session, kQuillanDebugResetFails,
                    [&](nf::PasscodeSession &s) { return s.resetCounterUserTokenOutWriteCount(n, newToken, nullptr); });
        if (!r.ok()) {
            KBLog(fn, "resetCounter() -> 0x%x:0x%x", r.error, static_cast<unsigned>(r.status));
            fail(8, r, true);
            return;
        }
        // The turning point of the change. On failure allocatedSlot is still set, so the new slot
        // is freed below and the old one stays in force.
        if (oks_change_secret_se(handle, 0, next, oldPasscode, oldLength, newPasscode, newLength, first.data(),
                                 first.size(), newToken.data(), newToken.size()) != 0)
            return;
        allocatedSlot = -1;  // the key store holds the new slot now
        // An update authorization that was standing is given to the new slot before the old slot
        // goes away. If that fails, the function returns false although the new passcode already
        // holds, which is why useOld is false here.
        if (state != nf::kNoUser) {
            r = retried(session, kQuillanDebugAuthorizeFails, [&](nf::PasscodeSession &s) {
                return s.authorizeUpdateSlotIndexUserTokenOutWriteCount(true, n, &newToken, nullptr);
            });
            if (!r.ok()) {
                KBLog(fn, "AuthorizeUpdate() -> 0x%x:0x%x", r.error, static_cast<unsigned>(r.status));
                fail(10, r, false);
                return;
            }
        }
        // Deleting the old slot comes last. A failure is logged and the change still counts,
        // because the keybag no longer depends on that slot.
        r = retried(session, kQuillanDebugDeleteFails, [&](nf::PasscodeSession &s) {
            return s.deleteSlotOutWriteCount(static_cast<uint8_t>(current), nullptr);
        });
        if (!r.ok()) KBLog(fn, "DeleteSlot() -> 0x%x:0x%x", r.error, static_cast<unsigned>(r.status));
        changed = true;
    }();
    // A new slot the change gave up on is freed, so failures never use up the slots.
    if (allocatedSlot >= 0 && session) session->deleteSlotOutWriteCount(static_cast<uint8_t>(allocatedSlot), nullptr);
    // Reached by all paths through the lambda, so the derived secrets are wiped after a failure as
    // well.
    platform::crypto::wipe(first);
    platform::crypto::wipe(second);
    QuillanEndSession(session);
    return changed;
}

}  // namespace sys
