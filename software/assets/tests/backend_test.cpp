// The URL-session back end and the completion work against the loopback
// HTTPS server: a whole download to installation, resumption after a drop,
// a wrong digest, the queuing service's busy answer, and the answers a
// transfer can get.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "platform/analytics/analytics.h"
#include "platform/base/format.h"
#include "platform/crypto/digest.h"
#include "platform/ipc/lifecycle.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "software/assets/asset_download.h"
#include "software/assets/daemon.h"
#include "software/assets/download_consumer.h"
#include "software/assets/settings.h"
#include "software/assets/tests/assets_fixture.h"
#include "software/assets/url_session_download.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/http_test_server.h"

namespace software {
namespace {

using corvel::testing::HttpAnswer;
using corvel::testing::HttpRequest;
using corvel::testing::HttpTestServer;
using corvel::testing::waitUntil;
using platform::Value;
using testing::AssetsTest;
using testing::dict;
namespace authorities = platform::trust::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The asset type shared by the cases; within it the entry's name keeps one case's asset apart from
// another's.
const std::string kType = "com.ovrin.FetchAsset.BackEnd";

// Gathers what a download reports to its observer. The reports arrive while the test's thread
// polls, so the methods take the mutex. The handler captures this object by address, so the object
// has to stay alive until the last report.
struct Observed {
    std::mutex mutex;
    std::vector<std::pair<std::string, float>> progress;
    std::vector<int64_t> errors;
    bool ended = false;
    // A report may carry an operation, an error, both or neither, which is why each pointer is
    // tested before use. The report whose observing flag is false is the last one and sets ended,
    // after its own operation and error are stored, so a test that sees ended also sees those.
    ASDownloadProgressHandler handler() {
        return [this](const std::string *op, const Value *, bool observing, float p, const Error *error) {
            std::lock_guard lock(mutex);
            if (op) progress.emplace_back(*op, p);
            if (error) errors.push_back(error->code());
            if (!observing) ended = true;
        };
    }
    bool hasEnded() {
        std::lock_guard lock(mutex);
        return ended;
    }
    bool saw(const std::string &op) {
        std::lock_guard lock(mutex);
        for (const auto &[o, p] : progress)
            if (o == op) return true;
        return false;
    }
};

class BackEndTest : public AssetsTest {
  protected:
    // The base class comes first because the anchor and the served folder both go under its root.
    // The anchor has to be installed before any transfer, as the server answers with a certificate
    // from the test authority.
    void SetUp() override {
        AssetsTest::SetUp();
        ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder));
        auto options = corvel::testing::testAuthorityHttpsOptions();
        options.documentRoot = root_.path() + "/served";
        fs::create_directories(options.documentRoot);
        server_ = std::make_unique<HttpTestServer>(options);
        ASSERT_TRUE(server_->listening());
        // A zip of two files, one of them large enough to come in many chunks.
        const std::string &big = bigFile();
        const std::string path = options.documentRoot + "/a.zip";
        ASSERT_TRUE(corvel::testing::writeArchive(path, corvel::testing::ArchiveKind::kZip,
                                                  {{"AssetData/data/big.bin", big}, {"AssetData/hello.txt", "hello"}}));
        // The bytes are read back because the entry needs the archive's real size and digest, and
        // some cases feed them to a consumer directly. The buffer gets its full size first, since
        // read fills existing storage.
        archive_.resize(fs::file_size(path));
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in.read(reinterpret_cast<char *>(archive_.data()), std::streamsize(archive_.size())));
        // Each run of a case its own asset: download objects live as long as
        // the process, and one left parked would take the next run's start.
        static int runs = 0;
        // An entry whose sizes and digest match the served archive, so it installs as it stands;
        // failure cases copy it and spoil one or two keys. The unpacked size is the big file plus
        // the five bytes of "hello": 3145728 + 5 = 3145733.
        entry_ = dict({{"Name", Value(platform::format("%s-%d",
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                                       ++runs))},
                       {"__BaseURL", Value(server_->url("/"))},
                       {"__RelativePath", Value("a.zip")},
                       {"_DownloadSize", Value(int64_t(archive_.size()))},
                       {"_UnarchivedSize", Value(int64_t(big.size() + 5))},
                       {"_Measurement", Value(platform::crypto::sha1(archive_))},
                       {"_MeasurementAlgorithm", Value("SHA-1")}});
    }
    void TearDown() override {
        // The server goes first, while the folder it serves from still exists.
        server_.reset();
        // The downloads' reports go to this test's root, not the next one's.
        platform::analytics::flush();
        AssetsTest::TearDown();
    }
    // The same bytes for every case, made once: byte by byte they cost
    // seconds in an unoptimised, sanitized test program.
    static const std::string &bigFile() {
        static const std::string big = [] {
            // The length is a multiple of four, so the four-byte copies below end exactly at the
            // last byte: 786432 words make 3145728 bytes.
            std::string bytes(3 * 1024 * 1024, '\0');
            // The fixed seed gives the same sequence in every run, so the archive's content does
            // not vary between runs.
            std::mt19937 random(7);  // incompressible, so the archive is as large
            for (size_t i = 0; i < bytes.size(); i += 4) {
                uint32_t word = random();
                std::memcpy(&bytes[i], &word, 4);
            }
            return bytes;
        }();
        return big;
    }
    // Stores a catalog holding just this entry, then makes the asset from the same entry and a
    // download with a URL-session back end over the fixture's repository. Nothing is transferred
    // until startDownload.
    std::shared_ptr<ASDownload> download(const Value &entry, const Value &options = Value()) {
        catalog(kType, {entry});
        auto asset = FetchAssetCreateForType(Value(kType), entry);
        return ASDownload::downloadWithAssetDownloadOptionsDownloadDelegateAssetRepository(
            asset, options, ASURLSessionDownloadDelegate::initWithSessionManager(), repo_);
    }
    // The entry's download in a session of its own, made with a retry of a
    // dropped transfer a hundredth of a second after the drop instead of a second.
    std::shared_ptr<ASDownload> quicklyRetriedDownload(const Value &entry) {
        // The setting is written before the download and its delegate are made, so the new session
        // finds it. The entry's name serves as the secondary identifier; it differs for each run,
        // so the session is not one made earlier with the longer delay.
        EXPECT_TRUE(corvel::testing::setKeyInPropertyList(root_.resolve(kASSettingsPath), "DownloadRetrySeconds", Value(0.01)));
        return download(entry, dict({{"SecondaryIdentifier", Value(entry.get("Name")->stringValue())}}));
    }
    // The errors the entry's download reported by its end. What observed it
    // stays until the case ends, as a late report would reach it.
    std::vector<int64_t> errorsOfDownload(const Value &entry) {
        // The observer is allocated on its own, so its address, which the handler keeps, stays the
        // same when the vector grows and moves its pointers.
        Observed &seen = *observers_.emplace_back(std::make_unique<Observed>());
        auto d = download(entry);
        // An empty list means success to the callers, so a download that could not be made returns
        // -1 instead.
        if (!d) return {-1};
        d->startDownload(seen.handler());
        EXPECT_TRUE(waitUntil([&] { return seen.hasEnded(); }, 30s));
        std::lock_guard lock(seen.mutex);
        return seen.errors;
    }
    // Reads the download state from the asset's local values. With no entry for the asset the
    // value stays unset and the result is an empty string, which the failure cases use as proof
    // that the entry was removed.
    std::string state(const Value &entry) {
        auto asset = FetchAssetCreateForType(Value(kType), entry);
        Value v;
        _FetchAssetCopyLocalValueForKey(asset, "__DownloadState", &v);
        return v.stringValue();
    }
    std::unique_ptr<HttpTestServer> server_;
    platform::Bytes archive_;
    Value entry_;
    std::vector<std::unique_ptr<Observed>> observers_;
};

