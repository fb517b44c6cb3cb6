// Background sessions through the background transfer service, run in this
// process on a listener of its own under a fresh data root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>

#include "platform/archivecopier/sz_extractor_object.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/paths/paths.h"
#include "platform/sandbox/sandbox.h"
#include "platform/value/plist.h"
#include "platform/urlload/background_service.h"
#include "platform/urlload/background_session.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace platform::urlload {
namespace {

namespace fs = std::filesystem;
using corvel::testing::HttpAnswer;
using corvel::testing::waitUntil;
using namespace std::chrono_literals;

// Turns delegate calls into lines of text, "description: what", so that a test can wait for an
// exact line and check the order of several. The calls may come while the test thread polls, so
// the list is reached only under the mutex.
struct Recorder : BackgroundSessionDelegate {
    void backgroundTaskDidWriteData(const BackgroundTaskInfo &task, int64_t, int64_t total, int64_t) override {
        add(task, "progress " + std::to_string(total));
    }
    void backgroundTaskDidFinishDownloadingToURL(const BackgroundTaskInfo &task, const URL &location) override {
        // The body is read during the call and becomes part of the event, so a test that looks for
        // "one: finished hello" checks the content as well as the arrival.
        std::ifstream in(location.fileSystemPath());
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        add(task, "finished " + body);
    }
    void backgroundTaskDidComplete(const BackgroundTaskInfo &task, const std::optional<URLResponse> &response,
                                   const std::optional<Error> &error, bool consumed) override {
        // A missing response counts as status 0. A task cancelled before any headers gives
        // "complete 0 error", a plain success "complete 200", and a body taken by an extractor
        // "complete 200 consumed".
        add(task, "complete " + std::to_string(response ? response->statusCode() : 0) + (error ? " error" : "") +
                      (consumed ? " consumed" : ""));
    }
    void add(const BackgroundTaskInfo &task, std::string what) {
        std::lock_guard<std::mutex> l(m);
        events.push_back(task.taskDescription + ": " + what);
    }
    // Returns a copy made under the lock, so a caller can index and search it while more events
    // are added.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> l(m);
        return events;
    }
    bool has(const std::string &event) {
        // Compares whole lines: "one: complete 200" does not match "one: complete 200 error", so
        // waiting for a success cannot be satisfied by a failure.
        auto e = snapshot();
        return std::find(e.begin(), e.end(), event) != e.end();
    }
    std::mutex m;
    std::vector<std::string> events;
};

// Holds both sides of the service in one process: the service, its listener and its peers share
// one serial queue, and the sessions under test reach them through the service's name. The data
// root is declared first, so it exists before the other members and is destroyed after them.
class BackgroundSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        queue_ = dispatch::Queue::createSerial("test.urlsessiond");
        service_ = BackgroundTransferService::create(queue_);
        listener_ = ipc::Listener::create(kBackgroundServiceName, queue_);
        ASSERT_TRUE(listener_);
        auto service = service_;
        // The handler owns a reference to the service, so it does not depend on the fixture's
        // member. The peer set is attached before the listener is activated, so no peer can arrive
        // without a handler.
        peers_ = ipc::PeerSet::serve(*listener_, queue_, [service](const auto &peer, const Value &m) {
            service->handle(peer, m);
        });
        listener_->activate();
    }
    // Takes the service down from the outside in: the peers, then the listener, then the service
    // itself. The stop runs on the queue that the peers are served on, so it cannot overlap a
    // message, and sync completes it before the members are destroyed.
    void TearDown() override {
        peers_->end();
        listener_->cancel();
        queue_->sync([this] { service_->stop(); });
    }
    // The default identifier is the same at each call. That lets a test drop one session and pick
    // up its tasks with a second call.
    std::shared_ptr<BackgroundSession> session(const std::shared_ptr<Recorder> &recorder, const char *id = "test.session") {
        return BackgroundSession::create(URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(id),
                                         recorder, nullptr);
    }
    URLRequest get(const std::string &path) { return URLRequest(*URL::fromString(server_.url(path))); }

    corvel::testing::TempRoot root_;
    corvel::testing::HttpTestServer server_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::shared_ptr<BackgroundTransferService> service_;
    std::shared_ptr<ipc::Listener> listener_;
    std::shared_ptr<ipc::PeerSet> peers_;
};

