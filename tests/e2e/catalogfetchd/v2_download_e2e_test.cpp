// Second-generation downloads as they run: corvel-launchd starts
// catalogfetchd and, on demand, corvel-urlsessiond, which carries a download
// on while catalogfetchd is killed; the next catalogfetchd adopts the task
// and installs the asset when it ends. The test is the client, with a
// loopback HTTPS server for the catalog and the archive.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/archive/keyed_archive.h"
#include "platform/archivecopier/sz_extractor_object.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/key.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/launch_description.h"
#include "platform/notify/named.h"
#include "platform/trust/certificate_builder.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "platform/archive/value_objects.h"
#include "software/assets/asset_identifier.h"
#include "software/assets/v2/ma_asset.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ipc = platform::ipc;
namespace trust = platform::trust;
namespace crypto = platform::crypto;
namespace authorities = platform::trust::testing;
using corvel::testing::ChildProcess;
using corvel::testing::HttpAnswer;
using corvel::testing::waitUntil;
using platform::Value;
using namespace std::chrono_literals;

constexpr const char *kType = "com.ovrin.FetchAsset.Font";  // open: the test needs no entitlement
// The form of the type name used in paths. It names both the folder and the .xml file of the
// catalog, on the test server and under the daemon's AssetsV2 folder.
constexpr const char *kN = "com_ovrin_FetchAsset_Font";

std::string xml(const Value &v) {
    auto bytes = platform::plist::serialize(v, platform::plist::Format::Xml);
    return std::string(bytes->begin(), bytes->end());
}

