/*
 * Builds HTTPSPostBackend objects from in-memory client profiles, drives them with messages, and
 * checks the requests that reach a recording delegate. A case usually edits an admitting client
 * entry, passes it to make(), calls updateState() to match the entry and settle the state, then
 * sends events that are either batched or posted. Posted bodies are decoded back to JSON so that
 * fields can be compared. The locale, the diagnostic submission setting and the preferences lie
 * outside the backend and must be in place before the state is computed. Backends made in one case
 * share one delegate, so a case clears it before counting the next backend's posts.
 */
#include "diagnostics/reporting/https_post_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "diagnostics/reporting/reporting_utilities.h"
#include "diagnostics/reporting/tests/recording_delegate.h"
#include "platform/crypto/digest.h"
#include "platform/log/log.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/prefs/prefs.h"
#include "platform/rtcreporting/rtcreporting.h"
#include "tests/support/gzip_text.h"
#include "tests/support/test_support.h"

namespace diagnostics {
namespace {

namespace rtc = platform::rtcreporting;
using corvel::testing::gunzip;
using nlohmann::json;
using testing::RecordingDelegate;

Value dict(std::initializer_list<std::pair<const char *, Value>> entries) {
    Value d = Value::dictionary();
    for (const auto &[k, v] : entries) d.set(k, v);
    return d;
}

Value list(std::initializer_list<Value> elements) { return Value(Value::Array(elements)); }

// The JSON a request carries, un-gzipped when it says so.
json bodyOf(const platform::urlload::URLRequest &request) {
    // A request without a body turns into empty bytes here, which then parse to a discarded JSON
    // value instead of crashing the test.
    Bytes body = request.HTTPBody().value_or(Bytes());
    if (request.valueForHTTPHeaderField("Content-Encoding") == "gzip") body = gunzip(body);
    // The false turns exceptions off, so malformed text gives a value for which is_discarded() is
    // true.
    return json::parse(body.begin(), body.end(), nullptr, false);
}

// One locale for the process while a case runs.
class ScopedLocale {
  public:
    explicit ScopedLocale(const char *locale) {
        // The old value is copied into a string because setenv may invalidate the pointer getenv
        // returned.
        if (const char *old = std::getenv("LC_ALL")) old_ = old;
        ::setenv("LC_ALL", locale, 1);
    }
    // An LC_ALL that was not set is removed again and not left as an empty string. Instances nest:
    // an inner one puts back the locale of the outer one.
    ~ScopedLocale() {
        if (old_) ::setenv("LC_ALL", old_->c_str(), 1);
        else ::unsetenv("LC_ALL");
    }

  private:
    std::optional<std::string> old_;
};

// The two addresses differ so that a test can tell from the URL alone whether an event took the
// batch or the realtime route.
constexpr const char *kPostURL = "https://reports.example/post";
constexpr const char *kRealtimeURL = "https://reports.example/now";

// The carrier is neither client nor service. It stands for the extra user info that is copied into
// events, where filters can reach it.
Value userInfo(const char *client = "com.ovrin.calls", const char *service = "voice") {
    return dict({{rtc::kRTCReportingUserInfoClientName, Value(client)},
                 {rtc::kRTCReportingUserInfoServiceName, Value(service)},
                 {"carrier", Value("Tel")}});
}

// A client entry that admits the fixture's device and user.
Value admittingEntry() {
    // The values differ in form from the user info on purpose: the client is the second name of a
    // comma-separated list and in another case, "voi" is only a part of "voice", and "us" must
    // match the region of en_US without regard to case. A test that edits one key therefore
    // changes one rule and leaves the others passing.
    return dict({{"client", Value("com.ovrin.other,COM.OVRIN.CALLS")},
                 {"service", Value("vid,voi")},
                 {"locale_whitelist", list({Value("us"), Value("GB")})},
                 {"filters", Value::array()},
                 {"sampling_threshold", Value(1.0)},
                 {"event_threshold", Value(int64_t{49})},
                 {"post_url", Value(kPostURL)},
                 {"realtime_post_url", Value(kRealtimeURL)}});
}

// How the session configured the backend.
struct Config {
    bool requireUserInfo = true;
    Value user = userInfo();
    // Compared with the entry's sampling_threshold: the backend is admitted while the factor is
    // not above it, so 0.1 passes the default entry's 1.0.
    double samplingFactor = 0.1;
    std::string version = "9.0";
    // The type decides the form of _sessionID: 7 reports the numeric session ID, 5 the combined
    // session ID string.
    int32_t clientType = 7;
    bool batch = true;
    bool internal = false;
};

// Fixture that owns the surroundings a backend reads. Its members are constructed before SetUp
// runs, so the temporary root and the locale are already in place when the consent setting is
// written.
class HTTPSPostBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Consent is granted afresh for each case, since some cases withdraw or remove the setting
        // and a backend without consent would be disabled.
        platform::managedconfig::setBoolValueForSetting(platform::managedconfig::MCFeatureDiagnosticSubmissionAllowed,
                                                        true);
    }
    void TearDown() override { setInternalBuildForTesting(std::nullopt); }

    // Configures the backend the way a session would but does not compute its state, so a caller
    // can still change things or look at the defaults before calling updateState(). Returns null
    // when the factory refuses the profile.
    std::shared_ptr<HTTPSPostBackend> make(const Value &clients, Config setup) {
        auto backend = HTTPSPostBackend::initWithNameProfileProductFamily(
            "httppost", dict({{"clients", clients}, {"display_url", Value("https://reports.example/view")}}),
            "Wristlet");
        if (!backend) return nullptr;
        backend->setSessionID(4242);
        backend->setCompType(setup.clientType);
        backend->setClientVersion(3);
        backend->setUdid(kUdid);
        backend->setProductVersion("5.1");
        backend->setBuildVersion("15A100");
        backend->setHardwareType("Wrist3,1");
        backend->setIsInternal(setup.internal);
        backend->setRequireUserInfo(setup.requireUserInfo);
        backend->setBatchEvents(setup.batch);
        backend->setUserInfoDict(setup.user);
        backend->setSelfVersion(setup.version);
        // Not on a whole minute, so that rounding shows: 1700000075 is 35 seconds past 1700000040,
        // which is the start time events should report.
        backend->setStartTimestamp(timeval{1700000075, 250000});
        backend->setSamplingFactor(setup.samplingFactor);
        backend->setReportingSessionConnectivityDelegate(delegate_);
        return backend;
    }
    std::shared_ptr<HTTPSPostBackend> make(const Value &clients) { return make(clients, Config{}); }
    // For cases about events, not about admission. A failed expectation here does not stop the
    // test, but it shows that later failures come from the state.
    std::shared_ptr<HTTPSPostBackend> enabled(Config setup = {}) {
        auto backend = make(list({admittingEntry()}), setup);
        backend->updateState();
        EXPECT_EQ(backend->state(), RTCReportingBackendStateEnabled);
        return backend;
    }
    // Wraps the fields as client data and sends them with a fixed time 5.25 seconds after the
    // session start. The result is the pretty text meant for the message log, or nothing if the
    // backend built none or may not show it.
    static std::optional<std::string> send(HTTPSPostBackend &backend, uint16_t method, uint16_t status,
                                           Value clientData = Value::dictionary(), int32_t flag = 0,
                                           Value shared = Value()) {
        Value payload = dict({{rtc::kRTCReportingMessageBlobClientData, std::move(clientData)}});
        // The shared part is left out entirely when null, so that most events are sent without
        // that key.
        if (!shared.isNull()) payload.set(rtc::kRTCReportingMessageBlobSharedData, std::move(shared));
        return backend.sendMessageTimestampMethodRespCodeFlag(payload, timeval{1700000080, 500000}, method, status,
                                                              flag);
    }
    // What a flush gave its completion.
    static std::pair<std::optional<std::string>, std::optional<Error>> flush(HTTPSPostBackend &backend) {
        std::pair<std::optional<std::string>, std::optional<Error>> got;
        // The lambda writes to a local by reference, so this helper depends on the completion
        // running before the flush call returns. If it did not run, both halves of the pair would
        // stay empty.
        backend.flushMessagesWithCompletion([&](std::optional<std::string> text, std::optional<Error> error) {
            got = {std::move(text), std::move(error)};
        });
        return got;
    }

