// The refresh core's locator over an asset framework of the test's own, and
// osrefreshd's commands that drive it: download with progress, cancel,
// adjust, purge, required space and the trust-cache check.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "software/update/osrefreshd_service.h"
#include "software/update/refresh_core_locator.h"
#include "software/update/refresh_core_selection.h"
#include "software/update/update_ipc.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace software::update;
using corvel::testing::waitUntil;
using platform::Error;
using platform::Value;
using Dictionary = Value::Dictionary;

// An asset whose answers the test sets; it records what was asked of it.
class FakeAsset : public RefreshCoreAssetRef {
  public:
    // Every fake carries the current compatibility version, so cases differ only in content
    // version, state and path. The framework fake hands its assets over unfiltered, which leaves
    // the choice among them to the locator.
    FakeAsset(int64_t content, int state, std::string path = "")
        : attributes_{{kAssetContentVersionKey, Value(content)},
                      {kAssetCompatibilityVersionKey, Value(kRefreshCoreCompatibilityVersion)}},
          state_(state),
          path_(std::move(path)) {}
    Dictionary attributes() const override { return attributes_; }
    int state() const override { return state_; }
    // An empty path stands for no path at all, so an asset built with the default argument answers
    // nullopt rather than an empty string.
    std::optional<std::string> localPath() const override {
        return path_.empty() ? std::nullopt : std::optional<std::string>(path_);
    }
    // Passing an empty handler clears the stored one. The mutex is needed because the locator may
    // set the handler on its own thread while a test looks at progress_.
    void setProgressHandler(ProgressHandler handler) override {
        std::lock_guard lock(mutex_);
        progress_ = std::move(handler);
    }
    // Counts the call and keeps the options before it looks at beginFails_, so a refused download
    // still shows up in begun_. On success it replays reports_ in order from a global queue, the
    // way a real download would report after the call has returned.
    bool beginDownloadWithOptions(const Value &options, Error *) override {
        ++begun_;
        options_ = options;
        if (beginFails_) return false;
        // The handler is copied out and called without the lock. The mutex is not recursive, so a
        // handler that cleared itself through setProgressHandler would otherwise deadlock.
        ProgressHandler progress;
        {
            std::lock_guard lock(mutex_);
            progress = progress_;
        }
        // The queued block owns copies of the handler and the reports and never touches this
        // object, so the replay holds even if the asset is released meanwhile.
        auto reports = reports_;
        platform::dispatch::Queue::global()->async([progress, reports] {
            for (const auto &[report, error] : reports) progress(report, error);
        });
        return true;
    }
    // Completes on the caller's thread before returning, and with success, so by the time the call
    // returns the locator has already heard that the download was resumed.
    void resumeDownload(AssetCompletion completion) override {
        ++resumed_;
        completion(std::nullopt);
    }
    void adjustDownloadOptions(const Value &options, AssetCompletion completion) override {
        options_ = options;
        completion(adjustError_);
    }
    std::optional<Error> cancelDownload() override {
        ++cancelled_;
        return cancelError_;
    }
    std::optional<Error> purge() override {
        ++purged_;
        return purgeError_;
    }
    // The byte count is written even when an error is returned. The case where space is short
    // depends on that: the locator must take the number in spite of the error.
    std::optional<Error> requiredDiskSpace(int64_t *bytes) override {
        *bytes = bytes_;
        return spaceError_;
    }

    Dictionary attributes_;
    int state_;
    std::string path_;
    // The script of a download: pairs of progress and error, handed to the progress handler one
    // after another. Left empty, a download that begins never reports anything.
    std::vector<std::pair<Value, std::optional<Error>>> reports_;
    // The answers of the matching calls; an unset one means success.
    std::optional<Error> adjustError_, cancelError_, purgeError_, spaceError_;
    int64_t bytes_ = 0;
    bool beginFails_ = false;
    // Atomic because the locator may call the asset on a thread other than the one where the test
    // reads the counts.
    std::atomic<int> begun_{0}, resumed_{0}, cancelled_{0}, purged_{0};
    Value options_;
    std::mutex mutex_;
    ProgressHandler progress_;
};

