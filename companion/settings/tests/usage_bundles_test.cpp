// Usage bundles loaded from their folders as signed code, their records, and
// the phone's purge request, with the test bundles of usage_bundle_plugin.cpp.

#include <gtest/gtest.h>

#include "companion/settings/tests/settings_test_support.h"
#include "companion/settings/tss_keyed_archiver_util.h"
#include "companion/settings/tss_usage_bundle.h"
#include "platform/archive/error_object.h"
#include "platform/log/log.h"

using namespace companion;
using namespace platform;
using namespace settings_testing;
using corvel::testing::waitUntil;

namespace {

// Each case starts from its own temporary data root, filled by SetUp before a server exists. The
// case then calls start() for a server that finds its bundles there, and purge() to send it a
// request as the phone would and read the answer caught by the recording relay. The relay and the
// root are shared by the helpers, while the server is local to the case, so a case can build
// several over the same folders.
class UsageBundlesTest : public ::testing::Test {
  protected:
    // The anchor goes in first, so the test signer's chain has a root on this data root when the
    // server checks a bundle. installUsageBundle returns an empty path on failure, which is why
    // each result is tested for emptiness, and a failed ASSERT here keeps the case's body from
    // running.
    void SetUp() override {
        ASSERT_TRUE(installCodeSigningAnchor());
        ASSERT_FALSE(installUsageBundle(root, kTSSUsageBundlesDirectory, "Alpha", USAGE_BUNDLE_ALPHA_PATH,
                                        "AlphaUsageBundle").empty());
        ASSERT_FALSE(installUsageBundle(root, kTSSUsageBundlesDirectory, "Beta", USAGE_BUNDLE_BETA_PATH,
                                        "BetaUsageBundle").empty());
        // Unsigned code never loads; neither does a bundle by another extension.
        ASSERT_FALSE(installUsageBundle(root, kTSSUsageBundlesDirectory, "Rogue", USAGE_BUNDLE_ROGUE_PATH,
                                        "RogueUsageBundle", false).empty());
        // This is Beta's code, properly signed, so the upper-case extension is the only thing that
        // can keep it out.
        ASSERT_FALSE(installUsageBundle(root, kTSSUsageBundlesDirectory, "Shout", USAGE_BUNDLE_BETA_PATH,
                                        "BetaUsageBundle", true, "BUNDLE").empty());
        // A plain file among the bundle folders: the loader has to pass over it and go on.
        ASSERT_TRUE(plist::writeFileAtomically(root.resolve(kTSSUsageBundlesDirectory) + "/notes.plist",
                                               Value::dictionary(), plist::Format::Xml));
        // The same identifier as Alpha, in the internal folder, which comes second.
        ASSERT_FALSE(installUsageBundle(root, kTSSInternalUsageBundlesDirectory, "Twin", USAGE_BUNDLE_TWIN_PATH,
                                        "TwinUsageBundle").empty());
    }

    // The facts are written before the server is created, so the build kind is already in place
    // whenever it is looked up. A later call replaces the file, which lets one case try both
    // kinds. EXPECT is used because ASSERT cannot return from a function with a result.
    std::shared_ptr<TSSQuibServer> start(bool internalBuild) {
        EXPECT_TRUE(writeFacts(root, {{"InternalBuild", Value(internalBuild)}}));
        TSSDevicePort device;
        // The lookup knows Beta alone, so a record for any other bundle has to get its name
        // elsewhere.
        device.localizedNameForIdentifier = [](const std::string &identifier) -> std::optional<std::string> {
            if (identifier == "com.ovrin.test.beta") return "Beta App";
            return std::nullopt;
        };
        auto options = testServerOptions(relay, device);
        return TSSQuibServer::create(options);
    }

    // Gives the runtime class names, in the order of the instances, not the bundle identifiers:
    // Alpha and Twin share an identifier and differ only by class.
    static std::vector<std::string> identifiers(const std::vector<runtime::Id> &instances) {
        std::vector<std::string> out;
        for (const auto &i : instances) out.push_back(i->objectClass()->name());
        return out;
    }

    // The purge answer for the identifier, read back.
    std::optional<TSSUsagePurgeBundleRespMsg> purge(const std::shared_ptr<TSSQuibServer> &server,
                                                    const std::optional<std::string> &identifier) {
        TSSUsagePurgeBundleReqMsg request;
        request.setBundleIdentifier(identifier);
        // The count is taken before delivery, since the answer may be recorded before deliver()
        // returns.
        const size_t before = relay->count();
        deliver(server, *relay, incoming(3, request.data(), "purge-1"));
        // The handler may pass the purge to another queue, so the answer is waited for. A timeout
        // gives nullopt, which callers must assert on before using the result.
        if (!waitUntil([&] { return relay->count() == before + 1; })) return std::nullopt;
        auto sent = relay->last();
        // Type 3 carries the request and type 4 its answer, which must also be marked as a
        // response.
        EXPECT_EQ(sent.type, 4);
        EXPECT_TRUE(sent.isResponse);
        EXPECT_FALSE(sent.options.at(RLYSendMessageOptionBypassPairenKey).boolValue());
        TSSUsagePurgeBundleRespMsg response;
        EXPECT_TRUE(response.readFromData(sent.data));
        return response;
    }

