// The store download service: its queue's order and persistence, the
// transfers' outcomes, the controls and the refusals, through the download
// manager, against a service in this process and against
// corvel-storedownloadd run as its own process.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <limits>
#include <mutex>

#include "platform/crypto/digest.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/storedownload/download_manager.h"
#include "platform/storedownload/service.h"
#include "platform/urlload/network_conditions.h"
#include "platform/value/plist.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace sd = platform::storedownload;
using corvel::testing::HttpAnswer;
using corvel::testing::HttpTestServer;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;

// The fixture's manager asks for this kind and the test downloads carry it; the service reports
// changes by kind, so a download of another kind would leave the recorder waiting.
constexpr const char *kKind = "com.ovrin.test.kind";

// The path the entitlement policy knows this test binary by. /proc/self/exe is a link to the
// running executable on Linux; if it cannot be read the result is empty and no grant would match.
std::string selfPath() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).string();
}

Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Builds the form SSDownloadAsset::hashes takes: a binary property list holding an array of digest
// strings, one per chunk in body order.
Bytes hashList(const std::vector<std::string> &digests) {
    Value::Array list;
    for (const auto &d : digests) list.emplace_back(d);
    return *platform::plist::serialize(Value(std::move(list)), platform::plist::Format::Binary);
}

// Every change the service told, in order.
class Recorder : public sd::SSDownloadManagerObserver {
  public:
    // Appends whole snapshots, not just phases, so a test can read the failure and the progress
    // that came with a phase. The lock lets this run on another thread than the test's.
    void downloadManagerDownloadStatesDidChange(sd::SSDownloadManager &, const std::vector<sd::SSDownload> &d) override {
        std::lock_guard<std::mutex> g(m_);
        seen_.insert(seen_.end(), d.begin(), d.end());
    }
    // The last phase told of the download.
    std::optional<sd::SSDownload> last(int64_t pid) {
        // Searches from the newest snapshot back: after Waiting, Downloading and Finished it
        // returns the Finished one. It hands out a copy, so the caller needs no lock to read it.
        std::lock_guard<std::mutex> g(m_);
        for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
            if (it->persistentIdentifier == pid) return *it;
        return std::nullopt;
    }
    // Looks at the latest snapshot only, so a phase that passes between two polls can be missed.
    // Wait for a phase that lasts: a final one, or Downloading while the server holds the body
    // back.
    bool waitForPhase(int64_t pid, const std::string &phase) {
        return waitUntil([&] {
            auto d = last(pid);
            return d && d->phase == phase;
        }, std::chrono::seconds(30));
    }

  private:
    std::mutex m_;
    std::vector<sd::SSDownload> seen_;
};