// Stands in for the asset service. Each query is recorded, then answered with failure_ when that
// is set and with assets_ otherwise. An empty list without a failure is an answer of its own,
// which the locator must treat differently from a failed query.
class FakeFramework : public RefreshCoreAssetFramework {
  public:
    std::optional<std::vector<RefreshCoreAssetPtr>> runQuery(const RefreshCoreQuery &query, Error *error) override {
        std::lock_guard lock(mutex_);
        queries_.push_back(query);
        if (failure_) {
            if (error) *error = *failure_;
            return std::nullopt;
        }
        return assets_;
    }
    std::mutex mutex_;
    std::vector<RefreshCoreAssetPtr> assets_;
    std::optional<Error> failure_;
    std::vector<RefreshCoreQuery> queries_;
};

// Errors in the service's own domain. The code tells them apart, so a test can recognise its error
// again after the locator has wrapped it.
Error assetError(int64_t code) { return Error::make("ASError", code, "from the asset service"); }

// Puts the fake framework behind every locator a test makes. The framework is set through a free
// function and outlives a test, so TearDown has to take it out again or the next test would query
// this fixture's fake.
class RefreshCoreLocatorTest : public ::testing::Test {
  protected:
    void SetUp() override { set_refresh_core_asset_framework(framework_); }
    void TearDown() override { set_refresh_core_asset_framework(nullptr); }

