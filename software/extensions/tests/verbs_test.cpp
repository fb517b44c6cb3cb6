// The verbs of registration, lookup, access, annotation and holds over an
// app registry in memory.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/notify/named.h"
#include "software/extensions/exd_client.h"
#include "software/extensions/exd_server.h"
#include "software/extensions/tests/fake_workspace.h"
#include "tests/support/test_support.h"

namespace software {
namespace {

using platform::Value;
using Dictionary = Value::Dictionary;
using Array = Value::Array;

class VerbsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        workspace_ = std::make_shared<test::FakeWorkspace>();
        server_ = EXDServer::createForTesting(root_.path() + "/annotations", workspace_);
        ASSERT_EQ(platform::notify::registerCheck(kEXDAnnotationChangeNotification, &token_), 0u);
        posted();
    }
    void TearDown() override { platform::notify::cancel(token_); }
    bool posted() {
        bool was = false;
        platform::notify::check(token_, &was);
        return was;
    }
    std::shared_ptr<EXDNbxClient> host(Dictionary entitlements = {}, std::string path = "/Apps/Other.app/Other") {
        auto client = EXDNbxClient::createForTesting(
            42, std::move(path),
            [this](const Value &reply) {
                std::lock_guard lock(mutex_);
                replies_.push_back(reply);
            },
            server_);
        client->setEntitlementsForTesting(std::move(entitlements));
        return client;
    }
    Value ask(const char *verb, Dictionary keys, std::shared_ptr<EXDNbxClient> client = nullptr) {
        keys["request"] = Value(verb);
        keys["version"] = Value(3);
        Transaction transaction(Value(std::move(keys)), client ? client : host());
        {
            std::lock_guard lock(mutex_);
            replies_.clear();
        }
        transaction.dispatch();
        std::lock_guard lock(mutex_);
        return replies_.empty() ? Value() : replies_.back();
    }
    static uint64_t code(const Value &reply) { return reply.get("errorcode") ? reply.get("errorcode")->uintValue() : 0; }
    static std::string message(const Value &reply) { return reply.get("error") ? reply.get("error")->stringValue() : ""; }
    int64_t election(const EXDRegistryRecord &r) {
        auto annotation = server_->annotationForPlugIn(*server_->findPlugIn(r.uuid));
        if (!annotation || !annotation->count("election")) return -100;
        return annotation->at("election").intValue();
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<test::FakeWorkspace> workspace_;
    std::shared_ptr<EXDServer> server_;
    std::mutex mutex_;
    std::vector<Value> replies_;
    int token_ = -1;
    const Dictionary manager_{{kEXDManagerEntitlement, Value(true)}};
};

TEST_F(VerbsTest, AddRemoveAndBulk) {
    const std::string own = root_.path() + "/Apps/Host.app";
    std::filesystem::create_directories(own + "/PlugIns/W.appex");
    const std::string plugIn = std::filesystem::canonical(own + "/PlugIns/W.appex").string();
    struct Case {
        const char *name;
        const char *verb;
        Value paths;
        Dictionary entitlements;
        uint64_t code;
        std::string message;
    } cases[] = {
        {"add of a missing path", "add", Value(Array{Value("/nowhere/X.appex")}), manager_, 9,
         "invalid plugin path: /nowhere/X.appex"},
        {"add inside the caller's own app", "add", Value(Array{Value(plugIn)}), {}, 0, ""},
        {"add elsewhere without the manager", "add", Value(Array{Value(root_.path())}), {}, 11,
         "caller lacks entitlement for this operation"},
        {"remove without the manager, even of nothing", "remove", Value(Array{Value("/nowhere")}), {}, 11,
         "caller lacks entitlement for this operation"},
        {"remove of an empty list", "remove", Value(Array{}), {}, 0, ""},
        {"remove of what is not registered", "remove", Value(Array{Value("/nowhere")}), manager_, 9, "no plugin at /nowhere"},
    };
    for (const Case &c : cases) {
        Value reply = ask(c.verb, {{"paths", c.paths}}, host(c.entitlements, own + "/Host"));
        EXPECT_EQ(code(reply), c.code) << c.name;
        EXPECT_EQ(message(reply), c.message) << c.name;
    }
    EXPECT_EQ(workspace_->registered, std::vector<std::string>{plugIn});
    workspace_->acceptRegistrations = false;
    Value refused = ask("add", {{"paths", Value(Array{Value(plugIn)})}}, host(manager_));
    EXPECT_EQ(code(refused), 2u);
    EXPECT_EQ(message(refused), "unable to register plug-in at " + plugIn);
    Value bulk = ask("bulk", {{"flags", Value(0xffu)}});
    EXPECT_EQ(code(bulk), 0u);
}

TEST_F(VerbsTest, FindByUuidOrURLAndAccessForAdmittedHostsOnly) {
    auto widget = test::registryRecord("com.ovrin.widget", "1");
    auto guarded = test::registryRecord("com.ovrin.guarded", "1", "Host", {}, "Guarded");
    guarded.infoDictionary["QFExtension"].set("QFExtensionHostEntitlement", Value("com.ovrin.may-host"));
    workspace_->records = {widget, guarded};

    Value found = ask("find", {{"uuids", Value(widget.uuid)}});
    ASSERT_TRUE(found.get("matches"));
    EXPECT_EQ(found.get("matches")->get("uuid")->stringValue(), widget.uuid.string());
    EXPECT_TRUE(found.get("matches")->get("annotations")->isDictionary());
    Value byURL = ask("find", {{"paths", Value("file://" + guarded.bundlePath)}});
    EXPECT_EQ(byURL.get("matches")->get("uuid")->stringValue(), guarded.uuid.string());
    // The URL's answer stands, even when it names nothing.
    Value nothing = ask("find", {{"uuids", Value(widget.uuid)}, {"paths", Value("file:///nowhere.appex")}});
    EXPECT_EQ(code(nothing), 15u);
    EXPECT_EQ(message(nothing), "Cannot locate PlugIn");

    // Tokens need bundles that exist.
    for (const auto &r : {widget, guarded}) std::filesystem::create_directories(root_.path() + r.bundlePath);
    for (auto &r : workspace_->records) r.bundlePath = root_.path() + r.bundlePath;
    workspace_->records[1].containingBundlePath = root_.path() + workspace_->records[1].containingBundlePath;
    workspace_->records[0].containingBundlePath = root_.path() + workspace_->records[0].containingBundlePath;
    server_->localeChanged();
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return server_->cacheCount() == 0; }));
    const Value both(Array{Value(widget.uuid), Value(guarded.uuid)});
    Value refused = ask("access", {{"uuids", both}});
    EXPECT_EQ(code(refused), 11u);
    EXPECT_FALSE(refused.get("extensions"));
    Value granted = ask("access", {{"uuids", both}}, host({{"com.ovrin.may-host", Value(true)}}));
    ASSERT_TRUE(granted.get("extensions"));
    EXPECT_EQ(granted.get("extensions")->size(), 2u);
    EXPECT_EQ(ask("access", {{"uuids", Value(Array{})}}).get("extensions")->size(), 0u);
    // "find" gives any host the form, and its tokens only to one admitted.
    Value bare = ask("find", {{"uuids", Value(guarded.uuid)}});
    ASSERT_TRUE(bare.get("matches"));
    EXPECT_EQ(bare.get("matches")->get("uuid")->stringValue(), guarded.uuid.string());
    EXPECT_FALSE(bare.get("matches")->get("extensions"));
    EXPECT_FALSE(bare.get("matches")->get("service-extension"));
    Value full = ask("find", {{"uuids", Value(guarded.uuid)}}, host({{"com.ovrin.may-host", Value(true)}}));
    ASSERT_TRUE(full.get("matches"));
    EXPECT_TRUE(full.get("matches")->get("extensions"));
    EXPECT_TRUE(full.get("matches")->get("service-extension"));
}