    static constexpr const char *kUdid = "0123456789abcdef0123456789abcdef01234567";
    corvel::testing::TempRoot root_;
    ScopedLocale locale_{"en_US"};
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

// MARK: profile and reporting state

TEST_F(HTTPSPostBackendTest, AProfileWithoutClientsMakesNoBackend) {
    platform::log::MemorySink sink;
    EXPECT_FALSE(RTCReportingBackend::newBackendWithNameProfileProductFamilyClientType("httppost", Value::dictionary(),
                                                                                       "Wristlet", 7));
    EXPECT_TRUE(sink.contains("HTTPSPostBackend(initWithName): can't find the client list."));
    // The three backend names lead to the same class. An empty client list is enough to make one;
    // it is the missing list above that is refused.
    for (const char *name : {"httppost", "httppost2", "qrs"}) {
        auto made = RTCReportingBackend::newBackendWithNameProfileProductFamilyClientType(
            name, dict({{"clients", Value::array()}, {"display_url", Value("https://v.example")}}), "Wristlet", 7);
        ASSERT_TRUE(std::dynamic_pointer_cast<HTTPSPostBackend>(made)) << name;
        EXPECT_EQ(made->displayURL(), "https://v.example");
    }
    EXPECT_FALSE(HTTPSPostBackend::initWithNameProfileProductFamily("httppost", dict({{"clients", Value::array()}}), ""));
}

TEST_F(HTTPSPostBackendTest, WithoutUserInfoRequiredTheBackendIsEnabledWithTheFirstEntryThatHasAPostURL) {
    // It has no post_url either, so it is passed over when the first usable entry is looked for,
    // and its non-matching client name does not count.
    Value closed = dict({{"client", Value("nobody")}, {"filters", Value::array()}});  // would disable
    Value first = dict({{"post_url", Value("https://a.example/p")}, {"event_threshold", Value(int64_t{7})},
                        {"extras_on_internal", Value(int64_t{1})}});
    Value second = dict({{"post_url", Value("https://b.example/p")}, {"realtime_post_url", Value("https://b.example/r")}});
    auto backend = make(list({closed, first, second}), Config{.requireUserInfo = false, .user = Value()});
    // updateBackendState() returns the state and also takes the URLs, the threshold and the extras
    // setting from the chosen entry, which the next lines read.
    EXPECT_EQ(backend->updateBackendState(), RTCReportingBackendStateEnabled);
    EXPECT_EQ(backend->postURL(), "https://a.example/p");
    EXPECT_EQ(backend->realtimePostURL(), "https://a.example/p") << "the realtime URL defaults to the post URL";
    EXPECT_EQ(backend->eventThreshold(), 7);
    EXPECT_EQ(backend->extrasOnInternal(), 1);

    // With no usable entry the backend is still enabled but has no post URL, and its event
    // threshold drops from the built-in default to 0.
    auto none = make(list({closed}), Config{.requireUserInfo = false});
    EXPECT_EQ(none->eventThreshold(), kHTTPSPostDefaultEventThreshold);
    EXPECT_EQ(none->updateBackendState(), RTCReportingBackendStateEnabled);
    EXPECT_EQ(none->eventThreshold(), 0);
    EXPECT_FALSE(none->postURL());
}

TEST_F(HTTPSPostBackendTest, RequiredUserInfoThatHasNotArrivedKeepsTheBackendPending) {
    // A null value and an empty dictionary both count as user info that has not arrived. The state
    // is pending and not disabled, so the backend can still be admitted once the information
    // comes.
    EXPECT_EQ(make(list({admittingEntry()}), Config{.user = Value()})->updateBackendState(),
              RTCReportingBackendStatePending);
    EXPECT_EQ(make(list({admittingEntry()}), Config{.user = Value::dictionary()})->updateBackendState(),
              RTCReportingBackendStatePending);
}

TEST_F(HTTPSPostBackendTest, AnEntryAppliesFromItsEnabledSinceVersion) {
    Value later = admittingEntry();
    later.set("enabledSince", Value("9.0"));
    later.set("post_url", Value("https://later.example/p"));
    // The versioned entry comes first, so it wins whenever it applies. Version 8.0 is below 9.0
    // and falls through to the plain entry, while 9.0.0 compares equal to 9.0 and takes the first.
    const Value clients = list({later, admittingEntry()});
    auto old = make(clients, Config{.version = "8.0"});
    old->updateState();
    EXPECT_EQ(old->postURL(), kPostURL);
    auto current = make(clients, Config{.version = "9.0.0"});
    current->updateState();
    EXPECT_EQ(current->postURL(), "https://later.example/p");
    Value wrapped = admittingEntry();
    // 265 modulo 256 is 9, so this entry admits the 9.0.0 backend and still refuses the 8.0 one.
    wrapped.set("enabledSince", Value("265.0"));  // parts taken modulo 256: 9.0
    EXPECT_TRUE(old->isFrameworkEnabledForClient(wrapped) == false && current->isFrameworkEnabledForClient(wrapped));
}

TEST_F(HTTPSPostBackendTest, TheClientsRulesDecideTheState) {
    using Edit = std::function<void(Value &)>;
    // Comparisons with NaN are false, so a range check written the wrong way round would let it
    // through. The rows that use it expect the key to be treated as absent.
    const Value nan(std::numeric_limits<double>::quiet_NaN());
    struct Case {
        const char *what;
        Edit edit;
        double factor;
        int32_t state;
    };
    // The expected states are 1 for disabled, 2 for enabled and 3 for sampled out. Rows about
    // unusable thresholds use factor 0.0, which would pass a threshold of 0 or more, so a result
    // of 1 shows that the value was dropped and not compared. An override narrows who may be
    // sampled out: a factor of 0.21 over a threshold of 0.2 gives 3 with an override of 0.5, but 1
    // with an override of 0.2. Without a usable override, even 0.9 stays at 3.
    const Case cases[] = {
        {"admitted", [](Value &) {}, 0.5, 2},
        {"no locale_whitelist", [](Value &e) { e.remove("locale_whitelist"); }, 0.5, 1},
        {"empty locale_whitelist", [](Value &e) { e.set("locale_whitelist", Value::array()); }, 0.5, 1},
        {"region not listed", [](Value &e) { e.set("locale_whitelist", list({Value("FR")})); }, 0.5, 1},
        {"device whitelist by containment", [](Value &e) { e.set("device_whitelist", list({Value("WRISTL")})); }, 0.5, 2},
        {"device not whitelisted", [](Value &e) { e.set("device_whitelist", list({Value("Deskora")})); }, 0.5, 1},
        {"blacklisted hardware", [](Value &e) { e.set("device_blacklist", list({Value("wrist3")})); }, 0.5, 1},
        {"other hardware blacklisted", [](Value &e) { e.set("device_blacklist", list({Value("Wrist4")})); }, 0.5, 2},
        {"missing filters", [](Value &e) { e.remove("filters"); }, 0.5, 1},
        {"another client", [](Value &e) { e.set("client", Value("com.ovrin.mail")); }, 0.5, 1},
        {"another service", [](Value &e) { e.set("service", Value("video")); }, 0.5, 1},
        {"no threshold", [](Value &e) { e.remove("sampling_threshold"); }, 0.0, 1},
        {"0.20 of 0.2", [](Value &e) { e.set("sampling_threshold", Value(0.2)); }, 0.20, 2},
        {"0.21 of 0.2", [](Value &e) { e.set("sampling_threshold", Value(0.2)); }, 0.21, 3},
        {"0.21 of 0.2, override 0.5",
         [](Value &e) { e.set("sampling_threshold", Value(0.2)), e.set("override_sampling", Value(0.5)); }, 0.21, 3},
        {"0.21 of 0.2, override 0.2",
         [](Value &e) { e.set("sampling_threshold", Value(0.2)), e.set("override_sampling", Value(0.2)); }, 0.21, 1},
        {"a threshold past 1 is absent", [](Value &e) { e.set("sampling_threshold", Value(1.5)); }, 0.0, 1},
        {"a negative threshold is absent", [](Value &e) { e.set("sampling_threshold", Value(-0.1)); }, 0.0, 1},
        {"a NaN threshold is absent", [nan](Value &e) { e.set("sampling_threshold", nan); }, 0.0, 1},
        {"a text threshold is absent", [](Value &e) { e.set("sampling_threshold", Value("0.5")); }, 0.0, 1},
        {"a NaN override is absent",
         [nan](Value &e) { e.set("sampling_threshold", Value(0.2)), e.set("override_sampling", nan); }, 0.9, 3},
        {"the first country list naming the region",
         [](Value &e) {
             // Of the two lists naming US, the first one counts: its 0.05 is below the factor 0.1,
             // so the client is sampled out. Taking the later 1.0, or the entry's own 1.0, would
             // have enabled it.
             e.set("per_country_sampling_thresholds",
                   list({dict({{"country", list({Value("FR")})}, {"threshold", Value(1.0)}}),
                         dict({{"country", list({Value("DE"), Value("US")})}, {"threshold", Value(0.05)}}),
                         dict({{"country", list({Value("US")})}, {"threshold", Value(1.0)}})}));
         },
         0.1, 3},
        {"country lists compare exactly",
         [](Value &e) {
             // The entry's own threshold is 0.0, so a factor of 0.1 can only pass through the
             // country list. "us" does not equal "US" there, although the locale whitelist accepts
             // it, and the result stays sampled out.
             e.set("sampling_threshold", Value(0.0));
             e.set("per_country_sampling_thresholds",
                   list({dict({{"country", list({Value("us")})}, {"threshold", Value(1.0)}})}));
         },
         0.1, 3},
    };
    for (const auto &c : cases) {
        // A new entry for each row keeps one row's edit from reaching the next.
        Value entry = admittingEntry();
        c.edit(entry);
        auto backend = make(list({entry}), Config{.samplingFactor = c.factor});
        EXPECT_EQ(backend->updateBackendState(), c.state) << c.what;
    }
}

TEST_F(HTTPSPostBackendTest, ALogLineSaysWhyAClientIsDisabled) {
    // The sink has to exist before the state is computed, as that is when the reason is logged.
    platform::log::MemorySink sink;
    Value entry = admittingEntry();
    entry.remove("filters");
    EXPECT_EQ(make(list({entry}))->updateBackendState(), RTCReportingBackendStateDisabled);
    EXPECT_TRUE(sink.contains("HTTPSPostBackend(updateBackendState): filters are required."));
}

TEST_F(HTTPSPostBackendTest, AnUnreadableRegionPassesTheCountryTest) {
    // A locale of language only has no region to compare, so the whitelist of "us" and "GB" does
    // not exclude the device. The fixture's en_US comes back when this object goes out of scope.
    ScopedLocale language("fr");
    EXPECT_EQ(make(list({admittingEntry()}))->updateBackendState(), RTCReportingBackendStateEnabled);
}

TEST_F(HTTPSPostBackendTest, ConsentIsRespectedUnlessTheEntryOverridesIt) {
    auto backend = make(list({admittingEntry()}));
    EXPECT_TRUE(backend->dnuEnabled());
    EXPECT_EQ(backend->updateBackendState(), RTCReportingBackendStateEnabled);
    // The type tells how consent was reached: 0 when the entry does not override it, 1 when it
    // overrides missing consent, 2 when it overrides although consent was given.
    EXPECT_EQ(backend->dnuType(), 0);

    // Removes the setting instead of setting it to false, to show that an absent answer counts as
    // a refusal.
    platform::managedconfig::setBoolValueForSetting(platform::managedconfig::MCFeatureDiagnosticSubmissionAllowed,
                                                    std::nullopt);
    auto refused = make(list({admittingEntry()}));
    EXPECT_FALSE(refused->dnuEnabled()) << "no setting allows nothing";
    EXPECT_EQ(refused->updateBackendState(), RTCReportingBackendStateDisabled);
    Value overriding = admittingEntry();
    overriding.set("override_dnu", Value(int64_t{1}));
    auto overridden = make(list({overriding}));
    EXPECT_EQ(overridden->updateBackendState(), RTCReportingBackendStateEnabled);
    EXPECT_EQ(overridden->dnuType(), 1);
    // Only the consent changes here, not the entry, so the step from 1 to 2 comes from recomputing
    // the state on the same backend.
    overridden->setDnuEnabledForTesting(true);
    overridden->updateBackendState();
    EXPECT_EQ(overridden->dnuType(), 2);
}

TEST_F(HTTPSPostBackendTest, TheFirstMatchingEntryCanTurnBatchingOnOrOff) {
    // Any non-zero value means expedite, which turns batching off; -3 guards against a test for
    // values above zero.
    for (auto [expedite, batching] : {std::pair{0, true}, std::pair{1, false}, std::pair{-3, false}}) {
        Value entry = admittingEntry();
        entry.set("expedite", Value(int64_t{expedite}));
        Value unmatched = admittingEntry();
        unmatched.set("client", Value("nobody"));
        // An entry for another client that asks for batching. If its value were used, the rows
        // with 1 and -3 would end with batching on.
        unmatched.set("expedite", Value(int64_t{0}));
        // The session starts with the opposite setting, so a backend that ignored the entry would
        // fail in all three rows.
        auto backend = make(list({unmatched, entry}), Config{.batch = !batching});
        backend->updateBackendState();
        EXPECT_EQ(backend->batchEvents(), batching) << expedite;
    }
}

TEST_F(HTTPSPostBackendTest, TheMatchedEntryGivesFiltersListsAndNetworkRules) {
    Value entry = admittingEntry();
    // Three filters cover the three readings of an action: "sha256" becomes 2, "remove" becomes 1,
    // and the unknown "shred" becomes 0 but keeps its place in the list. A filter that names no
    // method reads as -1, which means it is not tied to one.
    entry.set("filters", list({dict({{"key", Value("carrier")}, {"action", Value("sha256")}}),
                               dict({{"key", Value("Codec")}, {"action", Value("remove")}, {"method", Value(int64_t{5})},
                                     {"status", Value(int64_t{2})}}),
                               dict({{"key", Value("x")}, {"action", Value("shred")}})}));
    entry.set("event_whitelist", list({Value(int64_t{5})}));
    entry.set("event_blacklist", list({Value(int64_t{6})}));
    entry.set("use_wifi_only", Value(int64_t{1}));
    entry.set("custom_clientId", Value(true));
    auto backend = make(list({entry}));
    backend->updateState();
    const auto filters = backend->filters();
    ASSERT_EQ(filters.size(), 3u);
    EXPECT_EQ(filters[0].action, 2);
    EXPECT_EQ(filters[0].method, -1);
    EXPECT_EQ(filters[1].action, 1);
    EXPECT_EQ(filters[1].method, 5);
    EXPECT_EQ(filters[1].status, 2);
    EXPECT_EQ(filters[2].action, 0);
    EXPECT_TRUE(backend->isWhitelistedEvent(5));
    EXPECT_FALSE(backend->isWhitelistedEvent(6));
    EXPECT_TRUE(backend->isBlacklistedEvent(6));
    EXPECT_TRUE(backend->shouldUseWiFiOnly());
    const auto custom = backend->customClientID();
    ASSERT_TRUE(custom);
    // A second backend built from the same entry must arrive at the same identifier, so it cannot
    // be a value made up per instance.
    auto again = make(list({entry}));
    again->updateState();
    EXPECT_EQ(again->customClientID(), custom) << "one persistent identifier per client and service";
}

TEST_F(HTTPSPostBackendTest, APostURLFromThePreferencesIsNeverReplaced) {
    // Written and synchronized before the backend is made, so that the address is there when the
    // backend first looks for it.
    platform::prefs::setValue(kReportingPreferenceDomain, "httpsPostURL", Value("https://fixed.example/p"));
    platform::prefs::synchronize(kReportingPreferenceDomain);
    auto backend = make(list({admittingEntry()}));
    backend->updateState();
    // The second update checks that the fixed address also survives a recomputation, not just the
    // first match.
    backend->updateState();
    EXPECT_EQ(backend->postURL(), "https://fixed.example/p");
    // Only the post URL is fixed by the preference; the realtime URL still comes from the entry.
    EXPECT_EQ(backend->realtimePostURL(), kRealtimeURL);
    // The path that skips user info chooses its URL separately, so the rule is checked there too.
    auto unrequired = make(list({admittingEntry()}), Config{.requireUserInfo = false});
    EXPECT_EQ(unrequired->updateBackendState(), RTCReportingBackendStateEnabled);
    EXPECT_EQ(unrequired->postURL(), "https://fixed.example/p");
}

TEST_F(HTTPSPostBackendTest, AFlushThatLoggedFreezesTheState) {
    auto backend = enabled();
    send(*backend, 5, 2);
    EXPECT_FALSE(backend->isImmutable());
    // The completion may be null. The returned text is what shows that something was logged, and
    // from then on the backend is immutable.
    ASSERT_TRUE(backend->flushMessagesWithCompletion(nullptr));
    EXPECT_TRUE(backend->isImmutable());
    // Another client name or withdrawn consent would each disable a backend whose state was still
    // open. Both are applied, and the update must leave the state alone.
    backend->setUserInfoDict(userInfo("com.ovrin.mail"));
    backend->setDnuEnabledForTesting(false);
    backend->updateState();
    EXPECT_EQ(backend->state(), RTCReportingBackendStateEnabled);
}

// MARK: events, batches and posts

TEST_F(HTTPSPostBackendTest, ADisabledBackendBuildsNothing) {
    Value entry = admittingEntry();
    entry.remove("filters");
    auto backend = make(list({entry}));
    backend->updateState();
    EXPECT_FALSE(send(*backend, 5, 2));
    // Realtime events get no exception: in a disabled backend they are neither posted nor kept for
    // later.
    EXPECT_FALSE(send(*backend, 5, 2, Value::dictionary(), kRTCReportingMessageFlagRealtime));
    EXPECT_EQ(backend->batchedEventsSize(), 0u);
    EXPECT_TRUE(delegate_->requests().empty());
}

TEST_F(HTTPSPostBackendTest, RealtimeEventsGoAtOnceAndTheRestIsBatched) {
    auto backend = enabled();
    send(*backend, 5, 2, dict({{"bitrate", Value(int64_t{640})}}));
    EXPECT_TRUE(delegate_->requests().empty());
    EXPECT_EQ(backend->batchedEvents().size(), 1u);

    // With a batch, a realtime event flushes it first to keep the order.
    const auto text = send(*backend, 9, 1, dict({{"drop", Value(true)}}), kRTCReportingMessageFlagRealtime);
    const auto requests = delegate_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].url().absoluteString(), kPostURL);
    // The event map names the method and status of a single event, so a batch post does not carry
    // it, while the standalone post below has "9 1".
    EXPECT_FALSE(requests[0].valueForHTTPHeaderField("X-RTC-Event-Map"));
    EXPECT_EQ(bodyOf(requests[0])["events"][0]["bitrate"], 640);
    EXPECT_EQ(requests[1].url().absoluteString(), kRealtimeURL);
    EXPECT_EQ(requests[1].valueForHTTPHeaderField("X-RTC-Event-Map"), "9 1");
    EXPECT_EQ(bodyOf(requests[1])["events"][0]["drop"], true);
    ASSERT_TRUE(text);
    // rfind with position 0 tests whether the text starts with this heading. The text joins both
    // posts, the flushed batch first.
    EXPECT_EQ(text->rfind("Flushed events:\n", 0), 0u) << *text;
    EXPECT_NE(text->find("\nStandalone event:\n"), std::string::npos);
    EXPECT_TRUE(backend->isImmutable());
    EXPECT_TRUE(backend->batchedEvents().empty());

    // Without one, one post.
    delegate_->clear();
    // The batch is empty after the flush above, so there is nothing to send ahead of this event.
    send(*backend, 9, 1, Value::dictionary(), kRTCReportingMessageFlagRealtime);
    ASSERT_EQ(delegate_->requests().size(), 1u);
    EXPECT_EQ(delegate_->requests()[0].url().absoluteString(), kRealtimeURL);

    // With batching off an ordinary event is posted at once too, but to the post URL, because only
    // the realtime flag selects the other address.
    auto unbatched = enabled(Config{.batch = false});
    delegate_->clear();
    send(*unbatched, 5, 2);
    ASSERT_EQ(delegate_->requests().size(), 1u);
    EXPECT_EQ(delegate_->requests()[0].url().absoluteString(), kPostURL);
}