// Runs the service inside the test process on a serial queue behind a real IPC listener, with a
// manager and a recorder as its client. Each test gets its own folder, queue file and service
// name, so tests share neither downloads nor peers. startService and stopService may be called in
// mid-test to restart the service on the same queue file while the manager and the recorder stay.
class StoreDownloadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        corvel::testing::processTempRoot();
        platform::log::setStderrEnabled(false);
    }
    void SetUp() override {
        // The counter keeps the tests of one process apart; the process identifier in the service
        // name keeps two test processes running at once apart.
        static std::atomic<int> counter{0};
        const int n = ++counter;
        folder_ = platform::paths::root() + "/var/tmp/storedownload-case-" + std::to_string(n);
        fs::create_directories(folder_);
        serviceName_ = "com.ovrin.test.storedownload." + std::to_string(::getpid()) + "." + std::to_string(n);
        // Entitlements and network conditions are set before the service starts and the manager
        // connects, so neither meets what an earlier test left. The manager comes after the
        // service, which is why this first startService finds no manager_ and skips its wait.
        grant(true);
        platform::urlload::NetworkConditions::reset();
        startService();
        sd::SSDownloadManagerOptions o;
        o.downloadKinds = {kKind};
        o.serviceName = serviceName_;
        o.replyTimeout = std::chrono::seconds(30);
        manager_ = sd::SSDownloadManager::createWithManagerOptions(o);
        recorder_ = std::make_shared<Recorder>();
        manager_->addObserver(recorder_);
    }
    void TearDown() override {
        // Undoes SetUp from the client inwards: the manager goes while the service still runs, and
        // the folder goes last, once the service no longer uses the queue file in it.
        manager_.reset();
        stopService();
        platform::urlload::NetworkConditions::reset();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    // Rewrites the whole policy with one entry for this binary. Without entitlement the entry
    // stays but its dictionary is empty. Being static, it changes what later requests of the whole
    // process may do, so a test that revokes has to grant again before it needs the service.
    static void grant(bool entitled) {
        platform::Value::Dictionary e;
        if (entitled) e = {{sd::kClientEntitlement, Value(true)}, {sd::kControlEntitlement, Value(true)}};
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(corvel::testing::processTempRoot(), {{selfPath(), e}}));
    }
    // The queue path is the same on each call within a test, so a second start reads what the
    // first service stored. The wait is a parameter for the test that needs extreme values.
    void startService(double extractorWaitSeconds = 120) {
        queue_ = platform::dispatch::Queue::createSerial("test.storedownload");
        sd::StoreDownloadService::Options o;
        o.queuePath = folder_ + "/queue.sqlite";
        o.extractorWaitSeconds = extractorWaitSeconds;
        platform::Error error;
        service_ = sd::StoreDownloadService::create(queue_, o, &error);
        ASSERT_TRUE(service_) << error.description();
        listener_ = platform::ipc::Listener::create(serviceName_, queue_, &error);
        ASSERT_TRUE(listener_) << error.description();
        // The handler holds its own reference to the service rather than reaching through the
        // fixture, whose service_ is replaced on a restart.
        auto service = service_;
        peers_ = platform::ipc::PeerSet::serve(*listener_, queue_, [service](const auto &peer, const Value &m) {
            service->handle(peer, m);
        });
        // Activated only once the handler is in place, so that no peer connects before there is
        // something to answer it.
        listener_->activate();
        // A manager kept across a restart holds the stopped service's socket
        // until it reads the end: a request sent meanwhile fails as
        // interrupted. Once one is answered, the manager talks to this one.
        if (!manager_) return;
        // Each try starts with a fresh Error, so the failure of an earlier try cannot stick. An
        // error still equal to the default one means the request was answered.
        ASSERT_TRUE(waitUntil([&] {
            platform::Error error;
            manager_->downloads(&error);
            return error == platform::Error();
        }, std::chrono::seconds(30)));
    }
    // Does nothing when the service is already stopped, so TearDown can follow a test that stopped
    // it itself. The order matters: first no new peers, then no more messages from the old ones,
    // then the service itself.
    void stopService() {
        if (!service_) return;
        auto service = service_;
        listener_->cancel();
        peers_->end();
        // stop() has to run on the service's queue. The synchronous call also waits for the work
        // queued there before it, so the objects are dropped below only after that. Calling this
        // from the queue itself would wait for itself.
        queue_->sync([&] { service->stop(); });
        peers_.reset();
        listener_.reset();
        service_.reset();
    }
    // Makes an asynchronous request synchronous. An empty result means success, so
    // ASSERT_FALSE(call(...)) reads as "the service accepted it". Since success and "no answer
    // yet" would look the same in result alone, done tells them apart.
    std::optional<platform::Error> call(const std::function<void(sd::SSDownloadManager::Completion)> &request) {
        std::mutex m;
        bool done = false;
        std::optional<platform::Error> result;
        request([&](const std::optional<platform::Error> &e) {
            std::lock_guard<std::mutex> g(m);
            result = e;
            done = true;
        });
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> g(m);
            return done;
        }, std::chrono::seconds(30)));
        std::lock_guard<std::mutex> g(m);
        return result;
    }
    std::optional<platform::Error> add(const sd::SSDownload &d) {
        return call([&](auto c) { manager_->addDownloadsCompletion({d}, c); });
    }
    // Sends the control request over a connection of its own instead of the fixture's manager.
    // While the hold is on, added downloads stay waiting, which lets a test change the queue
    // without racing a transfer.
    void hold(bool on) {
        platform::Error error;
        auto c = platform::ipc::Connection::createForService(serviceName_, nullptr, &error);
        ASSERT_TRUE(c);
        c->activate();
        // The synchronous reply means the hold is in force, or lifted, by the time this returns.
        Value r = c->sendWithReplySync(Value(Value::Dictionary{{"request", Value("hold")}, {"on", Value(on)}}),
                                       std::chrono::seconds(30));
        EXPECT_FALSE(r.get("error")) << r.get("error")->stringValue();
        c->cancel();
    }
    // Takes the destination as a host path and stores it as a file URL string, the form the
    // service expects. The URL must parse, as the result is dereferenced unchecked.
    sd::SSDownloadAsset asset(const std::string &url, const std::string &destination) {
        sd::SSDownloadAsset a;
        a.request = platform::urlload::URLRequest(*platform::urlload::URL::fromString(url));
        a.destinationURL = platform::urlload::URL::fileURLWithPath(destination).absoluteString();
        return a;
    }
    // Each call makes a new download with its own identifier. Adding the same object twice, by
    // contrast, offers the service a duplicate.
    sd::SSDownload download(std::vector<sd::SSDownloadAsset> assets, int64_t priority = 0) {
        sd::SSDownload d;
        d.kind = kKind;
        d.priority = priority;
        d.assets = std::move(assets);
        return d;
    }
    // Identifiers in the order the service lists them, which is queue order. The error is not
    // asked for here, so tests compare against an exact list rather than rely on this call to
    // report a failure.
    std::vector<int64_t> order() {
        std::vector<int64_t> out;
        for (const auto &d : manager_->downloads()) out.push_back(d.persistentIdentifier);
        return out;
    }

    std::string folder_, serviceName_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::shared_ptr<sd::StoreDownloadService> service_;
    std::shared_ptr<platform::ipc::Listener> listener_;
    std::shared_ptr<platform::ipc::PeerSet> peers_;
    std::shared_ptr<sd::SSDownloadManager> manager_;
    std::shared_ptr<Recorder> recorder_;
};

