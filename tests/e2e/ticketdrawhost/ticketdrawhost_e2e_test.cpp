// TicketDrawHost as its clients meet it: the launcher starts it at the
// first connection; an entitled client (this test) gets a PNG by data and by
// a file URL it granted with its own sandbox extension, and a bitmap by ID;
// a URL without such a grant, or of another file, gets nothing; a client
// without the entitlement is refused; a language or payment change ends the
// process with status 0 and the next request starts it again.

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "notifications/passes/drawhost/ticket_draw_host.h"
#include "platform/archive/url_object.h"
#include "platform/notify/named.h"
#include "platform/passes/bitmap_image.h"
#include "platform/passes/pass_views.h"
#include "platform/paths/paths.h"
#include "platform/proxy/connection.h"
#include "platform/runtime/boxes.h"
#include "platform/sandbox/sandbox.h"
#include "platform/value/plist.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;
namespace passes = platform::passes;
namespace runtime = platform::runtime;
using runtime::Id;

namespace {

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 60s;

// Keeps two outcomes apart that both come without an image: a call that failed, and a call that
// was answered with nothing, where `failed` is false and `data` is empty.
struct Result {
    bool failed = false;  // the call itself failed (refused, connection gone)
    Value::Bytes data;
};

// Sets up one pass in the library, `BOARD-1`, and another in a file, `FILE-1`, so that rendering
// by ID and rendering from data or a URL draw on different sources.
class TicketDrawHostE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        // Entitled by default; a test that wants to be refused calls grant(false) before its first
        // call, which is when the connection is made.
        grant(true);
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root_, "TicketDrawHost", std::string(DELIVERABLES_DIR) + "/TicketDrawHost/launch.plist", DRAWHOST_PATH));
        // The pass is added before the launcher starts, so the library already holds it when the
        // service first runs.
        passes::TTKLibrary library;
        passes::PassRecord pass{.uniqueID = "BOARD-1", .localizedDescription = "Flight CV 12",
                                .logoText = "Corvel Air", .style = passes::kTTKPassStyleBoardingPass,
                                .barcodeMessage = "M1DOE/JANE"};
        ASSERT_TRUE(library.addPass(pass));
        log_ = root_.path() + "/launcher.log";
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_);
        const std::string socket =
            platform::paths::runtimeDir() + "/" + notifications::kTicketDrawHostServiceName;
        ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(socket); }, kWait)) << readFile(log_);
        passFile_ = root_.path() + "/files/boarding.pkpass";
        fs::create_directories(root_.path() + "/files");
        Value d = Value::Dictionary{{"uniqueID", "FILE-1"}, {"description", "Train 7"}, {"logoText", "Rail"}};
        auto dict = platform::plist::serialize(d, platform::plist::Format::Xml).value_or(Value::Bytes{});
        // The smallest pass file these tests need: a zip archive whose one entry is pass.plist.
        ASSERT_TRUE(corvel::testing::writeArchive(passFile_, corvel::testing::ArchiveKind::kZip,
                                                  {{.name = "pass.plist", .content = std::string(dict.begin(), dict.end())}}));
    }
    void TearDown() override {
        if (connection_) connection_->invalidate();
        connection_.reset();
        corvel::testing::stopLauncher(launcher_, 20s);
    }
    // Replaces the whole policy. When not entitled, the key is still written, with the value
    // false, rather than left out.
    void grant(bool entitled) {
        Value::Dictionary mine;
        mine[notifications::kTicketDrawHostClientEntitlement] = Value(entitled);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{fs::canonical("/proc/self/exe").string(), mine}}));
    }
    // Made at first use and again after a reset, which is how the restart test gets a new
    // connection for its second round.
    std::shared_ptr<platform::proxy::Connection> connection() {
        if (!connection_) {
            connection_ = platform::proxy::Connection::createWithServiceName(notifications::kTicketDrawHostServiceName);
            connection_->setRemoteObjectInterface(notifications::TTKPassRenderingServiceInterface());
            connection_->resume();
        }
        return connection_;
    }
    // One call, waited for.
    Result call(const char *selector, Id pass, Id width = nullptr) {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Result> result;
        // The two nulls stand for height and compact, which these tests leave unset. `width` may
        // be null as well, and `reply:` is the handler below.
        connection()->remoteObjectProxy()->callWithReply(
            runtime::selector(selector), {pass, width, nullptr, nullptr},
            [&](const std::vector<Id> &results, const std::optional<platform::Error> &error) {
                Result r;
                r.failed = error.has_value();
                // A failed call may bring no results, and an answer without an image casts to
                // null; both leave `data` empty.
                if (!results.empty())
                    if (auto d = runtime::cast<runtime::QFData>(results[0])) r.data = d->bytes();
                // Held until after notify_all(), so the waiter cannot go on and destroy the
                // condition variable while it is still being notified.
                std::lock_guard lock(mutex);
                result = r;
                changed.notify_all();
            });
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, kWait, [&] { return result.has_value(); })) << selector;
        // A call without an answer in time counts as failed.
        return result.value_or(Result{true, {}});
    }
    // The token travels inside the URL object; an empty one stands for a client that granted
    // nothing.
    Id fileURL(const std::string &path, const std::string &token) {
        auto url = platform::archive::QFURL::fileURLWithPath(path);
        url->setSandboxExtension(token);
        return url;
    }
    // Reads the whole log again on each call, so it can be polled while the log grows.
    bool logged(const std::string &text) { return readFile(log_).find(text) != std::string::npos; }

    corvel::testing::TempRoot root_;
    ChildProcess launcher_;
    std::string log_, passFile_;
    std::shared_ptr<platform::proxy::Connection> connection_;
};

