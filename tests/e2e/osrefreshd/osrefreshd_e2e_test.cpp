// osrefreshd under corvel-launchd on a fresh data root: started by a
// client's first message, it answers each command only to callers holding
// its entitlement as a boolean, and reports the recorded last update.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>

#include "platform/archive/value_objects.h"
#include "platform/assets/asset_client.h"
#include "platform/cachedelete/cache_delete.h"
#include "platform/codesign/code_signature.h"
#include "platform/codesign/development_signer.h"
#include "platform/codesign/signed_trust_cache.h"
#include "platform/devreg/io_types.h"
#include "platform/ipc/listener.h"
#include "platform/launch/job_control.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "software/update/event_recorder.h"
#include "software/update/last_update_result.h"
#include "software/update/osrefreshd_service.h"
#include "software/update/refresh_core_connection.h"
#include "software/update/refresh_core_selection.h"
#include "software/update/trust_cache.h"
#include "software/update/update_ipc.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace software::update;
using corvel::testing::ChildProcess;
using corvel::testing::selfPath;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

class OsRefreshdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        grant({});
        prepareRoot();
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root_, "osrefreshd", std::string(DELIVERABLES_DIR) + "/osrefreshd/launch.plist", OSREFRESHD_PATH));
        log_ = root_.path() + "/launcher.log";
        // The data volume reports 1 MB free, whatever the disk holds.
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_, {{"CORVEL_FREE_SPACE_CAP", "1000000"}});
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(kOsRefreshServiceName));
        })) << logText();
        client_ = Connection::createForService(kOsRefreshServiceName, nullptr);
        client_->setEventHandler([this](const Value &event) {
            if (!event.isDictionary() || platform::ipc::isErrorEvent(event)) return;
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        });
        client_->activate();
    }
    // What the root holds before osrefreshd can start.
    virtual void prepareRoot() {}
    void TearDown() override {
        client_->cancel();
        corvel::testing::stopLauncher(launcher_);
    }

    void grant(const Value::Dictionary &entitlements) {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{selfPath(), entitlements},
                    {OSREFRESHD_PATH,
                     {{platform::cachedelete::kControlEntitlement, Value(true)},
                      {platform::devreg::kModifyEntitlement, Value(true)},
                      {platform::launch::kSubmitJobEntitlement, Value(true)}}}}));
    }
    std::string logText() const { return corvel::testing::readFile(log_); }

    // The next message osrefreshd sends on the connection.
    Value next() {
        Value got;
        EXPECT_TRUE(waitUntil(
            [&] {
                std::lock_guard lock(mutex_);
                if (events_.size() <= taken_) return false;
                got = events_[taken_++];
                return true;
            },
            30s))
            << logText();
        return got;
    }
    Value command(const char *name) { return Value(Value::Dictionary{{"Command", Value(name)}}); }

    TempRoot root_;
    std::string log_;
    ChildProcess launcher_;
    std::shared_ptr<Connection> client_;
    std::mutex mutex_;
    std::vector<Value> events_;
    size_t taken_ = 0;
};

TEST_F(OsRefreshdTest, CommandsNeedTheirEntitlementAsABoolean) {
    struct Case {
        Value::Dictionary entitlements;
        const char *refusal;  // null: answered
    } cases[] = {
        {{}, "Client does not have entitlement allow-osrefreshd"},
        {{{kOsRefreshEntitlement, Value("true")}}, "Client does not have entitlement allow-osrefreshd"},
        {{{kOsRefreshEntitlement, Value(true)}}, nullptr},
    };
    for (const auto &c : cases) {
        grant(c.entitlements);
        ASSERT_TRUE(client_->send(command("RetrieveLastUpdateResult")));
        const Value reply = next();
        if (!c.refusal) {
            EXPECT_EQ(reply.get("IPCStatus")->stringValue(), "Complete");
            EXPECT_TRUE(reply.get("Results")->isNull());
            continue;
        }
        ASSERT_EQ(reply.get("IPCStatus")->stringValue(), "Error");
        auto error = unmarshal_update_error(*reply.get("ErrorInfo"));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), kUpdateErrorBadRequest);
        EXPECT_EQ(error->localizedDescription(), c.refusal);
    }
    ASSERT_TRUE(client_->send(command("NoSuchCommand")));
    auto unknown = unmarshal_update_error(*next().get("ErrorInfo"));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->localizedDescription(), "Unknown command 'NoSuchCommand'");
}