TEST_F(HTTPSPostBackendTest, AnEventWithTheSamplingOverrideFlagIsBatchedAndEnablesASampledOutBackend) {
    Value entry = admittingEntry();
    entry.set("sampling_threshold", Value(0.2));
    // A factor of 0.5 over a threshold of 0.2 gives the sampled out state. Batching is off, so any
    // event found in the batch is there because of that state.
    auto backend = make(list({entry}), Config{.samplingFactor = 0.5, .batch = false});
    backend->updateState();
    ASSERT_EQ(backend->state(), RTCReportingBackendStateSampledOut);
    send(*backend, 5, 2);
    // The flag turns the backend on but does not post: this event joins the one held before it,
    // and both wait in the batch.
    send(*backend, 5, 3, Value::dictionary(), kRTCReportingMessageFlagSamplingOverride);
    EXPECT_TRUE(delegate_->requests().empty());
    EXPECT_EQ(backend->batchedEvents().size(), 2u);
    EXPECT_EQ(backend->state(), RTCReportingBackendStateEnabled);
    send(*backend, 5, 4);
    EXPECT_EQ(delegate_->requests().size(), 1u) << "treated as enabled from then on";
}

TEST_F(HTTPSPostBackendTest, TheBatchIsFlushedPastTheThresholdOfAMethod) {
    auto backend = enabled();
    // The count is checked before the new event is added, and the batch goes only when the count
    // is above 49. At the 50th event of method 5 the count is 49, so nothing happens; at the 51st
    // it is 50, so the batch is flushed. That post holds 50 events of method 5 and one of method
    // 6, and the 51st starts the next batch.
    for (int i = 0; i < 49; ++i) send(*backend, 5, 2);
    send(*backend, 6, 2);  // another method counts apart
    send(*backend, 5, 2);  // the 50th of method 5
    EXPECT_TRUE(delegate_->requests().empty());
    send(*backend, 5, 2);
    ASSERT_EQ(delegate_->requests().size(), 1u);
    EXPECT_EQ(bodyOf(delegate_->requests()[0])["events"].size(), 51u) << "every method's events go";
    EXPECT_EQ(backend->batchedEvents().size(), 1u);

    Value zero = admittingEntry();
    zero.remove("event_threshold");  // absent: 0
    auto eager = make(list({zero}));
    eager->updateState();
    delegate_->clear();
    send(*eager, 5, 2);
    EXPECT_TRUE(delegate_->requests().empty());
    // With a threshold of 0 the first event finds a count of 0 and waits. The second finds 1,
    // flushes the first and takes its place, and the third does the same to the second, which
    // makes two posts of one event each.
    send(*eager, 5, 2);
    send(*eager, 5, 2);
    ASSERT_EQ(delegate_->requests().size(), 2u);
    EXPECT_EQ(bodyOf(delegate_->requests()[1])["events"].size(), 1u);
}