// The plain path from start to end: the reports, the recorded state and the files on disk are each
// checked once the last report has come.
TEST_F(BackEndTest, AnAssetIsDownloadedVerifiedUnpackedAndInstalled) {
    Observed seen;
    auto d = download(entry_);
    ASSERT_TRUE(d);
    d->startDownload(seen.handler());
    ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }, 30s));
    std::lock_guard lock(seen.mutex);
    EXPECT_TRUE(seen.errors.empty());
    ASSERT_FALSE(seen.progress.empty());
    EXPECT_EQ(seen.progress.back().first, "OperationCompleted");
    // The closing report carries -1 in place of a fraction, which is why the step check below
    // leaves negative values out.
    EXPECT_EQ(seen.progress.back().second, -1.0f);
    // Progress of each operation moves in steps of at least 0.01.
    std::map<std::string, float> last;
    // Collects which operations were reported at all, whatever their order or number of reports.
    std::set<std::string> operations;
    for (const auto &[op, p] : seen.progress) {
        operations.insert(op);
        // The first report of an operation has no earlier one to compare with. The bound is a
        // little under 0.01 because the difference of two floats can fall just short of it.
        if (last.count(op) && p >= 0) {
            EXPECT_GE(p - last[op], 0.0099f) << op;
        }
        last[op] = p;
    }
    EXPECT_TRUE(operations.count("DownloadingAsset"));
    EXPECT_TRUE(operations.count("VerifyingAsset"));
    EXPECT_TRUE(operations.count("UnarchivingAsset"));
    EXPECT_EQ(state(entry_), "Downloaded");
    auto asset = FetchAssetCreateForType(Value(kType), entry_);
    Value reason, date;
    _FetchAssetCopyLocalValueForKey(asset, "__InstallationReason", &reason);
    _FetchAssetCopyLocalValueForKey(asset, "__InstallDate", &date);
    EXPECT_EQ(reason.stringValue(), "Downloaded");
    EXPECT_TRUE(date.asDate());
    URL data;
    ASSERT_EQ(_FetchAssetCopyAssetDataDirectoryURL(asset, &data), 0);
    EXPECT_EQ(corvel::testing::readFile(data.fileSystemPath() + "/hello.txt"), "hello");
    URL blob;
    ASSERT_EQ(_FetchAssetCopyLocalBlobPath(asset, &blob), 0);
    EXPECT_FALSE(fs::exists(blob.fileSystemPath()));  // the archive is gone
}

TEST_F(BackEndTest, ADroppedTransferResumesFromWhatTheConsumerHolds) {
    // Counts the answers, so that only the first is cut, after 1 MiB of an archive of about 3 MiB.
    // It is atomic because the route runs outside the test's thread. The retry gets the whole
    // remainder.
    std::atomic<int> served{0};
    server_->route("/a.zip", [&](const HttpRequest &r) {
        HttpAnswer a = server_->fileAnswer(r, "a.zip");
        if (served++ == 0) a.dropAfterBodyBytes = 1024 * 1024;
        return a;
    });
    Observed seen;
    auto d = quicklyRetriedDownload(entry_);
    d->startDownload(seen.handler());
    ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }, 30s));
    EXPECT_TRUE(seen.errors.empty());
    EXPECT_EQ(state(entry_), "Downloaded");
    const auto requests = server_->requests();
    // At least two requests, the cut one and its retry; the case does not rely on there being
    // exactly two.
    ASSERT_GE(requests.size(), 2u);
    // The first transfer starts from nothing, so it asks for no range; an absent header reads as
    // an empty string.
    EXPECT_EQ(requests[0].header("Range"), "");
    // The retry asks from where the archive stopped.
    const std::string range = requests.back().header("Range");
    ASSERT_TRUE(range.starts_with("bytes="));
    // The prefix "bytes=" is six characters long and stoll stops at the first non-digit, so
    // "bytes=1048576-" would give 1048576. How much had arrived before the drop is not fixed,
    // hence only a check for more than zero.
    EXPECT_GT(std::stoll(range.substr(6)), 0);
}

