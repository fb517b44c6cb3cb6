// The store download back end against the store download service run in
// this process and the loopback HTTPS server: a download to installation,
// the restart that finds the store's download finished, the queue's order,
// pause, resume and cancel, the phases as client operations, and the
// store's errors as the daemon's.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/crypto/digest.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/storedownload/service.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/urlload/errors.h"
#include "platform/value/plist.h"
#include "software/assets/asset_download.h"
#include "software/assets/settings.h"
#include "software/assets/store_download.h"
#include "software/assets/tests/assets_fixture.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/http_test_server.h"

namespace software {
namespace {

using corvel::testing::HttpAnswer;
using corvel::testing::HttpTestServer;
using corvel::testing::waitUntil;
using platform::Value;
using testing::AssetsTest;
using testing::dict;
namespace authorities = platform::trust::testing;
namespace fs = std::filesystem;
namespace sd = platform::storedownload;
using namespace std::chrono_literals;

const std::string kType = "com.ovrin.FetchAsset.StoreBackEnd";

// Collects what a download's progress handler reports so that the test thread can read it later.
// The handler may be called from another thread, so the mutex guards the fields, and a test that
// reads the vectors directly takes the lock first.
struct Observed {
    std::mutex mutex;
    std::vector<std::pair<std::string, float>> progress;
    std::vector<Value> states;
    std::vector<Error> errors;
    bool ended = false;
    // The handler returned holds a bare pointer to this object, so an Observed has to stay in
    // scope until its download has ended.
    ASDownloadProgressHandler handler() {
        return [this](const std::string *op, const Value *state, bool observing, float p, const Error *error) {
            std::lock_guard lock(mutex);
            // A call without an operation adds no progress entry. It can still carry an error or
            // mark the end.
            if (op) {
                progress.emplace_back(*op, p);
                // An absent state is stored as a null Value, which keeps states as long as
                // progress, so the last elements of both belong to the same report.
                states.push_back(state ? *state : Value());
            }
            if (error) errors.push_back(*error);
            // The end is told by observing being false and not by an error: a successful download
            // ends with errors empty, a failed one with an entry in it.
            if (!observing) ended = true;
        };
    }
    bool hasEnded() {
        std::lock_guard lock(mutex);
        return ended;
    }
    // Takes the lock itself, so it must not be called while the caller holds the mutex: std::mutex
    // is not recursive.
    size_t count() {
        std::lock_guard lock(mutex);
        return progress.size();
    }
};

// A completion code, waited for.
struct Code {
    std::mutex m;
    std::optional<int> code;
    // Like Observed::handler, this captures the object's address, so the Code must outlive the
    // call it is passed to. The tests see to that by waiting before it leaves scope.
    std::function<void(int)> completion() {
        return [this](int c) {
            std::lock_guard g(m);
            code = c;
        };
    }
    // Gives nullopt when no code came within 30 seconds. A comparison with the expected number
    // then fails, where reading a plain int would give a stale or unset value.
    std::optional<int> wait() {
        waitUntil([&] {
            std::lock_guard g(m);
            return code.has_value();
        }, 30s);
        std::lock_guard g(m);
        return code;
    }
};

// Runs the store service, its IPC listener and an HTTPS server inside the test process, with a
// real client manager in front of them. A test makes a catalog entry, wraps it in a download with
// download(), and then watches both the client's reports and the store's queue.
class StoreBackEndTest : public AssetsTest {
  protected:
    void SetUp() override {
        AssetsTest::SetUp();
        std::error_code ec;
        // The service and its client are this same executable, so the policy grants the client and
        // control entitlements to the path that /proc/self/exe points to. It is written before the
        // service starts, so the entitlements are in place for the first connection.
        const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self, {{sd::kClientEntitlement, Value(true)}, {sd::kControlEntitlement, Value(true)}}}}));
        // The archive is fetched over HTTPS from a server set up with the test authorities, so
        // their root has to be among the system anchors before the first transfer.
        ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder));
        auto options = corvel::testing::testAuthorityHttpsOptions();
        options.documentRoot = root_.path() + "/served";
        fs::create_directories(options.documentRoot);
        server_ = std::make_unique<HttpTestServer>(options);
        ASSERT_TRUE(server_->listening());
        const std::string path = options.documentRoot + "/a.zip";
        ASSERT_TRUE(corvel::testing::writeArchive(path, corvel::testing::ArchiveKind::kZip,
                                                  {{"AssetData/hello.txt", "hello"}}));
        // The archive is read back whole because entry() needs its exact length and digest. Both
        // then match what the server hands out.
        archive_.resize(fs::file_size(path));
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in.read(reinterpret_cast<char *>(archive_.data()), std::streamsize(archive_.size())));
        startService();
        // The delegate's own options are used with the service name alone replaced, so the manager
        // under test is otherwise configured as the back end configures it.
        sd::SSDownloadManagerOptions o = ASStoreServicesDownloadDelegate::downloadManagerOptions();
        o.serviceName = serviceName_;
        manager_ = sd::SSDownloadManager::createWithManagerOptions(o);
    }
    // Takes things down from the client inwards: the manager, then the listener so that no new
    // peer arrives, then the peers already connected, then the service. The web server goes after
    // the service, which may still be talking to it until stopped.
    void TearDown() override {
        manager_.reset();
        listener_->cancel();
        peers_->end();
        auto service = service_;
        // The service is stopped on the serial queue that also runs its message handler, so stop()
        // cannot overlap a request being handled. The sync call returns once it is done.
        queue_->sync([&] { service->stop(); });
        server_.reset();
        AssetsTest::TearDown();
    }
    void startService() {
        // The process id keeps test processes running side by side apart, and the counter does the
        // same for tests within one process, so no two listeners ask for the same name.
        static std::atomic<int> counter{0};
        serviceName_ = "com.ovrin.test.storebackend." + std::to_string(::getpid()) + "." + std::to_string(++counter);
        queue_ = platform::dispatch::Queue::createSerial("test.storebackend");
        Error error;
        service_ = sd::StoreDownloadService::create(queue_, {}, &error);
        ASSERT_TRUE(service_) << error.description();
        listener_ = platform::ipc::Listener::create(serviceName_, queue_, &error);
        ASSERT_TRUE(listener_) << error.description();
        // The handler captures a shared pointer of its own and not the fixture, so the service
        // lives as long as the peer set can still pass it messages.
        auto service = service_;
        peers_ = platform::ipc::PeerSet::serve(*listener_, queue_, [service](const auto &peer, const Value &m) {
            service->handle(peer, m);
        });
        listener_->activate();
    }
    // Tells the service to hold its queue or let it go, over a short-lived connection of its own.
    // While held, downloads are queued but not transferred, which lets a test look at the queue at
    // leisure. The reply is waited for, so the change has been answered before the test goes on.
    void hold(bool on) {
        auto c = platform::ipc::Connection::createForService(serviceName_, nullptr);
        c->activate();
        Value r = c->sendWithReplySync(Value(Value::Dictionary{{"request", Value("hold")}, {"on", Value(on)}}), 30s);
        EXPECT_FALSE(r.get("error"));
        c->cancel();
    }
    // Each asset once per process: download objects are kept by asset.
    Value entry(bool streamable = true) {
        // The name joins the running test's name and this counter, giving for example a first
        // entry ending in 1 and the next in 2, so a later download does not pick up the object of
        // an earlier one.
        static std::atomic<int> n{0};
        return dict({{"Name", Value(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                    std::to_string(++n))},
                     {"__BaseURL", Value(server_->url("/"))},
                     {"__RelativePath", Value("a.zip")},
                     {"_DownloadSize", Value(int64_t(archive_.size()))},
                     {"_UnarchivedSize", Value(int64_t(5))},
                     {"_Measurement", Value(platform::crypto::sha1(archive_))},
                     {"_MeasurementAlgorithm", Value("SHA-1")},
                     {"_IsZipStreamable", Value(streamable)}});
    }
    // Puts the entry in the catalog and makes a download for it with a new back end. backEnd_ is
    // replaced at each call, so a test that needs an earlier back end has to keep its own pointer
    // before calling again.
    std::shared_ptr<ASDownload> download(const Value &e, const Value &options = Value()) {
        catalog(kType, {e});
        backEnd_ = ASStoreServicesDownloadDelegate::init(manager_);
        return ASDownload::downloadWithAssetDownloadOptionsDownloadDelegateAssetRepository(
            FetchAssetCreateForType(Value(kType), e), options, backEnd_, repo_);
    }
    // Reads a local value of the asset from the repository. The return code is ignored and v
    // starts out null, so a key that is not there reads as null, which is how the tests check that
    // the store identifier was removed.
    Value local(const Value &e, const std::string &key) {
        Value v;
        _FetchAssetCopyLocalValueForKey(FetchAssetCreateForType(Value(kType), e), key, &v);
        return v;
    }
    std::vector<sd::SSDownload> queue() { return manager_->downloads(); }

    std::unique_ptr<HttpTestServer> server_;
    platform::Bytes archive_;
    std::string serviceName_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::shared_ptr<sd::StoreDownloadService> service_;
    std::shared_ptr<platform::ipc::Listener> listener_;
    std::shared_ptr<platform::ipc::PeerSet> peers_;
    std::shared_ptr<sd::SSDownloadManager> manager_;
    std::shared_ptr<ASStoreServicesDownloadDelegate> backEnd_;
};

