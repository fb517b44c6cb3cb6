// Update-metrics upload to a loopback HTTPS server: batches by install and
// address, one-by-one resends after a refusal, retries of server failures
// with their back-off on the test clock, and files that are never sent.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/dispatch/clock.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "software/update/event_recorder.h"
#include "software/update/event_submitter.h"
#include "software/update/nvram_store.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace software::update;
using corvel::testing::HttpAnswer;
using corvel::testing::HttpRequest;
using corvel::testing::HttpTestServer;
using corvel::testing::waitUntil;
using platform::Value;
using Dictionary = Value::Dictionary;
namespace fs = std::filesystem;
namespace authorities = platform::trust::testing;

constexpr const char *kPath = "/2/psr_ota";

class EventUploadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        corvel::testing::processTempRoot();
        ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder));
        fs::remove_all(platform::paths::resolve("/var/db/UpdateMetrics"));
        set_nvram_store(std::make_shared<MemoryNvramStore>());
        auto options = corvel::testing::testAuthorityHttpsOptions();
        server_ = std::make_unique<HttpTestServer>(options);
        ASSERT_TRUE(server_->listening());
        server_->route(kPath, [this](const HttpRequest &request) { return answer_(request); });
        base_ = server_->url("");
        while (!base_.empty() && base_.back() == '/') base_.pop_back();
        ASSERT_TRUE(platform::prefs::setValue(kUpdateMetricsDomain, kEventRecordingServiceURLKey, Value(base_)));
        recorder_ = UMEventRecorder::initWithOptions(nullptr);
        folder_ = recorder_->_eventDirectory();
    }
    void TearDown() override {
        // Nothing may be in flight when the server and the root's files go.
        EXPECT_TRUE(waitUntil([&] { return recorder_->submitter()->pendingCount() == 0; }, 30s));
        server_.reset();
        set_nvram_store(nullptr);
        platform::prefs::removeValue(kUpdateMetricsDomain, kEventRecordingServiceURLKey);
    }

    // An event file as the recorder writes it.
    std::string writeEvent(const std::string &name, const std::string &installId, const Value &data,
                           const std::string &url = "", mode_t mode = 0644, Dictionary extra = {}) {
        Dictionary file{{"Event Data", data},
                        {"Install Id", Value(installId)},
                        {"Submission URL", Value(url.empty() ? base_ + kPath : url)}};
        for (auto &[k, v] : extra) file[k] = v;
        const std::string path = folder_ + "/" + name;
        EXPECT_TRUE(platform::plist::writeFileAtomically(path, Value(file), platform::plist::Format::Binary, nullptr, mode));
        return path;
    }
    static Value data(const std::string &event) { return Value(Dictionary{{"event", Value(event)}}); }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<nlohmann::json> bodies() const {
        std::vector<nlohmann::json> out;
        for (const auto &request : server_->requests())
            if (request.path == kPath) out.push_back(nlohmann::json::parse(request.body.begin(), request.body.end()));
        return out;
    }
    int64_t attemptsOf(const std::string &path) const {
        auto v = platform::plist::readFile(path);
        if (!v || !v->get("Submission Attempts")) return 0;
        return v->get("Submission Attempts")->intValue();
    }

    std::unique_ptr<HttpTestServer> server_;
    std::function<HttpAnswer(const HttpRequest &)> answer_ = [](const HttpRequest &) {
        return HttpAnswer::text(200, "");
    };
    std::string base_;
    std::string folder_;
    std::shared_ptr<UMEventRecorder> recorder_;
};

TEST_F(EventUploadTest, EventsGoOutInOneBatchPerInstallAndAreRemovedWhenTaken) {
    writeEvent("a-1.plist", "install-a", data("one"));
    writeEvent("a-2.plist", "install-a", data("two"));
    writeEvent("b-1.plist", "install-b", data("three"));
    recorder_->submitEvents();
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto &request : server_->requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
    }
    std::map<std::string, size_t> perInstall;
    for (const auto &body : sent) perInstall[body["clientId"].get<std::string>()] = body["events"].size();
    EXPECT_EQ(perInstall["install-a"], 2u);
    EXPECT_EQ(perInstall["install-b"], 1u);
    EXPECT_TRUE(files().empty());
}

