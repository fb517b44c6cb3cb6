// chatfetchagent's code in one process: the loader's options against a
// loopback HTTP server, the relay-host trust check, the timing metrics, the
// mock store and the service's replies over IPC.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include "messaging/chatfetch/chat_fetch_agent.h"
#include "messaging/chatfetch/mock_response_manager.h"
#include "messaging/chatfetch/owd_logging.h"
#include "messaging/chatfetch/remote_agent_url_loader.h"
#include "platform/analytics/analytics.h"
#include "platform/analytics/telemetry.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/remoteurl/remote_url_connection.h"
#include "platform/remoteurl/remote_url_format.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/urlload/archived_objects.h"
#include "platform/urlload/errors.h"
#include "platform/urlload/session.h"
#include "platform/value/plist.h"
#include "tests/support/captured_stderr.h"
#include "tests/support/http_test_server.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_support.h"

using namespace messaging;
using namespace std::chrono_literals;
namespace remoteurl = platform::remoteurl;
namespace urlload = platform::urlload;
namespace authorities = platform::trust::testing;
using corvel::testing::HttpAnswer;
using corvel::testing::HttpTestServer;
using platform::Bytes;
using platform::Value;

namespace {

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Text that does not parse becomes a default URL instead of stopping the test, so a mistyped
// address shows up later, as a load or comparison that goes wrong.
urlload::URL urlOf(std::string_view text) { return urlload::URL::fromString(text).value_or(urlload::URL()); }

using corvel::testing::CapturedStderr;

// Where each text is found in `text`, one after the other; npos from the
// first one missing or out of order on.
std::vector<size_t> positionsInOrder(const std::string &text, const std::vector<std::string> &wanted) {
    std::vector<size_t> at;
    size_t from = 0;
    for (const auto &w : wanted) {
        // The search for each text starts where the last one was found, not past its end, so
        // overlapping texts both count. In "ab", looking for "b" and then "a" gives 1 and npos.
        // Once npos is reached it is carried along, so one missing text marks itself and those
        // wanted after it.
        from = from == std::string::npos ? from : text.find(w, from);
        at.push_back(from);
    }
    return at;
}

using corvel::testing::runMainUntil;

// Writes the mock switch to the same property list that IMMockResponsesEnabled reads. An ASSERT
// inside a helper returns from the helper alone: the test carries on after a failed write, though
// it is marked as failed.
void setMocksEnabled(bool on) {
    // The path is resolved anew at each call, so it falls under whichever data root is in force at
    // that moment. MockSettingFollowsTheDataRoot relies on this to write the switch for two roots
    // in turn.
    const std::string path = platform::paths::resolve(std::string("/var/mobile/Library/Preferences/") +
                                                      kIMMockResponseSettingDomain + ".plist");
    // A new data root need not have the preferences folder yet, so it is made before the file is
    // written. Cutting the path at its last slash leaves the folder.
    platform::paths::makeDirectories(path.substr(0, path.rfind('/')));
    ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value::Dictionary{{kIMMockResponseSettingKey, Value(on)}},
                                                     platform::plist::Format::Xml));
}

// Client and service share this one process, so the program granted entitlements is the test
// binary itself, found by its real path. Grants are written to a policy under the temporary root,
// and a later call puts its own set in place of the earlier one: a test that needs two
// entitlements has to pass both together.
void grantSelf(Value::Dictionary entitlements) {
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(corvel::testing::processTempRoot(), {{self, entitlements}}));
}

// Shared ground for the loader tests: a data root for testing, a loopback server that answers
// "hello" at /body, and known values in the connection cache limits. Those limits and the mock
// switch live outside the fixture object, so TearDown has to put them back by hand or the next
// test in the process would start with them.
class ChatFetchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        corvel::testing::processTempRoot();
        platform::paths::makeDirectories(platform::paths::resolve(kIMMockResponseStoreFolder));
        server_.route("/body", HttpAnswer::text(200, "hello"));
        // 7777 is a marker that no load in these tests asks for. A limit that still reads 7777
        // after a load was left alone by it; another value shows that the load set it.
        for (auto kind : {urlload::ConnectionCacheLimit::MaximumConnections,
                          urlload::ConnectionCacheLimit::KeepAliveIdleWiFiMillis,
                          urlload::ConnectionCacheLimit::KeepAliveIdleCellularMillis})
            urlload::setConnectionCacheLimit(kind, 7777);
    }
    void TearDown() override {
        for (auto kind : {urlload::ConnectionCacheLimit::MaximumConnections,
                          urlload::ConnectionCacheLimit::KeepAliveIdleWiFiMillis,
                          urlload::ConnectionCacheLimit::KeepAliveIdleCellularMillis})
            urlload::setConnectionCacheLimit(kind, 0);
        // The switch is a file and outlives the fixture. MockSettingFollowsTheDataRoot, for one,
        // ends with mocks on, and later fetches would then look for a stored mock before
        // answering.
        setMocksEnabled(false);
    }

    // Loads through a loader on the main queue and waits for its completion.
    struct Outcome {
        std::optional<urlload::URLResponse> response;
        // A load that fails before any response reports status 0, so -1 is kept for a completion
        // that did not run at all.
        int64_t status = -1;
        std::optional<Bytes> data;
        std::optional<platform::Error> error;
        urlload::URLRequest request;
    };
    // Runs one load from start to end and returns what its completion was given. No queue is
    // passed, so the completion comes on the main queue and the wait below has to turn the main
    // loop for it to arrive. The local loader pointer keeps the loader alive until the function
    // returns.
    Outcome load(const std::string &url, const remoteurl::IMRemoteURLOptions &options) {
        // The result slot is shared with the completion. If the wait gives up and this function
        // returns, a completion that comes late still writes to live memory and not to a stack
        // frame that has gone.
        auto done = std::make_shared<std::optional<Outcome>>();
        auto loader = IMRemoteAgentURLLoader::create(
            urlload::URLRequest(urlOf(url)),
            [done](const urlload::URLRequest &request, const std::optional<urlload::URLResponse> &response,
                   int64_t status, const std::optional<Bytes> &data, const std::optional<platform::Error> &error) {
                *done = Outcome{response, status, data, error, request};
            });
        loader->options() = options;
        loader->load();
        // EXPECT is used here because ASSERT returns without a value, which a function returning
        // an Outcome does not allow. After a timeout the caller gets an empty Outcome with status
        // -1, and its own checks fail too.
        EXPECT_TRUE(runMainUntil([&] { return done->has_value(); }));
        return done->value_or(Outcome{});
    }

    // A fixture object is built for each test, so the recorded requests start from nothing. The
    // checks that a path was asked for 0 times or once depend on that.
    HttpTestServer server_;
};

