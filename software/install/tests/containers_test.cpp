// Containers as the installer sees them, over the container manager in
// memory: look-up or creation, making live (new, again, safe harbor, a
// demotion with its notification), purging, the queries across an app's
// containers, data-container values, and bundle containers with their
// bundle, metadata and cached SDK version.

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/notify/distributed.h"
#include "software/install/bp_bundle_container.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/tests/bundle_fixtures.h"

namespace {

using namespace software;
using software::testing::BundleTest;
using platform::Value;

// Runs the container classes against stub_, an in-memory container manager. Tests plant containers
// with addLive(class, identifier) or have the code make temporary ones, then compare what the
// wrappers answer with the stub's own records. Its counters show whether a call reached the
// manager, and settings such as removalError make it fail. The completion of a replacement waits
// for runCompletions(), so a test can look at the state in between. Classes are written as
// numbers: 1 and 5 hold app and VPN plug-in bundles, 2 and 4 the data of apps and extensions, 7
// groups.
class Containers : public BundleTest {
  protected:
    platform::log::MemorySink sink_;
};

TEST_F(Containers, LookUpOrCreate) {
    // Starts as true, so the check after the failed look-up proves that the call writes false and
    // does not leave the variable alone.
    bool created = true;
    Error error;
    EXPECT_FALSE(BPContainer::containerWithIdentifierOfContentClassCreateIfNeededCreatedError("com.x.a", 2, false, &created, &error));
    EXPECT_FALSE(created);
    EXPECT_EQ(error.domain(), kBPContainerManagerErrorDomain);
    // 21 in the manager's domain is how a missing container comes back when creation is not asked
    // for.
    EXPECT_EQ(error.code(), 21);
    // The same request with creation allowed gives a staged container; making it live is a
    // separate step.
    auto staged = BPContainer::containerWithIdentifierOfContentClassCreateIfNeededCreatedError("com.x.a", 2, true, &created, &error);
    ASSERT_TRUE(staged);
    EXPECT_TRUE(created);
    EXPECT_EQ(staged->status(), BPContainerStatusStaged);

    // An unknown class is an error of its own, not a missing container.
    Error unknown;
    EXPECT_FALSE(BPContainer::containerWithIdentifierOfContentClassCreateIfNeededCreatedError("com.x.a", 9, true, &created, &unknown));
    EXPECT_EQ(unknown.domain(), BPInstallerErrorDomain);
    EXPECT_EQ(unknown.code(), 4);
    EXPECT_TRUE(sink_.contains("Unknown HSMContainerContentClass: 9"));
    // The successful call above left true here, so the refused class must have reset it.
    EXPECT_FALSE(created);
}

TEST_F(Containers, AFreshTemporaryContainerAndListsOfAClass) {
    Error error;
    auto first = BPContainer::tempContainerWithIdentifierOfContentClassError<BPContainer>("com.x.a", 2, &error);
    // One already there is destroyed and asked for again.
    auto second = BPContainer::tempContainerWithIdentifierOfContentClassError<BPContainer>("com.x.a", 2, &error);
    ASSERT_TRUE(first && second);
    // Class and identifier are the same for both, so the uuid is what tells a new container from
    // the old one handed out again.
    EXPECT_NE(first->container()->uuid, second->container()->uuid);
    // The stub now reports an existing container even after it was destroyed. The call has to give
    // up with error 4 instead of destroying and asking for ever.
    stub_->temporaryAlwaysExists = true;
    EXPECT_FALSE(BPContainer::tempContainerWithIdentifierOfContentClassError<BPContainer>("com.x.a", 2, &error));
    EXPECT_EQ(error.code(), 4);
    EXPECT_NE(error.localizedDescription().find("Unable to get a fresh temporary container with class 2 for identifier com.x.a."),
              std::string::npos);

    // Two app containers and one VPN plug-in container: each list below must hold its own class
    // alone, and the apps come in the order they were added.
    stub_->addLive(1, "com.x.one");
    stub_->addLive(1, "com.x.two");
    stub_->addLive(5, "com.x.vpn");
    auto apps = BPBundleContainer::allAppBundleContainersWithError(&error);
    ASSERT_TRUE(apps);
    ASSERT_EQ(apps->size(), 2u);
    EXPECT_EQ((*apps)[0]->container()->identifier, "com.x.one");
    EXPECT_EQ(BPBundleContainer::allVPNPluginBundleContainersWithError(&error)->size(), 1u);
}

TEST_F(Containers, MakingLive) {
    Error error;
    auto c = BPContainer::tempContainerWithIdentifierOfContentClassError<BPContainer>("com.x.a", 2, &error);
    ASSERT_TRUE(c);
    // Without an existing container the only accepted reason is the one for a new container, so
    // reason 1 is refused. The replace counter still at 0 shows that this happens before the
    // manager is asked.
    EXPECT_FALSE(c->makeContainerLiveReplacingContainerReasonWithError(nullptr, 1, &error));
    EXPECT_NE(error.localizedDescription().find("Existing container was nil but replacement reason was not NewContainer; given 1"),
              std::string::npos);
    EXPECT_EQ(stub_->replaces, 0);
    ASSERT_TRUE(c->makeContainerLiveWithError(&error));
    EXPECT_EQ(c->status(), BPContainerStatusLive);
    EXPECT_EQ(stub_->replaces, 1);
    // Making a live container live again succeeds without another replacement. Its directory
    // structure is recreated instead, once in the whole test.
    ASSERT_TRUE(c->makeContainerLiveWithError(&error));
    EXPECT_EQ(stub_->replaces, 1);
    EXPECT_EQ(stub_->structureRecreations, 1);

    // A safe-harbor container loses its mark.
    auto harbor = stub_->addLive(2, "com.x.harbor");
    // The key in the info dictionary is what makes a live container report the safe-harbor status.
    harbor->info = Value::Dictionary{{kBPSafeHarborInfoKey, Value(true)}};
    auto wrapped = BPContainer::containerWithIdentifierOfContentClassCreateIfNeededCreatedError("com.x.harbor", 2, false, nullptr, &error);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->status(), BPContainerStatusSafeHarbor);
    ASSERT_TRUE(wrapped->makeContainerLiveWithError(&error));
    EXPECT_EQ(wrapped->status(), BPContainerStatusLive);
    // Read from the stub's record and not from the wrapper, so the mark is gone in the manager
    // too.
    EXPECT_FALSE(harbor->info->count(kBPSafeHarborInfoKey));
}