// More than 8 bytes means that something follows the PNG signature, of which the first four bytes
// are compared.
bool isPNG(const Value::Bytes &data) {
    return data.size() > 8 && data[0] == 0x89 && data[1] == 'P' && data[2] == 'N' && data[3] == 'G';
}

TEST_F(TicketDrawHostE2ETest, AnEntitledClientGetsAPNGByDataAndByAGrantedURLAndABitmapByID) {
    std::ifstream in(passFile_, std::ios::binary);
    // The empty braces are the end-of-stream iterator, so the whole file is read.
    Value::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    const Result byData = call("renderPassWithData:width:height:compact:reply:",
                               std::make_shared<runtime::QFData>(bytes), std::make_shared<runtime::QFNumber>(100.0));
    ASSERT_FALSE(byData.failed) << readFile(log_);
    EXPECT_TRUE(isPNG(byData.data));

    const Result byID = call("renderPassWithID:width:height:compact:reply:", std::make_shared<runtime::QFString>("BOARD-1"),
                             std::make_shared<runtime::QFNumber>(100.0));
    ASSERT_FALSE(byID.failed);
    // By ID the answer is an encoded bitmap rather than a PNG, so it has to be decoded before it
    // can be measured. Its width is expected to be twice the one asked for: 100 gives 200.
    auto bitmap = passes::TTKBitmapImage::createWithEncodedImage(byID.data);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width(), 200);

    // The token is bound to this path, so the URL has to name the file in the same canonical form.
    const std::string canonical = fs::canonical(passFile_).string();
    const std::string token = platform::sandbox::issueBoundFileReadExtension(notifications::kTicketDrawHostExtensionClass,
                                                                             canonical);
    ASSERT_FALSE(token.empty());
    const Result byURL = call("renderPassAtURL:width:height:compact:reply:", fileURL(canonical, token),
                              std::make_shared<runtime::QFNumber>(100.0));
    ASSERT_FALSE(byURL.failed);
    EXPECT_TRUE(isPNG(byURL.data));

    // Without a grant, or with the grant of another file, nothing; the
    // service says why on its output.
    const std::string other = root_.path() + "/files/other.pkpass";
    fs::copy_file(passFile_, other);
    // Three refusals: the right file without a token, a copy of the file with the first one's
    // token, and the right file with a token whose last character was changed. That character
    // becomes 0, or 1 if it was 0 already, so the token differs while its length stays the same.
    for (const auto &[path, grantToken] :
         std::vector<std::pair<std::string, std::string>>{{canonical, ""}, {fs::canonical(other).string(), token},
                                                          {canonical, token.substr(0, token.size() - 1) + (token.back() == '0' ? "1" : "0")}}) {
        const Result refused = call("renderPassAtURL:width:height:compact:reply:", fileURL(path, grantToken));
        // The call itself succeeds, unlike that of an unentitled client: the service answers, but
        // without an image.
        EXPECT_FALSE(refused.failed);
        EXPECT_TRUE(refused.data.empty()) << path;
    }
    EXPECT_TRUE(waitUntil([&] { return logged("error encountered: "); }, kWait)) << readFile(log_);
    // An ID the library does not know: nothing.
    EXPECT_TRUE(call("renderPassWithID:width:height:compact:reply:", std::make_shared<runtime::QFString>("NONE")).data.empty());
}

