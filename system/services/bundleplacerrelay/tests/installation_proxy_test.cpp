// bundleplacerrelay's commands against a registry of the test's apps: the
// lookup options, browsing in batches, installs and removals with their
// policy, the package path kept inside the media folder, and the errors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/appregistry/app_install.h"
#include "platform/ipc/listener.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/paths/paths.h"
#include "platform/telephony/carrier_bundle.h"
#include "platform/value/plist.h"
#include "system/services/bundleplacerrelay/installation_proxy.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace reg = platform::appregistry;
namespace fs = std::filesystem;

Value dict(std::initializer_list<std::pair<const char *, Value>> entries) {
    Value d = Value::dictionary();
    for (const auto &[k, v] : entries) d.set(k, v);
    return d;
}

std::string selfPath() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

class InstallationProxy : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), {{reg::kInstallEntitlement, Value(true)}}}}));
        auto listener = platform::ipc::Listener::create(reg::kServiceName, nullptr);
        ASSERT_TRUE(listener);
        server_ = reg::AppRegistryServer::createWithListener(listener);
        context_.clientName = "test-host";
        // As the host connection does, a reply too large for one message is not sent.
        context_.send = [this](const Value &m) {
            auto body = platform::plist::serialize(m, platform::plist::Format::Binary);
            if (!body || body->size() > platform::devservices::kMaxMessageSize) {
                ++unsent_;
                return false;
            }
            replies_.push_back(m);
            return true;
        };
        fs::create_directories(platform::paths::resolve(sys::kInstallationProxyMediaFolder));
    }
    void TearDown() override {
        if (server_) server_->cancel();
    }
    // An app in its own bundle container, with the Info.plist entries given.
    void app(const std::string &id, const std::string &type = "User", bool placeholder = false,
             Value::Dictionary info = {}) {
        reg::ApplicationRecord r;
        r.bundleID = id;
        r.displayName = id;
        r.bundleType = type;
        r.isPlaceholder = placeholder;
        r.bundleFolder = "/var/containers/Bundle/Application/" + id + "/App.app";
        info["CFBundleIdentifier"] = Value(id);
        if (!info.count("CFBundleVersion")) info["CFBundleVersion"] = Value("1");
        fs::create_directories(platform::paths::resolve(r.bundleFolder));
        ASSERT_TRUE(platform::plist::writeFileAtomically(platform::paths::resolve(r.bundleFolder + "/Info.plist"), Value(info),
                                                        platform::plist::Format::Xml));
        ASSERT_TRUE(reg::installApplication(r));
    }
    Value run(const Value &request) {
        replies_.clear();
        sys::handle_command(context_, request);
        return replies_.empty() ? Value() : replies_.back();
    }
    Value lookup(const Value &options) {
        Value reply = run(dict({{"Command", Value("Lookup")}, {"ClientOptions", options}}));
        EXPECT_EQ(reply.get("Status") ? reply.get("Status")->stringValue() : "", "Complete") << reply.description();
        const Value *result = reply.get("LookupResult");
        return result ? *result : Value();
    }
    static std::vector<std::string> keysOf(const Value &d) {
        std::vector<std::string> out;
        if (const auto *m = d.asDictionary())
            for (const auto &entry : *m) out.push_back(entry.first);
        return out;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<reg::AppRegistryServer> server_;
    sys::ip_connection_context context_;
    std::vector<Value> replies_;
    int unsent_ = 0;
};

