// The checks a phone's setup message passes before it acts on the wrist:
// its sender, its operation and the type and bounds of every field; and
// what a checked message tells the delegate.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/relay/rly_types.h"
#include "platform/setuplink/setup_link_message.h"
#include "platform/setuplink/setup_link_protocol.h"

using namespace platform;
using namespace platform::setuplink;

namespace {

// The operation is written last, so it replaces any entry of that name in the given fields.
Value msg(const char *op, Value::Dictionary fields = {}) {
    fields[kSetupLinkOp] = Value(op);
    return Value(std::move(fields));
}

// Makes n equal texts of the given length, so a case can sit exactly on a bound or one past it.
Value texts(size_t n, size_t length = 5) {
    Value::Array a;
    for (size_t i = 0; i < n; ++i) a.push_back(Value(std::string(length, 'a')));
    return Value(std::move(a));
}

// The names k0, k1 and so on are distinct, since repeated names would collapse and the dictionary
// would hold fewer than n entries.
Value prefs(size_t n) {
    Value::Dictionary d;
    for (size_t i = 0; i < n; ++i) d["k" + std::to_string(i)] = Value("v");
    return Value(std::move(d));
}

// Writes each call it overrides as one text with its arguments. Comparing the whole list then
// catches a missing call, an extra one, or arguments passed in the wrong order.
struct Recorder : KWTrestloConnectionDelegate {
    std::vector<std::string> calls;
    void remoteDidBecomeAvailable() override { calls.push_back("available"); }
    void transportBecameReachable() override { calls.push_back("reachable"); }
    void transportBecameUnreachable() override { calls.push_back("unreachable"); }
    void showLockedOnAnimation() override { calls.push_back("locked"); }
    void setCrownOrientationRight(bool right) override { calls.push_back(right ? "crown right" : "crown left"); }
    void prepareForInitialSync() override { calls.push_back("sync"); }
    void pushControllerTypeWithIntendedFireTime(int64_t t, double f) override {
        // The cast drops the fraction, so 1700000000.5 reads as 1700000000 and the expected text
        // needs no decimals.
        calls.push_back("push " + std::to_string(t) + " " + std::to_string(static_cast<int64_t>(f)));
    }
    void popToControllerTypeWithIntendedFireTime(int64_t t, double f) override {
        calls.push_back("pop " + std::to_string(t) + " " + std::to_string(static_cast<int64_t>(f)));
    }
    // Records just the number of entries; the names and values of the preferences are not
    // compared.
    void ingestLocalePreferences(const Value &p) override { calls.push_back("prefs " + std::to_string(p.size())); }
    void selectLanguageFromOvrinLanguagesAndLocale(const std::vector<std::string> &l, const std::string &loc) override {
        // front() needs at least one language, which decoding guarantees by refusing an empty
        // list.
        calls.push_back("select " + l.front() + " " + std::to_string(l.size()) + " " + loc);
    }
    void setSyncProgressAndState(double p, int64_t s) override {
        // Shown as a whole percentage, cut rather than rounded: 1.0 gives 100.
        calls.push_back("progress " + std::to_string(static_cast<int>(p * 100)) + " " + std::to_string(s));
    }
    void connectionDidBecomeActive() override { calls.push_back("active"); }
    void connectionDidBecomeInactive() override { calls.push_back("inactive"); }
};

}  // namespace

