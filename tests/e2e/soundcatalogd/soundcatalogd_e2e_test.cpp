// soundcatalogd as apps meet it: the launcher starts it at the first
// request; tone preferences only for holders of the read entitlement, and a
// valid store of user patterns written whole and announced.

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "media/soundcatalogd/service_agent.h"
#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/proxy/connection.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using platform::Value;
using platform::runtime::Id;

namespace {

// An upper bound, not a delay: waits given this limit end as soon as their condition holds, so
// only a failing case takes the full minute.
constexpr auto kWait = 60s;

// Held by every reply handler: one may run after the case has ended.
struct Replies {
    // Guards done and results, which the reply handler writes while the test thread waits on
    // changed.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::vector<Id> results;
};

// Each case gets its own launcher and connection and starts with no entitlements. The temporary
// root belongs to the process, so cases run in one process share it, and whatever a case stores
// there it has to clear itself.
class SoundcatalogdE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = &corvel::testing::processTempRoot();
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            *root_, "soundcatalogd", std::string(DELIVERABLES_DIR) + "/soundcatalogd/launch.plist", SOUNDCATALOGD_PATH));
        log_ = root_->path() + "/launcher.log";
        // The path is the same for each case in this process. A log left by an earlier one could
        // already hold the "started" line that a case searches for.
        std::filesystem::remove(log_);
        // Written before the launcher starts, so entitlements granted by an earlier case do not
        // carry over into this one.
        grant({});
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_);
        const std::string socket = platform::paths::runtimeDir() + "/" + media::TLServiceAgentIdentifier;
        // The connection is made only once the socket accepts. A fatal failure here skips the test
        // body but not TearDown, which is why TearDown checks connection_ for null.
        ASSERT_TRUE(corvel::testing::waitUntil([&] { return corvel::testing::socketAccepting(socket); }, kWait))
            << readFile(log_);
        connection_ = platform::proxy::Connection::createWithServiceName(media::TLServiceAgentIdentifier);
        connection_->setRemoteObjectInterface(media::TLServiceAgentInterface());
        connection_->resume();
    }
    void TearDown() override {
        if (connection_) connection_->invalidate();
        corvel::testing::stopLauncher(launcher_, 30s);
    }
    // The policy entry is keyed by the resolved path of this test binary, so it covers any process
    // running the same executable. The dictionary passed is the complete set for that entry: a
    // second grant has to name again whatever should remain.
    void grant(Value::Dictionary entitlements) {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            *root_, {{std::filesystem::read_symlink("/proc/self/exe").string(), std::move(entitlements)}}));
    }
    // Turns the asynchronous call into a blocking one. The handler holds its own reference to the
    // Replies, so a reply arriving after a timeout still writes to live memory. A timeout records
    // a failure and returns an empty vector, so callers assert the size before they index. The
    // handler's separate error argument is dropped; errors are read from the results alone.
    std::vector<Id> call(const char *selector, std::vector<Id> arguments) {
        auto replies = std::make_shared<Replies>();
        connection_->remoteObjectProxy()->callWithReply(
            platform::runtime::selector(selector), std::move(arguments),
            [replies](const std::vector<Id> &results, const std::optional<platform::Error> &) {
                std::lock_guard lock(replies->mutex);
                replies->done = true;
                replies->results = results;
                replies->changed.notify_all();
            });
        std::unique_lock lock(replies->mutex);
        EXPECT_TRUE(replies->changed.wait_for(lock, kWait, [&] { return replies->done; })) << readFile(log_);
        return replies->results;
    }
    // Expects the value at index 0 and the error at index 1. A result that is too short gives
    // nullopt, just like a success, so the size has to be checked first for the absence of an
    // error to mean anything.
    static std::optional<platform::Error> errorOf(const std::vector<Id> &results) {
        if (results.size() < 2) return std::nullopt;
        auto error = platform::runtime::cast<platform::archive::QFError>(results[1]);
        return error ? std::optional(error->error()) : std::nullopt;
    }

    corvel::testing::TempRoot *root_ = nullptr;
    std::string log_;
    ChildProcess launcher_;
    std::shared_ptr<platform::proxy::Connection> connection_;
};

