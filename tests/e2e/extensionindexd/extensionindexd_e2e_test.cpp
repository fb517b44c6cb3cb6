// extensionindexd as a real process: a bad command line, a host's requests
// over its service, the annotation file of -d, and its stop; and started by
// corvel-launchd at its first client.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/job_control.h"
#include "platform/notify/named.h"
#include "platform/locale/locale_change.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/sandbox/sandbox.h"
#include "platform/shell/app_states.h"
#include "platform/shell/shell_server.h"
#include "platform/value/plist.h"
#include "software/extensions/ex_daemon_client.h"
#include "software/extensions/ex_sandbox.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;

constexpr const char *kService = "com.ovrin.addonindex.extensionindexd";

Value ask(const std::string &service, Value request) {
    auto connection = platform::ipc::Connection::createForService(service, nullptr);
    if (!connection) return Value();
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value reply = connection->sendWithReplySync(request, 10s);
    connection->cancel();
    return reply;
}

Value request(const char *verb, uint64_t version) {
    return Value(Value::Dictionary{{"request", Value(verb)}, {"version", Value(version)}});
}

uint64_t codeOf(const Value &reply) { return reply.get("errorcode") ? reply.get("errorcode")->uintValue() : 0; }

bool serving(const std::string &service) {
    return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(service));
}

// The reply the daemon client's operation hands its callback (a late one
// lands in the shared state, not in a finished call's frame).
Value call(const std::function<void(software::EXDaemonClient::Reply)> &operation) {
    struct Reply {
        std::once_flag once;
        std::promise<Value> value;
    };
    auto reply = std::make_shared<Reply>();
    std::future<Value> answer = reply->value.get_future();
    operation([reply](const Value &r) { std::call_once(reply->once, [&] { reply->value.set_value(r); }); });
    const bool came = answer.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(came);
    return came ? answer.get() : Value();
}

class ExtensionIndexdTest : public ::testing::Test {
  protected:
    TempRoot root_;
};

TEST_F(ExtensionIndexdTest, BadCommandLinePrintsTheUsageAndExits2) {
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-x"}, {"operand"}, {"-S"}}) {
        const std::string out = root_.path() + "/usage.txt";
        auto daemon = ChildProcess::startWithOutputIn(out, EXTENSIONINDEXD_PATH, args);
        auto status = daemon.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << args[0];
        EXPECT_NE(corvel::testing::readFile(out).find("Usage: extensionindexd [-S servicename] [-v]\n"),
                  std::string::npos);
    }
}

TEST_F(ExtensionIndexdTest, HostRequestsAreAnsweredAndStopPostsTheAnnotationChange) {
    const std::string service = "com.ovrin.test.extensionindexd";
    const std::string store = root_.path() + "/annotations";
    const std::string out = root_.path() + "/daemon.log";
    auto daemon = ChildProcess::startWithOutputIn(out, EXTENSIONINDEXD_PATH, {"-S", service, "-d", store, "-v", "-v", "-c", "2"});
    ASSERT_TRUE(waitUntil([&] { return serving(service); }));

    Value old = ask(service, request("match", 1));
    EXPECT_EQ(codeOf(old), 7u);
    EXPECT_EQ(old.get("error")->stringValue(), "unsupported protocol version 1 (current 3)");
    EXPECT_EQ(codeOf(ask(service, request("match", 4))), 7u);
    Value unknown = ask(service, request("frobnicate", 3));
    EXPECT_EQ(codeOf(unknown), 4u);
    EXPECT_EQ(unknown.get("error")->stringValue(), "unrecognized request");

    int token = -1;
    ASSERT_EQ(platform::notify::registerCheck("com.ovrin.addonindex.annotation-change", &token), 0u);
    bool posted = false;
    platform::notify::check(token, &posted);
    daemon.signal(SIGTERM);
    auto status = daemon.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    ASSERT_EQ(platform::notify::check(token, &posted), 0u);
    EXPECT_TRUE(posted);
    platform::notify::cancel(token);
    // A missing -d file stays missing until the first change, unremarked.
    EXPECT_FALSE(fs::exists(store));
    const std::string text = corvel::testing::readFile(out);
    EXPECT_EQ(text.find("unable to load annotation database"), std::string::npos);
    size_t records = 0;
    for (size_t at = text.find("verbose option -v is ineffective"); at != std::string::npos;
         at = text.find("verbose option -v is ineffective", at + 1))
        ++records;
    EXPECT_EQ(records, 2u);
}