TEST_F(HTTPSPostBackendTest, AFlushGivesItsCompletionWhatHappened) {
    auto backend = enabled();
    auto [text, error] = flush(*backend);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Nothing to flush");

    send(*backend, 5, 2);
    std::tie(text, error) = flush(*backend);
    EXPECT_FALSE(error);
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text)["events"].size(), 1u);

    // A blacklisted category leaves nothing to post.
    Value entry = admittingEntry();
    // The event is accepted into the batch and the blacklist is applied at the flush, so the error
    // differs from the one for an empty batch.
    entry.set("event_blacklist", list({Value(int64_t{5})}));
    auto filtered = make(list({entry}));
    filtered->updateState();
    send(*filtered, 5, 2);
    std::tie(text, error) = flush(*filtered);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Nothing to flush: batched events were completely filtered out");

    // Pending: the batch is lost; without the required user info it is kept.
    auto pending = make(list({admittingEntry()}), Config{.user = Value()});
    pending->updateState();
    send(*pending, 5, 2);
    std::tie(text, error) = flush(*pending);
    EXPECT_TRUE(pending->batchedEvents().empty());
    auto waiting = enabled();
    send(*waiting, 5, 2);
    // The state was settled as enabled and is not updated here, so it is the flush itself that
    // notices the missing user info. It refuses and keeps the event, which can go out once the
    // information is back.
    waiting->setUserInfoDict(Value());
    std::tie(text, error) = flush(*waiting);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Can not flush: userInfo is required");
    EXPECT_EQ(waiting->batchedEvents().size(), 1u);
}