TEST_F(StoreBackEndTest, AStoreDownloadIsStreamedVerifiedAndInstalled) {
    // The same archive goes both ways: unpacked as it arrives, and saved as a file first. Both
    // must leave the same state, the same file and an empty store queue.
    for (bool streamable : {true, false}) {
        SCOPED_TRACE(streamable ? "streamed" : "as a file");
        const Value e = entry(streamable);
        Observed seen;
        auto d = download(e);
        d->startDownload(seen.handler());
        ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }, 30s));
        std::lock_guard lock(seen.mutex);
        // The streamed message is evaluated only when the check fails, that is when errors has an
        // element, so front() is not called on an empty vector.
        EXPECT_TRUE(seen.errors.empty()) << seen.errors.front().description();
        EXPECT_EQ(local(e, "__DownloadState").stringValue(), "Downloaded");
        // The store's identifier must be gone from the entry once the asset is installed.
        // Otherwise a later start would look for a store download that has already left the queue.
        EXPECT_TRUE(local(e, kASDownloadPersistentIdentifierKey).isNull());
        URL data;
        ASSERT_EQ(_FetchAssetCopyAssetDataDirectoryURL(FetchAssetCreateForType(Value(kType), e), &data), 0);
        EXPECT_EQ(corvel::testing::readFile(data.fileSystemPath() + "/hello.txt"), "hello");
        // Polled, because the client may hear of the end before the store has dropped the
        // download.
        EXPECT_TRUE(waitUntil([&] { return queue().empty(); })) << "the finished download leaves the store's queue";
    }
    // Two rounds and two requests: neither way of installing fetches the archive twice.
    EXPECT_EQ(server_->requestCount("/a.zip"), 2u);
}

