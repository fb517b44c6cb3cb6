// The play-activity sync client against the real store under a temporary
// data root, with a link of the test's own standing in for the paired phone.

#include "media/ListeningLogPlugin/pas_sync_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "media/ListeningLogPlugin/pas_event_stream.h"
#include "platform/log/log.h"
#include "platform/medialib/store_account.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace media {
namespace {

using platform::Bytes;
using platform::Error;
using platform::Value;
using platform::playactivity::PlayActivityController;
using platform::playactivity::PlayActivityEvent;
namespace cs = platform::companionsync;
namespace pa = platform::playactivity;
using namespace std::chrono_literals;

// A limit for a hang and not a delay: each wait ends as soon as its condition holds.
constexpr auto kWait = 30s;

// Item, start time and store ID depend on n, so a swapped or repeated event fails the comparison.
// For n = 2 they are 1002, 1700000002000 and "store-2".
PlayActivityEvent sampleEvent(uint64_t n) {
    PlayActivityEvent e;
    e.itemPersistentID = 1000 + n;
    e.startTimeMs = 1700000000000 + static_cast<int64_t>(n) * 1000;
    e.playedMs = 200000;
    e.endReason = 2;
    e.storeID = "store-" + std::to_string(n);
    e.bundleID = "com.ovrin.TikoMusic";
    return e;
}

// Frames the event with the parser's own appendFrame, so the tests do not fix the header layout a
// second time.
void appendEvent(Bytes &stream, const PlayActivityEvent &e) {
    Bytes data = e.dataRepresentation();
    PASEventStreamParser::appendFrame(stream, kPASPlayEventMessageType, data.data(), data.size());
}

// What one apply reported: its error, the revision range and the progress calls in order.
struct ApplyResult {
    std::optional<Error> error;
    uint64_t from = 0, to = 0;
    std::vector<std::pair<int64_t, int64_t>> progress;
};

// Makes the asynchronous apply a blocking call, so a test can look at the result and the store
// right afterwards.
ApplyResult apply(const std::shared_ptr<PASSyncClient> &client, std::shared_ptr<cs::MediaSyncInputStream> stream,
                  int64_t expected, int64_t endpointType = cs::kMediaSyncEndpointTypePairedDevice) {
    // Shared by both handlers, so the list lives as long as either of them does.
    auto progress = std::make_shared<std::vector<std::pair<int64_t, int64_t>>>();
    std::promise<ApplyResult> done;
    client->applyChangesForSyncTypeEndpointTypeFromStreamWithSyncParamsWithProgressHandlerWithCompletionHandler(
        1, endpointType, std::move(stream), {{kPASExpectedEventCountParam, Value(expected)}},
        [progress](int64_t completed, int64_t total) { progress->emplace_back(completed, total); },
        [&done, progress](const std::optional<Error> &error, uint64_t from, uint64_t to) {
            // Copies the progress made so far; a report after the completion would not be seen.
            done.set_value({error, from, to, *progress});
        });
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
    // After a time-out the check above has failed, but get() still waits. That keeps the promise,
    // captured by reference, alive until the completion has run.
    return future.get();
}

// The memory style gives each client an empty store of its own, starting at revision 0. The long
// time-out keeps a slow machine from falling back on the cached revision.
std::shared_ptr<PASSyncClient> makeClient() {
    auto client = std::make_shared<PASSyncClient>(
        PlayActivityController::createWithWritingStyle(pa::kPlayActivityWritingStyleMemory));
    client->setControllerWaitTimeout(kWait);
    return client;
}

class PASSyncClientTest : public ::testing::Test {
  protected:
    // Preferences and the active account are shared by the whole process, so one test's settings
    // would reach the next. With the keys removed, PASReadStoredSettings gives the default
    // settings.
    void SetUp() override {
        // Comes first, so that the preference calls below work under the temporary root.
        corvel::testing::processTempRoot();
        platform::prefs::removeValue(kPASDefaultsDomain, kPASActiveStoreAccountIDDefault);
        platform::prefs::removeValue(kPASDefaultsDomain, kPASActiveStoreFrontIDDefault);
        platform::prefs::removeValue(kPASDefaultsDomain, kPASShouldReportDefault);
        platform::prefs::synchronize(kPASDefaultsDomain);
        platform::medialib::setActiveStoreAccount(std::nullopt);
    }
};

// Three of the five frames are events. The other two must be neither recorded nor counted, however
// the bytes are cut up, so the progress ends at 3 of 3.
TEST_F(PASSyncClientTest, SplitStreamsYieldTheSameEventsAndSkipOtherTypes) {
    Bytes stream;
    appendEvent(stream, sampleEvent(1));
    PASEventStreamParser::appendFrame(stream, 0, nullptr, 0);  // a bare header
    const uint8_t other[4] = {1, 2, 3, 4};
    PASEventStreamParser::appendFrame(stream, 175, other, sizeof other);
    appendEvent(stream, sampleEvent(2));
    appendEvent(stream, sampleEvent(3));

    // Whole, inside a header (3), inside a payload (13), byte by byte.
    for (size_t chunk : {stream.size(), size_t{3}, size_t{13}, size_t{1}}) {
        SCOPED_TRACE(chunk);
        // A new client for each size, so each round starts at revision 0 with nothing recorded.
        auto client = makeClient();
        auto result = apply(client, std::make_shared<cs::MediaSyncMemoryInputStream>(stream, chunk), 3);
        EXPECT_FALSE(result.error);
        EXPECT_EQ(result.from, 0u);
        // Three events raise the revision by one, because they are recorded as one batch.
        EXPECT_EQ(result.to, 1u);
        ASSERT_FALSE(result.progress.empty());
        EXPECT_EQ(result.progress.back(), std::make_pair(int64_t{3}, int64_t{3}));
        auto recorded = client->playActivityController()->recordedEvents();
        ASSERT_EQ(recorded.size(), 3u);
        for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(recorded[i], sampleEvent(i + 1));
    }
}

// The sender announces 3 events, but the five junk bytes do not decode. The total drops to 2 so
// that the progress can still end complete, at 2 of 2, and the events on both sides of the junk
// are kept.
TEST_F(PASSyncClientTest, AnUndecodableEventShrinksTheTotal) {
    Bytes stream;
    appendEvent(stream, sampleEvent(1));
    const uint8_t junk[5] = {9, 9, 9, 9, 9};
    PASEventStreamParser::appendFrame(stream, kPASPlayEventMessageType, junk, sizeof junk);
    appendEvent(stream, sampleEvent(2));
    auto client = makeClient();
    auto result = apply(client, std::make_shared<cs::MediaSyncMemoryInputStream>(stream), 3);
    EXPECT_FALSE(result.error);
    ASSERT_FALSE(result.progress.empty());
    EXPECT_EQ(result.progress.back(), std::make_pair(int64_t{2}, int64_t{2}));
    EXPECT_EQ(client->playActivityController()->recordedEvents().size(), 2u);
}

// Goes through four cases on one client: no stream, no endpoint, a frame cut short and a read
// error after a whole event. The store is checked once at the end, so a recording in any of them
// would show.
TEST_F(PASSyncClientTest, NothingIsRecordedWithoutAStreamEventsOrOnAReadError) {
    Bytes one;
    appendEvent(one, sampleEvent(1));
    Bytes cut = one;
    cut.pop_back();  // the stream ends inside the frame

    auto client = makeClient();
    auto none = apply(client, nullptr, 1);
    EXPECT_FALSE(none.error);
    EXPECT_EQ(none.from, none.to);
    auto local = apply(client, std::make_shared<cs::MediaSyncMemoryInputStream>(one), 1,
                       cs::kMediaSyncEndpointTypeNone);
    EXPECT_EQ(local.from, local.to);
    auto partial = apply(client, std::make_shared<cs::MediaSyncMemoryInputStream>(cut), 1);
    // The stream itself ended normally, so a frame one byte short gives an empty success and not
    // an error.
    EXPECT_FALSE(partial.error);
    EXPECT_EQ(partial.from, partial.to);

    auto failing = std::make_shared<cs::MediaSyncMemoryInputStream>(one);
    // The event before this error is complete, so the case shows that a read error also discards
    // what was already parsed.
    failing->setTrailingError(Error::make("stream", 5, "link dropped"));
    auto failed = apply(client, failing, 1);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code(), 5);
    EXPECT_EQ(failed.from, failed.to);
    EXPECT_TRUE(client->playActivityController()->recordedEvents().empty());
}