// Holds one complete system per test: a temporary root, the HTTPS server, and a launcher whose
// daemons are configured only through files written into that root. SetUp starts the launcher
// last, so settings, certificates and launch descriptions are in place before a daemon can read
// them.
class CatalogfetchdV2Test : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before the launcher starts, so that the processes it spawns inherit it. The final 1
        // replaces a value already in the environment.
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        ASSERT_TRUE(authorities::installAnchor("root-ca", trust::kSystemAnchorsFolder));
        auto options = corvel::testing::testAuthorityHttpsOptions();
        server_ = std::make_unique<corvel::testing::HttpTestServer>(options);
        ASSERT_TRUE(server_->listening());

        // The catalog's signer under a device authority the daemon is given.
        const auto makeKey = [] { return crypto::Key::generateRSA(2048); };
        // Builds a three-link chain: root-ca issues Device CA, which issues Catalog Signer. The
        // daemon gets Device CA as a file, while the signer's certificate travels inside the
        // catalog.
        trust::CertificateTemplate ca;
        ca.commonName = "Device CA";
        ca.subjectKey = makeKey();
        ca.isCertificateAuthority = true;
        ca.keyUsage = trust::kKeyUsageKeyCertSign | trust::kKeyUsageDigitalSignature;
        ca.setValidity(30);
        auto caCert = trust::issueCertificate(ca, authorities::authorityCertificate("root-ca").get(),
                                              *authorities::authorityKey("root-ca"));
        trust::CertificateTemplate signer;
        signer.commonName = "Catalog Signer";
        signer.subjectKey = makeKey();
        signer.keyUsage = trust::kKeyUsageDigitalSignature;
        signer.setValidity(30);
        auto signerCert = trust::issueCertificate(signer, caCert.get(), *ca.subjectKey);
        ASSERT_TRUE(caCert && signerCert);
        fs::create_directories(root_.resolve("/etc/corvel/catalogfetchd"));
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before anything else runs.
        std::ofstream(root_.resolve("/etc/corvel/catalogfetchd/device-ca.pem")) << caCert->pem();
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            root_.resolve("/etc/corvel/catalogfetchd/settings.plist"),
            Value(Value::Dictionary{{"ProductionCatalogBaseURL", Value(server_->url("/catalogs/"))}}),
            platform::plist::Format::Xml));

        const std::string zipPath = root_.path() + "/a.zip";
        std::string big(3 * 1024 * 1024, '\0');
        // Only bits 3 to 10 of the product survive the shift and the cast: i = 1 gives 7919 >> 3 =
        // 989, stored as byte 221, and i = 2 gives 1979, stored as 187. The pattern therefore
        // repeats every 2048 bytes, and the archive may be much smaller than 3 MiB if it is
        // compressed.
        for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7919) >> 3);
        ASSERT_TRUE(corvel::testing::writeArchive(
            zipPath, corvel::testing::ArchiveKind::kZip,
            {{"Info.plist", xml(Value(Value::Dictionary{{"FetchAssetProperties", attributes_}}))},
             {"AssetData/big.bin", big}}));
        // Read back once and kept, so the bytes measured for the catalog are the same bytes the
        // test later serves.
        zip_ = corvel::testing::readFile(zipPath);
        // A copy, so attributes_ stays as it was packed into Info.plist. The digest and size can
        // only go here, since an archive cannot contain its own digest.
        Value entry = attributes_;
        entry.set("_Measurement", Value(crypto::sha1(platform::Bytes(zip_.begin(), zip_.end()))));
        entry.set("_DownloadSize", Value(int64_t(zip_.size())));
        // Relative to the base URL in the settings: /catalogs/ plus assets/a.zip gives the route
        // the test registers for the archive.
        entry.set("__RelativePath", Value("assets/a.zip"));
        id_ = *software::_FetchAssetCreateIdentifier(kType, entry);
        Value catalog(Value::Dictionary{{"Assets", Value(Value::Array{entry})}});
        // Hashed while the catalog holds only Assets. Signature and Certificate are added
        // afterwards, so a change to the assets has to come before this line.
        auto digest = software::_FetchAssetHashValue(&catalog);
        catalog.set("Signature", *crypto::signDigest(*signer.subjectKey, crypto::SignatureAlgorithm::kRSAPKCS1SHA1, *digest));
        catalog.set("Certificate", signerCert->der());
        server_->route(std::string("/catalogs/") + kN + "/" + kN + ".xml", HttpAnswer::text(200, xml(catalog)));

        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "catalogfetchd", CATALOGFETCHD_LAUNCH_PLIST,
                                                              CATALOGFETCHD_PATH));
        // The daemon, killed soon after its start, is started again for the
        // next client without the launcher's usual second's pause.
        const std::string description = root_.resolve(platform::launch::kLaunchDescriptionFolder) + "/catalogfetchd.plist";
        // Edits the copy installed in the root, so it must follow the installation above and
        // precede the launcher's start.
        ASSERT_TRUE(corvel::testing::setKeyInPropertyList(description, "ThrottleInterval", Value(0.05)));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "corvel-urlsessiond", URLSESSIOND_LAUNCH_PLIST,
                                                              URLSESSIOND_PATH));
        launcherLog_ = root_.path() + "/launcher.log";
        launcher_ = ChildProcess::startWithOutputIn(launcherLog_, LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(ipc::serviceSocketPath("com.ovrin.catalogfetchd.v2")); }))
            << corvel::testing::readFile(launcherLog_);
    }
    // googletest also runs this after a fatal failure in SetUp, when launcher_ may not have been
    // started and server_ may be null. The launcher stops first, while the server can still answer
    // its daemons.
    void TearDown() override {
        corvel::testing::stopLauncher(launcher_);
        server_.reset();
    }
    std::shared_ptr<ipc::Connection> connect() {
        auto c = ipc::Connection::createForService("com.ovrin.catalogfetchd.v2", nullptr);
        // Installed before activate(), so no early event is missed. It captures the fixture, which
        // is why the test cancels its connections before it ends.
        c->setEventHandler([this](const Value &m) {
            if (m.get("messageAction") && m.get("messageAction")->intValue() == 11) ++progress_;
        });
        c->activate();
        return c;
    }
    // Takes the keys by value, so the two entries written here replace any the caller passed under
    // those names without touching the caller's dictionary.
    Value message(uint64_t command, Value::Dictionary keys) {
        keys["messageAction"] = Value(command);
        keys["clientName"] = Value("e2e");
        return Value(std::move(keys));
    }
    // A download request: until the daemon has adopted its tasks it answers 13.
    int64_t resultOnceReady(const std::shared_ptr<ipc::Connection> &c, uint64_t command, Value::Dictionary keys) {
        // -1000 stands for a reply without a Result and is retried just as 13 is. Any other code
        // ends the wait, failures included, so callers must compare the returned value. After a
        // timeout the last value is still returned, and the caller's comparison fails as well.
        int64_t result = -1000;
        EXPECT_TRUE(waitUntil([&] {
            const Value r = c->sendWithReplySync(message(command, keys), 30s);
            result = r.get("Result") ? r.get("Result")->intValue() : -1000;
            return result != 13 && result != -1000;
        }, 30s));
        return result;
    }
    Value::Dictionary assetRequest() {
        auto theirs = std::make_shared<platform::archivecopier::QFSZExtractor>("/tmp/theirs",
                                                                                platform::archivecopier::SZExtractor::Options{});
        auto archive = *platform::archive::QFKeyedArchiver::archivedDataWithRootObject(theirs);
        return {{"AssetType", Value(kType)},
                {"AssetId", Value(id_)},
                {"RelativeUrlKey", Value("assets/a.zip")},
                {"notificationInterval", Value(uint64_t(1))},
                {"szExtractor", Value(archive)},
                {"szExtractorLength", Value(double(archive.size()))}};
    }
    // Valid only once SetUp has computed id_.
    std::string installed() const {
        return root_.resolve(std::string("/var/FetchAsset/AssetsV2/") + kN + "/" + id_ + ".asset");
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    corvel::testing::TempRoot root_;
    std::unique_ptr<corvel::testing::HttpTestServer> server_;
    ChildProcess launcher_;
    std::string launcherLog_;
    Value attributes_ = Value(Value::Dictionary{{"Name", Value("font")}, {"Version", Value(1)}});
    std::string zip_, id_;
    // Raised from two places, the connection's event handler and the asset's progress callback.
    // Atomic because the test polls it while callbacks may run on other threads.
    std::atomic<int> progress_{0};
};

