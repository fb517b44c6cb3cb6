// Second-generation downloads: the command handler and download manager of
// this process, a background transfer service of its own, and a loopback
// HTTPS catalog and asset server. The test talks to the second service as
// its clients do.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/archive/value_objects.h"
#include "platform/archivecopier/sz_extractor_object.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/key.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/trust/certificate_builder.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/urlload/background_service.h"
#include "platform/value/plist.h"
#include "software/assets/asset_identifier.h"
#include "software/assets/settings.h"
#include "software/assets/v2/asset_query.h"
#include "software/assets/v2/control_manager.h"
#include "software/assets/v2/ma_asset.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/http_test_server.h"
#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

namespace software {
namespace {

namespace fs = std::filesystem;
namespace ipc = platform::ipc;
namespace trust = platform::trust;
namespace crypto = platform::crypto;
namespace authorities = platform::trust::testing;
using corvel::testing::Gate;
using corvel::testing::HttpAnswer;
using corvel::testing::waitUntil;
using platform::Value;
using namespace std::chrono_literals;

// Sends numbered commands over IPC to a download daemon that lives in the test process, then
// checks the reply codes, the files under a temporary root and the requests the HTTPS server saw.
// The base fixture issues its own certificate chain, so its catalogs can be signed; derived
// fixtures add an asset archive, client-side asset objects or an analytics endpoint. Bring-up runs
// from trust and settings through the transfer service to the managers, and the daemon's listener
// opens last. Gates in held answers freeze a transfer so that a test can act in the middle of it.
// The tests at the end use no fixture and build their own manager or asset object.
constexpr const char *kType = "com.ovrin.FetchAsset.Font";  // open: no entitlement needed
// The same type with its dots turned into underscores. Catalog URLs use it twice, as folder and as
// file name; repository folders and task descriptors (this name, a dot, the asset id) use it as
// well.
constexpr const char *kN = "com_ovrin_FetchAsset_Font";

// The key is kept beside its certificate because an issued authority must be able to sign the next
// one: issue() takes an Issued as issuer and returns another.
struct Issued {
    trust::CertificateRef certificate;
    std::shared_ptr<const crypto::Key> key;
};

// An RSA key takes a fifth of a second or more to make: each role takes the
// same key in every case (its certificate is issued afresh each time).
std::shared_ptr<const crypto::Key> roleKey(const std::string &cn) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const crypto::Key>> keys;
    std::lock_guard lock(mutex);
    // On first use the map makes an empty pointer here, which the next line fills. The lock is
    // held while the key is generated, so two threads asking for the same name cannot end up with
    // different keys.
    auto &key = keys[cn];
    if (!key) key = crypto::Key::generateRSA(2048);
    return key;
}

// Signs with the issuer's key and hands back the subject's key, so the result can issue in turn
// or, for a leaf, sign catalogs. Only an authority gets the certificate-signing usage; both kinds
// may make digital signatures.
Issued issue(const std::string &cn, const Issued &issuer, bool authority) {
    trust::CertificateTemplate t;
    t.commonName = cn;
    t.subjectKey = roleKey(cn);
    t.isCertificateAuthority = authority;
    t.keyUsage = authority ? trust::kKeyUsageKeyCertSign | trust::kKeyUsageDigitalSignature : trust::kKeyUsageDigitalSignature;
    t.setValidity(30);
    return {trust::issueCertificate(t, issuer.certificate.get(), *issuer.key), t.subjectKey};
}

// A client of the second service: replies, and the progress messages it gets.
struct Client {
    // The event handler is set before the connection is activated, so no early message can arrive
    // without one. It writes through this, and progress is guarded by the mutex because the test
    // thread reads it meanwhile.
    Client() {
        connection = ipc::Connection::createForService("com.ovrin.catalogfetchd.v2", nullptr);
        connection->setEventHandler([this](const Value &m) {
            // Connection errors come through the same handler. They are dropped so that progress
            // holds messages only; a test that expects a count of zero depends on it.
            if (ipc::isErrorEvent(m)) return;
            std::lock_guard l(mutex);
            progress.push_back(m);
        });
        connection->activate();
    }
    ~Client() { connection->cancel(); }
    // The keys are taken by value, so the command number and client name are added to a copy and a
    // caller can send the same dictionary several times.
    Value send(uint64_t command, Value::Dictionary keys, std::chrono::seconds bound = 30s) {
        keys["messageAction"] = Value(command);
        keys["clientName"] = Value("test");
        return connection->sendWithReplySync(Value(std::move(keys)), bound);
    }
    int64_t result(uint64_t command, Value::Dictionary keys) {
        const Value r = send(command, std::move(keys));
        // A reply without a Result, such as one that only carries a StateResult, becomes -1000, a
        // number no test expects, so it cannot pass for a real answer.
        return r.get("Result") ? r.get("Result")->intValue() : -1000;
    }
    // Sends without waiting; the reply's result lands in *out.
    void start(uint64_t command, Value::Dictionary keys, std::atomic<int64_t> *out) {
        keys["messageAction"] = Value(command);
        // The reply is written through the bare pointer, so the atomic must live until it arrives.
        // Tests start it at -1 and wait for a change; a reply without a Result ends that wait too,
        // with -1000.
        connection->sendWithReply(Value(std::move(keys)), nullptr, [out](const Value &r) {
            *out = r.get("Result") ? r.get("Result")->intValue() : -1000;
        });
    }
    size_t progressCount() {
        std::lock_guard l(mutex);
        return progress.size();
    }
    std::shared_ptr<ipc::Connection> connection;
    std::mutex mutex;
    std::vector<Value> progress;
};

class V2DownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The variable only has to exist: even an empty V2LOG turns the log on. TearDown turns it
        // back on in every case, since the setting belongs to the process and not to the fixture.
        platform::log::setStderrEnabled(getenv("V2LOG") != nullptr);
        ASSERT_TRUE(authorities::installAnchor("root-ca", trust::kSystemAnchorsFolder));
        auto options = corvel::testing::testAuthorityHttpsOptions();
        server_ = std::make_unique<corvel::testing::HttpTestServer>(options);
        ASSERT_TRUE(server_->listening());
        // The chain has three links: root-ca, installed above as a system anchor, issues Device
        // CA, and Device CA issues Catalog Signer. Only the middle certificate is written out as
        // the daemon's device-ca.pem; the leaf's travels inside each signed catalog.
        const Issued rootCA{authorities::authorityCertificate("root-ca"), authorities::authorityKey("root-ca")};
        deviceCA_ = issue("Device CA", rootCA, true);
        signer_ = issue("Catalog Signer", deviceCA_, false);
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel/catalogfetchd")));
        std::ofstream(root_.resolve("/etc/corvel/catalogfetchd/device-ca.pem")) << deviceCA_.certificate->pem();
        // Both base URLs point at the loopback server, whose address is known only once it
        // listens. The file is in place before the managers are created, so they find it whenever
        // they first read it.
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            root_.resolve(kASSettingsPath),
            Value(Value::Dictionary{{"ProductionCatalogBaseURL", Value(server_->url("/catalogs/"))},
                                    {"AnalyticsReportBaseURL", Value(server_->url("/"))}}),
            platform::plist::Format::Xml));

        serviceQueue_ = platform::dispatch::Queue::createSerial("test.urlsessiond");
        service_ = platform::urlload::BackgroundTransferService::create(serviceQueue_);
        serviceListener_ = ipc::Listener::create(platform::urlload::kBackgroundServiceName, serviceQueue_);
        ASSERT_TRUE(serviceListener_);
        // The handler captures this local copy of the pointer rather than the fixture, so it keeps
        // the service itself alive for as long as the peer set may call it.
        auto service = service_;
        peers_ = ipc::PeerSet::serve(*serviceListener_, serviceQueue_,
                                     [service](const auto &peer, const Value &m) { service->handle(peer, m); });
        serviceListener_->activate();

        // The two managers need each other: the control manager takes the download manager when it
        // is made, and setControlManager then closes the circle. That must be done before the
        // sessions start, as their events may need both sides.
        manager_ = DownloadManager::create();
        control_ = ControlManager::initWithDownloadManager(manager_);
        manager_->setControlManager(control_);
        manager_->initializeSessionsAsync();
        // Until the manager has adopted the tasks the transfer service already holds, download
        // requests are set aside instead of started. Waiting here, before the daemon's listener
        // exists, means that no test request meets that state.
        ASSERT_TRUE(waitUntil([&] { return manager_->haveSyncedWithNSUrlSessiond(); }));
        connectionQueue_ = platform::dispatch::Queue::createSerial("test.v2.connections");
        listener_ = ipc::Listener::create("com.ovrin.catalogfetchd.v2", connectionQueue_);
        ASSERT_TRUE(listener_);
        // The listener holds its handler for as long as it lives, so a strong pointer here would
        // keep the control manager alive with it. A listener event may also carry no peer, hence
        // the second test in the handler.
        std::weak_ptr<ControlManager> weak = control_;
        auto queue = connectionQueue_;
        listener_->setEventHandler([weak, queue](const ipc::ListenerEvent &e) {
            if (auto c = weak.lock(); c && e.peer) c->handleClientConnectionOn(e.peer, queue);
        });
        listener_->activate();
    }
    void TearDown() override {
        // New work is shut off first, from the clients inward: the daemon's listener, then the
        // transfer service's peers and its listener. Only then is the service stopped and are the
        // daemon's queues drained.
        listener_->cancel();
        peers_->end();
        serviceListener_->cancel();
        // Requests to the service are handled on this queue, so stopping it from here cannot
        // overlap one that is still being handled.
        serviceQueue_->sync([this] { service_->stop(); });
        // An empty block run with sync returns once the jobs queued before it are done. Both
        // control queues are emptied this way while the server and the managers still exist.
        control_->metaDataQueue()->sync([] {});
        control_->assetQueue()->sync([] {});
        server_.reset();
        platform::log::setStderrEnabled(true);
    }
    Value signedCatalog(Value::Array assets) {
        Value c(Value::Dictionary{{"Assets", Value(std::move(assets))}});
        // The hash is taken while the catalog holds nothing but Assets; Signature and Certificate
        // are added afterwards. Anyone who changes Assets later keeps the old signature, which is
        // how a test makes a catalog that fails its check.
        auto d = _FetchAssetHashValue(&c);
        c.set("Signature", *crypto::signDigest(*signer_.key, crypto::SignatureAlgorithm::kRSAPKCS1SHA1, *d));
        c.set("Certificate", signer_.certificate->der());
        return c;
    }
    std::string xml(const Value &v) {
        auto bytes = platform::plist::serialize(v, platform::plist::Format::Xml);
        return std::string(bytes->begin(), bytes->end());
    }
    std::string storedCatalog() const { return root_.resolve(catalogPathForAssetType(kType)); }
    // A check uses up what it reports: after one posting the first call gives true and the next
    // gives false, until something is posted again. One token can therefore serve several steps of
    // a test.
    bool posted(int token) {
        bool p = false;
        platform::notify::check(token, &p);
        return p;
    }
    // Call it before the action under test, since a token only tells of postings made after its
    // registration.
    int watch(const char *suffix) {
        int token = 0;
        EXPECT_EQ(platform::notify::registerCheck(std::string(kType) + suffix, &token), 0u);
        return token;
    }

    // Members are destroyed in reverse order, so the temporary root, declared first, goes last,
    // after everything that may still hold paths or files in it.
    corvel::testing::TempRoot root_;
    std::unique_ptr<corvel::testing::HttpTestServer> server_;
    Issued deviceCA_, signer_;
    std::shared_ptr<platform::dispatch::Queue> serviceQueue_, connectionQueue_;
    std::shared_ptr<platform::urlload::BackgroundTransferService> service_;
    std::shared_ptr<ipc::Listener> serviceListener_, listener_;
    std::shared_ptr<ipc::PeerSet> peers_;
    std::shared_ptr<DownloadManager> manager_;
    std::shared_ptr<ControlManager> control_;
};

