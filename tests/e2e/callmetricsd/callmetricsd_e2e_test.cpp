// callmetricsd as it runs: the launcher starts it at the first client's
// connection; the clients are this test (two correlated sessions) and a
// client process the test kills. The store-bag server names the
// diagnostic-metrics adaptor (a bundle the test installs, which records
// what reaches it), the power log and the upload server.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/paths/paths.h"
#include "platform/powerlog/powerlog.h"
#include "platform/prefs/prefs.h"
#include "platform/rtcreporting/client_session.h"
#include "platform/rtcreporting/rtcreporting.h"
#include "platform/sandbox/sandbox.h"
#include "platform/value/plist.h"
#include "tests/support/storebag_server.h"
#include "tests/support/gzip_text.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::dict;
using corvel::testing::gunzip;
using corvel::testing::StorebagServer;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;
namespace rtc = platform::rtcreporting;

// Runs a real launcher and daemon under a temporary root and checks what comes out at the far
// ends. Sessions opened in this process get their info, then start, then send; callbacks hand
// results back through mutex-guarded locals that the helpers poll. What the daemon did is read
// from the adaptor's text log, the registered power log events, the aggregation blocks and the
// recorded HTTP requests. These fill behind the sender, so checks first wait with a bound and then
// assert exact counts. The fixture's entitlement policy can be rewritten while the daemon runs,
// which the second case uses.
Value info(int64_t type, int64_t id, int64_t level) {
    return dict({{rtc::kRTCReportingSessionInfoClientType, Value(type)},
                 {rtc::kRTCReportingSessionInfoSessionID, Value(id)},
                 {rtc::kRTCReportingSessionInfoHierarchyToken,
                  dict({{rtc::kRTCReportingHierarchyTokenTokenID, Value("call-1")},
                        {rtc::kRTCReportingHierarchyTokenLevel, Value(level)}})}});
}

// The category and type here are the two numbers the adaptor logs first on its line: message(5, 2,
// ...) shows up as "5 2 {".
Value message(int64_t category, int64_t type, Value payload) {
    return dict({{rtc::kRTCReportingMessageParametersCategory, Value(category)},
                 {rtc::kRTCReportingMessageParametersType, Value(type)},
                 {rtc::kRTCReportingMessageParametersPayload, std::move(payload)}});
}

// What one client's aggregation block received.
struct Aggregated {
    // Held for every access to messages, because the block appends while the test polls the
    // counts.
    std::mutex mutex;
    // In the order the block takes its arguments: message, time, category, type, payload. The
    // checks pick elements by position, so element 2 must stay the category.
    std::vector<std::tuple<Value, double, uint16_t, uint16_t, Value>> messages;
    rtc::ClientSession::AggregationBlock block() {
        return [this](const Value &m, double t, uint16_t c, uint16_t ty, const Value &p) {
            std::lock_guard lock(mutex);
            messages.emplace_back(m, t, c, ty, p);
        };
    }
    // Takes the lock itself, so it must not be called by code that already holds the mutex, which
    // is not recursive.
    size_t count() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
    size_t countOf(uint16_t category) {
        std::lock_guard lock(mutex);
        return std::count_if(messages.begin(), messages.end(), [&](auto &m) { return std::get<2>(m) == category; });
    }
};

