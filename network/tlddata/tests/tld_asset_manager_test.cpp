#include "network/tlddata/tld_asset_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "platform/archive/value_objects.h"
#include "platform/containers/containers.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/urlload/url.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace network;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;

// One catalog entry as a test states it; {9, 2, true} is version 9 with compatibility 2, already
// installed.
struct Asset {
    int version;
    int compatibility;
    bool installed;
};

// The asset catalog daemon's service as the asset library sees it: queries,
// attributes (the local folder), purges and downloads of the assets it holds.
class AssetResponder {
  public:
    AssetResponder(std::string root) : root_(std::move(root)) {
        listener_ = platform::ipc::Listener::create(platform::assets::kServiceName, nullptr);
        // The handler holds a bare this, so the destructor ends the peers while the members that
        // answer() uses still exist.
        peers_ = platform::ipc::PeerSet::serve(*listener_, platform::dispatch::Queue::createSerial("assets"),
                                               [this](const auto &peer, const Value &m) { answer(peer, m); });
        listener_->activate();
    }
    ~AssetResponder() {
        peers_->end();
        listener_->cancel();
    }
    // Replaces the whole list; the next query reports it in this order, which matters because the
    // manager's choice is made in one pass from first to last.
    void setAssets(std::vector<Asset> assets) {
        std::lock_guard lock(mutex_);
        assets_ = std::move(assets);
    }
    void failLocalQueries() {
        std::lock_guard lock(mutex_);
        failLocal_ = true;
    }
    // Returns a copy made under the lock, since answer() may be appending on the service's queue
    // while a test reads.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The asset's folder, with its data file holding its version first.
    std::string folderOf(int version) const { return root_ + "/assets/" + std::to_string(version); }
    // Writes the version lowest byte first, as dafsaVersionOf reads it: version 5 becomes the
    // bytes 05 00 00 00, followed by rest. Tests therefore compare substr(4) to tell which file
    // was copied.
    void install(int version, const std::string &rest) {
        fs::create_directories(folderOf(version));
        std::string data(4, '\0');
        for (int i = 0; i < 4; ++i) data[i] = char((uint32_t(version) >> (8 * i)) & 0xff);
        std::ofstream(folderOf(version) + "/DafsaData.bin", std::ios::binary) << data << rest;
    }

  private:
    // Gives -1 when the message names no version, so a malformed request shows up in the log as
    // "purge -1" and matches no expected entry.
    static int versionIn(const Value &m) {
        const Value *p = m.get("AssetProperties");
        const Value *v = p ? p->get("_ContentVersion") : nullptr;
        return v ? int(v->intValue(0)) : -1;
    }
    // Answers one message according to its type number and records queries, purges and downloads
    // in the order they arrive. The lock is held to the end, so a test never sees a half-made
    // change to the list or the log. An unknown type gets the bare reply.
    void answer(const std::shared_ptr<platform::ipc::Connection> &peer, const Value &m) {
        const uint64_t type = m.get("_IPC_TYPE") ? m.get("_IPC_TYPE")->uintValue(0) : 0;
        Value reply = platform::ipc::createReply(m);
        std::lock_guard lock(mutex_);
        if (type == 13) {
            const bool local = m.get("Local Cache Only") && m.get("Local Cache Only")->boolValue();
            requests_.push_back(local ? "query local" : "query");
            // Only the limited query fails, so the manager's second, unlimited query can still
            // succeed.
            if (local && failLocal_) {
                reply.set("Result", int64_t(21));
            } else {
                Value::Array list;
                for (const Asset &a : assets_) {
                    Value::Dictionary d{{"_ContentVersion", Value(int64_t(a.version))},
                                        {"_CompatibilityVersion", Value(int64_t(a.compatibility))}};
                    // The state key is present for installed assets only; an entry without it is
                    // one the manager may ask to download.
                    if (a.installed) d["__DownloadState"] = Value("Downloaded");
                    list.emplace_back(std::move(d));
                }
                reply.set("Result", int64_t(0));
                reply.set("Assets", Value(*platform::archive::archiveValue(Value(std::move(list)))));
            }
        } else if (type == 17) {
            // The version in the request selects the folder, whether or not install() has filled
            // it. That lets a test offer an installed asset whose data file is missing.
            reply.set("Result", int64_t(0));
            const std::string url = platform::urlload::URL::fileURLWithPath(folderOf(versionIn(m))).absoluteString();
            reply.set("Attributes", Value(*platform::archive::archiveValue(Value(Value::Dictionary{{"LocalURL", Value(url)}}))));
        } else if (type == 7) {
            requests_.push_back("purge " + std::to_string(versionIn(m)));
            reply.set("Result", int64_t(0));
        } else if (type == 2) {
            requests_.push_back("download " + std::to_string(versionIn(m)));
            // A download is answered with two messages of its own, a progress report of completion
            // and then a closing one, and the return skips the ordinary reply below. The asset
            // list is left as it was, so a downloaded asset does not become installed by itself.
            peer->send(Value(Value::Dictionary{{"_IPC_TYPE", Value(uint64_t{3})},
                                               {"Progress", Value(Value::Dictionary{{"Operation", Value("OperationCompleted")}})}}));
            peer->send(Value(Value::Dictionary{{"_IPC_TYPE", Value(uint64_t{8})}}));
            return;
        }
        peer->send(reply);
    }