TEST_F(InstallationProxy, LookupOptionsChooseTheAppsAndTheirKeys) {
    app("com.example.user");
    app("com.example.system", "System");
    app("com.example.placeholder", "User", true);
    app("com.example.prohibited", "User", true, {{"LSApplicationLaunchProhibited", Value(true)}});
    app("com.example.vpn", "VPNPlugin");
    using Ids = std::vector<std::string>;
    const Value strings = Value(Value::Array{Value("CFBundleIdentifier")});
    struct Case {
        const char *what;
        Value options;
        Ids ids;
    };
    std::vector<Case> cases = {
        {"no options", Value::dictionary(), {"com.example.system", "com.example.user"}},
        {"placeholders (any value)", dict({{"ShowPlaceholders", Value(false)}}),
         {"com.example.placeholder", "com.example.system", "com.example.user"}},
        {"launch-prohibited alone", dict({{"ShowLaunchProhibitedApps", Value(int64_t(0))}}),
         {"com.example.prohibited", "com.example.system", "com.example.user"}},
        {"Any", dict({{"ApplicationType", Value("Any")}}), {"com.example.system", "com.example.user"}},
        {"System", dict({{"ApplicationType", Value("System")}}), {"com.example.system"}},
        {"VPNPlugin", dict({{"ApplicationType", Value("VPNPlugin")}}), {"com.example.vpn"}},
        {"Foo", dict({{"ApplicationType", Value("Foo")}}), {}},
        {"BundleIDs string", dict({{"BundleIDs", Value("com.example.user")}}), {"com.example.user"}},
        {"BundleIDs not only strings (absent)", dict({{"BundleIDs", Value(Value::Array{Value("x"), Value(int64_t(1))})}}),
         {"com.example.system", "com.example.user"}},
        {"Attribute the apps lack", dict({{"Attribute", Value("CFBundleShortVersionString")}}), {}},
        {"Attribute they have", dict({{"Attribute", strings}}), {"com.example.system", "com.example.user"}},
        {"metadata only", dict({{sys::kBundlePlacementMetadataKey, Value(true)}}), {sys::kBundlePlacementMetadataKey}},
        {"metadata besides", dict({{sys::kBundlePlacementMetadataKey, Value(true)}, {"ApplicationType", Value("System")}}),
         {"com.example.system", sys::kBundlePlacementMetadataKey}},
    };
    for (const auto &c : cases) EXPECT_EQ(keysOf(lookup(c.options)), c.ids) << c.what;

    Value only = lookup(dict({{"ReturnAttributes", strings}, {"BundleIDs", Value("com.example.user")}}));
    EXPECT_EQ(only, dict({{"com.example.user", dict({{"CFBundleIdentifier", Value("com.example.user")}})}}));
    Value metadata = lookup(dict({{sys::kBundlePlacementMetadataKey, Value(true)}}));
    const Value *entry = metadata.get(sys::kBundlePlacementMetadataKey);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->get("CacheGUID") && entry->get("CacheGUID")->isString());
    EXPECT_TRUE(entry->get("SequenceNumber"));
}

TEST_F(InstallationProxy, TheRegistryWinsOverTheInfoPlistAndTheFullDictionaryHasItsKeys) {
    app("com.example.user", "User", false,
        {{"CFBundleDisplayName", Value("Info name")}, {"CustomKey", Value("custom")}, {"CFBundleShortVersionString", Value("2.0")}});
    Value apps = lookup(Value::dictionary());
    const Value *a = apps.get("com.example.user");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a->get("CFBundleDisplayName"), Value("com.example.user")) << "the registry's name";
    EXPECT_EQ(*a->get("CustomKey"), Value("custom"));
    EXPECT_EQ(*a->get("CFBundleShortVersionString"), Value("2.0"));
    EXPECT_EQ(*a->get("LSRequiresFennikOS"), Value(true));
    EXPECT_EQ(*a->get("IsUpgradeable"), Value(true));
    EXPECT_EQ(*a->get("ApplicationType"), Value("User"));
    EXPECT_EQ(*a->get("Path"), Value("/var/containers/Bundle/Application/com.example.user/App.app"));
    EXPECT_FALSE(a->get("IsPlaceholder")) << "false is left out";
    EXPECT_FALSE(a->get("UIBackgroundModes")) << "empty is left out";

    // Info.plist keys named in ReturnAttributes come along; special ones
    // read the bundle container.
    std::ofstream(platform::paths::resolve("/var/containers/Bundle/Application/com.example.user/GeoJSON")) << "{}";
    Value some = lookup(dict({{"ReturnAttributes", Value(Value::Array{Value("CustomKey"), Value("GeoJSON"),
                                                                       Value("StaticDiskUsage"), Value("SharedDirSize")})}}));
    const Value *s = some.get("com.example.user");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->get("CustomKey"), Value("custom"));
    EXPECT_EQ(*s->get("GeoJSON"), Value(platform::Bytes{'{', '}'}));
    EXPECT_TRUE(s->get("StaticDiskUsage"));
    EXPECT_FALSE(s->get("SharedDirSize"));
}