// Table test: each case adds one download, waits for the phase it should end in and then checks
// the error and the files on disk. The assets of a case share one destination, as alternatives for
// the same file.
TEST_F(StoreDownloadTest, TransfersEndAsTheirBodiesAndServersSay) {
    HttpTestServer server;
    const std::string body = "0123456789";
    const std::string zipPath = folder_ + "/a.zip";
    ASSERT_TRUE(corvel::testing::writeArchive(zipPath, corvel::testing::ArchiveKind::kZip,
                                              {{"inside/file.txt", "streamed content"}}));
    const std::string zip = corvel::testing::readFile(zipPath);
    const std::string zipDigest = platform::crypto::hex(platform::crypto::sha1(bytesOf(zip)));
    // Splits the body as the service is expected to, with a shorter last chunk: n = 4 gives
    // digests of "0123", "4567" and "89", while n = 10 gives a single one.
    auto chunkDigests = [&](size_t n) {
        std::vector<std::string> out;
        for (size_t i = 0; i < body.size(); i += n)
            out.push_back(platform::crypto::hex(platform::crypto::sha1(bytesOf(body.substr(i, n)))));
        return out;
    };
    server.route("/plain", HttpAnswer::text(200, body));
    server.route("/zip", HttpAnswer::text(200, zip));
    server.route("/busy", HttpAnswer::text(503, "").header("Retry-After", "30").header(sd::kDownloadQueueTokenHeader,
                                                                                      "token-1"));
    server.route("/missing", HttpAnswer::text(404, ""));
    server.route("/broken", HttpAnswer::text(500, ""));

    struct Case {
        const char *name;
        std::vector<std::string> paths;  // one media asset each
        bool zipStreamable = false;
        int64_t chunk = 0;
        std::vector<std::string> digests;
        const char *phase;
        int64_t code;  // of the failure
    };
    // In the mismatch case the digests are those of chunks 0, 0 and 2, so the first and last
    // chunks match and only "4567" is wrong: checking just one end of the body would not find it.
    // The case with too many digests has one chunk of 10 bytes that matches and a second digest
    // without a chunk. The zips are hashed as one chunk of the whole body, so a wrong digest shows
    // only once everything has arrived.
    const std::vector<Case> cases = {
        {"plain file", {"/plain"}, false, 0, {}, sd::kSSDownloadPhaseFinished, 0},
        {"plain file in hashed chunks", {"/plain"}, false, 4, chunkDigests(4), sd::kSSDownloadPhaseFinished, 0},
        {"a chunk that does not match", {"/plain"}, false, 4, {chunkDigests(4)[0], chunkDigests(4)[0], chunkDigests(4)[2]},
         sd::kSSDownloadPhaseFailed, sd::kSSErrorHashMismatch},
        {"fewer chunks than digests", {"/plain"}, false, 10, {chunkDigests(10)[0], chunkDigests(10)[0]},
         sd::kSSDownloadPhaseFailed, sd::kSSErrorHashMismatch},
        {"streamed zip", {"/zip"}, true, int64_t(zip.size()), {zipDigest}, sd::kSSDownloadPhaseFinished, 0},
        {"streamed zip of another digest", {"/zip"}, true, int64_t(zip.size()), {std::string(40, 'a')},
         sd::kSSDownloadPhaseFailed, sd::kSSErrorHashMismatch},
        {"a body that is no zip", {"/plain"}, true, 0, {}, sd::kSSDownloadPhaseFailed, sd::kSSErrorUnpackFailed},
        {"busy server", {"/busy"}, false, 0, {}, sd::kSSDownloadPhaseFailed, sd::kSSErrorServerBusy},
        {"missing file", {"/missing"}, false, 0, {}, sd::kSSDownloadPhaseFailed, sd::kSSErrorHTTPStatus},
        {"cache fails, the remote serves", {"/broken", "/plain"}, false, 0, {}, sd::kSSDownloadPhaseFinished, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A destination per case, so that a file left by one case can neither satisfy nor upset
        // the checks of the next.
        const std::string dest = folder_ + "/out-" + std::to_string(++n);
        std::vector<sd::SSDownloadAsset> assets;
        for (const auto &p : c.paths) {
            auto a = asset(server.url(p), dest);
            a.zipStreamable = c.zipStreamable;
            // A chunk size of 0 leaves the asset's hash type at none, so the body is not checked
            // against digests.
            if (c.chunk) {
                a.hashType = sd::kSSHashTypeSHA1;
                a.numberOfBytesToHash = c.chunk;
                a.hashes = hashList(c.digests);
            }
            assets.push_back(a);
        }
        // True only for the case with two assets: the first plays the cache and answers 500, and
        // the second is then expected to deliver the file.
        assets.front().isLocalCacheServer = c.paths.size() > 1;
        auto d = download(assets);
        ASSERT_FALSE(add(d));
        ASSERT_TRUE(recorder_->waitForPhase(d.persistentIdentifier, c.phase));
        auto last = *recorder_->last(d.persistentIdentifier);
        if (c.code) {
            ASSERT_TRUE(last.failureError);
            EXPECT_EQ(last.failureError->domain(), sd::kSSErrorDomain);
            EXPECT_EQ(last.failureError->code(), c.code);
            // A failed download must leave neither the partial file nor the destination. For the
            // zip with a wrong digest this covers the unpacked folder too, although its entries
            // may have been written before the digest was known.
            EXPECT_FALSE(fs::exists(dest + ".partial"));
            EXPECT_FALSE(fs::exists(dest)) << "nothing half-written stays";
        } else if (c.zipStreamable) {
            EXPECT_EQ(corvel::testing::readFile(dest + "/inside/file.txt"), "streamed content");
        } else {
            EXPECT_EQ(corvel::testing::readFile(dest), body);
            // The progress is a fraction, so 1.0 is complete. The exact comparison is intended: a
            // finished download must not stop at a rounded value just below it.
            EXPECT_EQ(last.percentComplete, 1.0);
        }
        if (c.code == sd::kSSErrorServerBusy) {
            // Both response headers have to reach the client: Retry-After as the number 30 and the
            // queue token as text. A missing key makes at() throw, which fails the test.
            const auto &info = last.failureError->userInfo();
            EXPECT_EQ(info.at(sd::kSSErrorHTTPStatusKey).intValue(), 503);
            EXPECT_EQ(info.at(sd::kSSErrorRetryIntervalKey).intValue(), 30);
            EXPECT_EQ(info.at(sd::kSSErrorDownloadQueueTokenKey).stringValue(), "token-1");
        }
        // 404 arrives under the general status error, whereas 503 above has a code of its own;
        // both carry the status in their user info.
        if (c.code == sd::kSSErrorHTTPStatus) {
            EXPECT_EQ(last.failureError->userInfo().at(sd::kSSErrorHTTPStatusKey).intValue(), 404);
        }
        // Takes the ended download out of the queue before the next case is added.
        manager_->finishDownloads({d.persistentIdentifier});
    }
}

// A wait for the extractor of ages (or without end) is a long wait, not
// one that is over before it began.
TEST_F(StoreDownloadTest, AStreamedZipUnpacksUnderAWaitOfAges) {
    HttpTestServer server;
    const std::string zipPath = folder_ + "/a.zip";
    ASSERT_TRUE(corvel::testing::writeArchive(zipPath, corvel::testing::ArchiveKind::kZip,
                                              {{"inside/file.txt", "streamed content"}}));
    server.route("/zip", HttpAnswer::text(200, corvel::testing::readFile(zipPath)));
    int n = 0;
    // Neither value fits a 64-bit count of nanoseconds, which ends at about 292 years, so a
    // conversion without a bound could turn either into a deadline already past.
    for (double wait : {1e300, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(wait);
        // The wait is fixed when the service is created, so each value needs a restart. The
        // manager and the recorder carry on with the new service.
        stopService();
        startService(wait);
        const std::string dest = folder_ + "/ages-" + std::to_string(++n);
        auto a = asset(server.url("/zip"), dest);
        a.zipStreamable = true;
        auto d = download({a});
        ASSERT_FALSE(add(d));
        // Waits for any final phase instead of Finished, so a failure ends the wait at once and
        // the check below prints its error rather than a timeout.
        ASSERT_TRUE(waitUntil([&] {
            auto last = recorder_->last(d.persistentIdentifier);
            return last && sd::SSDownloadPhaseIsFinal(last->phase);
        }, std::chrono::seconds(30)));
        auto last = *recorder_->last(d.persistentIdentifier);
        EXPECT_EQ(last.phase, sd::kSSDownloadPhaseFinished)
            << (last.failureError ? last.failureError->description() : std::string());
        EXPECT_EQ(corvel::testing::readFile(dest + "/inside/file.txt"), "streamed content");
        manager_->finishDownloads({d.persistentIdentifier});
    }
}

TEST_F(StoreDownloadTest, TheQueueKeepsPriorityInsertionsAndMovesAcrossARestart) {
    HttpTestServer server;
    // A rule the network never meets here keeps them all waiting, also
    // after the restart.
    sd::SSDownloadPolicyRule never;
    // Wi-Fi does not meet a 2G rule, and simulated cellular counts as the fastest type, so it does
    // not either.
    never.networkTypes = {sd::kSSNetworkType2G};
    auto waiting = [&](const char *name, int64_t priority = 0) {
        auto d = download({asset(server.url(std::string("/") + name), folder_ + "/" + name)}, priority);
        d.policyRule = never;
        return d;
    };
    auto a = waiting("a"), b = waiting("b"), high = waiting("h", 1), front = waiting("f");
    ASSERT_FALSE(add(a));
    ASSERT_FALSE(add(b));
    ASSERT_FALSE(add(high));
    // Added last but with priority 1, high goes ahead of a and b, which keep the order they were
    // added in.
    EXPECT_EQ(order(), (std::vector<int64_t>{high.persistentIdentifier, a.persistentIdentifier, b.persistentIdentifier}));
    // An explicit place beats the priority order: the queue becomes high, front, a, b, and moving
    // b before high then gives b, high, front, a.
    ASSERT_FALSE(call([&](auto c) { manager_->insertDownloadsBeforeDownloadCompletion({front}, a.persistentIdentifier, c); }));
    ASSERT_FALSE(call([&](auto c) {
        manager_->moveDownloadsBeforeDownloadCompletion({b.persistentIdentifier}, high.persistentIdentifier, c);
    }));
    const std::vector<int64_t> expected = {b.persistentIdentifier, high.persistentIdentifier,
                                           front.persistentIdentifier, a.persistentIdentifier};
    EXPECT_EQ(order(), expected);
    // Unknown neighbours and duplicate identifiers are refused.
    auto e = call([&](auto c) { manager_->insertDownloadsBeforeDownloadCompletion({download({asset(server.url("/x"), folder_ + "/x")})}, 42, c); });
    // Identifiers are random 63-bit numbers, so 42 stands for one that is practically certain not
    // to be queued.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), sd::kSSErrorNoSuchDownload);
    // The download a is still queued under its identifier, so adding it again counts as an invalid
    // description, not as an unknown neighbour.
    e = add(a);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), sd::kSSErrorInvalidDownload);

    stopService();
    startService();
    // Here b with priority 0 stands before high with priority 1, so a service that sorted by
    // priority when loading would fail this.
    EXPECT_EQ(order(), expected);
    for (const auto &d : manager_->downloads()) EXPECT_EQ(d.phase, sd::kSSDownloadPhaseWaiting);
}