TEST_F(EventUploadTest, ARefusedBatchIsResentOneByOneAndEveryAnswerIsFinal) {
    answer_ = [](const HttpRequest &request) {
        auto body = nlohmann::json::parse(request.body.begin(), request.body.end());
        if (body["events"].size() > 1) return HttpAnswer::text(400, "");
        return HttpAnswer::text(body["events"][0]["event"] == "keep" ? 200 : 400, "");
    };
    writeEvent("a-1.plist", "install-a", data("keep"));
    writeEvent("a-2.plist", "install-a", data("refuse"));
    writeEvent("a-3.plist", "install-a", data("refuse"));
    recorder_->submitEvents();
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["events"].size(), 3u);
    EXPECT_TRUE(files().empty());
    EXPECT_FALSE(recorder_->submissionPending());
}

TEST_F(EventUploadTest, AServerFailureIsRetriedWithBackOffAndGivenUpAtTheFifth) {
    auto clock = platform::dispatch::TestClock::install();
    std::atomic<int> posts{0};
    answer_ = [&](const HttpRequest &) {
        ++posts;
        return HttpAnswer::text(503, "");
    };
    const std::string path = writeEvent("a-1.plist", "install-a", data("one"));
    recorder_->submitEvents();
    ASSERT_EQ(posts, 1);
    ASSERT_EQ(attemptsOf(path), 1);
    auto file = platform::plist::readFile(path);
    ASSERT_TRUE(file && file->get("Last Submission Attempt") && file->get("Last Submission Attempt")->isDate());
    EXPECT_FALSE(file->get("Local Path"));
    EXPECT_TRUE(recorder_->submissionPending());
    EXPECT_EQ(clock->pendingDeadlines(), 1u);
    // Not again before its back-off: a scan now leaves it and arms nothing more.
    recorder_->submitEvents();
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(clock->pendingDeadlines(), 1u);

    for (int attempt = 2; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        clock->advance(std::chrono::seconds(960));
        ASSERT_TRUE(waitUntil([&] { return posts == attempt; }, 30s));
        if (attempt < 5) {
            ASSERT_TRUE(waitUntil([&] { return attemptsOf(path) == attempt && clock->pendingDeadlines() == 1; }, 30s));
        }
    }
    ASSERT_TRUE(waitUntil([&] { return !fs::exists(path); }, 30s));
    EXPECT_TRUE(waitUntil([&] { return recorder_->submitter()->pendingCount() == 0; }, 30s));
    EXPECT_EQ(clock->pendingDeadlines(), 0u);
}

TEST_F(EventUploadTest, TheBackOffDoublesFromTwoMinutes) {
    auto clock = platform::dispatch::TestClock::install();
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    struct Case {
        Value attempts;
        double expected;  // seconds from a failure just now
    } cases[] = {{Value(int64_t(1)), 120}, {Value(int64_t(2)), 240}, {Value(int64_t(4)), 960},
                 {Value(int64_t(0)), 120}, {Value(int64_t(-7)), 120}, {Value(int64_t(1) << 40), INFINITY},
                 {Value(int64_t(5)), INFINITY}, {Value(2.9), 240}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attempts.description());
        Dictionary event{{"Submission Attempts", c.attempts}, {"Last Submission Attempt", Value(Value::Date{now})}};
        EXPECT_DOUBLE_EQ(recorder_->_timeIntervalUntilRetry(event), c.expected);
    }
    // A date that is no time at all leaves the event due now.
    Dictionary broken{{"Submission Attempts", Value(int64_t(1))}, {"Last Submission Attempt", Value(Value::Date{NAN})}};
    EXPECT_EQ(update_event_retry_interval(broken, now), 0);
}

TEST_F(EventUploadTest, TransportFailuresChangeNothing) {
    const std::string path = writeEvent("a-1.plist", "install-a", data("one"));
    server_.reset();  // nobody listens there any more
    recorder_->submitEvents();
    EXPECT_EQ(attemptsOf(path), 0);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(recorder_->submissionPending());
    server_ = std::make_unique<HttpTestServer>();
}