TEST_F(Containers, ADemotionPostsItsNotificationOnceTheOldContainerIsRemoved) {
    // Guards seen, which the observer fills on its own queue while the test reads it.
    std::mutex m;
    std::condition_variable cv;
    std::vector<Value> seen;
    auto queue = platform::dispatch::Queue::createSerial("demotion-observer");
    auto &center = platform::notify::DistributedCenter::defaultCenter();
    // The block holds references to m, cv and seen, so the observer must be removed before they go
    // out of scope.
    const auto token = center.addObserver(kBPDemotionCompleteNotificationName, queue, [&](const auto &n) {
        std::lock_guard l(m);
        seen.push_back(n.userInfo);
        cv.notify_all();
    });
    ASSERT_NE(token, 0u);
    // The rounds build on each other: seen grows from 0 to 1 in the first and from 1 to 2 in the
    // second.
    for (const bool removalFails : {false, true}) {
        SCOPED_TRACE(removalFails);
        stub_->removalError = removalFails ? std::optional<Error>(Error::make("D", 1, "busy")) : std::nullopt;
        const std::string id = removalFails ? "com.x.b" : "com.x.a";
        stub_->addLive(1, id);
        Error error;
        auto old = BPBundleContainer::appBundleContainerWithIdentifierCreateIfNeededCreatedError(id, false, nullptr, &error);
        auto fresh = BPBundleContainer::tempAppBundleContainerWithIdentifierError(id, &error);
        ASSERT_TRUE(old && fresh);
        // Reason 1 with an old app container is the demotion. The call succeeds in both rounds, so
        // a removal that fails later does not undo or fail the replacement.
        ASSERT_TRUE(fresh->makeContainerLiveReplacingContainerReasonWithError(old, 1, &error)) << error.description();
        {
            // Held for this block alone; the observer needs the same lock to store what
            // runCompletions() sets off.
            std::lock_guard l(m);
            EXPECT_EQ(seen.size(), removalFails ? 1u : 0u);  // not before the removal finished
        }
        stub_->runCompletions();
        std::unique_lock l(m);
        // Delivery happens on another queue, hence the wait. The count is tested before waiting as
        // well, so a notification that has already arrived is not missed.
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return seen.size() == (removalFails ? 2u : 1u); }));
        EXPECT_EQ(seen.back().get("CFBundleIdentifier")->stringValue(), id);
        // The notification is posted after a failed removal too, and this flag tells the observer
        // which of the two it was.
        EXPECT_EQ(seen.back().get(kBPDemotionCompleteErrorOccurredKey)->boolValue(), removalFails);
    }
    // A new container (reason 3) or a data container posts nothing.
    Error error;
    auto data = BPContainer::tempContainerWithIdentifierOfContentClassError<BPContainer>("com.x.c", 2, &error);
    auto existing = BPContainer::wrap<BPContainer>(stub_->addLive(2, "com.x.c"));
    // Same reason 1 as a demotion, but between two data containers, so class decides here and not
    // the reason.
    ASSERT_TRUE(data->makeContainerLiveReplacingContainerReasonWithError(existing, 1, &error));
    auto app = BPBundleContainer::tempAppBundleContainerWithIdentifierError("com.x.d", &error);
    ASSERT_TRUE(app->makeContainerLiveWithError(&error));
    stub_->runCompletions();
    // A later demotion is still seen after them, so nothing was posted for them.
    stub_->removalError.reset();
    stub_->addLive(1, "com.x.e");
    auto oldE = BPBundleContainer::appBundleContainerWithIdentifierCreateIfNeededCreatedError("com.x.e", false, nullptr, &error);
    auto freshE = BPBundleContainer::tempAppBundleContainerWithIdentifierError("com.x.e", &error);
    ASSERT_TRUE(freshE->makeContainerLiveReplacingContainerReasonWithError(oldE, 1, &error));
    stub_->runCompletions();
    std::unique_lock l(m);
    // Two from the loop and this one make three. Had com.x.c or com.x.d posted something, it would
    // have come earlier on the serial queue, and the third entry would not be com.x.e.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return seen.size() == 3u; }));
    EXPECT_EQ(seen.back().get("CFBundleIdentifier")->stringValue(), "com.x.e");
    // Released first, so that a block still running could take the lock and finish.
    l.unlock();
    center.removeObserver(token);
}

