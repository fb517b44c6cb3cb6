// The downloader against the loopback HTTPS server: a 200 gzip answer
// unpacked to a file, and the failures (404, an empty body, no gzip type,
// a truncated body, a server that never answers).

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/log/log.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "telephony/cellhelpers/http_downloader.h"
#include "tests/support/gzip_text.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace telephony;
using corvel::testing::gzip;
using corvel::testing::HttpAnswer;
using corvel::testing::HttpTestServer;
namespace authorities = platform::trust::testing;

class HttpDownloaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder));
        auto options = corvel::testing::testAuthorityHttpsOptions();
        server_ = std::make_unique<HttpTestServer>(options);
        ASSERT_TRUE(server_->listening());
    }
    HttpAnswer gzipAnswer(platform::Bytes body, const std::string &type = "application/x-gzip") {
        HttpAnswer a;
        a.body = std::move(body);
        a.header("Content-Type", type);
        return a;
    }
    corvel::testing::TempRoot root_;
    std::unique_ptr<HttpTestServer> server_;
};

TEST_F(HttpDownloaderTest, AGzipAnswerIsFetchedAndUnpackedToAFile) {
    const std::string text(300000, 'd');
    server_->route("/umts.db.gz", gzipAnswer(gzip(text)));
    HttpDownloader d;
    ASSERT_TRUE(HttpDownloaderFetch(d, server_->url("/umts.db.gz"), false));
    EXPECT_EQ(server_->requests().back().header("Accept-Encoding"), "gzip");
    const std::string file = root_.path() + "/umts.db";
    ASSERT_TRUE(HttpDownloaderDecompressToFile(d, file));
    EXPECT_EQ(corvel::testing::readFile(file), text);
    // Members one after another unpack as one file.
    platform::Bytes two = gzip("first ");
    platform::Bytes second = gzip("second");
    two.insert(two.end(), second.begin(), second.end());
    d.setResponse(two, d.headers());
    ASSERT_TRUE(HttpDownloaderDecompressToFile(d, file));
    EXPECT_EQ(corvel::testing::readFile(file), "first second");
}

TEST_F(HttpDownloaderTest, FailedFetchesAnswerFalse) {
    server_->route("/missing", HttpAnswer::text(404, "not here"));
    server_->route("/empty", HttpAnswer::text(200, ""));
    auto gate = std::make_shared<corvel::testing::Gate>();
    HttpAnswer held = HttpAnswer::text(200, "late");
    held.holdBeforeHeaders = gate;
    server_->route("/held", held);
    platform::log::MemorySink sink;
    HttpDownloader d;
    EXPECT_FALSE(HttpDownloaderFetch(d, server_->url("/missing"), false));
    EXPECT_TRUE(sink.contains("errorcode 404 (not found)"));
    EXPECT_FALSE(HttpDownloaderFetch(d, server_->url("/empty"), false));
    EXPECT_FALSE(HttpDownloaderFetch(d, "", false));
    EXPECT_TRUE(sink.contains("URL is empty"));
    d.timeout = std::chrono::milliseconds(300);
    EXPECT_FALSE(HttpDownloaderFetch(d, server_->url("/held"), false));
    gate->open();
    EXPECT_FALSE(HttpDownloaderDecompressToFile(d, root_.path() + "/x"));
    EXPECT_TRUE(sink.contains("Cannot uncompress downloaded buffer without a response!"));
}

TEST_F(HttpDownloaderTest, BadBodiesLeaveNoFile) {
    const platform::Bytes good = gzip(std::string(100000, 'x'));
    const platform::Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    platform::Bytes garbage = good;
    garbage[good.size() / 2] ^= 0xff;
    struct Case {
        const char *name;
        platform::Bytes body;
        const char *type;
        const char *line;
    } cases[] = {
        {"no gzip type", good, "application/octet-stream", "Expected to find gzip in Content-Type header"},
        {"no type", good, nullptr, "Cannot find Content-Type header in response!"},
        {"truncated", truncated, "application/x-gzip", "Could not uncompress HTTP response to"},
        {"corrupt", garbage, "application/x-gzip", "Could not uncompress HTTP response to"},
        {"not gzip", platform::Bytes{'p', 'l', 'a', 'i', 'n'}, "application/gzip", "Could not uncompress"},
    };
    for (const Case &c : cases) {
        platform::log::MemorySink sink;
        HttpDownloader d;
        platform::urlload::HTTPHeaderFields headers;
        if (c.type) headers.set("content-type", c.type);
        d.setResponse(c.body, headers);
        const std::string file = root_.path() + "/out.db";
        EXPECT_FALSE(HttpDownloaderDecompressToFile(d, file)) << c.name;
        EXPECT_FALSE(fs::exists(file)) << c.name;
        EXPECT_TRUE(sink.contains(c.line)) << c.name;
    }
    // Past the bound on unpacked bytes.
    HttpDownloader d;
    platform::urlload::HTTPHeaderFields headers;
    headers.set("Content-Type", "application/x-gzip");
    d.setResponse(good, headers);
    d.maxUnpackedBytes = 1000;
    EXPECT_FALSE(HttpDownloaderDecompressToFile(d, root_.path() + "/big.db"));
    EXPECT_FALSE(fs::exists(root_.path() + "/big.db"));
}

}  // namespace