// A container file asked for is read only when it is a plain file: a pipe in
// its place is not waited on, and neither it nor a folder is sent as data.
TEST_F(InstallationProxy, AContainerEntryThatIsNotAPlainFileIsLeftOutAndNeverWaitedOn) {
    app("com.example.user");
    const std::string container = platform::paths::resolve("/var/containers/Bundle/Application/com.example.user");
    const std::string pipe = container + "/MelistoMetadata.plist";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    ASSERT_TRUE(fs::create_directory(container + "/MelistoArtwork"));
    std::ofstream(container + "/GeoJSON") << "{}";
    auto answer = std::async(std::launch::async, [this] {
        return lookup(dict({{"ReturnAttributes", Value(Value::Array{Value("MelistoMetadata"), Value("MelistoArtwork"),
                                                                   Value("GeoJSON")})}}));
    });
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let the reader go: a writer that opens and closes the pipe ends its wait.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        ADD_FAILURE() << "the lookup waited on the pipe";
    }
    const Value apps = answer.get();
    const Value *a = apps.get("com.example.user");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->get("MelistoMetadata"));
    EXPECT_FALSE(a->get("MelistoArtwork"));
    EXPECT_EQ(*a->get("GeoJSON"), Value(platform::Bytes{'{', '}'}));
}

// A container file larger than one message to the host can carry is left
// out, not read whole.
TEST_F(InstallationProxy, AContainerFileLargerThanAMessageIsLeftOut) {
    app("com.example.user");
    const std::string container = platform::paths::resolve("/var/containers/Bundle/Application/com.example.user");
    const uintmax_t most = platform::devservices::kMaxMessageSize;
    auto sized = [&](const char *name, uintmax_t size) {
        std::ofstream(container + "/" + name).close();
        fs::resize_file(container + "/" + name, size);
    };
    sized("GeoJSON", most - 4096);
    sized("MelistoArtwork", most + 1);
    const Value apps =
        lookup(dict({{"ReturnAttributes", Value(Value::Array{Value("MelistoArtwork"), Value("GeoJSON")})}}));
    const Value *a = apps.get("com.example.user");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->get("GeoJSON"));
    EXPECT_EQ(a->get("GeoJSON")->asData()->size(), most - 4096);
    EXPECT_FALSE(a->get("MelistoArtwork"));
}

TEST_F(InstallationProxy, BrowseSendsBatchesOfTen) {
    for (int i = 0; i < 25; ++i) app("com.example.app" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    run(dict({{"Command", Value("Browse")}}));
    ASSERT_EQ(replies_.size(), 4u);
    const int64_t index[] = {0, 10, 20}, amount[] = {10, 10, 5};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(*replies_[i].get("Status"), Value("BrowsingApplications"));
        EXPECT_EQ(*replies_[i].get("CurrentIndex"), Value(index[i]));
        EXPECT_EQ(*replies_[i].get("CurrentAmount"), Value(amount[i]));
        EXPECT_EQ(replies_[i].get("CurrentList")->size(), static_cast<size_t>(amount[i]));
    }
    EXPECT_EQ(replies_[3], dict({{"Status", Value("Complete")}}));
}