TEST_F(Containers, PurgingABundleContainerFails) {
    stub_->addLive(1, "com.x.a");
    Error error;
    auto c = BPBundleContainer::appBundleContainerWithIdentifierCreateIfNeededCreatedError("com.x.a", false, nullptr, &error);
    ASSERT_TRUE(c);
    // The number in the message is the container's class. The data container below has the same
    // identifier and is purged, so the class alone decides.
    EXPECT_FALSE(c->purgeContentWithError(&error));
    EXPECT_NE(error.localizedDescription().find("Container (1) for identifier com.x.a is not a data container."), std::string::npos);
    auto data = BPContainer::wrap<BPDataContainer>(stub_->addLive(2, "com.x.a"));
    EXPECT_TRUE(data->purgeContentWithError(&error));
}

TEST_F(Containers, AllContainersOfAnIdentifier) {
    Error error;
    // Requiring a bundle without asking for any kind of container gives an empty list, not a
    // failure, and the manager is not asked.
    auto none = BPContainer::allContainersForIdentifierOptionsError("com.x.a", BPContainerOptionRequireBundle, &error);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(stub_->lookups, 0);
    // Once bundle containers are asked for and required, a missing one is an error, 26, instead of
    // an empty list.
    EXPECT_FALSE(BPContainer::allContainersForIdentifierOptionsError(
        "com.x.a", BPContainerOptionBundle | BPContainerOptionRequireBundle, &error));
    EXPECT_EQ(error.code(), 26);

    // An app with an extension; both name one group.
    auto live = stub_->addLive(1, "com.x.app");
    // The app lies inside the live container's directory. That is how the query, given com.x.app
    // alone, gets to the extension and its class 4 container.
    const std::string app = writeBundle(*live->url, "App", {{"CFBundleIdentifier", Value("com.x.app")}});
    writeBundle(app + "/PlugIns", "Ext", {{"CFBundleIdentifier", Value("com.x.app.ext")}}, "appex");
    stub_->addLive(2, "com.x.app");
    stub_->addLive(4, "com.x.app.ext");
    stub_->addLive(7, "group.shared");
    stub_->groups["com.x.app"] = {Value("group.shared")};
    stub_->groups["com.x.app.ext"] = {Value("group.shared")};
    writeFacts({{"ProductVersion", Value("4.3")}});
    auto all = BPContainer::allContainersForIdentifierOptionsError(
        "com.x.app", BPContainerOptionBundle | BPContainerOptionData | BPContainerOptionGroup, &error);
    ASSERT_TRUE(all) << error.description();
    std::vector<uint64_t> classes;
    for (const auto &c : *all) classes.push_back(c->contentClass());
    // Bundle, app data, extension data, then groups. group.shared is named by both the app and the
    // extension but appears once.
    EXPECT_EQ(classes, (std::vector<uint64_t>{1, 2, 4, 7}));
}