// The default constructor uses the store under the data root and not one in memory, so the
// expectations are relative to the revision found first and not to 0.
TEST_F(PASSyncClientTest, RecordsIntoTheStoreAndRevisionsGrowPerSync) {
    auto client = std::make_shared<PASSyncClient>();
    client->setControllerWaitTimeout(kWait);
    uint64_t first = client->currentRevision();
    std::string token = client->revisionVersionToken();
    EXPECT_FALSE(token.empty());
    Bytes stream;
    appendEvent(stream, sampleEvent(7));
    auto result = apply(client, std::make_shared<cs::MediaSyncMemoryInputStream>(stream), 1);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.from, first);
    EXPECT_EQ(result.to, first + 1);
    EXPECT_EQ(client->currentRevision(), first + 1);
    // Recording moves the revision on and leaves the token as it was.
    EXPECT_EQ(client->revisionVersionToken(), token);

    // A later client over the same store sees the same revision and token,
    // and a completed sync writes them for the paired phone.
    auto again = std::make_shared<PASSyncClient>();
    again->setControllerWaitTimeout(kWait);
    EXPECT_EQ(again->currentRevision(), first + 1);
    EXPECT_EQ(again->revisionVersionToken(), token);
    client->syncCompletedWithError(std::nullopt);
    // The endpoint is written in a queued block that itself waits for the store's answer. This
    // empty block runs after it, so the endpoint can be read next.
    client->accessSerialQueue()->sync([] {});
    auto endpoint = client->playActivityController()->revisionForEndpointIdentifier(kPASPairedDeviceEndpointIdentifier);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->revision, first + 1);
    EXPECT_EQ(endpoint->revisionVersionToken, token);
}

