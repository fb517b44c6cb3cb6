// Pair records, the untrusted hosts, the trust prompts bound to the USB
// connection number, IsHostTrusted and Pair.

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "platform/paths/paths.h"
#include "system/hostgate/pairing.h"
#include "system/hostgate/tests/hostgate_fixture.h"

namespace sys::testing {
namespace {

using Trust = HostgateTest;
namespace alert = platform::alert;

// An identifier sent by a host becomes part of a file name, so what matters here is that it cannot
// lead out of the records directory. Two checks are exercised: the reduction to one path
// component, and the stricter test of the HostID's form.
TEST_F(Trust, HostIdentifiersInPaths) {
    // The trailing slash is dropped first and then the directories, so "a/b/" gives "b" and not an
    // empty name.
    EXPECT_EQ(pair_record_file_component("a/b/"), "b");
    EXPECT_FALSE(pair_record_file_component(".."));
    // Reducing "x/.." leaves "..", which has to be refused after the reduction as well; a check of
    // the whole string alone would let it through.
    EXPECT_FALSE(pair_record_file_component("x/.."));
    struct Case {
        // The letters must be upper case: the second identifier is the first one in lower case and
        // fails. One made of digits alone has no letters to judge and passes.
        const char *id;
        int result;
    } cases[] = {
        {"0F3E5A2C-1B2D-4C3E-9F00-0123456789AB", 0},
        {"0f3e5a2c-1b2d-4c3e-9f00-0123456789ab", -1},
        {"01234567-1234-1234-1234-012345678901", 0},
        {"not-a-uuid", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        Value r = Value::dictionary();
        r.set("HostID", Value(c.id));
        EXPECT_EQ(verify_pair_record(r), c.result);
    }
    // Storing is looser than verifying: "a/b/" is accepted, but the record lands directly in
    // kPairRecordsDir as b.plist, with no subdirectory "a".
    Value r = SharedIdentity::get().host->pairRecord("a/b/", "BUID");
    ASSERT_EQ(store_pair_record(store, r), 0);
    struct stat st {};
    EXPECT_EQ(::stat(root.resolve(std::string(kPairRecordsDir) + "/b.plist").c_str(), &st), 0);
}

TEST_F(Trust, HundredFirstRefusedHostDropsTheOldest) {
    for (int i = 0; i < 101; ++i) {
        // The clock moves on by one second per host, so host-0 is plainly the oldest and the
        // choice of the entry to drop does not depend on a tie.
        now = 1.8e9 + i;
        add_untrusted_host("host-" + std::to_string(i));
    }
    Value hosts = load_untrusted_hosts();
    EXPECT_EQ(hosts.size(), 100u);
    EXPECT_FALSE(hosts.contains("host-0"));
    EXPECT_TRUE(hosts.contains("host-100"));
    // host-1 became the oldest entry once host-0 was dropped, so it is still there to be removed
    // and the count goes from 100 to 99.
    remove_untrusted_host("host-1");
    EXPECT_EQ(load_untrusted_hosts().size(), 99u);
}

TEST_F(Trust, UntrustedHostsChangedFromSeveralThreadsKeepEveryChange) {
    // Hosts pairing on their own connections each take themselves off the
    // list while a refused host goes on it.
    constexpr int kThreads = 6, kEach = 6;
    // The list starts with 36 entries, and each thread removes one before it adds one, so it does
    // not grow past 36. The limit of 100 therefore cannot be the cause of a lost entry.
    for (int i = 0; i < kThreads * kEach; ++i) add_untrusted_host("paired-" + std::to_string(i));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Thread t owns the numbers from t * 6 to t * 6 + 5, for example 12 to 17 for t = 2.
            // No two threads touch the same name, so a wrong entry at the end means that one
            // thread's load and store overwrote another's change.
            for (int i = 0; i < kEach; ++i) {
                remove_untrusted_host("paired-" + std::to_string(t * kEach + i));
                add_untrusted_host("refused-" + std::to_string(t * kEach + i));
            }
        });
    for (auto &t : threads) t.join();
    Value hosts = load_untrusted_hosts();
    for (int i = 0; i < kThreads * kEach; ++i) {
        EXPECT_FALSE(hosts.contains("paired-" + std::to_string(i))) << i;
        EXPECT_TRUE(hosts.contains("refused-" + std::to_string(i))) << i;
    }
}

TEST_F(Trust, PairingDatesExpireOneSecondAfterThirtyDays) {
    // The limit is inclusive: a pairing exactly kPairingLifetime old still counts, and one second
    // more ends it.
    std::string kept = pairHost(now - kPairingLifetime, "00000000-0000-4000-8000-0000000000A1");
    std::string gone = pairHost(now - kPairingLifetime - 1, "00000000-0000-4000-8000-0000000000A2");
    auto dates = copy_paired_hosts_and_dates();
    ASSERT_TRUE(dates);
    EXPECT_TRUE(dates->contains(kept));
    EXPECT_FALSE(dates->contains(gone));
    // The records are looked up after the dates were listed. By then the expired host's record
    // must be gone too, not just its entry in the dates.
    EXPECT_TRUE(load_pair_record(kept));
    EXPECT_FALSE(load_pair_record(gone));
}

// Both ends of one connection: the context the handlers work on and the client that reads their
// replies. The handlers get a raw pointer to the context, so this has to hold it for as long as
// they are called.
struct Ask {
    std::shared_ptr<connection_context> ctx;
    std::unique_ptr<HostClient> host;
};

// Plays the application that asks and the user who answers. Requests go straight to the handler on
// the test's thread, while prompts appear and are answered asynchronously, hence the waits in the
// helpers.
class TrustPrompts : public HostgateTest {
  protected:
    Ask app;
    void SetUp() override {
        HostgateTest::SetUp();
        app.host = connect(&app.ctx, CONN_TYPE_APPLICATION);
    }
    // IsHostTrusted as an application asks it; the error, or "" when trusted.
    std::string isHostTrusted(const char *client = "com.example.client", const Value *options = nullptr) {
        Value m = request("IsHostTrusted");
        m.set("Client", Value(client));
        if (options) m.set("Options", *options);
        handle_is_host_trusted(app.ctx.get(), m);
        auto reply = app.host->receive();
        // A handler that sends nothing must not look like success, since the empty string stands
        // for "trusted".
        if (!reply) return "no reply";
        return reply->contains("Error") ? reply->get("Error")->stringValue() : "";
    }
    // Gives an identifier when exactly one alert is up. With none or with two it is empty, so a
    // wait for it also fails when an unexpected second prompt stays up.
    std::string onlyAlert() {
        auto list = shown();
        return list.size() == 1 ? list[0].identifier : std::string();
    }
    // Answers the prompt and returns once the answer has taken effect. The prompt must be up
    // before it can be answered, and its state must be settled before the next question, or that
    // question could still find it pending. A failed ASSERT leaves just this helper; the calling
    // test goes on.
    void answer(alert::Response r) {
        std::string id;
        ASSERT_TRUE(waitFor([&] { return !(id = onlyAlert()).empty(); }));
        ASSERT_TRUE(alert::respond(id, r));
        ASSERT_TRUE(waitFor([] { return !trust_state_snapshot().trustPromptUp; }));
        trust_wait_for_answers();
    }
};

TEST_F(TrustPrompts, SecondAskWhilePendingShowsNoSecondPrompt) {
    usb_host_connected(true);
    set_host_system_buid(Value("BUID-1"));
    EXPECT_EQ(isHostTrusted(), "PairingDialogResponsePending");
    EXPECT_EQ(isHostTrusted(), "PairingDialogResponsePending");
    ASSERT_TRUE(waitFor([&] { return shown().size() == 1; }));
    auto list = shown();
    // The default button denies. That is why the tests answer kResponseDefault to refuse and
    // kResponseAlternate to trust.
    EXPECT_EQ(list[0].content.defaultButton, "ZIDIZ_TRUST_DIALOG_DENY_TRUST");
    EXPECT_TRUE(list[0].content.options.at("WHLSUserNotificationNeverDeny").boolValue());
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(TrustPrompts, TrustFromBeforeReattachIsIgnored) {
    usb_host_connected(true);
    set_host_system_buid(Value("BUID-1"));
    EXPECT_EQ(isHostTrusted(), "PairingDialogResponsePending");
    answer(alert::kResponseAlternate);
    EXPECT_EQ(isHostTrusted(), "");
    usb_host_disconnected(store, true);
    usb_host_connected(true);
    // The host names itself with the same BUID as before, so what sets the two attachments apart
    // is the connection number.
    set_host_system_buid(Value("BUID-1"));
    EXPECT_EQ(isHostTrusted(), "PairingDialogResponsePending");
    // The next question finds the old permission, sees that it belongs to another connection, logs
    // that and clears it to 0 before it prompts anew.
    EXPECT_TRUE(sink.contains("Ignoring user-allowed pairing from connection"));
    EXPECT_EQ(trust_state_snapshot().allowedConnection, 0u);
}

TEST_F(TrustPrompts, TrustWhileLockedShowsNoticeThenRefuses) {
    lockState = 1;
    usb_host_connected(true);
    set_host_system_buid(Value("BUID-1"));
    EXPECT_EQ(isHostTrusted(), "PairingDialogResponsePending");
    answer(alert::kResponseAlternate);
    // The notice comes up some time after the answer. The header is compared as well as the count,
    // because the trust prompt itself is also a single alert.
    ASSERT_TRUE(waitFor([&] {
        auto list = shown();
        return list.size() == 1 && list[0].content.header == "ZIDIZ_TRUST_FAILED_HEADER";
    }));
    EXPECT_EQ(shown()[0].content.level, alert::kAlertLevelCaution);
    // The user chose to trust, but the locked device turns that into a refusal for the questions
    // that follow.
    EXPECT_EQ(isHostTrusted(), "UserDeniedPairing");
}

TEST_F(TrustPrompts, DenyListsTheHostAndIgnoreUntrustedListStillAsks) {
    usb_host_connected(true);
    set_host_system_buid(Value("BUID-9"));
    EXPECT_EQ(isHostTrusted(), "PairingDialogResponsePending");
    answer(alert::kResponseDefault);
    EXPECT_TRUE(untrusted_hosts_contains("BUID-9"));
    // Reattaching starts a new connection, yet the refusal holds: it is looked up by BUID in the
    // stored list, whereas a permission ends with its connection.
    usb_host_disconnected(store, true);
    usb_host_connected(true);
    set_host_system_buid(Value("BUID-9"));
    EXPECT_EQ(isHostTrusted(), "UserDeniedPairing");
    Value options = Value::dictionary();
    // The option passes over the stored list, so the same host on the same connection gets a
    // prompt again.
    options.set("IgnoreUntrustedList", Value(true));
    EXPECT_EQ(isHostTrusted("com.example.client", &options), "PairingDialogResponsePending");
}

// The passcode is asked without the trust lock: USB events go on while the
// user types, and a trust given for a connection that has ended since does
// not carry over.
TEST_F(TrustPrompts, PasscodeWaitLeavesUsbEventsFree) {
    lockState = 0;
    std::mutex m;
    std::condition_variable cv;
    bool asking = false, eventsDone = false;
    trust_environment env = trust_get_environment();
    // Stands in for the passcode entry and blocks until the USB events are through. It returns
    // true if they came within ten seconds and false otherwise. It uses this test's locals by
    // reference, so trust_wait_for_answers below has to see it finished before they go out of
    // scope.
    env.askPasscode = [&](double) {
        std::unique_lock lock(m);
        asking = true;
        cv.notify_all();
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return eventsDone; });
    };
    trust_set_environment(env);
    usb_host_connected(true);
    EXPECT_EQ(isHostTrusted(), "PairingDialogResponsePending");
    // Noted before the reattachment, as the snapshot's connection number moves on with it.
    uint64_t promptConnection = trust_state_snapshot().connectionNumber;
    std::string id;
    ASSERT_TRUE(waitFor([&] { return !(id = onlyAlert()).empty(); }));
    ASSERT_TRUE(alert::respond(id, alert::kResponseAlternate));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return asking; }));
    }
    // If the passcode wait held the trust lock, these calls would block until the callback gave up
    // and returned false, and the permission checked below would not be recorded.
    usb_host_disconnected(store, true);
    usb_host_connected(true);
    {
        std::lock_guard lock(m);
        eventsDone = true;
    }
    cv.notify_all();
    trust_wait_for_answers();
    // The permission is recorded under the number of the connection the prompt was shown for, not
    // the current one. The next question therefore discards it and asks again.
    EXPECT_EQ(trust_state_snapshot().allowedConnection, promptConnection);
    EXPECT_EQ(isHostTrusted(), "PairingDialogResponsePending");
    EXPECT_TRUE(sink.contains("Ignoring user-allowed pairing from connection"));
}