// Another process of the same user may start tasks in the daemon's session:
// a description that is no task of the daemon's never becomes a path.
TEST_F(V2DownloadTest, ATaskNamedLikeAPathTouchesNothingOutsideStaging) {
    // The folder keep sits directly in the repository, which is where "../keep" leads from any
    // folder beside it.
    const std::string victim = root_.resolve(std::string(kFetchAssetV2Path) + "/keep");
    fs::create_directories(victim);
    std::ofstream(victim + "/file") << "mine";
    server_->route("/body", HttpAnswer::text(200, "not yours"));
    server_->route("/missing", HttpAnswer::text(404, ""));
    auto other = ipc::Connection::createForService(platform::urlload::kBackgroundServiceName, nullptr);
    other->setEventHandler([](const Value &) {});
    other->activate();
    auto ask = [&](Value::Dictionary m) {
        // Naming the daemon's own session identifier is what puts these tasks among the daemon's,
        // so that their ends are reported to the daemon and not to this connection.
        m["identifier"] = Value(DownloadManager::kBackgroundSessionIdentifier);
        return other->sendWithReplySync(Value(std::move(m)), 10s);
    };
    // This name has the form of a real task, the type name, a dot and forty characters, so it
    // stands for a partial download that must outlive the foreign tasks' failures.
    const std::string staged = root_.resolve(kFetchAssetStagingPath) + "/" + kN + "." + std::string(40, 'a');
    fs::create_directories(root_.resolve(kFetchAssetStagingPath));
    std::ofstream(staged) << "half an archive";
    // The /body row ends in success, where a finished file would be moved to its name; the
    // /missing rows end in 404, where leftovers would be removed. The description "." would name
    // the staging folder itself, and with it the half archive.
    const std::pair<const char *, const char *> foreign[] = {{"/body", "../keep"}, {"/missing", "../keep"}, {"/missing", "."}};
    for (const auto &[path, description] : foreign) {
        const auto request = platform::urlload::URLRequest(*URL::fromString(server_->url(path)));
        const Value reply = ask({{"request", Value("download")}, {"urlRequest", request.toValue()},
                                 {"description", Value(description)}});
        ASSERT_TRUE(reply.get("taskIdentifier")) << reply.description();
    }
    // All ended: asked of the server, and none still running (an ended task
    // leaves the list once the daemon has taken its end).
    ASSERT_TRUE(server_->waitForRequests("/body", 1));
    ASSERT_TRUE(server_->waitForRequests("/missing", 2));
    // An empty list passes as well, because ended tasks leave it. That the tasks ran at all is
    // shown by the request counts above, so those waits must come first.
    ASSERT_TRUE(waitUntil([&] {
        const Value list = ask({{"request", Value("tasks")}});
        const Value *tasks = list.get("tasks");
        if (!tasks) return false;
        for (const Value &t : *tasks->asArray())
            if (t.get("state")->intValue() != int64_t(platform::urlload::URLSessionTask::State::Completed)) return false;
        return true;
    }));
    // The session's events come in order: once a later job of the daemon's
    // own is answered, the foreign tasks' ends have been handled.
    const std::string path = std::string("/catalogs/") + kN + "/" + kN + ".xml";
    server_->route(path, HttpAnswer::text(200, xml(signedCatalog({Value(Value::Dictionary{{"Name", Value("a")}})}))));
    Client client;
    // Command 2 fetches the catalog of a type and replies when it is stored. Its answer marks the
    // point after which the files can be examined.
    EXPECT_EQ(client.result(2, {{"AssetType", Value(kType)}}), 0);
    EXPECT_TRUE(fs::is_directory(victim));
    EXPECT_EQ(corvel::testing::readFile(victim + "/file"), "mine");
    EXPECT_EQ(corvel::testing::readFile(staged), "half an archive");
    other->cancel();
}