TEST_F(SoundcatalogdE2ETest, TonePreferencesNeedTheReadEntitlementAndComeFiltered) {
    using D = Value::Dictionary;
    platform::prefs::setValue(media::TLServiceAgentPreferencesDomain, "alert", Value("tone:chime"));
    // A dictionary among the tone strings. The entitled read below must return only "alert", so
    // this entry is what makes the filtering visible.
    platform::prefs::setValue(media::TLServiceAgentPreferencesDomain, "odd", Value(D{{"mail", Value(1)}}));

    const auto refused = call("retrieveCurrentTonePreferencesWithCompletionHandler:", {});
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_FALSE(refused[0]);
    const auto error = errorOf(refused);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "TLServiceAgentMissingEntitlement");
    EXPECT_EQ(error->localizedDescription(),
              "Read access to tone preferences requires the entitlement com.ovrin.system.get-alert-tone.");
    EXPECT_NE(readFile(log_).find("started <launch com.ovrin.soundcatalogd:"), std::string::npos);

    // The connection from the refused call is used again, so the case also requires a changed
    // policy to count for a connection that is already open.
    grant({{media::kTonePreferencesReadEntitlement, Value(true)}});
    const auto read = call("retrieveCurrentTonePreferencesWithCompletionHandler:", {});
    ASSERT_EQ(read.size(), 2u);
    EXPECT_FALSE(errorOf(read));
    EXPECT_EQ(platform::archive::valueFromObject(read[0]), Value(D{{"alert", Value("tone:chime")}}));
    // TearDown stops the launcher but does not clear preferences, so the case removes both keys
    // itself.
    platform::prefs::removeValue(media::TLServiceAgentPreferencesDomain, "alert");
    platform::prefs::removeValue(media::TLServiceAgentPreferencesDomain, "odd");
}

// All 80 calls (4 clients with 20 topics each) change the one dictionary under "ringtone". If two
// overlapping changes both started from the same old dictionary, the later write would drop the
// other's topic and the final count would fall below 80.
TEST_F(SoundcatalogdE2ETest, TopicsOfOneKeySetOverManyConnectionsAtOnceAreAllKept) {
    grant({{media::kTonePreferencesWriteEntitlement, Value(true)}});
    constexpr int kClients = 4, kTopics = 20;
    // Held by every reply handler, as Replies is.
    struct Counts {
        std::mutex mutex;
        std::condition_variable changed;
        // Every reply raises answered, and refused counts those among them without a true result.
        // Both are guarded by mutex.
        int answered = 0, refused = 0;
    };
    auto counts = std::make_shared<Counts>();
    std::vector<std::shared_ptr<platform::proxy::Connection>> clients;
    for (int c = 0; c < kClients; ++c) {
        auto client = platform::proxy::Connection::createWithServiceName(media::TLServiceAgentIdentifier);
        client->setRemoteObjectInterface(media::TLServiceAgentInterface());
        client->resume();
        clients.push_back(client);
    }
    // Every client's changes are under way before the first is answered.
    for (int t = 0; t < kTopics; ++t)
        for (int c = 0; c < kClients; ++c) {
            // Client and topic number together make each name unique, from "topic0.0" to
            // "topic3.19". No call overwrites another's entry, so the number of entries must equal
            // the number of calls.
            const std::string topic = "topic" + std::to_string(c) + "." + std::to_string(t);
            clients[c]->remoteObjectProxy()->callWithReply(
                platform::runtime::selector("setCurrentToneIdentifier:keyedByTopic:forPreferenceKey:completionHandler:"),
                {std::make_shared<platform::runtime::QFString>("tone:x"),
                 std::make_shared<platform::runtime::QFString>(topic),
                 std::make_shared<platform::runtime::QFString>("ringtone")},
                [counts](const std::vector<Id> &results, const std::optional<platform::Error> &) {
                    // An empty reply or one that is not a number leaves ok null and counts as
                    // refused, so a failed call cannot pass as merely answered.
                    auto ok = results.empty() ? nullptr : platform::runtime::cast<platform::runtime::QFNumber>(results[0]);
                    std::lock_guard lock(counts->mutex);
                    ++counts->answered;
                    if (!ok || !ok->boolValue()) ++counts->refused;
                    counts->changed.notify_all();
                });
        }
    {
        std::unique_lock lock(counts->mutex);
        ASSERT_TRUE(counts->changed.wait_for(lock, kWait, [&] { return counts->answered == kClients * kTopics; }))
            << readFile(log_);
        EXPECT_EQ(counts->refused, 0);
    }
    for (const auto &client : clients) client->invalidate();
    // The topics were written at the service's end, not through this process's preferences, so the
    // domain is synchronized before it is read.
    platform::prefs::synchronize(media::TLServiceAgentPreferencesDomain);
    const Value stored = platform::prefs::copyValue(media::TLServiceAgentPreferencesDomain, "ringtone");
    ASSERT_TRUE(stored.asDictionary());
    EXPECT_EQ(stored.asDictionary()->size(), size_t{kClients * kTopics});
    platform::prefs::removeValue(media::TLServiceAgentPreferencesDomain, "ringtone");
}