TEST_F(ChatFetchTest, OnlyARequestLoadsWithEveryOptionOff) {
    // The one byte under "request" is not meant to be decoded, as fromMessage is used here just
    // for the options. No option has a key in this message, so each flag must read as off and each
    // number as 0.
    const auto o = remoteurl::IMRemoteURLOptions::fromMessage(Value::Dictionary{{"request", Value(Bytes{1})}});
    EXPECT_FALSE(o.forceCellularIfPossible || o.alwaysForceCellular || o.requireRLYHost || o.shouldUsePipelining ||
                 o.disableKeepAlive);
    EXPECT_EQ(o.concurrentConnections, 0);
    EXPECT_EQ(o.keepAliveWifi, 0);
    EXPECT_EQ(o.keepAliveCell, 0);
    EXPECT_TRUE(o.bundleIdentifierForDataUsage.empty());

    const Outcome outcome = load(server_.url("/body"), o);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.data, bytes("hello"));
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(outcome.request.boundInterfaceIdentifier().empty());
    EXPECT_EQ(server_.requests().back().header("connection"), "") << "keep-alive is left on";
    // Zeros in the three numeric options must not be written through as limits: the marker from
    // SetUp is still there after the load.
    EXPECT_EQ(urlload::connectionCacheLimit(urlload::ConnectionCacheLimit::MaximumConnections), 7777);
}

// The lines told as a load finishes are out by the time its completion
// runs (before it answers anyone).
TEST_F(ChatFetchTest, FinishedLoadLinesAreOutWhenTheCompletionRuns) {
    // Capturing has to begin before the loader is made, because the first line looked for is
    // written by create().
    CapturedStderr captured;
    auto done = std::make_shared<std::string>();
    auto loader = IMRemoteAgentURLLoader::create(
        urlload::URLRequest(urlOf(server_.url("/body"))),
        [&captured, done](const urlload::URLRequest &, const std::optional<urlload::URLResponse> &, int64_t,
                          const std::optional<Bytes> &, const std::optional<platform::Error> &) {
            *done = captured.text();
        });
    loader->load();
    ASSERT_TRUE(runMainUntil([&] { return !done->empty(); }));
    for (size_t at : positionsInOrder(*done, {"Creating loader with request", "Connection finished loading request",
                                              "Sending callback with result code: 200"}))
        EXPECT_NE(at, std::string::npos) << *done;
}

// Each row asks for three limits and names what must be in force after the load. The accepted
// ranges are open at both ends: 1 to 49 connections, and 1 to 599999 milliseconds for either idle
// time. So 49 is taken over while 50, 0, -1, 600000 and 600001 leave the 7777 from SetUp in place.
TEST_F(ChatFetchTest, ConnectionLimitsApplyOnlyInsideTheirRanges) {
    struct Row {
        int32_t connections, wifi, cell;
        int64_t expectConnections, expectWifi, expectCell;
    };
    const Row rows[] = {
        {49, 599999, 1, 49, 599999, 1},
        {50, 600000, 0, 7777, 7777, 7777},
        {0, -1, 600001, 7777, 7777, 7777},
        {1, 1, 599999, 1, 1, 599999},
    };
    for (const Row &row : rows) {
        // Puts the three limits back to 7777 before each row. Without this the second row, whose
        // values are all refused, would find 49, 599999 and 1 left over from the first and fail.
        SetUp();
        remoteurl::IMRemoteURLOptions o;
        o.concurrentConnections = row.connections;
        o.keepAliveWifi = row.wifi;
        o.keepAliveCell = row.cell;
        o.disableKeepAlive = true;
        o.shouldUsePipelining = true;
        const Outcome outcome = load(server_.url("/body"), o);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(urlload::connectionCacheLimit(urlload::ConnectionCacheLimit::MaximumConnections), row.expectConnections)
            << row.connections;
        EXPECT_EQ(urlload::connectionCacheLimit(urlload::ConnectionCacheLimit::KeepAliveIdleWiFiMillis), row.expectWifi)
            << row.wifi;
        EXPECT_EQ(urlload::connectionCacheLimit(urlload::ConnectionCacheLimit::KeepAliveIdleCellularMillis),
                  row.expectCell)
            << row.cell;
        // Two more options are followed to where they take effect: the disabled keep-alive is seen
        // in the header the server received, the pipelining in the request as the loader changed
        // it.
        EXPECT_EQ(server_.requests().back().header("connection"), "close");
        EXPECT_TRUE(outcome.request.HTTPShouldUsePipelining());
    }
}