TEST_F(BackEndTest, AWrongDigestFailsWith23AndLeavesNothing) {
    Value bad = entry_;
    // Twenty bytes, the length of a SHA-1 digest, so the value is well formed and the failure
    // comes from comparing it with the archive's.
    platform::Bytes wrong(20, 0x42);
    bad.set("_Measurement", wrong);
    EXPECT_EQ(errorsOfDownload(bad), std::vector<int64_t>{23});
    auto asset = FetchAssetCreateForType(Value(kType), bad);
    URL bundle;
    ASSERT_EQ(_FetchAssetCopyAssetBundleURL(asset, &bundle), 0);
    // The bundle URL can still be asked for after the failure, but nothing may exist there.
    EXPECT_FALSE(fs::exists(bundle.fileSystemPath()));
    EXPECT_EQ(state(bad), "");  // the entry is gone from the installed list
}

TEST_F(BackEndTest, TheQueuingServiceParksTheAssetWithItsToken) {
    // A 503 that has both a retry interval and a token is what parks a download. The next case
    // leaves out the token and gets a different outcome.
    server_->route("/queue", [](const HttpRequest &) {
        return HttpAnswer::text(503, "busy").header("Retry-After", "600").header("X-Ovrin-PXDownloadQueue-Token", "tok-1");
    });
    Value queued = entry_;
    queued.set("__QueuingServiceURL", server_->url("/queue"));
    Observed seen;
    auto d = download(queued, dict({{"DownloadOptionPriority", Value("DownloadPriorityHigh")}}));
    d->startDownload(seen.handler());
    // The report and the stored state are waited for separately, as seeing one does not prove that
    // the other is already in place.
    ASSERT_TRUE(waitUntil([&] { return seen.saw("DownloadQueued"); }, 30s));
    ASSERT_TRUE(waitUntil([&] { return state(queued) == "Queued"; }));
    auto asset = FetchAssetCreateForType(Value(kType), queued);
    Value interval;
    _FetchAssetCopyLocalValueForKey(asset, "__DownloadRetryInterval", &interval);
    EXPECT_EQ(interval.intValue(), 600);
    // The token is written just after the state.
    EXPECT_TRUE(waitUntil([&] {
        // The token is kept as an attribute of the asset type, not in the entry of the single
        // asset.
        auto t = repo_->attributeForKeyOnAssetType("__DownloadQueueToken", kType);
        return t && t->stringValue() == "tok-1";
    }));
    // Being parked is no end: the observer has had no final report and would still hear of a later
    // retry.
    EXPECT_FALSE(seen.hasEnded());
    const auto requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    // The high priority given above travels as request type 2. The destination header names the
    // archive's real URL, made of the entry's base URL and relative path.
    EXPECT_EQ(requests[0].header("X-Ovrin-PXDownloadQueue-Request-Type"), "2");
    EXPECT_EQ(requests[0].header("X-Ovrin-PXDownloadQueue-Destination"), server_->url("/a.zip"));
}

TEST_F(BackEndTest, AQueuingAnswerWithoutTokenGoesDirectAndADirect503Fails) {
    server_->route("/queue", [](const HttpRequest &) { return HttpAnswer::text(503, "busy").header("Retry-After", "5"); });
    Value queued = entry_;
    queued.set("__QueuingServiceURL", server_->url("/queue"));
    Observed seen;
    auto d = download(queued);
    d->startDownload(seen.handler());
    ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }, 30s));
    EXPECT_TRUE(seen.errors.empty());
    EXPECT_EQ(state(queued), "Downloaded");
    // One request to each place: the queue is not asked again after its answer without a token,
    // and the archive comes in a single transfer.
    EXPECT_EQ(server_->requestCount("/queue"), 1u);
    EXPECT_EQ(server_->requestCount("/a.zip"), 1u);
    // The last request went to the asset server itself, and it carries none of the queue's headers
    // for a destination.
    EXPECT_EQ(server_->requests().back().header("X-Ovrin-PXDownloadQueue-Destination"), "");

    // Straight to the asset server, a 503 is a failure like any other.
    server_->route("/b.zip", [](const HttpRequest &) { return HttpAnswer::text(503, "busy").header("Retry-After", "5"); });
    Value direct = entry_;
    // A new name makes this another asset, so the finished download above plays no part in it.
    direct.set("Name", "b");
    direct.set("__RelativePath", "b.zip");
    EXPECT_EQ(errorsOfDownload(direct), std::vector<int64_t>{27});
}

