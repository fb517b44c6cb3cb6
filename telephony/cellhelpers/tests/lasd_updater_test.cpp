// The LASD updater against the loopback HTTPS server, with the telephony
// daemon's message port served in this process: versions compared,
// databases installed in their order through ".tmp", the notifications,
// and addresses from the list that are refused.

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "telephony/cellhelpers/heartbeat.h"
#include "telephony/cellhelpers/lasd_updater.h"
#include "tests/support/gzip_text.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace telephony;
using corvel::testing::gzip;
using corvel::testing::HttpAnswer;
using corvel::testing::HttpTestServer;
using platform::Value;
namespace authorities = platform::trust::testing;

// The daemon's port: what arrived, as "Notification[:DBType]".
class MessagePort {
  public:
    MessagePort() {
        listener_ = platform::ipc::Listener::create(kLasdMessagePort, nullptr);
        listener_->setEventHandler([this](const platform::ipc::ListenerEvent &e) {
            if (!e.peer) return;
            e.peer->setEventHandler([this](const Value &m) {
                const Value *data = m.get("data");
                const Value *id = m.get("msgid");
                if (!data || !data->isData() || !id || id->intValue() != 0) return;
                auto plist = platform::plist::parse(*data->asData());
                if (!plist || !plist->isDictionary()) return;
                std::string text = plist->get("Notification") ? plist->get("Notification")->stringValue() : "";
                if (const Value *type = plist->get("DBType")) text += ":" + type->stringValue();
                std::lock_guard l(mutex_);
                received_.push_back(text);
            });
            e.peer->activate();
        });
        listener_->activate();
    }
    ~MessagePort() { listener_->cancel(); }
    // Waits for `count` messages in all.
    std::vector<std::string> take(size_t count) {
        corvel::testing::waitUntil([&] {
            std::lock_guard l(mutex_);
            return received_.size() >= count;
        });
        std::lock_guard l(mutex_);
        return received_;
    }

  private:
    std::shared_ptr<platform::ipc::Listener> listener_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

class LasdUpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder));
        auto options = corvel::testing::testAuthorityHttpsOptions();
        server_ = std::make_unique<HttpTestServer>(options);
        ASSERT_TRUE(server_->listening());
        ASSERT_TRUE(platform::prefs::setValue(kHeartbeatSettingsDomain, kLasdServerKey, Value(server_->url(""))));
        for (const char *name : {"gsm", "umts"}) {
            HttpAnswer a;
            a.body = gzip(std::string(name) + " database");
            a.header("Content-Type", "application/x-gzip");
            server_->route(std::string("/db/") + name + ".db.gz", a);
        }
        port_ = std::make_unique<MessagePort>();
    }
    void serveList(const Value &list) {
        HttpAnswer a;
        a.body = *platform::plist::serialize(list, platform::plist::Format::Xml);
        a.header("Content-Type", "application/xml");
        server_->route(kLasdVersionListPath, a);
    }
    Value entry(const std::string &version, const std::string &url) {
        return Value(Value::Dictionary{{"Version", Value(version)}, {"ContentURL", Value(url)}});
    }
    void check(uint32_t mask) {
        auto updater = std::make_shared<LASDUpdater>();
        updater->checkForUpdates(mask, nullptr, 0);
        updater->waitForChecks();
    }
    std::string installed(const std::string &file) {
        return corvel::testing::readFile(platform::paths::resolve(std::string(kLasdDirectory) + "/" + file));
    }
    corvel::testing::TempRoot root_;
    std::unique_ptr<HttpTestServer> server_;
    std::unique_ptr<MessagePort> port_;
};

TEST(LasdVersionsTest, VersionsCompareByTheirNumbersWithoutCase) {
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {{"2.10", "2.10", 0}, {"2.10", "2.9", 1}, {"2.9", "2.10", -1}, {"V2.010", "v2.10", 0},
                 {"2.10a", "2.10", 1}, {"", "", 0}, {"1.0", "1.0.1", -1}};
    for (const Case &c : cases) EXPECT_EQ(CompareVersionStrings(c.a, c.b), c.sign) << c.a << " " << c.b;
    EXPECT_EQ(LasdFileNameForURL("https://h/db/umts.db.gz"), "umts.db");
    EXPECT_EQ(LasdFileNameForURL("https://h/db/lte.gz.part"), "lte");
    for (const char *refused : {"no-slash", "https://h/db/", "https://h/db/..", "https://h/db/..gz", "https://h/.gz"})
        EXPECT_FALSE(LasdFileNameForURL(refused)) << refused;
}