TEST_F(BackgroundSessionTest, ADownloadArrivesAsAFileThenCompletes) {
    server_.route("/a", HttpAnswer::text(200, "hello"));
    auto recorder = std::make_shared<Recorder>();
    auto s = session(recorder);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->adoptedTasks().empty());
    ASSERT_TRUE(s->startDownloadTask(get("/a"), "one", std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return recorder->has("one: complete 200"); }));
    const auto events = recorder->snapshot();
    // There must be at least a progress, a finish and a completion. The file is expected right
    // before the completion, and the first progress report already counts all five bytes of
    // "hello"; any further reports would lie between.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 2], "one: finished hello");
    EXPECT_EQ(events.front(), "one: progress 5");
    // Handled events are forgotten, and so is the task.
    EXPECT_TRUE(waitUntil([&] { return s->allTasks().empty(); }));
}

// A download the service cannot keep for the peer ends as a failure, with
// no file to hand over.
TEST_F(BackgroundSessionTest, ADownloadThatCannotBeKeptCompletesWithAnError) {
    // A plain file stands where the service would need a folder for this user's downloads. The
    // transfer itself still succeeds, so the expected completion has status 200 and an error
    // together.
    const std::string hold = paths::resolve("/var/db/corvel-urlsessiond/" + std::to_string(::getuid()));
    fs::create_directories(fs::path(hold).parent_path());
    std::ofstream(hold) << "not a folder";
    server_.route("/a", HttpAnswer::text(200, "hello"));
    auto recorder = std::make_shared<Recorder>();
    auto s = session(recorder);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->startDownloadTask(get("/a"), "one", std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return recorder->has("one: complete 200 error"); }));
    // A finish is delivered ahead of the completion, so once the completion has been seen its
    // absence is settled and needs no further wait.
    EXPECT_FALSE(recorder->has("one: finished hello"));
}

TEST_F(BackgroundSessionTest, ATaskOutlivesItsSessionAndIsAdoptedWithItsEvents) {
    // The server is told to hold after 10 of the 1000 body bytes, so the download cannot be
    // complete when its session is dropped.
    auto gate = std::make_shared<corvel::testing::Gate>();
    HttpAnswer held = HttpAnswer::text(200, std::string(1000, 'x'));
    held.holdAfterBody = gate;
    held.holdAfterBodyBytes = 10;
    server_.route("/big", held);
    auto first = std::make_shared<Recorder>();
    auto s = session(first);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->startDownloadTask(get("/big"), "kept", std::nullopt));
    // The session is dropped only after the request has reached the server; otherwise the test
    // could pass through the reset before the transfer had begun.
    ASSERT_TRUE(server_.waitForRequests("/big", 1));
    s.reset();  // the process that started it is gone
    gate->open();
    // The end waits for the next process of the session.
    auto second = std::make_shared<Recorder>();
    auto again = session(second);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->adoptedTasks().size(), 1u);
    EXPECT_EQ(again->adoptedTasks()[0].taskDescription, "kept");
    ASSERT_TRUE(waitUntil([&] { return second->has("kept: complete 200"); }));
    EXPECT_TRUE(second->has("kept: finished " + std::string(1000, 'x')));
    // The first recorder may have heard some progress before the reset, so it is allowed up to two
    // events rather than none.
    EXPECT_TRUE(first->snapshot().size() <= 2u);
}