// A queue that cannot be written (a full disk, say) takes no download and
// keeps its order: what a client is told was queued outlives a restart.
TEST_F(StoreDownloadTest, AChangeTheQueueCannotKeepIsRefusedAndUndone) {
    // The 2G rule keeps the downloads from starting, so the only writes to the queue file during
    // the test are those of the requests and of exec below.
    HttpTestServer server;
    sd::SSDownloadPolicyRule never;
    never.networkTypes = {sd::kSSNetworkType2G};
    auto waiting = [&](const char *name) {
        auto d = download({asset(server.url(std::string("/") + name), folder_ + "/" + name)});
        d.policyRule = never;
        return d;
    };
    auto a = waiting("a"), b = waiting("b"), c = waiting("c");
    ASSERT_FALSE(add(a));
    ASSERT_FALSE(add(b));
    const std::vector<int64_t> kept = {a.persistentIdentifier, b.persistentIdentifier};
    // Works on the live database through a second connection while the service has it open. The
    // busy timeout lets it wait up to 10 seconds for a lock of the service instead of failing at
    // once. An ASSERT in here leaves only the lambda, not the test.
    auto exec = [&](const char *sql) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((folder_ + "/queue.sqlite").c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    // Every row written from now on is refused, as a full disk refuses it.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON downloads BEGIN SELECT RAISE(ABORT, 'full'); END");

    auto e = add(c);
    ASSERT_TRUE(e) << "a download the queue cannot keep is not taken";
    EXPECT_EQ(e->code(), sd::kSSErrorDestination);
    // Looks at the running service's own list: the refused download must be gone from memory too,
    // not just from the file.
    EXPECT_EQ(order(), kept);
    // The trigger fires on INSERT alone, so this part relies on the service inserting rows to save
    // a move. If it came to save moves with UPDATE, the trigger would have to cover that as well.
    e = call([&](auto done) {
        manager_->moveDownloadsBeforeDownloadCompletion({b.persistentIdentifier}, a.persistentIdentifier, done);
    });
    ASSERT_TRUE(e) << "a move the queue cannot keep is not made";
    EXPECT_EQ(e->code(), sd::kSSErrorDestination);
    EXPECT_EQ(order(), kept);

    // The trigger is stored in the database file, so it has to go before the restart. The order
    // read back then shows that the file, like the memory, kept a before b and knows nothing of c.
    exec("DROP TRIGGER refuse");
    stopService();
    startService();
    EXPECT_EQ(order(), kept);
}

// A queue the service fails to read to its end (a damaged page, a failing
// disk) is not served as the downloads read so far: the rest would be told
// as unknown, and their rows written over.
TEST_F(StoreDownloadTest, AQueueThatFailsToReadPartWayIsNotServed) {
    HttpTestServer server;
    sd::SSDownloadPolicyRule never;
    never.networkTypes = {sd::kSSNetworkType2G};
    auto a = download({asset(server.url("/a"), folder_ + "/a")}), b = download({asset(server.url("/b"), folder_ + "/b")});
    a.policyRule = b.policyRule = never;
    ASSERT_FALSE(add(a));
    ASSERT_FALSE(add(b));
    // The service is stopped first so that it does not hold the database while its schema is
    // changed.
    stopService();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((folder_ + "/queue.sqlite").c_str(), &db), SQLITE_OK);
    // Puts a view in the table's place. The row of a reads normally, but for b the CASE computes
    // abs() of the smallest 64-bit integer, which SQLite reports as an integer overflow, so the
    // query itself fails on that row. The number is written as -9223372036854775807 - 1 because
    // the positive literal 9223372036854775808 would become a floating-point value.
    const std::string damage = "ALTER TABLE downloads RENAME TO downloads_kept;"
                               "CREATE VIEW downloads AS SELECT pid, position, CASE WHEN pid = " +
                               std::to_string(b.persistentIdentifier) +
                               " THEN abs(-9223372036854775807 - 1) ELSE body END AS body FROM downloads_kept";
    ASSERT_EQ(sqlite3_exec(db, damage.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    // Calls create directly, since startService asserts that it succeeds. service_ stays null from
    // stopService, so TearDown has no service to stop.
    sd::StoreDownloadService::Options o;
    o.queuePath = folder_ + "/queue.sqlite";
    platform::Error error;
    auto queue = platform::dispatch::Queue::createSerial("test.storedownload.damaged");
    EXPECT_FALSE(sd::StoreDownloadService::create(queue, o, &error)) << "a queue read in part was served";
    EXPECT_EQ(error.code(), sd::kSSErrorDestination);
}

// A queue file changed behind the service's back (or kept from a run under
// another root) may hold downloads no client could have added.
TEST_F(StoreDownloadTest, StoredDownloadsItWouldRefuseAreDropped) {
    // Without the hold the good download could finish, and the others start, before their rows are
    // changed in the file.
    hold(true);
    HttpTestServer server;
    server.route("/a", HttpAnswer::text(200, "abc"));
    struct Case {
        const char *name;
        std::function<void(sd::SSDownload &)> spoil;
    };
    const std::vector<Case> cases = {
        {"no media asset", [](auto &d) { d.assets.clear(); }},
        {"outside the data root", [](auto &d) { d.assets[0].destinationURL = "file:///etc/storedownload-test"; }},
        {"hashing without digests", [](auto &d) {
             d.assets[0].hashType = sd::kSSHashTypeSHA1;
             d.assets[0].numberOfBytesToHash = 4;
         }},
    };
    auto good = download({asset(server.url("/a"), folder_ + "/good")});
    ASSERT_FALSE(add(good));
    std::vector<sd::SSDownload> spoilt;
    for (const auto &c : cases) {
        // Added in valid form first, because the service would refuse the spoilt form. They can
        // share one destination, as the hold keeps them from being transferred.
        spoilt.push_back(download({asset(server.url("/a"), folder_ + "/x")}));
        ASSERT_FALSE(add(spoilt.back())) << c.name;
    }
    stopService();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((folder_ + "/queue.sqlite").c_str(), &db), SQLITE_OK);
    for (size_t i = 0; i < cases.size(); ++i) {
        // Spoils the test's own copy, which still has the identifier it was added under, so the
        // UPDATE finds its row.
        cases[i].spoil(spoilt[i]);
        const Bytes body = *platform::plist::serialize(spoilt[i].toValue(), platform::plist::Format::Binary);
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE downloads SET body = ? WHERE pid = ?", -1, &st, nullptr), SQLITE_OK);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes, so the statement does not
        // depend on how long body lives.
        sqlite3_bind_blob(st, 1, body.data(), int(body.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, spoilt[i].persistentIdentifier);
        // An UPDATE that matches no row ends with SQLITE_DONE as well. Such a miss would show
        // below, where the unspoilt download would still be listed.
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    startService();
    // A row with a download the service refuses costs only that download, unlike a read error,
    // which keeps the whole queue from being served.
    EXPECT_EQ(order(), std::vector<int64_t>{good.persistentIdentifier});
    hold(false);
    // The neighbour of the dropped rows is not just listed but still complete enough to be
    // transferred.
    ASSERT_TRUE(recorder_->waitForPhase(good.persistentIdentifier, sd::kSSDownloadPhaseFinished));
    EXPECT_EQ(corvel::testing::readFile(folder_ + "/good"), "abc");
}

TEST_F(StoreDownloadTest, PauseResumeCancelAndFinishFollowThePhase) {
    // With the hold on, no transfer changes the phase in between, so each phase checked below
    // comes from the request just before it.
    hold(true);
    HttpTestServer server;
    server.route("/a", HttpAnswer::text(200, "abc"));
    auto d = download({asset(server.url("/a"), folder_ + "/a")});
    const int64_t pid = d.persistentIdentifier;
    ASSERT_FALSE(add(d));
    // Asks the service anew each time rather than the recorder. It dereferences the answer, so it
    // may be used only while the download is in the queue.
    auto phase = [&] { return manager_->downloadWithPersistentIdentifier(pid)->phase; };
    ASSERT_FALSE(call([&](auto c) { manager_->pauseDownloadsCompletion({pid}, c); }));
    EXPECT_EQ(phase(), sd::kSSDownloadPhasePaused);
    // Pausing a paused download is accepted and changes nothing.
    ASSERT_FALSE(call([&](auto c) { manager_->pauseDownloadsCompletion({pid}, c); }));
    EXPECT_EQ(phase(), sd::kSSDownloadPhasePaused);
    // Resuming leads back to Waiting and not straight to a transfer; the hold then keeps it there.
    ASSERT_FALSE(call([&](auto c) { manager_->resumeDownloadsCompletion({pid}, c); }));
    EXPECT_EQ(phase(), sd::kSSDownloadPhaseWaiting);
    EXPECT_TRUE(manager_->canCancelDownload(pid));
    ASSERT_FALSE(call([&](auto c) { manager_->cancelDownloadsCompletion({pid}, c); }));
    EXPECT_EQ(phase(), sd::kSSDownloadPhaseCanceled);
    EXPECT_FALSE(manager_->canCancelDownload(pid));
    // A canceled download stays in the queue until it is finished, so a second cancel finds it and
    // is refused for its phase. Once it has been removed, the pause below gets the "no such
    // download" code instead.
    auto again = call([&](auto c) { manager_->cancelDownloadsCompletion({pid}, c); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code(), sd::kSSErrorInvalidDownload);
    manager_->finishDownloads({pid});
    // finishDownloads is called without a completion, so the removal is awaited by polling.
    EXPECT_TRUE(waitUntil([&] { return manager_->downloads().empty(); }));
    auto unknown = call([&](auto c) { manager_->pauseDownloadsCompletion({pid}, c); });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->code(), sd::kSSErrorNoSuchDownload);
    // The route exists and would have answered, so a count of zero shows that no transfer was
    // begun at any point.
    EXPECT_EQ(server.requestCount("/a"), 0u);
}

TEST_F(StoreDownloadTest, AnIdentifierNamedTwiceInARequestCountsOnce) {
    hold(true);
    HttpTestServer server;
    auto a = download({asset(server.url("/a"), folder_ + "/a")});
    auto b = download({asset(server.url("/b"), folder_ + "/b")});
    auto c = download({asset(server.url("/c"), folder_ + "/c")});
    ASSERT_FALSE(add(a));
    ASSERT_FALSE(add(b));
    ASSERT_FALSE(add(c));
    const int64_t pa = a.persistentIdentifier, pb = b.persistentIdentifier, pc = c.persistentIdentifier;
    // From a, b, c the move must give c, a, b, with c listed once. Handling the identifier twice
    // could insert it twice or fail to find it the second time.
    ASSERT_FALSE(call([&](auto done) { manager_->moveDownloadsBeforeDownloadCompletion({pc, pc}, pa, done); }));
    EXPECT_EQ(order(), (std::vector<int64_t>{pc, pa, pb}));
    ASSERT_FALSE(call([&](auto done) { manager_->pauseDownloadsCompletion({pb, pb}, done); }));
    manager_->finishDownloads({pa, pa});
    // Finishing a twice removes a alone and leaves c, b; the pause of b before it must have
    // survived as well.
    EXPECT_TRUE(waitUntil([&] { return order() == std::vector<int64_t>{pc, pb}; }));
    EXPECT_EQ(manager_->downloadWithPersistentIdentifier(pb)->phase, sd::kSSDownloadPhasePaused);
}

TEST_F(StoreDownloadTest, ADownloadWaitsUntilItsPolicyRuleIsMet) {
    HttpTestServer server;
    server.route("/a", HttpAnswer::text(200, "abc"));
    auto d = download({asset(server.url("/a"), folder_ + "/a")});
    sd::SSDownloadPolicyRule rule;
    // The test starts on conditions that do not meet a 4G rule, so the download can be added but
    // not started.
    rule.networkTypes = {sd::kSSNetworkType4G};
    d.policyRule = rule;
    ASSERT_FALSE(add(d));
    auto listed = manager_->downloadWithPersistentIdentifier(d.persistentIdentifier);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->phase, sd::kSSDownloadPhaseWaiting);
    // The value -1 tells a client that the rule blocks the download now, which the Waiting phase
    // alone does not.
    EXPECT_EQ(listed->currentSizeLimit, sd::kSSDownloadSizeLimitBlocked);
    platform::urlload::NetworkConditions::setInterface(platform::urlload::NetworkConditions::Interface::Cellular);
    // The interface alone tells no observer: a reachability change does.
    platform::urlload::NetworkConditions::setReachable(false);
    // The interface is already cellular at this point, so when the network comes back the service
    // judges the rule against the new interface. Cellular counts as 4G here, and the transfer can
    // start.
    platform::urlload::NetworkConditions::setReachable(true);
    ASSERT_TRUE(recorder_->waitForPhase(d.persistentIdentifier, sd::kSSDownloadPhaseFinished));
    EXPECT_EQ(corvel::testing::readFile(folder_ + "/a"), "abc");
}

TEST_F(StoreDownloadTest, DescriptionsItCannotServeSafelyAreRefused) {
    HttpTestServer server;
    const std::string inside = folder_ + "/x";
    struct Case {
        const char *name;
        std::function<void(sd::SSDownloadAsset &)> spoil;
    };
    // Each case changes a good asset in one respect, so that the refusal can be put down to that
    // respect.
    const std::vector<Case> cases = {
        {"outside the data root", [](auto &a) { a.destinationURL = "file:///etc/storedownload-test"; }},
        {"climbing out", [&](auto &a) { a.destinationURL = "file://" + folder_ + "/../../../../x"; }},
        {"not a file URL", [](auto &a) { a.destinationURL = "https://example.invalid/x"; }},
        {"not HTTP", [](auto &a) { a.request = platform::urlload::URLRequest(*platform::urlload::URL::fromString("file:///etc/passwd")); }},
        {"hashing without digests", [](auto &a) { a.hashType = sd::kSSHashTypeSHA1; a.numberOfBytesToHash = 4; }},
        {"unknown hash type", [](auto &a) { a.hashType = 9; }},
        {"digests that are no lowercase hexadecimal", [](auto &a) {
             // Forty characters is the right length for a SHA-1 digest in hexadecimal and A is a
             // hexadecimal digit, so only the upper case is wrong.
             a.hashType = sd::kSSHashTypeSHA1;
             a.numberOfBytesToHash = 4;
             a.hashes = hashList({std::string(40, 'A')});
         }},
    };
    for (const auto &c : cases) {
        // A fresh asset for each case, so that what one case spoils does not carry over to the
        // next.
        SCOPED_TRACE(c.name);
        auto a = asset(server.url("/a"), inside);
        c.spoil(a);
        auto e = add(download({a}));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), sd::kSSErrorInvalidDownload);
    }
    // A refused request must not leave its download behind in the queue.
    EXPECT_TRUE(manager_->downloads().empty());
    // A peer without the client entitlement is refused.
    grant(false);
    auto e = add(download({asset(server.url("/a"), inside)}));
    // Granted again before the list is read: a client without the entitlement may not list either,
    // and an empty answer to a refused request would prove nothing.
    grant(true);
    ASSERT_TRUE(e);
    // A missing entitlement is reported under the same code as a bad description, so the code
    // alone does not tell a client which it was.
    EXPECT_EQ(e->code(), sd::kSSErrorInvalidDownload);
    EXPECT_TRUE(manager_->downloads().empty());
}