TEST_F(VerbsTest, AnnotateMergesAndOnlyTheManagerElects) {
    auto first = test::registryRecord("com.ovrin.first", "1");
    auto second = test::registryRecord("com.ovrin.second", "1", "Host", {}, "Second");
    workspace_->records = {first, second};
    const Value both(Array{Value(first.uuid), Value(second.uuid)});

    EXPECT_EQ(code(ask("annotate", {{"uuids", both}, {"annotations", Value(Dictionary{{"election", Value(1)}})}},
                       host(manager_))),
              0u);
    EXPECT_TRUE(posted());
    EXPECT_EQ(election(first), 1);
    EXPECT_EQ(election(second), 1);
    // Other keys alone: success, nothing read, nothing posted.
    EXPECT_EQ(code(ask("annotate", {{"annotations", Value(Dictionary{{"other", Value(1)}})}})), 0u);
    EXPECT_FALSE(posted());

    struct Case {
        const char *name;
        Dictionary request;
        Dictionary entitlements;
        uint64_t code;
        const char *message;
    } cases[] = {
        {"no annotations", {{"uuids", both}}, {}, 4, "invalid request format (bad annotations dictionary)"},
        {"election as text", {{"uuids", both}, {"annotations", Value(Dictionary{{"election", Value("1")}})}}, manager_, 4,
         "invalid request format (annotation election)"},
        {"extension not a dictionary",
         {{"uuids", both}, {"annotations", Value(Dictionary{{"extension", Value(1)}})}}, {}, 4,
         "invalid request format (annotation extension)"},
        {"election without the manager", {{"uuids", both}, {"annotations", Value(Dictionary{{"election", Value(2)}})}},
         {}, 11, "caller lacks entitlement for this operation"},
    };
    for (const Case &c : cases) {
        Value reply = ask("annotate", c.request, host(c.entitlements));
        EXPECT_EQ(code(reply), c.code) << c.name;
        EXPECT_EQ(message(reply), c.message) << c.name;
    }
    EXPECT_EQ(election(first), 1);

    // The second UUID missing: the first is stored, and hosts hear of it.
    const Value partly(Array{Value(first.uuid), Value(Value::Uuid::random())});
    Value reply = ask("annotate", {{"uuids", partly}, {"annotations", Value(Dictionary{{"election", Value(0)}})}},
                      host(manager_));
    EXPECT_EQ(message(reply), "no such plugin (uuid not found)");
    EXPECT_EQ(election(first), 0);
    EXPECT_TRUE(posted());
}