TEST_F(LasdUpdaterTest, DatabasesInstallGsmFirstThenTheNextCheckNeedsNothing) {
    serveList(Value(Value::Dictionary{{"gsm", entry("1.4", server_->url("/db/gsm.db.gz"))},
                                      {"umts", entry("2.10", server_->url("/db/umts.db.gz"))}}));
    platform::log::MemorySink sink;
    check(kLasdUmts | kLasdGsm);
    EXPECT_EQ(port_->take(2), (std::vector<std::string>{"com.ovrin.lasd.UpdateAvailable:gsm",
                                                        "com.ovrin.lasd.UpdateAvailable:umts"}));
    EXPECT_EQ(installed("gsm.db"), "gsm database");
    EXPECT_EQ(installed("umts.db"), "umts database");
    EXPECT_FALSE(fs::exists(platform::paths::resolve(std::string(kLasdDirectory) + "/umts.db.tmp")));
    EXPECT_TRUE(sink.contains("uncompressing to " + platform::paths::resolve(kLasdDirectory) + "/umts.db.tmp"));
    EXPECT_EQ(platform::prefs::copyValue(kLasdDomain, "umts").get("Version")->stringValue(), "2.10");
    EXPECT_TRUE(sink.contains("We have don't have a previously downloaded umts database, server has 2.10"));

    check(kLasdUmts | kLasdGsm);
    EXPECT_EQ(port_->take(3).back(), "com.ovrin.lasd.NoUpdateRequired");
    EXPECT_TRUE(sink.contains("umts version 2.10 matches server version"));
    EXPECT_EQ(server_->requestCount("/db/umts.db.gz"), 1u);

    // Any difference counts, a lower server version too.
    serveList(Value(Value::Dictionary{{"umts", entry("2.9", server_->url("/db/umts.db.gz"))}}));
    check(kLasdUmts | kLasdGsm);
    EXPECT_EQ(port_->take(4).back(), "com.ovrin.lasd.UpdateAvailable:umts");
    EXPECT_TRUE(sink.contains("We have umts version 2.10, server has 2.9, update required"));
    EXPECT_TRUE(sink.contains("gsm db is not present locally, update required"));
    EXPECT_EQ(server_->requestCount("/db/umts.db.gz"), 2u);
}

TEST_F(LasdUpdaterTest, FailuresAreAnnouncedAndInstallNothing) {
    // No list at all.
    server_->route(kLasdVersionListPath, HttpAnswer::text(404, "none"));
    check(kLasdUmts);
    EXPECT_EQ(port_->take(1).back(), "com.ovrin.lasd.UpdateFailed");
    // A list that is no dictionary: nothing to update.
    serveList(Value(Value::Array{Value("umts")}));
    check(kLasdUmts);
    EXPECT_EQ(port_->take(2).back(), "com.ovrin.lasd.NoUpdateRequired");
    // Addresses elsewhere, over plain http, or with no plain file name.
    const std::string other = "https://localhost:" + std::to_string(server_->port()) + "/db/umts.db.gz";
    const std::string plain = "http://127.0.0.1:" + std::to_string(server_->port()) + "/db/umts.db.gz";
    size_t seen = 2;
    for (const std::string &url : {other, plain, server_->url("/db/..gz")}) {
        serveList(Value(Value::Dictionary{{"umts", entry("3", url)}}));
        check(kLasdUmts);
        EXPECT_EQ(port_->take(++seen).back(), "com.ovrin.lasd.UpdateFailed") << url;
    }
    EXPECT_EQ(server_->requestCount("/db/umts.db.gz"), 0u);
    EXPECT_FALSE(fs::exists(platform::paths::resolve(std::string(kLasdDirectory) + "/umts.db")));
    EXPECT_TRUE(platform::prefs::copyValue(kLasdDomain, "umts").isNull());
}

// A newer database takes the old one's place in one step: at no moment is
// there none under its name (a kill then would leave the radio without
// one), and the log still tells the old one went.
TEST_F(LasdUpdaterTest, ANewerDatabaseReplacesTheOldOneWithoutAGap) {
    serveList(Value(Value::Dictionary{{"umts", entry("1", server_->url("/db/umts.db.gz"))}}));
    check(kLasdUmts);
    ASSERT_EQ(port_->take(1).back(), "com.ovrin.lasd.UpdateAvailable:umts");
    HttpAnswer newer;
    newer.body = gzip("umts database, newer");
    newer.header("Content-Type", "application/x-gzip");
    server_->route("/db/umts.db.gz", newer);
    serveList(Value(Value::Dictionary{{"umts", entry("2", server_->url("/db/umts.db.gz"))}}));

    const std::string directory = platform::paths::resolve(kLasdDirectory);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, directory.c_str(), IN_DELETE | IN_MOVED_TO), 0);
    platform::log::MemorySink sink;
    check(kLasdUmts);
    EXPECT_EQ(port_->take(2).back(), "com.ovrin.lasd.UpdateAvailable:umts");
    EXPECT_EQ(installed("umts.db"), "umts database, newer");
    EXPECT_TRUE(sink.contains("Removed old database " + directory + "/umts.db"));

    std::vector<std::string> events;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
            events.push_back(std::string(e->mask & IN_DELETE ? "deleted " : "moved to ") + (e->len ? e->name : ""));
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    ::close(watch);
    EXPECT_EQ(events, (std::vector<std::string>{"moved to umts.db"}));

    // A folder under the name is not replaced, and the download goes.
    fs::remove(directory + "/umts.db");
    fs::create_directories(directory + "/umts.db/inside");
    serveList(Value(Value::Dictionary{{"umts", entry("3", server_->url("/db/umts.db.gz"))}}));
    check(kLasdUmts);
    EXPECT_EQ(port_->take(3).back(), "com.ovrin.lasd.UpdateFailed");
    EXPECT_TRUE(sink.contains("Failed to remove the previous download at location " + directory + "/umts.db"));
    EXPECT_TRUE(fs::is_directory(directory + "/umts.db/inside"));
    EXPECT_FALSE(fs::exists(directory + "/umts.db.tmp"));
}

}  // namespace
