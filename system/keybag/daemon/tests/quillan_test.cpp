// The element-bound passcode against the simulated element and the key
// store in this process: the pre-flight's answers, enrolment and unlock,
// the stash's step, recovery, the health record, the debug mask and the
// passcode change of a bound bag.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/devicefacts/device_facts.h"

#include "platform/keystore/client.h"
#include "platform/nearfield/simulated_element.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "system/keybag/daemon/key_bag_files.h"
#include "system/keybag/daemon/lock_state.h"
#include "system/keybag/daemon/nvram.h"
#include "system/keybag/daemon/passcode_change.h"
#include "system/keybag/daemon/quillan.h"
#include "system/keybag/daemon/stash_backup.h"
#include "system/keybag/daemon/tests/keybag_services.h"

namespace {

using namespace sys;
namespace ks = platform::keystore;
namespace nf = platform::nearfield;
using Op = nf::SimulatedElement::Operation;
using platform::Bytes;
using platform::Value;
using namespace std::chrono_literals;

// Drives the passcode functions from outside and judges them by what they leave behind: the
// simulated element's slots, the key store's lock state and the captured log. The fixture puts a
// fresh element behind the shared hardware manager, so a test sets a fault on element_ and then
// calls a Quillan or KB function that reaches the element by that route. Most bound-bag tests
// install, save and bind a bag with enrolled(), break one step, and check whether the bag stayed
// bound or fell back to the plain passcode. The shared manager, debug mask and session timeout
// outlive a test, so TearDown puts them back. Log checks search everything since the last clear,
// which is why several tests clear between steps.
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }
platform::crypto::SecretBytes secret(const std::string &s) { return platform::crypto::SecretBytes(Bytes(s.begin(), s.end())); }

class QuillanTest : public sys::testing::KeybagServicesTest {
  protected:
    void SetUp() override {
        KeybagServicesTest::SetUp();
        KBSetForegroundUserID(kKBNoUser);
        // Tests that refuse or silence the element run into this wait, so it is cut to 300 ms
        // here; TearDown sets 10000 ms again.
        QuillanSetSessionTimeout(300ms);
        element_ = std::make_shared<nf::SimulatedElement>();
        nf::setSharedHardwareManager(std::make_shared<nf::SimulatedHardwareManager>(element_));
    }
    void TearDown() override {
        // Drops the manager before the base class tears down, so that nothing run later in this
        // process reaches this test's element, forced failures or short timeout.
        nf::setSharedHardwareManager(nullptr);
        QuillanDebugWithDebugMask(0);
        QuillanSetSessionTimeout(10000ms);
        KeybagServicesTest::TearDown();
    }
    uint32_t lockState() {
        uint32_t s = 0;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot
        // stand in a function that returns one. If the call fails, s is still 0 and reads as
        // neither locked nor bound.
        EXPECT_EQ(get_lock_state(0, &s), 0u);
        return s;
    }
    // A device bag with the passcode, saved, and bound to the element.
    void enrolled(const std::string &passcode = "1234") {
        // The order matters: enrolment works on the bag installed under handle 0, and the save
        // gives fileOpens() a bag on disk to read. QuillanEnroll's result is not looked at here,
        // so success is read from the log line and then from the bound bit. A fatal assertion in
        // this helper ends the helper alone; the calling test goes on.
        installDeviceBag(passcode);
        ASSERT_EQ(KBSaveSystemBagHandle(0, "/private/var/", nullptr, 0, 0), 0);
        QuillanEnroll(secret(passcode));
        ASSERT_TRUE(log_.contains("success enroll"));
        ASSERT_NE(lockState() & ks::kLockStateSEBound, 0u);
    }
    void lockNow() {
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorLockNow, {ks::Argument::handle(0)}), 0u);
    }
    bool fileOpens(const std::string &passcode) {
        // Tests the saved file and not the bag in use: the stored keys are loaded under a second
        // handle and opened with the passcode alone. As a bound bag refuses the bare passcode,
        // true means both that the passcode is right and that the file holds an unbound bag.
        auto bag = KBLoadSystemKeyBag();
        if (!bag) return false;
        const Bytes &keys = *(*bag)["KeyBagKeys"].asData();
        int32_t handle = 0;
        if (oks_bag_load(keys.data(), keys.size(), &handle) != 0) return false;
        const bool ok = oks_unlock_device(handle, bytes(passcode), passcode.size()) == 0;
        // Unloaded whether or not the passcode fitted, so that repeated calls do not pile up
        // handles in the key store.
        oks_bag_unload(handle);
        return ok;
    }
    void facts(Value::Dictionary answers) {
        // Writes the answers as the device facts file, replacing the whole file, so a caller must
        // pass every fact it needs in one call. The directory is made first because the write
        // needs it to exist.
        ASSERT_TRUE(platform::paths::makeDirectories(
            std::filesystem::path(platform::devicefacts::factsFilePath()).parent_path().string()));
        ASSERT_TRUE(platform::plist::writeFileAtomically(platform::devicefacts::factsFilePath(), Value(std::move(answers)),
                                                         platform::plist::Format::Xml));
    }

    // Owned jointly with the hardware manager. A test that puts a new element here must also
    // install a new manager around it, or its faults would land on an element that the code under
    // test does not use.
    std::shared_ptr<nf::SimulatedElement> element_;
    sys::testing::LogLines log_;
};