    std::string root_;
    std::shared_ptr<platform::ipc::Listener> listener_;
    std::shared_ptr<platform::ipc::PeerSet> peers_;
    std::mutex mutex_;
    std::vector<Asset> assets_;
    std::vector<std::string> requests_;
    bool failLocal_ = false;
};

// The container manager's answer for the system group container.
class ContainerResponder {
  public:
    explicit ContainerResponder(std::string path) : path_(std::move(path)) {
        listener_ = platform::ipc::Listener::create(platform::containers::kServiceName, nullptr);
        peers_ = platform::ipc::PeerSet::serve(*listener_, platform::dispatch::Queue::createSerial("containers"),
                                               [this](const auto &peer, const Value &m) {
                                                   Value reply = platform::ipc::createReply(m);
                                                   const Value *group = m.get(platform::containers::kKeyGroupIdentifier);
                                                   // Any group other than the manager's own gets the
                                                   // not-found error and no path, so a wrong identifier
                                                   // would make the copy tests fail.
                                                   const bool ours = group && group->stringValue() == kTLDGroupIdentifier;
                                                   reply.set(platform::containers::kReplyError,
                                                             uint64_t(ours ? platform::containers::kErrorNone
                                                                           : platform::containers::kErrorNotFound));
                                                   if (ours) reply.set(platform::containers::kReplyPath, path_);
                                                   peer->send(reply);
                                               });
        listener_->activate();
    }
    ~ContainerResponder() {
        peers_->end();
        listener_->cancel();
    }

  private:
    std::string path_;
    std::shared_ptr<platform::ipc::Listener> listener_;
    std::shared_ptr<platform::ipc::PeerSet> peers_;
};

// Members are destroyed in reverse order: the manager goes first, then the two services, and the
// temporary folder last, after everything that uses its path. The manager is held by a shared_ptr
// because registering for notifications calls shared_from_this().
class TLDAssetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        fs::create_directories(group + "/Library");
    }
    std::string copy() const { return readFile(group + "/Library/dafsaData.bin"); }
    // Looks for an exact entry, such as "purge 3", anywhere in the log; order is not checked.
    bool requested(const std::string &what) {
        auto r = catalog.requests();
        return std::find(r.begin(), r.end(), what) != r.end();
    }

    corvel::testing::TempRoot root;
    std::string group = root.path() + "/containers/Shared/SystemGroup/webcachedresources";
    AssetResponder catalog{root.path()};
    ContainerResponder containers{group};
    std::shared_ptr<TLDFetchAssetManager> manager = std::make_shared<TLDFetchAssetManager>();
};

TEST_F(TLDAssetTest, NewestInstalledAssetIsCopiedAndOlderOnesPurged) {
    catalog.install(3, "three");
    catalog.install(5, "five");
    // Version 3 is chosen first and displaced by 5, which puts 3 on the purge list. Version 9 is
    // skipped for its compatibility before its version is compared.
    catalog.setAssets({{3, 1, true}, {5, 1, true}, {9, 2, true}});
    manager->handleAssetChangeNotification();
    EXPECT_EQ(copy().substr(4), "five");
    EXPECT_EQ(manager->installedAssetVersion(), 5u);
    // The purge reports back through a callback, so the test polls for the request instead of
    // expecting it at once.
    EXPECT_TRUE(waitUntil([&] { return requested("purge 3"); }));
    EXPECT_FALSE(requested("purge 5"));
    EXPECT_FALSE(requested("download 9")) << "compatibility 2 is ignored";
}