TEST_F(TrustPrompts, EntitlementDecidesWhoMayAsk) {
    writePolicy(false);
    EXPECT_EQ(isHostTrusted(), "GetProhibited");
    // Permission now goes by the Client named in the request: both questions use the same
    // connection, and just the listed name gets a prompt.
    writePolicy(false, true);
    usb_host_connected(true);
    EXPECT_EQ(isHostTrusted("com.example.listed"), "PairingDialogResponsePending");
    EXPECT_EQ(isHostTrusted("com.example.other"), "GetProhibited");
}

TEST_F(TrustPrompts, PeerThatChangedProgramHoldsNothing) {
    // An identity whose program is not the one the process runs now.
    app.ctx->peer->executableInode += 1;
    // The other tests get a prompt with the same default policy, so the changed inode alone
    // accounts for the refusal.
    EXPECT_EQ(isHostTrusted(), "GetProhibited");
}

class Pairing : public TrustPrompts {
  protected:
    // Opens a new connection for each call. State that must last from one pair() to the next, such
    // as a trust given by the user, thus cannot come from the connection's context; pairOn is for
    // tests that need the same context twice.
    std::string pair(int type, bool extended, Value *replyOut = nullptr) {
        std::shared_ptr<connection_context> ctx;
        auto host = connect(&ctx, type);
        return pairOn(ctx, *host, extended, replyOut);
    }
    std::string pairOn(const std::shared_ptr<connection_context> &ctx, HostClient &host, bool extended,
                       Value *replyOut = nullptr) {
        Value m = request("Pair");
        // The HostID and the BUID are fixed, so repeated calls are the same host trying again.
        m.set("PairRecord", SharedIdentity::get().host->pairRecord("00000000-0000-4000-8000-000000000001", "BUID-1"));
        if (extended) {
            Value o = Value::dictionary();
            o.set("ExtendedPairingErrors", Value(true));
            m.set("PairingOptions", o);
        }
        handle_pair(ctx.get(), m, "test-host", false, nullptr);
        auto reply = host.receive();
        if (!reply) return "no reply";
        if (replyOut) *replyOut = *reply;
        return reply->contains("Error") ? reply->get("Error")->stringValue() : "";
    }
    void setupDone(bool done) {
        platform::prefs::setValue("com.ovrin.PairingGuide", "SetupDone", Value(done));
    }
    // An existing directory at the shell's path is enough for the shell to count as installed. The
    // tests about trust prompts set this up first.
    void shellInstalled() { platform::paths::makeDirectories(root.resolve(kShellAppPath)); }
};