TEST_F(ChatFetchTest, CellularBindingFollowsTheOptionsAndTheDataConnection) {
    platform::log::MemorySink sink;
    // The data connection is not published up here: forced cellular binds
    // anyway, cellular-if-possible does not.
    for (bool always : {true, false}) {
        // No completion is given, since nothing here waits for an end. The loader has to put up
        // with that through load() and cancel().
        auto loader = IMRemoteAgentURLLoader::create(urlload::URLRequest(urlOf(server_.url("/body"))), nullptr);
        loader->options().alwaysForceCellular = always;
        loader->options().forceCellularIfPossible = !always;
        loader->load();
        // Read straight after load(), with no turn of the main loop between: the interface is
        // chosen and written into the request inside load() itself. Forced cellular gives
        // "pdp_ip0", cellular-if-possible gives an empty name.
        EXPECT_EQ(loader->request().boundInterfaceIdentifier(), always ? "pdp_ip0" : "") << always;
        loader->cancel();
        // cancel() drops the connection at once, and isLoading() is nothing more than whether a
        // connection is held.
        EXPECT_FALSE(loader->isLoading());
    }
    EXPECT_TRUE(sink.contains("This request must use cellular, Forcing the connection to use Cellular"));
    EXPECT_TRUE(sink.contains("  => Data connection isn't active"));
}

TEST_F(ChatFetchTest, LoadThatFailsBeforeAnyResponse) {
    std::string url;
    {
        HttpTestServer closed;  // its port is shut once it goes
        url = closed.url("/gone");
    }
    const Outcome outcome = load(url, {});
    // Status 0 shows that the completion did run, as an Outcome that was not filled in would say
    // -1. With no response to take a code from, the loader reports its starting value.
    EXPECT_EQ(outcome.status, 0);
    EXPECT_FALSE(outcome.response);
    ASSERT_TRUE(outcome.error);
}

// The response's Content-Length is only the server's word: the body is what
// came, no more memory is held for a larger claim, and a response without a
// body answers none; alike whether the pieces are lent or handed over.
TEST_F(ChatFetchTest, TheBodyIsWhatCameWhateverLengthTheResponseClaims) {
    struct Row {
        const char *name;
        std::optional<std::string> contentLength;
        std::vector<std::string> chunks;
        // None here means that the completion is given no data at all, which is not the same as a
        // body of zero bytes.
        std::optional<Bytes> expected;
    };
    // The pieces alone decide the result. A claim of 100 with "abc" gives 3 bytes, and a claim of
    // 2 with "abc" and "def" gives all 6. The huge claim would make a loader fail that set aside
    // memory on the header's word.
    const Row rows[] = {
        {"as announced", "10", {"hello", "world"}, bytes("helloworld")},
        {"as announced, in one piece", "5", {"hello"}, bytes("hello")},
        {"no length", std::nullopt, {"hel", "lo"}, bytes("hello")},
        {"shorter than claimed", "100", {"abc"}, bytes("abc")},
        {"longer than claimed", "2", {"abc", "def"}, bytes("abcdef")},
        {"a claim beyond any memory", "900000000000000000", {"tiny"}, bytes("tiny")},
        {"announced but no body", "10", {}, std::nullopt},
    };
    // This connection is not loaded. It is there to be passed to the delegate methods, which the
    // test calls itself in the order a real load would: response, pieces, finish. That gives exact
    // control over headers and pieces, which a real server would not.
    auto connection = urlload::URLConnection::create(urlload::URLRequest(), nullptr, false, 0, false, Value());
    for (const bool handedOver : {false, true}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(handedOver ? "handed over" : "lent");
            // The outer optional tells whether the completion ran, the inner one whether it was
            // given a body. With a single optional, the row without a body could not be told from
            // a completion that was not called.
            std::optional<std::optional<Bytes>> got;
            auto loader = IMRemoteAgentURLLoader::create(
                urlload::URLRequest(urlOf("http://example.test/x")),
                [&got](const urlload::URLRequest &, const std::optional<urlload::URLResponse> &, int64_t,
                       std::optional<Bytes> data, const std::optional<platform::Error> &) { got = std::move(data); });
            urlload::HTTPHeaderFields headers;
            if (row.contentLength) headers.set("Content-Length", *row.contentLength);
            loader->connectionDidReceiveResponse(
                *connection, urlload::URLResponse(urlOf("http://example.test/x"), 200, "HTTP/1.1", headers));
            for (const auto &chunk : row.chunks) {
                // A piece handed over comes by value and may be taken as it is, while a lent one
                // is a const reference that the loader must copy from. The two ways into the same
                // buffer have to give the same body.
                if (handedOver) loader->connectionDidReceiveOwnData(*connection, bytes(chunk));
                else loader->connectionDidReceiveData(*connection, bytes(chunk));
            }
            loader->connectionDidFinishLoading(*connection);
            // Checked without turning the main loop: called from the main thread,
            // connectionDidFinishLoading runs the completion before it returns.
            ASSERT_TRUE(got) << row.name;
            EXPECT_EQ(*got, row.expected) << row.name;
        }
    }
}

// Each response is told as it comes, before the body and the completion,
// and it is the one the completion gets.
TEST_F(ChatFetchTest, TheResponseIsToldBeforeItsBody) {
    std::vector<std::string> order;
    std::optional<urlload::URLResponse> told, completed;
    auto loader = IMRemoteAgentURLLoader::create(
        urlload::URLRequest(urlOf(server_.url("/body"))),
        [&](const urlload::URLRequest &, const std::optional<urlload::URLResponse> &response, int64_t,
            std::optional<Bytes> data, const std::optional<platform::Error> &) {
            order.push_back(data ? "completion with body" : "completion");
            completed = response;
        });
    loader->setResponseHandler([&](const urlload::URLResponse &response) {
        order.push_back("response");
        told = response;
    });
    loader->load();
    // The wait ends when the completion has stored a response, which it does after noting its
    // place in the order. A completion without a response would leave this empty, and the wait
    // would fail.
    ASSERT_TRUE(runMainUntil([&] { return completed.has_value(); }));
    EXPECT_EQ(order, (std::vector<std::string>{"response", "completion with body"}));
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, *completed);
    EXPECT_EQ(told->statusCode(), 200);
}

