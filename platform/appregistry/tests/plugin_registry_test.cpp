// Plug-in records of the app registry against its service core in process.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/plugin_registry.h"
#include "platform/ipc/listener.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/app_bundles.h"
#include "tests/support/test_support.h"

namespace platform::appregistry {
namespace {

using corvel::testing::waitUntil;

using corvel::testing::selfPath;

// A plug-in bundle at the device folder.
bool writePlugIn(const std::string &folder, const std::string &identifier, const std::string &version,
                 bool withExtension = true) {
    // The identifier and version vary by caller while the name and executable stay "Widget", so a
    // bundle's executable is found at its folder plus "/Widget". With withExtension false the
    // Info.plist lacks the QFExtension dictionary, which gives a well-formed bundle that the
    // registry must still refuse as a plug-in.
    corvel::testing::TestAppBundle b;
    b.folder = folder;
    b.info["CFBundleIdentifier"] = identifier;
    b.info["CFBundleName"] = "Widget";
    b.info["CFBundleVersion"] = version;
    b.info["CFBundleExecutable"] = "Widget";
    if (withExtension)
        b.info["QFExtension"] = Value(Value::Dictionary{{"QFExtensionPointIdentifier", Value("com.ovrin.widget")}});
    return corvel::testing::writeAppBundle(b);
}

// Runs the registry's server inside the test process over a temporary root, so the client
// functions the tests call and the server that answers them share one process. Tests build bundles
// under that root by device path, register them, and then check records, lookups and observer
// events.
class PlugInRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { start(); }
    // Kept apart from SetUp so that a test can bring up a second server over the same root. A
    // failed ASSERT here returns from start() only; gtest then skips the test body when the call
    // came from SetUp, but a body that calls start() itself carries on.
    void start() {
        // Two executables are given entitlements. This test binary gets the install entitlement
        // because it is the peer making the requests, and the Widget executable gets one that a
        // registered record is expected to carry. The second key has to match the resolved bundle
        // folder plus the CFBundleExecutable that writePlugIn sets.
        Value::Dictionary widget{{"com.ovrin.developer.replace-plugin", Value("com.example.old")}};
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{selfPath(), {{kInstallEntitlement, Value(true)}}},
                    {paths::resolve("/Applications/Host.app/PlugIns/Widget.appex") + "/Widget", widget}}));
        auto listener = ipc::Listener::create(kServiceName, dispatch::Queue::createSerial("test.appregistry"));
        ASSERT_TRUE(listener);
        server_ = AppRegistryServer::createWithListener(listener);
    }
    void TearDown() override {
        // TearDown also runs after a fatal failure in SetUp, when no server may have been created.
        if (server_) server_->cancel();
    }
    // Goes through the registry, so the server must already be running. The placeholder flag is
    // what a plug-in's containingIsPlaceholder is later checked against.
    void installHost(bool placeholder = false) {
        auto host = corvel::testing::simpleAppBundle("com.example.host", "Host");
        ASSERT_TRUE(corvel::testing::writeAppBundle(host));
        ApplicationRecord app{"com.example.host", "Host", {}, {}};
        app.bundleFolder = host.folder;
        app.isPlaceholder = placeholder;
        ASSERT_TRUE(installApplication(app));
    }

    // Declared before the server so that it is destroyed after it: members go in reverse order,
    // and the server's files live under this root.
    corvel::testing::TempRoot root_;
    std::shared_ptr<AppRegistryServer> server_;
};