    // A new locator on each call, not the shared one from brainLocatorWithUpdateAttributes, so no
    // case inherits a download or a handler from the case before.
    std::shared_ptr<ZUVRefreshCoreLocator> locator() {
        return std::make_shared<ZUVRefreshCoreLocator>(Dictionary{{"Build", Value("2B7")}});
    }
    // Every install report until the last.
    struct Reports {
        // Guards got and done, which the install handler writes on a thread of the locator's.
        // Tests take it too before they read.
        std::mutex mutex;
        std::vector<std::pair<std::optional<Value>, std::optional<Error>>> got;
        bool done = false;
    };
    // Starts an install and blocks until the handler is called with more == false. The handler
    // shares ownership of the reports, so a call that comes after the wait has timed out still
    // writes to live memory.
    std::shared_ptr<Reports> install(const std::shared_ptr<ZUVRefreshCoreLocator> &l) {
        auto reports = std::make_shared<Reports>();
        l->installRefreshCoreHandler(Value(Dictionary{{"Discretionary", Value(false)}}),
                                     [reports](const std::optional<Value> &p, const std::optional<Error> &e, bool more) {
                                         std::lock_guard lock(reports->mutex);
                                         reports->got.emplace_back(p, e);
                                         if (!more) reports->done = true;
                                     });
        EXPECT_TRUE(waitUntil([&] {
            // The lock is released between polls; holding it across the wait would keep the
            // handler from ever setting done.
            std::lock_guard lock(reports->mutex);
            return reports->done;
        }));
        return reports;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<FakeFramework> framework_ = std::make_shared<FakeFramework>();
};

// Runs copyRefreshCorePath over each answer the service can give. Three outcomes are kept apart: a
// path, neither path nor error (core not installed yet, or the service says nothing is there), and
// an error. An empty result list counts as an error, unlike the service's nothing-there code.
TEST_F(RefreshCoreLocatorTest, TheInstalledCoresFolderIsFoundLocally) {
    struct Case {
        const char *name;
        std::vector<RefreshCoreAssetPtr> assets;
        std::optional<Error> failure;
        const char *path;       // null: none
        const char *errorText;  // null: no error
    } cases[] = {
        {"installed", {std::make_shared<FakeAsset>(3, 1, "/cores/3")}, std::nullopt, "/cores/3", nullptr},
        {"only downloading", {std::make_shared<FakeAsset>(3, 4, "/cores/3")}, std::nullopt, nullptr, nullptr},
        {"nothing there", {}, assetError(kAssetErrorNothingThere), nullptr, nullptr},
        {"the service failed", {}, assetError(2), nullptr,
         "Could not get assets of type com.ovrin.FetchAsset.DiroziDurevivoDerazi.RefreshCore"},
        {"no match", {}, std::nullopt, nullptr, "No matching refresh cores found"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        framework_->assets_ = c.assets;
        framework_->failure_ = c.failure;
        std::optional<Error> error;
        auto path = locator()->copyRefreshCorePath(&error);
        // "(none)" replaces an absent value on both sides, so one comparison checks both the
        // presence and the text.
        EXPECT_EQ(path.value_or("(none)"), c.path ? c.path : "(none)");
        EXPECT_EQ(error ? error->localizedDescription() : "(none)", c.errorText ? c.errorText : "(none)");
        if (error) {
            // The caller sees an error in the update domain even when the cause came from the
            // service under "ASError" with code 2.
            EXPECT_EQ(error->domain(), kUpdateErrorDomain);
            EXPECT_EQ(error->code(), kUpdateErrorAsset);
        }
    }
    // The query is local, of the type, with the device's predicate.
    ASSERT_FALSE(framework_->queries_.empty());
    EXPECT_TRUE(framework_->queries_.back().localOnly);
    EXPECT_EQ(framework_->queries_.back().assetType, kRefreshCoreAssetType);
    EXPECT_EQ(framework_->queries_.back().predicateProductType.value_or(""), locator()->deviceType());
    // The locator's plain local query names no product type, while the one that reached the
    // framework did, so the predicate is added on the way to the service.
    EXPECT_FALSE(locator()->refreshCoreLocalQuery().predicateProductType);
}

// Content version 3 wins over 2 and 1. The installed loser is purged, the one being downloaded is
// cancelled, and the winner is resumed and downloaded. State 1 is installed, state 3 paused;
// states 2 and 4 are handled as downloads under way.
TEST_F(RefreshCoreLocatorTest, InstallingDownloadsTheBestAndPassesItsProgressOn) {
    auto installedOld = std::make_shared<FakeAsset>(2, 1);
    auto otherDownload = std::make_shared<FakeAsset>(1, 2);
    auto best = std::make_shared<FakeAsset>(3, 3);  // paused: resumed first
    const Error stall = assetError(9);
    // Three reports go in: one in progress with a stall error inside it, one paused, one
    // completed. The paused one is answered with a resume and not passed on, and the completed one
    // becomes the closing report, so the caller hears two.
    best->reports_ = {{Value(Dictionary{{kAssetProgressOperationKey, Value("Downloading")},
                                        {kAssetStallErrorKey, stall.toValue()}}),
                       std::nullopt},
                      {Value(Dictionary{{kAssetProgressOperationKey, Value(kAssetOperationPaused)}}), std::nullopt},
                      {Value(Dictionary{{kAssetProgressOperationKey, Value(kAssetOperationCompleted)}}), std::nullopt}};
    framework_->assets_ = {installedOld, otherDownload, best};
    auto reports = install(locator());
    EXPECT_EQ(best->begun_.load(), 1);
    // The default given to boolValue is true, so the check passes only if the caller's false
    // really reached the asset.
    EXPECT_EQ(best->options_.get("Discretionary")->boolValue(true), false);
    EXPECT_EQ(best->resumed_.load(), 2);  // the paused state, then the paused report
    EXPECT_EQ(installedOld->purged_.load(), 1);
    EXPECT_EQ(otherDownload->cancelled_.load(), 1);
    EXPECT_EQ(best->cancelled_.load(), 0);
    std::lock_guard lock(reports->mutex);
    ASSERT_EQ(reports->got.size(), 2u);
    ASSERT_TRUE(reports->got[0].first);
    // The stall error travels inside the progress dictionary in marshalled form, under the same
    // key, and comes back with its code 9 after unmarshal_update_error.
    const Value *marshalled = reports->got[0].first->get(kAssetStallErrorKey);
    ASSERT_TRUE(marshalled);
    auto back = unmarshal_update_error(*marshalled);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->code(), 9);
    // Success is a last report with neither progress nor error.
    EXPECT_FALSE(reports->got[1].first);
    EXPECT_FALSE(reports->got[1].second);
}

// Each case must produce exactly one report, the final one. An asset already installed needs no
// download, a failed purge stops the install before the download begins, and an error in a
// download report ends it.
TEST_F(RefreshCoreLocatorTest, InstallEndsAtOnceOrWithTheFirstFailure) {
    struct Case {
        const char *name;
        int state;
        std::optional<Error> purgeError;
        std::optional<Error> downloadError;
        const char *errorText;  // null: finished without error
    } cases[] = {
        {"already installed", 1, std::nullopt, std::nullopt, nullptr},
        {"a purge fails", 0, assetError(3), std::nullopt, "Failed to purge refresh core asset"},
        {"the download fails", 0, std::nullopt, assetError(4), "Failed to download refresh core"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An older installed core that has to be purged before content version 3 is fetched; its
        // purge error is what stops the second case.
        auto installed = std::make_shared<FakeAsset>(1, 1);
        installed->purgeError_ = c.purgeError;
        auto best = std::make_shared<FakeAsset>(3, c.state);
        // Only the failing download needs a script. In the other two cases the download never
        // begins, so nothing would replay it.
        if (c.downloadError) best->reports_ = {{Value(Dictionary{}), c.downloadError}};
        framework_->assets_ = c.state == 1 ? std::vector<RefreshCoreAssetPtr>{best}
                                           : std::vector<RefreshCoreAssetPtr>{installed, best};
        auto reports = install(locator());
        std::lock_guard lock(reports->mutex);
        ASSERT_EQ(reports->got.size(), 1u);
        const auto &error = reports->got[0].second;
        EXPECT_EQ(error ? error->localizedDescription() : "(none)", c.errorText ? c.errorText : "(none)");
        // The condition reads as (state is 1 or the purge fails) ? 0 : 1, so the three cases
        // expect 0, 0 and 1 downloads begun.
        EXPECT_EQ(best->begun_.load(), c.state == 1 || c.purgeError ? 0 : 1);
    }
}

// A download that never starts leaves no handler behind: it held the asset
// (so nothing ever let go of it) and could answer once more after the failure.
TEST_F(RefreshCoreLocatorTest, ADownloadThatCannotStartLetsGoOfItsAsset) {
    auto best = std::make_shared<FakeAsset>(3, 0);
    best->beginFails_ = true;
    // Watches the asset without owning it, so expiry shows that the last owner has let go.
    std::weak_ptr<FakeAsset> weak = best;
    framework_->assets_ = {best};
    auto reports = install(locator());
    {
        std::lock_guard lock(reports->mutex);
        ASSERT_EQ(reports->got.size(), 1u);
        ASSERT_TRUE(reports->got[0].second);
        EXPECT_EQ(reports->got[0].second->localizedDescription(), "Failed to download refresh core");
    }
    {
        // The handler was cleared on the locator's side, so it is read under the asset's own lock.
        std::lock_guard lock(best->mutex_);
        EXPECT_FALSE(best->progress_);
    }
    // The framework's list and best are the test's own two holds. A handler still stored in the
    // asset that owned the asset would form a cycle, and weak would then never expire.
    framework_->assets_.clear();
    best.reset();
    // The query's worker lets go of its own hold once it has answered.
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

TEST_F(RefreshCoreLocatorTest, CancelPurgeAndRequiredSpace) {
    // Nothing on the device: cancelling fails when asked for an error, with none filled.
    framework_->failure_ = assetError(kAssetErrorNothingThere);
    std::optional<Error> error;
    EXPECT_FALSE(locator()->cancelInstall(&error));
    EXPECT_FALSE(error);
    // The same answer from the service counts as success when the caller passes no place for an
    // error.
    EXPECT_TRUE(locator()->cancelInstall(nullptr));
    // Code 21 means no assets: purging succeeds.
    EXPECT_TRUE(locator()->purgeInstalledRefreshCores(&error));
    framework_->failure_.reset();

    auto downloading = std::make_shared<FakeAsset>(3, 4);
    framework_->assets_ = {downloading};
    downloading->cancelError_ = assetError(5);
    EXPECT_FALSE(locator()->cancelInstall(&error));
    ASSERT_TRUE(error);
    // rfind with position 0 matches only at the start, so this checks the beginning of the message
    // and leaves out the part after "on ", which varies.
    EXPECT_EQ(error->localizedDescription().rfind("Could not cancel refresh core download on ", 0), 0u);
    // The service's own error stays reachable below the wrapping one.
    EXPECT_EQ(error->underlying()->code(), 5);

    // Every case offers 7340032 bytes. An installed core still needs 0, a shortage of space still
    // yields the 7340032, and any other failure gives an error and no number.
    struct Space {
        const char *name;
        int state;
        std::optional<Error> failure;
        std::optional<int64_t> bytes;
    } spaces[] = {{"installed", 1, std::nullopt, 0},
                  {"space short still counts", 4, assetError(kAssetErrorSpaceShort), 7340032},
                  {"other failure", 4, assetError(6), std::nullopt}};
    for (const auto &c : spaces) {
        SCOPED_TRACE(c.name);
        auto asset = std::make_shared<FakeAsset>(3, c.state);
        asset->bytes_ = 7340032;
        asset->spaceError_ = c.failure;
        framework_->assets_ = {asset};
        std::atomic<bool> done{false};
        std::optional<int64_t> got;
        std::optional<Error> failed;
        // The callback may run on another thread. It stores both results before it sets the atomic
        // done, so once the wait has seen done the test can read them without a lock.
        locator()->requiredDiskSpace([&](std::optional<int64_t> bytes, std::optional<Error> e) {
            got = bytes;
            failed = e;
            done = true;
        });
        ASSERT_TRUE(waitUntil([&] { return done.load(); }));
        EXPECT_EQ(got, c.bytes);
        // Exactly one of the two arrives: an error when no byte count is expected, and none
        // otherwise.
        EXPECT_EQ(bool(failed), !c.bytes);
        if (failed) {
            EXPECT_EQ(failed->localizedDescription(), "Could not determine disk space requirements for refresh core asset");
        }
    }
}

// Asking twice with one set of attributes gives the same locator, another build gives another, and
// null attributes share one of their own.
TEST_F(RefreshCoreLocatorTest, OneSharedLocatorPerSetOfAttributes) {
    const Value a(Dictionary{{"Build", Value("2B7")}});
    const Value b(Dictionary{{"Build", Value("2B8")}});
    EXPECT_EQ(ZUVRefreshCoreLocator::brainLocatorWithUpdateAttributes(&a),
              ZUVRefreshCoreLocator::brainLocatorWithUpdateAttributes(&a));
    EXPECT_NE(ZUVRefreshCoreLocator::brainLocatorWithUpdateAttributes(&a),
              ZUVRefreshCoreLocator::brainLocatorWithUpdateAttributes(&b));
    EXPECT_EQ(ZUVRefreshCoreLocator::brainLocatorWithUpdateAttributes(nullptr),
              ZUVRefreshCoreLocator::brainLocatorWithUpdateAttributes(nullptr));
    EXPECT_EQ(ZUVRefreshCoreLocator::brainLocatorWithUpdateAttributes(&b)->updateAssetAttributes().at("Build").stringValue(),
              "2B8");
}

// osrefreshd's service in this process, with the locator's framework the test's.
class RefreshCoreCommandTest : public RefreshCoreLocatorTest {
  protected:
    // The order matters: the framework and the entitlement policy are in place before the service
    // starts, and the service is there before the client connects. The policy is keyed by the path
    // of this test's executable and grants one entitlement only, which is why PurgeBrains is
    // refused further down.
    void SetUp() override {
        RefreshCoreLocatorTest::SetUp();
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{self, {{kOsRefreshEntitlement, Value(true)}}}}));
        Error error;
        service_ = OsRefreshService::start(&error, [] {});
        ASSERT_TRUE(service_) << error.description();
        client_ = Connection::createForService(kOsRefreshServiceName, nullptr);
        // The handler holds the inbox itself and not the fixture, so an event that arrives during
        // teardown has somewhere to go. Error events are dropped, or the end of the connection
        // would be taken for an answer.
        client_->setEventHandler([inbox = inbox_](const Value &event) {
            if (!event.isDictionary() || platform::ipc::isErrorEvent(event)) return;
            std::lock_guard lock(inbox->mutex);
            inbox->received.push_back(event);
        });
        client_->activate();
    }
    // Undoes SetUp in reverse, so the framework is reset only after the client and the service
    // have been cancelled.
    void TearDown() override {
        client_->cancel();
        service_->cancel();
        RefreshCoreLocatorTest::TearDown();
    }
    // Messages until one that is not a "Callback".
    std::vector<Value> exchange(const Value &request) {
        // Where this request's answers begin. The inbox keeps everything received in a test, so
        // without the offset the final answer to an earlier request would end the wait at once.
        size_t start;
        {
            std::lock_guard lock(inbox_->mutex);
            start = inbox_->received.size();
        }
        EXPECT_TRUE(client_->send(request));
        std::vector<Value> got;
        EXPECT_TRUE(waitUntil(
            [&] {
                std::lock_guard lock(inbox_->mutex);
                // Copied afresh on each poll, so got ends up with every message since start,
                // callbacks included, and in order.
                got.assign(inbox_->received.begin() + long(start), inbox_->received.end());
                return !got.empty() && got.back().get("IPCStatus")->stringValue() != "Callback";
            },
            30s));
        return got;
    }
    // CommandParameters is left out altogether when there are none, which is how the table below
    // sends a request without asset attributes.
    static Value command(const char *name, Dictionary parameters = {}) {
        Dictionary d{{"Command", Value(name)}};
        if (!parameters.empty()) d["CommandParameters"] = Value(std::move(parameters));
        return Value(std::move(d));
    }