// A store that answers revision questions only when told to.
class StalledController : public PlayActivityController {
  public:
    StalledController() : PlayActivityController(pa::kPlayActivityWritingStyleMemory) {}
    // While stalled it keeps the completion and does not call it, which makes the client's wait
    // run out. Otherwise it answers before returning, so the client finds the answer ready when it
    // starts to wait.
    void getRevisionInformationWithCompletionHandler(pa::PlayActivityRevisionCompletion completion) override {
        std::lock_guard lock(mutex);
        if (stalled) {
            held.push_back(std::move(completion));
            return;
        }
        completion({revision, "token"}, std::nullopt);
    }
    // Guards the fields below, which the test changes between questions.
    std::mutex mutex;
    bool stalled = false;
    uint64_t revision = 4;
    std::vector<pa::PlayActivityRevisionCompletion> held;
};

// The client first learns revision 4, then the store stalls and moves to 9. An answer of 4 after
// that can only come from the client's cache.
TEST_F(PASSyncClientTest, ARevisionQuestionTimesOutWithTheLastKnownValue) {
    // Has to exist before the time-out, or its log message would not be caught.
    platform::log::MemorySink sink;
    auto controller = std::make_shared<StalledController>();
    auto client = std::make_shared<PASSyncClient>(controller);
    // Short because the test really waits this long, once for each of the two questions asked
    // while the store is stalled.
    client->setControllerWaitTimeout(50ms);
    EXPECT_EQ(client->currentRevision(), 4u);
    {
        std::lock_guard lock(controller->mutex);
        controller->stalled = true;
        controller->revision = 9;
    }
    // Asked with no answer to come, so this returns only after the 50 ms.
    EXPECT_EQ(client->currentRevision(), 4u);
    EXPECT_EQ(client->revisionVersionToken(), "token");
    EXPECT_TRUE(sink.contains("No revision information from the play-activity store within 50 ms"));
    // A late answer reaches nobody's freed state.
    std::vector<pa::PlayActivityRevisionCompletion> held;
    {
        std::lock_guard lock(controller->mutex);
        // Takes out the two held handlers, one for each question that timed out, so they can be
        // called without the mutex.
        held.swap(controller->held);
    }
    for (auto &c : held) c({9, "token"}, std::nullopt);
}