TEST_F(OsRefreshdTest, ReportsTheRecordedLastUpdateAndMarkSelfDirtyIsNotAnswered) {
    grant({{kOsRefreshEntitlement, Value(true)}, {kOsRefreshHelpersEntitlement, Value(true)}});
    const std::string path = root_.resolve(kLastUpdateResultPath);
    ASSERT_TRUE(platform::paths::makeDirectories(fs::path(path).parent_path().string()));
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        path, Value(Value::Dictionary{{"ota-result", Value("ZUV 12;SVL 0;word")}, {"ota-failure-reason", Value("x")}}),
        platform::plist::Format::Xml));

    Value dirty = command("MarkSelfDirty");
    dirty.set("IsDirty", Value(true));
    ASSERT_TRUE(client_->send(dirty));
    const Value reply = client_->sendWithReplySync(command("RetrieveLastUpdateResultPlease"), 30s);
    ASSERT_EQ(reply.get("IPCStatus")->stringValue(), "Complete") << logText();
    auto error = unmarshal_update_error(*reply.get("Results"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kStavelErrorDomain);
    EXPECT_EQ(error->code(), kUpdateErrorOther);
    EXPECT_EQ(error->localizedDescription(), "OTA failed. Preserved reason: x");
    ASSERT_TRUE(error->underlying());
    EXPECT_EQ(error->underlying()->underlying()->code(), 12);
    dirty.set("IsDirty", Value(false));
    ASSERT_TRUE(client_->send(dirty));
    // The dirty marks were never answered: nothing came but the one reply.
    const Value last = client_->sendWithReplySync(command("RetrieveLastUpdateResult"), 30s);
    EXPECT_EQ(last.get("IPCStatus")->stringValue(), "Complete");
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(events_.empty());
}

TEST_F(OsRefreshdTest, CheckPreparationSizeAnswersCompleteWithWhatIsMissing) {
    grant({{kOsRefreshEntitlement, Value(true)}});
    // A daemon of the cache-delete service, asked by the space sweep; it frees nothing.
    std::atomic<int> sweeps{0};
    std::atomic<int64_t> asked{0};
    auto daemon = platform::cachedelete::registerService("com.ovrin.test.osrefreshd-sweep", nullptr,
                                                         [&](int64_t bytes, int) {
                                                             ++sweeps;
                                                             asked = bytes;
                                                             return int64_t(0);
                                                         });
    ASSERT_TRUE(daemon);
    struct Case {
        int64_t size;
        int64_t required;
        bool short_;
    } cases[] = {{1000, 0, false}, {3000000, 2000000, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        Value request = command("CheckPreparationSize");
        request.set("CommandParameters", Value(Value::Dictionary{{"ClientOptions", Value(c.size)}}));
        const Value reply = client_->sendWithReplySync(request, 30s);
        ASSERT_EQ(reply.get("IPCStatus")->stringValue(), "Complete") << logText();
        EXPECT_EQ(reply.get("Results")->get("RequiredSize")->intValue(), c.required);
        const Value *info = reply.get("Results")->get("ErrorInfo");
        ASSERT_EQ(bool(info), c.short_);
        if (info) {
            EXPECT_EQ(unmarshal_update_error(*info)->code(), kUpdateErrorNoSpace);
        }
    }
    // One sweep, for the short request's missing bytes only.
    EXPECT_EQ(sweeps, 1);
    EXPECT_EQ(asked, 2000000);
    const Value bad = client_->sendWithReplySync(command("CheckPreparationSize"), 30s);
    ASSERT_EQ(bad.get("IPCStatus")->stringValue(), "Error");
    EXPECT_EQ(unmarshal_update_error(*bad.get("ErrorInfo"))->localizedDescription(), "No prep size in request");
}

// An install was tracked before this boot: osrefreshd's start reports how it
// ended to the event service and erases the install's state.
class OsRefreshdStartTest : public OsRefreshdTest {
  protected:
    void prepareRoot() override {
        namespace authorities = platform::trust::testing;
        ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder));
        auto options = corvel::testing::testAuthorityHttpsOptions();
        server_ = std::make_unique<corvel::testing::HttpTestServer>(options);
        ASSERT_TRUE(server_->listening());
        server_->route("/2/psr_ota", corvel::testing::HttpAnswer::text(200, ""));
        std::string base = server_->url("");
        while (base.back() == '/') base.pop_back();
        const std::string info = root_.resolve("/var/db/UpdateMetrics/ota-info.plist");
        ASSERT_TRUE(platform::paths::makeDirectories(fs::path(info).parent_path().string()));
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            info,
            Value(Value::Dictionary{{"UUID", Value(kInstall)},
                                    {"Submission URL", Value(base)},
                                    {"Target OS Version", Value("1A100")}}),
            platform::plist::Format::Xml));
    }
    void TearDown() override {
        OsRefreshdTest::TearDown();
        server_.reset();
    }
    static constexpr const char *kInstall = "0F0E0D0C-0B0A-0908-0706-050403020100";
    std::unique_ptr<corvel::testing::HttpTestServer> server_;
};