TEST_F(V2DownloadTest, CatalogDownloadsAreSharedCheckedAndStored) {
    const std::string path = std::string("/catalogs/") + kN + "/" + kN + ".xml";
    const Value entry(Value::Dictionary{{"Name", Value("a")}});
    auto gate = std::make_shared<Gate>();
    HttpAnswer held = HttpAnswer::text(200, xml(signedCatalog({entry})));
    // With the headers held back the first download cannot end, so the second request is certain
    // to find it running.
    held.holdBeforeHeaders = gate;
    server_->route(path, held);
    const int updated = watch(".ma.cached-metadata-updated");
    Client one, two;
    std::atomic<int64_t> first{-1}, second{-1};
    // The sink must exist before the first request is sent, or the line that shows the joining
    // could be logged before anyone listens.
    platform::log::MemorySink lines;
    one.start(2, {{"AssetType", Value(kType)}}, &first);
    ASSERT_TRUE(server_->waitForRequests(path, 1));
    two.start(2, {{"AssetType", Value(kType)}}, &second);
    // The second request has joined the first's download before it ends.
    ASSERT_TRUE(waitUntil([&] { return lines.contains(std::string("Download already started for: ") + kN + ".xml"); }));
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return first != -1 && second != -1; }));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    // Two clients were answered with 0 from a single transfer: the second request was attached to
    // the first one's download and did not reach the server.
    EXPECT_EQ(server_->requestCount(path), 1u);
    EXPECT_TRUE(posted(updated));
    auto stored = platform::plist::readFile(storedCatalog());
    ASSERT_TRUE(stored);
    // The served catalog held none of these three keys. The daemon adds them when it stores the
    // file, and DownloadedFrom is the path alone, without scheme or host.
    EXPECT_EQ(stored->get("AssetType")->stringValue(), kType);
    EXPECT_EQ(stored->get("DownloadedFrom")->stringValue(), path);
    ASSERT_TRUE(stored->get("lastTimeChecked") && stored->get("lastTimeChecked")->isDate());

    // Unchanged: answered 0, asked with the stored date, nothing posted.
    server_->route(path, HttpAnswer::text(304, ""));
    EXPECT_EQ(one.result(2, {{"AssetType", Value(kType)}}), 0);
    EXPECT_FALSE(server_->requests().back().header("If-Modified-Since").empty());
    EXPECT_FALSE(posted(updated));
    // A catalog whose signature fails, or that is not a catalog, is not stored.
    Value tampered = signedCatalog({entry});
    tampered.set("Assets", Value(Value::Array{Value(Value::Dictionary{{"Name", Value("b")}})}));
    const std::string before = corvel::testing::readFile(storedCatalog());
    // Both bodies arrive with status 200 and fail only on inspection, so they give 5, while a
    // failed transfer, such as the 500 further down, gives 3. In either case the stored catalog
    // stays as it was, byte for byte.
    for (const std::string &body : {xml(tampered), std::string("not a plist")}) {
        server_->route(path, HttpAnswer::text(200, body));
        EXPECT_EQ(one.result(2, {{"AssetType", Value(kType)}}), 5);
        EXPECT_EQ(corvel::testing::readFile(storedCatalog()), before);
    }
    EXPECT_FALSE(posted(updated));
    server_->route(path, HttpAnswer::text(500, ""));
    EXPECT_EQ(one.result(2, {{"AssetType", Value(kType)}}), 3);
    // After one success, an unchanged answer, two rejected bodies and a server error, staging must
    // be empty: every outcome has to clear up its own file.
    EXPECT_TRUE(fs::is_empty(root_.resolve(kFetchAssetStagingPath)));
    // A catalog that cannot be stored is not reported as stored.
    fs::remove(storedCatalog());
    // A folder with something in it now stands where the catalog belongs. A file cannot be renamed
    // over it, so the download and the signature check succeed and only the last step fails.
    fs::create_directories(storedCatalog() + "/in-the-way");
    server_->route(path, HttpAnswer::text(200, xml(signedCatalog({entry}))));
    EXPECT_EQ(one.result(2, {{"AssetType", Value(kType)}}), 5);
    EXPECT_FALSE(posted(updated));
}