// The count is the sender's word, so it must not decide how much memory is reserved: even the
// largest int64_t gives at most kPASMaxReservedEvents.
TEST_F(PASSyncClientTest, TheReservationIgnoresAnImplausibleCount) {
    PASEventStreamParser parser("test", std::numeric_limits<int64_t>::max());
    EXPECT_LE(parser.events().capacity(), static_cast<size_t>(kPASMaxReservedEvents));
    Bytes stream;
    appendEvent(stream, sampleEvent(1));
    parser.appendData(stream.data(), stream.size());
    // The limit concerns only the reservation; an event is still parsed as usual.
    EXPECT_EQ(parser.events().size(), 1u);
    PASEventStreamParser negative("test", -5);
    // A negative count is treated like a missing one.
    EXPECT_EQ(negative.expectedTotal(), 0);
}

// The paired phone's end of the message link, as the test scripts it.
class FakeLink : public cs::MediaSyncMessageLink {
  public:
    int64_t endpointType() const override { return type; }
    bool isInitialized() const override { return initialized; }
    std::string peerIdentifier() const override { return "phone-1"; }
    bool isActivePairedDevice() const override { return active; }
    // Records the registration under the mutex and wakes waitFor, since the client registers from
    // its access queue.
    void registerRequestHandlerForDataClass(const std::shared_ptr<cs::MediaSyncRequestHandler> &handler,
                                            const std::string &dataClass) override {
        std::lock_guard lock(mutex);
        handlers.emplace_back(dataClass, handler);
        cv.notify_all();
    }
    // Answers at once, on the client's thread and with the mutex held. This works because the
    // client's completion only queues a block; one that called back into the link would lock the
    // same mutex twice.
    void sendRequestWithCompletion(const cs::MediaSyncMessageRequest &request,
                                   cs::MediaSyncResponseCompletion completion) override {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        cs::MediaSyncMessageResponse response;
        // The peer's refusal travels inside the response. The second argument of the completion,
        // for a failed sending, stays empty in this link.
        response.error = peerError;
        completion(response, std::nullopt);
        cv.notify_all();
    }
    void sendResponseWithCompletion(const cs::MediaSyncMessageResponse &response,
                                    cs::MediaSyncSendCompletion completion) override {
        std::lock_guard lock(mutex);
        responses.push_back(response);
        completion(std::nullopt);
        cv.notify_all();
    }
    // The predicate runs with the mutex held, so it may read the lists below but must not lock.
    template <class F>
    bool waitFor(F predicate) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kWait, predicate);
    }

    // The defaults describe an initialised link to the active paired phone. These fields are read
    // without the mutex, so a test sets them before it hands the link to the client.
    int64_t type = cs::kMediaSyncEndpointTypePairedDevice;
    bool initialized = true;
    bool active = true;
    std::optional<Error> peerError;
    std::mutex mutex;
    std::condition_variable cv;
    // Weak, so that the link does not keep the client alive after the test lets go of it.
    std::vector<std::pair<std::string, std::weak_ptr<cs::MediaSyncRequestHandler>>> handlers;
    std::vector<cs::MediaSyncMessageRequest> requests;
    std::vector<cs::MediaSyncMessageResponse> responses;
};

// The client calls this from its access queue while the test reads from its own thread, hence the
// mutex.
class RecordingDelegate : public cs::MediaSyncClientDelegate {
  public:
    void syncClientHasChangesWithPriority(const std::shared_ptr<cs::MediaSyncClient> &, int64_t priority) override {
        std::lock_guard lock(mutex);
        priorities.push_back(priority);
    }
    std::mutex mutex;
    std::vector<int64_t> priorities;
};