TEST_F(Pairing, WifiIsRefusedBeforeTheGate) {
    mayPair = 0;
    // The gate would refuse with MCProtected when mayPair is 0. The different error, and no trace
    // of the gate in the log, show that the connection's type is checked first.
    EXPECT_EQ(pair(CONN_TYPE_WIFI, true), "PairingProhibitedOverThisConnection");
    EXPECT_FALSE(sink.contains("hostMayPairWithOptions"));
}

TEST_F(Pairing, ChallengesDifferEachTime) {
    mayPair = 3;
    // Both requests share one context because that is where the current challenge is kept.
    std::shared_ptr<connection_context> ctx;
    auto host = connect(&ctx, CONN_TYPE_USB);
    Value first, second;
    EXPECT_EQ(pairOn(ctx, *host, true, &first), "MCChallengeRequired");
    EXPECT_EQ(pairOn(ctx, *host, true, &second), "MCChallengeRequired");
    const Value *a = first.get("ExtendedResponse")->get("PairingChallenge");
    const Value *b = second.get("ExtendedResponse")->get("PairingChallenge");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->asData()->size(), 1024u);
    EXPECT_EQ(b->asData()->size(), 1024u);
    EXPECT_NE(*a, *b);
    // The second challenge has replaced the first in the context, so the latest one sent is the
    // one on record.
    EXPECT_EQ(*ctx->challenge, *b->asData());
}