// An archive made ahead is the reply's only while it is of the response
// answered; one of another response (a mock's, say) gives way to the
// answered response's own archive.
TEST_F(ChatFetchTest, AReplyTakesAnArchiveMadeAheadOnlyForItsResponse) {
    // The two responses differ in their status code alone, so a match made by URL would wrongly
    // accept the archive of one for the other.
    const urlload::URLResponse real(urlOf("http://example.test/x"), 200, "HTTP/1.1", {});
    const urlload::URLResponse other(urlOf("http://example.test/x"), 201, "HTTP/1.1", {});
    const Bytes madeAhead = *urlload::archiveURLResponse(real);
    struct Row {
        const char *name;
        std::optional<urlload::URLResponse> answered;
        std::optional<urlload::URLResponse> archivedFor;
        int expectedStatus;  // of the reply's response; 0 for none
        bool takesMadeAhead;
    };
    // In the second row the result answers with 201 while the archive was made for 200, so the
    // reply must carry a newly made archive of the 201. In the last row an archive is at hand but
    // no response is answered, and the reply must not gain one from it.
    const Row rows[] = {
        {"same response", real, real, 200, true},
        {"another response", other, real, 201, false},
        {"none made ahead", real, std::nullopt, 200, false},
        {"no response answered", std::nullopt, real, 0, false},
    };
    for (const Row &row : rows) {
        // writeTo is called both on a result that is kept and on one that is given up, and the
        // choice of archive must come out the same for both.
        for (const bool moved : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (moved ? ", moved" : ", copied"));
            remoteurl::IMRemoteURLResult result;
            result.response = row.answered;
            // 7 is the status code of neither response, so reading it back proves that the code
            // travels in a field of its own and is not derived from the archived response.
            result.statusCode = 7;
            result.data = bytes("body");
            // A marker where the made-ahead bytes would go shows they were taken.
            Bytes marker = madeAhead;
            // The extra byte sets the marker apart from an archive writeTo makes itself. In the
            // row with none made ahead, a fresh archive of the same response could equal the
            // original bytes, but it cannot equal these.
            marker.push_back(0);
            if (row.archivedFor)
                result.archivedResponse = remoteurl::IMRemoteURLArchivedResponse{*row.archivedFor, marker};
            Value reply = Value::dictionary();
            if (moved) std::move(result).writeTo(reply);
            else result.writeTo(reply);
            const Value *archived = reply.get(remoteurl::kIMRemoteURLResponseKey);
            if (!row.expectedStatus) {
                EXPECT_FALSE(archived);
                continue;
            }
            ASSERT_TRUE(archived && archived->isData());
            EXPECT_EQ(*archived->asData() == marker, row.takesMadeAhead);
            // Read from a reply kept, and from one handed over.
            const auto read = moved ? remoteurl::IMRemoteURLResult::fromReply(Value(reply))
                                    : remoteurl::IMRemoteURLResult::fromReply(reply);
            EXPECT_EQ(read.data, bytes("body"));
            EXPECT_EQ(read.statusCode, 7);
            // The marker ends in a stray byte, so reading a response back from it would prove
            // nothing. The response is compared just where the reply made its own archive.
            if (!row.takesMadeAhead) {
                ASSERT_TRUE(read.response);
                EXPECT_EQ(read.response->statusCode(), row.expectedStatus);
                EXPECT_EQ(*read.response, *row.answered);
            }
        }
    }
}

TEST_F(ChatFetchTest, RelayHostTrustCheck) {
    using urlload::URLSessionAuthChallengeDisposition;
    // The relay check looks for its anchors in a folder of its own. With this root installed
    // there, the "server" chain passes the check and the "unknown-server" chain further down does
    // not.
    ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kRelayServerAnchorsFolder));
    platform::log::MemorySink sink;
    auto loader = IMRemoteAgentURLLoader::create(urlload::URLRequest(urlOf("https://localhost/x")), nullptr);
    auto connection = urlload::URLConnection::create(urlload::URLRequest(), nullptr, false, 0, false, Value());
    urlload::URLAuthenticationChallenge challenge;
    challenge.protectionSpace = {"", "localhost", "https", urlload::NSURLAuthenticationMethodServerTrust};
    challenge.serverTrust = authorities::authorityChain("server");
    challenge.proposedCredential = urlload::URLCredential{"someone", "hunter2"};

    // Off: default handling, whatever the chain.
    EXPECT_EQ(loader->connectionWillSendRequestForAuthenticationChallenge(*connection, challenge),
              URLSessionAuthChallengeDisposition::PerformDefaultHandling);
    EXPECT_TRUE(sink.contains("We do not require RLY host, allowing through"));
    EXPECT_TRUE(sink.contains("someone"));
    EXPECT_FALSE(sink.contains("hunter2")) << "the proposed credential's password is never logged";

    // The check is fixed when the load starts.
    loader->options().requireRLYHost = true;
    // Setting the option is not enough: load() copies it, and the host, into the fields that the
    // challenge method reads. The load itself is of no interest and is cancelled at once; the
    // copied values outlast cancel(), as the next call shows.
    loader->load();
    loader->cancel();
    EXPECT_EQ(loader->connectionWillSendRequestForAuthenticationChallenge(*connection, challenge),
              URLSessionAuthChallengeDisposition::UseCredential);
    EXPECT_TRUE(sink.contains("Server trust validation succeeded"));

    // With the check on, challenges of other kinds still go to default handling. The copies keep
    // the valid chain, so it is the authentication method alone that changes the outcome.
    for (const char *method : {urlload::NSURLAuthenticationMethodHTTPBasic, urlload::NSURLAuthenticationMethodClientCertificate}) {
        auto other = challenge;
        other.protectionSpace.authenticationMethod = method;
        EXPECT_EQ(loader->connectionWillSendRequestForAuthenticationChallenge(*connection, other),
                  URLSessionAuthChallengeDisposition::PerformDefaultHandling)
            << method;
    }
    auto untrusted = challenge;
    untrusted.serverTrust = authorities::authorityChain("unknown-server");
    // A chain that fails must end in a cancelled challenge. Default handling would pass the
    // decision to the platform's own check, and the relay requirement would be lost.
    EXPECT_EQ(loader->connectionWillSendRequestForAuthenticationChallenge(*connection, untrusted),
              URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge);
    EXPECT_TRUE(sink.contains("Server trust validation failed"));

    // Covers the results from 0 to 7, so that a change which lets through a third value in that
    // range, or drops one of the two, is noticed.
    for (uint32_t result = 0; result <= 7; ++result)
        EXPECT_EQ(IMRemoteAgentURLLoaderAcceptsTrustResult(result), result == 1 || result == 4) << result;
}