// Files that each fit a message but not together: the lookup leaves out the
// largest until its one reply fits; browsing keeps them all, in smaller
// batches.
TEST_F(InstallationProxy, ContainerFilesThatAddUpPastAMessageStillGetAnAnswer) {
    const uintmax_t sizes[] = {300 << 10, 500 << 10, 400 << 10, 300 << 10, 300 << 10,
                               300 << 10, 300 << 10, 300 << 10, 300 << 10, 300 << 10, 300 << 10, 300 << 10};
    std::vector<std::string> ids;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        ids.push_back("com.example.app" + std::string(i < 10 ? "0" : "") + std::to_string(i));
        app(ids.back());
        const std::string file = platform::paths::resolve("/var/containers/Bundle/Application/" + ids.back() + "/GeoJSON");
        // Not alike: a property list keeps equal data once.
        std::ofstream(file) << std::string(sizes[i], static_cast<char>('a' + i));
    }
    const Value options = dict({{"ReturnAttributes", Value(Value::Array{Value("CFBundleIdentifier"), Value("GeoJSON")})}});

    const Value apps = lookup(dict({{"BundleIDs", Value(Value::Array{Value(ids[0]), Value(ids[1]), Value(ids[2])})},
                                    {"ReturnAttributes", *options.get("ReturnAttributes")}}));
    EXPECT_EQ(unsent_, 0);
    EXPECT_EQ(keysOf(apps), std::vector<std::string>(ids.begin(), ids.begin() + 3));
    if (apps.get(ids[1]) && apps.get(ids[0]) && apps.get(ids[2])) {
        EXPECT_FALSE(apps.get(ids[1])->get("GeoJSON")) << "the largest is left out";
        EXPECT_TRUE(apps.get(ids[0])->get("GeoJSON"));
        EXPECT_TRUE(apps.get(ids[2])->get("GeoJSON"));
    }

    run(dict({{"Command", Value("Browse")}, {"ClientOptions", options}}));
    EXPECT_EQ(unsent_, 0);
    ASSERT_FALSE(replies_.empty());
    EXPECT_EQ(replies_.back(), dict({{"Status", Value("Complete")}}));
    std::vector<std::string> browsed;
    for (size_t r = 0; r + 1 < replies_.size(); ++r) {
        const Value &reply = replies_[r];
        EXPECT_EQ(*reply.get("Status"), Value("BrowsingApplications"));
        EXPECT_EQ(*reply.get("CurrentIndex"), Value(int64_t(browsed.size())));
        EXPECT_EQ(*reply.get("CurrentAmount"), Value(int64_t(reply.get("CurrentList")->size())));
        for (const Value &a : *reply.get("CurrentList")->asArray()) {
            browsed.push_back(a.get("CFBundleIdentifier")->stringValue());
            EXPECT_EQ(a.get("GeoJSON") ? a.get("GeoJSON")->asData()->size() : 0, sizes[browsed.size() - 1]) << browsed.back();
        }
    }
    EXPECT_EQ(browsed, ids);
}

// An answer too large even without its files: the lookup says so, browsing
// sends each app alone.
TEST_F(InstallationProxy, AppsThatAddUpPastAMessageWithoutFiles) {
    // Not alike: a property list keeps equal strings once.
    app("com.example.a", "User", false, {{"Blob", Value(std::string(600 << 10, 'a'))}});
    app("com.example.b", "User", false, {{"Blob", Value(std::string(600 << 10, 'b'))}});
    EXPECT_EQ(run(dict({{"Command", Value("Lookup")}})), dict({{"Error", Value("APIInternalError")}}));
    EXPECT_EQ(unsent_, 0);
    run(dict({{"Command", Value("Browse")}}));
    EXPECT_EQ(unsent_, 0);
    ASSERT_EQ(replies_.size(), 3u);
    for (int64_t i = 0; i < 2; ++i) {
        EXPECT_EQ(*replies_[i].get("CurrentIndex"), Value(i));
        EXPECT_EQ(*replies_[i].get("CurrentAmount"), Value(int64_t(1)));
        EXPECT_EQ(replies_[i].get("CurrentList")->size(), 1u);
    }
}

