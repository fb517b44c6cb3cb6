// Key bag files against the key store and the device registry's effaceable
// storage in this process: the round trip, a save stopped after each of its
// steps, the checks against the slot, the device tree that cannot be read,
// a slot that cannot be written, and the user bag's once-a-day roll.

#include "system/keybag/daemon/key_bag_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <fstream>

#include "platform/analytics/analytics.h"
#include "platform/dispatch/clock.h"
#include "platform/value/plist.h"
#include "platform/volume/volume.h"
#include "system/keybag/daemon/tests/keybag_services.h"

namespace {

using namespace sys;
using platform::Bytes;
using platform::Value;
using sys::testing::LogLines;

class KeyBagFilesTest : public sys::testing::KeybagServicesTest {
  protected:
    void TearDown() override {
        KBSetSaveInterruption(nullptr);
        KBSetFilePlatform(nullptr);
        KeybagServicesTest::TearDown();
    }
    std::string file(const char *name = kSystemBagName) const {
        return root_.resolve(std::string("/var/keybags/") + name + kKeyBagSuffix);
    }
    Value outer(const char *name = kSystemBagName) const {
        return platform::plist::readFile(file(name)).value_or(Value());
    }
    Bytes deviceBagBytes() {
        Bytes b;
        EXPECT_EQ(oks_bag_copy_data(0, &b), 0u);
        return b;
    }
    Value opaqueOnDisk() {
        auto bag = KBLoadSystemKeyBag();
        return bag && bag->count("OpaqueStuff") ? (*bag)["OpaqueStuff"] : Value();
    }
};

TEST_F(KeyBagFilesTest, TheDeviceBagSurvivesInAnOwnerOnlyEncryptedFile) {
    installDeviceBag("1234");
    const Value opaque("blob of the caller");
    ASSERT_EQ(KBSaveSystemBagHandle(0, "/private/var/", &opaque, 0, 0), 0);

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(root_.resolve("/var/keybags").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const Value first = outer();
    EXPECT_EQ(first.get("_MKBWIPEID")->intValue(), static_cast<int64_t>(kSlotBAG1));
    EXPECT_EQ(first.get("_MKBIV")->size(), 16u);
    EXPECT_EQ(first.get("KeyBagKeys"), nullptr);  // nothing of the bag in the clear

    auto bag = KBLoadSystemKeyBag();
    ASSERT_TRUE(bag);
    EXPECT_EQ((*bag)["KeyBagKeys"], Value(deviceBagBytes()));
    EXPECT_EQ((*bag)["KeyBagVersion"], Value("1"));
    EXPECT_EQ((*bag)["OpaqueStuff"], opaque);

    // Without a roll the slot's IV is kept; with one it changes.
    ASSERT_EQ(KBSaveSystemBagHandle(0, "/private/var/", nullptr, 0, 1), 0);
    EXPECT_EQ(*outer().get("_MKBIV"), *first.get("_MKBIV"));
    EXPECT_EQ(opaqueOnDisk(), Value());  // not kept unless passed
    ASSERT_EQ(KBSaveSystemBagHandle(0, "/private/var/", nullptr, 0, 0), 0);
    EXPECT_NE(*outer().get("_MKBIV"), *first.get("_MKBIV"));
}

std::atomic<int> gStopAt{-1};
bool stopAt(KBSaveStep step) { return static_cast<int>(step) == gStopAt; }

TEST_F(KeyBagFilesTest, ASaveStoppedAfterEachStepLeavesOneReadableBag) {
    installDeviceBag();
    struct Case {
        KBSaveStep step;
        bool newWins;
        const char *logged;
    } cases[] = {
        {KBSaveStep::kWroteWriting, false, "Cleaned up"},
        {KBSaveStep::kRenamedNew, false, "does not match wipe IV- rolling back"},
        {KBSaveStep::kStoredWipeInfo, true, nullptr},
    };
    for (const auto &c : cases) {
        const Value before("before"), after("after");
        ASSERT_EQ(KBSaveSystemBagHandle(0, "/private/var/", &before, 0, 0), 0);
        gStopAt = static_cast<int>(c.step);
        KBSetSaveInterruption(stopAt);
        EXPECT_NE(KBSaveSystemBagHandle(0, "/private/var/", &after, 0, 0), 0);
        KBSetSaveInterruption(nullptr);

        LogLines log;
        EXPECT_EQ(opaqueOnDisk(), c.newWins ? after : before) << static_cast<int>(c.step);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << static_cast<int>(c.step);
        }
        for (const char *left : {".writing", ".new"}) EXPECT_FALSE(std::filesystem::exists(file() + left));
    }
}

TEST_F(KeyBagFilesTest, AFileIsCheckedAgainstItsSlot) {
    installDeviceBag();
    ASSERT_EQ(KBSaveSystemBagHandle(0, "/private/var/", nullptr, 0, 0), 0);
    // A record that names another slot.
    uint8_t record[kWipeIDInfoSize] = {0x32, 0x47, 0x41, 0x42};
    ASSERT_EQ(storeBlastableBytes(kSlotBAG1, record, sizeof record), 0u);
    LogLines log;
    std::optional<Value::Dictionary> loaded;
    EXPECT_EQ(KBLoadLoadKeyBagFile(kKeyBagDirectory, kSystemBagName, &loaded), -1);
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(log.contains("Wipe Info ID is wrong: " + std::to_string(kSlotBAG2)));
    EXPECT_FALSE(KBLoadSystemKeyBag());
}

int noDefaults(const char *) { return -8; }
int plainDevice(const char *name) { return std::string(name) == "no-effaceable-storage" ? 1 : 0; }
uint32_t storeFails(uint32_t, const uint8_t *, size_t) { return 0xE00002CA; }

TEST_F(KeyBagFilesTest, ADeviceTreeThatCannotBeReadNeverGetsABagInTheClear) {
    installDeviceBag();
    KBFilePlatform p = KBRegistryFilePlatform();
    p.defaultsHasProperty = noDefaults;
    KBSetFilePlatform(&p);
    EXPECT_EQ(KBSaveSystemBagHandle(0, "/private/var/", nullptr, 0, 0), -1);
    EXPECT_FALSE(std::filesystem::exists(file()));

    // A device that says it has no effaceable storage gets its file as it is.
    p.defaultsHasProperty = plainDevice;
    ASSERT_EQ(KBSaveSystemBagHandle(0, "/private/var/", nullptr, 0, 0), 0);
    EXPECT_EQ(*outer().get("KeyBagKeys"), Value(deviceBagBytes()));
    EXPECT_TRUE(KBLoadSystemKeyBag());
}

TEST_F(KeyBagFilesTest, ASlotThatCannotBeWrittenFailsTheSaveAndKeepsTheOldBag) {
    installDeviceBag();
    const Value kept("kept");
    ASSERT_EQ(KBSaveSystemBagHandle(0, "/private/var/", &kept, 0, 0), 0);
    KBFilePlatform p = KBRegistryFilePlatform();
    p.storeBlastableBytes = storeFails;
    KBSetFilePlatform(&p);
    const Value lost("lost");
    LogLines log;
    EXPECT_EQ(KBSaveSystemBagHandle(0, "/private/var/", &lost, 0, 0), -1);
    EXPECT_TRUE(log.contains("Oh no! Can't save wipe ID"));
    KBSetFilePlatform(nullptr);
    EXPECT_EQ(opaqueOnDisk(), kept);
    EXPECT_FALSE(std::filesystem::exists(file() + ".new"));
}

TEST_F(KeyBagFilesTest, TheUserBagRollsAtMostOnceADay) {
    auto clock = platform::dispatch::TestClock::install();
    int32_t user = 0;
    ASSERT_EQ(oks_bag_create(platform::keystore::kBagTypeDevice, -1, nullptr, 0, &user), 0u);
    auto iv = [&] { return *outer(kUserBagName).get("_MKBIV"); };
    auto inner = [&] {
        std::optional<Value::Dictionary> d;
        EXPECT_EQ(KBLoadLoadKeyBagFile(kKeyBagDirectory, kUserBagName, &d), 0);
        return d.value_or(Value::Dictionary{});
    };

    ASSERT_EQ(KBSaveUserBagHandle(user, 501, nullptr, 1), 0);  // the first save rolls whatever is asked
    const Value first = iv();
    EXPECT_EQ(inner()["WipeKeyUpdatePending"], Value(false));
    ASSERT_TRUE(KBLoadUserKeybag(501));

    // A roll asked for within the day is owed, not done.
    clock->setCurrentDate(clock->date() + std::chrono::hours(2));
    ASSERT_EQ(KBSaveUserBagHandle(user, 502, nullptr, 0), 0);
    EXPECT_EQ(iv(), first);
    EXPECT_EQ(inner()["WipeKeyUpdatePending"], Value(true));

    // The first save after the day pays it, even without asking.
    clock->setCurrentDate(clock->date() + std::chrono::hours(23));
    ASSERT_EQ(KBSaveUserBagHandle(user, 501, nullptr, 1), 0);
    EXPECT_NE(iv(), first);
    EXPECT_EQ(inner()["WipeKeyUpdatePending"], Value(false));

    // Removing a user keeps the others.
    ASSERT_EQ(KBSaveUserBagHandle(-1, 501, nullptr, 1), 0);
    EXPECT_FALSE(KBLoadUserKeybag(501));
    EXPECT_TRUE(KBLoadUserKeybag(502));
    EXPECT_EQ(inner()["KeyBagVersion"], Value("1"));
}

// A load made from another queue while a save rolls the slot: the load
// must not take the save's new file for one left by a crash.
struct LoadDuringSave {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::atomic<pid_t> loaderThread{0};
    std::thread loader;
};
LoadDuringSave *gDuringSave = nullptr;
// Whether the thread sleeps in a futex wait: on a lock another thread holds.
bool sleepsOnALock(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return in >> number && number == SYS_futex;  // "running" reads as no number
}
bool loadWhileTheNewFileWaits(KBSaveStep step) {
    if (step != KBSaveStep::kRenamedNew || gDuringSave->loader.joinable()) return false;
    gDuringSave->loader = std::thread([] {
        gDuringSave->loaderThread = static_cast<pid_t>(::syscall(SYS_gettid));
        KBLoadUserKeybag(501);
        std::lock_guard guard(gDuringSave->lock);
        gDuringSave->done = true;
        gDuringSave->changed.notify_all();
    });
    // Time for the load to get in the way: until it has ended, or it sleeps
    // on a lock (two looks in a row) and so waits for the save, or a second
    // has passed; one that waits for the save never ends here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::unique_lock wait(gDuringSave->lock);
    for (int asleep = 0; !gDuringSave->done && asleep < 2 && std::chrono::steady_clock::now() < deadline;) {
        gDuringSave->changed.wait_for(wait, std::chrono::milliseconds(5));
        const pid_t thread = gDuringSave->loaderThread;
        asleep = thread && sleepsOnALock(thread) ? asleep + 1 : 0;
    }
    return false;
}

TEST_F(KeyBagFilesTest, ALoadFromAnotherQueueWaitsForARollingSave) {
    auto clock = platform::dispatch::TestClock::install();
    int32_t user = 0;
    ASSERT_EQ(oks_bag_create(platform::keystore::kBagTypeDevice, -1, nullptr, 0, &user), 0u);
    ASSERT_EQ(KBSaveUserBagHandle(user, 501, nullptr, 0), 0);
    clock->setCurrentDate(clock->date() + std::chrono::hours(25));  // the next save rolls
    const Value before = *outer(kUserBagName).get("_MKBIV");

    LoadDuringSave during;
    gDuringSave = &during;
    KBSetSaveInterruption(loadWhileTheNewFileWaits);
    const int saved = KBSaveUserBagHandle(user, 502, nullptr, 0);
    KBSetSaveInterruption(nullptr);
    ASSERT_TRUE(during.loader.joinable());
    during.loader.join();
    gDuringSave = nullptr;

    EXPECT_EQ(saved, 0);
    EXPECT_NE(*outer(kUserBagName).get("_MKBIV"), before);
    EXPECT_TRUE(KBLoadUserKeybag(501));
    EXPECT_TRUE(KBLoadUserKeybag(502));
}

TEST_F(KeyBagFilesTest, AnUnreadableUserBagIsNeverReplaced) {
    int32_t user = 0;
    ASSERT_EQ(oks_bag_create(platform::keystore::kBagTypeDevice, -1, nullptr, 0, &user), 0u);
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/var/keybags")));
    std::ofstream(file(kUserBagName)) << "other users' bags, damaged";
    EXPECT_EQ(KBSaveUserBagHandle(user, 501, nullptr, 0), -1);
    EXPECT_EQ(corvel::testing::readFile(file(kUserBagName)), "other users' bags, damaged");
}

TEST_F(KeyBagFilesTest, AnUpdateKeepsTheOpaqueDataOfTheFile) {
    installDeviceBag("1111");
    const Value opaque(Value::Dictionary{{"k", Value(int64_t{7})}});
    ASSERT_EQ(KBSaveSystemBagHandle(0, "/private/var/", &opaque, 0, 0), 0);
    // The key store changes the bag; the update writes what it holds now.
    const Bytes oldPass{'1', '1', '1', '1'}, newPass{'2', '2'};
    ASSERT_EQ(oks_secret_change(0, oldPass.data(), oldPass.size(), newPass.data(), newPass.size()), 0u);
    ASSERT_EQ(KBUpdateKeyBag(0, 0), 0);
    auto bag = KBLoadSystemKeyBag();
    ASSERT_TRUE(bag);
    EXPECT_EQ((*bag)["OpaqueStuff"], opaque);
    EXPECT_EQ((*bag)["KeyBagKeys"], Value(deviceBagBytes()));
    EXPECT_EQ(KBUpdateKeyBag(-501, 0), -1);  // no such user on disk
}

TEST_F(KeyBagFilesTest, TheDataVolumeIsBoundToTheDeviceBagByItsCookie) {
    installDeviceBag();
    ASSERT_EQ(KBMapDeviceBag("/private/var"), 0);
    auto volume = platform::volume::volumeAtMountPath("/private/var");
    ASSERT_TRUE(volume);
    Bytes cookie;
    ASSERT_EQ(platform::volume::copyVolumePayload(volume->deviceName, &cookie), 0);
    EXPECT_FALSE(cookie.empty());
    EXPECT_EQ(KBMapDeviceBag("/private/var"), 0);  // the stored cookie matches
    // A volume bound to another bag is refused.
    cookie[0] ^= 1;
    ASSERT_EQ(platform::volume::setVolumePayload(volume->deviceName, cookie), 0);
    EXPECT_NE(KBMapDeviceBag("/private/var"), 0);
}

TEST_F(KeyBagFilesTest, TalliesAreSetOrAdded) {
    EXPECT_EQ(KBPostTallyScalar("com.ovrin.test.keybag.tally", 1, 0, 5), 0);
    EXPECT_EQ(KBPostTallyScalar("com.ovrin.test.keybag.tally", 0, 1, 2), 0);
    EXPECT_EQ(KBPostTallyScalar("", 0, 0, 2), -1);
    ASSERT_TRUE(platform::analytics::flush());
    EXPECT_EQ(platform::analytics::scalarValue("com.ovrin.test.keybag.tally"), 7);
}

}  // namespace