TEST_F(HTTPSPostBackendTest, AnEventCarriesTheSessionAndDeviceFields) {
    auto backend = enabled(Config{.version = "9.1.2"});
    // Set so that the type 7 backend has both kinds of session ID to choose from; its event must
    // still report 4242.
    backend->setCombinedSessionIDString("root.child");
    const Value when = Value(Value::Date::fromUnixTime(1600000000.5));
    // The client data tests three rules at once: a date becomes seconds as a number, an array is
    // dropped, and a caller's "_method" does not replace the real method, which stays 5.
    send(*backend, 5, 2, dict({{"when", when}, {"list", list({Value(int64_t{1})})}, {"_method", Value("mine")}}),
         kRTCReportingMessageFlagRealtime, dict({{"conference", Value("c-42")}}));
    ASSERT_EQ(delegate_->requests().size(), 1u);
    const json message = bodyOf(delegate_->requests()[0]);
    ASSERT_FALSE(message.is_discarded());
    EXPECT_EQ(message["clientId"], rtc::getPersistentIdentifierForDNU(true));
    const json &event = message["events"][0];
    EXPECT_EQ(event["_startTS"], 1700000040) << "whole seconds down to the minute";
    EXPECT_EQ(event["_sender"], clientTypeLabel(7));
    EXPECT_EQ(event["_clientVersion"], 3);
    EXPECT_EQ(event["_sessionID"], 4242) << "numeric for type 7";
    EXPECT_EQ(event["_eventNumber"], 1);
    EXPECT_EQ(event["_method"], 5);
    EXPECT_EQ(event["_status"], 2);
    // The offset from the session start is added to the rounded start: 1700000080.5 minus
    // 1700000075.25 is 5.25, and 1700000040 plus 5.25 gives this value.
    EXPECT_DOUBLE_EQ(event["_clientTS"].get<double>(), 1700000045.25);
    EXPECT_EQ(event["eventTime"], event["_clientTS"]);
    EXPECT_EQ(event["_productFamily"], "Wristlet");
    EXPECT_EQ(event["_productModel"], "Wrist3,1");
    EXPECT_EQ(event["_osVersion"], "5.1");
    EXPECT_EQ(event["_build"], "15A100");
    EXPECT_EQ(event["_internal"], 0);
    EXPECT_EQ(event["_reportVers"], "9.1.2");
    // Only the type is checked, as the offset depends on the machine's time zone.
    EXPECT_TRUE(event["_timezoneOffset"].is_number_integer());
    EXPECT_EQ(event["when"], 1600000000.5);
    EXPECT_FALSE(event.contains("list"));
    // The shared data and the user info are merged into the same flat event as the client data.
    EXPECT_EQ(event["conference"], "c-42");
    EXPECT_EQ(event["carrier"], "Tel");
    EXPECT_EQ(event[rtc::kRTCReportingUserInfoClientName], "com.ovrin.calls");

    // Type 5 is the counterpart to the check of 4242 above: the combined string takes the place of
    // the number.
    auto conference = enabled(Config{.version = "9.0", .clientType = 5});
    conference->setCombinedSessionIDString("root.child");
    delegate_->clear();
    send(*conference, 5, 2, Value::dictionary(), kRTCReportingMessageFlagRealtime);
    const json other = bodyOf(delegate_->requests()[0])["events"][0];
    EXPECT_EQ(other["_sessionID"], "root.child");
    EXPECT_EQ(other["_reportVers"], "9.0");
}

