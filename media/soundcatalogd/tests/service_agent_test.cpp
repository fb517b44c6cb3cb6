// The tone and vibration service's agent, called in process: the tone
// preferences it answers and sets, and the user vibration store it
// validates, writes and removes, with the notification after each change.

#include "media/soundcatalogd/service_agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace media {
namespace {

using platform::Value;
using platform::runtime::Id;
using platform::runtime::QFDictionary;
using platform::runtime::QFNumber;
using platform::runtime::QFString;
using platform::runtime::cast;

// One shape for both reply kinds, so dictionary and success replies are checked alike. The tests
// fill it from inside the reply and read it as soon as the call returns, which relies on the agent
// replying before it returns.
struct Answer {
    Id object;
    bool success = false;
    std::optional<platform::Error> error;
};

// Unwraps the error object into a plain error whose domain, code and description can be compared.
// An object that is not a QFError leaves the field empty.
Answer answered(Id object, bool success, const Id &error) {
    Answer a{std::move(object), success, std::nullopt};
    if (auto e = cast<platform::archive::QFError>(error)) a.error = e->error();
    return a;
}

// Keeps null apart from the empty string, because the tone tests pass both as identifier and as
// topic.
std::shared_ptr<QFString> text(const char *s) { return s ? std::make_shared<QFString>(s) : nullptr; }

class ServiceAgentTest : public ::testing::Test {
  protected:
    // Leaves each test without a stored ringtone or vibration file, whatever ran before it. A
    // failed registration is fatal, so the test body is then skipped, though TearDown still runs.
    void SetUp() override {
        corvel::testing::processTempRoot();
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        platform::prefs::setValue(TLServiceAgentPreferencesDomain, "ringtone", Value());
        // A missing file is no error here: remove just returns false.
        std::filesystem::remove(userGeneratedVibrationStorePath());
        ASSERT_EQ(platform::notify::registerCheck(TLVibrationManagerUserGeneratedVibrationsDidChangeNotification, &token_),
                  0u);
    }
    // Clears the whole domain rather than ringtone alone, since the filter test also stores alert,
    // numbered and count.
    void TearDown() override {
        platform::notify::cancel(token_);
        for (const auto &[key, value] : platform::prefs::copyAll(TLServiceAgentPreferencesDomain))
            platform::prefs::removeValue(TLServiceAgentPreferencesDomain, key);
    }
    // A failed check counts as no post. The tests rely on a check using up the post it reports:
    // after one true answer, the next is true only if something was posted in between.
    bool posted() {
        bool was = false;
        return platform::notify::check(token_, &was) == 0 && was;
    }
    // The reply writes to a local by reference, so it has to run before this returns. Null
    // arguments reach the agent as null strings.
    Answer setTone(const char *identifier, const char *topic, const char *key) {
        Answer a;
        agent_->setCurrentToneIdentifierKeyedByTopicForPreferenceKeyCompletionHandler(
            text(identifier), text(topic), text(key), [&](bool ok, Id error) { a = answered(nullptr, ok, error); });
        return a;
    }
    // Goes through runtime objects because the agent validates what it receives as an untyped
    // object, which lets a test hand it a store of the wrong type.
    Answer setPatterns(const Value &patterns) {
        Answer a;
        agent_->setUserGeneratedVibrationPatternsWithCompletionHandler(
            platform::archive::objectFromValue(patterns), [&](bool ok, Id error) { a = answered(nullptr, ok, error); });
        return a;
    }
    // Reads the store back through the agent. A dictionary reply has no success flag, so true is
    // filled in and the missing error is what shows success.
    Value patterns() {
        Answer a;
        agent_->retrieveUserGeneratedVibrationPatternsWithCompletionHandler(
            [&](Id dictionary, Id error) { a = answered(std::move(dictionary), true, error); });
        EXPECT_FALSE(a.error);
        return a.object ? platform::archive::valueFromObject(a.object).value_or(Value()) : Value();
    }