// Hands the client a request as a link would and waits for the answer, which comes from the access
// queue.
cs::MediaSyncMessageResponse deliver(const std::shared_ptr<PASSyncClient> &client,
                                     const std::shared_ptr<FakeLink> &link, const std::string &command,
                                     Value::Dictionary params) {
    // Counted beforehand because some tests use one link several times. Without it, an older
    // response would end the wait at once.
    size_t before;
    {
        std::lock_guard lock(link->mutex);
        before = link->responses.size();
    }
    // 77 is the request identifier the tests look for in the response.
    cs::MediaSyncMessageRequest request{command, kPASMessagesDataClass, std::move(params), 77};
    client->messageLinkDidReceiveRequest(link, request);
    EXPECT_TRUE(link->waitFor([&] { return link->responses.size() > before; }));
    std::lock_guard lock(link->mutex);
    return link->responses.back();
}

// Tells whether the notification came since the last check of this token. Each check starts a new
// period, so a second call straight away gives false unless there was another post.
bool postedSince(int token) {
    bool posted = false;
    EXPECT_EQ(platform::notify::check(token, &posted), platform::notify::kStatusOK);
    return posted;
}

// Sends four messages to one client: new settings, the same again, the switch left out and the
// account gone. Each step builds on what the one before stored, so their order matters.
TEST_F(PASSyncClientTest, ReceivedSettingsAreStoredAndPostedOnlyWhenTheyChange) {
    auto client = makeClient();
    auto link = std::make_shared<FakeLink>();
    int token = 0;
    ASSERT_EQ(platform::notify::registerCheck(kPASDefaultsDidChangeNotification, &token), platform::notify::kStatusOK);
    // Uses up the first check, so that later ones speak only of what this test causes. The result
    // is dropped on purpose.
    postedSince(token);

    // This account number is above 4294967295, so a cut to 32 bits on the way to the store or back
    // would show.
    Value::Dictionary settings{{kPASSettingsAccountIDKey, Value(uint64_t{12345678901})},
                               {kPASSettingsStorefrontIDKey, Value("143441-1,29")},
                               {kPASSettingsReportingKey, Value(true)}};
    auto response = deliver(client, link, kPASUpdateSettingsCommand, settings);
    EXPECT_FALSE(response.error);
    EXPECT_EQ(response.requestIdentifier, 77u);
    EXPECT_TRUE(response.params.empty());
    EXPECT_TRUE(postedSince(token));
    auto stored = PASReadStoredSettings();
    EXPECT_EQ(stored.accountID, 12345678901u);
    EXPECT_EQ(stored.storefrontID, "143441-1,29");
    EXPECT_TRUE(stored.shouldReport);

    // The same again changes nothing.
    deliver(client, link, kPASUpdateSettingsCommand, settings);
    EXPECT_FALSE(postedSince(token));

    // Without the switch, reporting goes off (removed, not stored false).
    settings.erase(kPASSettingsReportingKey);
    deliver(client, link, kPASUpdateSettingsCommand, settings);
    EXPECT_TRUE(postedSince(token));
    EXPECT_FALSE(PASReadStoredSettings().shouldReport);
    // A removed key and a stored false both read as off through PASReadStoredSettings, so the raw
    // preference is looked at.
    EXPECT_TRUE(platform::prefs::copyValue(kPASDefaultsDomain, kPASShouldReportDefault).isNull());

    // Account 0 and no storefront remove both.
    deliver(client, link, kPASUpdateSettingsCommand, {{kPASSettingsAccountIDKey, Value(0)}});
    EXPECT_TRUE(postedSince(token));
    EXPECT_TRUE(platform::prefs::copyValue(kPASDefaultsDomain, kPASActiveStoreAccountIDDefault).isNull());
    EXPECT_TRUE(platform::prefs::copyValue(kPASDefaultsDomain, kPASActiveStoreFrontIDDefault).isNull());
    platform::notify::cancel(token);
}