TEST_F(ChatFetchTest, TimingRowsSkipUnusableMarks) {
    // Marks are in seconds and the fields in whole milliseconds: a fetch start of 100.25 and a
    // lookup start of 100.5 give 250. Two marks are unusable on purpose, the redirect start of 0
    // and the lookup end stored as text. The connection ends at 101.5, after the request starts at
    // 101.25, and 0.9 ms pass between the first and last byte of the response.
    const Value timing = Value::Dictionary{
        {"_kCFNTimingDataNavigationStart", Value(100.0)},  {"_kCFNTimingDataRedirectStart", Value(0.0)},
        {"_kCFNTimingDataFetchStart", Value(100.25)},      {"_kCFNTimingDataDomainLookupStart", Value(100.5)},
        {"_kCFNTimingDataDomainLookupEnd", Value("100.6")}, {"_kCFNTimingDataConnectStart", Value(101.0)},
        {"_kCFNTimingDataConnectEnd", Value(101.5)},       {"_kCFNTimingDataRequestStart", Value(101.25)},
        {"_kCFNTimingDataResponseStart", Value(102.0)},    {"_kCFNTimingDataResponseEnd", Value(102.0009)},
    };
    const Value::Dictionary fields = IMRemoteURLOWDLogging::_populateMetricWithTiming(timing);
    const std::map<std::string, uint64_t> expected = {
        {"fetchStartToDomainLookupStartMillis", 250},
        {"connectStartToConnectEndMillis", 500},
        {"connectEndToRequestStartMillis", 0},  // negative
        {"requestStartToResponseStartMillis", 750},
        {"responseStartToResponseEndMillis", 0},  // truncated
    };
    // The count matters as much as the values: a span with an unusable mark has to be left out,
    // not reported as 0. Zero is kept for spans whose marks are both usable but come out negative
    // or below one millisecond.
    EXPECT_EQ(fields.size(), expected.size());
    for (const auto &[field, millis] : expected) {
        auto it = fields.find(field);
        ASSERT_NE(it, fields.end()) << field;
        EXPECT_EQ(it->second.uintValue(), millis) << field;
    }

    // A failed load without an error object has no error code.
    auto &metrics = IMRemoteURLOWDLogging::sharedInstance();
    // Both stages are emptied before counting, the logger first because it feeds the analytics
    // behind it. Otherwise a failed load from an earlier test could arrive later and be counted
    // among the messages of this one.
    metrics.flush();  // what earlier loads submitted
    platform::analytics::flush();
    const size_t before = platform::analytics::metricMessages(OWDIMRemoteURLLoadFailed).size();
    metrics.submitTimingWithError(timing, std::nullopt);
    metrics.submitTimingWithError(timing, platform::Error("x", -1001));
    metrics.submitTiming(Value());  // no timing: nothing
    metrics.flush();
    platform::analytics::flush();
    auto messages = platform::analytics::metricMessages(OWDIMRemoteURLLoadFailed);
    // Two messages for three submissions: the empty timing adds none. The new ones start at index
    // "before", in the order they were submitted, so the one without an error comes first.
    ASSERT_EQ(messages.size(), before + 2);
    auto first = platform::plist::parse(messages[before]);
    auto second = platform::plist::parse(messages[before + 1]);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->contains("errorCode"));
    EXPECT_TRUE(first->contains("timestamp"));
    EXPECT_EQ(second->get("errorCode")->intValue(), -1001);
}

// Builds a mock whose response says 201, while the loopback server answers 200. A test can thus
// tell from the status code which of the two responses it was given.
remoteurl::IMMockURLResponse mockFor(const std::string &url, std::string id, std::string body,
                                     std::string keyPath = {}) {
    remoteurl::IMMockURLResponse mock;
    mock.setMockID(std::move(id));
    mock.setResponse(urlload::URLResponse(urlOf(url), 201, "HTTP/1.1", {}));
    mock.setData(bytes(body));
    mock.setRequestBodyKeyPath(std::move(keyPath));
    return mock;
}

// The setting is read at each answer: a file written true turns mocks on,
// false or gone turns them off again, whatever was read before.
TEST_F(ChatFetchTest, MockSettingIsReadAnewAndOffWithoutItsFile) {
    const std::string path = platform::paths::resolve(std::string("/var/mobile/Library/Preferences/") +
                                                      kIMMockResponseSettingDomain + ".plist");
    setMocksEnabled(true);
    EXPECT_TRUE(IMMockResponsesEnabled());
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_FALSE(IMMockResponsesEnabled());
    // Turning mocks on again after the file was gone catches a reader that remembers a missing
    // file and stops looking for it.
    setMocksEnabled(true);
    EXPECT_TRUE(IMMockResponsesEnabled());
    setMocksEnabled(false);
    EXPECT_FALSE(IMMockResponsesEnabled());
    // Not a property list: off.
    {
        std::FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("not a property list", f);
        std::fclose(f);
    }
    EXPECT_FALSE(IMMockResponsesEnabled());
}