    // Called with no connection, so the entitlement checks grant everything and the tests see only
    // the store and preference behaviour.
    std::shared_ptr<TLServiceAgent> agent_ = std::make_shared<TLServiceAgent>();
    int token_ = -1;
};

TEST_F(ServiceAgentTest, TonePreferencesAreFilteredAndSetByTopic) {
    using D = Value::Dictionary;
    platform::prefs::setValue(TLServiceAgentPreferencesDomain, "alert", Value("tone:alert"));
    platform::prefs::setValue(TLServiceAgentPreferencesDomain, "numbered", Value(D{{"mail", Value(3)}}));
    platform::prefs::setValue(TLServiceAgentPreferencesDomain, "count", Value(7));
    Answer read;
    agent_->retrieveCurrentTonePreferencesWithCompletionHandler(
        [&](Id dictionary, Id error) { read = answered(std::move(dictionary), true, error); });
    // Only alert survives. The number under count is dropped, and numbered goes as a whole key
    // because its one value is a number, rather than staying as an empty dictionary.
    EXPECT_EQ(platform::archive::valueFromObject(read.object), Value(D{{"alert", Value("tone:alert")}}));

    // Reads the preference directly, so the checks see the raw stored value and not the agent's
    // filtered reply.
    auto stored = [] { return platform::prefs::copyValue(TLServiceAgentPreferencesDomain, "ringtone"); };
    EXPECT_TRUE(setTone("tone:a", "call", "ringtone").success);
    EXPECT_EQ(stored(), Value(D{{"call", Value("tone:a")}}));
    EXPECT_TRUE(setTone("tone:b", "mail", "ringtone").success);
    // An empty identifier clears its topic: {call: tone:a, mail: tone:b} becomes {mail: tone:b},
    // and the other topic is untouched.
    EXPECT_TRUE(setTone("", "call", "ringtone").success);
    EXPECT_EQ(stored(), Value(D{{"mail", Value("tone:b")}}));
    // Null clears like the empty string. With mail gone no topic is left, and the key itself must
    // go instead of holding an empty dictionary.
    EXPECT_TRUE(setTone(nullptr, "mail", "ringtone").success);
    EXPECT_TRUE(stored().isNull());
    // Clearing a topic where nothing is stored leaves nothing.
    EXPECT_TRUE(setTone(nullptr, "mail", "ringtone").success);
    EXPECT_TRUE(stored().isNull());
    // An empty topic replaces a dictionary or a string with the identifier.
    EXPECT_TRUE(setTone("tone:a", "call", "ringtone").success);
    EXPECT_TRUE(setTone("tone:plain", "", "ringtone").success);
    EXPECT_EQ(stored(), Value("tone:plain"));
    // A null topic acts like an empty one, this time over a stored string.
    EXPECT_TRUE(setTone("tone:other", nullptr, "ringtone").success);
    EXPECT_EQ(stored(), Value("tone:other"));
    EXPECT_TRUE(setTone(nullptr, nullptr, "ringtone").success);
    EXPECT_TRUE(stored().isNull());
    // A key the store cannot hold is refused with its error.
    const Answer noKey = setTone("tone:a", nullptr, "");
    EXPECT_FALSE(noKey.success);
    EXPECT_TRUE(noKey.error);
}

TEST_F(ServiceAgentTest, TopicsSetFromManyConnectionsAtOnceAreAllKept) {
    // Each connection is served on a queue of its own: clients setting
    // topics of one key at the same moment must not drop each other's.
    constexpr int kClients = 4, kTopics = 20;
    std::vector<std::thread> clients;
    // Replies run on the client threads, so the count must be atomic.
    std::atomic<int> failures = 0;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int t = 0; t < kTopics; ++t) {
                // Names such as topic2.7 are unique to a client and a turn, so no write may
                // replace another and each lost update shows as a missing entry.
                const std::string topic = "topic" + std::to_string(c) + "." + std::to_string(t);
                agent_->setCurrentToneIdentifierKeyedByTopicForPreferenceKeyCompletionHandler(
                    text("tone:x"), text(topic.c_str()), text("ringtone"), [&](bool ok, Id) {
                        if (!ok) ++failures;
                    });
            }
        });
    // Joining first makes sure that every write has ended before the failures and the stored value
    // are read.
    for (auto &client : clients) client.join();
    EXPECT_EQ(failures, 0);
    const Value stored = platform::prefs::copyValue(TLServiceAgentPreferencesDomain, "ringtone");
    ASSERT_TRUE(stored.asDictionary());
    // 4 clients with 20 topics each must leave 80 entries. If two calls read the same dictionary
    // and each wrote back its own copy, one topic would vanish and the size would fall short.
    EXPECT_EQ(stored.asDictionary()->size(), size_t{kClients * kTopics});
}