TEST_F(VerbsTest, BulkAnnotateSetsExtensionsAndKeepsElections) {
    auto first = test::registryRecord("com.ovrin.first", "1");
    workspace_->records = {first};
    server_->setAnnotationForPlugIn(Dictionary{{"election", Value(1)}}, *server_->findPlugIn(first.uuid));
    Value ok = ask("bulk-annotate",
                   {{"annotations", Value(Dictionary{{first.uuid.string(), Value(Dictionary{{"k", Value("v")}})}})}});
    EXPECT_EQ(code(ok), 0u);
    EXPECT_TRUE(posted());
    auto stored = server_->annotationForPlugIn(*server_->findPlugIn(first.uuid));
    EXPECT_EQ(stored->at("election").intValue(), 1);
    EXPECT_EQ(stored->at("extension").get("k")->stringValue(), "v");
    EXPECT_EQ(code(ask("bulk-annotate", {{"annotations", Value(Dictionary{})}})), 0u);
    EXPECT_TRUE(posted());
    struct Case {
        Dictionary annotations;
        uint64_t code;
        const char *message;
    } cases[] = {
        {{{first.uuid.string(), Value(1)}}, 18, "annotations values must be dictionaries"},
        {{{"not a uuid", Value(Dictionary{})}}, 18, "invalid plug-in UUID value"},
        {{{Value::Uuid::random().string(), Value(Dictionary{})}}, 2, "no plug-in with the requested uuid"},
    };
    for (const Case &c : cases) {
        Value reply = ask("bulk-annotate", {{"annotations", Value(c.annotations)}});
        EXPECT_EQ(code(reply), c.code) << c.message;
        EXPECT_EQ(message(reply), c.message);
    }
}