TEST_F(Pairing, WithoutExtendedErrorsEveryRefusalIsPasswordProtected) {
    // The gate's answer picks the extended error: 0 refuses, 3 asks for a challenge, and 1 lets
    // the request go on to the trust prompt. Without ExtendedPairingErrors the host sees the same
    // PasswordProtected for all three.
    struct Case {
        int gate;
        int lock;
        const char *extendedError;
    } cases[] = {{0, 3, "MCProtected"}, {3, 3, "MCChallengeRequired"}, {1, 3, "PairingDialogResponsePending"}};
    shellInstalled();
    setupDone(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gate);
        mayPair = c.gate;
        lockState = c.lock;
        usb_host_connected(true);
        EXPECT_EQ(pair(CONN_TYPE_USB, false), "PasswordProtected");
        EXPECT_EQ(pair(CONN_TYPE_USB, true), c.extendedError);
        // The last case leaves a prompt up. It is withdrawn and its handling awaited so that
        // nothing is pending when the round ends.
        cancel_trust_prompts();
        trust_wait_for_answers();
    }
}

TEST_F(Pairing, NoPromptBeforeSetupIsDone) {
    shellInstalled();
    setupDone(false);
    usb_host_connected(true);
    // With setup not done, the host is paired at once: no error, no prompt, and its record is
    // stored.
    EXPECT_EQ(pair(CONN_TYPE_USB, true), "");
    EXPECT_TRUE(shown().empty());
    EXPECT_TRUE(load_pair_record("00000000-0000-4000-8000-000000000001"));
}