// The server withholds half of the archive, so the kill is sure to land in mid-transfer. The rest
// is released only when no catalogfetchd is left, and the request count at the end shows whether
// the successor took over that transfer or began another.
TEST_F(CatalogfetchdV2Test, ADownloadOutlivesTheDaemonAndItsSuccessorInstallsIt) {
    // Registered first, so the notification broker outlives the killed daemon.
    int installedToken = 0;
    ASSERT_EQ(platform::notify::registerCheck(std::string(kType) + ".ma.new-asset-installed", &installedToken), 0u);
    auto c = connect();
    EXPECT_EQ(resultOnceReady(c, 2, {{"AssetType", Value(kType)}}), 0);
    // Checked without waiting: a 0 answer has to mean that the catalog is already on disk.
    ASSERT_TRUE(fs::exists(root_.resolve(std::string("/var/FetchAsset/AssetsV2/") + kN + "/" + kN + ".xml")));

    auto gate = std::make_shared<corvel::testing::Gate>();
    HttpAnswer held = HttpAnswer::text(200, zip_);
    held.holdAfterBody = gate;
    // For a 1000-byte archive, 500 bytes would go out and the rest would wait for the gate, so the
    // download can make progress but cannot finish.
    held.holdAfterBodyBytes = zip_.size() / 2;
    server_->route("/catalogs/assets/a.zip", held);
    // The client's asset object, from the query's record.
    const Value answer = c->sendWithReplySync(
        message(1, {{"AssetType", Value(kType)}, {"returnAssetTypes", Value(uint64_t(0))},
                    {"AugmentQueryResultsState", Value(true)}}), 30s);
    ASSERT_TRUE(answer.get("xmlData") && answer.get("xmlData")->asData());
    auto records = platform::archive::unarchiveValue(*answer.get("xmlData")->asData());
    ASSERT_TRUE(records && records->get("assetsToFrameWork") && records->get("assetsToFrameWork")->at(0));
    auto asset = software::MAAsset::initWithAttributes(*records->get("assetsToFrameWork")->at(0));
    ASSERT_EQ(asset->assetId(), id_);
    ASSERT_EQ(asset->state(), 1);
    // -1 means that no result has come yet, so the waits below can tell a pending request from one
    // that ended with any other code.
    std::atomic<int64_t> first{-1};
    asset->attachProgressCallBack([this](const software::MAProgressNotification &) { ++progress_; });
    asset->startDownload([&first](int64_t r) { first = r; });
    ASSERT_TRUE(waitUntil([&] { return progress_ > 0; }, 30s));
    // catalogfetchd dies mid-download; the transfer goes on in corvel-urlsessiond.
    const auto daemons = corvel::testing::processesUnder(CATALOGFETCHD_PATH, root_.path());
    ASSERT_EQ(daemons.size(), 1u);
    // SIGKILL cannot be caught, so the daemon gets no chance to cancel its task or tidy up.
    ASSERT_EQ(::kill(daemons[0], SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return first != -1; }, 20s));
    EXPECT_EQ(first, 3);  // the request ended with the connection
    EXPECT_FALSE(software::_MAHasProgressHandler(asset->taskDescriptor()));
    // The old daemon must be gone before the left-over is written; otherwise its removal would not
    // prove anything about the next daemon's start.
    ASSERT_TRUE(waitUntil([&] { return corvel::testing::processesUnder(CATALOGFETCHD_PATH, root_.path()).empty(); }));
    EXPECT_EQ(corvel::testing::processesUnder(URLSESSIOND_PATH, root_.path()).size(), 1u);
    // Left-overs in staging go when the next daemon starts; the running task's folder stays.
    const std::string staging = root_.resolve("/var/FetchAsset/AssetsV2/staging");
    std::ofstream(staging + "/left-over") << "x";
    gate->open();

    // The next client starts the next daemon, which adopts the task: its end
    // installs the asset and only posts the notification.
    auto again = connect();
    const Value::Dictionary about{{"AssetType", Value(kType)}, {"AssetId", Value(id_)}};
    bool posted = false;
    // Installation and notification may be seen in different rounds. If the post is read in round
    // 3 while the state is still 1, check() reports nothing in round 4, and posted keeps the
    // earlier sighting until the state reaches 2.
    ASSERT_TRUE(waitUntil([&] {
        const bool refreshed = asset->refreshState();
        bool now = false;
        platform::notify::check(installedToken, &now);
        posted = posted || now;  // a check reports a post once
        return refreshed && asset->state() == 2 && posted;
    }, 60s)) << corvel::testing::readFile(launcherLog_);
    const Value state = again->sendWithReplySync(message(8, about), 10s);
    EXPECT_EQ(state.get("StateResult") ? state.get("StateResult")->intValue() : -1, 2);
    // A restarted or resumed download would have asked for the archive again and made this 2.
    EXPECT_EQ(server_->requestCount("/catalogs/assets/a.zip"), 1u);
    // Matched word for word against the launcher's captured output, so rewording that log message
    // breaks the test.
    EXPECT_NE(corvel::testing::readFile(launcherLog_).find("Starting sync with nsurl state"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(installed() + "/AssetData"));
    // 3,145,728 bytes, the full size written in SetUp, so the half sent after the kill was
    // unpacked too.
    EXPECT_EQ(fs::file_size(installed() + "/AssetData/big.bin"), 3u * 1024 * 1024);
    EXPECT_FALSE(fs::exists(staging + "/left-over"));
    EXPECT_FALSE(fs::exists(root_.resolve("/tmp/theirs")));
    // Downloads are answered again, and an installed asset is not fetched twice.
    EXPECT_EQ(resultOnceReady(again, 3, assetRequest()), 10);
    std::atomic<int64_t> repeated{-1};
    // The same refusal through the client library, after the hand-built request above.
    asset->startDownload([&repeated](int64_t r) { repeated = r; });
    ASSERT_TRUE(waitUntil([&] { return repeated != -1; }));
    EXPECT_EQ(repeated, 10);
    software::_MAResetClientForTesting();
    again->cancel();
    c->cancel();
}

}  // namespace