TEST_F(HTTPSPostBackendTest, FieldsJSONCannotHoldAreDroppedWithTheErrorLine) {
    platform::log::MemorySink sink;
    auto backend = enabled(Config{.batch = false});
    const double inf = std::numeric_limits<double>::infinity();
    // An unsuitable value costs only its own field, and the event is still posted. The date 1e300
    // is finite and so stays a number. The byte 0xff never occurs in UTF-8, so the body would not
    // parse if it were passed on as it is. The largest uint64_t must arrive exactly, which it
    // would not after a trip through a double or a signed integer.
    send(*backend, 5, 2,
         dict({{"nan", Value(std::nan(""))}, {"inf", Value(inf)}, {"data", Value(Bytes{1, 2})},
               {"nested", dict({{"a", Value(int64_t{1})}})}, {"far", Value(Value::Date{1e300})},
               {"text", Value(std::string("bad \xff utf-8"))}, {"big", Value(uint64_t{UINT64_MAX})}}));
    ASSERT_EQ(delegate_->requests().size(), 1u);
    const json event = bodyOf(delegate_->requests()[0])["events"][0];
    for (const char *gone : {"nan", "inf", "data", "nested"}) EXPECT_FALSE(event.contains(gone)) << gone;
    EXPECT_TRUE(event["far"].is_number());
    EXPECT_TRUE(event["text"].is_string());
    EXPECT_EQ(event["big"].get<uint64_t>(), UINT64_MAX);
    EXPECT_TRUE(sink.contains("QFJSONSerialization unable to handle key: nested"));
}

TEST_F(HTTPSPostBackendTest, TheClosingMessageCarriesConsentSamplingAndBatching) {
    auto backend = enabled();
    // Method 0 with status 1 is what makes this a closing message, which gains the fields checked
    // below beside the client's own data.
    send(*backend, 0, 1, dict({{"StorebagVersion", Value("3.2.1")}}));
    ASSERT_TRUE(flush(*backend).first);
    const json event = bodyOf(delegate_->requests()[0])["events"][0];
    EXPECT_EQ(event["Opt"], 0);
    EXPECT_EQ(event["SamplingThreshold"], 1.0);
    // -1 stands for a setting the entry does not give; the sampling threshold below uses it the
    // same way.
    EXPECT_EQ(event["OverrideSampling"], -1);
    EXPECT_EQ(event["Batch"], 1);
    EXPECT_EQ(event["StorebagVersion"], "3.2.1");

    // When user info is not required, no entry is matched for sampling, so the threshold is
    // reported as -1 although the entry says 1.0.
    auto unsampled = make(list({admittingEntry()}), Config{.requireUserInfo = false, .batch = false});
    unsampled->updateState();
    delegate_->clear();
    // Called directly because send() wraps its data in a dictionary, and this checks that a null
    // payload still produces the closing event.
    unsampled->sendMessageTimestampMethodRespCodeFlag(Value(), timeval{1700000080, 0}, 0, 1, 0);
    const json closing = bodyOf(delegate_->requests()[0])["events"][0];
    EXPECT_EQ(closing["SamplingThreshold"], -1);
    EXPECT_EQ(closing["Batch"], 0);
}