TEST_F(StoreBackEndTest, ARestartThatFindsTheArchiveAndTheStoreDownloadFinishedInstallsWithoutASecondInsert) {
    // Not streamable, so the archive is a file at the download's archive URL, where the store can
    // have left it before the client starts.
    const Value e = entry(false);
    catalog(kType, {e});
    auto asset = FetchAssetCreateForType(Value(kType), e);
    ASSERT_EQ(_FetchAssetWriteAssetIntoRepository(asset), 0);
    // What the last run left: the store's download, finished, and its
    // identifier in the entry of an asset still "Downloading".
    auto first = download(e);
    // The remote and archive URLs read below are filled in here, so this has to come before them.
    ASSERT_EQ(first->populateURLs(), 0);
    sd::SSDownload s;
    s.kind = kASStoreDownloadKind;
    sd::SSDownloadAsset a;
    a.request = platform::urlload::URLRequest(first->remoteURL());
    // The store download writes to the very place where the client's own download keeps its
    // archive. That is what lets the finished file be taken over without fetching it again.
    a.destinationURL = first->archiveURL().absoluteString();
    s.assets = {a};
    Code added;
    // The completion's optional error is turned into a code: 0 for none, 1 for any. The lambda
    // refers to added, which is waited on straight after.
    manager_->addDownloadsCompletion({s}, [&](const std::optional<Error> &err) { added.completion()(err ? 1 : 0); });
    ASSERT_EQ(added.wait(), 0);
    // The identifier and state are written to the entry only after the store has reached its
    // finished phase. Starting sooner would test joining a running transfer instead.
    ASSERT_TRUE(waitUntil([&] {
        auto now = manager_->downloadWithPersistentIdentifier(s.persistentIdentifier);
        return now && now->phase == sd::kSSDownloadPhaseFinished;
    }));
    const Value downloading("Downloading"), pid(s.persistentIdentifier);
    ASSERT_EQ(_FetchAssetSetLocalValueForKey(asset, "__DownloadState", &downloading), 0);
    ASSERT_EQ(_FetchAssetSetLocalValueForKey(asset, kASDownloadPersistentIdentifierKey, &pid), 0);

    Observed seen;
    first->startDownload(seen.handler());
    ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }, 30s));
    EXPECT_TRUE(seen.errors.empty());
    EXPECT_EQ(local(e, "__DownloadState").stringValue(), "Downloaded");
    EXPECT_TRUE(waitUntil([&] { return queue().empty(); }));
    // The one request is the store's own transfer above. A second insert would have made it two.
    EXPECT_EQ(server_->requestCount("/a.zip"), 1u) << "no second transfer";
}