TEST_F(PlugInRegistryTest, ARegisteredPlugInCarriesItsBundleAppAndEntitlementsAndIsFoundEveryWay) {
    installHost();
    ASSERT_TRUE(writePlugIn("/Applications/Host.app/PlugIns/Widget.appex", "com.example.host.widget", "4"));
    // Taken after the host is installed, so the rise in sequence number checked below comes from
    // the plug-in's registration and not from the app's.
    auto before = knowledgeState();
    ASSERT_TRUE(before);
    Error error;
    auto r = registerPlugInAtPath("/Applications/Host.app/PlugIns/Widget.appex", &error);
    ASSERT_TRUE(r) << error.localizedDescription();
    EXPECT_EQ(r->plugInIdentifier, "com.example.host.widget");
    EXPECT_EQ(r->bundleVersion, "4");
    // The record holds the canonical path on this machine, not the device path passed in.
    // Canonicalising the expectation too keeps the comparison true when the temporary root is
    // reached through a symbolic link.
    EXPECT_EQ(r->bundlePath, std::filesystem::canonical(paths::resolve("/Applications/Host.app/PlugIns/Widget.appex")).string());
    EXPECT_EQ(r->containingIdentifier, "com.example.host");
    EXPECT_TRUE(r->containingIsApplication);
    EXPECT_FALSE(r->containingIsPlaceholder);
    EXPECT_TRUE(r->onSystemPartition);
    EXPECT_EQ(r->localizedName, "Widget");
    ASSERT_TRUE(r->plugInDictionary.count("QFExtensionPointIdentifier"));
    ASSERT_TRUE(r->entitlements.count("com.ovrin.developer.replace-plugin"));
    EXPECT_GT(r->registrationDate, 1.0e9);
    EXPECT_GT(knowledgeState()->sequenceNumber, before->sequenceNumber);

    EXPECT_EQ(plugInForUUID(r->uuid)->bundlePath, r->bundlePath);
    EXPECT_FALSE(plugInForUUID(Value::Uuid::random()));
    // By the device path and by the folder on this machine alike.
    EXPECT_EQ(plugInAtPath("/Applications/Host.app/PlugIns/Widget.appex")->uuid, r->uuid);
    EXPECT_EQ(plugInAtPath(r->bundlePath)->uuid, r->uuid);
    auto within = plugInsOfApplicationAtPath(paths::resolve("/Applications/Host.app"));
    ASSERT_TRUE(within);
    ASSERT_EQ(within->size(), 1u);
    // A path with no application yields no result at all, which a caller can tell apart from a
    // list.
    EXPECT_FALSE(plugInsOfApplicationAtPath(paths::resolve("/Applications/Nothing.app")));
    // The filter sees the identifier and the entitlements together, so a match here also shows
    // that the entitlements reach the filter and not just the returned record.
    auto filtered = plugInsMatching({}, [](const std::string &id, const Value::Dictionary &ents, const std::string &) {
        return id == "com.example.host.widget" && ents.count("com.ovrin.developer.replace-plugin");
    });
    EXPECT_EQ(filtered.size(), 1u);
    EXPECT_TRUE(plugInsMatching({}, [](const std::string &, const Value::Dictionary &, const std::string &) { return false; }).empty());

    // Kept across a restart of the service.
    server_->cancel();
    // The old server is cancelled and released before start() creates another listener under the
    // same service name. The root is left alone, so the record found afterwards can only have come
    // from what was written to disk.
    server_.reset();
    start();
    EXPECT_EQ(plugInForUUID(r->uuid)->plugInIdentifier, "com.example.host.widget");
}

TEST_F(PlugInRegistryTest, ObserversHearRegistrationsReplacementsAndRemovals) {
    installHost(true);
    ASSERT_TRUE(writePlugIn("/Applications/Host.app/PlugIns/Widget.appex", "com.example.host.widget", "1"));
    // The mutex and the list come before the observer, whose callback captures them by reference,
    // so they outlive it when the test ends. The lock is needed because events may arrive on
    // another thread while the test reads the list.
    std::mutex mutex;
    std::vector<std::pair<PlugInObserver::Event, Value::Uuid>> heard;
    auto observer = PlugInObserver::create([&](PlugInObserver::Event event, const std::vector<PlugInRecord> &records) {
        std::lock_guard lock(mutex);
        for (const auto &r : records) heard.emplace_back(event, r.uuid);
    });
    ASSERT_TRUE(observer);
    auto first = registerPlugInAtPath("/Applications/Host.app/PlugIns/Widget.appex");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->containingIsPlaceholder);
    // Registering the same path again replaces the record: the UUID is new, but the count stays at
    // one.
    auto second = registerPlugInAtPath("/Applications/Host.app/PlugIns/Widget.appex");
    ASSERT_TRUE(second);
    EXPECT_NE(first->uuid, second->uuid);
    EXPECT_EQ(installedPlugIns().size(), 1u);
    ASSERT_TRUE(unregisterPlugInAtPath("/Applications/Host.app/PlugIns/Widget.appex"));
    EXPECT_TRUE(installedPlugIns().empty());
    // Nothing is left to remove, so this fails and must add no event to the four expected below.
    EXPECT_FALSE(unregisterPlugInAtPath("/Applications/Host.app/PlugIns/Widget.appex"));
    // Events are delivered apart from the calls that cause them, so the test polls. The lock is
    // taken anew for each poll, which lets the callback in between.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return heard.size() == 4;
    }));
    using E = PlugInObserver::Event;
    // A replacement is heard as the old record going and then the new one arriving. Two
    // registrations and one removal therefore give four events: first in, first out, second in,
    // second out.
    const std::vector<std::pair<E, Value::Uuid>> expected{
        {E::DidInstall, first->uuid}, {E::WillUninstall, first->uuid}, {E::DidInstall, second->uuid},
        {E::WillUninstall, second->uuid}};
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, expected);
}