TEST_F(HTTPSPostBackendTest, TheRequestCarriesItsHeadersInOrderWithTheDigest) {
    auto backend = enabled(Config{.batch = false});
    const Bytes key = {'k', 'e', 'y', '1'};
    backend->setDigestKey(key);
    // 400 equal bytes make sure that gzip shrinks the body, which is needed for the
    // Content-Encoding header in the expected list.
    send(*backend, 5, 2, dict({{"padding", Value(std::string(400, 'a'))}}));
    ASSERT_EQ(delegate_->requests().size(), 1u);
    // Kept in a local so that the reference taken to its first element has an owner for the rest
    // of the test.
    const auto requests = delegate_->requests();
    const auto &request = requests[0];
    EXPECT_EQ(request.HTTPMethod(), "POST");
    EXPECT_TRUE(request.allowsCellularAccess());
    std::vector<std::string> names;
    for (const auto &[name, value] : request.allHTTPHeaderFields().fields()) names.push_back(name);
    // The order is compared, not just the set. The digest comes last because it covers the final
    // body, so length and encoding are already known.
    const std::vector<std::string> expected = {"X-RTC-Client-Name", "X-RTC-Service-Name", "User-Agent",
                                               "X-RTC-Client-Version", "X-RTC-Sender", "X-RTC-Event-Map", "Accept",
                                               "Content-Type", "Content-Length", "Content-Encoding", "X-RTC-DIGEST"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(request.valueForHTTPHeaderField("X-RTC-Client-Name"), "com.ovrin.calls");
    EXPECT_EQ(request.valueForHTTPHeaderField("User-Agent"), "RTCReporting/9.0 (Wrist3,1; 5.1)");
    EXPECT_EQ(request.valueForHTTPHeaderField("X-RTC-Client-Version"), "3");
    EXPECT_EQ(request.valueForHTTPHeaderField("X-RTC-Sender"), clientTypeLabel(7));
    const Bytes body = *request.HTTPBody();
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), std::to_string(body.size()));
    // Computed over the bytes as sent, after compression. A digest of the plain JSON would not
    // match.
    const Bytes mac = platform::crypto::hmac(platform::crypto::DigestAlgorithm::kSHA1, key, body);
    const std::string hex = platform::crypto::hex(mac);
    // A SHA-1 digest has 20 bytes, or 40 hex digits, written as five groups of eight between angle
    // brackets.
    const std::string digest = "<" + hex.substr(0, 8) + " " + hex.substr(8, 8) + " " + hex.substr(16, 8) + " " +
                               hex.substr(24, 8) + " " + hex.substr(32, 8) + ">";
    EXPECT_EQ(request.valueForHTTPHeaderField("X-RTC-DIGEST"), digest);

    // The key is still set, so the missing header is due to the algorithm alone.
    backend->setDigestAlgorithm(1);
    send(*backend, 5, 2);
    EXPECT_FALSE(delegate_->requests().back().valueForHTTPHeaderField("X-RTC-DIGEST")) << "only HMAC-SHA1 is sent";
}

TEST_F(HTTPSPostBackendTest, ABodyThatGzipDoesNotShrinkGoesPlain) {
    auto backend = enabled();
    // The gzip header and trailer alone take 18 bytes, so these 12 cannot get smaller.
    const Bytes noise = {0x9f, 0x3c, 0x11, 0xe2, 0x40, 0x7a, 0xd5, 0x08, 0x66, 0xb1, 0x2e, 0xc9};
    // Posts raw bytes without building an event, so the body can be compared byte for byte. A
    // missing method, a missing status and a null completion are all accepted.
    backend->postJSONMessageWithFlagMethodResponseCodeCompletion(noise, 0, std::nullopt, std::nullopt, nullptr);
    ASSERT_EQ(delegate_->requests().size(), 1u);
    const auto requests = delegate_->requests();
    const auto &request = requests[0];
    EXPECT_EQ(*request.HTTPBody(), noise);
    EXPECT_FALSE(request.valueForHTTPHeaderField("Content-Encoding"));
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), "12");
}

TEST_F(HTTPSPostBackendTest, PlainHTTPBecomesHTTPSOffInternalBuilds) {
    Value entry = admittingEntry();
    // The scheme is in capitals to show that it is recognized in any case. It becomes https on
    // ordinary builds, and on internal ones it stays plain HTTP, in lower case.
    entry.set("post_url", Value("HTTP://reports.example/post"));
    entry.remove("realtime_post_url");
    for (bool internal : {false, true}) {
        auto backend = make(list({entry}), Config{.batch = false, .internal = internal});
        backend->updateState();
        delegate_->clear();
        send(*backend, 5, 2);
        ASSERT_EQ(delegate_->requests().size(), 1u);
        const auto requests = delegate_->requests();
    const auto &request = requests[0];
        EXPECT_EQ(request.url().absoluteString(),
                  internal ? "http://reports.example/post" : "https://reports.example/post")
            << internal;
        EXPECT_EQ(request.valueForHTTPHeaderField("X-RTC-Internal-Build").has_value(), internal);
    }
    // updateState() is not called, so no entry has supplied a URL. The post must then report an
    // error through the completion instead of sending.
    auto unset = make(list({admittingEntry()}), Config{.requireUserInfo = false});
    std::optional<Error> error;
    unset->postJSONMessageWithFlagMethodResponseCodeCompletion(
        Bytes{'{', '}'}, 0, std::nullopt, std::nullopt,
        [&](std::optional<std::string>, std::optional<Error> e) { error = e; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "postURL is nil");
}

TEST_F(HTTPSPostBackendTest, CellularIsRefusedForWiFiOnlyClientsAndHaptics) {
    Value haptics = admittingEntry();
    // This entry has no use_wifi_only, so the refusal has to follow from the client and service
    // names. The user info spells them in another case and writes the service out in full.
    haptics.set("client", Value("com.ovrin.tremolux"));
    haptics.set("service", Value("hap"));
    Value wifi = admittingEntry();
    wifi.set("use_wifi_only", Value(int64_t{1}));
    const std::pair<Value, Value> cases[] = {{haptics, userInfo("COM.OVRIN.TREMOLUX", "Haptics")},
                                             {wifi, userInfo()}};
    for (const auto &[entry, user] : cases) {
        auto backend = make(list({entry}), Config{.user = user, .batch = false});
        backend->updateState();
        delegate_->clear();
        send(*backend, 5, 2);
        ASSERT_EQ(delegate_->requests().size(), 1u);
        EXPECT_FALSE(delegate_->requests()[0].allowsCellularAccess());
    }
}

TEST_F(HTTPSPostBackendTest, AServerErrorDisablesTheBackend) {
    platform::log::MemorySink sink;
    auto backend = enabled();
    send(*backend, 5, 2);
    // The reply must be chosen before the flush that receives it. A 404 leaves the backend enabled
    // and gives no error, while the 503 below shuts it down.
    delegate_->setStatus(404);
    auto [text, error] = flush(*backend);
    EXPECT_FALSE(error);
    EXPECT_EQ(backend->state(), RTCReportingBackendStateEnabled);
    // The first flush emptied the batch, so another event is needed for there to be anything to
    // post.
    send(*backend, 5, 2);
    delegate_->setStatus(503);
    std::tie(text, error) = flush(*backend);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 503);
    EXPECT_EQ(error->localizedDescription(), "backend httppost disabled by server 503 return code");
    EXPECT_TRUE(text) << "the pretty text goes with the error";
    EXPECT_EQ(backend->state(), RTCReportingBackendStateDisabled);
    EXPECT_TRUE(sink.contains("postJSONMessage: backend httppost disabled by server 503 return code"));
    // Once disabled by the server, the backend builds no further messages.
    EXPECT_FALSE(send(*backend, 5, 2));
}

