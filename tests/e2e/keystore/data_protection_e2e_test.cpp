// Files under the data root refused as the device refuses them, with
// corvel-keystored as a real process holding the device bag: a class-A file
// while locked, class changes into or out of class A while locked, a class-B file made while locked, class C before the first
// unlock (a plain file, an SQLite store, the health store), and the health
// seeding at boot that waits for the first-unlock notification.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/health/store.h"
#include "platform/keystore/client.h"
#include "platform/keystore/file_protection.h"
#include "platform/keystore/key_bag.h"
#include "platform/notify/tests/test_support.h"
#include "platform/sqlite/store.h"
#include "tests/e2e/keystore/key_store_process.h"
#include "tests/support/test_support.h"

namespace ks = platform::keystore;
namespace sqlite = platform::sqlite;
using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
using namespace std::chrono_literals;

namespace {

using keystore_e2e::bytesOf;

class DataProtectionE2E : public keystore_e2e::KeyStoreProcessTest {
  protected:
    // A device bag with a passcode, unlocked (as made).
    void makeDeviceBag() {
        ks::CallOutput out;
        ASSERT_EQ(call(ks::kSelectorBagCreate, {ks::Argument::value(0), ks::Argument::handle(-1), ks::Argument::bytes(passcode_)}, &out),
                  ks::kKeyStoreSuccess);
        handle_ = static_cast<int32_t>(out.scalars.at(0));
        ASSERT_EQ(call(ks::kSelectorBagSetSystem, {ks::Argument::handle(handle_), ks::Argument::handle(0)}), ks::kKeyStoreSuccess);
    }
    // A boot: the key store starts again and loads the device bag, locked
    // and not unlocked since.
    void boot() {
        ks::CallOutput device;
        ASSERT_EQ(call(ks::kSelectorBagCopyData, {ks::Argument::handle(handle_)}, &device), ks::kKeyStoreSuccess);
        stopStore();
        startStore();
        ks::CallOutput loaded;
        ASSERT_EQ(call(ks::kSelectorBagLoad, {}, &loaded, device.structure), ks::kKeyStoreSuccess);
        handle_ = static_cast<int32_t>(loaded.scalars.at(0));
        ASSERT_EQ(call(ks::kSelectorBagSetSystem, {ks::Argument::handle(handle_), ks::Argument::handle(0)}), ks::kKeyStoreSuccess);
        ASSERT_FALSE(ks::deviceHasBeenUnlockedSinceBoot());
    }
    uint32_t unlock() { return call(ks::kSelectorUnlock, {ks::Argument::handle(0), ks::Argument::bytes(passcode_)}); }
    uint32_t lockNow() { return call(ks::kSelectorLockNow, {ks::Argument::handle(0)}); }

    std::string file(const std::string &name) const { return root_.path() + "/" + name; }
    // 0 when the file opened so, else the errno.
    int opens(const std::string &path, int flags, int protectionClass = ks::kProtectionClassD) {
        const int fd = ks::openProtected(path, flags, 0600, protectionClass);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    }
    void write(const std::string &path, int protectionClass, const std::string &text) {
        const int fd = ks::openProtected(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, protectionClass);
        ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    std::string read(const std::string &path) {
        const int fd = ks::openProtected(path, O_RDONLY, 0, ks::kProtectionClassD);
        if (fd < 0) return std::string("<") + std::strerror(errno) + ">";
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }

    const Bytes passcode_ = bytesOf("135790");
    int32_t handle_ = 0;
};

TEST_F(DataProtectionE2E, AClassAFileIsShutWhileLockedAndOpensAfterUnlock) {
    makeDeviceBag();
    write(file("a"), ks::kProtectionClassA, "secret");
    int c = -1;
    ASSERT_EQ(ks::getProtectionClassOfPath(file("a"), &c), 0);
    EXPECT_EQ(c, ks::kProtectionClassA);

    ASSERT_EQ(lockNow(), ks::kKeyStoreSuccess);
    EXPECT_EQ(read(file("a")), "<" + std::string(std::strerror(EPERM)) + ">");
    EXPECT_EQ(opens(file("a"), O_WRONLY), EPERM);
    EXPECT_EQ(opens(file("a2"), O_WRONLY | O_CREAT, ks::kProtectionClassA), EPERM);
    EXPECT_EQ(access(file("a2").c_str(), F_OK), -1);  // nothing made

    ASSERT_EQ(unlock(), ks::kKeyStoreSuccess);
    EXPECT_EQ(read(file("a")), "secret");
}

// A change into or out of class A needs its key: refused while locked, by
// descriptor and by path; changes between other classes go on.
TEST_F(DataProtectionE2E, AClassChangeInvolvingClassAIsRefusedWhileLocked) {
    makeDeviceBag();
    write(file("to-a"), ks::kProtectionClassC, "c");
    write(file("from-a"), ks::kProtectionClassA, "a");
    write(file("other"), ks::kProtectionClassC, "c");
    ASSERT_EQ(lockNow(), ks::kKeyStoreSuccess);
    const int fd = ::open(file("to-a").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ks::setProtectionClass(fd, ks::kProtectionClassA), EPERM);
    ::close(fd);
    EXPECT_EQ(ks::setProtectionClassOfPath(file("from-a"), ks::kProtectionClassC), EPERM);
    EXPECT_EQ(ks::setProtectionClassOfPath(file("from-a"), ks::kProtectionClassA), 0);  // no change
    EXPECT_EQ(ks::setProtectionClassOfPath(file("other"), ks::kProtectionClassD), 0);
    int c = -1;
    ASSERT_EQ(ks::getProtectionClassOfPath(file("to-a"), &c), 0);
    EXPECT_EQ(c, ks::kProtectionClassC);
    ASSERT_EQ(ks::getProtectionClassOfPath(file("from-a"), &c), 0);
    EXPECT_EQ(c, ks::kProtectionClassA);

    ASSERT_EQ(unlock(), ks::kKeyStoreSuccess);
    EXPECT_EQ(ks::setProtectionClassOfPath(file("to-a"), ks::kProtectionClassA), 0);
    EXPECT_EQ(ks::setProtectionClassOfPath(file("from-a"), ks::kProtectionClassC), 0);
    ASSERT_EQ(ks::getProtectionClassOfPath(file("from-a"), &c), 0);
    EXPECT_EQ(c, ks::kProtectionClassC);
}

TEST_F(DataProtectionE2E, AClassBFileIsMadeAndWrittenWhileLockedAndReadOnlyAfterUnlock) {
    makeDeviceBag();
    ASSERT_EQ(lockNow(), ks::kKeyStoreSuccess);
    const int fd = ks::openProtected(file("b"), O_WRONLY | O_CREAT | O_EXCL, 0600, ks::kProtectionClassB);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, "mail", 4), 4);  // written while it stays open
    ::close(fd);
    EXPECT_EQ(opens(file("b"), O_RDONLY), EPERM);
    EXPECT_EQ(opens(file("b"), O_WRONLY | O_APPEND), EPERM);
    ASSERT_EQ(unlock(), ks::kKeyStoreSuccess);
    EXPECT_EQ(read(file("b")), "mail");
}