TEST_F(ExtensionIndexdTest, LauncherStartsItAtItsFirstClient) {
    ASSERT_TRUE(corvel::testing::installLaunchDescription(
        root_, "extensionindexd", std::string(DELIVERABLES_DIR) + "/extensionindexd/launch.plist",
        EXTENSIONINDEXD_PATH));
    const std::string log = root_.path() + "/launcher.log";
    auto launcher = corvel::testing::startLauncher(LAUNCHD_PATH, log);
    ASSERT_TRUE(waitUntil([] { return serving(kService); }));
    Value reply = ask(kService, request("ready", 3));
    EXPECT_EQ(codeOf(reply), 4u);
    ASSERT_TRUE(reply.get("error"));
    EXPECT_EQ(reply.get("error")->stringValue(), "invalid request format (uuid)");
    launcher.signal(SIGTERM);
    EXPECT_TRUE(launcher.wait(15s));
}

// readelf from the search path, else the one the build found; empty when
// the machine has none.
std::string findReadelf() {
    if (const char *path = std::getenv("PATH")) {
        std::istringstream dirs(path);
        for (std::string dir; std::getline(dirs, dir, ':');)
            if (!dir.empty() && access((dir + "/readelf").c_str(), X_OK) == 0) return dir + "/readelf";
    }
    const std::string built = READELF_PATH;
    return !built.empty() && access(built.c_str(), X_OK) == 0 ? built : std::string();
}

std::string runReadelf(const std::string &readelf, const std::string &option, const std::string &file,
                       const std::string &out) {
    auto tool = ChildProcess::startWithOutputIn(out, readelf, {option, file});
    auto status = tool.wait(20s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << file;
    return corvel::testing::readFile(out);
}

// The text between the brackets of each line holding `label`.
std::vector<std::string> bracketed(const std::string &text, const std::string &label) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto at = line.find(label);
        auto open = line.find('[', at);
        auto close = line.rfind(']');
        if (at != std::string::npos && open != std::string::npos && close > open)
            out.push_back(line.substr(open + 1, close - open - 1));
    }
    return out;
}

struct ProbeNote {
    bool semaphore = false;
    std::vector<std::string> sizes;  // of the arguments, as "-4", "8", ...
};

// The probes of provider "extensionindexd" in the notes readelf printed.
void readProbes(const std::string &notes, std::multimap<std::string, ProbeNote> &probes) {
    std::istringstream lines(notes);
    std::string provider, name;
    ProbeNote note;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "Provider:") {
            words >> provider;
        } else if (word == "Name:") {
            words >> name;
            note = ProbeNote{};
        } else if (word == "Location:") {
            auto at = line.find("Semaphore: ");
            note.semaphore = at != std::string::npos && std::strtoull(line.c_str() + at + 11, nullptr, 16) != 0;
        } else if (word == "Arguments:" && provider == "extensionindexd") {
            for (std::string argument; words >> argument;) note.sizes.push_back(argument.substr(0, argument.find('@')));
            probes.emplace(name, note);
        }
    }
}