TEST_F(VerbsTest, HoldsKeepPlugInsOutOfMatchUntilReleased) {
    // Holds name paths on this machine: the records' bundles under the root.
    auto widget = test::registryRecord("com.ovrin.widget", "1");
    for (std::string *p : {&widget.bundlePath, &widget.containingBundlePath}) {
        *p = root_.path() + *p;
        std::filesystem::create_directories(*p);
        *p = std::filesystem::canonical(*p).string();
    }
    std::filesystem::create_directories(root_.path() + "/Apps/Empty.app");
    const std::string empty = std::filesystem::canonical(root_.path() + "/Apps/Empty.app").string();
    workspace_->records = {widget};
    auto ended = std::make_shared<std::vector<std::string>>();
    server_->setTerminator([ended](const std::string &bundle, const std::string &) {
        ended->push_back(bundle);  // before the reply, which the test waits for
        return 3;
    });
    auto matched = [&] {
        Value reply = ask("match", {{"flags", Value(0)}});
        return reply.get("matches") ? reply.get("matches")->size() : 99u;
    };
    ASSERT_EQ(matched(), 1u);

    Value none = ask("lock", {{"paths", Value(Array{Value(empty)})}, {"flags", Value(1)}}, host(manager_));
    EXPECT_EQ(code(none), 9u);
    EXPECT_EQ(message(none), "no plug-in at path:" + empty);
    EXPECT_FALSE(posted());
    Value stranger = ask("lock", {{"paths", Value(Array{Value(widget.bundlePath)})}, {"flags", Value(1)}});
    EXPECT_EQ(code(stranger), 11u);
    EXPECT_EQ(server_->holdCount(), 0u);

    // An app without plug-ins is held with nothing in it.
    Value nothing = ask("lock", {{"paths", Value(Array{Value(empty)})}, {"flags", Value(0)}}, host(manager_));
    ASSERT_TRUE(nothing.get("uuids") && nothing.get("uuids")->asUuid());
    EXPECT_TRUE(posted());
    EXPECT_EQ(matched(), 1u);

    // The app's own plug-ins, held by the app itself.
    auto app = host({}, widget.containingBundlePath + "/Host");
    Value held = ask("lock", {{"paths", Value(Array{Value(widget.containingBundlePath)})}, {"flags", Value(0)}}, app);
    ASSERT_TRUE(held.get("uuids") && held.get("uuids")->asUuid()) << held.description();
    EXPECT_EQ(matched(), 0u);
    const Value release(Dictionary{{"uuids", Value(Array{*held.get("uuids")})}});
    EXPECT_EQ(code(ask("lock", *release.asDictionary())), 0u);
    EXPECT_TRUE(posted());
    EXPECT_EQ(matched(), 1u);
    EXPECT_EQ(code(ask("lock", *release.asDictionary())), 0u);
    EXPECT_FALSE(posted());

    // 0x4 ends the instances and replies after.
    Value ending = ask("lock", {{"paths", Value(Array{Value(widget.bundlePath)})}, {"flags", Value(5)}}, host(manager_));
    (void)ending;
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        std::lock_guard lock(mutex_);
        return !replies_.empty();
    }));
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(replies_.back().get("uuids"));
    EXPECT_EQ(*ended, std::vector<std::string>{"com.ovrin.widget"});
}