class CallmetricsdE2E : public ::testing::Test {
  protected:
    // Policy, bundle, store bag and preferences are all in place before the launcher starts, since
    // the daemon may run from the first connection on.
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", (std::string(CORVEL_BIN_DIR) + "/corvel-notifyd").c_str(), 1);
        // The transfer daemon is installed beside callmetricsd because uploads need it as well;
        // each shipped description is installed with the path of the built binary.
        for (const char *program : {"callmetricsd", "corvel-urlsessiond"}) {
            const std::string shipped = std::string(CORVEL_DELIVERABLES_DIR) + "/" + program + "/launch.plist";
            ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, program, shipped,
                                                                  std::string(CORVEL_BIN_DIR) + "/" + program));
        }
        grant(true);
        // The performance bundle, with the recording adaptor.
        const std::string bundle = root_.resolve("/System/Library/PrivateFrameworks/ConferencePerformance.framework");
        fs::create_directories(bundle);
        // The copied library's file name has to equal CFBundleExecutable in the Info.plist written
        // next.
        fs::copy_file(OWD_ADAPTOR_PATH, bundle + "/ConferencePerformance");
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            bundle + "/Info.plist",
            dict({{"CFBundleIdentifier", Value("com.ovrin.ConferencePerformance")},
                  {"CFBundleExecutable", Value("ConferencePerformance")}}),
            platform::plist::Format::Xml));
        // The adaptor opens its log for appending, which creates the file but not its folder;
        // without this folder nothing would be recorded.
        fs::create_directories(root_.resolve("/var/tmp"));

        server_ = std::make_unique<StorebagServer>();
        server_->http().route("/upload", corvel::testing::HttpAnswer::text(200, "stored"));
        // The keys of this section are the backends the sessions report once started: owd,
        // powerlog and upload. Only upload needs a setting, the address of the route above.
        const Value section = dict({{"owd", Value::dictionary()},
                                    {"powerlog", Value::dictionary()},
                                    {"upload", dict({{"post_url", Value(server_->http().url("/upload"))}})}});
        // The version given here, 3.2.1, is the one the end message must report as
        // StorebagVersion.
        server_->setBag("conferencing", {StorebagServer::bagWithSection(section, "3.2.1"), 3600, "", false, false});
        platform::prefs::setValue("com.ovrin.rtcreporting", "environmentType", Value(int64_t{4}));
        platform::prefs::synchronize("com.ovrin.rtcreporting");
        launcher_ = ChildProcess::start(LAUNCHD_PATH);
        // The launcher holds the service's socket; the daemon starts at the
        // first connection.
        const std::string socket = platform::paths::runtimeDir() + "/" + rtc::kRTCReportingServiceName;
        // Waits for the launcher to accept on the service's socket, so that a client's first
        // connection cannot come too early.
        ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(socket); }, 30s));
    }
    // Sessions go first, while the daemon can still hear them, then the launcher gets up to 20
    // seconds to stop, and the server goes last so that it is there for as long as the daemon may
    // ask it.
    void TearDown() override {
        sessions_.clear();
        client_ = ChildProcess();
        if (launcher_.running()) {
            launcher_.signal(SIGTERM);
            launcher_.wait(20s);
        }
        server_.reset();
    }
    // Writes the whole policy anew, keyed by the canonical path of the executable. Only this
    // test's own entitlement varies; the client program keeps its own, so grant(false) refuses
    // this process alone.
    void grant(bool entitled) {
        Value::Dictionary mine, client;
        mine[rtc::kRTCReportingEntitlement] = Value(entitled);
        client[rtc::kRTCReportingEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical("/proc/self/exe").string(), mine}, {fs::canonical(CLIENT_PATH).string(), client}}));
    }
    // The fixture keeps a reference too, so a session lives until TearDown even when the case lets
    // its own pointer go. Without an Aggregated the session gets no block.
    std::shared_ptr<rtc::ClientSession> open(Aggregated *aggregated = nullptr) {
        auto s = rtc::ClientSession::create(aggregated ? aggregated->block() : nullptr);
        sessions_.push_back(s);
        return s;
    }
    // The session's backends once started; none when refused or on time-out.
    static std::optional<Value> start(rtc::ClientSession &s) {
        std::mutex mutex;
        // The outer optional tells whether the callback came, the inner one whether the session
        // was given backends. A refusal is therefore an answer that holds none, and ends the wait
        // at once.
        std::optional<std::optional<Value>> answer;
        s.startConfig([&](std::optional<Value> names) {
            std::lock_guard lock(mutex);
            answer = names;
        });
        waitUntil([&] {
            std::lock_guard lock(mutex);
            return answer.has_value();
        }, 60s);
        std::lock_guard lock(mutex);
        return answer ? *answer : std::nullopt;
    }
    static std::optional<std::string> send(rtc::ClientSession &s, const Value &m) {
        std::mutex mutex;
        // Kept apart from the reply, since the callback may come with no string and that still
        // ends the wait.
        bool done = false;
        std::optional<std::string> reply;
        s.sendMessage(m, [&](std::optional<std::string> r) {
            std::lock_guard lock(mutex);
            reply = r, done = true;
        });
        waitUntil([&] {
            std::lock_guard lock(mutex);
            return done;
        }, 30s);
        return reply;
    }
    std::string adaptorLog() const { return corvel::testing::readFile(root_.resolve("/var/tmp/owd_adaptor.log")); }
    // Searches the whole log. The adaptor turns line breaks in a payload into spaces, so one call
    // stays on one line and "5 2 {" finds category 5, type 2 with a dictionary payload.
    bool adaptorSaw(const std::string &text) const { return adaptorLog().find(text) != std::string::npos; }

    corvel::testing::TempRoot root_;
    std::unique_ptr<StorebagServer> server_;
    ChildProcess launcher_;
    ChildProcess client_;
    std::vector<std::shared_ptr<rtc::ClientSession>> sessions_;
};

