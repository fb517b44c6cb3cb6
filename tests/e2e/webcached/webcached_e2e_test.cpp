// webcached as it runs: the launcher starts it at a client's first request;
// the clients are processes of their own that name their cache folders,
// write, delete and query through the service and read their "Cache.db"
// themselves.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "network/urlcache/cache_service.h"
#include "platform/ipc/service_address.h"
#include "platform/keystore/client.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/sandbox/sandbox.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;
namespace ks = platform::keystore;

class WebcachedE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(folder);
        auto daemon = platform::plist::readFile(WEBCACHED_ENTITLEMENTS);
        ASSERT_TRUE(daemon && daemon->asDictionary());
        Value::Dictionary self;
        self[ks::kClientEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{fs::canonical(WEBCACHED_PATH).string(), *daemon->asDictionary()},
                   {fs::canonical("/proc/self/exe").string(), self}}));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "webcached", WEBCACHED_LAUNCH_PLIST, WEBCACHED_PATH));
    }
    void TearDown() override {
        if (launcher.running()) {
            launcher.signal(SIGTERM);
            launcher.wait(20s);
        }
        if (keyStore.running()) {
            keyStore.signal(SIGTERM);
            keyStore.wait(10s);
        }
    }
    void startLauncher() {
        launcher = ChildProcess::startWithOutputIn(launcherLog, LAUNCHD_PATH);
        // The launcher holds the socket; webcached starts at the first request.
        ASSERT_TRUE(waitUntil(
            [] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(network::kNetworkStorageCacheServiceName)); },
            30s))
            << readFile(launcherLog);
    }
    // The client's lines, once it has run its steps.
    std::string runClient(const std::vector<std::string> &steps) {
        std::vector<std::string> args{folder};
        args.insert(args.end(), steps.begin(), steps.end());
        const std::string out = root.path() + "/client-" + std::to_string(++clients) + ".out";
        auto client = ChildProcess::startWithOutputIn(out, CLIENT_PATH, args);
        const auto status = client.wait(180s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(out);
        return readFile(out);
    }
    // The client program sandboxed with only the given operations.
    void sandboxClient(const std::vector<std::string> &operations) {
        Value::Array ops;
        for (const auto &o : operations) ops.emplace_back(o);
        Value policy = Value::dictionary();
        policy.set(fs::canonical(CLIENT_PATH).string(),
                   Value(Value::Dictionary{{"sandboxed", Value(true)}, {"operations", Value(std::move(ops))}}));
        const std::string file = root.resolve(platform::sandbox::kSandboxPolicyFile);
        fs::create_directories(fs::path(file).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(file, policy, platform::plist::Format::Xml));
    }
    static uint32_t call(uint32_t selector, std::vector<ks::Argument> in, ks::CallOutput *out = nullptr,
                         std::optional<platform::Bytes> structure = {}) {
        std::optional<ks::ByteView> s;
        if (structure) s = ks::ByteView(*structure);
        return ks::Client::shared().call(selector, in, s, out);
    }
    // A key store whose device bag has a passcode, loaded as after a boot.
    void bootLocked() {
        auto start = [&] {
            keyStore = ChildProcess::start(KEYSTORED_PATH);
            ASSERT_TRUE(waitUntil([] { return ks::Client::shared().call(ks::kSelectorCheck, {}) == ks::kKeyStoreSuccess; }));
        };
        start();
        const platform::Bytes passcode{'1', '3', '5', '7'};
        ks::CallOutput made, bag, loaded;
        ASSERT_EQ(call(ks::kSelectorBagCreate, {ks::Argument::value(0), ks::Argument::handle(-1), ks::Argument::bytes(passcode)}, &made),
                  ks::kKeyStoreSuccess);
        ASSERT_EQ(call(ks::kSelectorBagCopyData, {ks::Argument::handle(static_cast<int32_t>(made.scalars.at(0)))}, &bag),
                  ks::kKeyStoreSuccess);
        keyStore.signal(SIGTERM);
        keyStore.wait(10s);
        start();
        ASSERT_EQ(call(ks::kSelectorBagLoad, {}, &loaded, bag.structure), ks::kKeyStoreSuccess);
        ASSERT_EQ(call(ks::kSelectorBagSetSystem,
                       {ks::Argument::handle(static_cast<int32_t>(loaded.scalars.at(0))), ks::Argument::handle(0)}),
                  ks::kKeyStoreSuccess);
        ASSERT_FALSE(ks::deviceHasBeenUnlockedSinceBoot());
    }

    corvel::testing::TempRoot root;
    std::string folder = root.path() + "/var/mobile/Containers/Data/App/Library/Caches/com.example.app";
    std::string launcherLog = root.path() + "/launcher.log";
    ChildProcess launcher, keyStore;
    int clients = 0;
};

TEST_F(WebcachedE2E, ClientWritesReadsDeletesAndShrinksItsCache) {
    startLauncher();
    const std::string out = runClient({
        "create", "5242880", "write", "https://a.example/1", "10", "write", "https://b.example/2", "8192",
        "rows", "2", "hosts", "delete", "https://a.example/1", "delete", "https://a.example/1", "rows", "1",
        "mark", "write", "https://c.example/3", "10", "rows", "2", "delete-since-mark", "rows", "1",
        "delete-hosts", "B.EXAMPLE", "rows", "0", "write", "https://d.example/4", "10", "rows", "1", "delete-all",
        "rows", "0", "partitions",
        // Past the 5 MiB limit: a shrink takes the oldest file-backed entries.
        "write-many", "100", "65536", "https://e.example/", "files", "101",
        // All 100 bodies were written: usage below them means a shrink removed some.
        "usage-below", "6553600", "rows-below", "100",
    });
    const std::string log = readFile(launcherLog);
    EXPECT_NE(log.find("started <launch com.ovrin.webcached:"), std::string::npos) << log;
    const std::string expected =
        "rows 2\nhosts [a.example,b.example]\ndelete YES\ndelete NO\nrows 1\nrows 2\nrows 1\nrows 0\nrows 1\n"
        "rows 0\npartitions []\nfiles 101\nusage below 6553600 ";
    ASSERT_EQ(out.substr(0, expected.size()), expected) << out << readFile(launcherLog);
    EXPECT_NE(out.find("\nrows below 100\ndone\n", expected.size()), std::string::npos) << out;
    // The body of the entry deleted by its host went with it.
    size_t bodies = 0;
    for (const auto &e : fs::directory_iterator(folder))
        if (e.path().filename().string().size() == 36) ++bodies;
    EXPECT_LT(bodies, 100u);
}

TEST_F(WebcachedE2E, ClientThatMayNotWriteItsFolderGetsNoManagers) {
    sandboxClient({"file-read-data"});
    startLauncher();
    const std::string out = runClient({"create", "5242880", "write", "https://a.example/1", "10", "delete",
                                       "https://a.example/1", "partitions", "usage", "count"});
    EXPECT_EQ(out, "delete NO\npartitions none\nusage 0\nrows -1\ndone\n");
    EXPECT_FALSE(fs::exists(folder + "/Cache.db"));
}

TEST_F(WebcachedE2E, RequestsBeforeTheFirstUnlockAreDropped) {
    bootLocked();
    startLauncher();
    const std::string out = runClient({"create", "5242880", "write", "https://a.example/1", "10", "delete",
                                       "https://a.example/1", "partitions", "usage"});
    EXPECT_EQ(out, "delete NO\npartitions none\nusage 0\ndone\n");
    EXPECT_FALSE(fs::exists(folder + "/Cache.db"));
}

}  // namespace