// prefsteward not answering is no word that setup is not done: ask.
TEST_F(Pairing, UnansweredSetupStateStillAsks) {
    shellInstalled();
    // Without the responder nobody answers for the preferences. The timeout is cut to half a
    // second so that the test does not wait the usual thirty, and put back afterwards because it
    // is not part of the fixture.
    prefsteward.reset();
    prefsteward_set_timeout(std::chrono::milliseconds(500));
    usb_host_connected(true);
    EXPECT_EQ(pair(CONN_TYPE_USB, true), "PairingDialogResponsePending");
    prefsteward_set_timeout(std::chrono::milliseconds(30000));
}

// Pairing state is reset at start only on prefsteward's word that setup is
// not done; a prefsteward that does not answer resets nothing.
TEST_F(Pairing, ResetAtStartNeedsAnAnswer) {
    std::string host = pairHost(now);
    prefsteward.reset();
    prefsteward_set_timeout(std::chrono::milliseconds(500));
    resetPairingState(store);
    EXPECT_TRUE(load_pair_record(host));
    // With the responder back, the two possible answers are tried in turn. "Done" must come first,
    // as "not done" deletes the record that both checks rely on.
    prefsteward = std::make_unique<corvel::testing::PrefstewardResponder>();
    prefsteward_set_timeout(std::chrono::milliseconds(30000));
    setupDone(true);
    resetPairingState(store);
    EXPECT_TRUE(load_pair_record(host));
    setupDone(false);
    resetPairingState(store);
    EXPECT_FALSE(load_pair_record(host));
    EXPECT_TRUE(sink.contains("isWelkoDoneYet reported false"));
}

TEST_F(Pairing, TrustedThenPairSucceedsOnTheSameConnection) {
    shellInstalled();
    setupDone(true);
    usb_host_connected(true);
    EXPECT_EQ(pair(CONN_TYPE_USB, true), "PairingDialogResponsePending");
    answer(alert::kResponseAlternate);
    // This is a second hostgate connection but the same USB connection, and the trust is bound to
    // the latter, so it still counts.
    EXPECT_EQ(pair(CONN_TYPE_USB, true), "");
    EXPECT_TRUE(wasPosted("com.ovrin.mobile.hostgate.trusted_host_attached"));
}

}  // namespace
}  // namespace sys::testing