TEST_F(StoreDownloadTest, NothingIsWrittenOrRemovedThroughALinkOnTheWay) {
    HttpTestServer server;
    const std::string zipPath = folder_ + "/a.zip";
    ASSERT_TRUE(corvel::testing::writeArchive(zipPath, corvel::testing::ArchiveKind::kZip, {{"f.txt", "zipped"}}));
    server.route("/plain", HttpAnswer::text(200, "abc"));
    server.route("/zip", HttpAnswer::text(200, corvel::testing::readFile(zipPath)));
    // The link's target stands for a folder the service must not touch.
    const std::string elsewhere = folder_ + "/elsewhere";
    // This folder lies under the data root itself, so the refusal below is for the link in the
    // path and not for leaving the root.
    fs::create_directories(elsewhere + "/kept");
    ASSERT_TRUE(platform::paths::writeFileWhole(elsewhere + "/kept/old.txt", "old"));
    fs::create_directory_symlink(elsewhere, folder_ + "/via");
    for (bool zip : {false, true}) {
        SCOPED_TRACE(zip ? "streamed zip" : "plain file");
        auto a = asset(server.url(zip ? "/zip" : "/plain"), folder_ + "/via/kept");
        // The plain file would be a new entry in the linked folder, while the zip names the
        // existing folder as its destination. The zip case therefore also shows that clearing a
        // destination does not reach old.txt through the link.
        if (!zip) a.destinationURL = platform::urlload::URL::fileURLWithPath(folder_ + "/via/kept/new").absoluteString();
        a.zipStreamable = zip;
        auto d = download({a});
        // The path is well formed, so the add is accepted; the link is met only when the transfer
        // uses the destination, and the download fails then.
        ASSERT_FALSE(add(d));
        ASSERT_TRUE(recorder_->waitForPhase(d.persistentIdentifier, sd::kSSDownloadPhaseFailed));
        EXPECT_EQ(recorder_->last(d.persistentIdentifier)->failureError->code(), sd::kSSErrorDestination);
        EXPECT_EQ(corvel::testing::readFile(elsewhere + "/kept/old.txt"), "old");
        EXPECT_FALSE(fs::exists(elsewhere + "/kept/new"));
        EXPECT_FALSE(fs::exists(elsewhere + "/kept/f.txt"));
    }
}