    // Declared before the relay, so it is destroyed after it, and after the server held by the
    // case's body.
    corvel::testing::TempRoot root;
    std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
};

// Both rounds run over the same folders, with only the InternalBuild fact changed: false gives two
// classes, true adds Twin from the internal folder.
TEST_F(UsageBundlesTest, OnlySignedBundlesLoadAndTheInternalFolderOnlyOnInternalBuilds) {
    struct Case {
        bool internalBuild;
        // A multiset ignores order but still counts duplicates, so a class loaded twice fails the
        // comparison.
        std::multiset<std::string> classes;
    };
    for (const Case &c : {Case{false, {"AlphaUsageBundle", "BetaUsageBundle"}},
                          Case{true, {"AlphaUsageBundle", "BetaUsageBundle", "TwinUsageBundle"}}}) {
        // A new sink for each round, made before the server, keeps the counts below to this
        // round's messages.
        log::MemorySink sink;
        auto server = start(c.internalBuild);
        ASSERT_TRUE(server);
        const auto loaded = identifiers(server->allUsageBundleClasses());
        EXPECT_EQ(std::multiset<std::string>(loaded.begin(), loaded.end()), c.classes) << c.internalBuild;
        // The system folder's bundles come first.
        if (c.internalBuild) {
            // Only Twin's place is checked: the order of Alpha and Beta within their folder is
            // left open.
            EXPECT_EQ(loaded.back(), "TwinUsageBundle");
        }
        // The log names paths without the temporary root. These two lines show that the entries
        // were tried, and the class list above that nothing came of them.
        EXPECT_TRUE(sink.contains("Loading usage bundle at path: (/System/Library/UsageBundles/notes.plist)"));
        EXPECT_TRUE(sink.contains("Loading usage bundle at path: (/System/Library/UsageBundles/Shout.BUNDLE)"));
        EXPECT_TRUE(sink.contains("Usage bundle (/System/Library/UsageBundles/Rogue.bundle) is not validly signed"));
        // A class that had registered itself would be found by name, so null shows that the
        // unsigned code's registration never ran, not merely that its instance was dropped.
        EXPECT_EQ(runtime::classFromString("RogueUsageBundle"), nullptr);
        // Loaded once: a second call takes the same instances.
        const size_t made = sink.count("Initialized class");
        EXPECT_EQ(made, c.classes.size());
        // Building the records must use the instances already made: on an internal build the count
        // stays at three.
        server->populateUsageBundles();
        EXPECT_EQ(server->allUsageBundleClasses().front(), server->allUsageBundleClasses().front());
        EXPECT_EQ(sink.count("Initialized class"), made);
    }
}

TEST_F(UsageBundlesTest, WithNoFolderThereAreNoBundlesAndNoSecondTry) {
    // SetUp has filled both folders, so they are removed before the server starts. The internal
    // build makes the server look for both.
    std::filesystem::remove_all(root.resolve("/System"));
    std::filesystem::remove_all(root.resolve("/OvrinInternal"));
    log::MemorySink sink;
    auto server = start(true);
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->allUsageBundleClasses().empty());
    EXPECT_TRUE(server->populateUsageBundles().empty());
    // Two calls were made above, yet each folder's error is logged once: an empty result is
    // remembered as well, and the folders are not read again.
    EXPECT_EQ(sink.count("Error loading usage bundles from /System/Library/UsageBundles"), 1u);
    EXPECT_EQ(sink.count("Error loading usage bundles from /OvrinInternal/Library/UsageBundles"), 1u);
}

// Each bundle shows one step of the fallback: Alpha names itself "Alpha Store", Beta has no name
// and gets "Beta App" from the device's lookup, and Twin has neither, so its identifier serves as
// its name.
TEST_F(UsageBundlesTest, RecordsTakeTheDisplayNameThenTheRegistrysThenTheIdentifier) {
    log::MemorySink sink;
    auto server = start(true);
    ASSERT_TRUE(server);
    std::map<std::string, std::vector<std::shared_ptr<TSSUsageRespMsgBundleUsage>>> byIdentifier;
    // Appending keeps the load order within an identifier, so index 0 is Alpha, from the system
    // folder, and index 1 is Twin.
    for (const auto &record : server->populateUsageBundles()) byIdentifier[record->bundleIdentifier()].push_back(record);

    // Alpha and Twin share an identifier: two records.
    ASSERT_EQ(byIdentifier["com.ovrin.test.alpha"].size(), 2u);
    const auto &alpha = *byIdentifier["com.ovrin.test.alpha"][0];
    EXPECT_EQ(alpha.name(), "Alpha Store");
    EXPECT_TRUE(alpha.hasPurgeable());
    // Alpha reports Cache as 1024 and Notes as the string "lots". The string is dropped and
    // logged, and the good pair stays.
    ASSERT_EQ(alpha.categoriesCount(), 1u);
    EXPECT_EQ(*alpha.categoriesAtIndex(0)->name(), "Cache");
    EXPECT_EQ(alpha.categoriesAtIndex(0)->usageInBytes(), 1024u);
    EXPECT_EQ(sink.count("returned malformed values"), 1u);

    const auto &twin = *byIdentifier["com.ovrin.test.alpha"][1];
    EXPECT_EQ(twin.name(), "com.ovrin.test.alpha");
    EXPECT_EQ(twin.categoriesCount(), 0u);
    EXPECT_TRUE(sink.contains("Could not resolve Name of the bundle identifier (com.ovrin.test.alpha)"));

    ASSERT_EQ(byIdentifier["com.ovrin.test.beta"].size(), 1u);
    const auto &beta = *byIdentifier["com.ovrin.test.beta"][0];
    EXPECT_EQ(beta.name(), "Beta App");
    // Beta has no isPurgeable method, so the field is left unset rather than set to false.
    EXPECT_FALSE(beta.hasPurgeable());
}