    // Shared between the event handler, which appends, and exchange, which reads; both take the
    // mutex.
    struct Inbox {
        std::mutex mutex;
        std::vector<Value> received;
    };
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    std::shared_ptr<OsRefreshService> service_;
    std::shared_ptr<Connection> client_;
};

// The path of a whole install through the connection: the progress report arrives as a "Callback"
// message with the progress under CallbackStatus, and the completed report becomes the single
// "Complete" that ends the exchange.
TEST_F(RefreshCoreCommandTest, LoadBrainStreamsCallbacksThenCompletes) {
    auto best = std::make_shared<FakeAsset>(3, 0);
    best->reports_ = {{Value(Dictionary{{kAssetProgressOperationKey, Value("Downloading")}, {"Progress", Value(0.5)}}),
                       std::nullopt},
                      {Value(Dictionary{{kAssetProgressOperationKey, Value(kAssetOperationCompleted)}}), std::nullopt}};
    framework_->assets_ = {best};
    const auto got = exchange(command("LoadBrain", {{"AssetProperties", Value(Dictionary{{"Build", Value("2B7")}})},
                                                    {"ClientOptions", Value(Dictionary{})}}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].get("IPCStatus")->stringValue(), "Callback");
    EXPECT_DOUBLE_EQ(got[0].get("CallbackStatus")->get("Progress")->realValue(), 0.5);
    EXPECT_EQ(got[1].get("IPCStatus")->stringValue(), "Complete");
}