TEST_F(OsRefreshdStartTest, TheFinishedUpdateIsReportedAndItsInstallStateErased) {
    grant({{kOsRefreshEntitlement, Value(true)}});
    ASSERT_TRUE(client_->send(command("RetrieveLastUpdateResult")));
    ASSERT_TRUE(server_->waitForRequests("/2/psr_ota", 1, 30s)) << logText();
    const auto requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    const std::string body(requests.front().body.begin(), requests.front().body.end());
    EXPECT_NE(body.find(std::string("\"clientId\":\"") + kInstall + "\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"event\":\"updateFinished\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"result\":\"OTA update not performed\""), std::string::npos) << body;
    // Taken by the service: nothing is left to send, nor of the install.
    EXPECT_TRUE(waitUntil(
        [&] {
            std::error_code ec;
            return fs::is_empty(root_.resolve("/var/db/UpdateMetrics/Events"), ec) && !ec;
        },
        30s))
        << logText();
    EXPECT_FALSE(fs::exists(root_.resolve("/var/db/UpdateMetrics/ota-info.plist")));
}

// A refresh core installed in the asset catalog (a responder in this
// process), the kernel's code-integrity service, and the update signer set:
// osrefreshd starts the component's service only once all of it holds.
class OsRefreshdCoreTest : public OsRefreshdTest {
  protected:
    static constexpr const char *kComponent =
        "/var/MobileAsset/AssetsV2/com_ovrin_FetchAsset_DiroziDurevivoDerazi_RefreshCore/1.asset";
    static constexpr const char *kExecutable = "RefreshCoreService";