TEST_F(CallmetricsdE2E, CorrelatedClientsReportShareAggregateAndUpload) {
    Aggregated rootBlock, childBlock;
    auto root = open(&rootBlock);
    auto child = open(&childBlock);
    // Both sessions carry the token "call-1", which ties them together; level 0 makes this one the
    // root and level 1 the other its child.
    root->setSessionInfo(info(7, 100, 0));
    child->setSessionInfo(info(13, 101, 1));
    // Compared as an array, so the order of the names counts too.
    const Value backends(Value::Array{Value("owd"), Value("powerlog"), Value("upload")});
    ASSERT_EQ(start(*root), backends) << "the launcher starts callmetricsd at the first connection";
    root->updateSharedDataForKey("conference", Value("c-42"));
    // The update is one-way on the root's connection and the daemon serves
    // each connection on its own queue: the child's message may be handled
    // first unless the root's connection has been heard to its end.
    ASSERT_TRUE(root->connection()->waitForPeerBarrier(30s));
    ASSERT_EQ(start(*child), backends);
    EXPECT_EQ(server_->fetches("conferencing"), 1u) << "types 7 and 13 share one bag";
    // The child's own block is shut down at once: its root aggregates.
    ASSERT_TRUE(waitUntil([&] { return childBlock.count() >= 1; }, 30s));

    // The child sends only the bitrate. The conference value looked for below was set on the root,
    // so finding both in one payload shows that shared data reaches the other sessions of the
    // hierarchy.
    EXPECT_FALSE(send(*child, message(5, 2, dict({{"bitrate", Value(int64_t{640})}}))));
    ASSERT_TRUE(waitUntil([&] { return adaptorSaw("5 2 {"); }, 30s)) << adaptorLog();
    const std::string log = adaptorLog();
    const std::string line = log.substr(log.find("5 2 {"));
    EXPECT_NE(line.find("conference = c-42"), std::string::npos) << line;
    EXPECT_NE(line.find("bitrate = 640"), std::string::npos) << line;

    // The daemon's power log writes behind it.
    std::vector<platform::powerlog::RegisteredEvent> events;
    // The predicate assigns events, so the checks below work on the very read that ended the wait.
    ASSERT_TRUE(waitUntil([&] { return (events = platform::powerlog::registeredEvents("AvHostD-RTC")).size() >= 1; }, 30s));
    // Two sessions have started by now, yet there is a single event and its method is 5: the start
    // messages leave none in the power log.
    ASSERT_EQ(events.size(), 1u);
    // A missing entry fails the case rather than end the process, which would
    // leave the launcher and the daemon behind.
    for (const char *key : {"SharedData", "ClientData", "method"})
        ASSERT_TRUE(events[0].payload.get(key)) << key << " missing from " << events[0].payload.description();
    // The power log keeps the shared data and the client's payload apart, where the adaptor
    // received them merged into one dictionary.
    EXPECT_EQ(*events[0].payload.get("SharedData"), dict({{"conference", Value("c-42")}}));
    EXPECT_EQ(*events[0].payload.get("ClientData"), dict({{"bitrate", Value(int64_t{640})}}));
    EXPECT_EQ(events[0].payload.get("method")->uintValue(), 5u);

    // The root's block takes the child's messages, its own start among them.
    ASSERT_TRUE(waitUntil([&] { return rootBlock.countOf(5) == 1; }, 30s));
    {
        // Locked here because the messages are read directly and not through count().
        std::lock_guard lock(childBlock.mutex);
        ASSERT_EQ(childBlock.messages.size(), 1u) << "one empty message, then nothing";
        EXPECT_TRUE(std::get<0>(childBlock.messages[0]).isNull());
        EXPECT_EQ(std::get<2>(childBlock.messages[0]), 0);
        EXPECT_EQ(std::get<1>(childBlock.messages[0]), 0.0);
    }

    // A file the child holds a token for goes to the server gzipped.
    const std::string report = root_.path() + "/client/report.txt";
    fs::create_directories(fs::path(report).parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the token is issued and the upload begins.
    std::ofstream(report) << "call report\n";
    const std::string token = platform::sandbox::issueFileReadExtension(platform::sandbox::kAppSandboxReadClass, report);
    // Guards both upload answers, this one and the refused one further down.
    std::mutex mutex;
    std::optional<bool> uploaded;
    child->uploadFile(report, token, [&](bool ok) {
        std::lock_guard lock(mutex);
        uploaded = ok;
    });
    ASSERT_TRUE(waitUntil([&] { std::lock_guard lock(mutex); return uploaded.has_value(); }, 30s));
    EXPECT_TRUE(*uploaded);
    // The request is awaited separately from the callback, with a longer bound, because the
    // transfer runs in the background.
    ASSERT_TRUE(server_->http().waitForRequests("/upload", 1, 60s));
    const auto request = server_->http().requests().back();
    EXPECT_EQ(request.method, "POST");
    // The sequence is the child's session ID, 101, and the file name gains .gz because the body is
    // compressed on the way.
    EXPECT_NE(request.target.find("sequence=101&"), std::string::npos) << request.target;
    EXPECT_NE(request.target.find("filename=report.txt.gz&"), std::string::npos) << request.target;
    EXPECT_EQ(request.header("Content-Encoding"), "gzip");
    const platform::Bytes plain = gunzip(request.body);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "call report\n");

    // A token for another file grants nothing.
    std::optional<bool> refused;
    // The token is for the root folder, which contains the report: a valid token for a folder
    // above the file does not cover the file itself.
    child->uploadFile(report, platform::sandbox::issueFileReadExtension(platform::sandbox::kAppSandboxReadClass,
                                                                        root_.path()),
                      [&](bool ok) {
                          std::lock_guard lock(mutex);
                          refused = ok;
                      });
    ASSERT_TRUE(waitUntil([&] { std::lock_guard lock(mutex); return refused.has_value(); }, 30s));
    EXPECT_FALSE(*refused);
}