TEST_F(PASSyncClientTest, SettingsThatCannotBeStoredAreAnsweredWithAnError) {
    // A folder where the domain's file belongs: no write can succeed.
    const std::string path = platform::prefs::pathForDomain(kPASDefaultsDomain);
    // A file left by an earlier test would stand in the way of the folder.
    std::filesystem::remove(path);
    ASSERT_TRUE(std::filesystem::create_directories(path));
    // The destructor also runs when an ASSERT leaves the test early. A folder left behind would
    // make later tests fail to store their settings.
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{path};

    auto client = makeClient();
    auto link = std::make_shared<FakeLink>();
    auto response = deliver(client, link, kPASUpdateSettingsCommand,
                            {{kPASSettingsAccountIDKey, Value(uint64_t{42})}, {kPASSettingsReportingKey, Value(true)}});
    // The message is valid and comes from the active phone, so the error can only come from the
    // failed write.
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->domain(), "QVError");
    EXPECT_EQ(response.error->code(), kQVErrorSettingsNotStored);
    EXPECT_EQ(response.requestIdentifier, 77u);
}

// Each case gives a request one reason to be refused and names the error code expected for it.
TEST_F(PASSyncClientTest, RefusedRequestsChangeNothing) {
    struct Case {
        const char *name;
        std::string command;
        Value::Dictionary params;
        bool active;
        int64_t type;
        int64_t code;
    };
    // 65 characters, one over the limit and all printable, so only the length is wrong.
    const std::string tooLong(kPASMaxStorefrontLength + 1, '1');
    const std::vector<Case> cases = {
        {"another command", "PASM-XX", {}, true, cs::kMediaSyncEndpointTypePairedDevice, kQVErrorUnsupportedCommand},
        {"not the active phone", kPASUpdateSettingsCommand, {{kPASSettingsReportingKey, Value(true)}}, false,
         cs::kMediaSyncEndpointTypePairedDevice, kQVErrorNotActivePairedDevice},
        {"a host, not a phone", kPASUpdateSettingsCommand, {{kPASSettingsReportingKey, Value(true)}}, true,
         cs::kMediaSyncEndpointTypeHost, kQVErrorNotActivePairedDevice},
        {"account as text", kPASUpdateSettingsCommand, {{kPASSettingsAccountIDKey, Value("12")}}, true,
         cs::kMediaSyncEndpointTypePairedDevice, kQVErrorInvalidSettings},
        {"negative account", kPASUpdateSettingsCommand, {{kPASSettingsAccountIDKey, Value(-3)}}, true,
         cs::kMediaSyncEndpointTypePairedDevice, kQVErrorInvalidSettings},
        {"storefront as number", kPASUpdateSettingsCommand, {{kPASSettingsStorefrontIDKey, Value(5)}}, true,
         cs::kMediaSyncEndpointTypePairedDevice, kQVErrorInvalidSettings},
        {"storefront too long", kPASUpdateSettingsCommand, {{kPASSettingsStorefrontIDKey, Value(tooLong)}}, true,
         cs::kMediaSyncEndpointTypePairedDevice, kQVErrorInvalidSettings},
        {"storefront with a newline", kPASUpdateSettingsCommand, {{kPASSettingsStorefrontIDKey, Value("1\n2")}}, true,
         cs::kMediaSyncEndpointTypePairedDevice, kQVErrorInvalidSettings},
        {"switch as number", kPASUpdateSettingsCommand, {{kPASSettingsReportingKey, Value(1)}}, true,
         cs::kMediaSyncEndpointTypePairedDevice, kQVErrorInvalidSettings},
    };
    auto client = makeClient();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A link for each case, so the endpoint type and the active flag of one do not carry over
        // to the next.
        auto link = std::make_shared<FakeLink>();
        link->active = c.active;
        link->type = c.type;
        auto response = deliver(client, link, c.command, c.params);
        ASSERT_TRUE(response.error);
        EXPECT_EQ(response.error->domain(), "QVError");
        EXPECT_EQ(response.error->code(), c.code);
        // SetUp removed the stored settings and each request is refused, so the defaults must
        // still be there after each case.
        EXPECT_EQ(PASReadStoredSettings(), PASSettings{});
    }
}