// Runs one pre-flight per fault and compares the packed result. The low byte names the step, the
// next byte carries the element's error and the upper half its status word: a derivation fault of
// {3, 0x6F00} comes back as 0x6F000307, step 7, error 3. Where the element itself answered well
// but the pre-flight objects, the status word is 0x9000, as in 0x90000009 for two derivations that
// differ. Mode 1 looks at the boot history and answers plain 1; mode 0 lets the same history pass.
TEST_F(QuillanTest, ThePreflightNamesTheStepThatFailed) {
    installDeviceBag();
    struct Case {
        const char *what;
        std::function<void()> arrange;
        int mode;
        uint64_t expected;
    } cases[] = {
        {"a clean element", [] {}, 1, 0},
        {"a boot history", [&] { element_->setBootHistory(std::vector<uint64_t>{0, 2}); }, 1, 1},
        {"no boot history", [&] { element_->setBootHistory(std::nullopt); }, 1, 1},
        {"a boot history, health check", [&] { element_->setBootHistory(std::vector<uint64_t>{2}); }, 0, 0},
        {"no session", [&] { element_->setSessionsRefused(true); }, 0, QuillanResult(2, 10, 0xFFFF)},
        {"no application", [&] { element_->setFault(Op::getData, nf::Result{0, 0x6A82}); }, 0, 0x6A82000D},
        {"restricted mode", [&] { element_->setFault(Op::getData, nf::Result{0, 0x66A5}); }, 0, 0x66A5000C},
        {"another status", [&] { element_->setFault(Op::getData, nf::Result{0, 0x6F00}); }, 0, 0x6F000003},
        {"the write budget", [&] { element_->setWriteCount(100000 - 10000); }, 0, 0x90000005},
        {"a small limit", [&] { element_->setWriteLimit(10000); }, 0, 0x90000005},
        {"allocation", [&] { element_->setFault(Op::allocateSlot, nf::Result{0, 0x6A84}); }, 0, 0x6A840006},
        {"derivation", [&] { element_->setFault(Op::derive, nf::Result{3, 0x6F00}); }, 0, 0x6F000307},
        {"differing derivations", [&] { element_->setUnstableDerivation(true); }, 0, 0x90000009},
        {"the counter", [&] { element_->setFault(Op::resetCounter, nf::Result{0, 0x6985}); }, 0, 0x69850008},
        {"authorisation", [&] { element_->setFault(Op::authorizeUpdate, nf::Result{0, 0x6985}); }, 0, 0x6985000A},
        {"deletion", [&] { element_->setFault(Op::deleteSlot, nf::Result{0, 0x6A86}); }, 0, 0x6A86000B},
    };
    // Each case gets a new element, so that no fault, count or slot carries over. The arrange
    // functions capture by reference and read element_ when they are called, so they act on the
    // element made in this round.
    for (auto &c : cases) {
        element_ = std::make_shared<nf::SimulatedElement>();
        nf::setSharedHardwareManager(std::make_shared<nf::SimulatedHardwareManager>(element_));
        c.arrange();
        EXPECT_EQ(QuillanPreflight(c.mode), c.expected) << c.what;
        // A slot the pre-flight made is gone again (unless the element
        // refuses every delete).
        if (std::string(c.what) != "deletion") {
            // 0xEE marks a free slot, so ten of them mean that the trial slot was given back, even
            // where the pre-flight stopped at a later step such as the counter.
            EXPECT_EQ(element_->slotMap(), Bytes(10, 0xEE)) << c.what;
        }
    }
    // Every slot taken.
    element_ = std::make_shared<nf::SimulatedElement>();
    nf::setSharedHardwareManager(std::make_shared<nf::SimulatedHardwareManager>(element_));
    Bytes token;
    // Takes slots 0 to 9 by hand, which leaves the pre-flight none to try and gives step 4 instead
    // of the allocation fault's step 6.
    for (uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(element_->allocateSlot(i, 0xEE, nullptr, &token, nullptr).ok());
    EXPECT_EQ(QuillanPreflight(0), 0x90000004u);
    // Transient results are those where a session or its answer did not come, with 0xFFFF in place
    // of a status word, and kind 0xE. A used-up write budget is lasting and must not be classed
    // with them, since transient results stay out of the health record.
    EXPECT_TRUE(QuillanResultIsTransient(QuillanResult(2, 10, 0xFFFF)));
    EXPECT_TRUE(QuillanResultIsTransient(QuillanResult(0xE, 0, 0)));
    EXPECT_TRUE(QuillanResultIsTransient(QuillanResult(7, 7, 0xFFFF)));
    EXPECT_FALSE(QuillanResultIsTransient(0x90000005));
}

// Checks the 64-bit layout by example. The record {0, 5, 0} has one failure in three checks,
// giving 1 in bits 32 to 39 and 3 in bits 40 to 47. The lower half keeps the status word, while
// the low byte 0xFD comes back as 0x5D, so a caller cannot read the original result out of it
// unchanged.
TEST_F(QuillanTest, TheExtendedResultPacksTheRecordAndTheElement) {
    Value record = Value::dictionary();
    record.set("_DDATA", Value(Value::Array{Value(uint64_t{0}), Value(uint64_t{5}), Value(uint64_t{0})}));
    EXPECT_EQ(QuillanExtendedResult(0x6A8200FD, 1, record, nf::EmbeddedSecureElement{3, 12}),
              uint64_t{0x6A82005D} | uint64_t{1} << 32 | uint64_t{3} << 40 | uint64_t{1} << 49);
    record.set("_DFAIL", uint64_t{5});
    // 0x9 is two flags: bit 48, which appears once the record has _DFAIL, and bit 51, which
    // depends on the element's two numbers. The pair {3, 12} above left bit 51 clear and {3, 490}
    // sets it; for a first number of 1 the edge lies between 4143 and 4144, and for 2 even 99999
    // leaves it clear.
    EXPECT_EQ(QuillanExtendedResult(0, 0, record, nf::EmbeddedSecureElement{3, 490}) >> 48, 0x9u);
    EXPECT_EQ(QuillanExtendedResult(0, 0, record, nf::EmbeddedSecureElement{1, 4143}) >> 48, 0x1u);
    EXPECT_EQ(QuillanExtendedResult(0, 0, record, nf::EmbeddedSecureElement{1, 4144}) >> 51, 0x1u);
    EXPECT_EQ(QuillanExtendedResult(0, 0, record, nf::EmbeddedSecureElement{2, 99999}) >> 51, 0x0u);
    // 300 failures in 300 checks overflow both eight-bit counts. Each must stop at 255, giving
    // 0xFFFF; cut to eight bits, 300 would read as 44 and spill into or misstate its neighbour.
    Value::Array many(300, Value(uint64_t{1}));
    record.set("_DDATA", Value(many));
    EXPECT_EQ((QuillanExtendedResult(0, 0, record, std::nullopt) >> 32) & 0xFFFF, 0xFFFFu);
}

TEST_F(QuillanTest, EnrolmentBindsAndTheElementUnlocks) {
    enrolled();
    // The slot map holds a slot's own number once it is taken, so 0 in place 0 means that
    // enrolment took the first slot.
    EXPECT_EQ(element_->slotMap()[0], 0);
    lockNow();
    // The passcode alone no longer opens the bag.
    EXPECT_NE(oks_unlock_device(0, bytes("1234"), 4), 0u);
    EXPECT_NE(QuillanUnlock(bytes("0000"), 4), 0u);
    EXPECT_EQ(QuillanUnlock(bytes("1234"), 4), 0u);
    EXPECT_EQ(lockState() & ks::kLockStateLocked, 0u);
    // The follow-up resets the counter and withdraws an update's authorisation.
    Bytes token;
    std::optional<Bytes> t;
    ASSERT_EQ(KBGetSEStuff(0, nullptr, &t), 0);
    // Puts the element in the state a stash leaves, using the token the key store holds for the
    // slot, so that the follow-up has an authorisation to withdraw.
    ASSERT_TRUE(element_->authorizeUpdate(true, 0, &*t, nullptr).ok());
    QuillanUnlockFollowUp(secret("1234"));
    EXPECT_EQ(element_->updateByte(), 0xEE);
    // The second follow-up finds the update byte at 0xEE already, which the log prints in decimal
    // as 238, and leaves it alone. The bag must still be bound after both.
    QuillanUnlockFollowUp(secret("1234"));
    EXPECT_TRUE(log_.contains("no need to de-auth (238)"));
    EXPECT_NE(lockState() & ks::kLockStateSEBound, 0u);
}

TEST_F(QuillanTest, AFailingDerivationAsksForARecoveryWhoseCompletionCountsIt) {
    enrolled();
    lockNow();
    // The fault is set after the bag is bound and locked, because enrolment derives too and would
    // fail on it. The status 0x6A80 is the one reported as an unexpected sentinel.
    element_->setFault(Op::derive, nf::Result{3, 0x6A80});
    EXPECT_EQ(QuillanUnlock(bytes("1234"), 4), kQuillanRecoveryRequired);
    EXPECT_TRUE(log_.contains("Unable to unlock SE bound keybag -- requesting recovery 0xe00002ce (0xe007c015)"));
    EXPECT_TRUE(log_.contains("posted 1 to com.ovrin.mobile.protclassd.quillan.unexpected_sentinel"));
    // detail 3 with the error byte, the status word, kind 7
    EXPECT_TRUE(log_.contains("posted " + std::to_string(0x76A80030003LL) + " to " + kQuillanRecoveryRequiredMetric));
    // The key store ends the recovery: a failed one changes nothing, a good one unbinds.
    ASSERT_TRUE(platform::paths::makeDirectories(platform::paths::resolve("/var/root")));
    // An empty health record is enough here: it exists so that the later check can see a good
    // recovery remove it.
    ASSERT_TRUE(platform::plist::writeFileAtomically(platform::paths::resolve(kQuillanHealthRecordPath),
                                                     Value(Value::Dictionary{}), platform::plist::Format::Binary));
    QuillanRecoveryCompleted(5);
    // Starts at 1 so that the 0 checked below must have been written by getNVRam, showing that the
    // failed recovery left no count.
    int present = 1;
    ASSERT_EQ(getNVRam(kQuillanCountVariable, &present, nullptr), 0);
    EXPECT_EQ(present, 0);
    // Unbinding and counting are separate steps. This call makes the key store drop the binding,
    // and QuillanRecoveryCompleted(0) then writes the count and removes the health record.
    ASSERT_EQ(ks::Client::shared().call(ks::kSelectorSERecoveryComplete, {ks::Argument::value(0)}), 0u);
    EXPECT_EQ(lockState() & ks::kLockStateSEBound, 0u);
    QuillanRecoveryCompleted(0);
    std::optional<std::string> count;
    ASSERT_EQ(getNVRam(kQuillanCountVariable, &present, &count), 0);
    EXPECT_EQ(count.value_or(""), "1");
    EXPECT_FALSE(std::filesystem::exists(platform::paths::resolve(kQuillanHealthRecordPath)));
    // Two recoveries: a customer build enrols no more, and touches no element.
    QuillanRecoveryCompleted(0);
    // Taken just before the enrolment, so an equal number afterwards shows that the count of 2
    // stopped it before a session was opened.
    const size_t sessions = element_->sessionsStarted();
    QuillanEnroll(secret("1234"));
    EXPECT_TRUE(log_.contains("bad user experience = 2"));
    EXPECT_EQ(element_->sessionsStarted(), sessions);
    EXPECT_EQ(lockState() & ks::kLockStateSEBound, 0u);
}

// A recovery count past 32 bits is more than one: it is not cut down to 1
// (which would let enrolment through), and a further recovery keeps it at the top.
TEST_F(QuillanTest, ARecoveryCountPast32BitsIsHeldAtTheirTop) {
    installDeviceBag("1234");
    ASSERT_EQ(KBSaveSystemBagHandle(0, "/private/var/", nullptr, 0, 0), 0);
    // 4294967297 is 2^32 + 1, so its low 32 bits alone would read as 1. The log must show
    // 4294967295, the largest 32-bit value, instead.
    ASSERT_EQ(setNVRam(kQuillanCountVariable, "4294967297"), 0);
    QuillanEnroll(secret("1234"));
    EXPECT_TRUE(log_.contains("bad user experience = 4294967295"));
    EXPECT_EQ(element_->sessionsStarted(), 0u);
    EXPECT_EQ(lockState() & ks::kLockStateSEBound, 0u);

    // Already at the top: adding one in 32 bits would wrap to 0 and wipe out the history that
    // blocks enrolment.
    ASSERT_EQ(setNVRam(kQuillanCountVariable, "4294967295"), 0);
    QuillanRecoveryCompleted(0);
    int present = 0;
    std::optional<std::string> count;
    ASSERT_EQ(getNVRam(kQuillanCountVariable, &present, &count), 0);
    EXPECT_EQ(count.value_or(""), "4294967295");
}

TEST_F(QuillanTest, TheFollowUpUnbindsNearTheWriteLimit) {
    enrolled();
    // Fifty writes short of 100000. The follow-up gives the binding up while the element still
    // answers, using the passcode it was just handed, so the bag goes on working without the
    // element.
    element_->setWriteCount(100000 - 50);
    QuillanUnlockFollowUp(secret("1234"));
    EXPECT_TRUE(log_.contains("pre-emptive unbind from Quillan"));
    EXPECT_EQ(lockState() & ks::kLockStateSEBound, 0u);
}

TEST_F(QuillanTest, AStashAuthorisesTheUpdateForModesOneAndTwoAndRecoversSoftly) {
    enrolled();
    // Each round authorises and then calls with mode 0, which withdraws the authorisation. The
    // second mode therefore starts from 0xEE, and its 0 cannot be left over from the first.
    for (int32_t mode : {1, 2}) {
        EXPECT_EQ(QuillanStashStep(0, mode, bytes("1234"), 4, 0), 0) << mode;
        EXPECT_EQ(element_->updateByte(), 0) << mode;
        EXPECT_EQ(QuillanStashStep(0, 0, bytes("1234"), 4, 0), 0);
        EXPECT_EQ(element_->updateByte(), 0xEE);
    }
    EXPECT_TRUE(log_.contains("de-authorized SE update"));
    element_->setFault(Op::authorizeUpdate, nf::Result{0, 0x6985});
    // The element refuses to authorise, yet the step still answers 0: the passcode passed in is
    // used to unbind the bag, after which the stash no longer needs the element.
    EXPECT_EQ(QuillanStashStep(0, 1, bytes("1234"), 4, 0), 0);
    EXPECT_TRUE(log_.contains("SE soft recovery success"));
    EXPECT_EQ(lockState() & ks::kLockStateSEBound, 0u);
    // Not bound: the stash's own answer stands.
    EXPECT_EQ(QuillanStashStep(0, 1, bytes("1234"), 4, 7), 7);
}

TEST_F(QuillanTest, FourteenCleanChecksMarkTheElementHealthyAndOneFailureKeepsItUnhealthy) {
    installDeviceBag();
    facts({{"HasSecureElement", Value(true)}, {"SecureElementPasscodeCapability", Value(true)}});
    QuillanDebugWithDebugMask(0x80);  // no 24-hour spacing
    // Thirteen is one short of the needed fourteen, so the healthy line must be absent here and
    // appear with the next check.
    for (int i = 0; i < 13; ++i) QuillanCollectHealth();
    EXPECT_TRUE(log_.contains("not enough health data"));
    EXPECT_FALSE(log_.contains("setting healthy indicator"));
    QuillanCollectHealth();
    EXPECT_TRUE(log_.contains("setting healthy indicator 0x0"));
    auto record = QuillanLoadHealthRecord();
    EXPECT_EQ(record.get("_DDATA")->asArray()->size(), 14u);

    log_.clear();
    // One failed check, then fourteen clean ones. The record holds fourteen results, so the
    // failure has left _DDATA by the end, yet the element is still not called healthy: a failure
    // is remembered beyond that window.
    element_->setFault(Op::deleteSlot, nf::Result{0, 0x6A86});
    QuillanCollectHealth();
    element_->setFault(Op::deleteSlot, std::nullopt);
    for (int i = 0; i < 14; ++i) QuillanCollectHealth();
    EXPECT_TRUE(log_.contains("health data contains failures"));
    EXPECT_FALSE(log_.contains("setting healthy indicator"));
    // A transient result is not recorded.
    element_->setSessionsRefused(true);
    QuillanCollectHealth();
    EXPECT_EQ(QuillanLoadHealthRecord().get("_DDATA")->asArray()->size(), 14u);

    // A record of another version is discarded.
    Value old = QuillanLoadHealthRecord();
    // Loading replaces a record of version 4 with an empty one, which still has a _DDATA array and
    // has lost the _DFAIL mark, so an old failure no longer counts.
    old.set("_DVERS", int64_t{4});
    ASSERT_TRUE(platform::plist::writeFileAtomically(platform::paths::resolve(kQuillanHealthRecordPath), old,
                                                     platform::plist::Format::Binary));
    EXPECT_EQ(QuillanLoadHealthRecord().get("_DDATA")->asArray()->size(), 0u);
    EXPECT_TRUE(log_.contains("non-current version 4"));
    EXPECT_FALSE(QuillanLoadHealthRecord().get("_DFAIL"));
}

TEST_F(QuillanTest, TheDebugMaskForcesFailuresAndRetriesSessions) {
    installDeviceBag();
    QuillanDebugWithDebugMask(0x200);
    // Compared as a difference, because the element counts sessions over its whole life. Mask
    // 0x200 fails the first two tries and lets the third through, so the pre-flight passes after
    // three sessions.
    const size_t before = element_->sessionsStarted();
    EXPECT_EQ(QuillanPreflight(0), 0u);
    EXPECT_EQ(element_->sessionsStarted() - before, 3u);
    EXPECT_TRUE(log_.contains("test failing session creation 2"));
    // Here no try succeeds, and the result equals that of an element refusing sessions. Mask 0x2
    // below lets the session come and fails at step 7, the derivation.
    QuillanDebugWithDebugMask(0x100);
    EXPECT_EQ(QuillanPreflight(0), QuillanResult(2, 10, 0xFFFF));
    QuillanDebugWithDebugMask(0x2);
    EXPECT_EQ(QuillanPreflight(0), QuillanResult(7, 10, 0xFFFF));
    // No metric but the debug report while the mask is set.
    EXPECT_TRUE(log_.contains("debug mask set, not reporting com.ovrin.mobile.protclassd.quillan.write_count") ||
                log_.contains("skipping tally report"));
    EXPECT_FALSE(log_.contains("posted 1000 to com.ovrin.mobile.protclassd.quillan.write_count"));
}

TEST_F(QuillanTest, ASilentElementIsASessionThatNeverCame) {
    installDeviceBag();
    element_->setSilent(true);
    // Nothing ever answers: each try's wait need not allow for a loaded machine.
    QuillanSetSessionTimeout(50ms);
    // The bound of 5 s covers all tries together: with 50 ms for each it is ample, yet it would
    // catch a wait that ignored the shortened timeout.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QuillanPreflight(0), QuillanResult(2, 10, 0xFFFF));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(log_.contains("signaling end of session due to timeout"));
}

TEST_F(QuillanTest, ABoundPasscodeChangesSlotInStepWithTheKeyStore) {
    enrolled();
    // A wrong old passcode touches no slot and saves nothing.
    const Bytes map = element_->slotMap();
    EXPECT_EQ(KBChangeSystemSecret(0, kKBNoUser, bytes("0000"), 4, bytes("5678"), 4, nullptr), -1);
    EXPECT_TRUE(log_.contains("cant verify old passcode"));
    EXPECT_EQ(element_->slotMap(), map);
    // The change takes a new slot before it frees the old one, so slot 0 turns free and slot 1 is
    // in use. The key store must name slot 1 as well, or the next unlock would derive from the
    // wrong slot.
    EXPECT_EQ(KBChangeSystemSecret(0, kKBNoUser, bytes("1234"), 4, bytes("5678"), 4, nullptr), 0);
    EXPECT_EQ(element_->slotMap()[0], 0xEE);
    EXPECT_EQ(element_->slotMap()[1], 1);
    uint32_t slot = 0;
    ASSERT_EQ(KBGetSEStuff(0, &slot, nullptr), 0);
    EXPECT_EQ(slot, 1u);
    lockNow();
    EXPECT_EQ(QuillanUnlock(bytes("5678"), 4), 0u);
    // A failing delete of the old slot does not fail the change.
    element_->setFault(Op::deleteSlot, nf::Result{0, 0x6A86});
    EXPECT_EQ(KBChangeSystemSecret(0, kKBNoUser, bytes("5678"), 4, bytes("1111"), 4, nullptr), 0);
    EXPECT_TRUE(log_.contains("DeleteSlot() -> 0x0:0x6a86"));
}

// Breaks the change at one step after another and expects the same end each time: the call answers
// 0, the bag is unbound and the saved file opens with the new passcode. What differs is the
// passcode the recovery needs. Before the key store switches over, the old one still opens the
// bag, so useOldPasscode is true; after a failed authorisation the new one does, so it is false.
TEST_F(QuillanTest, EachFailingStepRecoversWithThePasscodeTheKeyStoreHolds) {
    struct Case {
        const char *what;
        std::function<void()> arrange;
        KBSEChangeFailure failure;  // what the usage counter hears
        int slotsLeft;
        const char *detailed;  // the element's report before it, if any
    } cases[] = {
        {"session", [&] { element_->setSessionsRefused(true); }, {2, 10, 0xFFFF, true}, 1, kQuillanDebugMetric},
        {"slot data", [&] { element_->setFault(Op::getData, nf::Result{0, 0x6F00}); }, {3, 0, 0x6F00, true}, 1, nullptr},
        {"allocation", [&] { element_->setFault(Op::allocateSlot, nf::Result{0, 0x6A84}); }, {6, 0, 0x6A84, true}, 1,
         kQuillanUnexpectedEndOfLifeMetric},
        {"derivation", [&] { element_->setFault(Op::derive, nf::Result{3, 0x6F00}); }, {7, 3, 0x6F00, true}, 1, nullptr},
        {"derivation, sentinel", [&] { element_->setFault(Op::derive, nf::Result{3, 0x6A80}); }, {7, 3, 0x6A80, true}, 1,
         kQuillanUnexpectedSentinelMetric},
        {"differing derivations", [&] { element_->setUnstableDerivation(true); }, {9, 0, 0x9000, true}, 1, nullptr},
        {"counter", [&] { element_->setFault(Op::resetCounter, nf::Result{0, 0x6985}); }, {8, 0, 0x6985, true}, 1, nullptr},
        // The key store has the new passcode and slot already; the old slot stays.
        {"authorisation", [&] { element_->setFault(Op::authorizeUpdate, nf::Result{0, 0x6985}); }, {10, 0, 0x6985, false}, 2,
         nullptr},
    };
    for (auto &c : cases) {
        element_ = std::make_shared<nf::SimulatedElement>();
        nf::setSharedHardwareManager(std::make_shared<nf::SimulatedHardwareManager>(element_));
        // Cleared before enrolled(), so that its check for the enrolment line cannot be met by an
        // earlier round.
        log_.clear();
        enrolled();
        // An authorised update makes the change authorise again.
        std::optional<Bytes> t;
        ASSERT_EQ(KBGetSEStuff(0, nullptr, &t), 0);
        ASSERT_TRUE(element_->authorizeUpdate(true, 0, &*t, nullptr).ok());
        // The fault comes last, since the enrolment and authorisation above need a working
        // element.
        c.arrange();
        EXPECT_EQ(KBChangeSystemSecret(0, kKBNoUser, bytes("1234"), 4, bytes("5678"), 4, nullptr), 0) << c.what;
        EXPECT_TRUE(log_.contains(std::string("SE failed, trying soft recovery (") + (c.failure.useOldPasscode ? "1" : "0") +
                                  ")"))
            << c.what;
        const size_t tally =
            log_.find("posted " + std::to_string(KBSEChangeRecoveryValue(c.failure)) + " to " + kQuillanRecoveryRequiredMetric);
        EXPECT_NE(tally, std::string::npos) << c.what;
        for (const char *name : {kQuillanDebugMetric, kQuillanUnexpectedEndOfLifeMetric, kQuillanUnexpectedSentinelMetric}) {
            const size_t report = log_.find(std::string("posted 1 to ") + name);
            // find gives npos, the largest size_t, for a line that is not there, so this one
            // comparison fails both when the detailed report is absent and when it comes after the
            // tally.
            if (c.detailed && name == std::string(c.detailed)) EXPECT_LT(report, tally) << c.what;
            else EXPECT_EQ(report, std::string::npos) << c.what << ": " << name;
        }
        EXPECT_EQ(lockState() & ks::kLockStateSEBound, 0u) << c.what;
        EXPECT_TRUE(fileOpens("5678")) << c.what;
        // No slot is left behind by a change that gave up.
        element_->setFault(Op::deleteSlot, std::nullopt);
        const Bytes map = element_->slotMap();
        // Counts the slots in use. One is the old slot, which the recovery leaves on the element;
        // two after a failed authorisation, where the new slot is in the key store already and the
        // old one has not been deleted.
        EXPECT_EQ(std::count_if(map.begin(), map.end(), [](uint8_t b) { return b != 0xEE; }), c.slotsLeft) << c.what;
    }
}

TEST_F(QuillanTest, WithItsReportingOffTheElementSendsNoDetailedReportButTheChangeStillTalliesItsRecovery) {
    enrolled();
    // Set after enrolled(), so the mask bears on the change alone. The allocation fault is the one
    // that sends the end-of-life report in the test above, which makes its absence here the mask's
    // doing.
    QuillanDebugWithDebugMask(kQuillanDebugEnforceCount);  // any mask turns the reporting off
    log_.clear();
    element_->setFault(Op::allocateSlot, nf::Result{0, 0x6A84});
    EXPECT_EQ(KBChangeSystemSecret(0, kKBNoUser, bytes("1234"), 4, bytes("5678"), 4, nullptr), 0);
    EXPECT_TRUE(log_.contains("posted " + std::to_string(KBSEChangeRecoveryValue({6, 0, 0x6A84, true})) + " to " +
                              kQuillanRecoveryRequiredMetric));
    EXPECT_FALSE(log_.contains(kQuillanUnexpectedEndOfLifeMetric));
    EXPECT_TRUE(fileOpens("5678"));
}

}  // namespace