// Checks only how a response's status and headers are turned into an offset or an error. The
// responses are built by hand, so neither the server nor the fixture is needed.
TEST(BackEndAnswers, StatusAndRangesBecomeOffsetsOrErrors) {
    using platform::urlload::URLResponse;
    const URL url = *URL::fromString("https://a.example/x.zip");
    auto response = [&](int status, std::vector<std::pair<std::string, std::string>> headers) {
        platform::urlload::HTTPHeaderFields fields;
        for (const auto &[k, v] : headers) fields.set(k, v);
        return URLResponse(url, status, "1.1", fields);
    };
    // Each row gives a response, whether it is accepted, the offset it starts at and the retry
    // interval its error should carry. A 200 starts at 0 and a 206 at the first number of its
    // range, 500 for "bytes 500-999/1000". A negative start, a range without an end and a missing
    // header are refused. A Retry-After of 0 counts as no interval.
    struct Case {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        bool ok;
        int64_t offset;
        std::optional<int64_t> retry;
    } cases[] = {
        {200, {}, true, 0, std::nullopt},
        {206, {{"Content-Range", "bytes 500-999/1000"}}, true, 500, std::nullopt},
        {206, {{"Content-Range", "bytes -5-999/1000"}}, false, 0, std::nullopt},
        {206, {{"Content-Range", "bytes 500/1000"}}, false, 0, std::nullopt},
        {206, {}, false, 0, std::nullopt},
        {503, {{"Retry-After", "0"}}, false, 0, std::nullopt},
        {503, {{"Retry-After", "120"}, {"X-Ovrin-PXDownloadQueue-Token", "t"}}, false, 0, 120},
    };
    for (const auto &c : cases) {
        // Starts at -1, so an offset that was never written cannot pass for the 0 expected of a
        // 200.
        int64_t offset = -1;
        std::optional<Error> error;
        EXPECT_EQ(ASAssetDownloadManager::offsetForResponse(response(c.status, c.headers), &offset, &error), c.ok)
            << c.status;
        if (c.ok) {
            EXPECT_EQ(offset, c.offset);
        }
        // Only the 503 rows produce an error. A 206 with an unusable range is refused by the
        // return value alone, with the error left empty.
        if (c.status >= 300) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), 27);
            EXPECT_EQ(error->userInfo().at("HTTPStatus").intValue(), c.status);
            // The key is missing altogether when there is no interval to give, so callers can test
            // for its presence.
            EXPECT_EQ(error->userInfo().count("RetryInterval") != 0, c.retry.has_value());
            if (c.retry) {
                EXPECT_EQ(error->userInfo().at("RetryInterval").intValue(), *c.retry);
            }
        } else {
            EXPECT_FALSE(error);
        }
    }
}

TEST_F(BackEndTest, AFileConsumerContinuesAPartialArchive) {
    const std::string path = root_.path() + "/partial";
    { std::ofstream(path, std::ios::binary) << std::string(1000, 'x'); }
    // Opening an existing file keeps its content: the 1000 bytes already there count as consumed.
    auto c = ASFileDownloadConsumer::initWithURL(URL::fileURLWithPath(path));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->bytesConsumed(), 1000);
    // Going back to 400 cuts the file to that length, so the next data lands directly behind the
    // kept part: 400 + 2 = 402 bytes.
    c->resumeAtOffset(400);
    EXPECT_EQ(c->bytesConsumed(), 400);
    EXPECT_EQ(fs::file_size(path), 400u);
    Error e;
    ASSERT_TRUE(c->consumeDataError(platform::Bytes{'a', 'b'}, &e));
    EXPECT_EQ(c->bytesConsumed(), 402);
    c->finish();
    // Finishing a second time changes nothing, neither the length nor the later refusal.
    c->finish();
    EXPECT_EQ(fs::file_size(path), 402u);
    // Data after the finish is refused with code 4 and does not reach the file.
    EXPECT_FALSE(c->consumeDataError(platform::Bytes{'c'}, &e));
    EXPECT_EQ(e.code(), 4);
}

TEST_F(BackEndTest, AStreamedAssetUnpacksAsItDownloadsAndResumesAfterADrop) {
    // The first answer breaks off after 1 MiB, so the extraction stands in the middle of the
    // archive when the retry comes and has to go on from there.
    std::atomic<int> served{0};
    server_->route("/a.zip", [&](const HttpRequest &r) {
        HttpAnswer a = server_->fileAnswer(r, "a.zip");
        if (served++ == 0) a.dropAfterBodyBytes = 1024 * 1024;
        return a;
    });
    Value streamed = entry_;
    // This key alone switches the download to unpacking as the bytes arrive; the rest of the entry
    // is the usual one.
    streamed.set("_IsZipStreamable", Value(true));
    Observed seen;
    auto d = quicklyRetriedDownload(streamed);
    d->startDownload(seen.handler());
    ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }, 30s));
    EXPECT_TRUE(seen.errors.empty());
    EXPECT_EQ(state(streamed), "Downloaded");
    // Nothing is verified or unpacked afterwards: it happened on the way.
    EXPECT_FALSE(seen.saw("VerifyingAsset"));
    EXPECT_FALSE(seen.saw("UnarchivingAsset"));
    auto asset = FetchAssetCreateForType(Value(kType), streamed);
    URL data;
    ASSERT_EQ(_FetchAssetCopyAssetDataDirectoryURL(asset, &data), 0);
    EXPECT_EQ(corvel::testing::readFile(data.fileSystemPath() + "/hello.txt"), "hello");
    // The big file is longer than the part sent before the drop, so its full length shows that the
    // two transfers were joined.
    EXPECT_EQ(fs::file_size(data.fileSystemPath() + "/data/big.bin"), 3u * 1024 * 1024);
    URL bundle;
    ASSERT_EQ(_FetchAssetCopyAssetBundleURL(asset, &bundle), 0);
    // The extractor's state file serves an interrupted extraction; once the asset is installed it
    // must not remain in the bundle.
    EXPECT_FALSE(fs::exists(bundle.fileSystemPath() + "/" + platform::archivecopier::SZExtractor::kStateFileName));
    const auto requests = server_->requests();
    ASSERT_GE(requests.size(), 2u);
    const std::string range = requests.back().header("Range");
    ASSERT_TRUE(range.starts_with("bytes="));
    // A range above zero shows that the retry continued the extraction instead of fetching the
    // archive again from the start.
    EXPECT_GT(std::stoll(range.substr(6)), 0);
}