// Covers the way from an opened link to the delegate: registration, sending, the peer's answer and
// a single request for a sync.
TEST_F(PASSyncClientTest, SettingsGoToAnInitialisedPhoneLinkAndAskOneSync) {
    // Reporting is allowed for this account; without that the client would not ask for a sync.
    platform::medialib::setActiveStoreAccount(platform::medialib::StoreAccount{42, "143441-1,29", true});
    auto client = makeClient();
    auto delegate = std::make_shared<RecordingDelegate>();
    client->setDelegate(delegate);

    // A host's link hears nothing.
    auto host = std::make_shared<FakeLink>();
    host->type = cs::kMediaSyncEndpointTypeHost;
    client->messageLinkWasOpened(host);
    client->messageLinkWasInitialized(host);
    // Waits until the work queued for the host's link has run. An empty request list then means
    // that nothing was sent, and not that it was looked at too early.
    client->accessSerialQueue()->sync([] {});
    {
        std::lock_guard lock(host->mutex);
        EXPECT_TRUE(host->requests.empty());
    }

    auto link = std::make_shared<FakeLink>();
    client->messageLinkWasOpened(link);
    // Registration happens in a queued block, so it may come after messageLinkWasOpened has
    // returned.
    ASSERT_TRUE(link->waitFor([&] { return !link->handlers.empty(); }));
    {
        std::lock_guard lock(link->mutex);
        EXPECT_EQ(link->handlers[0].first, kPASMessagesDataClass);
    }
    // Called twice on purpose: two requests go out, yet the delegate may be asked only once.
    client->messageLinkWasInitialized(link);
    client->messageLinkWasInitialized(link);
    ASSERT_TRUE(link->waitFor([&] { return link->requests.size() == 2; }));
    // The link's answer queues another block, and the delegate is called in that one. These empty
    // blocks come after it, so the result is settled when it is checked.
    client->accessSerialQueue()->sync([] {});
    client->accessSerialQueue()->sync([] {});
    {
        std::lock_guard lock(link->mutex);
        const auto &request = link->requests[0];
        // Written out and not taken from the constants, so a changed constant fails here. Command
        // and keys are what the peer sees.
        EXPECT_EQ(request.command, "PASM-US");
        EXPECT_EQ(request.dataClass, "PlayActivity-SyncMessages");
        EXPECT_EQ(request.params.at("PASM-US-SAID").uintValue(), 42u);
        EXPECT_EQ(request.params.at("PASM-US-SFID").stringValue(), "143441-1,29");
        EXPECT_TRUE(request.params.at("PASM-US-SRPAE").boolValue());
    }
    std::lock_guard lock(delegate->mutex);
    // Two requests were answered without an error, but only the first answer led to a call, with
    // priority 1.
    EXPECT_EQ(delegate->priorities, std::vector<int64_t>{1});
    EXPECT_TRUE(client->initiatedSync());
}

// Each round has one reason not to ask for a sync: first the peer answers with an error though
// reporting is on, then the answer is good but reporting is off.
TEST_F(PASSyncClientTest, APeerErrorOrNoReportingAsksNoSync) {
    // Shared by both rounds, so the empty list at the end covers both.
    auto delegate = std::make_shared<RecordingDelegate>();
    for (bool reporting : {true, false}) {
        SCOPED_TRACE(reporting);
        // The empty storefront is deliberate: its key must be left out of the message, as checked
        // below.
        platform::medialib::setActiveStoreAccount(platform::medialib::StoreAccount{42, "", reporting});
        auto client = makeClient();
        client->setDelegate(delegate);
        auto link = std::make_shared<FakeLink>();
        if (reporting) link->peerError = Error::make("QVError", 3, "busy");
        client->messageLinkWasOpened(link);
        client->messageLinkWasInitialized(link);
        ASSERT_TRUE(link->waitFor([&] { return link->requests.size() == 1; }));
        // Lets the block that handles the answer finish; looking earlier could miss a sync that
        // was asked for wrongly.
        client->accessSerialQueue()->sync([] {});
        client->accessSerialQueue()->sync([] {});
        std::lock_guard lock(link->mutex);
        EXPECT_FALSE(link->requests[0].params.count("PASM-US-SFID"));
        EXPECT_FALSE(client->initiatedSync());
    }
    std::lock_guard lock(delegate->mutex);
    EXPECT_TRUE(delegate->priorities.empty());
}

}  // namespace
}  // namespace media