// One asset in state 4 serves every request. Options missing from an adjust request give the same
// text as missing attributes. BrainIsLoadable reads UpdateAttributes from the top level of the
// request, and without them answers a bare error that carries no ErrorInfo.
TEST_F(RefreshCoreCommandTest, TheOtherCommandsAnswerAsTheLocatorDoes) {
    auto downloading = std::make_shared<FakeAsset>(3, 4);
    downloading->bytes_ = 1234;
    framework_->assets_ = {downloading};
    const Value properties(Dictionary{{"Build", Value("2B7")}});
    struct Case {
        Value request;
        const char *status;
        const char *text;  // the error's description, when an error
    } cases[] = {
        {command("CancelLoadBrain", {{"AssetProperties", properties}}), "Complete", nullptr},
        {command("CancelLoadBrain"), "Error", "No asset attributes in request"},
        {command("AdjustLoadBrainOptions", {{"AssetProperties", properties}, {"ClientOptions", Value(Dictionary{})}}),
         "Complete", nullptr},
        {command("AdjustLoadBrainOptions", {{"AssetProperties", properties}}), "Error", "No asset attributes in request"},
        {command("RequiredDiskSpace"), "Complete", nullptr},
        {command("PurgeBrains"), "Error", "Client does not have entitlement com.ovrin.private.mobile.zarezirarirude-tools"},
        {command("BrainIsLoadable"), "Error", nullptr},
        {Value(Dictionary{{"Command", Value("BrainIsLoadable")}, {"UpdateAttributes", properties}}), "Error",
         "Failed to load refresh core trust cache"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request.description());
        const auto got = exchange(c.request);
        // None of these commands streams callbacks, so one message is the whole answer.
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].get("IPCStatus")->stringValue(), c.status);
        if (std::string(c.status) == "Complete") continue;
        const Value *info = got[0].get("ErrorInfo");
        if (!c.text) {
            EXPECT_FALSE(info);
            continue;
        }
        ASSERT_TRUE(info);
        EXPECT_EQ(unmarshal_update_error(*info)->localizedDescription(), c.text);
    }
    // Two cancel requests were sent, but the one without attributes was turned away before it
    // reached the asset.
    EXPECT_EQ(downloading->cancelled_.load(), 1);
    // The table compares only the status of a completed command, so the number itself is checked
    // here: the asset's 1234 bytes come back under Results.
    const auto space = exchange(command("RequiredDiskSpace"));
    EXPECT_EQ(space[0].get("Results")->intValue(), 1234);
}

}  // namespace