TEST_F(BackEndTest, AStreamedAssetWithAWrongDigestOrSizeFailsWith12AndLeavesNothing) {
    // The middle row has the right digest, so only its size, 100 bytes too small, can make it
    // fail. The first has the right size and a wrong digest.
    struct Case {
        const char *name;
        platform::Bytes digest;
        int64_t size;
    } cases[] = {
        {"wrong digest", platform::Bytes(20, 0x42), int64_t(archive_.size())},
        {"archive longer than announced", platform::crypto::sha1(archive_), int64_t(archive_.size() - 100)},
        // Found only when the stream finishes: the download still fails.
        {"archive shorter than announced", platform::Bytes(20, 0x42), int64_t(archive_.size() + 100)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Value bad = entry_;
        // Each row gets a name of its own, and so an asset and a download of its own.
        bad.set("Name", Value(std::string("streamed ") + c.name));
        bad.set("_IsZipStreamable", Value(true));
        bad.set("_Measurement", c.digest);
        bad.set("_DownloadSize", Value(c.size));
        // All three rows end in the same code, 12, where the unstreamed archive with a wrong
        // digest gave 23.
        EXPECT_EQ(errorsOfDownload(bad), std::vector<int64_t>{12});
        auto asset = FetchAssetCreateForType(Value(kType), bad);
        URL bundle, blob;
        ASSERT_EQ(_FetchAssetCopyAssetBundleURL(asset, &bundle), 0);
        // Unpacking began before the fault was known, so both the bundle and the blob path are
        // checked for leftovers.
        EXPECT_FALSE(fs::exists(bundle.fileSystemPath()));
        ASSERT_EQ(_FetchAssetCopyLocalBlobPath(asset, &blob), 0);
        EXPECT_FALSE(fs::exists(blob.fileSystemPath()));
    }
}

TEST_F(BackEndTest, AStreamingConsumerRefusesDataWith12AndStartsAfresh) {
    // Two lowercase hex digits for each byte, with a leading zero kept: 0x00 and 0xAB give "00ab".
    EXPECT_EQ(ASStreamingZipDownloadConsumer::_hashToString({0x00, 0xAB}), "00ab");
    EXPECT_EQ(ASStreamingZipDownloadConsumer::_hashToString({}), "");
    const std::string out = root_.path() + "/streamed";
    auto c = ASStreamingZipDownloadConsumer::initWithURLDownloadSizeExpectedHash(
        URL::fileURLWithPath(out), int64_t(archive_.size()), platform::crypto::sha1(archive_));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->bytesConsumed(), 0);
    Error e;
    // These bytes are no zip archive, so the extractor fails on them. The consumer reports 12 in
    // the asset error domain and counts nothing as consumed, which makes the next transfer start
    // at 0.
    EXPECT_FALSE(c->consumeDataError(platform::Bytes(5000, 'x'), &e));
    EXPECT_EQ(e.domain(), kFetchAssetErrorDomain);
    EXPECT_EQ(e.code(), 12);
    EXPECT_EQ(c->bytesConsumed(), 0);
    // A new extractor takes the archive from the start.
    const size_t half = archive_.size() / 2;
    ASSERT_TRUE(c->consumeDataError(platform::Bytes(archive_.begin(), archive_.begin() + half), &e))
        << e.description();
    c->suspend();  // the transfer pauses in place and goes on
    ASSERT_TRUE(c->consumeDataError(platform::Bytes(archive_.begin() + half, archive_.end()), &e)) << e.description();
    // The second half begins exactly where the first ended, so the counts add up to the size
    // announced at creation.
    EXPECT_EQ(c->bytesConsumed(), int64_t(archive_.size()));
    c->finish();
    // Size and digest are settled at the finish; an empty result means that both matched.
    EXPECT_FALSE(c->finishError());
    EXPECT_EQ(corvel::testing::readFile(out + "/AssetData/hello.txt"), "hello");

    // A transfer that restarts elsewhere than the extraction stands is refused.
    auto d = ASStreamingZipDownloadConsumer::initWithURLDownloadSizeExpectedHash(
        URL::fileURLWithPath(root_.path() + "/other"), int64_t(archive_.size()), platform::crypto::sha1(archive_));
    ASSERT_TRUE(d);
    // Nothing has been extracted yet, so the extraction stands at 0 and cannot jump to 1000. The
    // count stays at 0 and the data that follows is refused, where the file consumer would cut or
    // continue its file.
    d->resumeAtOffset(1000);
    EXPECT_EQ(d->bytesConsumed(), 0);
    EXPECT_FALSE(d->consumeDataError(platform::Bytes(archive_.begin() + 1000, archive_.end()), &e));
    EXPECT_EQ(e.code(), 12);
}


// Pause, resume and cancel.
struct Answer {
    std::mutex mutex;
    // Empty until the answer comes, so a pending request differs from one answered with 0, which
    // means success.
    std::optional<int> code;
    // The callback keeps this object's address, so the object must live until the request has been
    // answered.
    ASDownload::ControlCompletion completion() {
        return [this](int c) {
            std::lock_guard lock(mutex);
            code = c;
        };
    }
    std::optional<int> get() {
        std::lock_guard lock(mutex);
        return code;
    }
};

// Blocks until the request is answered, for at most 30 seconds. Without an answer it records a
// failure and returns -1000, a value no case expects.
int wait(Answer &a) {
    EXPECT_TRUE(waitUntil([&] { return a.get().has_value(); }, 30s));
    return a.get().value_or(-1000);
}