// What was read of the setting under one data root says nothing of another:
// a root of its own without the file is off, and the first root's file is
// seen again once it is back.
TEST_F(ChatFetchTest, MockSettingFollowsTheDataRoot) {
    setMocksEnabled(true);
    ASSERT_TRUE(IMMockResponsesEnabled());
    {
        // While this object lives, paths resolve under its root, so the switches written in this
        // block go to another file. When it goes, the first root is back with its file still on,
        // although the last answer read was off.
        corvel::testing::TempRoot other;
        EXPECT_FALSE(IMMockResponsesEnabled());
        setMocksEnabled(true);
        EXPECT_TRUE(IMMockResponsesEnabled());
        setMocksEnabled(false);
        EXPECT_FALSE(IMMockResponsesEnabled());
    }
    EXPECT_TRUE(IMMockResponsesEnabled());
}

TEST_F(ChatFetchTest, MocksReplaceTheAnswerOnce) {
    setMocksEnabled(true);
    auto &mocks = IMMockResponseManager::sharedInstance();
    const std::string url = "https://example.test/a/b?x=1&y=2";
    // The characters / : & and ? each become an underscore, so "://" turns into three of them. The
    // other URL below already has underscores at some of these places and therefore ends up at the
    // same path.
    EXPECT_EQ(IMMockResponseManager::fileSystemNameFromURL(url), "https___example.test_a_b_x=1_y=2");
    EXPECT_EQ(IMMockResponseManager::fileSystemPathFromURL(url),
              IMMockResponseManager::fileSystemPathFromURL("https:/_example.test_a/b?x=1&y=2"));

    mocks.scheduleMock(mockFor(url, "first", "one"));
    // There is one stored mock for a URL, so the second takes the place of the first and does not
    // queue behind it. Once "second" has been used, nothing is left.
    mocks.scheduleMock(mockFor(url, "second", "two"));
    ASSERT_TRUE(mocks.getMockForURL(url));
    EXPECT_EQ(mocks.getMockForURL(url)->mockID(), "second");
    EXPECT_TRUE(mocks.getMockForURL("https___example.test_a_b_x=1_y=2")) << "URLs differing in / : & ? share a file";

    // The real load is made to fail, so that the parts a mock replaces stand out from those it
    // leaves: data and response come from the mock, status code and error from the load.
    remoteurl::IMRemoteURLResult real;
    real.statusCode = 0;
    real.error = platform::Error(urlload::kURLErrorDomain, urlload::kURLErrorTimedOut);
    const auto answered = IMChatFetchAgent::answerWithMock(urlload::URLRequest(urlOf(url)), real);
    EXPECT_EQ(answered.data, bytes("two"));
    ASSERT_TRUE(answered.response);
    EXPECT_EQ(answered.response->statusCode(), 201);
    EXPECT_EQ(answered.statusCode, 0) << "the real load's status code stays";
    ASSERT_TRUE(answered.error);
    EXPECT_EQ(answered.error->code(), urlload::kURLErrorTimedOut) << "the real error stays";
    EXPECT_FALSE(mocks.getMockForURL(url)) << "used up";
    EXPECT_FALSE(IMChatFetchAgent::answerWithMock(urlload::URLRequest(urlOf(url)), real).data);

    // A key path its own data lacks: never used, never removed.
    auto body = platform::plist::serialize(Value::Dictionary{{"a", Value::Dictionary{{"b", Value(1)}}}},
                                           platform::plist::Format::Xml);
    // The body holds a.b but not a.c. The request is built from its URL alone, so it is the mock's
    // own data in which the path is looked up. A mock that fails this stays stored, and
    // getMockForURL goes on finding it.
    auto withPath = mockFor(url, "path", std::string(body->begin(), body->end()), "a.c");
    mocks.scheduleMock(withPath);
    EXPECT_FALSE(IMChatFetchAgent::answerWithMock(urlload::URLRequest(urlOf(url)), real).response);
    EXPECT_TRUE(mocks.getMockForURL(url));
    withPath.setRequestBodyKeyPath("a.b");
    // Changing withPath does not touch what was stored before, so the mock has to be scheduled
    // again. That replaces the stored one with the bad path, since the URL is the same.
    mocks.scheduleMock(withPath);
    EXPECT_TRUE(IMChatFetchAgent::answerWithMock(urlload::URLRequest(urlOf(url)), real).response);

    // Off: stored mocks are left alone.
    mocks.scheduleMock(mockFor(url, "off", "x"));
    setMocksEnabled(false);
    EXPECT_FALSE(IMChatFetchAgent::answerWithMock(urlload::URLRequest(urlOf(url)), real).response);
    EXPECT_TRUE(mocks.getMockForURL(url));
    // The manager is shared by the whole process and the mock was left unused, so it is taken out
    // by hand and cannot answer for this URL in a later test.
    mocks.removeMock(url);
}

// The service over IPC in this process.
class ChatFetchServiceTest : public ChatFetchTest {
  protected:
    // The base SetUp comes first because it prepares the data root and the server. The listener is
    // activated last, when its handler is in place and the agent exists, so the first client
    // already finds someone to take it.
    void SetUp() override {
        ChatFetchTest::SetUp();
        // On a queue of its own, as the program runs it.
        agent_ = IMChatFetchAgent::create(platform::dispatch::Queue::createSerial("test.chatfetch.agent"));
        listener_ = platform::ipc::Listener::create(kService, platform::dispatch::Queue::main());
        ASSERT_TRUE(listener_);
        // The handler holds the agent weakly. TearDown can then really destroy it by dropping
        // agent_, and an event that comes afterwards does nothing.
        std::weak_ptr<IMChatFetchAgent> weak = agent_;
        listener_->setEventHandler([weak](const platform::ipc::ListenerEvent &event) {
            if (auto agent = weak.lock(); agent && event.peer) agent->acceptConnection(event.peer);
        });
        listener_->activate();
    }
    void TearDown() override {
        // The listener stops first, so that no new peer is offered to an agent that is shutting
        // down. The base TearDown comes last, when no agent is left to work with the settings it
        // resets.
        listener_->cancel();
        // Its clients' connections end with it, as they do when the agent's
        // process ends; what still runs for it holds it weakly.
        agent_->invalidate();
        agent_.reset();
        ChatFetchTest::TearDown();
    }
    // The counterpart of load(), but through the service: each call opens a client connection of
    // its own under kService. A test must therefore call grantSelf before it, as the agent looks
    // at the entitlement when it takes the connection.
    remoteurl::IMRemoteURLResult fetch(urlload::URLRequest request, remoteurl::IMRemoteURLOptions options = {}) {
        auto done = std::make_shared<std::optional<remoteurl::IMRemoteURLResult>>();
        auto connection = remoteurl::IMRemoteURLConnection::create(
            std::move(request), [done](const remoteurl::IMRemoteURLResult &r) { *done = r; },
            platform::dispatch::Queue::main(), kService);
        connection->options() = options;
        connection->load();
        EXPECT_TRUE(runMainUntil([&] { return done->has_value(); }));
        return done->value_or(remoteurl::IMRemoteURLResult{});
    }
    static constexpr const char *kService = "com.ovrin.test.chatfetch";
    std::shared_ptr<IMChatFetchAgent> agent_;
    std::shared_ptr<platform::ipc::Listener> listener_;
};