    void prepareRoot() override {
        registry_ = ChildProcess::start(DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.corvel-devregd"));
        }));
        platform::Error error;
        auto signer = platform::codesign::developmentSigner(nullptr, &error);
        ASSERT_TRUE(signer) << error.description();
        signer_ = *signer;
        ASSERT_TRUE(platform::paths::writeFileWhole(root_.resolve(kUpdateSignerSetting), signer_.certificate->pem()));
        fs::create_directories(root_.resolve("/var/tmp"));
        serveCatalog();
        layOutComponent();
    }
    void TearDown() override {
        OsRefreshdTest::TearDown();
        if (catalog_) catalog_->cancel();
        if (registry_.running()) {
            registry_.signal(SIGTERM);
            registry_.wait(15s);
        }
    }

    // Answers the asset query with one installed refresh core at kComponent.
    void serveCatalog() {
        catalog_ = platform::ipc::Listener::create(platform::assets::kServiceName, nullptr);
        ASSERT_TRUE(catalog_);
        catalog_->setEventHandler([](const platform::ipc::ListenerEvent &e) {
            if (!e.peer) return;
            std::weak_ptr<Connection> weak = e.peer;
            e.peer->setEventHandler([weak](const Value &m) {
                auto peer = weak.lock();
                if (!peer || platform::ipc::isErrorEvent(m)) return;
                const uint64_t type = m.get("_IPC_TYPE") ? m.get("_IPC_TYPE")->uintValue(0) : 0;
                auto asset = [](int64_t version, const char *state) {
                    return Value(Value::Dictionary{{kAssetContentVersionKey, Value(version)},
                                                   {kAssetCompatibilityVersionKey, Value(kRefreshCoreCompatibilityVersion)},
                                                   {"__DownloadState", Value(state)}});
                };
                // A download has begun: its progress, on the connection that asked.
                if (type == 2) {
                    peer->send(Value(Value::Dictionary{
                        {"_IPC_TYPE", Value(uint64_t{3})},
                        {"Progress", Value(Value::Dictionary{{"Operation", Value("Downloading")},
                                                             {"OperationProgress", Value(0.5)}})}}));
                    return;
                }
                Value reply = platform::ipc::createReply(m);
                if (reply.isNull()) return;
                reply.set("Result", Value(0));
                // Installed, and a newer one in the catalog for a query beyond this device.
                const Value *localOnly = m.get("Local Cache Only");
                Value::Array found{asset(1, "Downloaded")};
                if (localOnly && !localOnly->boolValue()) found.push_back(asset(2, "Downloading"));
                if (type == 13) reply.set("Assets", Value(*platform::archive::archiveValue(Value(std::move(found)))));
                if (type == 17)
                    reply.set("Attributes", Value(*platform::archive::archiveValue(Value(Value::Dictionary{
                                                {"LocalURL", Value(std::string("file://") + kComponent + "/")}}))));
                peer->send(reply);
            });
            e.peer->activate();
        });
        catalog_->activate();
    }

    std::string bundle() const {
        return root_.resolve(std::string(kComponent) + "/" + kRefreshCoreServiceName + ".nbx");
    }

    // The component as the update signer made it: the service's bundle
    // signed, its executable's hash in the signed trust cache.
    void layOutComponent() {
        std::error_code ec;
        fs::remove_all(root_.resolve(kComponent), ec);
        ASSERT_TRUE(fs::create_directories(bundle()));
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            bundle() + "/Info.plist",
            Value(Value::Dictionary{{"CFBundleExecutable", Value(kExecutable)},
                                    {"CFBundleIdentifier", Value(kRefreshCoreServiceName)}}),
            platform::plist::Format::Xml));
        ASSERT_TRUE(fs::copy_file(TEST_REFRESH_CORE_PATH, bundle() + "/" + kExecutable));
        platform::Error error;
        ASSERT_TRUE(platform::codesign::signCode(bundle(), {kRefreshCoreServiceName, {}, signer_}, &error))
            << error.description();
        Value::Dictionary info;
        ASSERT_EQ(platform::codesign::VordlValidateSignatureAndCopyInfo(bundle(), {}, &info),
                  platform::codesign::kVordlSuccess);
        writeTrustCache({*info[platform::codesign::kVordlInfoExecutableHash].asData()});
    }
    void writeTrustCache(const std::vector<platform::Bytes> &hashes) {
        auto signed_ = platform::codesign::makeSignedTrustCache(hashes, signer_);
        ASSERT_TRUE(signed_);
        ASSERT_TRUE(platform::paths::writeFileWhole(root_.resolve(std::string(kComponent) + "/" + kTrustCacheFileName),
                                                    std::string(signed_->begin(), signed_->end())));
    }

    Value createConnection() {
        Value request = command("CreateRefreshCoreConnection");
        request.set("UpdateAttributes", Value(Value::Dictionary{}));
        return client_->sendWithReplySync(request, 90s);
    }
    std::string starts() const { return corvel::testing::readFile(root_.resolve("/var/tmp/test_refresh_core.starts")); }
    size_t trusted() const {
        auto list = platform::plist::readFile(root_.resolve(platform::codesign::kTrustCacheFile));
        const Value *hashes = list ? list->get("CodeHashes") : nullptr;
        return hashes && hashes->asArray() ? hashes->asArray()->size() : 0;
    }

    ChildProcess registry_;
    std::shared_ptr<platform::ipc::Listener> catalog_;
    platform::codesign::SigningIdentity signer_;
};

TEST_F(OsRefreshdCoreTest, ASignedComponentGivesAnEndpointOfItsRunningService) {
    grant({{kOsRefreshEntitlement, Value(true)}});
    const Value reply = createConnection();
    const Value *endpoint = reply.get(kRefreshCoreEndpointReplyKey);
    ASSERT_TRUE(endpoint && endpoint->asFd()) << reply.description() << logText();
    EXPECT_FALSE(reply.get("IPCStatus"));
    EXPECT_EQ(trusted(), 1u);

    platform::Error error;
    auto core = Connection::createWithEndpoint(*endpoint, nullptr, &error);
    ASSERT_TRUE(core) << error.description();
    core->setEventHandler([](const Value &) {});
    core->activate();
    const Value pong = core->sendWithReplySync(command("PingService"), 30s);
    ASSERT_FALSE(platform::ipc::isErrorEvent(pong)) << pong.description();
    // The service sees this process itself behind the endpoint.
    EXPECT_EQ(pong.get("PeerPid")->intValue(), getpid());
    EXPECT_EQ(starts(), std::to_string(pong.get("ServicePid")->intValue()) + "\n");
    EXPECT_EQ(core->peer().pid(), pong.get("ServicePid")->intValue());
    core->cancel();

    // The connection stands: a second client's endpoint comes without the
    // trust cache being read again, from the same running service.
    fs::remove(root_.resolve(std::string(kComponent) + "/" + kTrustCacheFileName));
    const Value again = createConnection();
    ASSERT_TRUE(again.get(kRefreshCoreEndpointReplyKey)) << again.description() << logText();
    Value loadable = command("BrainIsLoadable");
    loadable.set("UpdateAttributes", Value(Value::Dictionary{}));
    const Value answer = client_->sendWithReplySync(loadable, 30s);
    EXPECT_EQ(answer.get("IPCStatus")->stringValue(), "Complete") << answer.description();
    EXPECT_EQ(starts(), std::to_string(pong.get("ServicePid")->intValue()) + "\n");
}