TEST_F(InstallationProxy, AnInstallReportsProgressAndThePolicyCanForbidIt) {
    const std::string media = platform::paths::resolve(sys::kInstallationProxyMediaFolder);
    fs::create_directories(media + "/PublicStaging/Road.app");
    ASSERT_TRUE(platform::plist::writeFileAtomically(media + "/PublicStaging/Road.app/Info.plist",
                                                    dict({{"CFBundleIdentifier", Value("com.example.road")},
                                                          {"CFBundleExecutable", Value("Road")}}),
                                                    platform::plist::Format::Binary));
    Value done = run(dict({{"Command", Value("Install")}, {"PackagePath", Value("PublicStaging/Road.app")}}));
    EXPECT_EQ(done, dict({{"Status", Value("Complete")}}));
    ASSERT_GT(replies_.size(), 2u);
    EXPECT_TRUE(replies_.front().get("PercentComplete"));
    auto installed = reg::applicationForBundleID("com.example.road");
    ASSERT_TRUE(installed);
    EXPECT_TRUE(fs::exists(platform::paths::resolve(installed->bundleFolder + "/Info.plist")));

    EXPECT_EQ(run(dict({{"Command", Value("Uninstall")}, {"ApplicationIdentifier", Value("com.example.road")}})),
              dict({{"Status", Value("Complete")}}));
    EXPECT_FALSE(reg::applicationForBundleID("com.example.road"));
    EXPECT_EQ(run(dict({{"Command", Value("Uninstall")}, {"ApplicationIdentifier", Value("com.example.road")}})),
              dict({{"Error", Value("APIInternalError")}}));

    ASSERT_TRUE(platform::managedconfig::setBoolValueForSetting(platform::managedconfig::MCFeatureAppInstallationAllowed, false));
    ASSERT_TRUE(platform::managedconfig::setBoolValueForSetting(platform::managedconfig::MCFeatureAppRemovalAllowed, false));
    EXPECT_EQ(run(dict({{"Command", Value("Install")}, {"PackagePath", Value("PublicStaging/Road.app")}})),
              dict({{"Error", Value("InstallProhibited")}}));
    EXPECT_EQ(run(dict({{"Command", Value("Uninstall")}, {"ApplicationIdentifier", Value("x")}})),
              dict({{"Error", Value("UninstallProhibited")}}));
}

TEST_F(InstallationProxy, AnErrorInOneCommandsProgressSilencesNoLaterCommand) {
    const std::string media = platform::paths::resolve(sys::kInstallationProxyMediaFolder);
    fs::create_directories(media + "/PublicStaging/Road.app");
    ASSERT_TRUE(platform::plist::writeFileAtomically(media + "/PublicStaging/Road.app/Info.plist",
                                                    dict({{"CFBundleIdentifier", Value("com.example.road")}}),
                                                    platform::plist::Format::Binary));
    // The registry reports this failure in a progress dictionary: it is the command's one error.
    Value mismatch = run(dict({{"Command", Value("Install")}, {"PackagePath", Value("PublicStaging/Road.app")},
                               {"ClientOptions", dict({{"CFBundleIdentifier", Value("com.example.other")}})}}));
    ASSERT_TRUE(mismatch.get("Error")) << mismatch.description();
    EXPECT_EQ(mismatch.get("Error")->stringValue(), "BundleIdentifierMismatch");
    EXPECT_EQ(std::count_if(replies_.begin(), replies_.end(), [](const Value &r) { return r.get("Error"); }), 1)
        << "no second error for the same command";
    // The same connection's next commands still get their answers.
    EXPECT_EQ(run(dict({{"Command", Value("Uninstall")}, {"ApplicationIdentifier", Value("com.example.none")}})),
              dict({{"Error", Value("APIInternalError")}}));
    EXPECT_EQ(run(dict({{"Command", Value("Frobnicate")}})), dict({{"Error", Value("UnknownCommand")}}));
}