// 0x2: a hold is refused while any of its plug-ins has a busy instance.
TEST_F(VerbsTest, AHoldThatRefusesBusyPlugInsNamesTheConflicts) {
    auto widget = test::registryRecord("com.ovrin.widget", "1");
    auto other = test::registryRecord("com.ovrin.other", "1", "Host", {}, "Other");
    widget.containingBundlePath = other.containingBundlePath = root_.path() + widget.containingBundlePath;
    std::filesystem::create_directories(widget.containingBundlePath);
    widget.containingBundlePath = other.containingBundlePath = std::filesystem::canonical(widget.containingBundlePath).string();
    workspace_->records = {widget, other};
    std::vector<std::vector<std::string>> asked;
    Value::Array busy;
    server_->setBusyLookup([&](const std::vector<std::string> &ids) {
        asked.push_back(ids);
        Value::Array out;
        for (const Value &b : busy)
            if (b.get("pid") && ids == std::vector<std::string>{b.get("for")->stringValue()}) out.push_back(b);
        return std::optional<Value::Array>(out);
    });
    const Dictionary lock{{"paths", Value(Array{Value(widget.containingBundlePath)})}, {"flags", Value(2)}};
    busy = {Value(Dictionary{{"for", Value("com.ovrin.other")}, {"pid", Value(7)},
                             {"ExtensionBundleIdentifier", Value("com.ovrin.other")}}),
            // An instance reported without its bundle is no conflict.
            Value(Dictionary{{"for", Value("com.ovrin.widget")}, {"pid", Value(8)}})};
    Value refused = ask("lock", lock, host(manager_));
    EXPECT_EQ(code(refused), 14u);
    EXPECT_EQ(message(refused), "plug-ins are busy");
    ASSERT_TRUE(refused.get("conflicts"));
    EXPECT_EQ(*refused.get("conflicts"),
              Value(Array{Value(Dictionary{{"ExtensionBundleIdentifier", Value("com.ovrin.other")}})}));
    EXPECT_EQ(server_->holdCount(), 0u);
    EXPECT_FALSE(posted());
    EXPECT_EQ(asked.size(), 2u);

    busy.clear();
    Value granted = ask("lock", lock, host(manager_));
    EXPECT_TRUE(granted.get("uuids")) << granted.description();
    EXPECT_EQ(server_->holdCount(), 1u);
}

// A host that dies while its hold is being made keeps no hold.
TEST_F(VerbsTest, AHoldMadeAsItsClientDiesIsReleased) {
    auto widget = test::registryRecord("com.ovrin.widget", "1");
    widget.containingBundlePath = root_.path() + widget.containingBundlePath;
    std::filesystem::create_directories(widget.containingBundlePath);
    widget.containingBundlePath = std::filesystem::canonical(widget.containingBundlePath).string();
    workspace_->records = {widget};
    auto client = host(manager_);
    // The busy check runs after the request was taken and before the hold
    // is in place: the client's death arrives there.
    server_->setBusyLookup([&](const std::vector<std::string> &) {
        client->dead();
        return std::optional<Value::Array>(Value::Array{});
    });
    ask("lock", {{"paths", Value(Array{Value(widget.containingBundlePath)})}, {"flags", Value(2)}}, client);
    EXPECT_EQ(server_->holdCount(), 0u);
    EXPECT_TRUE(server_->heldPlugIns().empty());
}