// A catalog the daemon could not store is asked for whole the next time,
// not only if newer than the one that never reached the disk.
TEST_F(V2DownloadTest, ACatalogThatWasNotStoredIsAskedForWholeAgain) {
    const std::string path = std::string("/catalogs/") + kN + "/" + kN + ".xml";
    const std::string body = xml(signedCatalog({Value(Value::Dictionary{{"Name", Value("a")}})}));
    fs::create_directories(storedCatalog() + "/in-the-way");
    server_->route(path, HttpAnswer::text(200, body));
    Client client;
    EXPECT_EQ(client.result(2, {{"AssetType", Value(kType)}}), 5);
    // The obstacle is cleared, so from here on only a wrongly remembered date could keep the
    // catalog from being stored.
    fs::remove_all(storedCatalog());
    // A dated request gets 304 with no body. A daemon that had kept the date of the lost catalog
    // would be told that nothing changed and would still have nothing on disk.
    server_->route(path, [body](const corvel::testing::HttpRequest &r) {
        return r.header("If-Modified-Since").empty() ? HttpAnswer::text(200, body) : HttpAnswer::text(304, "");
    });
    EXPECT_EQ(client.result(2, {{"AssetType", Value(kType)}}), 0);
    EXPECT_EQ(server_->requests().back().header("If-Modified-Since"), "");
    EXPECT_TRUE(fs::is_regular_file(storedCatalog()));
    EXPECT_EQ(client.result(1, {{"AssetType", Value(kType)}}), 0);
}

class V2AssetDownloadTest : public V2DownloadTest {
  protected:
    void SetUp() override {
        V2DownloadTest::SetUp();
        // Bytes that do not compress, so the archive is larger than a held answer's first part.
        content_.resize(200000);
        uint32_t x = 12345;
        // The generator runs on unsigned 32-bit arithmetic, where overflow wraps, and the fixed
        // seed gives the same bytes on every run. Each byte is the top eight bits of x, as the low
        // bits repeat quickly. The first step gives x = 3554416254, and shifting that right by 24
        // leaves 211.
        for (char &ch : content_) ch = char((x = x * 1103515245u + 12345u) >> 24);
        const std::string zipPath = root_.path() + "/a.zip";
        // Info.plist carries the same attributes as the catalog entry built below, so archive and
        // catalog describe one asset. The payload lies under AssetData, the folder a client is
        // later pointed to.
        ASSERT_TRUE(corvel::testing::writeArchive(
            zipPath, corvel::testing::ArchiveKind::kZip,
            {{"Info.plist", xml(Value(Value::Dictionary{{"FetchAssetProperties", attributes_}}))},
             {"AssetData/file.txt", content_}}));
        zip_ = corvel::testing::readFile(zipPath);
        Value entry = attributes_;
        // Digest and size are taken from the zip as it was read back from disk, the same bytes the
        // server hands out. If the archive changes after this point the entry no longer matches
        // it.
        entry.set("_Measurement", Value(crypto::sha1(platform::Bytes(zip_.begin(), zip_.end()))));
        entry.set("_DownloadSize", Value(int64_t(zip_.size())));
        entry.set("__BaseURL", Value(server_->url("/catalogs/")));
        entry.set("__RelativePath", Value("assets/a.zip"));
        // The identifier is derived from the entry, so it is computed after the last field is set,
        // from the very record that goes into the stored catalog.
        id_ = *_FetchAssetCreateIdentifier(kType, entry);
        fs::create_directories(fs::path(storedCatalog()).parent_path());
        // The catalog is written straight to its place, without a signature or a download, so
        // these tests can ask for the asset without fetching a catalog first.
        ASSERT_TRUE(platform::plist::writeFileAtomically(storedCatalog(),
                                                         Value(Value::Dictionary{{"Assets", Value(Value::Array{entry})}}),
                                                         platform::plist::Format::Xml));
        server_->route("/catalogs/assets/a.zip", HttpAnswer::text(200, zip_));
    }
    // The client's extractor: its destination is not where the daemon unpacks.
    Value::Dictionary request(Value::Dictionary more = {}) {
        auto theirs = std::make_shared<platform::archivecopier::QFSZExtractor>(
            "/etc/elsewhere", platform::archivecopier::SZExtractor::Options{});
        auto archive = *platform::archive::QFKeyedArchiver::archivedDataWithRootObject(theirs);
        Value::Dictionary keys{{"AssetType", Value(kType)},
                               {"AssetId", Value(id_)},
                               {"BaseUrlKey", Value(server_->url("/catalogs/"))},
                               {"RelativeUrlKey", Value("assets/a.zip")},
                               {"szExtractor", Value(archive)},
                               {"szExtractorLength", Value(double(archive.size()))}};
        for (auto &[k, v] : more) keys[k] = v;
        return keys;
    }
    std::string installed() const {
        return root_.resolve(std::string(kFetchAssetV2Path) + "/" + kN + "/" + id_ + ".asset");
    }
    Value attributes_ = Value(Value::Dictionary{{"Name", Value("font")}, {"Version", Value(3)}});
    std::string content_, zip_, id_;
};

