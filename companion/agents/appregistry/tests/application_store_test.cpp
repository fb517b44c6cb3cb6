// The application store over a registry served in process: records built
// from test bundles, batches recorded for registry changes, a new database
// reported as a reset, the full list.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "companion/agents/appregistry/tar_application_store.h"
#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/bundle/bundle.h"
#include "platform/value/plist.h"
#include "tests/support/app_bundles.h"
#include "tests/support/test_support.h"

namespace companion {
namespace {

namespace reg = platform::appregistry;
using corvel::testing::waitUntil;
using platform::Value;

// Writes down the store's reports in order of arrival. The mutex lets a test poll get() while
// reports come in on another thread, and get() returns a copy so that nothing is read outside the
// lock.
struct StoreRecorder : TARApplicationStoreObserver {
    std::mutex mutex;
    std::vector<std::string> heard;
    void applicationStoreDidChange(const std::shared_ptr<TARApplicationStore> &) override {
        std::lock_guard lock(mutex);
        heard.push_back("change");
    }
    void applicationStoreDidReset(const std::shared_ptr<TARApplicationStore> &) override {
        std::lock_guard lock(mutex);
        heard.push_back("reset");
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return heard;
    }
};

// Reduces a batch to comparable text: a deletion is the identifier with a leading minus, as in
// "-com.example.kept", and other kinds of change are the bare identifier.
std::vector<std::string> idsOf(const TARChanges &changes) {
    std::vector<std::string> out;
    for (const auto &c : changes)
        out.push_back((c->changeType() == platform::companionsync::SYChangeTypeDelete ? "-" : "") + c->objectIdentifier());
    return out;
}

// Serves the registry inside the test process on a temporary root. The store is not started here,
// because some tests install apps first and one needs no store at all.
class TARApplicationStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The policy is keyed by the path of the running program, so the test binary looks up its
        // own path and grants itself the install entitlement.
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{self, {{reg::kInstallEntitlement, Value(true)}}}}));
        auto listener = platform::ipc::Listener::create(reg::kServiceName,
                                                        platform::dispatch::Queue::createSerial("test.registry"));
        ASSERT_TRUE(listener);
        server_ = reg::AppRegistryServer::createWithListener(listener);
        ASSERT_TRUE(server_);
    }
    // GoogleTest runs this even after a fatal failure in SetUp, when either pointer may still be
    // null. The store stops observing before the server it listens to is cancelled.
    void TearDown() override {
        if (store_) store_->stopObserving();
        if (server_) server_->cancel();
    }
    // Installs a bundle written under the root.
    reg::ApplicationRecord install(const corvel::testing::TestAppBundle &bundle,
                                   const std::string &type = reg::kBundleTypeUser, const std::string &vendor = "",
                                   const std::string &item = "") {
        // EXPECT and not ASSERT, as a fatal assertion can only be used in a function that returns
        // void.
        EXPECT_TRUE(corvel::testing::writeAppBundle(bundle));
        auto record = reg::applicationRecordForBundleFolder(bundle.folder, type);
        EXPECT_TRUE(record);
        if (!record) return {};
        record->vendorName = vendor;
        record->itemName = item;
        EXPECT_TRUE(reg::installApplication(*record));
        // Returns the record as the registry now holds it, not the one built from the folder, so
        // that tests can compare values such as its sequence number.
        return *reg::applicationForBundleID(record->bundleID);
    }
    std::vector<TARWorkspaceChangeLogEntry> entries() {
        std::vector<TARWorkspaceChangeLogEntry> out;
        // The log's entries may only be read on its own queue. Going through that queue also waits
        // for batches already handed to it, so a batch recorded just before is in the copy.
        store_->changeLog()->performClientWorkWithBlock([&] { out = store_->changeLog()->entries(); });
        return out;
    }
    void startStore() {
        store_ = TARApplicationStore::init();
        recorder_ = std::make_shared<StoreRecorder>();
        // Registered before observing starts, so that the first report is not missed.
        store_->addObserver(recorder_);
        ASSERT_TRUE(store_->startObserving());
    }

    // Declared first and therefore destroyed last: the temporary root outlives the server and the
    // store.
    corvel::testing::TempRoot root_;
    std::shared_ptr<reg::AppRegistryServer> server_;
    std::shared_ptr<TARApplicationStore> store_;
    std::shared_ptr<StoreRecorder> recorder_;
};