// Every trace point is in the built daemon (or, in a build of shared
// libraries, in one it loads from the build), behind a semaphore, with its
// arguments' sizes: ints 4 bytes signed, strings pointers, the count 4 bytes.
TEST(ExtensionIndexdTraceTest, TheDaemonCarriesItsProbesBehindSemaphores) {
    const std::string readelf = findReadelf();
    if (readelf.empty()) GTEST_SKIP() << "no readelf on this machine";
    TempRoot root;
    const std::string out = root.path() + "/readelf.txt";
    std::multimap<std::string, ProbeNote> probes;
    readProbes(runReadelf(readelf, "-n", EXTENSIONINDEXD_PATH, out), probes);
    const std::string dynamic = runReadelf(readelf, "-d", EXTENSIONINDEXD_PATH, out);
    std::vector<std::string> folders;
    for (const std::string &runpath : bracketed(dynamic, "path:")) {
        std::istringstream parts(runpath);
        for (std::string folder; std::getline(parts, folder, ':');) folders.push_back(folder);
    }
    for (const std::string &library : bracketed(dynamic, "(NEEDED)"))
        for (const std::string &folder : folders)
            if (fs::exists(folder + "/" + library)) readProbes(runReadelf(readelf, "-n", folder + "/" + library, out), probes);

    const std::map<std::string, std::vector<std::string>> expected{
        {"client__new", {"-4", "-4"}},   {"client__done", {"-4", "-4"}},  {"request__input", {"-4", "8"}},
        {"request", {"-4", "8"}},        {"request__output", {"-4", "8"}}, {"plugin__add", {"8"}},
        {"plugin__remove", {"8", "1"}},  {"plugin__ready", {"8"}},        {"discover__raw", {"4"}},
        {"db__load", {"8", "8"}},
    };
    for (const auto &[name, sizes] : expected) {
        auto [first, last] = probes.equal_range(name);
        EXPECT_NE(first, last) << name << " missing";
        for (auto it = first; it != last; ++it) {
            EXPECT_TRUE(it->second.semaphore) << name;
            EXPECT_EQ(it->second.sizes, sizes) << name;
        }
    }
    for (const auto &probe : probes) EXPECT_TRUE(expected.count(probe.first)) << probe.first << " unexpected";
}