TEST_F(V2AssetDownloadTest, AnAssetUnpacksIntoTheRepositoryWithProgressForThoseWhoAsked) {
    const int installedToken = watch(".ma.new-asset-installed");
    Client watcher, quiet;
    std::atomic<int64_t> watched{-1}, unwatched{-1};
    auto gate = std::make_shared<Gate>();
    HttpAnswer held = HttpAnswer::text(200, zip_);
    held.holdAfterBody = gate;
    // The server sends 4096 bytes of an archive of about 200,000 and then waits. Progress can be
    // reported, but the transfer cannot end before the gate opens.
    held.holdAfterBodyBytes = 4096;
    server_->route("/catalogs/assets/a.zip", held);
    // The interval is what makes a client a receiver of progress. The second client sends the same
    // request without it and must get only the final reply.
    auto keys = request({{"notificationInterval", Value(uint64_t(1))}});
    watcher.start(3, keys, &watched);
    ASSERT_TRUE(server_->waitForRequests("/catalogs/assets/a.zip", 1));
    quiet.start(3, request(), &unwatched);
    // A removal runs on the same queue after the request has joined the task.
    EXPECT_EQ(quiet.result(5, {{"AssetType", Value(kType)}, {"AssetId", Value(id_)}}), 3);
    ASSERT_TRUE(waitUntil([&] { return watcher.progressCount() > 0; }));
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return watched != -1 && unwatched != -1; }));
    EXPECT_EQ(watched, 0);
    EXPECT_EQ(unwatched, 0);
    EXPECT_EQ(server_->requestCount("/catalogs/assets/a.zip"), 1u);
    EXPECT_EQ(quiet.progressCount(), 0u);
    {
        std::lock_guard l(watcher.mutex);
        const Value &p = watcher.progress.back();
        EXPECT_EQ(p.get("messageAction")->intValue(), 11);
        EXPECT_EQ(p.get("taskDescriptor")->stringValue(), std::string(kN) + "." + id_);
        EXPECT_GT(p.get("totalWritten")->intValue(), 0);
        EXPECT_TRUE(p.get("TotalExpected"));
    }
    // The comparison is made inside EXPECT_TRUE, so a mismatch does not print 200,000 raw bytes as
    // EXPECT_EQ would.
    EXPECT_TRUE(corvel::testing::readFile(installed() + "/AssetData/file.txt") == content_);
    EXPECT_TRUE(posted(installedToken));
    // The client's extractor named this folder as its destination. The daemon chooses the place
    // itself, so nothing may appear there.
    EXPECT_FALSE(fs::exists(root_.resolve("/etc/elsewhere")));
    EXPECT_TRUE(fs::is_empty(root_.resolve(kFetchAssetStagingPath)));
    // Command 8 asks for an asset's state. The values met in these tests are 1 for offered, 2 for
    // installed and 4 while downloading.
    EXPECT_EQ(watcher.send(8, {{"AssetType", Value(kType)}, {"AssetId", Value(id_)}}).get("StateResult")->intValue(), 2);
    // Installed: refused before any transfer.
    EXPECT_EQ(watcher.result(3, request()), 10);
    EXPECT_EQ(server_->requestCount("/catalogs/assets/a.zip"), 1u);
}

TEST_F(V2AssetDownloadTest, RequestsThatCannotBeDownloadedAreRefusedWithTheirCodes) {
    Client c;
    const struct {
        Value::Dictionary keys;
        int64_t expected;
        const char *why;
    } cases[] = {
        {{{"szExtractor", Value(platform::Bytes{1, 2, 3})}}, 11, "extractor that does not decode"},
        {{{"szExtractor", Value()}}, 11, "extractor length without extractor"},
        {{{"BaseUrlKey", Value("https://elsewhere.example/catalogs/")}}, 3, "another server"},
        {{{"BaseUrlKey", Value(server_->url("/other/"))}}, 3, "outside the type's server path"},
        {{{"RelativeUrlKey", Value("../../secret")}}, 3, "climbing path"},
        {{{"RelativeUrlKey", Value("%2e%2e/secret")}}, 3, "encoded climbing path"},
        {{{"startingRange", Value("-1")}, {"lengthOfRange", Value("10")}}, 3, "negative start"},
        {{{"startingRange", Value("0")}, {"lengthOfRange", Value("0")}}, 3, "empty range"},
        {{{"AssetId", Value(std::string(40, 'a'))}}, 3, "not in the catalog"},
    };
    // One client sends all the cases in turn, so a refused request must also leave nothing behind
    // that would change the answer to the next.
    for (const auto &test : cases) {
        auto keys = request(test.keys);
        // A null value marks a key to be left out. The length stays in the request, which makes
        // the case of a length without its extractor.
        if (keys["szExtractor"].isNull()) keys.erase("szExtractor");
        EXPECT_EQ(c.result(3, keys), test.expected) << test.why;
    }
    // Without an extractor the download is made, then refused as unsupported.
    auto plain = request();
    plain.erase("szExtractor");
    plain.erase("szExtractorLength");
    // Code 8 comes only after the transfer: the archive arrives, but there is nothing to unpack it
    // with and nothing is installed.
    EXPECT_EQ(c.result(3, plain), 8);
    EXPECT_FALSE(fs::exists(installed()));
    // A range beyond 32 bits is asked as it is.
    server_->route("/catalogs/assets/a.zip", HttpAnswer::text(500, ""));
    EXPECT_EQ(c.result(3, request({{"startingRange", Value("5000000000")}, {"lengthOfRange", Value("1000")}})), 3);
    // The last byte is start plus length minus one: 5000000000 + 1000 - 1 = 5000000999. The start
    // is above 4294967295, so a 32-bit number anywhere on the way would change it.
    EXPECT_EQ(server_->requests().back().header("Range"), "bytes=5000000000-5000000999");
    EXPECT_EQ(c.result(3, request({{"startingRange", Value("0")}, {"lengthOfRange", Value("1000")}})), 3);
    EXPECT_EQ(server_->requests().back().header("Range"), "bytes=0-999");
    // A start without a length is no range at all, and the whole file is asked for.
    EXPECT_EQ(c.result(3, request({{"startingRange", Value("0")}})), 3);
    EXPECT_EQ(server_->requests().back().header("Range"), "");
}