// corvel-storedownloadd as its own process: a client's download is carried
// out and a kill mid-transfer leaves it queued for the next start.
TEST(StoreDownloadDaemonTest, TheDaemonsQueueOutlivesAKillMidTransfer) {
    auto &root = corvel::testing::processTempRoot();
    platform::log::setStderrEnabled(false);
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{selfPath(), {{sd::kClientEntitlement, Value(true)}, {sd::kControlEntitlement, Value(true)}}}}));
    const std::string folder = root.resolve("/var/tmp/storedownload-daemon");
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    const std::string socket = platform::paths::runtimeDir() + "/" + sd::kServiceName;
    auto start = [&] {
        auto p = corvel::testing::ChildProcess::start(STOREDOWNLOADD_PATH);
        // Waits until the socket accepts a connection, not just until its file exists: a killed
        // daemon cannot remove the file, so after the restart its presence would prove nothing.
        EXPECT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(socket); }, std::chrono::seconds(60)));
        return p;
    };
    HttpTestServer server;
    std::string body(256 * 1024, 'z');
    auto gate = std::make_shared<corvel::testing::Gate>();
    HttpAnswer held = HttpAnswer::text(200, body);
    held.holdAfterBody = gate;
    // The first answer stops after 1024 of its 262144 bytes and stays open until the gate opens.
    // That holds the download in the Downloading phase, so the kill surely falls in mid-transfer.
    held.holdAfterBodyBytes = 1024;
    std::atomic<int> served{0};
    server.route("/big", [&](const corvel::testing::HttpRequest &) {
        // The first answer stops part-way; the one after the restart is whole.
        return ++served == 1 ? held : HttpAnswer::text(200, body);
    });

    auto daemon = start();
    sd::SSDownloadManagerOptions o;
    o.downloadKinds = {kKind};
    auto manager = sd::SSDownloadManager::createWithManagerOptions(o);
    auto recorder = std::make_shared<Recorder>();
    manager->addObserver(recorder);
    sd::SSDownload d;
    d.kind = kKind;
    sd::SSDownloadAsset a;
    a.request = platform::urlload::URLRequest(*platform::urlload::URL::fromString(server.url("/big")));
    a.destinationURL = platform::urlload::URL::fileURLWithPath(folder + "/big").absoluteString();
    // States the body's full size with the asset, so the total is known before the first response.
    a.totalBytes = int64_t(body.size());
    d.assets = {a};
    std::mutex m;
    // The outer optional says whether the answer came, the inner one whether it was an error. A
    // single optional could not tell success from silence.
    std::optional<std::optional<platform::Error>> added;
    manager->addDownloadsCompletion({d}, [&](const std::optional<platform::Error> &e) {
        std::lock_guard<std::mutex> g(m);
        added = e;
    });
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(m);
        return added.has_value();
    }, std::chrono::seconds(30)));
    ASSERT_FALSE(*added);
    ASSERT_TRUE(recorder->waitForPhase(d.persistentIdentifier, sd::kSSDownloadPhaseDownloading));

    // SIGKILL cannot be handled, so the daemon gets no chance to save anything. What the next one
    // knows of the download was already in the queue file.
    daemon.signal(SIGKILL);
    // The old process must be gone before its successor takes over the same socket and queue file.
    ASSERT_TRUE(daemon.wait(std::chrono::seconds(30)));
    // Lets the held answer end, so the test server is not left with a request waiting on the gate.
    gate->open();
    // The body gets its final name only when it is complete, so a transfer killed part-way must
    // not show under it.
    EXPECT_FALSE(fs::exists(folder + "/big"));
    daemon = start();
    // The manager observes the new process by itself.
    ASSERT_TRUE(recorder->waitForPhase(d.persistentIdentifier, sd::kSSDownloadPhaseFinished));
    EXPECT_EQ(corvel::testing::readFile(folder + "/big"), body);
    // One request before the kill and one after: the restarted daemon asked for the body again,
    // and only once.
    EXPECT_EQ(served.load(), 2);
    manager->finishDownloads({d.persistentIdentifier});
    EXPECT_TRUE(waitUntil([&] { return manager->downloads().empty(); }));
    manager.reset();
    daemon.signal(SIGTERM);
    EXPECT_TRUE(daemon.wait(std::chrono::seconds(30)));
    fs::remove_all(folder, ec);
}