// extensionindexd, corvel-appregistryd and homesilod started by corvel-launchd
// under a fresh data root; plug-in bundles registered with the app
// registry's control tool; this process the host, its entitlements from the
// root's policy.
class ExtensionIndexdRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto &[name, program] : {std::pair{"extensionindexd", EXTENSIONINDEXD_PATH},
                                            {"corvel-appregistryd", APPREGISTRYD_PATH},
                                            {"homesilod", HOMESILOD_PATH},
                                            {"consentd", CONSENTD_PATH}})
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root_, name, std::string(DELIVERABLES_DIR) + "/" + name + "/launch.plist", program));
        setHostEntitlements({});
        log_ = root_.path() + "/launcher.log";
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_,
                                                   {{"CORVEL_LOG_DEBUG", "1"}, {"EXTEST_SDK", "sdk-e2e"}});
        ASSERT_TRUE(waitUntil([] { return serving(kService) && serving("com.ovrin.corvel-appregistryd"); }));
    }
    void TearDown() override {
        launcher_.signal(SIGTERM);
        EXPECT_TRUE(launcher_.wait(20s));
        if (HasFailure() || std::getenv("EXD_E2E_LOG")) std::fputs(corvel::testing::readFile(log_).c_str(), stderr);
    }
    static Value::Dictionary shipped(const char *name) {
        auto v = platform::plist::readFile(std::string(DELIVERABLES_DIR) + "/" + name + "/entitlements.plist");
        return v && v->asDictionary() ? *v->asDictionary() : Value::Dictionary{};
    }
    // The deliverables' entitlements and the host's (this process).
    void setHostEntitlements(Value::Dictionary host) {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{EXTENSIONINDEXD_PATH, shipped("extensionindexd")},
                    {APPREGISTRYD_PATH, shipped("corvel-appregistryd")},
                    {HOMESILOD_PATH, shipped("homesilod")},
                    {CONSENTD_PATH, shipped("consentd")},
                    {fs::read_symlink("/proc/self/exe").string(), host}}));
    }
    // A plug-in bundle at the device folder, registered; its UUID.
    std::string plugIn(const std::string &folder, const std::string &identifier, const std::string &version,
                       Value::Dictionary extension = {}, Value::Dictionary more = {}) {
        Value::Dictionary attributes{{"QFExtensionVersion", Value(version)}};
        if (auto given = extension.find("QFExtensionAttributes"); given != extension.end() && given->second.asDictionary())
            for (const auto &entry : *given->second.asDictionary()) attributes[entry.first] = entry.second;
        extension["QFExtensionAttributes"] = Value(attributes);
        if (!extension.count("QFExtensionProtocol")) extension["QFExtensionProtocol"] = Value("WidgetProtocol");
        if (!extension.count("QFExtensionPointIdentifier")) extension["QFExtensionPointIdentifier"] = Value("com.ovrin.widget");
        Value::Dictionary info{{"CFBundleIdentifier", Value(identifier)},
                               {"CFBundleVersion", Value(version)},
                               {"CFBundleExecutable", Value("Widget")},
                               {"QFExtension", Value(extension)}};
        for (auto &entry : more) info[entry.first] = entry.second;
        const std::string path = platform::paths::resolve(folder);
        fs::create_directories(path);
        // Its service's program: a daemon that answers with its environment.
        std::error_code ignored;
        fs::create_symlink(PLUGIN_PROGRAM_PATH, path + "/Widget", ignored);
        EXPECT_TRUE(platform::plist::writeFileAtomically(path + "/Info.plist", Value(info), platform::plist::Format::Xml));
        return control({"install-plugin", folder});
    }
    void app(const std::string &folder, const std::string &identifier) {
        const std::string path = platform::paths::resolve(folder);
        fs::create_directories(path);
        Value::Dictionary info{{"CFBundleIdentifier", Value(identifier)}, {"CFBundleName", Value(identifier)}};
        ASSERT_TRUE(platform::plist::writeFileAtomically(path + "/Info.plist", Value(info), platform::plist::Format::Xml));
        EXPECT_EQ(control({"install-bundle", folder}), "");
    }
    // corvel-appregistryd's control tool; its standard output.
    std::string control(const std::vector<std::string> &args) {
        const std::string out = root_.path() + "/control.txt";
        auto tool = ChildProcess::startWithOutputIn(out, APPREGISTRYD_PATH, args);
        auto status = tool.wait(20s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << args[0] << corvel::testing::readFile(out);
        // The line that is a UUID, when there is one.
        std::istringstream text(corvel::testing::readFile(out));
        for (std::string line; std::getline(text, line);)
            if (Value::Uuid::fromString(line)) return line;
        return "";
    }
    Value match(uint64_t flags, Value rules = Value()) {
        Value r = request("match", 3);
        r.set("flags", flags);
        if (!rules.isNull()) r.set("rules", std::move(rules));
        return ask(kService, r);
    }
    static std::vector<std::string> uuids(const Value &reply) {
        std::vector<std::string> out;
        const Value *matches = reply.get("matches");
        if (!matches || !matches->asArray()) return {"<no matches: " + reply.description() + ">"};
        for (const Value &f : *matches->asArray()) out.push_back(f.get("uuid")->stringValue());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    TempRoot root_;
    std::string log_;
    ChildProcess launcher_;
};

TEST_F(ExtensionIndexdRegistryTest, HostsMatchRegisteredPlugInsAndUninstallsEndTheirInstances) {
    app("/Applications/Host.app", "com.example.host");
    app("/Applications/Other.app", "com.example.other");
    const Value rules(Value::Dictionary{
        {"QFExtensionIdentifier", Value(Value::Array{Value("com.example.widget"), Value("com.example.guarded")})}});
    const std::string older = plugIn("/Applications/Host.app/PlugIns/Widget.appex", "com.example.widget", "1.9");
    const std::string newer = plugIn("/Applications/Other.app/PlugIns/Widget.appex", "com.example.widget", "1.10");
    const std::string guarded = plugIn("/Applications/Other.app/PlugIns/Guarded.appex", "com.example.guarded", "1",
                                       {{"QFExtensionHostEntitlement", Value("com.example.may-host")}});
    ASSERT_FALSE(newer.empty());

    EXPECT_EQ(uuids(match(0, rules)), std::vector<std::string>{newer});
    EXPECT_EQ(uuids(match(1, rules)), sorted({older, newer}));
    Value version2 = ask(kService, [&] {
        Value r = request("match", 2);
        r.set("rules", rules);
        return r;
    }());
    EXPECT_FALSE(version2.get("errorcode"));
    EXPECT_FALSE(version2.get("matches"));

    // The host entitlement a plug-in asks for, and the exclusions.
    setHostEntitlements({{"com.example.may-host", Value(true)}});
    EXPECT_EQ(uuids(match(0, rules)), sorted({newer, guarded}));
    ASSERT_TRUE(platform::prefs::setValue(
        "com.ovrin.addonindex.userprefs", "exclusions",
        Value(Value::Array{Value(Value::Dictionary{{"QFExtensionIdentifier", Value("com.example.guarded")}})})));
    EXPECT_EQ(uuids(match(0, rules)), std::vector<std::string>{newer});

    // The form's service token is one the host can consume.
    Value reply = match(0, rules);
    const Value *form = reply.get("matches") ? reply.get("matches")->at(0) : nullptr;
    ASSERT_TRUE(form && form->get("service-extension"));
    EXPECT_GT(platform::sandbox::consumeExtension(form->get("service-extension")->stringValue()), 0);
    EXPECT_TRUE(form->get("annotations")->isDictionary());

    // A locale change empties the daemon's cache.
    ASSERT_EQ(platform::locale::postCurrentLocaleDidChange(), 0u);
    EXPECT_TRUE(waitUntil([&] {
        return corvel::testing::readFile(log_).find("locale change detected; purging cache") != std::string::npos;
    }));

    // Removed through the control tool: gone from "match", and its instances
    // ended through the launcher (none ran).
    control({"remove-plugin", "/Applications/Other.app/PlugIns/Widget.appex"});
    EXPECT_EQ(uuids(match(0, rules)), std::vector<std::string>{older});
    EXPECT_TRUE(waitUntil([&] {
        return corvel::testing::readFile(log_).find("jobwarden reported no plug-ins on record for uuid=" + newer) !=
               std::string::npos;
    })) << corvel::testing::readFile(log_);
}

// A host through EXDaemonClient: it registers a plug-in, finds it, reads
// its bundle with an access token, elects it and holds it.
TEST_F(ExtensionIndexdRegistryTest, AHostThroughTheClientRegistersFindsAnnotatesAndHolds) {
    setHostEntitlements({{"com.ovrin.private.addonindex.manager", Value(true)}});
    app("/Applications/Host.app", "com.example.host");
    const std::string folder = "/Applications/Host.app/PlugIns/Widget.appex";
    // The bundle is written (and registered); unregistered, it is left for "add".
    ASSERT_FALSE(plugIn(folder, "com.example.widget", "1").empty());
    control({"remove-plugin", folder});
    const std::string path = fs::canonical(platform::paths::resolve(folder)).string();

    software::EXDaemonClient client;
    auto matched = [&](Value::Dictionary rules) {
        Value reply = call([&](auto r) { client.matchPlugInsFlagsReply(rules, 0, r); });
        EXPECT_FALSE(client.errorInReply(reply));
        auto forms = client.convertFromNBX(*reply.get("matches"));
        return forms ? forms->size() : 99u;
    };

    Value missing = call([&](auto r) { client.addPlugInsReply({"/nowhere/X.appex"}, r); });
    EXPECT_EQ(client.errorInReply(missing)->code(), 9);
    EXPECT_FALSE(client.errorInReply(call([&](auto r) { client.addPlugInsReply({path}, r); })));
    EXPECT_EQ(matched({}), 1u);

    Value found = call([&](auto r) { client.findPlugInByPathURLReply("file://" + path, r); });
    ASSERT_FALSE(client.errorInReply(found));
    auto form = client.convertFromNBX(*found.get("matches"));
    ASSERT_TRUE(form && form->get("uuid"));
    const auto uuid = *Value::Uuid::fromString(form->get("uuid")->stringValue());
    EXPECT_EQ(client.errorInReply(call([&](auto r) { client.findPlugInByUUIDReply(Value::Uuid::random(), r); }))->code(), 15);

    Value access = call([&](auto r) { client.accessPlugInsFlagsReply({{path, uuid}}, 0, r); });
    ASSERT_FALSE(client.errorInReply(access));
    ASSERT_EQ(access.get("extensions")->size(), 1u);
    software::EXSandboxExtension token(access.get("extensions")->at(0)->stringValue());
    token.consume();
    EXPECT_GT(token.handle(), 0);

    EXPECT_EQ(matched({{"QFUserElection", Value("1")}}), 0u);
    Value elect = call([&](auto r) {
        client.setPluginAnnotationsAnnotationsReply({uuid}, {{"election", Value(1)}}, r);
    });
    EXPECT_FALSE(client.errorInReply(elect));
    EXPECT_EQ(matched({{"QFUserElection", Value("1")}}), 1u);

    Value hold = call([&](auto r) { client.holdPluginsFlagsReply({path}, 0x1, r); });
    ASSERT_FALSE(client.errorInReply(hold));
    EXPECT_EQ(matched({}), 0u);
    EXPECT_FALSE(client.errorInReply(call([&](auto r) { client.releaseHoldReply(*hold.get("uuids")->asUuid(), r); })));
    EXPECT_EQ(matched({}), 1u);
    // Ending its instances first: none ran, and the reply waits for the launcher.
    Value ending = call([&](auto r) { client.holdPluginsFlagsReply({path}, 0x5, r); });
    EXPECT_FALSE(client.errorInReply(ending));
    EXPECT_NE(corvel::testing::readFile(log_).find("jobwarden reported no plug-ins on record for uuid=" + uuid.string()),
              std::string::npos);
}

// A host makes plug-ins ready and starts their service instances through
// the launcher: the container's HOME and TMPDIR over its own, the Info
// dictionary's variables over both, the daemon's EXTEST_SDK passed on. A
// busy instance refuses a hold that asks so; an uninstall ends it.
TEST_F(ExtensionIndexdRegistryTest, AHostMakesPlugInsReadyAndStartsTheirInstances) {
    app("/Applications/Host.app", "com.example.host");
    const Value::Dictionary own{{"NBXService", Value(Value::Dictionary{{"EnvironmentVariables",
                                                                        Value(Value::Dictionary{{"EXTEST_VALUE", Value("own")}})}})}};
    const std::string widget = plugIn("/Applications/Host.app/PlugIns/Widget.appex", "com.example.widget", "1", {}, own);
    const std::string data = plugIn("/Applications/Host.app/PlugIns/Data.appex", "com.example.data", "1",
                                    {{"QFExtensionProtocol", Value("#Data")}});
    const std::string guarded = plugIn("/Applications/Host.app/PlugIns/Guarded.appex", "com.example.guarded", "1",
                                       {{"QFExtensionHostEntitlement", Value("com.example.may-host")}});
    const std::string held = plugIn("/Applications/Host.app/PlugIns/Held.appex", "com.example.held", "1");
    ASSERT_FALSE(widget.empty() || data.empty() || guarded.empty() || held.empty());
    auto path = [](const char *folder) { return fs::canonical(platform::paths::resolve(folder)).string(); };
    const auto widgetAt = path("/Applications/Host.app/PlugIns/Widget.appex");
    const auto dataAt = path("/Applications/Host.app/PlugIns/Data.appex");

    software::EXDaemonClient client;
    auto ready = [&](const software::EXDaemonClient::PlugInsByPath &plugIns,
                     std::optional<Value::Dictionary> environment = std::nullopt) {
        auto error = client.errorInReply(
            call([&](auto r) { client.readyPlugInsFlagsEnvironmentReply(plugIns, 0, environment, r); }));
        return error ? error->code() : 0;
    };
    const auto uuid = [](const std::string &text) { return *Value::Uuid::fromString(text); };
    const Value::Dictionary hostEnvironment{{"HOME", Value("/host")}, {"EXTEST_VALUE", Value("host")}, {"HOSTVAR", Value("h")}};

    // Refusals: the environment without the entitlement, a refused host, a
    // held plug-in.
    EXPECT_EQ(ready({{widgetAt, uuid(widget)}}, hostEnvironment), 11);
    EXPECT_EQ(ready({{path("/Applications/Host.app/PlugIns/Guarded.appex"), uuid(guarded)}}), 11);
    setHostEntitlements({{"com.ovrin.private.addonindex.manager", Value(true)},
                         {"com.ovrin.developer.addonindex.provide-environment", Value(true)},
                         {platform::shell::kControlEntitlement, Value(true)},
                         {platform::shell::kAssertionEntitlement, Value(true)}});
    // Held by this host's connection, which lasts the test.
    std::atomic<bool> holding{false};
    client.holdPluginsFlagsReply({path("/Applications/Host.app/PlugIns/Held.appex")}, 0x1, [&](const Value &reply) {
        holding = reply.get("uuids") != nullptr;
    });
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    EXPECT_EQ(ready({{path("/Applications/Host.app/PlugIns/Held.appex"), uuid(held)}}), 11);
    platform::Error error;
    EXPECT_FALSE(platform::launch::connectToExternalService("com.example.widget", nullptr, nullptr, &error));

    // Accepted: the data plug-in is not enabled, the widget is.
    EXPECT_EQ(ready({{widgetAt, uuid(widget)}, {dataAt, uuid(data)}}, hostEnvironment), 0);
    EXPECT_FALSE(platform::launch::connectToExternalService("com.example.data", nullptr, nullptr, &error));
    auto instance = platform::launch::connectToExternalService("com.example.widget", nullptr, nullptr, &error);
    ASSERT_TRUE(instance) << error.localizedDescription();
    Value asked = Value::dictionary();
    asked.set("op", "pid");
    asked.set("names", Value(Value::Array{Value("HOME"), Value("CFFIXED_USER_HOME"), Value("TMPDIR"), Value("EXTEST_SDK"),
                                          Value("EXTEST_VALUE"), Value("HOSTVAR")}));
    Value reply = instance->sendWithReplySync(asked, 10s);
    instance->cancel();
    const Value *env = reply.get("environment");
    ASSERT_TRUE(env) << reply.description();
    const std::string home = env->get("HOME") ? env->get("HOME")->stringValue() : "";
    EXPECT_EQ(home.rfind(root_.path(), 0), 0u) << home;  // the plug-in's data container
    EXPECT_TRUE(fs::is_directory(home)) << home;
    EXPECT_EQ(env->get("CFFIXED_USER_HOME")->stringValue(), home);
    EXPECT_EQ(env->get("TMPDIR")->stringValue(), home + "/tmp");
    EXPECT_EQ(env->get("EXTEST_SDK")->stringValue(), "sdk-e2e");
    EXPECT_EQ(env->get("EXTEST_VALUE")->stringValue(), "own");
    EXPECT_EQ(env->get("HOSTVAR")->stringValue(), "h");
    EXPECT_EQ(reply.get("profile")->stringValue(), "plugin");

    // While an assertion keeps the instance running, a hold that refuses
    // busy plug-ins names it (the process-assertion service served here).
    const pid_t running = static_cast<pid_t>(reply.get("pid")->intValue());
    const corvel::testing::SeenProcess runningInstance(running);
    auto shell = platform::shell::ShellServer::createWithListener(
        platform::ipc::Listener::create(platform::shell::kShellServiceName,
                                        platform::dispatch::Queue::createSerial("test.shell")));
    ASSERT_TRUE(shell);
    platform::shell::ApplicationInfo state;
    state.bundleID = "com.example.widget";
    state.state = platform::shell::kApplicationStateBackground;
    state.pid = running;
    ASSERT_TRUE(platform::shell::setApplicationState(state));
    auto assertion = platform::shell::ProcessAssertion::acquire(running, "extension.busy", 1, 3);
    ASSERT_TRUE(assertion);
    auto lock = [&](uint64_t flags) { return call([&](auto r) { client.holdPluginsFlagsReply({widgetAt}, flags, r); }); };
    Value busy = lock(0x3);
    EXPECT_EQ(codeOf(busy), 14u) << busy.description();
    ASSERT_TRUE(busy.get("conflicts")) << busy.description();
    EXPECT_EQ(*busy.get("conflicts"),
              Value(Value::Array{Value(Value::Dictionary{{platform::shell::kExtensionBundleIdentifierKey,
                                                          Value("com.example.widget")}})}));
    assertion.reset();
    shell->cancel();

    // Removed through the control tool: its running instance ends.
    control({"remove-plugin", "/Applications/Host.app/PlugIns/Widget.appex"});
    EXPECT_TRUE(waitUntil([&] {
        return corvel::testing::readFile(log_).find("one or more plug-ins have been terminated for uuid=" + widget) !=
               std::string::npos;
    }));
    EXPECT_TRUE(waitUntil([&] { return runningInstance.gone(); }));
}

// A keyboard that asks for open access runs with the network's profile
// only once consentd granted its app keyboard network access.
TEST_F(ExtensionIndexdRegistryTest, AKeyboardGetsTheNetworkProfileOnlyWithConsent) {
    setHostEntitlements({{"com.ovrin.private.addonindex.manager", Value(true)},
                         {"com.ovrin.private.cns.manager", Value(true)}});
    app("/Applications/Keys.app", "com.example.keys");
    const std::string keys = plugIn("/Applications/Keys.app/PlugIns/Keys.appex", "com.example.keys.board", "1",
                                    {{"QFExtensionPointIdentifier", Value("com.ovrin.keyboard-service")},
                                     {"QFExtensionAttributes", Value(Value::Dictionary{{"RequestsOpenAccess", Value(true)}})}});
    ASSERT_FALSE(keys.empty());
    const std::string at = fs::canonical(platform::paths::resolve("/Applications/Keys.app/PlugIns/Keys.appex")).string();
    software::EXDaemonClient client;
    auto profile = [&] {
        Value ready = call([&](auto r) { client.readyPlugInsFlagsEnvironmentReply({{at, *Value::Uuid::fromString(keys)}}, 0, std::nullopt, r); });
        EXPECT_FALSE(client.errorInReply(ready)) << ready.description();
        platform::Error error;
        auto instance = platform::launch::connectToExternalService("com.example.keys.board", nullptr, nullptr, &error);
        if (!instance) return "<not started: " + error.localizedDescription() + ">";
        Value asked = Value::dictionary();
        asked.set("op", "pid");
        Value reply = instance->sendWithReplySync(asked, 10s);
        instance->cancel();
        // Ended (and forgotten by the launcher) by a hold that ends
        // instances, so the next "ready" starts afresh.
        Value hold = call([&](auto r) { client.holdPluginsFlagsReply({at}, 0x5, r); });
        EXPECT_TRUE(hold.get("uuids")) << hold.description();
        if (hold.get("uuids")) call([&](auto r) { client.releaseHoldReply(*hold.get("uuids")->asUuid(), r); });
        return reply.get("profile") ? reply.get("profile")->stringValue() : "<no profile: " + reply.description() + ">";
    };
    EXPECT_EQ(profile(), "keyboard");
    Value granted = ask("com.ovrin.consentd", Value(Value::Dictionary{{"function", Value("CNSAccessSetInternal")},
                                                                       {"service", Value("kCNSServiceKeyboardNetwork")},
                                                                       {"client", Value("com.example.keys")},
                                                                       {"client_type", Value("bundle")},
                                                                       {"granted", Value(true)}}));
    ASSERT_TRUE(granted.get("result") && granted.get("result")->boolValue()) << granted.description();
    EXPECT_EQ(profile(), "plugin");
}

}  // namespace