TEST_F(StoreBackEndTest, AHighPriorityDownloadGoesBeforeTheFirstAndANormalOneAtTheEnd) {
    // With the queue held nothing is carried out or leaves, so the order in which the downloads
    // were placed can be read from it.
    hold(true);
    Observed a, b, c;
    auto first = download(entry());
    first->startDownload(a.handler());
    // Each insert is waited for before the next start. Without that, the order could come from
    // which request reached the store first and not from the priority.
    ASSERT_TRUE(waitUntil([&] { return queue().size() == 1; }));
    auto high = download(entry(), dict({{"DownloadOptionPriority", Value("DownloadPriorityHigh")}}));
    high->startDownload(b.handler());
    ASSERT_TRUE(waitUntil([&] { return queue().size() == 2; }));
    // The next call to download() replaces backEnd_, so the high priority back end is kept here
    // for the comparison below.
    auto highBackEnd = backEnd_;
    auto normal = download(entry());
    normal->startDownload(c.handler());
    ASSERT_TRUE(waitUntil([&] { return queue().size() == 3; }));
    // The expected steps are first alone, then high before first, then normal after both, which
    // puts high at index 0 with priority 1 and normal at index 2.
    auto q = queue();
    EXPECT_EQ(q[0].persistentIdentifier, highBackEnd->downloadPersistentIdentifier());
    EXPECT_EQ(q[0].priority, 1);
    EXPECT_EQ(q[2].persistentIdentifier, backEnd_->downloadPersistentIdentifier());
    // Released, all three are carried out.
    hold(false);
    for (Observed *o : {&a, &b, &c}) EXPECT_TRUE(waitUntil([&] { return o->hasEnded(); }, 30s));
    EXPECT_EQ(server_->requestCount("/a.zip"), 3u);
}