// "ready": every plug-in checked before any is enabled; each accepted one
// added with the launcher for the host, with its environment and profile.
class ReadyTest : public VerbsTest {
  protected:
    struct Enabled {
        int pid;
        std::string executable;
        Value overlay;
    };
    void SetUp() override {
        VerbsTest::SetUp();
        server_->setEnabler([this](const platform::codesign::AuditToken &host, const std::string &executable,
                                   const Value &overlay) {
            enabled_.push_back({host.pid, executable, overlay});
            return executable.find("Refused") != std::string::npos ? 1 : 0;
        });
        server_->setConsentLookup([this](const std::string &bundle) {
            asked_.push_back(bundle);
            return consent_;
        });
    }
    // A plug-in bundle under the root with its executable (none when the
    // executable name is empty), registered.
    EXDRegistryRecord bundle(const std::string &identifier, const std::string &folder, Dictionary extension = {},
                             Dictionary info = {}, const std::string &executable = "Widget") {
        auto r = test::registryRecord(identifier, "1", "Host", {}, folder);
        r.containingBundlePath = root_.path() + r.containingBundlePath;
        r.bundlePath = root_.path() + r.bundlePath;
        std::filesystem::create_directories(r.bundlePath);
        std::ofstream(r.containingBundlePath + "/Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
               "<string>com.ovrin.Host</string></dict></plist>";
        if (!executable.empty()) {
            std::ofstream(r.bundlePath + "/" + executable) << "#!/bin/sh\n";
            ::chmod((r.bundlePath + "/" + executable).c_str(), 0755);
            r.infoDictionary["CFBundleExecutable"] = Value(executable);
        }
        Dictionary ext = *r.infoDictionary.at(kEXExtensionKey).asDictionary();
        for (auto &[k, v] : extension) ext[k] = v;
        r.infoDictionary[kEXExtensionKey] = Value(ext);
        r.plugInDictionary = ext;
        for (auto &[k, v] : info) r.infoDictionary[k] = v;
        workspace_->records.push_back(r);
        return r;
    }
    Value ready(const std::vector<EXDRegistryRecord> &records, Dictionary keys = {}, Dictionary entitlements = {}) {
        Array uuids;
        for (const auto &r : records) uuids.push_back(Value(r.uuid));
        keys["uuids"] = Value(std::move(uuids));
        enabled_.clear();
        return ask("ready", std::move(keys), host(std::move(entitlements)));
    }
    static const Value *service(const Enabled &e, const char *key) { return e.overlay.get("NBXService")->get(key); }

    std::vector<Enabled> enabled_;
    std::vector<std::string> asked_;
    std::optional<std::vector<platform::consent::ConsentRecord>> consent_;
};

TEST_F(ReadyTest, RefusalsEnableNothing) {
    auto widget = bundle("com.ovrin.widget", "Widget");
    auto guarded = bundle("com.ovrin.guarded", "Guarded", {{kEXDHostEntitlementKey, Value("com.ovrin.may-host")}});
    auto held = bundle("com.ovrin.held", "Held");
    Value hold = ask("lock", {{"paths", Value(Array{Value(std::filesystem::canonical(held.bundlePath).string())})},
                              {"flags", Value(1)}},
                     host(manager_));
    ASSERT_TRUE(hold.get("uuids")) << hold.description();
    struct Case {
        const char *name;
        std::vector<EXDRegistryRecord> records;
        Dictionary keys, entitlements;
        std::string message;
    } cases[] = {
        {"environment without the entitlement", {widget}, {{"environment", Value(Dictionary{})}}, {},
         "Transmission of environment variables requires the com.ovrin.developer.addonindex.provide-environment "
         "host entitlement"},
        {"a held plug-in", {widget, held}, {}, {}, "access to plugin com.ovrin.held denied: the plug-in is on hold"},
        {"a refused host", {widget, guarded}, {}, {}, ""},
    };
    for (const Case &c : cases) {
        Value reply = ready(c.records, c.keys, c.entitlements);
        EXPECT_EQ(code(reply), 11u) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(message(reply), c.message) << c.name;
        }
        EXPECT_TRUE(enabled_.empty()) << c.name;
    }
    EXPECT_EQ(message(ready({guarded})).rfind("access to plugin com.ovrin.guarded denied: ", 0), 0u);
}

TEST_F(ReadyTest, TheHostGetsAnInstanceWithItsEnvironmentAndProfile) {
    auto data = bundle("com.ovrin.data", "Data", {{kEXProtocolKey, Value("#Data")}});
    Value alone = ready({data});
    EXPECT_EQ(code(alone), 0u) << alone.description();
    EXPECT_TRUE(enabled_.empty());

    auto widget = bundle("com.ovrin.widget", "Widget", {},
                         {{"NBXService", Value(Dictionary{{"EnvironmentVariables",
                                                           Value(Dictionary{{"HOME", Value("/own")}, {"OWN", Value("1")}})},
                                                          {"RunLoopType", Value("NSRunLoop")}})}});
    auto plain = bundle("com.ovrin.plain", "Plain");
    const Dictionary provider{{kEXDProvideEnvironmentEntitlement, Value(true)}};
    Value reply = ready({widget, widget, plain, data},
                        {{"environment", Value(Dictionary{{"HOME", Value("/host")}, {"HOSTVAR", Value("h")}})}}, provider);
    EXPECT_EQ(code(reply), 0u) << reply.description();
    ASSERT_EQ(enabled_.size(), 2u);
    EXPECT_EQ(enabled_[0].pid, 42);
    EXPECT_EQ(enabled_[0].executable, widget.bundlePath + "/Widget");
    EXPECT_EQ(enabled_[0].overlay.get("CFBundlePackageType")->stringValue(), "NBX!");
    EXPECT_EQ(service(enabled_[0], "RunLoopType")->stringValue(), "NSRunLoop");
    EXPECT_EQ(service(enabled_[0], "_SandboxProfile")->stringValue(), "plugin");
    EXPECT_TRUE(service(enabled_[0], "_OmitSandboxParameters")->boolValue());
    const std::string container = widget.dataContainerPath;
    // The Info dictionary's own entries win over the container's, which win
    // over the host's.
    EXPECT_EQ(*service(enabled_[0], "EnvironmentVariables"),
              Value(Dictionary{{"HOME", Value("/own")},
                               {"OWN", Value("1")},
                               {"HOSTVAR", Value("h")},
                               {"CFFIXED_USER_HOME", Value(container)},
                               {"TMPDIR", Value(container + "/tmp")}}));
    EXPECT_EQ(service(enabled_[1], "EnvironmentVariables")->get("HOME")->stringValue(), plain.dataContainerPath);
}