TEST_F(BackEndTest, APausedTransferResumesAndAPauseBeforeUnpackingWaitsInVerifying) {
    auto gate = std::make_shared<corvel::testing::Gate>();
    std::atomic<int> served{0};
    server_->route("/a.zip", [&](const HttpRequest &r) {
        HttpAnswer a = server_->fileAnswer(r, "a.zip");
        // Only the first answer is held, after 256 KiB, until the gate opens. That keeps the
        // transfer unfinished while the case pauses and resumes it.
        if (served++ == 0) {
            a.holdAfterBody = gate;
            a.holdAfterBodyBytes = 256 * 1024;
        }
        return a;
    });
    Observed seen;
    // The option adds a second stop of its own, after the transfer and before verification, which
    // the later part of the case waits for.
    auto d = download(entry_, dict({{"DownloadOptionPauseBeforeUnarchiving", Value(true)}}));
    d->startDownload(seen.handler());
    // The pause has to meet a running transfer, so the case first waits for a download report.
    ASSERT_TRUE(waitUntil([&] { return seen.saw("DownloadingAsset"); }, 30s));
    Answer paused;
    d->pause(paused.completion());
    EXPECT_EQ(wait(paused), 0);
    EXPECT_EQ(state(entry_), "Paused");
    auto asset = FetchAssetCreateForType(Value(kType), entry_);
    Value op;
    _FetchAssetCopyLocalValueForKey(asset, "__PausedOperation", &op);
    // The recorded operation tells the two pauses apart: here the transfer is paused, further down
    // the work after it.
    EXPECT_EQ(op.stringValue(), "Downloading");
    EXPECT_TRUE(seen.saw("DownloadPaused"));
    Answer again;
    d->pause(again.completion());
    EXPECT_EQ(wait(again), 0);  // already paused
    Answer resumed;
    d->resume(resumed.completion());
    EXPECT_EQ(wait(resumed), 0);
    // Only now may the transfer end: a resume answered after it is the
    // transfer's, which wakes the completion work it finds paused.
    gate->open();
    // The transfer ends, and the work stops before verifying.
    ASSERT_TRUE(waitUntil([&] {
        // The state reads "Paused" at both stops, so it is checked together with the operation.
        Value o;
        _FetchAssetCopyLocalValueForKey(asset, "__PausedOperation", &o);
        return state(entry_) == "Paused" && o.stringValue() == "Verifying";
    }, 30s));
    // The stop comes before verifying starts, so no such report may have been seen yet; it appears
    // only after the second resume.
    EXPECT_FALSE(seen.saw("VerifyingAsset"));
    Answer goOn;
    d->resume(goOn.completion());
    EXPECT_EQ(wait(goOn), 0);
    ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }, 30s));
    EXPECT_EQ(state(entry_), "Downloaded");
    EXPECT_TRUE(seen.saw("VerifyingAsset"));
    // An installed asset can be neither cancelled nor paused.
    Answer late;
    // Made from the same entry, whose asset is by now installed; 14 is the answer for a request
    // that the asset's state does not allow.
    auto again2 = download(entry_);
    again2->cancel(late.completion());
    EXPECT_EQ(wait(late), 14);
}

// A second request for the asset while its archive is verified joins the
// work under way; the observer whose report is running meanwhile is not
// freed under it.
TEST_F(BackEndTest, ARequestJoiningDuringVerificationTakesOverTheReports) {
    // The handler holds the gates, the flag and the list by shared pointer, so they stay valid for
    // as long as the download keeps the handler, even past the end of the case.
    auto inVerifying = std::make_shared<corvel::testing::Gate>();
    auto release = std::make_shared<corvel::testing::Gate>();
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto firstSaw = std::make_shared<std::vector<std::string>>();  // read only by the first observer
    auto d = download(entry_);
    d->startDownload([inVerifying, release, held, firstSaw](const std::string *op, const Value *, bool, float,
                                                            const Error *) {
        if (!op) return;
        // The exchange lets only the first verification report stop here. Later ones find the flag
        // set and pass.
        if (*op == "VerifyingAsset" && !held->exchange(true)) {
            inVerifying->open();
            release->wait([] { return false; });
        }
        // Runs after the second observer has taken over and uses what the handler captured. Had
        // the handler been freed during its own call, this line would touch freed memory.
        firstSaw->push_back(*op);
    });
    // From here on the first handler is known to be inside its report, so the second request
    // arrives while that call is running.
    ASSERT_TRUE(inVerifying->wait([] { return false; }));
    Observed second;
    d->startDownload(second.handler());
    Answer passed;  // the request above has run on the download's queue
    d->updateOptionsCompletion(Value(), [&passed](const Error *e) { passed.completion()(e ? int(e->code()) : 0); });
    EXPECT_EQ(wait(passed), 0);
    // The first handler is let go only after the second request has taken effect; otherwise
    // verification could end before there was anything to join.
    release->open();
    ASSERT_TRUE(waitUntil([&] { return second.hasEnded(); }, 30s));
    EXPECT_EQ(state(entry_), "Downloaded");
    EXPECT_TRUE(second.saw("OperationCompleted"));
    EXPECT_TRUE(second.errors.empty());
}