TEST_F(TARApplicationStoreTest, ARecordCarriesTheSyncedKeysLocalizationsWithValuesAndTheStoreNames) {
    auto bundle = corvel::testing::simpleAppBundle("com.example.road", "Road");
    bundle.info["CFBundleExecutable"] = "Road";  // not synced
    bundle.info["CFBundleURLTypes"] = Value(Value::Array{Value("road")});
    // Holds no synced key, so "de" must yield no localization at all; "fr" below must keep its
    // display name and lose "Other".
    bundle.localized["de"] = {{"NSSomethingUsageDescription", Value("nein")}};
    bundle.localized["fr"] = {{"CFBundleDisplayName", Value("Route")}, {"Other", Value("x")}};
    auto record = install(bundle, reg::kBundleTypeUser, "Example Vendor");
    // Set on the local copy only. The wrapper is built from the record passed in, so the registry
    // need not know these values.
    record.tags = {"t1"};
    record.isRestricted = true;

    auto wrapper = TARPBApplicationWrapperForAppRecord(record);
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(wrapper->syncId(), "com.example.road");
    auto sparse = platform::plist::parse(wrapper->sparsePlistData());
    ASSERT_TRUE(sparse && sparse->isDictionary());
    std::vector<std::string> keys;
    for (const auto &[k, v] : *sparse->asDictionary()) keys.push_back(k);
    // The three version and name keys and the identifier come from the simple bundle, the URL
    // types from above. CFBundleExecutable is missing because it is not synced.
    EXPECT_EQ(keys, (std::vector<std::string>{"CFBundleIdentifier", "CFBundleName", "CFBundleShortVersionString",
                                              "CFBundleURLTypes", "CFBundleVersion"}));
    ASSERT_EQ(wrapper->infoPlistLocalizationsCount(), 1u);
    const auto &fr = *wrapper->infoPlistLocalizationsAtIndex(0);
    EXPECT_EQ(fr.localization(), "fr");
    EXPECT_EQ(fr.keys(), std::vector<std::string>{"CFBundleDisplayName"});
    EXPECT_EQ(fr.localizedValues(), std::vector<std::string>{"Route"});
    // A vendor without an item name.
    EXPECT_EQ(wrapper->melistoPlistKeys(), std::vector<std::string>{"artistName"});
    EXPECT_EQ(wrapper->melistoPlistValues(), std::vector<std::string>{"Example Vendor"});
    EXPECT_EQ(wrapper->sequenceNumber(), record.sequenceNumber);
    EXPECT_EQ(wrapper->vantrelBundleType(), reg::kBundleTypeUser);
    ASSERT_TRUE(wrapper->hasAppState());
    EXPECT_TRUE(wrapper->appState()->hasIsRestricted() && wrapper->appState()->isRestricted());
    // The flag is present although it is false, so the receiver can tell "not removed" from "not
    // stated".
    EXPECT_TRUE(wrapper->appState()->hasIsRemovedSystemApp() && !wrapper->appState()->isRemovedSystemApp());
    EXPECT_EQ(wrapper->appTags(), std::vector<std::string>{"t1"});
    EXPECT_FALSE(wrapper->hasVersion());
    EXPECT_FALSE(wrapper->hasGlance());

    // Neither name: both lists empty. No identifier, or no bundle: no record.
    record.vendorName.clear();
    EXPECT_TRUE(TARPBApplicationWrapperForAppRecord(record)->melistoPlistKeys().empty());
    // Written once complete and then again without its identifier, so the folder is a bundle that
    // exists and lacks only that key.
    auto anonymous = corvel::testing::simpleAppBundle("com.example.anonymous", "Anonymous");
    ASSERT_TRUE(corvel::testing::writeAppBundle(anonymous));
    anonymous.info.erase("CFBundleIdentifier");
    ASSERT_TRUE(corvel::testing::writeAppBundle(anonymous));
    // Still carries the bundle identifier of the first app, which shows that the identifier has to
    // be in the bundle itself.
    reg::ApplicationRecord unnamed = record;
    unnamed.bundleFolder = anonymous.folder;
    EXPECT_FALSE(TARPBApplicationWrapperForAppRecord(unnamed));
    unnamed.bundleFolder = "/Applications/Gone.app";
    EXPECT_FALSE(TARPBApplicationWrapperForAppRecord(unnamed));
    unnamed.bundleFolder = "";
    EXPECT_FALSE(TARPBApplicationWrapperForAppRecord(unnamed));
}