TEST_F(StoreBackEndTest, PauseResumeAndCancelAnswerByTheStorePhase) {
    // Held for the whole test, so the download stays queued and its phase changes only when the
    // test asks for it.
    hold(true);
    Observed seen;
    auto d = download(entry());
    d->startDownload(seen.handler());
    ASSERT_TRUE(waitUntil([&] { return queue().size() == 1; }));
    // Takes a pointer to one of the back end's member functions, calls it for d and waits for the
    // code, so the three operations share one way of being tried.
    auto control = [&](auto op) {
        Code code;
        ((*backEnd_).*op)(d, code.completion());
        return code.wait();
    };
    EXPECT_EQ(control(&ASStoreServicesDownloadDelegate::resumeDownloadCompletion), 14) << "not paused";
    EXPECT_EQ(control(&ASStoreServicesDownloadDelegate::pauseDownloadCompletion), 0);
    // The new phase is waited for before pausing again, since the second pause is answered 14 only
    // because the store already shows the download as paused.
    EXPECT_TRUE(waitUntil([&] { return queue().front().phase == sd::kSSDownloadPhasePaused; }));
    EXPECT_EQ(control(&ASStoreServicesDownloadDelegate::pauseDownloadCompletion), 14) << "already paused";
    EXPECT_EQ(control(&ASStoreServicesDownloadDelegate::resumeDownloadCompletion), 0);
    // A resumed download counts as in flight even though the held store has not begun to transfer
    // it.
    EXPECT_TRUE(backEnd_->downloadIsInFlight(d));
    EXPECT_EQ(control(&ASStoreServicesDownloadDelegate::cancelDownloadCompletion), 0);
    // The store's cancel ends the download with 13.
    ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }, 30s));
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.errors.size(), 1u);
    EXPECT_EQ(seen.errors[0].code(), 13);
    // The hold was not lifted, so cancelling has to end the download without the archive having
    // been asked for.
    EXPECT_EQ(server_->requestCount("/a.zip"), 0u);
}

TEST_F(StoreBackEndTest, CancelOfAStoreDownloadThatHasEndedAnswersByItsPhase) {
    // A store download of this asset that the store can no longer cancel.
    const Value e = entry(false);
    auto d = download(e);
    // The entry goes into the repository first, because the store identifier is set on it as an
    // attribute in the loop.
    ASSERT_EQ(_FetchAssetWriteAssetIntoRepository(FetchAssetCreateForType(Value(kType), e)), 0);
    ASSERT_EQ(d->populateURLs(), 0);
    server_->route("/gone", HttpAnswer::text(404, ""));
    struct Case {
        const char *path;
        const char *phase;
        int code;
    };
    // Cancelling one that has finished is answered 0, while one that failed, here from a 404, is
    // answered 19. In both cases the store has nothing left to stop.
    for (const Case &c : {Case{"/a.zip", sd::kSSDownloadPhaseFinished, 0}, Case{"/gone", sd::kSSDownloadPhaseFailed, 19}}) {
        SCOPED_TRACE(c.phase);
        sd::SSDownload s;
        s.kind = kASStoreDownloadKind;
        sd::SSDownloadAsset a;
        a.request = platform::urlload::URLRequest(*URL::fromString(server_->url(c.path)));
        a.destinationURL = d->archiveURL().absoluteString();
        s.assets = {a};
        Code added;
        manager_->addDownloadsCompletion({s}, [&](const std::optional<Error> &err) { added.completion()(err ? 1 : 0); });
        ASSERT_EQ(added.wait(), 0);
        ASSERT_TRUE(waitUntil([&] {
            auto now = manager_->downloadWithPersistentIdentifier(s.persistentIdentifier);
            return now && now->phase == c.phase;
        }));
        const Value pid(s.persistentIdentifier);
        ASSERT_TRUE(repo_->setAttributeForKeyOnAssetOfAssetType(&pid, kASDownloadPersistentIdentifierKey, e, kType));
        // A new back end that has started nothing itself, so the identifier just written to the
        // entry is what connects it to the store download, as after a restart.
        auto backEnd = ASStoreServicesDownloadDelegate::init(manager_);
        Code code;
        backEnd->cancelDownloadCompletion(d, code.completion());
        EXPECT_EQ(code.wait(), c.code);
        // Takes the ended download off the store's queue, so the next case starts without it.
        manager_->finishDownloads({s.persistentIdentifier});
    }
}