// A registration or removal the registry cannot write is refused and
// undone: the records and the knowledge stay those a restart would read.
// An app uninstalled takes its extensions and plug-ins along, and
// observers hear them go; another app's stay.
TEST_F(PlugInRegistryTest, UninstallingAnAppRemovesItsExtensionsAndPlugIns) {
    installHost();
    ASSERT_TRUE(writePlugIn("/Applications/Host.app/PlugIns/Widget.appex", "com.example.host.widget", "1"));
    // Shares its identifier with the plug-in bundle but is a separate application record, tied to
    // the host by containingAppIdentifier. The uninstall has to clear both kinds.
    ApplicationRecord extension{"com.example.host.widget", "Widget", {}, {}};
    extension.kind = kKindExtension;
    extension.containingAppIdentifier = "com.example.host";
    ASSERT_TRUE(installApplication(extension));
    // The control: an extension of a different app, which must survive the host's removal.
    ApplicationRecord other{"com.example.other.widget", "Other", {}, {}};
    other.kind = kKindExtension;
    other.containingAppIdentifier = "com.example.other";
    ASSERT_TRUE(installApplication(other));
    auto plugIn = registerPlugInAtPath("/Applications/Host.app/PlugIns/Widget.appex");
    ASSERT_TRUE(plugIn);
    std::mutex mutex;
    std::vector<Value::Uuid> goneUuids;
    auto observer = PlugInObserver::create([&](PlugInObserver::Event event, const std::vector<PlugInRecord> &records) {
        std::lock_guard lock(mutex);
        if (event == PlugInObserver::Event::WillUninstall)
            for (const auto &r : records) goneUuids.push_back(r.uuid);
    });
    ASSERT_TRUE(observer);

    ASSERT_TRUE(uninstallApplication("com.example.host"));
    EXPECT_FALSE(applicationForBundleID("com.example.host.widget"));
    EXPECT_TRUE(applicationForBundleID("com.example.other.widget"));
    EXPECT_TRUE(installedPlugIns().empty());
    // The exact comparison requires the plug-in to be announced once; a repeated event seen first
    // would not match.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return goneUuids == std::vector<Value::Uuid>{plugIn->uuid};
    }));
}

// Makes the registry's storage unwritable after one good registration, then tries a new
// registration, a replacement and a removal. Each must fail and leave the state as it was.
TEST_F(PlugInRegistryTest, AChangeThatCannotBeWrittenIsUndone) {
    installHost();
    ASSERT_TRUE(writePlugIn("/Applications/Host.app/PlugIns/Widget.appex", "com.example.host.widget", "1"));
    ASSERT_TRUE(writePlugIn("/Applications/Host.app/PlugIns/Other.appex", "com.example.host.other", "1"));
    auto kept = registerPlugInAtPath("/Applications/Host.app/PlugIns/Widget.appex");
    ASSERT_TRUE(kept);
    const auto knowledge = knowledgeState();
    // A regular file takes the place of the registry's folder, so no file can be created beneath
    // it. Unlike removed permissions, this also stops a process running as root.
    const std::filesystem::path folder = std::filesystem::path(paths::resolve(kRegistryFile)).parent_path();
    std::filesystem::remove_all(folder);
    std::ofstream(folder.string()) << "not a folder";
    EXPECT_FALSE(registerPlugInAtPath("/Applications/Host.app/PlugIns/Other.appex"));
    EXPECT_FALSE(registerPlugInAtPath("/Applications/Host.app/PlugIns/Widget.appex"));
    EXPECT_FALSE(unregisterPlugInAtPath("/Applications/Host.app/PlugIns/Widget.appex"));
    EXPECT_EQ(knowledgeState(), knowledge);
    const auto plugIns = installedPlugIns();
    ASSERT_EQ(plugIns.size(), 1u);
    // The same UUID shows that the failed replacement did not leave its new record in memory.
    EXPECT_EQ(plugIns.front().uuid, kept->uuid);
}