TEST_F(SoundcatalogdE2ETest, AValidStoreIsWrittenWholeAndAnnouncedForAnEntitledClientOnly) {
    using D = Value::Dictionary;
    using A = Value::Array;
    // A store left from before would make the check that a refused call creates no file fail for
    // the wrong reason.
    std::filesystem::remove(media::userGeneratedVibrationStorePath());
    int token = -1;
    // Registered before either call, so the announcement of the write cannot come before there is
    // a token to check.
    ASSERT_EQ(platform::notify::registerCheck(media::TLVibrationManagerUserGeneratedVibrationsDidChangeNotification, &token),
              0u);
    // Mixes strings, a real, integers, booleans, an array and nested dictionaries, so the equality
    // checks below also show that these types survive the archive and the property list.
    const Value store(D{{"usergeneratedvibration:7",
                         Value(D{{"Name", Value("Knock")},
                                 {"Pattern", Value(D{{"Intensity", Value(0.8)},
                                                     {"VibePattern", Value(A{Value(true), Value(120), Value(false), Value(80)})}})}})}});
    const Id patterns = platform::archive::objectFromValue(store);

    // The same patterns are accepted further down, so the entitlement is the only thing that
    // differs between the two calls.
    const auto refused = call("setUserGeneratedVibrationPatterns:withCompletionHandler:", {patterns});
    ASSERT_EQ(refused.size(), 2u);
    ASSERT_TRUE(errorOf(refused));
    EXPECT_EQ(errorOf(refused)->domain(), "TLServiceAgentMissingEntitlement");
    EXPECT_FALSE(std::filesystem::exists(media::userGeneratedVibrationStorePath()));

    grant({{media::kUserVibrationsWriteEntitlement, Value(true)}});
    const auto written = call("setUserGeneratedVibrationPatterns:withCompletionHandler:", {patterns});
    ASSERT_EQ(written.size(), 2u);
    EXPECT_FALSE(errorOf(written));
    const std::string path = media::userGeneratedVibrationStorePath();
    // Only this part of the path is fixed here; the directory in front of it depends on the
    // environment.
    EXPECT_NE(path.find("/Media/Vibrations/UserGeneratedVibrationPatterns.plist"), std::string::npos);
    EXPECT_EQ(platform::plist::readFile(path), store);
    // The announcement travels separately from the reply and may arrive after it, so it is polled
    // for. A nonzero status from check counts as not yet posted.
    EXPECT_TRUE(corvel::testing::waitUntil([&] {
        bool posted = false;
        return platform::notify::check(token, &posted) == 0 && posted;
    }));
    // The policy still holds just the write entitlement at this point, so reading the patterns
    // back is expected to work without a further grant.
    const auto read = call("retrieveUserGeneratedVibrationPatternsWithCompletionHandler:", {});
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(platform::archive::valueFromObject(read[0]), store);
    platform::notify::cancel(token);
}

}  // namespace