TEST_F(ServiceAgentTest, AValidStoreIsWrittenAndAnnouncedAndBadOnesAreRefusedWithTheirErrors) {
    using D = Value::Dictionary;
    using A = Value::Array;
    // Flags and durations alternate: vibrate for 200 ms, then pause for 100 ms.
    const Value pattern(D{{"Intensity", Value(1.0)}, {"VibePattern", Value(A{Value(true), Value(200), Value(false), Value(100)})}});
    const Value good(D{{"usergeneratedvibration:1", Value(D{{"Name", Value("Knock")}, {"Pattern", pattern}})}});
    // With no file yet, the read answers an empty dictionary and no error.
    EXPECT_TRUE(patterns().asDictionary()->empty());
    const Answer written = setPatterns(good);
    EXPECT_TRUE(written.success);
    EXPECT_FALSE(written.error);
    EXPECT_TRUE(posted());
    EXPECT_EQ(patterns(), good);

    // An empty VibePattern is valid in itself, so the intensity of 0 is what gets this pattern
    // refused.
    const Value zero(D{{"Intensity", Value(0.0)}, {"VibePattern", Value(A{})}});
    // Each store breaks one rule and is otherwise well formed, so the expected error can come only
    // from that rule. Descriptions stop where the printed object or the detail of the failure
    // would follow.
    const struct {
        const char *what;
        Value store;
        std::string description;
    } refused[] = {
        {"not a dictionary", Value(A{}), "Unexpected type for root object: QFArray ("},
        {"no prefix", Value(D{{"knock", Value(D{{"Name", Value("K")}, {"Pattern", pattern}})}}),
         "Invalid key object: knock. All key objects need to start with \"usergeneratedvibration:\""},
        {"wrapper not a dictionary", Value(D{{"usergeneratedvibration:2", Value("K")}}),
         "Unexpected type for user generated vibration pattern wrapper: QFString (K)"},
        {"name a number", Value(D{{"usergeneratedvibration:2", Value(D{{"Name", Value(2)}, {"Pattern", pattern}})}}),
         "Unexpected type for name of user generated vibration pattern: QFNumber ("},
        {"intensity 0", Value(D{{"usergeneratedvibration:2", Value(D{{"Name", Value("K")}, {"Pattern", zero}})}}),
         "Invalid vibration pattern: "},
    };
    for (const auto &c : refused) {
        const Answer a = setPatterns(c.store);
        EXPECT_FALSE(a.success) << c.what;
        ASSERT_TRUE(a.error) << c.what;
        EXPECT_EQ(a.error->domain(), TLServiceValidationErrorDomain) << c.what;
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(a.error->localizedDescription().rfind(c.description, 0), 0u) << a.error->localizedDescription();
        EXPECT_EQ(a.error->code(), 0) << c.what;
    }
    // One check covers all five refusals, since the post from the good write was used up above.
    // The store must also still hold the good patterns, because validation comes before the write.
    EXPECT_FALSE(posted());
    EXPECT_EQ(patterns(), good);

    Answer removed;
    agent_->removeAllUserGeneratedVibrationPatternsWithCompletionHandler(
        [&](bool ok, Id error) { removed = answered(nullptr, ok, error); });
    EXPECT_TRUE(removed.success);
    EXPECT_TRUE(posted());
    EXPECT_FALSE(std::filesystem::exists(userGeneratedVibrationStorePath()));
    // The second removal finds no file. It must fail with the system's code, ENOENT, and post
    // nothing, as nothing changed.
    agent_->removeAllUserGeneratedVibrationPatternsWithCompletionHandler(
        [&](bool ok, Id error) { removed = answered(nullptr, ok, error); });
    EXPECT_FALSE(removed.success);
    ASSERT_TRUE(removed.error);
    EXPECT_EQ(removed.error->code(), ENOENT);
    EXPECT_FALSE(posted());
}

TEST_F(ServiceAgentTest, AStoreFolderThatCannotBeMadeFailsEveryVibrationRequest) {
    // Puts a plain file where the store's folder belongs, so the folder can't be created. The
    // parent is made first because ofstream does not create directories.
    const std::filesystem::path folder = std::filesystem::path(userGeneratedVibrationStorePath()).parent_path();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder.parent_path());
    {
        // Opening the stream creates the empty file, and the closing brace closes it before the
        // agent is called.
        std::ofstream blocker(folder);
    }
    Answer read;
    agent_->retrieveUserGeneratedVibrationPatternsWithCompletionHandler(
        [&](Id dictionary, Id error) { read = answered(std::move(dictionary), true, error); });
    EXPECT_FALSE(read.object);
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->domain(), TLServicePersistenceErrorDomain);
    // The description must name the store file, so the failure can be traced to its path.
    EXPECT_NE(read.error->localizedDescription().find("UserGeneratedVibrationPatterns.plist"), std::string::npos);
    // Clears the way for later tests in the same process, which need a real folder here.
    std::filesystem::remove(folder);
}

}  // namespace
}  // namespace media