TEST_F(V2AssetDownloadTest, ACancelledDownloadAnswersItsWaitingRequests) {
    auto gate = std::make_shared<Gate>();
    HttpAnswer held = HttpAnswer::text(200, zip_);
    held.holdBeforeHeaders = gate;
    server_->route("/catalogs/assets/a.zip", held);
    Client c, other;
    const Value::Dictionary about{{"AssetType", Value(kType)}, {"AssetId", Value(id_)}};
    EXPECT_EQ(c.result(6, about), 3);  // nothing downloading
    std::atomic<int64_t> waiting{-1};
    c.start(3, request(), &waiting);
    ASSERT_TRUE(server_->waitForRequests("/catalogs/assets/a.zip", 1));
    // The server sees the request before the manager is sure to show the download, so the state is
    // asked for only after the manager itself reports it.
    ASSERT_TRUE(waitUntil([&] { return manager_->isDownloading(std::string(kN) + "." + id_); }));
    EXPECT_EQ(other.send(8, about).get("StateResult")->intValue(), 4);
    // Command 4 without keys answers 0 but leaves the running download alone: the cancel of this
    // one asset below still finds it, where it would otherwise answer 3.
    EXPECT_EQ(other.result(4, {}), 0);
    // Cancelling every download is for a client that may change the daemon.
    EXPECT_EQ(other.result(4, {{"NSUrlState", Value(true)}}), 3);
    EXPECT_EQ(other.result(6, about), 0);
    // The gate is still closed, so the server has sent nothing. The waiting client's answer can
    // only come from the cancel.
    ASSERT_TRUE(waitUntil([&] { return waiting != -1; }));
    EXPECT_EQ(waiting, 3);
    // Opened only now, to let the server finish its held answer; the download must not come back
    // to life through it.
    gate->open();
    EXPECT_FALSE(manager_->isDownloading(std::string(kN) + "." + id_));
    EXPECT_FALSE(fs::exists(installed()));
}

// The client side: asset objects from the query, talking to this process's service.
class V2ClientTest : public V2AssetDownloadTest {
  protected:
    void SetUp() override {
        V2AssetDownloadTest::SetUp();
        // The client library keeps its state per process: progress handlers, connection and
        // consumed extensions. It is cleared before and after each case so that none leaks into
        // the next.
        _MAResetClientForTesting();
    }
    void TearDown() override {
        _MAResetClientForTesting();
        V2AssetDownloadTest::TearDown();
    }
    // The catalog's record of the asset, as the query gives it.
    std::shared_ptr<MAAsset> asset(int64_t state = -1) {
        auto answer = answerAssetQuery(Value(Value::Dictionary{
            {"AssetType", Value(kType)}, {"returnAssetTypes", Value(uint64_t(0))}, {"AugmentQueryResultsState", Value(true)}}));
        EXPECT_EQ(answer.result, 0);
        auto object = platform::archive::unarchiveValue(*answer.xmlData);
        Value record = *object->get("assetsToFrameWork")->at(0);
        if (state >= 0) record["AssetAddedProperties"].set("AssetState", Value(state));
        return MAAsset::initWithAttributes(record);
    }
};

TEST_F(V2ClientTest, AnAssetTheSystemRequiresIsAnsweredWithoutAMessage) {
    auto required = asset(5);
    // The vector has no lock and is read right after the three calls, so the callbacks must run
    // inside the calls. The codes follow their order: 15 for the download, 7 for the purge, 6 for
    // the cancel.
    std::vector<int64_t> results;
    auto keep = [&](int64_t r) { results.push_back(r); };
    required->startDownload(keep);
    required->purge(keep);
    required->cancelDownload(keep);
    EXPECT_EQ(results, (std::vector<int64_t>{15, 7, 6}));
    EXPECT_EQ(required->getLocalUrl(),
              std::string(kRequiredByOsPath) + "/" + kN + "/" + id_ + ".asset/AssetData");
    EXPECT_TRUE(_MAConsumedExtensionTypes().empty());
    // Without the sizes of its data range there is nothing to make an extractor from.
    auto offered = asset();
    EXPECT_EQ(offered->state(), 1);
    results.clear();
    offered->startDownloadWithExtractorCompletion(nullptr, keep);
    // The refusal comes from the client itself, again within the call, and the request count below
    // shows that no transfer was begun.
    EXPECT_EQ(results, std::vector<int64_t>{3});
    EXPECT_EQ(server_->requestCount("/catalogs/assets/a.zip"), 0u);
}

TEST_F(V2ClientTest, ProgressReachesEveryCallbackInOrderUntilTheFinalReply) {
    auto gate = std::make_shared<Gate>();
    HttpAnswer held = HttpAnswer::text(200, zip_);
    held.holdAfterBody = gate;
    held.holdAfterBodyBytes = 4096;
    server_->route("/catalogs/assets/a.zip", held);
    auto a = asset();
    std::mutex m;
    std::vector<int> order;
    // Each callback appends its own mark, 1 for the first and 2 for the second, or -2 should a
    // notification carry no written bytes. One notification thus leaves the pair 1, 2.
    a->attachProgressCallBack([&](const MAProgressNotification &) {
        std::lock_guard l(m);
        order.push_back(1);
    });
    a->attachProgressCallBack([&](const MAProgressNotification &n) {
        std::lock_guard l(m);
        order.push_back(n.totalWritten > 0 ? 2 : -2);
    });
    std::atomic<int64_t> result{-1};
    a->startDownload([&](int64_t r) { result = r; });
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard l(m);
        return order.size() >= 2;
    }));
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return result != -1; }));
    EXPECT_EQ(result, 0);
    // The final reply takes the handlers away, so no callback can run for this asset after its
    // result has been delivered.
    EXPECT_FALSE(_MAHasProgressHandler(a->taskDescriptor()));
    {
        std::lock_guard l(m);
        // The number of notifications varies, so the pattern is checked and not the length: 1, 2,
        // 1, 2 passes, while 1, 1, 2, 2 would mean that two notifications had overlapped.
        ASSERT_EQ(order.size() % 2, 0u);
        for (size_t i = 0; i < order.size(); i += 2) EXPECT_EQ((std::pair(order[i], order[i + 1])), std::pair(1, 2));
    }
    EXPECT_TRUE(a->refreshState());
    EXPECT_EQ(a->state(), 2);
    EXPECT_EQ(corvel::testing::readFile(root_.resolve(a->getLocalUrl()) + "/file.txt").size(), content_.size());
    // A second call for the same asset: the set must still hold the one type.
    a->getLocalUrl();
    EXPECT_EQ(_MAConsumedExtensionTypes(), std::set<std::string>{kType});
    // A state the service cannot give keeps the old one.
    Value other(Value::Dictionary{{"AssetProperties", Value::dictionary()},
                                  {"AssetAddedProperties", Value(Value::Dictionary{{"AssetType", Value(kType)},
                                                                                   {"AssetId", Value("../x")},
                                                                                   {"AssetState", Value(3)}})}});
    auto bad = MAAsset::initWithAttributes(other);
    EXPECT_FALSE(bad->refreshState());
    EXPECT_EQ(bad->state(), 3);
    std::atomic<int64_t> purged{-1};
    a->purge([&](int64_t r) { purged = r; });
    ASSERT_TRUE(waitUntil([&] { return purged != -1; }));
    EXPECT_EQ(purged, 0);
}