TEST_F(DataProtectionE2E, ClassCOpensFromTheFirstUnlockOnAndOtherClassesAlways) {
    // Without a device bag nothing is protected.
    write(file("c"), ks::kProtectionClassC, "early");
    EXPECT_EQ(read(file("c")), "early");
    makeDeviceBag();
    boot();
    EXPECT_EQ(opens(file("c"), O_RDONLY), EPERM);
    EXPECT_EQ(opens(file("c2"), O_RDWR | O_CREAT, ks::kProtectionClassC), EPERM);
    write(file("d"), ks::kProtectionClassD, "always");
    EXPECT_EQ(read(file("d")), "always");
    sqlite::Db db;
    auto why = sqlite::open(db, file("store.db"), {.protectionClass = ks::kProtectionClassC, .schema = {"SELECT 1;"}});
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("locked"), std::string::npos) << *why;

    ASSERT_EQ(unlock(), ks::kKeyStoreSuccess);
    ASSERT_EQ(lockNow(), ks::kKeyStoreSuccess);
    EXPECT_EQ(read(file("c")), "early");  // locked again, but unlocked since boot
    EXPECT_EQ(sqlite::open(db, file("store.db"), {.protectionClass = ks::kProtectionClassC, .schema = {"SELECT 1;"}}),
              std::nullopt);
    int c = -1;
    ASSERT_EQ(ks::getProtectionClassOfPath(file("store.db"), &c), 0);
    EXPECT_EQ(c, ks::kProtectionClassC);
}

TEST_F(DataProtectionE2E, TheHealthStoreBeforeTheFirstUnlockFailsAndItsSeedingWaitsForTheFirstUnlock) {
    makeDeviceBag();
    boot();
    platform::Error error;
    EXPECT_FALSE(platform::health::addSamples({{"steps", 0, 60, 12}}, &error));
    EXPECT_EQ(error.code(), platform::health::kErrorStore);

    // The seeding at boot, as its launch description runs it.
    const std::string log = file("healthctl.log");
    auto seed = ChildProcess::start("/bin/sh", {"-c", "exec \"$0\" seed-sample-day --if-day-empty 2>\"$1\"", HEALTHCTL_PATH, log});
    auto logged = [&] { return corvel::testing::readFile(log); };
    // The store would refuse it: it waits instead of failing.
    ASSERT_TRUE(waitUntil([&] { return logged().find("waiting for the device's first unlock") != std::string::npos; }))
        << logged();
    EXPECT_TRUE(seed.running());
    EXPECT_EQ(platform::health::countOfSamples(0, 1e10), 0u);

    ASSERT_EQ(unlock(), ks::kKeyStoreSuccess);
    auto status = seed.wait(30s);
    ASSERT_TRUE(status) << logged();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << logged();
    EXPECT_GT(platform::health::countOfSamples(0, 1e10), 0u);
    int c = -1;
    ASSERT_EQ(ks::getProtectionClassOfPath(platform::health::databasePath(), &c), 0);
    EXPECT_EQ(c, ks::kProtectionClassC);
}

}  // namespace