TEST_F(TLDAssetTest, CopyOfTheSameVersionIsLeftAlone) {
    catalog.install(5, "from the asset");
    catalog.setAssets({{5, 1, true}});
    // The explicit length keeps the three zero bytes, which would otherwise end the string after
    // the first byte. The copy then holds version 5, equal to the asset's.
    std::ofstream(group + "/Library/dafsaData.bin", std::ios::binary) << std::string("\x05\0\0\0", 4) << "kept";
    manager->handleAssetChangeNotification();
    EXPECT_EQ(copy().substr(4), "kept");
    // A copy too short to hold a version is replaced.
    std::ofstream(group + "/Library/dafsaData.bin", std::ios::binary) << "ab";
    // The first check recorded version 5 as installed, and an asset that is not newer than the
    // recorded version is passed over. Without this reset the short copy would never be looked at.
    manager->setInstalledAssetVersion(0);
    manager->handleAssetChangeNotification();
    EXPECT_EQ(copy().substr(4), "from the asset");
}

// A copy that could not be made is made at the next check: the asset's
// file was missing, or the installed copy could not be written.
TEST_F(TLDAssetTest, ACopyThatFailedIsMadeAtTheNextCheck) {
    // hinder makes the first check fail and clear removes the obstacle before the second one.
    struct Case {
        const char *what;
        std::function<void()> hinder, clear;
    };
    const std::string library = group + "/Library";
    const Case cases[] = {
        {"no data file in the asset", [] {}, [&] { catalog.install(5, "five"); }},
        {"the copy's folder is a file",
         [&] {
             catalog.install(5, "five");
             // With a plain file named Library, mkdir reports that the name exists and the write
             // beneath it then fails. Once the file is removed, the second check has to create the
             // folder itself.
             fs::remove_all(library);
             std::ofstream(library) << "in the way";
         },
         [&] { fs::remove(library); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root.path() + "/assets");
        fs::remove_all(library);
        fs::create_directories(library);
        // Both cases share one manager, so the version 5 recorded by the first would keep the
        // second from trying any copy.
        manager->setInstalledAssetVersion(0);
        catalog.setAssets({{5, 1, true}});
        c.hinder();
        manager->handleAssetChangeNotification();
        EXPECT_FALSE(fs::is_regular_file(library + "/dafsaData.bin"));
        c.clear();
        manager->handleAssetChangeNotification();
        const std::string made = copy();
        // substr(4) throws on a string shorter than 4, so a missing or short copy is compared as
        // it stands and fails the expectation instead.
        EXPECT_EQ(made.size() > 4 ? made.substr(4) : made, "five");
        EXPECT_EQ(manager->installedAssetVersion(), 5u);
    }
}

TEST_F(TLDAssetTest, NewerAssetNotInstalledIsDownloaded) {
    catalog.install(5, "five");
    // Version 5 sets the bar, 6 is above it and is requested, and 4 is below both. The installed
    // file is still copied while the newer asset is only on request.
    catalog.setAssets({{5, 1, true}, {6, 1, false}, {4, 1, false}});
    manager->handleAssetChangeNotification();
    EXPECT_TRUE(requested("download 6"));
    EXPECT_FALSE(requested("download 4"));
    EXPECT_EQ(copy().substr(4), "five");
}

TEST_F(TLDAssetTest, FailedLocalQueryIsRepeatedWithoutTheLimit) {
    catalog.install(2, "two");
    catalog.setAssets({{2, 1, true}});
    catalog.failLocalQueries();
    manager->handleAssetChangeNotification();
    // The exact list also shows that the fallback happens once and that nothing is purged or
    // downloaded.
    EXPECT_EQ(catalog.requests(), (std::vector<std::string>{"query local", "query"}));
    EXPECT_EQ(copy().substr(4), "two");
}

TEST_F(TLDAssetTest, NewAssetInstalledNoticeRunsTheCheckAgain) {
    setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
    catalog.install(7, "seven");
    catalog.setAssets({{7, 1, true}});
    manager->registerForNotifications();
    // The registration reached the broker once a check of the name has.
    int token = 0;
    ASSERT_EQ(platform::notify::registerCheck(std::string(kTLDAssetType) + ".new-asset-installed", &token), 0u);
    ASSERT_EQ(platform::notify::post(std::string(kTLDAssetType) + ".new-asset-installed"), 0u);
    // The check runs on a global queue at some later moment, and until then the copy may be
    // absent; the size is tested first because substr(4) would throw on it.
    EXPECT_TRUE(waitUntil([&] { return copy().size() > 4 && copy().substr(4) == "seven"; }, 30s));
    platform::notify::cancel(token);
}

}  // namespace