// A back end whose transfer and answers the case gives by hand.
struct HeldBackEnd : ASDownloadDelegate {
    // Set when the download starts its transfer and cleared by the case to end it; the download
    // reads it through downloadIsInFlight.
    std::atomic<bool> inFlight{false};
    std::mutex mutex;
    // The callback of a resume that has not been answered yet. It is set by the download's call
    // and taken by the case, both under the mutex.
    std::function<void(int)> resumeAnswer;
    void startDownloadWithOptionsInState(const std::shared_ptr<ASDownload> &, const Value &,
                                         const std::string *) override {
        inFlight = true;
    }
    void pauseDownloadCompletion(const std::shared_ptr<ASDownload> &, std::function<void(int)> completion) override {
        // A pause is answered at once, so only the answer to a resume is left to the case.
        completion(0);
    }
    void resumeDownloadCompletion(const std::shared_ptr<ASDownload> &, std::function<void(int)> completion) override {
        std::lock_guard lock(mutex);
        resumeAnswer = std::move(completion);
    }
    bool downloadIsInFlight(const std::shared_ptr<ASDownload> &) override { return inFlight; }
    // Hands the callback over to the caller, who decides when to answer; the result is empty as
    // long as no resume has arrived.
    std::function<void(int)> takeResumeAnswer() {
        std::lock_guard lock(mutex);
        return std::move(resumeAnswer);
    }
};

// The transfer of a paused download ends before the back end's answer to
// its resume reaches the download: the completion work, which found the
// download still paused, is woken by that answer.
TEST_F(BackEndTest, AResumeAnsweredAfterTheTransferEndedWakesTheWorkItFoundPaused) {
    // Taken before the download exists, so the count at the end can be compared with it whatever
    // was already open.
    const int64_t openBefore = platform::ipc::openTransactionCount();
    auto backEnd = std::make_shared<HeldBackEnd>();
    catalog(kType, {entry_});
    auto asset = FetchAssetCreateForType(Value(kType), entry_);
    auto d = ASDownload::downloadWithAssetDownloadOptionsDownloadDelegateAssetRepository(asset, Value(), backEnd, repo_);
    Observed seen;
    d->startDownload(seen.handler());
    // The pause must come after the back end was started, or there would be no transfer to pause.
    ASSERT_TRUE(waitUntil([&] { return backEnd->inFlight.load(); }, 30s));
    Answer paused;
    d->pause(paused.completion());
    EXPECT_EQ(wait(paused), 0);
    Answer resumed;
    d->resume(resumed.completion());
    std::function<void(int)> answer;
    // Each poll stores its result in answer; the wait ends at the first one that is not empty, so
    // the callback is not lost to a further poll.
    ASSERT_TRUE(waitUntil([&] { return bool(answer = backEnd->takeResumeAnswer()); }, 30s));
    {
        // The back end transfers nothing itself, so the case puts the archive where the download
        // expects it. It has to be complete before downloadDidFinish, as the work that follows
        // verifies and unpacks this file.
        std::ofstream out(d->archiveURL().fileSystemPath(), std::ios::binary);
        out.write(reinterpret_cast<const char *>(archive_.data()), std::streamsize(archive_.size()));
    }
    backEnd->inFlight = false;
    d->downloadDidFinish();
    // The resume is still unanswered, so the work finds the download paused and stops at
    // verifying. Answering earlier would miss the order this case is about.
    ASSERT_TRUE(waitUntil([&] {
        Value o;
        _FetchAssetCopyLocalValueForKey(asset, "__PausedOperation", &o);
        return state(entry_) == "Paused" && o.stringValue() == "Verifying";
    }, 30s));
    // This one answer has two effects: the resume request completes with 0, and the stopped work
    // goes on to the end.
    answer(0);
    EXPECT_EQ(wait(resumed), 0);
    ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }, 30s));
    EXPECT_EQ(state(entry_), "Downloaded");
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_TRUE(seen.errors.empty());
    }
    // The pause was finished twice, by the back end and at the pause point;
    // each transaction the requests opened is closed once.
    answer = nullptr;
    // The callback and the case's own reference are dropped before counting, so neither keeps
    // alive something that holds a transaction open.
    d.reset();
    EXPECT_TRUE(waitUntil([&] { return platform::ipc::openTransactionCount() == openBefore; }, 30s))
        << platform::ipc::openTransactionCount() << " open, " << openBefore << " before";
}

TEST_F(BackEndTest, ACancelledTransferEndsWith13AndAQueuedOneAnswersAsItMay) {
    auto gate = std::make_shared<corvel::testing::Gate>();
    server_->route("/a.zip", [&](const HttpRequest &r) {
        HttpAnswer a = server_->fileAnswer(r, "a.zip");
        // Each answer is held here, not just the first, so the transfer cannot finish before the
        // cancel reaches it.
        a.holdAfterBody = gate;
        a.holdAfterBodyBytes = 256 * 1024;
        return a;
    });
    Observed seen;
    auto d = download(entry_);
    d->startDownload(seen.handler());
    ASSERT_TRUE(waitUntil([&] { return seen.saw("DownloadingAsset"); }, 30s));
    Answer cancelled;
    d->cancel(cancelled.completion());
    // The one who cancels gets 0, while the observer gets its final report with error 13, and
    // exactly one error.
    EXPECT_EQ(wait(cancelled), 0);
    ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }, 30s));
    {
        std::lock_guard lock(seen.mutex);
        ASSERT_EQ(seen.errors.size(), 1u);
        EXPECT_EQ(seen.errors[0], 13);
    }
    // The cancelled asset leaves no entry behind, so its state reads as empty.
    EXPECT_EQ(state(entry_), "");
    // Lets the held answer go, so the server is not left waiting on it when it is stopped.
    gate->open();

    // Queued: pause and resume cannot act; cancel fails the download with 13.
    Value queued = entry_;
    queued.set("Name", "queued");
    queued.set("__DownloadState", "Queued");
    catalog(kType, {queued});
    // The queued state is written straight into the installed list, as if the asset had been
    // parked earlier; no transfer or queue request is needed for it.
    ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(queued, kType));
    auto q = ASDownload::downloadWithAssetDownloadDelegateAssetRepository(
        FetchAssetCreateForType(Value(kType), queued), ASURLSessionDownloadDelegate::initWithSessionManager(), repo_);
    Answer p, r, c;
    q->pause(p.completion());
    q->resume(r.completion());
    // Both answers are awaited before the cancel is sent, so they were given while the asset was
    // still queued.
    EXPECT_EQ(wait(p), 14);
    EXPECT_EQ(wait(r), 14);
    q->cancel(c.completion());
    EXPECT_EQ(wait(c), 0);
    EXPECT_EQ(state(queued), "");
    // In the catalog but not in the installed list, so there is no download to act on and the
    // pause is answered with 1, not 14.
    Value unknown = entry_;
    unknown.set("Name", "unknown");
    catalog(kType, {unknown});
    auto u = ASDownload::downloadWithAssetDownloadDelegateAssetRepository(
        FetchAssetCreateForType(Value(kType), unknown), ASURLSessionDownloadDelegate::initWithSessionManager(), repo_);
    Answer none;
    u->pause(none.completion());
    EXPECT_EQ(wait(none), 1);
}