TEST_F(TicketDrawHostE2ETest, AClientWithoutTheEntitlementIsRefused) {
    grant(false);
    const Result refused = call("renderPassWithID:width:height:compact:reply:", std::make_shared<runtime::QFString>("BOARD-1"));
    // Here the connection is rejected, so the call ends in an error instead of an empty answer.
    EXPECT_TRUE(refused.failed);
    EXPECT_TRUE(waitUntil([&] { return logged("Error: Rejecting connection"); }, kWait)) << readFile(log_);
}

TEST_F(TicketDrawHostE2ETest, ALanguageOrPaymentChangeEndsTheServiceWhichTheNextRequestStartsAgain) {
    // `filled` is the text the service's log line is expected to end with, which is not always the
    // name that is posted.
    const struct {
        const char *notification;
        const char *filled;
    } cases[] = {{notifications::kLanguageChangedNotification, "com.ovrin.language.changed"},
                 {passes::TTKPaymentSettingsChangedNotification, "globalPrefenceChange"}};
    // Counted over both rounds because the log is never emptied: the second round needs two exits,
    // or the first one's would already satisfy it.
    size_t exits = 0;
    for (const auto &c : cases) {
        // A request answered: the service runs and observes.
        ASSERT_FALSE(call("renderPassWithID:width:height:compact:reply:", std::make_shared<runtime::QFString>("BOARD-1"))
                         .data.empty())
            << readFile(log_);
        ASSERT_EQ(platform::notify::post(c.notification), 0u);
        const std::string line = std::string("Notice: exiting in response to notification ") + c.filled;
        ++exits;
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::string text = readFile(log_);
                size_t n = 0;
                // Other programs may exit with status 0 too, so a match counts only if the text
                // between the line break before it and the match names TicketDrawHost. After a
                // line for TicketDrawHost and one for another program, `n` is 1. A match on the
                // log's very first line has no break before it and is counted without that check.
                for (size_t at = text.find("exited with status 0"); at != std::string::npos;
                     at = text.find("exited with status 0", at + 1))
                    n += text.rfind('\n', at) == std::string::npos ||
                         text.substr(text.rfind('\n', at), at - text.rfind('\n', at)).find("TicketDrawHost") !=
                             std::string::npos;
                // Both are needed: the notice gives the reason for the exit, and the count shows
                // that the process has really ended, with status 0.
                return text.find(line) != std::string::npos && n >= exits;
            },
            kWait))
            << readFile(log_);
        // The old connection may not have seen its peer go yet: a call on
        // it could still fail as interrupted. A client's next connection
        // starts the service again.
        connection_->invalidate();
        // Without the reset, connection() would hand out the invalidated connection again in the
        // next round.
        connection_.reset();
    }
}

}  // namespace