TEST_F(StoreBackEndTest, StorePhasesBecomeClientOperations) {
    hold(true);
    Observed seen;
    auto d = download(entry());
    d->startDownload(seen.handler());
    ASSERT_TRUE(waitUntil([&] { return queue().size() == 1; }));
    // The states made up below carry this identifier, so the back end takes them for its own
    // download.
    const int64_t pid = backEnd_->downloadPersistentIdentifier();
    // Only these reports from here: the service's own go nowhere once the
    // manager has delivered what it already had.
    backEnd_->stopObservingDownloadManager();
    Code drained;
    // Used as a round trip: the completion counts any answer as 0, an error included. Once it has
    // run, what the manager had to deliver earlier is out of the way and cannot be mistaken for a
    // report of the cases below.
    manager_->pauseDownloadsCompletion({-5}, [&](const std::optional<Error> &) { drained.completion()(0); });
    ASSERT_EQ(drained.wait(), 0);
    struct Case {
        const char *phase;
        double percent;
        int64_t sizeLimit;
        const char *operation;  // nullptr: nothing reported
        float progress;
    };
    // Half a percent is too little to report, while 0.5 is passed on as it is. Processing still
    // counts as downloading. Waiting and preflight report -1 in place of a fraction, except that a
    // wait caused by the size limit is a stall and keeps its 0.25.
    const std::vector<Case> cases = {
        {sd::kSSDownloadPhaseDownloading, 0.005, 0, nullptr, 0},
        {sd::kSSDownloadPhaseDownloading, 0.5, 0, "DownloadingAsset", 0.5f},
        {sd::kSSDownloadPhaseProcessing, 0.75, 0, "DownloadingAsset", 0.75f},
        {sd::kSSDownloadPhasePaused, 0.75, 0, "DownloadPaused", 0.75f},
        {sd::kSSDownloadPhaseWaiting, 0.25, 0, "WaitingToDownload", -1.0f},
        {sd::kSSDownloadPhaseWaiting, 0.25, sd::kSSDownloadSizeLimitBlocked, "DownloadStalled", 0.25f},
        {sd::kSSDownloadPhasePreflight, 0, 0, "WaitingToDownload", -1.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.phase) + " " + std::to_string(c.percent));
        // Counted before the call so that a case can demand exactly one new entry, or none,
        // whatever the earlier cases left behind.
        const size_t before = seen.count();
        sd::SSDownload s;
        s.persistentIdentifier = pid;
        s.phase = c.phase;
        s.percentComplete = c.percent;
        s.estimatedTimeRemaining = 12;
        s.currentSizeLimit = c.sizeLimit;
        backEnd_->downloadManagerDownloadStatesDidChange(*manager_, {s});
        // Taken after the state change is delivered and not before: the handler locks the same
        // mutex, and would block if it ran inside that call. There is no wait here, so the report
        // must have been made by the time the call returned.
        std::lock_guard lock(seen.mutex);
        if (!c.operation) {
            EXPECT_EQ(seen.progress.size(), before);
            continue;
        }
        ASSERT_EQ(seen.progress.size(), before + 1);
        EXPECT_EQ(seen.progress.back().first, c.operation);
        EXPECT_FLOAT_EQ(seen.progress.back().second, c.progress);
        EXPECT_EQ(seen.states.back().get("EstimatedTimeRemaining")->realValue(), 12);
        // The phases are held as character pointers here, so one side is made a string to compare
        // the text and not the addresses.
        if (std::string(c.phase) == sd::kSSDownloadPhasePaused) {
            // A paused state also names the operation that was interrupted.
            EXPECT_EQ(seen.states.back().get("PausedOperation")->stringValue(), "DownloadingAsset");
        }
    }
    // A failure the store reports ends the download with its mapped code.
    sd::SSDownload failed;
    failed.persistentIdentifier = pid;
    failed.phase = sd::kSSDownloadPhaseFailed;
    failed.failureError = Error(sd::kSSErrorDomain, sd::kSSErrorNoSuchDownload);
    backEnd_->downloadManagerDownloadStatesDidChange(*manager_, {failed});
    ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }, 30s));
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.errors.size(), 1u);
    EXPECT_EQ(seen.errors[0].code(), 26);
    // The real download was still held in the store while its states were made up, so the back end
    // has to remove it on failure.
    EXPECT_TRUE(waitUntil([&] { return queue().empty(); })) << "the store's download is taken off its queue";
}