// A plug-in whose folder or Info.plist holds text that is not UTF-8 is
// refused for that, not as a registry that cannot be written, and the
// registry still takes the next change.
TEST_F(PlugInRegistryTest, APlugInWithTextThatIsNotUTF8IsRefusedForWhatItIs) {
    installHost();
    // The byte 0xFF never occurs in UTF-8, so here the folder name is at fault while the
    // Info.plist is sound. The dot ends the hex escape, as it is not a hex digit.
    ASSERT_TRUE(writePlugIn("/Applications/Host.app/PlugIns/W\xff.appex", "com.example.host.folder", "1"));
    {
        const std::string folder = paths::resolve("/Applications/Host.app/PlugIns/Name.appex");
        std::filesystem::create_directories(folder);
        // Written by hand to put the byte 0xFE in CFBundleName under a folder whose own name is
        // plain text. The stream is a temporary, so the file is flushed and closed at the end of
        // the statement, before the registry reads it.
        std::ofstream(folder + "/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleIdentifier</key><string>com.example.host.name</string>"
            << "<key>CFBundleName</key><string>Wid\xfe</string>"
            << "<key>QFExtension</key><dict><key>QFExtensionPointIdentifier</key><string>com.ovrin.widget</string>"
            << "</dict></dict></plist>\n";
    }
    for (const char *path : {"/Applications/Host.app/PlugIns/W\xff.appex", "/Applications/Host.app/PlugIns/Name.appex"}) {
        Error error;
        EXPECT_FALSE(registerPlugInAtPath(path, &error));
        EXPECT_NE(error.localizedDescription().find("not UTF-8"), std::string::npos) << error.localizedDescription();
    }
    // An ordinary plug-in must still register, which shows that neither refusal left unwritable
    // text in the registry's state.
    ASSERT_TRUE(writePlugIn("/Applications/Host.app/PlugIns/Widget.appex", "com.example.host.widget", "1"));
    ASSERT_TRUE(registerPlugInAtPath("/Applications/Host.app/PlugIns/Widget.appex"));
    EXPECT_EQ(installedPlugIns().size(), 1u);
}

TEST_F(PlugInRegistryTest, OnlyPlugInBundlesInTheirFoldersAreRegisteredAndOnlyByEntitledPeers) {
    ASSERT_TRUE(writePlugIn("/Applications/NoExtension.appex", "com.example.plain", "1", false));
    ASSERT_TRUE(writePlugIn("/tmp/Loose.appex", "com.example.loose", "1"));
    ASSERT_TRUE(writePlugIn("/System/Library/PlugIns/Sys.appex", "com.example.system", "1"));
    // Each path fails for its own reason: no extension dictionary, a folder outside those allowed,
    // no bundle at all, a path that starts in /Applications but leads through ".." to the existing
    // /tmp bundle, and an empty path.
    for (const char *refused : {"/Applications/NoExtension.appex", "/tmp/Loose.appex", "/Applications/Missing.appex",
                                "/Applications/../tmp/Loose.appex", ""}) {
        Error error;
        EXPECT_FALSE(registerPlugInAtPath(refused, &error)) << refused;
        EXPECT_EQ(error.code(), kErrorRefused) << refused;
    }
    auto system = registerPlugInAtPath("/System/Library/PlugIns/Sys.appex");
    ASSERT_TRUE(system);
    EXPECT_TRUE(system->onSystemPartition);
    // No host is installed in this test, and a plug-in in the system folder is accepted without a
    // containing app.
    EXPECT_FALSE(system->hasContainingBundle());

    // Replaces the policy with an empty one while the server runs, so this process loses its
    // install entitlement without a restart. The removal is then refused, though the list can
    // still be read.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {}));
    Error error;
    EXPECT_FALSE(unregisterPlugInAtPath("/System/Library/PlugIns/Sys.appex", &error));
    EXPECT_EQ(error.code(), kErrorRefused);
    EXPECT_EQ(installedPlugIns().size(), 1u);
}

}  // namespace
}  // namespace platform::appregistry