namespace {

TEST_F(QuillanTest, TheHealthActivityTakesItsCriteriaAndCollectsOnlyForAnUnboundBag) {
    auto activity = std::make_shared<platform::activity::Activity>(platform::activity::Activity::Private{}, kQuillanHealthActivity);
    QuillanHealthActivityCheckIn(*activity);
    EXPECT_EQ(activity->copyCriteria().get(platform::activity::kCriteriaInterval)->intValue(), 43200);
    activity->setCriteria(Value(Value::Dictionary{{platform::activity::kCriteriaInterval, Value(int64_t{7})}}));
    QuillanHealthActivityCheckIn(*activity);  // criteria it has are kept
    EXPECT_EQ(activity->copyCriteria().get(platform::activity::kCriteriaInterval)->intValue(), 7);
    // A new activity is needed, since the first has criteria by now and they would be kept. With
    // mask 0x80 the interval is 30 instead of 43200.
    auto fast = std::make_shared<platform::activity::Activity>(platform::activity::Activity::Private{}, kQuillanHealthActivity);
    QuillanDebugWithDebugMask(0x80);
    QuillanHealthActivityCheckIn(*fast);
    EXPECT_EQ(fast->copyCriteria().get(platform::activity::kCriteriaInterval)->intValue(), 30);
    QuillanDebugWithDebugMask(0);

    // No bag is installed yet, so the run cannot tell whether one is bound and says so in the log.
    QuillanHealthActivityRun();
    EXPECT_TRUE(log_.contains("can't read the lock state"));
    facts({{"HasSecureElement", Value(true)}, {"SecureElementPasscodeCapability", Value(true)}});
    enrolled();
    log_.clear();
    QuillanHealthActivityRun();
    EXPECT_TRUE(log_.contains("Keybag is bound to SE - not collecting health data"));
    // Unbinds the bag with its passcode. The next run then collects, and the single entry below
    // also shows that the run with the bound bag added nothing.
    ASSERT_EQ(oks_se_recover(0, bytes("1234"), 4), 0u);
    log_.clear();
    QuillanHealthActivityRun();
    EXPECT_FALSE(log_.contains("Keybag is bound to SE"));
    EXPECT_EQ(QuillanLoadHealthRecord().get("_DDATA")->asArray()->size(), 1u);
}

}  // namespace