// Analytics of signed catalog requests.
class V2AnalyticsTest : public V2DownloadTest {
  protected:
    void SetUp() override {
        V2DownloadTest::SetUp();
        // Outcomes reported before this sync are filed for a later batch and not uploaded, so a
        // test that counts uploads must not start earlier.
        ASSERT_TRUE(waitUntil([&] { return manager_->haveSyncedSplunkState(); }));
        server_->route("/report/2/psr_ota", [this](const corvel::testing::HttpRequest &r) {
            std::lock_guard l(mutex_);
            // Parsing is told not to throw, so a malformed body is kept as a discarded value and
            // fails in the test's own checks instead of inside the server's handler.
            bodies_.push_back(nlohmann::json::parse(r.body.begin(), r.body.end(), nullptr, false));
            // Each upload uses up one prepared status, and once the list is empty the answer is
            // 200. With {500} only the first upload fails.
            const int status = statuses_.empty() ? 200 : statuses_.front();
            if (!statuses_.empty()) statuses_.erase(statuses_.begin());
            return HttpAnswer::text(status, "");
        });
    }
    static MirelleReport report(const std::string &session, int64_t status) {
        MirelleReport r;
        r.assetType = kType;
        r.sessionId = session;
        r.statusCode = status;
        r.reason = status == 200 ? "" : "networking issue";
        r.nonce = Value::Uuid::random().string();
        return r;
    }
    size_t uploads() {
        std::lock_guard l(mutex_);
        return bodies_.size();
    }
    nlohmann::json body(size_t i) {
        std::lock_guard l(mutex_);
        return bodies_.at(i);
    }
    size_t filesIn(const std::string &devicePath) {
        std::error_code ec;
        size_t n = 0;
        // The error code keeps a missing folder from throwing, so it counts as zero files. The
        // walk does not descend: files in SplunkRetry are not counted for SplunkRecords above it.
        for (const auto &e : fs::directory_iterator(root_.resolve(devicePath), ec))
            if (e.is_regular_file()) ++n;
        return n;
    }
    std::mutex mutex_;
    std::vector<nlohmann::json> bodies_;
    std::vector<int> statuses_;
};

TEST_F(V2AnalyticsTest, RepeatedFailuresOfASessionCollapseIntoTheirSuccess) {
    for (int i = 0; i < 3; ++i) manager_->checkSplunkStatus(report("one", 503));
    manager_->checkSplunkStatus(report("one", 200));
    // Four reports make two uploads: the first failure goes out at once, the second and third are
    // only counted, and the success carries that count.
    ASSERT_TRUE(waitUntil([&] { return uploads() == 2; }));
    // Uploads run side by side: tell them by what they hold.
    const bool inOrder = body(0)["events"][0]["splunkResultKey"] == "fail";
    const auto first = body(inOrder ? 0 : 1), second = body(inOrder ? 1 : 0);
    EXPECT_EQ(first["clientId"], "one");
    ASSERT_EQ(first["events"].size(), 1u);
    EXPECT_EQ(first["events"][0]["splunkResultKey"], "fail");
    EXPECT_EQ(first["events"][0]["splunkErrorCount"], 1);
    EXPECT_EQ(first["events"][0]["httpCode"], 503);
    EXPECT_EQ(first["events"][0]["event"], "catalogLookup");
    ASSERT_EQ(second["events"].size(), 1u);
    const auto &success = second["events"][0];
    EXPECT_EQ(success["splunkResultKey"], "success");
    // All three failures are counted here, although the failure event uploaded earlier was sent
    // when there was only one.
    EXPECT_EQ(success["priorErrorCount"], 3);
    EXPECT_EQ(success["priorHttpCode"], 503);
    EXPECT_EQ(success["priorFailureReason"], "networking issue");
    // A failure of another session sends the pending one again beside it.
    manager_->checkSplunkStatus(report("two", 500));
    ASSERT_TRUE(waitUntil([&] { return uploads() == 3; }));
    manager_->checkSplunkStatus(report("three", 500));
    ASSERT_TRUE(waitUntil([&] { return uploads() == 4; }));
    // Session two goes out alone, then session three with two beside it: 1 + 2 = 3 events. The sum
    // is compared, so it does not matter which upload holds which.
    EXPECT_EQ(body(2)["events"].size() + body(3)["events"].size(), 3u);
    // Uploads that succeeded leave no file behind.
    EXPECT_TRUE(waitUntil([&] { return filesIn("/var/FetchAsset/AssetsV2/SplunkRecords") == 0; }));
}

TEST_F(V2AnalyticsTest, AFailedUploadJoinsTheNextBatch) {
    {
        std::lock_guard l(mutex_);
        statuses_ = {500};
    }
    manager_->checkSplunkStatus(report("one", 404));
    // The failed upload must be back on disk before the success is reported, or the next batch
    // would be made without it.
    ASSERT_TRUE(waitUntil([&] { return filesIn("/var/FetchAsset/AssetsV2/SplunkRecords/SplunkRetry") == 1; }));
    manager_->checkSplunkStatus(report("one", 200));
    ASSERT_TRUE(waitUntil([&] { return uploads() == 2; }));
    const auto batch = body(1);
    ASSERT_EQ(batch["events"].size(), 2u);
    std::set<std::string> kinds;
    // The kinds are gathered in a set because the order of the events within a batch is not part
    // of what is promised.
    for (const auto &e : batch["events"]) kinds.insert(e["splunkResultKey"].get<std::string>());
    EXPECT_EQ(kinds, (std::set<std::string>{"fail", "success"}));
    EXPECT_TRUE(waitUntil([&] { return filesIn("/var/FetchAsset/AssetsV2/SplunkRecords/SplunkRetry") == 0; }));
}