TEST_F(BackEndTest, AQueuedDownloadRetriesWithItsTokenAndStaysUrgent) {
    // Tells the first request, which is parked with a token, from the retry, which gets the
    // archive from the queue's own URL.
    std::atomic<int> asked{0};
    server_->route("/queue", [&](const HttpRequest &r) {
        if (asked++ == 0)
            return HttpAnswer::text(503, "busy").header("Retry-After", "600").header("X-Ovrin-PXDownloadQueue-Token", "tok-2");
        // The service's turn came: it hands out the asset's bytes.
        return server_->fileAnswer(r, "a.zip");
    });
    Value queued = entry_;
    queued.set("__QueuingServiceURL", server_->url("/queue"));
    Observed seen;
    auto d = download(queued, dict({{"DownloadOptionPriority", Value("DownloadPriorityHigh")}}));
    d->startDownload(seen.handler());
    ASSERT_TRUE(waitUntil([&] {
        auto t = repo_->attributeForKeyOnAssetType("__DownloadQueueToken", kType);
        // State and token are awaited together, because the retry needs the token and it is stored
        // after the state.
        return state(queued) == "Queued" && t && t->stringValue() == "tok-2";
    }, 30s));
    // Lowered meanwhile, the download still asks as an urgent one.
    Answer lowered;
    // The low priority would change the request type if the retry used the current options; the
    // check at the end expects the type of the first request, 2.
    d->updateOptionsCompletion(dict({{"DownloadOptionPriority", Value("DownloadPriorityLow")}}),
                               [&](const Error *e) { lowered.completion()(e ? int(e->code()) : 0); });
    EXPECT_EQ(wait(lowered), 0);
    // The retry time has come.
    auto asset = FetchAssetCreateForType(Value(kType), queued);
    // The service asked for 600 seconds. An attempt dated 601 seconds ago is one second past that,
    // so the asset is due without any waiting.
    const Value past(Value::Date{Value::Date::now().secondsSinceReference - 601});
    ASSERT_EQ(_FetchAssetSetLocalValueForKey(asset, "__LastDownloadAttempt", &past), 0);
    _ASRetryQueuedAssetDownloads(false);
    ASSERT_TRUE(waitUntil([&] { return seen.hasEnded(); }, 30s));
    EXPECT_TRUE(seen.errors.empty());
    EXPECT_EQ(state(queued), "Downloaded");
    // Two requests in all, the parked one and the retry. The archive came with the second, so the
    // last request recorded is the one to the queue.
    ASSERT_EQ(server_->requestCount("/queue"), 2u);
    const auto last = server_->requests().back();
    EXPECT_EQ(last.header("X-Ovrin-PXDownloadQueue-Token"), "tok-2");
    EXPECT_EQ(last.header("X-Ovrin-PXDownloadQueue-Request-Type"), "2");
    // Installed: the type's token is gone.
    auto token = repo_->attributeForKeyOnAssetType("__DownloadQueueToken", kType);
    // The attribute may still be present after the installation, but it must no longer hold a
    // string.
    EXPECT_FALSE(token && token->isString());
}


// Two limits on what a queuing service may ask for: how long it can put a download off, and over
// which scheme it is reached.
TEST_F(BackEndTest, TheServersRetryIntervalIsKeptWithinADayAndItsURLUsesHTTPS) {
    server_->route("/queue", [](const HttpRequest &) {
        return HttpAnswer::text(503, "busy").header("Retry-After", "99999999").header("X-Ovrin-PXDownloadQueue-Token", "t");
    });
    Value queued = entry_;
    queued.set("__QueuingServiceURL", server_->url("/queue"));
    Observed seen;
    auto d = download(queued);
    d->startDownload(seen.handler());
    ASSERT_TRUE(waitUntil([&] { return state(queued) == "Queued"; }, 30s));
    Value interval;
    _FetchAssetCopyLocalValueForKey(FetchAssetCreateForType(Value(kType), queued), "__DownloadRetryInterval", &interval);
    // The answer asked for 99999999 seconds; what is stored is the ceiling of one day, 24 * 60 *
    // 60 = 86400.
    EXPECT_EQ(interval.intValue(), 86400);

    Value plain = entry_;
    plain.set("Name", "plain");
    plain.set("__QueuingServiceURL", "http://127.0.0.1:9/queue");
    // A queuing URL with plain HTTP ends the download with code 10. It does not fall back to the
    // asset server, as an answer without a token does.
    EXPECT_EQ(errorsOfDownload(plain), std::vector<int64_t>{10});
}

}  // namespace
}  // namespace software