// Stands on the plain asset fixture, because reading the options takes a settings file but no
// running store.
class StoreOptionsTest : public AssetsTest {};

// The store's answers are waited for as long as the settings say, a wait of
// ages held to a century rather than wrapped into one already over.
TEST_F(StoreOptionsTest, TheReplyWaitFollowsTheSettings) {
    const std::string settings = root_.resolve(kASSettingsPath);
    fs::create_directories(fs::path(settings).parent_path());
    // The last case cannot be held in milliseconds as an integer. It becomes 24 * 365 * 100 hours,
    // which is 876,000 hours or 3,153,600,000,000 milliseconds.
    struct Case {
        double seconds;
        std::chrono::milliseconds expected;
    } cases[] = {
        {0.5, 500ms},
        {90, 90000ms},
        {1e300, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24) * 365 * 100)},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(platform::plist::writeFileAtomically(settings, dict({{"PlatformWaitSeconds", Value(c.seconds)}}),
                                                         platform::plist::Format::Xml));
        // The file is rewritten for each case and the options asked for again in the same process,
        // so a changed setting must take effect without a restart.
        EXPECT_EQ(ASStoreServicesDownloadDelegate::downloadManagerOptions().replyTimeout, c.expected) << c.seconds;
    }
}

// A store that takes requests and never answers, and one that is not there.
TEST_F(StoreBackEndTest, AStoreThatDoesNotAnswerEndsTheDownloadInsteadOfHoldingIt) {
    const std::string settings = root_.resolve(kASSettingsPath);
    fs::create_directories(fs::path(settings).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(settings, dict({{"PlatformWaitSeconds", Value(0.1)}}),
                                                     platform::plist::Format::Xml));
    const std::string silentName = serviceName_ + ".silent";
    auto silentQueue = platform::dispatch::Queue::createSerial("test.storebackend.silent");
    auto silent = platform::ipc::Listener::create(silentName, silentQueue);
    ASSERT_TRUE(silent);
    // The handler drops what it receives. Connecting and sending succeed but no reply comes, so
    // the reply timeout is what has to end the wait.
    auto silentPeers = platform::ipc::PeerSet::serve(*silent, silentQueue, [](const auto &, const Value &) {});
    silent->activate();
    auto options = ASStoreServicesDownloadDelegate::downloadManagerOptions();
    options.serviceName = silentName;
    options.replyTimeout = 100ms;
    auto silentManager = sd::SSDownloadManager::createWithManagerOptions(options);

    Observed seen;
    const Value e = entry();
    catalog(kType, {e});
    // Built by hand and not with download(), which would use the manager of the answering service.
    auto d = ASDownload::downloadWithAssetDownloadOptionsDownloadDelegateAssetRepository(
        FetchAssetCreateForType(Value(kType), e), Value(), ASStoreServicesDownloadDelegate::init(silentManager), repo_);
    d->startDownload(seen.handler());
    ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }, 30s));
    {
        std::lock_guard lock(seen.mutex);
        ASSERT_EQ(seen.errors.size(), 1u);
        // A store that stays silent ends the download with 3, the same code that the table below
        // gives for a URL loading error.
        EXPECT_EQ(seen.errors[0].code(), 3);
    }
    // No identifier may stay behind for an insert that was never confirmed.
    EXPECT_TRUE(local(e, kASDownloadPersistentIdentifierKey).isNull());

    // Cancelling through a store that is gone fails twice and says so.
    options.serviceName = serviceName_ + ".absent";
    // Nothing listens under this name, so the cancel and the finish that follows both fail. The
    // caller gets a single completion with 19.
    auto absent = ASStoreServicesDownloadDelegate::init(sd::SSDownloadManager::createWithManagerOptions(options));
    sd::SSDownload s;
    s.kind = kASStoreDownloadKind;
    Code code;
    absent->cancelAndFinishDownloadCompletion(s, code.completion());
    EXPECT_EQ(code.wait(), 19);
    silent->cancel();
    silentPeers->end();
}