TEST_F(ReadyTest, AKeyboardWithOpenAccessGetsTheNetworkOnlyWithConsent) {
    auto keys = bundle("com.ovrin.keys", "Keys",
                       {{kEXPointIdentifierKey, Value("com.ovrin.keyboard-service")},
                        {kEXAttributesKey, Value(Dictionary{{"RequestsOpenAccess", Value(true)}})}});
    struct Case {
        const char *name;
        std::optional<std::vector<platform::consent::ConsentRecord>> consent;
        const char *profile;
    } cases[] = {
        {"granted", std::vector<platform::consent::ConsentRecord>{{"kCNSServiceKeyboardNetwork", true}}, "plugin"},
        {"denied", std::vector<platform::consent::ConsentRecord>{{"kCNSServiceKeyboardNetwork", false}}, "keyboard"},
        {"no answer", std::nullopt, "keyboard"},
    };
    for (const Case &c : cases) {
        consent_ = c.consent;
        asked_.clear();
        EXPECT_EQ(code(ready({keys})), 0u) << c.name;
        ASSERT_EQ(enabled_.size(), 1u) << c.name;
        EXPECT_EQ(service(enabled_[0], "_SandboxProfile")->stringValue(), c.profile) << c.name;
        EXPECT_EQ(asked_, std::vector<std::string>{"com.ovrin.Host"}) << c.name;
    }
}

TEST_F(ReadyTest, ProfilesFollowTheExtensionPoint) {
    const struct {
        const char *point;
        bool inInfo;
        const char *profile;
    } rows[] = {
        {"com.ovrin.keyboard-service", true, "keyboard"},
        {"com.ovrin.flowscreen.filter-data", true, "network-filter"},
        {"com.ovrin.glancer.extension.preview", false, "glancerd"},
        {"com.ovrin.glancer.preview", false, "glancer-preview"},
        {"com.ovrin.glancer.thumbnail", false, "glancer-thumbnail"},
        {"com.ovrin.app.non-ui-extension", false, "brambleyard-devtools"},
        {"com.ovrin.app.non-ui-extension.multiple-instances", false, "brambleyard-devtools"},
        {"com.ovrin.sendersift.message-filter", false, "message-filter"},
        {"com.ovrin.widget", false, "plugin"},
    };
    for (const auto &row : rows) {
        EXDLSData data = test::lsData();
        Dictionary &target = row.inInfo ? *(*data.infoDictionary)[kEXExtensionKey].asDictionary() : *data.plugInDictionary;
        target[kEXPointIdentifierKey] = Value(row.point);
        auto plugIn = EXDPlugIn::createWithLSData(data);
        ASSERT_TRUE(plugIn) << row.point;
        EXPECT_EQ(plugIn->sandboxProfile([] { return std::set<std::string>{}; }), row.profile) << row.point;
    }
}

TEST_F(ReadyTest, EveryEnableIsTriedAndTheFirstFailureAnswers) {
    auto missing = bundle("com.ovrin.missing", "Missing", {}, {}, "");
    auto refused = bundle("com.ovrin.refused", "Refused");
    Value reply = ready({missing, refused});
    EXPECT_EQ(code(reply), 4u);
    EXPECT_EQ(message(reply), "cannot obtain executable path for plug-in com.ovrin.missing(" + missing.uuid.string() + ")");
    ASSERT_EQ(enabled_.size(), 1u);
    EXPECT_EQ(message(ready({refused})), "unable to enable plug-in com.ovrin.refused(" + refused.uuid.string() + ")");
}

}  // namespace
}  // namespace software