TEST_F(ChatFetchServiceTest, EntitledClientGetsTheReply) {
    grantSelf({{remoteurl::kIMRemoteURLConnectionEntitlement, Value(true)}});
    const auto result = fetch(urlload::URLRequest(urlOf(server_.url("/body"))));
    EXPECT_EQ(result.statusCode, 200);
    EXPECT_EQ(result.data, bytes("hello"));
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode(), 200);
    EXPECT_FALSE(result.error);
    // Waited for and not checked at once: the agent works on its own queue, and the client may
    // have the reply before the agent has taken the load off its count.
    EXPECT_TRUE(runMainUntil([&] { return agent_->inFlightCount() == 0; }));
}

// The restriction is a key of its own, written only when asked for: the
// messages of every other load stay as they were.
TEST_F(ChatFetchServiceTest, APublicAddressesOnlyLoadReachesNoLoopbackServer) {
    remoteurl::IMRemoteURLOptions plain;
    Value message = Value::dictionary();
    plain.writeTo(message);
    EXPECT_FALSE(message.get(remoteurl::kIMRemoteURLPublicAddressesOnlyKey));
    remoteurl::IMRemoteURLOptions restricted;
    restricted.publicAddressesOnly = true;
    // Written into the message that already holds the plain options, adding the one key they left
    // out. A message without the key reads back as unrestricted.
    restricted.writeTo(message);
    EXPECT_TRUE(remoteurl::IMRemoteURLOptions::fromMessage(message).publicAddressesOnly);
    EXPECT_FALSE(remoteurl::IMRemoteURLOptions::fromMessage(Value::dictionary()).publicAddressesOnly);

    grantSelf({{remoteurl::kIMRemoteURLConnectionEntitlement, Value(true)}});
    const auto refused = fetch(urlload::URLRequest(urlOf(server_.url("/body"))), restricted);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code(), urlload::kURLErrorUnsupportedURL);
    EXPECT_EQ(refused.statusCode, 0);
    EXPECT_FALSE(refused.data);
    // The server saw no request, so the load was refused before anything was sent. The plain load
    // below reaches the same URL, which proves that the restriction was the reason and not an
    // unreachable server.
    EXPECT_EQ(server_.requestCount("/body"), 0u);

    const auto loaded = fetch(urlload::URLRequest(urlOf(server_.url("/body"))), plain);
    EXPECT_EQ(loaded.statusCode, 200);
    EXPECT_EQ(loaded.data, bytes("hello"));
    EXPECT_EQ(server_.requestCount("/body"), 1u);
}

// A request's lines are all out, in the order they were made, by the time
// its answer comes.
TEST_F(ChatFetchServiceTest, ARequestsLinesAreOutInOrderBeforeItsAnswer) {
    grantSelf({{remoteurl::kIMRemoteURLConnectionEntitlement, Value(true)}});
    // Agent and client write to the stderr of this one process, so the client's handler can read
    // what the agent has put out by the time the answer arrives.
    CapturedStderr captured;
    auto seen = std::make_shared<std::optional<std::string>>();
    auto connection = remoteurl::IMRemoteURLConnection::create(
        urlload::URLRequest(urlOf(server_.url("/body"))),
        [&captured, seen](const remoteurl::IMRemoteURLResult &) { *seen = captured.text(); },
        platform::dispatch::Queue::main(), kService);
    connection->load();
    ASSERT_TRUE(runMainUntil([&] { return seen->has_value(); }));
    const std::vector<std::string> lines = {"Decoded URL request: ",
                                            "Creating loader with request: ",
                                            "Loading URL request: ",
                                            "  => Data usage identifier: ",
                                            "  headers: <URLResponse 200",
                                            "Connection finished loading request: ",
                                            "Sending callback with result code: 200",
                                            "Finished loading request: ",
                                            "     WiFi Link Quality: "};
    // The order of the list is part of the check: a line that was written, but before the one
    // listed ahead of it, comes back as npos just like a missing one.
    const auto at = positionsInOrder(**seen, lines);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_NE(at[i], std::string::npos) << lines[i] << "\n" << **seen;
}