TEST_F(Containers, DataContainerValues) {
    auto raw = stub_->addLive(2, "com.x.a");
    auto data = BPContainer::wrap<BPDataContainer>(raw);
    const int reads = 0;
    (void)reads;
    // Nothing has been stored yet, so 3 is the value for a container without an entry.
    EXPECT_EQ(data->contentProtectionClass(), 3);
    EXPECT_EQ(data->contentProtectionClass(), 3);  // read again: nothing stored
    data->setContentProtectionClass(4);
    EXPECT_EQ(data->contentProtectionClass(), 4);
    // The setter writes through to the manager's record; the wrapper does not merely remember the
    // value.
    EXPECT_EQ(raw->info->at(kBPContentProtectionClassInfoKey).intValue(), 4);

    auto plugin = BPContainer::wrap<BPPluginDataContainer>(stub_->addLive(4, "com.x.a.ext"));
    // Without a stored parent the answer is an empty optional, not an empty string.
    EXPECT_FALSE(plugin->parentBundleID());
    plugin->setParentBundleID(std::string("com.x.a"));
    EXPECT_EQ(plugin->parentBundleID(), "com.x.a");
}

TEST_F(Containers, BundleContainers) {
    // A live container without an app is answered without a bundle.
    stub_->addLive(1, "com.x.empty");
    Error error;
    auto empty = BPBundleContainer::appBundleContainerWithIdentifierCreateIfNeededCreatedError("com.x.empty", false, nullptr, &error);
    ASSERT_TRUE(empty);
    // The container itself is still returned; the missing app shows as a null bundle and a line in
    // the log.
    EXPECT_FALSE(empty->bundle());
    EXPECT_TRUE(sink_.contains("Failed to find executable bundle in container"));

    // A staged container has no bundle even with one inside.
    auto staged = BPBundleContainer::tempAppBundleContainerWithIdentifierError("com.x.App", &error);
    ASSERT_TRUE(staged);
    EXPECT_FALSE(staged->bundle());

    // Metadata: an empty record until saved; garbage answers 130 and holds nothing.
    auto metadata = staged->bundleMetadataWithError(&error);
    ASSERT_TRUE(metadata);
    EXPECT_TRUE(metadata->isEqual(BPBundleMetadata()));
    // Changes the record the container holds, which is why the save below takes no metadata
    // argument.
    metadata->setInstallBuildVersion("1A100");
    ASSERT_TRUE(staged->saveBundleMetadataWithError(&error)) << error.description();
    EXPECT_TRUE(std::filesystem::exists(*staged->containerURL() + "/" + kBPBundleMetadataFileName));

    // Capture and make live: the bundle's URL follows the container.
    const std::string unpacked = writeBundle(root_.path() + "/staging", "App", {});
    auto bundle = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(unpacked, &error);
    // Moves the bundle from the staging directory into the container. The caller's bundle object
    // is updated in place, so its URL already points to the new location.
    ASSERT_TRUE(staged->captureBundleByMovingWithError(bundle, &error)) << error.description();
    EXPECT_EQ(bundle->bundleURL(), *staged->containerURL() + "/App.app");
    ASSERT_TRUE(staged->makeContainerLiveWithError(&error));
    // The container's URL is asked for again after going live, so the two must agree even if the
    // directory has moved.
    EXPECT_EQ(bundle->bundleURL(), *staged->containerURL() + "/App.app");
    EXPECT_TRUE(std::filesystem::exists(bundle->executableURL()));
    EXPECT_EQ(bundle->bundleContainer(), staged);

    // Reopened from the manager, the bundle and its metadata are found.
    auto again = BPBundleContainer::appBundleContainerWithIdentifierCreateIfNeededCreatedError("com.x.App", false, nullptr, &error);
    ASSERT_TRUE(again && again->bundle());
    // Written while the container was staged and read through another wrapper once it is live, so
    // the file went along with the container.
    EXPECT_EQ(again->bundleMetadataWithError(&error)->installBuildVersion(), "1A100");

    // The SDK version: a value is cached; 0 is asked again.
    EXPECT_EQ(again->bundleMaxLinkedSDKVersion(), 0x00040200u);
    EXPECT_EQ(again->container()->info->at(kBPBundleMaxLinkedSDKVersionInfoKey).uintValue(), 0x00040200u);
    corvel::testing::MachOSlice unversioned;
    unversioned.sdkVersion.reset();
    // Replaces the executable with one that has no SDK version. Reading the file again would now
    // give 0, so the unchanged answer must come from the stored value.
    ASSERT_TRUE(corvel::testing::writeBytes(bundle->executableURL(), corvel::testing::machOSlice(unversioned)));
    EXPECT_EQ(again->bundleMaxLinkedSDKVersion(), 0x00040200u);  // the cache answers
    // A null value removes the entry. The container is then opened anew, so the next question has
    // to go to the executable.
    ASSERT_TRUE(stub_->setInfoValue(*again->container(), kBPBundleMaxLinkedSDKVersionInfoKey, nullptr, &error));
    auto uncached = BPBundleContainer::appBundleContainerWithIdentifierCreateIfNeededCreatedError("com.x.App", false, nullptr, &error);
    const int writes = stub_->infoWrites;
    EXPECT_EQ(uncached->bundleMaxLinkedSDKVersion(), 0u);
    EXPECT_EQ(stub_->infoWrites, writes);  // 0 is not cached

    std::ofstream(*again->containerURL() + "/" + kBPBundleMetadataFileName) << "garbage";
    // Opened anew because the wrapper in again has already read the good metadata.
    auto third = BPBundleContainer::appBundleContainerWithIdentifierCreateIfNeededCreatedError("com.x.App", false, nullptr, &error);
    EXPECT_FALSE(third->bundleMetadataWithError(&error));
    EXPECT_EQ(error.code(), 130);
    EXPECT_FALSE(third->bundleMetadata());

    // Store metadata for an app without a container: 21 and no file.
    EXPECT_FALSE(BPBundleContainer::updateMelistoMetadataForAppWithIdentifierPlistDataError("com.x.none", {1, 2}, &error));
    EXPECT_EQ(error.code(), 21);
    // The two bytes are no property list, and the call still writes the file.
    ASSERT_TRUE(BPBundleContainer::updateMelistoMetadataForAppWithIdentifierPlistDataError("com.x.App", {1, 2}, &error));
    EXPECT_TRUE(std::filesystem::exists(*again->containerURL() + "/" + kBPMelistoMetadataFileName));
}

}  // namespace