TEST_F(CallmetricsdE2E, AKilledClientsSessionEndsAndAnUnentitledOneIsRefused) {
    const std::string output = root_.path() + "/client.out";
    // The client's output goes to a file so that the test can wait for its "started" line before
    // it looks for messages.
    client_ = ChildProcess::startWithOutputIn(output, CLIENT_PATH, {"555"});
    ASSERT_TRUE(waitUntil([&] { return corvel::testing::readFile(output).find("started") != std::string::npos; }, 60s))
        << corvel::testing::readFile(output);
    ASSERT_TRUE(waitUntil([&] { return adaptorSaw("4 1 {"); }, 30s)) << adaptorLog();
    // No end message may exist yet; otherwise the one awaited after the kill would prove nothing.
    EXPECT_FALSE(adaptorSaw("0 1 {"));
    // SIGKILL cannot be caught, so the client has no chance to finish its session. The end message
    // must come from the daemon noticing the loss, and it says so with GracefulTermination = 0.
    client_.signal(SIGKILL);
    ASSERT_TRUE(client_.wait(10s));
    ASSERT_TRUE(waitUntil([&] { return adaptorSaw("0 1 {"); }, 30s)) << adaptorLog();
    const std::string log = adaptorLog();
    const std::string end = log.substr(log.find("0 1 {"));
    EXPECT_NE(end.find("StorebagVersion = 3.2.1"), std::string::npos) << end;
    EXPECT_NE(end.find("GracefulTermination = 0"), std::string::npos) << end;
    EXPECT_NE(end.find("SessionsCount_Conference = 1"), std::string::npos) << end;
    ASSERT_TRUE(waitUntil([&] { return platform::powerlog::registeredEvents("AvHostD-RTC").size() >= 1; }, 30s));
    // Counted only after the end message has reached the adaptor, so an event for it would have
    // had its chance to appear.
    EXPECT_EQ(platform::powerlog::registeredEvents("AvHostD-RTC").size(), 1u) << "the end message has method 0";

    // Started while this process is still entitled, to have a session that was once accepted when
    // the policy changes.
    auto kept = open();
    kept->setSessionInfo(info(7, 8, 0));
    ASSERT_TRUE(start(*kept));
    // The launcher and the daemon keep running; only the policy file changes beneath them.
    grant(false);
    auto refused = open();
    refused->setSessionInfo(info(7, 7, 0));
    EXPECT_FALSE(start(*refused));
    // The same session that started above is now refused, so an earlier grant is not remembered
    // for the connection.
    EXPECT_FALSE(start(*kept)) << "entitlements are asked for at every request";
}

}  // namespace