TEST_F(BackgroundSessionTest, AnExtractorTakesTheBodyInTheService) {
    const std::string zip = root_.path() + "/a.zip";
    ASSERT_TRUE(corvel::testing::writeArchive(zip, corvel::testing::ArchiveKind::kZip,
                                              {{"AssetData/file.txt", "content"}}));
    std::ifstream in(zip, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    server_.route("/zip", HttpAnswer::text(200, bytes));
    auto recorder = std::make_shared<Recorder>();
    auto s = session(recorder);
    ASSERT_TRUE(s);
    auto extractor = std::make_shared<archivecopier::QFSZExtractor>("/var/unpacked", archivecopier::SZExtractor::Options{});
    auto archive = archive::QFKeyedArchiver::archivedDataWithRootObject(extractor);
    ASSERT_TRUE(archive);
    // The extractor travels as archived bytes, because the unpacking happens in the service. The
    // delegate gets no file for such a task: the completion says "consumed", and the loop below
    // checks that no finish was reported.
    ASSERT_TRUE(s->startDownloadTask(get("/zip"), "zipped", archive));
    ASSERT_TRUE(waitUntil([&] { return recorder->has("zipped: complete 200 consumed"); }));
    // The extractor was given a path within the data root, so the test has to resolve it before
    // opening the unpacked file.
    std::ifstream unpacked(paths::resolve("/var/unpacked/AssetData/file.txt"));
    std::string text((std::istreambuf_iterator<char>(unpacked)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "content");
    for (const auto &e : recorder->snapshot()) EXPECT_EQ(e.find("finished"), std::string::npos) << e;

    // A destination that climbs out, or an archive of something else, starts nothing.
    Error error;
    // From /var the first step up reaches the root and the second would leave it.
    auto climbing = std::make_shared<archivecopier::QFSZExtractor>("/var/../../x", archivecopier::SZExtractor::Options{});
    EXPECT_FALSE(s->startDownloadTask(get("/zip"), "bad", archive::QFKeyedArchiver::archivedDataWithRootObject(climbing),
                                      &error));
    EXPECT_FALSE(s->startDownloadTask(get("/zip"), "bad", Bytes{1, 2, 3}, &error));
}

// An upload's body must be a file: a pipe the peer keeps open would hold
// the service, every session of every peer with it, in its read.
TEST_F(BackgroundSessionTest, AnUploadBodyThatIsNoFileIsRefusedAtOnce) {
    // Speaks to the service over a bare connection, since the session's startUploadTaskFromFile
    // takes a path and offers no way to pass a pipe.
    auto peerQueue = dispatch::Queue::createSerial("test.peer");
    auto peer = ipc::Connection::createForService(kBackgroundServiceName, peerQueue);
    ASSERT_TRUE(peer);
    peer->setEventHandler([](const Value &) {});
    peer->activate();
    // Adds the session identifier to each message. The 10 second limit keeps a service that never
    // answers from hanging the test.
    auto ask = [&](Value message) {
        message.set("identifier", "test.pipe");
        return peer->sendWithReplySync(message, 10s);
    };
    ASSERT_TRUE(ask(Value(Value::Dictionary{{"request", Value("attach")}})).get("tasks"));
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The write end must stay open until the reply is in. Were it closed earlier, a read of the
    // pipe would meet its end at once, and the test could not tell a refusal from a body that
    // merely ended.
    auto writeEnd = std::make_shared<FileDescriptor>(ends[1]);
    const Value reply = ask(Value(Value::Dictionary{{"request", Value("upload")},
                                                    {"urlRequest", get("/up").toValue()},
                                                    {"description", Value("pipe")},
                                                    {"body", Value(std::make_shared<FileDescriptor>(ends[0]))}}));
    const bool refused = reply.get("error") && reply.get("error")->stringValue() == "unreadable body";
    // Let a service stuck in its read go on before the checks.
    writeEnd.reset();
    EXPECT_TRUE(refused) << reply.get("error");
    // A refused upload must leave no task behind, and this second answer also shows that the
    // service still handles messages.
    const Value tasks = ask(Value(Value::Dictionary{{"request", Value("tasks")}}));
    ASSERT_TRUE(tasks.get("tasks"));
    EXPECT_TRUE(tasks.get("tasks")->asArray()->empty());
    peer->cancel();
}

// The service unpacks (and clears) the destination for its peer: only
// where the peer itself may write.
TEST_F(BackgroundSessionTest, AnExtractorOnlyUnpacksWhereItsPeerMayWrite) {
    // Declares the test's own executable sandboxed, with reading file data as its one listed
    // operation. Peer and service share this process, so the policy applies to the peer. The path
    // is made canonical because /proc/self/exe is a link.
    Value policy = Value::dictionary();
    policy.set(fs::canonical("/proc/self/exe").string(),
               Value(Value::Dictionary{{"sandboxed", Value(true)},
                                       {"operations", Value(Value::Array{Value("file-read-data")})}}));
    const std::string file = root_.resolve(sandbox::kSandboxPolicyFile);
    fs::create_directories(fs::path(file).parent_path());
    ASSERT_TRUE(plist::writeFileAtomically(file, policy, plist::Format::Xml));
    fs::create_directories(paths::resolve("/var/precious"));
    std::ofstream(paths::resolve("/var/precious/kept")) << "kept";
    auto recorder = std::make_shared<Recorder>();
    auto s = session(recorder);
    ASSERT_TRUE(s);
    // One destination does not exist and must not be created; the other holds a file that must not
    // be cleared. No answer is routed for /zip here, as the start has to be refused before
    // anything is fetched.
    for (const char *destination : {"/var/unpacked", "/var/precious"}) {
        SCOPED_TRACE(destination);
        auto extractor = std::make_shared<archivecopier::QFSZExtractor>(destination, archivecopier::SZExtractor::Options{});
        Error error;
        EXPECT_FALSE(s->startDownloadTask(get("/zip"), "zipped", archive::QFKeyedArchiver::archivedDataWithRootObject(extractor),
                                          &error));
        EXPECT_FALSE(fs::exists(paths::resolve("/var/unpacked")));
    }
    EXPECT_TRUE(fs::exists(paths::resolve("/var/precious/kept")));
    EXPECT_TRUE(s->allTasks().empty());
}

// A delegate told of an event stays whole for the call, even when the
// session is invalidated, and the last other hold on the delegate let go
// of, on another thread meanwhile.
TEST_F(BackgroundSessionTest, InvalidatingDuringAnEventKeepsItsDelegateForTheCall) {
    // Stays inside its first progress call until the test releases it, then records whether its
    // destructor ran meanwhile. The gates and flags are shared, so the test can go on using them
    // after it has let go of the delegate.
    struct Held : BackgroundSessionDelegate {
        std::shared_ptr<corvel::testing::Gate> entered = std::make_shared<corvel::testing::Gate>();
        std::shared_ptr<corvel::testing::Gate> leave = std::make_shared<corvel::testing::Gate>();
        std::shared_ptr<corvel::testing::Gate> left = std::make_shared<corvel::testing::Gate>();
        std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<bool>> goneDuringCall = std::make_shared<std::atomic<bool>>(false);
        std::atomic<bool> once{false};
        ~Held() override { *gone = true; }
        void backgroundTaskDidWriteData(const BackgroundTaskInfo &, int64_t, int64_t, int64_t) override {
            // exchange returns the old value, so the first call goes on and later ones return
            // without touching the gates.
            if (once.exchange(true)) return;
            // The gates and flags outlive this object, whatever becomes of it.
            auto in = entered, out = leave, done = left;
            auto destroyed = gone, during = goneDuringCall;
            in->open();
            out->wait([] { return false; });
            *during = destroyed->load();
            done->open();
        }
    };
    server_.route("/a", HttpAnswer::text(200, "hello"));
    auto held = std::make_shared<Held>();
    // Copied out while the delegate is certain to exist; below, the test drops it and may no
    // longer reach its members.
    auto entered = held->entered, leave = held->leave, left = held->left;
    auto gone = held->gone, goneDuringCall = held->goneDuringCall;
    auto s = BackgroundSession::create(
        URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("test.held"), held, nullptr);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->startDownloadTask(get("/a"), "one", std::nullopt));
    // The order from here matters. The call is known to be running, then the session is
    // invalidated, then the test gives up its own hold, and only then may the call return. In
    // between, nothing but the running call should be keeping the delegate alive.
    ASSERT_TRUE(entered->wait([] { return false; }));
    s->invalidate();
    held.reset();
    leave->open();
    ASSERT_TRUE(left->wait([] { return false; }));
    EXPECT_FALSE(goneDuringCall->load());
    // The delegate must also be let go once the call is over; a hold that outlasted it would make
    // this wait fail.
    EXPECT_TRUE(waitUntil([&] { return gone->load(); }));
}

TEST_F(BackgroundSessionTest, UploadsSendTheFileAndCancelEndsATask) {
    server_.route("/up", HttpAnswer::text(200, ""));
    auto gate = std::make_shared<corvel::testing::Gate>();
    // The answer is held before its headers, so this download cannot end by itself. Its end must
    // come from the cancel, and with no response yet the recorder writes status 0.
    HttpAnswer held = HttpAnswer::text(200, "never");
    held.holdBeforeHeaders = gate;
    server_.route("/slow", held);
    auto recorder = std::make_shared<Recorder>();
    auto s = session(recorder);
    ASSERT_TRUE(s);
    const std::string file = root_.path() + "/body.json";
    std::ofstream(file) << "{\"a\":1}";
    URLRequest post = get("/up");
    post.setHTTPMethod("POST");
    ASSERT_TRUE(s->startUploadTaskFromFile(post, file, "upload", 5));
    ASSERT_TRUE(waitUntil([&] { return recorder->has("upload: complete 200"); }));
    ASSERT_EQ(server_.requestCount("/up"), 1u);
    // Only /up has been requested so far, so the last request is the upload and its body can be
    // compared with the file's text.
    const auto requests = server_.requests();
    EXPECT_EQ(std::string(requests.back().body.begin(), requests.back().body.end()), "{\"a\":1}");

    auto id = s->startDownloadTask(get("/slow"), "slow", std::nullopt);
    ASSERT_TRUE(id);
    ASSERT_TRUE(server_.waitForRequests("/slow", 1));
    const auto tasks = s->allTasks();
    // Just the slow download is listed, so the completed upload has already been forgotten.
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].taskDescription, "slow");
    EXPECT_EQ(tasks[0].state, URLSessionTask::State::Running);
    s->cancelTask(*id);
    ASSERT_TRUE(waitUntil([&] { return recorder->has("slow: complete 0 error"); }));
    // Opened only after the cancelled end was seen, so the server's answer cannot have been what
    // ended the task.
    gate->open();
}

}  // namespace
}  // namespace platform::urlload