TEST_F(TARApplicationStoreTest, TheFullListLeavesOutInternalAndUnopenableAppsAtTheCurrentAnchor) {
    startStore();
    auto all = store_->allItems();
    // With no apps the list is present and empty, which must not be confused with the missing list
    // of a truncated answer.
    ASSERT_TRUE(all.changes());
    EXPECT_TRUE(all.changes()->empty());
    EXPECT_FALSE(all.isTruncated());

    install(corvel::testing::simpleAppBundle("com.example.a", "A"));
    install(corvel::testing::simpleAppBundle("com.example.internal", "Internal"), reg::kBundleTypeInternal);
    install(corvel::testing::simpleAppBundle("com.example.b", "B"));
    install(corvel::testing::simpleAppBundle("com.example.gone", "Gone"));
    // Removes the files but leaves the registration, so the registry still names an app whose
    // bundle cannot be opened.
    std::filesystem::remove_all(root_.resolve("/Applications/Gone.app"));
    all = store_->allItems();
    auto knowledge = reg::knowledgeState();
    ASSERT_TRUE(knowledge);
    // Four apps are registered and two are listed: the internal one is left out by its type, the
    // removed one because its bundle is gone.
    EXPECT_EQ(idsOf(*all.changes()), (std::vector<std::string>{"com.example.a", "com.example.b"}));
    // The full list is tagged with the registry's current state and sub-sequence number 0, the
    // same form in which a persisted anchor is read back.
    EXPECT_EQ(all.anchor(), TARWorkspaceChangeLogAnchor(knowledge->uuid, knowledge->sequenceNumber, 0));
    EXPECT_FALSE(all.isTruncated());
    EXPECT_EQ(store_->lsAnchor(), std::make_pair(std::optional(knowledge->uuid), knowledge->sequenceNumber));
}

TEST_F(TARApplicationStoreTest, RegistryChangesBecomeBatchesAndANewDatabaseAReset) {
    // Installed before the store observes, so this install must leave no batch; the first mention
    // of the app comes from the restriction below.
    auto kept = install(corvel::testing::simpleAppBundle("com.example.kept", "Kept"));
    startStore();
    install(corvel::testing::simpleAppBundle("com.example.internal", "Internal"), reg::kBundleTypeInternal);
    install(corvel::testing::simpleAppBundle("com.example.new", "New"));
    ASSERT_TRUE(reg::setApplicationState("com.example.new", {.isValid = false}));  // left out: not valid
    ASSERT_TRUE(reg::setApplicationState("com.example.kept", {.isRestricted = true}));
    // Registry reports arrive asynchronously, so the test waits for one per step: two installs and
    // two state changes.
    ASSERT_TRUE(waitUntil([&] { return recorder_->get().size() == 4; }));
    EXPECT_EQ(recorder_->get(), std::vector<std::string>(4, "change"));

    // Two removals given at once are one batch.
    store_->applicationsDidUninstall({kept, *reg::applicationForBundleID("com.example.new")});
    auto log = entries();
    ASSERT_EQ(log.size(), 5u);
    std::vector<std::vector<std::string>> batches;
    for (const auto &e : log) batches.push_back(idsOf(e.changes()));
    // The internal app and the app that is no longer valid each leave an empty batch: the
    // identifiers are filtered out, but the change is still recorded with its anchor.
    EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{
                           {}, {"com.example.new"}, {}, {"com.example.kept"}, {"-com.example.kept", "-com.example.new"}}));
    auto knowledge = reg::knowledgeState();
    // The newest batch carries the registry's current state, so a sync that ends there can store
    // it as its anchor.
    EXPECT_EQ(log.back().anchor().sequenceNumber(), knowledge->sequenceNumber);
    EXPECT_EQ(log.back().anchor().UUID(), knowledge->uuid);

    // A rebuild: a new knowledge UUID, reported as a reset.
    ASSERT_TRUE(reg::rebuildRegistry());
    // Four earlier changes and the report for the removals make five, so the reset is the sixth,
    // at index 5.
    ASSERT_TRUE(waitUntil([&] { return recorder_->get().size() == 6; }));
    EXPECT_EQ(recorder_->get().at(5), "reset");
    EXPECT_EQ(store_->lsUUID(), reg::knowledgeState()->uuid);
}

}  // namespace
}  // namespace companion