// Alpha's purge returns an error and Twin's returns null, so an error in the answer proves that
// Alpha, loaded first, was the one asked.
TEST_F(UsageBundlesTest, APurgeGoesToTheFirstBundleOfItsIdentifierAndCarriesItsError) {
    auto server = start(true);
    ASSERT_TRUE(server);
    auto first = purge(server, std::string("com.ovrin.test.alpha"));
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->hasError());
    // The answer carries the error as archived bytes, and only the error class is accepted when
    // they are read back.
    auto error = std::dynamic_pointer_cast<archive::QFError>(TSSKeyedArchiverUtil::unarchiveObjectOfClassesWithData(
        {archive::QFError::runtimeClass()}, first->error()));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isEqual(archive::QFError(Error::make("com.ovrin.test.usage", 7, "the store is busy"))));

    struct Case {
        std::optional<std::string> identifier;
        const char *log;
    };
    // Beta is known but cannot be purged, the second identifier belongs to no bundle, and the
    // third request has no identifier at all.
    for (const Case &c : {Case{std::string("com.ovrin.test.beta"), "Bundle is not purgeable"},
                          Case{std::string("com.ovrin.test.none"), "Identifier not matching any known bundle"},
                          Case{std::nullopt, "Identifier not matching any known bundle"}}) {
        log::MemorySink sink;
        auto answer = purge(server, c.identifier);
        ASSERT_TRUE(answer);
        // A refused request is still answered, without an error; the log is what tells these cases
        // apart.
        EXPECT_FALSE(answer->hasError());
        EXPECT_TRUE(sink.contains(c.log)) << c.log;
        EXPECT_FALSE(sink.contains("to ask it to purge"));
    }
}

// A purge deletes data: it is taken only from the active paired phone.
TEST_F(UsageBundlesTest, APurgeFromAnyoneButTheActivePhoneIsDropped) {
    auto server = start(true);
    ASSERT_TRUE(server);
    TSSUsagePurgeBundleReqMsg request;
    request.setBundleIdentifier(std::string("com.ovrin.test.alpha"));
    log::MemorySink sink;
    // Another paired device, and a message that names no sender.
    for (const char *from : {"phone-2", ""}) deliver(server, *relay, incoming(3, request.data(), "purge-1", from));
    // deliver() waits for the handler only. Syncing the usage queue and then the relay queue lets
    // a purge, and an answer passed back from it, finish first; otherwise the count of zero could
    // be read too early.
    server->usageQueue()->sync([] {});
    server->rlyQueue()->sync([] {});
    EXPECT_EQ(relay->count(), 0u);
    EXPECT_FALSE(sink.contains("to ask it to purge"));
    // The active phone's own request is served.
    auto answer = purge(server, std::string("com.ovrin.test.alpha"));
    ASSERT_TRUE(answer);
    // Alpha's own error comes back, so the silence above was due to the sender and not to a
    // handler that does nothing.
    EXPECT_TRUE(answer->hasError());
}

TEST(UsageCategories, EveryMalformedPairIsLoggedAndTheRestKept) {
    namespace rt = platform::runtime;
    log::MemorySink sink;
    TSSUsageRespMsgBundleUsage record;
    // A is kept as 5, B (a string) and C (null) are malformed, and D is a number below zero, kept
    // as 0. That leaves two categories and two log lines.
    auto usages = std::make_shared<rt::QFDictionary>(rt::QFDictionary::Entries{
        {"A", std::make_shared<rt::QFNumber>(uint64_t{5})},
        {"B", std::make_shared<rt::QFString>("5")},
        {"C", nullptr},
        {"D", std::make_shared<rt::QFNumber>(int64_t{-3})}});
    EXPECT_TRUE(TSSAddUsageCategories(record, usages, "test"));
    ASSERT_EQ(record.categoriesCount(), 2u);
    EXPECT_EQ(record.categoriesAtIndex(1)->usageInBytes(), 0u);  // a negative count is no bytes
    EXPECT_EQ(sink.count("returned malformed values"), 2u);
    // Something other than a dictionary is refused as a whole, whereas bad pairs inside one still
    // give true.
    EXPECT_FALSE(TSSAddUsageCategories(record, std::make_shared<rt::QFString>("x"), "test"));
}

}  // namespace