// The answer is read and handed over on the client's own queue, whether
// the agent answers or goes away first.
TEST_F(ChatFetchServiceTest, TheAnswerComesOnTheClientsQueue) {
    grantSelf({{remoteurl::kIMRemoteURLConnectionEntitlement, Value(true)}});
    // A queue apart from the main one and the agent's. An answer delivered on either of those
    // would make the comparison with the current queue fail.
    auto queue = platform::dispatch::Queue::createSerial("test.client");
    struct Seen {
        remoteurl::IMRemoteURLResult result;
        bool onQueue = false;
    };
    auto fetchOn = [&](std::string service) {
        std::promise<Seen> seen;
        auto connection = remoteurl::IMRemoteURLConnection::create(
            urlload::URLRequest(urlOf(server_.url("/body"))),
            [&, queue](const remoteurl::IMRemoteURLResult &r) {
                seen.set_value({r, platform::dispatch::Queue::current() == queue});
            },
            queue, std::move(service));
        connection->load();
        auto future = seen.get_future();
        // The main loop has to turn during the wait, because the listener accepts clients on the
        // main queue. Blocking on the future here would keep the agent from ever getting the
        // connection.
        EXPECT_TRUE(runMainUntil([&] { return future.wait_for(0s) == std::future_status::ready; }));
        return future.valid() ? future.get() : Seen{};
    };
    const Seen answered = fetchOn(kService);
    EXPECT_TRUE(answered.onQueue);
    EXPECT_EQ(answered.result.statusCode, 200);
    EXPECT_EQ(answered.result.data, bytes("hello"));

    // Nobody listens under this name, so the connection itself fails. That error must take the
    // same path to the client's queue as a normal answer.
    const Seen unreachable = fetchOn("com.ovrin.test.chatfetch.nobody");
    EXPECT_TRUE(unreachable.onQueue);
    ASSERT_TRUE(unreachable.result.error);
    EXPECT_FALSE(unreachable.result.data);
}

TEST_F(ChatFetchServiceTest, MessageWithoutARequestIsAnsweredAtOnce) {
    grantSelf({{remoteurl::kIMRemoteURLConnectionEntitlement, Value(true)}});
    auto client = platform::ipc::Connection::createForService(kService, nullptr);
    client->setEventHandler([](const Value &) {});
    client->activate();
    platform::log::MemorySink sink;
    std::promise<Value> replied;
    // The bytes under "request" do not decode to a request. The agent must still reply, with a
    // bad-URL error and status 0, or a client waiting for its answer would be left hanging.
    client->sendWithReply(Value::Dictionary{{"request", Value(bytes("not an archive"))},
                                            {remoteurl::kIMRemoteURLTryForceCellularKey, Value(false)}},
                          nullptr, [&](const Value &reply) { replied.set_value(reply); });
    auto future = replied.get_future();
    ASSERT_TRUE(runMainUntil([&] { return future.wait_for(0s) == std::future_status::ready; }));
    // The message is told by its keys alone.
    EXPECT_TRUE(sink.contains("received message from peer(" + std::to_string(::getpid()) +
                              "): {" + std::string(platform::ipc::kReplyContextKey) + ", request, tryForceCellular}"));
    const auto result = remoteurl::IMRemoteURLResult::fromReply(future.get());
    EXPECT_EQ(result.statusCode, 0);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), urlload::kURLErrorBadURL);
    client->cancel();
    // No wait is needed here, unlike after a real load: without a request no load was started, so
    // the count did not rise.
    EXPECT_EQ(agent_->inFlightCount(), 0);
}

TEST_F(ChatFetchServiceTest, UnentitledClientIsCut) {
    // The policy written by an earlier test may still grant the entitlement, so it is replaced
    // with an empty one.
    grantSelf({});
    platform::log::MemorySink sink;
    const auto result = fetch(urlload::URLRequest(urlOf(server_.url("/body"))));
    ASSERT_TRUE(result.error);
    EXPECT_FALSE(result.response);
    EXPECT_TRUE(sink.contains("Denying nbx connection, task does not have entitlement: "
                              "com.ovrin.private.chatcore.imremoteurlconnection"));
    EXPECT_EQ(server_.requestCount("/body"), 0u);
    EXPECT_EQ(agent_->inFlightCount(), 0);
}

TEST_F(ChatFetchServiceTest, MocksNeedTheirEntitlementAndTheSetting) {
    const std::string url = server_.url("/body");
    // Sends a mock as a client would, on a connection opened for it, so that the entitlements
    // granted just before apply. The mock message has no reply of its own, hence the second
    // message, whose reply is what the caller waits for.
    auto send = [&](const remoteurl::IMMockURLResponse &mock) {
        auto client = platform::ipc::Connection::createForService(kService, nullptr);
        client->setEventHandler([](const Value &) {});
        client->activate();
        client->send(Value::Dictionary{{remoteurl::kIMRemoteURLMockResponseKey, Value(*mock.archived())}});
        // A load after it on the same connection is handled after it.
        std::promise<void> done;
        client->sendWithReply(Value::Dictionary{}, nullptr, [&](const Value &) { done.set_value(); });
        auto future = done.get_future();
        EXPECT_TRUE(runMainUntil([&] { return future.wait_for(0s) == std::future_status::ready; }));
        client->cancel();
    };
    setMocksEnabled(true);
    // The setting is on and the client may connect, so the missing mock entitlement is all that
    // can keep this mock from being stored.
    grantSelf({{remoteurl::kIMRemoteURLConnectionEntitlement, Value(true)}});
    send(mockFor(url, "unentitled", "mock"));
    EXPECT_FALSE(IMMockResponseManager::sharedInstance().getMockForURL(url));

    grantSelf({{remoteurl::kIMRemoteURLConnectionEntitlement, Value(true)},
               {remoteurl::kIMRemoteURLMockEntitlement, Value(true)}});
    send(mockFor(url, "entitled", "mock"));
    ASSERT_TRUE(IMMockResponseManager::sharedInstance().getMockForURL(url));
    const auto result = fetch(urlload::URLRequest(urlOf(url)));
    EXPECT_EQ(result.data, bytes("mock"));
    // The server is still asked, and its 200 stays as the status code. The mock replaces just the
    // data and the response, and is used up by this one answer.
    EXPECT_EQ(result.statusCode, 200);
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode(), 201) << "the mock's response, not the one loaded";
    EXPECT_FALSE(IMMockResponseManager::sharedInstance().getMockForURL(url));
}

}  // namespace