// Covers the 13 operations that have a delegate call; the crown appears twice, once for each value
// of its flag.
TEST(SetupLinkMessage, EachOperationReachesItsDelegateCallWithItsFields) {
    // Several cases sit on a bound that must still pass: 64 languages of 256 bytes, an empty
    // locale, controller type 0 and progress 1.0. The pop case gives its fire time as the integer
    // 0, which must be readable as a real.
    const std::vector<std::pair<Value, std::string>> cases = {
        {msg(kOpRemoteAvailable), "available"},
        {msg(kOpTransportReachable), "reachable"},
        {msg(kOpTransportUnreachable), "unreachable"},
        {msg(kOpShowLockedOnAnimation), "locked"},
        {msg(kOpSetCrownOrientation, {{kKeyRight, Value(true)}}), "crown right"},
        {msg(kOpSetCrownOrientation, {{kKeyRight, Value(false)}}), "crown left"},
        {msg(kOpPrepareForInitialSync), "sync"},
        {msg(kOpPushController, {{kKeyType, Value(7)}, {kKeyFireTime, Value(1700000000.5)}}), "push 7 1700000000"},
        {msg(kOpPopToController, {{kKeyType, Value(0)}, {kKeyFireTime, Value(0)}}), "pop 0 0"},
        {msg(kOpLocalePreferences, {{kKeyPreferences, Value(Value::Dictionary{{"AppleLocale", Value("fr_CA")},
                                                                              {"Languages", texts(3)}})}}),
         "prefs 2"},
        {msg(kOpSelectLanguage, {{kKeyLanguages, texts(64, 256)}, {kKeyLocale, Value("")}}),
         "select " + std::string(256, 'a') + " 64 "},
        {msg(kOpSyncProgress, {{kKeyProgress, Value(1.0)}, {kKeyState, Value(3)}}), "progress 100 3"},
        {msg(kOpConnectionActive), "active"},
        {msg(kOpConnectionInactive), "inactive"},
    };
    for (const auto &[message, call] : cases) {
        std::string reason;
        auto m = SetupLinkMessageDecode(message, &reason);
        // Asserts rather than expects, because the message is dereferenced below; the reason is
        // printed to show which check refused it.
        ASSERT_TRUE(m) << message.description() << ": " << reason;
        // A fresh recorder for each case, so the comparison below demands exactly one call and
        // nothing carried over.
        Recorder r;
        SetupLinkMessageDeliver(*m, r);
        EXPECT_EQ(r.calls, std::vector<std::string>{call}) << message.description();
    }
}