// Its tool as a person runs it: a request the service refuses is printed
// with the service's reason.
TEST(StoreDownloadDaemonTest, ItsToolSaysWhyTheServiceRefusedARequest) {
    auto &root = corvel::testing::processTempRoot();
    platform::log::setStderrEnabled(false);
    // A client of the queue, but not its control.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{fs::canonical(STOREDOWNLOADD_PATH).string(), {{sd::kClientEntitlement, Value(true)}}}}));
    const std::string socket = platform::paths::runtimeDir() + "/" + sd::kServiceName;
    // The daemon and the tool are the same executable, told apart by the arguments. One policy
    // entry for its canonical path therefore covers the tool as a client.
    auto daemon = corvel::testing::ChildProcess::start(STOREDOWNLOADD_PATH);
    ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(socket); }, std::chrono::seconds(60)));
    const std::string output = root.resolve("/var/tmp/storedownload-tool.out");
    fs::create_directories(fs::path(output).parent_path());
    // "hold" needs the control entitlement, which the policy above leaves out, so the running
    // daemon must refuse it.
    auto tool = corvel::testing::ChildProcess::startWithOutputIn(output, STOREDOWNLOADD_PATH, {"hold", "on"});
    auto status = tool.wait(std::chrono::seconds(30));
    // The status is empty if the tool has not ended in time, and WIFEXITED is false if a signal
    // ended it; in neither case is there an exit code to read.
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    // The text after the program's name is the service's reason, so a tool that printed only a
    // general failure would not pass.
    EXPECT_NE(corvel::testing::readFile(output).find("corvel-storedownloadd: not entitled"), std::string::npos)
        << corvel::testing::readFile(output);
    daemon.signal(SIGTERM);
    EXPECT_TRUE(daemon.wait(std::chrono::seconds(30)));
    std::error_code ec;
    fs::remove(output, ec);
}

}  // namespace