TEST(StoreBackEndErrors, StoreErrorsBecomeTheDaemonsCodes) {
    using D = ASStoreServicesDownloadDelegate;
    // Three of these keys are to be carried over to the daemon's error and one is not. The
    // interval is given as a real number to show that it comes out as an integer.
    const Value::Dictionary busyInfo{{"DownloadQueueToken", Value("tok")},
                                     {"RetryInterval", Value(30.0)},
                                     {"HTTPStatus", Value(int64_t(503))},
                                     {"Other", Value("dropped")}};
    struct Case {
        std::optional<Error> in;
        int64_t code;
        bool underlying;
    };
    // No error at all gives -1 with nothing underneath. An error from an unknown domain also gives
    // -1, but keeps the original as the underlying error, so the two can be told apart.
    const std::vector<Case> cases = {
        {std::nullopt, -1, false},
        {Error(sd::kSSErrorDomain, 102, busyInfo), 20, true},
        {Error(sd::kSSErrorDomain, 103), 21, true},
        {Error(sd::kSSErrorDomain, 104), 3, true},
        {Error(sd::kSSErrorDomain, 108), 3, true},
        {Error(sd::kSSErrorDomain, 109), 27, true},
        {Error(sd::kSSErrorDomain, 110), 26, true},
        {Error(sd::kSSErrorDomain, 101), 3, true},
        {Error(platform::urlload::kURLErrorDomain, -1001), 3, true},
        {Error("SomeOtherDomain", 7), -1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in ? c.in->description() : "none");
        const Error out = D::errorForDownloadError(c.in);
        EXPECT_EQ(out.domain(), kFetchAssetErrorDomain);
        EXPECT_EQ(out.code(), c.code);
        // The underlying error is expected in all cases but the first, where there was none to
        // keep.
        EXPECT_EQ(out.userInfo().count(Error::kUnderlyingKey) == 1, c.underlying);
    }
    const Error busy = D::errorForDownloadError(Error(sd::kSSErrorDomain, 102, busyInfo));
    EXPECT_EQ(busy.userInfo().at("DownloadQueueToken").stringValue(), "tok");
    EXPECT_TRUE(busy.userInfo().at("RetryInterval").isInt());
    EXPECT_EQ(busy.userInfo().at("RetryInterval").intValue(), 30);
    EXPECT_EQ(busy.userInfo().at("HTTPStatus").intValue(), 503);
    EXPECT_FALSE(busy.userInfo().count("Other"));
    // A zero interval is not copied; the daemon's own errors pass as they are.
    EXPECT_FALSE(D::errorForDownloadError(Error(sd::kSSErrorDomain, 102, {{"RetryInterval", Value(0)}}))
                     .userInfo()
                     .count("RetryInterval"));
    const Error own(kFetchAssetErrorDomain, 11, {{"x", Value(1)}});
    // Equality shows that an error already in the daemon's domain is neither wrapped again nor
    // stripped of its user info.
    EXPECT_EQ(D::errorForDownloadError(own), own);
}

}  // namespace
}  // namespace software