// The language answer decodes like any other message, but delivery has no branch for it, so its
// text is read from the message itself.
TEST(SetupLinkMessage, AnswersCarryTheirTextAndCallNoDelegate) {
    auto m = SetupLinkMessageDecode(msg(kOpLanguage, {{kKeyValue, Value("fr-CA")}}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "fr-CA");
    Recorder r;
    SetupLinkMessageDeliver(*m, r);
    EXPECT_TRUE(r.calls.empty());
}

// The reason must be present but its wording is not compared, so a case refused by the wrong check
// would still pass. When adding a case, keep its other fields valid so that the intended check is
// the one that refuses it.
TEST(SetupLinkMessage, MalformedOrOversizedMessagesAreRefusedWithAReason) {
    // 257 bytes, one past the limit for a text.
    const std::string big(kSetupLinkMaxString + 1, 'x');
    Value tooMany = msg(kOpRemoteAvailable);
    // Sixteen extras plus the operation make 17 entries, one too many. The operation is known and
    // needs no fields, so the count is the sole ground for refusal.
    for (size_t i = 0; i < kSetupLinkMaxEntries; ++i) tooMany.set("extra" + std::to_string(i), Value(1));
    // Some cases guard against lenient reading: the integer 1 is not a boolean, the text "3" is
    // not a controller type, and bytes are not a text. The type 1 << 40 fits the 64-bit field but
    // exceeds the 32-bit range the decoder allows. NaN progress fails the finite test, since the
    // comparisons with 0 and 1 alone would not catch it.
    const std::vector<std::pair<const char *, Value>> cases = {
        {"not a dictionary", Value("remoteAvailable")},
        {"no op", Value(Value::Dictionary{{kKeyValue, Value("en")}})},
        {"op of the wrong type", Value(Value::Dictionary{{kSetupLinkOp, Value(1)}})},
        {"unknown op", msg("unlockAll")},
        {"a wrist op sent by the phone", msg(kOpLanguageRequest)},
        {"too many entries", tooMany},
        {"answer without a value", msg(kOpLanguage)},
        {"answer too long", msg(kOpRegion, {{kKeyValue, Value(big)}})},
        {"answer as data", msg(kOpRegion, {{kKeyValue, Value(Bytes{1, 2})}})},
        {"crown not a boolean", msg(kOpSetCrownOrientation, {{kKeyRight, Value(1)}})},
        {"negative controller type", msg(kOpPushController, {{kKeyType, Value(-1)}, {kKeyFireTime, Value(1.0)}})},
        {"controller type beyond 32 bits",
         msg(kOpPushController, {{kKeyType, Value(int64_t{1} << 40)}, {kKeyFireTime, Value(1.0)}})},
        {"controller type as text", msg(kOpPopToController, {{kKeyType, Value("3")}, {kKeyFireTime, Value(1.0)}})},
        {"no fire time", msg(kOpPopToController, {{kKeyType, Value(3)}})},
        {"infinite fire time",
         msg(kOpPushController, {{kKeyType, Value(3)}, {kKeyFireTime, Value(std::numeric_limits<double>::infinity())}})},
        {"negative fire time", msg(kOpPushController, {{kKeyType, Value(3)}, {kKeyFireTime, Value(-1.0)}})},
        {"preferences not a dictionary", msg(kOpLocalePreferences, {{kKeyPreferences, texts(2)}})},
        {"too many preferences", msg(kOpLocalePreferences, {{kKeyPreferences, prefs(kSetupLinkMaxListEntries + 1)}})},
        {"a preference name too long",
         msg(kOpLocalePreferences, {{kKeyPreferences, Value(Value::Dictionary{{big, Value("v")}})}})},
        {"a preference of a number",
         msg(kOpLocalePreferences, {{kKeyPreferences, Value(Value::Dictionary{{"k", Value(1)}})}})},
        {"a preference list too long",
         msg(kOpLocalePreferences,
             {{kKeyPreferences, Value(Value::Dictionary{{"k", texts(kSetupLinkMaxListEntries + 1)}})}})},
        {"a preference list nested",
         msg(kOpLocalePreferences, {{kKeyPreferences, Value(Value::Dictionary{{"k", Value(Value::Array{texts(1)})}})}})},
        {"no languages", msg(kOpSelectLanguage, {{kKeyLanguages, texts(0)}, {kKeyLocale, Value("en")}})},
        {"too many languages",
         msg(kOpSelectLanguage, {{kKeyLanguages, texts(kSetupLinkMaxListEntries + 1)}, {kKeyLocale, Value("en")}})},
        {"a language too long",
         msg(kOpSelectLanguage, {{kKeyLanguages, texts(1, kSetupLinkMaxString + 1)}, {kKeyLocale, Value("en")}})},
        {"no locale", msg(kOpSelectLanguage, {{kKeyLanguages, texts(1)}})},
        {"progress above one", msg(kOpSyncProgress, {{kKeyProgress, Value(1.5)}, {kKeyState, Value(1)}})},
        {"progress not a number",
         msg(kOpSyncProgress, {{kKeyProgress, Value(std::nan(""))}, {kKeyState, Value(1)}})},
        {"negative state", msg(kOpSyncProgress, {{kKeyProgress, Value(0.5)}, {kKeyState, Value(-2)}})},
    };
    // Expects rather than asserts, so one failure doesn't hide the cases after it; the name tells
    // which one failed.
    for (const auto &[name, message] : cases) {
        std::string reason;
        EXPECT_FALSE(SetupLinkMessageDecode(message, &reason)) << name;
        EXPECT_FALSE(reason.empty()) << name;
    }
}

// Tests the sender check by itself, with no message involved, as decoding knows nothing of the
// device a message came from.
TEST(SetupLinkMessage, OnlyTheActivePairedPhoneMayDriveTheLink) {
    // Default and active change together while connected stays true, so being connected is shown
    // not to be enough.
    auto device = [](bool isDefault) {
        return relay::RLYDevice::createWithDictionary(Value(Value::Dictionary{
            {"id", Value("0D3C5E1A-7B9F-4C2E-8A11-3F6B2D4E5A70")},
            {"default", Value(isDefault)},
            {"active", Value(isDefault)},
            {"connected", Value(true)}}));
    };
    EXPECT_TRUE(SetupLinkAcceptsSender(device(true)));
    EXPECT_FALSE(SetupLinkAcceptsSender(device(false)));  // paired, but not the relay's phone now
    EXPECT_FALSE(SetupLinkAcceptsSender(nullptr));        // not a paired device at all
}