namespace {

TEST_F(QuillanTest, TheStartUpTakesTheDebugMaskFromTheFirmwareVariableAndTheManagedHealthSkip) {
    installDeviceBag();
    // A value that is not wholly a number must give mask 0. In particular 80g must not be read as
    // 0x80 up to the letter.
    for (const char *bad : {"zz", "80g", ""}) {
        ASSERT_EQ(setNVRam(kQuillanDebugVariable, bad), 0);
        QuillanInit();
        EXPECT_EQ(KBQuillanDebugMask(), 0u) << bad;
    }
    // Read as hexadecimal without a prefix: taken as decimal, 880 would give 0x370.
    ASSERT_EQ(setNVRam(kQuillanDebugVariable, "880"), 0);
    QuillanInit();
    EXPECT_EQ(KBQuillanDebugMask(), 0x880u);
    QuillanDebugWithDebugMask(0);
    // With the variable deleted and the mask at 0, the managed preference is the one setting this
    // test still puts before the last start-up, and it must leave the debug mask at 0.
    ASSERT_EQ(deleteNVRam(kQuillanDebugVariable), 0);

    const std::string managed = platform::paths::resolve("/Library/Managed Preferences/mobile/.GlobalPreferences.plist");
    ASSERT_TRUE(platform::paths::makeDirectories(std::filesystem::path(managed).parent_path().string()));
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        managed, Value(Value::Dictionary{{"SkilletwiseSkipHealthCheck", Value(int64_t{1})}}), platform::plist::Format::Binary));
    QuillanInit();
    EXPECT_EQ(KBQuillanDebugMask(), 0u);
}

}  // namespace