TEST(V2AnalyticsSyncTest, OutcomesBeforeTheSyncWaitInTheRetryFolder) {
    corvel::testing::TempRoot root;
    platform::log::setStderrEnabled(false);
    // No sessions are started for this manager, so its analytics state is never synced and the
    // outcome below takes the waiting path.
    auto manager = DownloadManager::create();
    MirelleReport r;
    r.assetType = kType;
    r.sessionId = "s";
    r.statusCode = 503;
    manager->checkSplunkStatus(r);
    // The outcome is handled on the state queue; this empty job returns when that is done, and
    // only then is the folder worth reading.
    manager->splunkStateQueue()->sync([] {});
    const std::string retry = root.resolve("/var/FetchAsset/AssetsV2/SplunkRecords/SplunkRetry");
    size_t files = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(retry, ec)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    // A file that is not JSON is skipped and left; the next send batches the rest.
    std::ofstream(retry + "/garbage") << "not json";
    std::map<std::string, Value> incoming;
    Value::Array out;
    // The call is made on the state queue, where the manager does its other work on these files.
    // The one waiting outcome lands in out, and the garbage file adds nothing.
    manager->splunkStateQueue()->sync([&] { EXPECT_TRUE(manager->addInFailedJobsFinalEvents(incoming, out)); });
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(fs::exists(retry + "/garbage"));
    platform::log::setStderrEnabled(true);
}

// An outcome that cannot be written (a full disk: files may grow to 16
// bytes only) leaves nothing in the folder the batches are made of.
TEST(V2AnalyticsSyncTest, AnOutcomeThatCannotBeWrittenLeavesNoFileBehind) {
    corvel::testing::TempRoot root;
    platform::log::setStderrEnabled(false);
    auto manager = DownloadManager::create();
    // Whatever the manager queued when it was made is finished first, so the size limit below can
    // only strike the write of the outcome.
    manager->splunkStateQueue()->sync([] {});
    MirelleReport r;
    r.assetType = kType;
    r.sessionId = "s";
    r.statusCode = 503;
    {
        const corvel::testing::FileSizeLimit tight(16);
        manager->checkSplunkStatus(r);
        // The wait belongs inside the braces: the write happens on the queue, and it must happen
        // while the limit is in force.
        manager->splunkStateQueue()->sync([] {});
    }
    const std::string retry = root.resolve("/var/FetchAsset/AssetsV2/SplunkRecords/SplunkRetry");
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(retry, ec)) names.push_back(e.path().filename().string());
    // The message after the check is evaluated only when the check fails, so names[0] is not
    // touched while the list is empty.
    EXPECT_TRUE(names.empty()) << names[0];
    // The next outcome is kept whole.
    r.sessionId = "t";
    manager->checkSplunkStatus(r);
    manager->splunkStateQueue()->sync([] {});
    names.clear();
    for (const auto &e : fs::directory_iterator(retry, ec)) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    // A file cut short would parse as discarded, so this shows that the whole record was written
    // and not merely that a file exists.
    EXPECT_FALSE(nlohmann::json::parse(corvel::testing::readFile(retry + "/" + names[0]), nullptr, false).is_discarded());
    platform::log::setStderrEnabled(true);
}

TEST(V2DownloadSyncTest, DownloadsWaitForTheAdoptionOfRunningTasks) {
    auto manager = DownloadManager::create();
    EXPECT_FALSE(manager->haveSyncedWithNSUrlSessiond());
    // The true means that the request was set aside until the sync. That is decided before the
    // connection or the message matters, so null and an empty dictionary will do.
    EXPECT_TRUE(manager->checkDownloadIsSyncingWith(nullptr, Value::dictionary()));
}

// Progress arrives on the connection's queue while the client may attach
// more callbacks on its own thread.
TEST(V2ClientProgressTest, ACallbackAttachedDuringANotificationLeavesItWhole) {
    _MAResetClientForTesting();
    const std::string id(40, 'a');
    auto a = MAAsset::initWithAttributes(Value(Value::Dictionary{
        {"AssetProperties", Value::dictionary()},
        {"AssetAddedProperties", Value(Value::Dictionary{{"AssetType", Value(kType)}, {"AssetId", Value(id)}})}}));
    Gate inFirst, release;
    std::atomic<int> first{0}, second{0}, late{0};
    // The first callback stops in the middle of the notification and waits for the release, so the
    // attachments below are certain to fall between the first callback and the second.
    a->attachProgressCallBack([&](const MAProgressNotification &) {
        ++first;
        inFirst.open();
        release.wait([] { return false; });
    });
    a->attachProgressCallBack([&](const MAProgressNotification &) { ++second; });
    std::thread connectionQueue([&] {
        // The event is passed straight to the client's handler on a thread that stands in for the
        // connection's queue, so no daemon is needed. Action 11 is the progress message, and the
        // descriptor tells whose callbacks to run.
        _MAHandleClientEvent(Value(Value::Dictionary{{"messageAction", Value(int64_t(11))},
                                                     {"taskDescriptor", Value(a->taskDescriptor())},
                                                     {"totalWritten", Value(int64_t(1))},
                                                     {"TotalExpected", Value(int64_t(2))}}));
    });
    inFirst.wait([] { return false; });
    // Adding 64 callbacks to a list of two would make a vector move its elements, and a
    // notification walking that list without a copy would lose its place. Attaching must also not
    // wait for the running callback, since the release comes only after this loop.
    for (int i = 0; i < 64; ++i) a->attachProgressCallBack([&](const MAProgressNotification &) { ++late; });
    release.open();
    connectionQueue.join();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    // A notification goes to the callbacks that were attached when it began; later ones first hear
    // of the next. The join above makes the three counts final before they are compared.
    EXPECT_EQ(late, 0);
    _MAResetClientForTesting();
}

}  // namespace
}  // namespace software