TEST_F(InstallationProxy, ThePackagePathStaysInsideTheMediaFolder) {
    const std::string media = platform::paths::resolve(sys::kInstallationProxyMediaFolder);
    fs::create_directories(media + "/In");
    fs::create_directories(root_.path() + "/elsewhere/Evil.app");
    fs::create_symlink(root_.path() + "/elsewhere", media + "/Link");
    std::ofstream(root_.path() + "/elsewhere/Evil.app/Info.plist") << "x";
    for (const char *path : {"../../../elsewhere/Evil.app", "In/../../elsewhere", "Link/Evil.app", "Missing.app", ""}) {
        EXPECT_EQ(run(dict({{"Command", Value("Install")}, {"PackagePath", Value(path)}})),
                  dict({{"Error", Value("PathCreationFailed")}}))
            << path;
        EXPECT_EQ(sys::ip_media_package_path(path), "") << path;
    }
    EXPECT_EQ(sys::ip_media_package_path("In//"), std::string(sys::kInstallationProxyMediaFolder) + "/In");
}

TEST_F(InstallationProxy, ACarrierBundleGoesToTelephony) {
    const std::string media = platform::paths::resolve(sys::kInstallationProxyMediaFolder);
    fs::create_directories(media + "/Carrier.bundle");
    std::ofstream(media + "/Carrier.bundle/Info.plist") << "x";
    Value options = dict({{"PackageType", Value("CarrierBundle")}});
    EXPECT_EQ(run(dict({{"Command", Value("Install")}, {"PackagePath", Value("Carrier.bundle")}, {"ClientOptions", options}})),
              dict({{"Status", Value("Complete")}}));
    EXPECT_EQ(platform::telephony::installedCarrierBundles(), std::vector<std::string>{"/var/mobile/Media/Carrier.bundle"});
}

TEST_F(InstallationProxy, CommandsAndTheirErrors) {
    struct Case {
        Value request;
        const char *error;
    };
    std::vector<Case> cases = {
        {dict({{"Nothing", Value(true)}}), "MissingCommand"},
        {dict({{"Command", Value("Frobnicate")}}), "UnknownCommand"},
        {dict({{"Command", Value("Install")}}), "MissingPackagePath"},
        {dict({{"Command", Value("Upgrade")}, {"PackagePath", Value(int64_t(3))}}), "MissingPackagePath"},
        {dict({{"Command", Value("Uninstall")}}), "MissingApplicationIdentifier"},
        {dict({{"Command", Value("Restore")}}), "MissingApplicationIdentifier"},
        {dict({{"Command", Value("Restore")}, {"ApplicationIdentifier", Value("com.example.x")}}), "APIInternalError"},
        {dict({{"Command", Value("CheckCapabilitiesMatch")}}), "MissingCapabilities"},
        {dict({{"Command", Value("CheckCapabilitiesMatch")}, {"Capabilities", Value(int64_t(1))}}), "APIInternalError"},
    };
    for (const auto &c : cases) EXPECT_EQ(run(c.request), dict({{"Error", Value(c.error)}})) << c.request.description();
    Value match = run(dict({{"Command", Value("CheckCapabilitiesMatch")},
                            {"Capabilities", Value(Value::Array{Value("no-such-capability")})}}));
    ASSERT_TRUE(match.get("LookupResult")) << match.description();
    EXPECT_EQ(*match.get("LookupResult")->get("CapabilitiesMatch"), Value(false));
}

TEST(InstallationProxyArrays, AStringOrAnArrayOfStringsIsAList) {
    Value mixed = Value(Value::Array{Value("a"), Value(int64_t(1))});
    Value strings = Value(Value::Array{Value("a"), Value("b")});
    Value number(int64_t(4)), text("a");
    EXPECT_EQ(sys::_ArrayForThing(&text), (std::vector<std::string>{"a"}));
    EXPECT_EQ(sys::_ArrayForThing(&strings), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(sys::_ArrayForThing(&mixed));
    EXPECT_FALSE(sys::_ArrayForThing(&number));
    EXPECT_FALSE(sys::_ArrayForThing(nullptr));
}

}  // namespace