TEST_F(EventUploadTest, FilesThatAreNotSoundEventsStayAndAreNeverSent) {
    struct Case {
        const char *name;
        std::function<std::string()> write;
    } cases[] = {
        {"hidden", [&] { return writeEvent(".a.plist", "i", data("x")); }},
        {"not a plist name", [&] { return writeEvent("a.json", "i", data("x")); }},
        {"no install id", [&] {
             const std::string p = folder_ + "/noid.plist";
             platform::plist::writeFileAtomically(p, Value(Dictionary{{"Event Data", data("x")}, {"Submission URL", Value(base_ + kPath)}}),
                                                  platform::plist::Format::Binary);
             return p;
         }},
        {"attempts without a date",
         [&] { return writeEvent("b.plist", "i", data("x"), "", 0644, {{"Submission Attempts", Value(int64_t(1))}}); }},
        {"writable by others", [&] { return writeEvent("c.plist", "i", data("x"), "", 0666); }},
        {"plain http", [&] { return writeEvent("d.plist", "i", data("x"), "http://127.0.0.1:1/2/psr_ota"); }},
        {"another server", [&] { return writeEvent("e.plist", "i", data("x"), "https://elsewhere.example/2/psr_ota"); }},
        {"a look-alike host", [&] { return writeEvent("f.plist", "i", data("x"), base_ + "0/2/psr_ota"); }},
        {"a link", [&] {
             const std::string target = writeEvent("g.target", "i", data("x"));
             fs::create_symlink(target, folder_ + "/g.plist");
             return folder_ + "/g.plist";
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.write();
        recorder_->submitEvents();
        EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
        EXPECT_EQ(server_->requestCount(kPath), 0u);
    }
}

TEST_F(EventUploadTest, AScanWhileABatchIsInFlightLeavesItsEventsToThatBatch) {
    std::mutex mutex;
    std::condition_variable released;
    bool answer = false;
    std::atomic<bool> arrived{false};
    answer_ = [&](const HttpRequest &) {
        arrived = true;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return answer; });
        return HttpAnswer::text(200, "");
    };
    writeEvent("a-1.plist", "install-a", data("one"));
    recorder_->submitEventsInBackground(true);
    ASSERT_TRUE(waitUntil([&] { return arrived.load(); }, 30s));
    // As the retry timer's scan does while the first batch waits for its answer.
    recorder_->submitEventsInBackground(true);
    {
        std::lock_guard lock(mutex);
        answer = true;
    }
    released.notify_all();
    ASSERT_TRUE(waitUntil([&] { return files().empty() && recorder_->submitter()->pendingCount() == 0; }, 30s));
    EXPECT_EQ(server_->requestCount(kPath), 1u);
    // Once answered, the file is no longer held back from a later scan (the
    // batch lets go of it just after removing it, so a scan may come first).
    writeEvent("a-1.plist", "install-a", data("two"));
    EXPECT_TRUE(waitUntil([&] {
        recorder_->submitEvents();
        return server_->requestCount(kPath) == 2u;
    }, 30s));
}

TEST_F(EventUploadTest, AnEventWithNoJsonFormIsDropped) {
    writeEvent("a-1.plist", "install-a", Value(Dictionary{{"when", Value(Value::Date{0})}}));
    recorder_->submitEvents();
    EXPECT_EQ(server_->requestCount(kPath), 0u);
    EXPECT_TRUE(files().empty());
}

TEST_F(EventUploadTest, RecordedEventsReachTheServiceInTheBackground) {
    recorder_->startRecordingInstall(Value(Dictionary{{"Build", Value("2B7")}}));
    recorder_->recordEventInformation("downloadStarted", nullptr);
    recorder_->submitEventsInBackground(true);
    ASSERT_TRUE(server_->waitForRequests(kPath, 1, 30s));
    ASSERT_TRUE(waitUntil([&] { return files().empty(); }, 30s));
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["clientId"], *recorder_->uuid());
    EXPECT_EQ(sent[0]["events"][0]["event"], "downloadStarted");
    EXPECT_EQ(sent[0]["events"][0]["targetOSVersion"], "2B7");
}

}  // namespace