TEST_F(OsRefreshdCoreTest, AComponentThatDoesNotHoldIsNeitherTrustedNorRun) {
    grant({{kOsRefreshEntitlement, Value(true)}});
    const std::string executable = bundle() + "/" + kExecutable;
    struct Case {
        const char *what;
        std::function<void()> spoil;
    } cases[] = {
        {"the executable changed after signing",
         [&] {
             std::string code = corvel::testing::readFile(executable);
             ASSERT_GT(code.size(), 4096u);
             code[4096] ^= 1;
             ASSERT_TRUE(platform::paths::writeFileWhole(executable, code));
         }},
        {"a file added to the bundle",
         [&] { ASSERT_TRUE(platform::paths::writeFileWhole(bundle() + "/extra", "more")); }},
        {"a trust cache that does not list the service", [&] { writeTrustCache({platform::Bytes(32, 0xAB)}); }},
        {"a trust cache of another signer",
         [&] {
             namespace authorities = platform::trust::testing;
             ASSERT_TRUE(platform::paths::writeFileWhole(
                 root_.resolve(kUpdateSignerSetting), authorities::readText(authorities::authorityFile("server", ".pem"))));
         }},
        {"a bundle that is a link out of the component",
         [&] {
             const std::string outside = root_.resolve("/var/tmp/elsewhere.nbx");
             fs::rename(bundle(), outside);
             fs::create_directory_symlink(outside, bundle());
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        layOutComponent();
        ASSERT_TRUE(platform::paths::writeFileWhole(root_.resolve(kUpdateSignerSetting), signer_.certificate->pem()));
        c.spoil();
        Value loadable = command("BrainIsLoadable");
        loadable.set("UpdateAttributes", Value(Value::Dictionary{}));
        const Value answer = client_->sendWithReplySync(loadable, 30s);
        ASSERT_EQ(answer.get("IPCStatus")->stringValue(), "Error") << answer.description();
        EXPECT_EQ(unmarshal_update_error(*answer.get("ErrorInfo"))->code(), kUpdateErrorTrustCache);

        const Value reply = createConnection();
        EXPECT_FALSE(reply.get(kRefreshCoreEndpointReplyKey));
        ASSERT_EQ(reply.get("IPCStatus")->stringValue(), "Error") << reply.description();
        auto error = unmarshal_update_error(*reply.get("ErrorInfo"));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), kUpdateErrorInternal);
        EXPECT_EQ(error->localizedDescription(), "No service connection");
    }
    // Nothing reached the kernel, and nothing of the component ran.
    EXPECT_EQ(trusted(), 0u);
    EXPECT_EQ(starts(), "");
}

TEST_F(OsRefreshdCoreTest, ADownloadsProgressWithACoreLoadedAsksClientsToResendAndRestarts) {
    grant({{kOsRefreshEntitlement, Value(true)}});
    ASSERT_TRUE(createConnection().get(kRefreshCoreEndpointReplyKey)) << logText();
    Value load = command("LoadBrain");
    load.set("CommandParameters", Value(Value::Dictionary{{"AssetProperties", Value(Value::Dictionary{})},
                                                          {"ClientOptions", Value(Value::Dictionary{})}}));
    ASSERT_TRUE(client_->send(load));
    // This client lacks the helpers' entitlement: it is told before the end,
    // and no progress is sent by the process that ends.
    const Value told = next();
    ASSERT_TRUE(told.get("Command")) << told.description() << logText();
    EXPECT_EQ(told.get("Command")->stringValue(), "ResendMessage");
    EXPECT_TRUE(waitUntil([&] { return logText().find("osrefreshd") != std::string::npos &&
                                       logText().find("exited with status 0") != std::string::npos; },
                          30s))
        << logText();
    std::lock_guard lock(mutex_);
    for (const Value &event : events_) EXPECT_FALSE(event.get("IPCStatus")) << event.description();
}

}  // namespace