namespace companion {
namespace {

// Once a listing has been kept, an app whose bundle then changes on disk,
// with no install, is listed as it is now.
TEST_F(TARApplicationStoreTest, AnAppChangedInPlaceIsListedAsItIsNow) {
    startStore();
    auto bundle = corvel::testing::simpleAppBundle("com.example.road", "Road");
    bundle.localized["fr"] = {{"CFBundleDisplayName", Value("Route")}};
    install(bundle);
    // Takes a fresh listing and returns its only app, or null when there is not exactly one, so
    // that callers can assert before they dereference.
    auto listed = [&] {
        auto all = store_->allItems();
        EXPECT_TRUE(all.changes() && all.changes()->size() == 1u);
        return all.changes() && all.changes()->size() == 1u
                   ? std::dynamic_pointer_cast<TARPBApplicationWrapper>(all.changes()->front())
                   : nullptr;
    };
    // An unreadable plist or a missing key gives an empty string, which fails the comparison
    // instead of crashing the test.
    auto version = [](const TARPBApplicationWrapper &w) {
        auto sparse = platform::plist::parse(w.sparsePlistData());
        const Value *v = sparse ? sparse->get("CFBundleVersion") : nullptr;
        return v ? v->stringValue() : std::string();
    };
    // at(0) throws when a localization has no value, so a malformed record fails the test at once.
    auto localized = [](const TARPBApplicationWrapper &w) {
        std::vector<std::string> out;
        for (const auto &info : w.infoPlistLocalizations())
            out.push_back(info->localization() + "=" + info->localizedValues().at(0));
        return out;
    };
    // Listed until the bundle read is kept: its files are old enough to vouch for it.
    const std::string folder = root_.resolve(bundle.folder);
    ASSERT_TRUE(waitUntil([&] {
        // Getting the same object before and after a listing shows that the read is being reused.
        // Without this wait the check below could pass merely because nothing had been kept yet.
        auto before = platform::bundle::Bundle::bundleWithPathCurrent(folder);
        listed();
        return before && before == platform::bundle::Bundle::bundleWithPathCurrent(folder);
    }));
    auto first = listed();
    ASSERT_TRUE(first);
    EXPECT_EQ(version(*first), "1");
    EXPECT_EQ(localized(*first), std::vector<std::string>{"fr=Route"});

    bundle.info["CFBundleVersion"] = "2";
    bundle.localized["fr"] = {{"CFBundleDisplayName", Value("Rue")}};
    bundle.localized["de"] = {{"CFBundleDisplayName", Value("Weg")}};
    // Rewrites the files in place without telling the registry. A listing built from the kept read
    // would still show version 1 and only "Route".
    ASSERT_TRUE(corvel::testing::writeAppBundle(bundle));
    auto now = listed();
    ASSERT_TRUE(now);
    EXPECT_EQ(version(*now), "2");
    // The new "de" localization has to appear as well, so changed and added files are both picked
    // up.
    EXPECT_EQ(localized(*now), (std::vector<std::string>{"de=Weg", "fr=Rue"}));

    // Here too the app stays registered; only its folder goes, and the kept read must not keep it
    // in the list.
    std::filesystem::remove_all(folder);
    auto all = store_->allItems();
    ASSERT_TRUE(all.changes());
    EXPECT_TRUE(all.changes()->empty());
}

}  // namespace
}  // namespace companion