TEST_F(HTTPSPostBackendTest, FiltersRemoveOrDigestFieldsByMethodAndStatus) {
    Value entry = admittingEntry();
    // The filter key is in capitals while the field is not, so keys match without regard to case.
    // The carrier comes from the user info, which shows that filters run on the merged event and
    // not only on the client data.
    entry.set("filters", list({dict({{"key", Value("CARRIER")}, {"action", Value("sha256")}}),
                               dict({{"key", Value("codec")}, {"action", Value("remove")}, {"method", Value(int64_t{5})},
                                     {"status", Value(int64_t{2})}}),
                               dict({{"key", Value("rate")}, {"action", Value("sha256")}})}));
    auto backend = make(list({entry}), Config{.batch = false});
    backend->updateState();
    send(*backend, 5, 2, dict({{"codec", Value("opus")}, {"rate", Value(int64_t{48})}}));
    // The same field with status 3 falls outside the filter for method 5 and status 2, so it must
    // survive.
    send(*backend, 5, 3, dict({{"codec", Value("opus")}}));
    ASSERT_EQ(delegate_->requests().size(), 2u);
    const json first = bodyOf(delegate_->requests()[0])["events"][0];
    EXPECT_FALSE(first.contains("codec"));
    EXPECT_EQ(first["carrier"], RTCReportingBackend::convertIntoSHA256("Tel"));
    // The number 48 is turned into text and digested: SHA-256 gives 32 bytes, or 64 hex digits.
    EXPECT_EQ(first["rate"].get<std::string>().size(), 64u);
    EXPECT_EQ(bodyOf(delegate_->requests()[1])["events"][0]["codec"], "opus");
}

TEST_F(HTTPSPostBackendTest, ACorrelatedSessionIDReachesTheBatchedEvents) {
    // Type 5 is needed because its events report the combined session ID; type 7 would show the
    // number.
    auto backend = enabled(Config{.clientType = 5});
    send(*backend, 5, 2);
    send(*backend, 5, 2);
    // The ID arrives after both events were batched, so the backend has to rewrite _sessionID in
    // events it already holds.
    backend->setCorrelatedSessionID("parent.child");
    for (const auto &event : backend->batchedEvents()) EXPECT_EQ(*event.get("_sessionID"), Value("parent.child"));
    EXPECT_EQ(backend->combinedSessionIDString(), "parent.child");
}

TEST_F(HTTPSPostBackendTest, PrettyTextIsLoggedOnlyUnderConsentOrTheDevelopersSwitch) {
    Value overriding = admittingEntry();
    overriding.set("override_dnu", Value(int64_t{1}));
    platform::managedconfig::setBoolValueForSetting(platform::managedconfig::MCFeatureDiagnosticSubmissionAllowed,
                                                    false);
    auto backend = make(list({overriding}), Config{.batch = false});
    backend->updateState();
    // The override lets the event be posted, but it does not permit showing its text, so the
    // result is empty although a request went out.
    EXPECT_FALSE(send(*backend, 5, 2)) << "consent overridden: nothing for the message log";
    EXPECT_EQ(bodyOf(delegate_->requests()[0])["clientId"], rtc::getPersistentIdentifierForDNU(false));

    // The preference alone is not enough: of the environments tried below, 1 and 2 let the text
    // through and 4 does not.
    platform::prefs::setValue(kReportingPreferenceDomain, "forceEventLogging", Value(true));
    platform::prefs::synchronize(kReportingPreferenceDomain);
    for (auto [environment, logs] : {std::pair{int64_t{1}, true}, std::pair{int64_t{2}, true},
                                     std::pair{int64_t{4}, false}}) {
        auto forced = make(list({overriding}), Config{.batch = false});
        forced->setEnvironmentTypeForTesting(environment);
        forced->updateState();
        EXPECT_EQ(send(*forced, 5, 2).has_value(), logs) << environment;
    }
}

// The client identifier a post carries follows the consent mode the entry
// left the backend in; the client's own identifier, when asked for, wins.
TEST_F(HTTPSPostBackendTest, ThePostsClientIdFollowsTheConsentMode) {
    enum class Id { Respect, Override, Custom };
    struct Case {
        bool consented;
        bool overrideDnu;
        bool custom;
        int32_t dnuType;
        Id expected;
    };
    const std::string respect = rtc::getPersistentIdentifierForDNU(true);
    const std::string override = rtc::getPersistentIdentifierForDNU(false);
    const std::string client = "com.ovrin.calls", service = "voice";
    // The identifier depends on client and service, so these names have to be the ones the default
    // user info carries.
    const std::string custom = getPersistentIdentifierForCustomClientIDSuffix(&client, &service);
    // If two of the identifiers were equal, the comparisons in the loop could pass with the wrong
    // one.
    ASSERT_NE(respect, override);
    ASSERT_NE(custom, respect);
    ASSERT_NE(custom, override);
    // The rows pair each consent mode that leaves the backend enabled with and without a custom
    // identifier. No consent and no override is left out, since that backend is disabled and posts
    // nothing. Type 2 still uses the override identifier, although consent was given.
    for (const Case &c : {Case{true, false, false, 0, Id::Respect}, Case{false, true, false, 1, Id::Override},
                          Case{true, true, false, 2, Id::Override}, Case{true, false, true, 0, Id::Custom},
                          Case{false, true, true, 1, Id::Custom}, Case{true, true, true, 2, Id::Custom}}) {
        SCOPED_TRACE(::testing::Message() << "consented " << c.consented << ", override_dnu " << c.overrideDnu
                                          << ", custom_clientId " << c.custom);
        // Has to come before make(), so that the new backend sees this row's consent.
        platform::managedconfig::setBoolValueForSetting(
            platform::managedconfig::MCFeatureDiagnosticSubmissionAllowed, c.consented);
        Value entry = admittingEntry();
        if (c.overrideDnu) entry.set("override_dnu", Value(int64_t{1}));
        // The value is 0 and the custom identifier is still expected: it is the presence of the
        // key that asks for it.
        if (c.custom) entry.set("custom_clientId", Value(int64_t{0}));
        auto backend = make(list({entry}), Config{.batch = false});
        backend->updateState();
        ASSERT_EQ(backend->state(), RTCReportingBackendStateEnabled);
        EXPECT_EQ(backend->dnuType(), c.dnuType);
        delegate_->clear();
        send(*backend, 5, 2);
        ASSERT_EQ(delegate_->requests().size(), 1u);
        const std::string &expected =
            c.expected == Id::Respect ? respect : c.expected == Id::Override ? override : custom;
        EXPECT_EQ(bodyOf(delegate_->requests()[0])["clientId"], expected);
    }
}

TEST_F(HTTPSPostBackendTest, TheDeviceIdentifierIsTheClientIdOnlyOnInternalBuildsThatAskForIt) {
    Value entry = admittingEntry();
    // The entry asks for the device identifier in both rounds, so the build alone decides the
    // outcome.
    entry.set("extras_on_internal", Value(int64_t{1}));
    for (bool internal : {false, true}) {
        auto backend = make(list({entry}), Config{.batch = false, .internal = internal});
        backend->updateState();
        delegate_->clear();
        send(*backend, 5, 2);
        // Compares two booleans: the identifier must equal the device's on the internal build and
        // must differ from it on the other.
        EXPECT_EQ(bodyOf(delegate_->requests()[0])["clientId"] == kUdid, internal);
    }
}

}  // namespace
}  // namespace diagnostics
