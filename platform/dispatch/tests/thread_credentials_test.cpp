#include "platform/dispatch/thread_credentials.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace {

struct Seen {
    uid_t uid[3] = {};
    gid_t gid[3] = {};
};

Seen ids() {
    Seen s;
    getresuid(&s.uid[0], &s.uid[1], &s.uid[2]);
    getresgid(&s.gid[0], &s.gid[1], &s.gid[2]);
    return s;
}

// A thread acts as another user (keeping or giving up its saved ids) and
// starts a thread that adopts the process's ids.
Seen startedFromAnotherUser(bool keepSaved) {
    constexpr uid_t kOther = 65534;
    Seen seen;
    std::thread([&] {
        const long saved = keepSaved ? -1 : static_cast<long>(kOther);
        ASSERT_EQ(syscall(SYS_setresgid, kOther, kOther, saved), 0);
        ASSERT_EQ(syscall(SYS_setresuid, kOther, kOther, saved), 0);
        std::thread([&] {
            platform::dispatch::adoptProcessCredentials();
            seen = ids();
        }).join();
    }).join();
    return seen;
}

TEST(ThreadCredentials, AThreadStartedByOneActingAsAnotherUserTakesTheProcesssIds) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    const Seen process = ids();
    const Seen kept = startedFromAnotherUser(true);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(kept.uid[i], process.uid[i]) << i;
        EXPECT_EQ(kept.gid[i], process.gid[i]) << i;
    }
    // Without its saved ids the thread cannot go back, and stays as it was.
    const Seen dropped = startedFromAnotherUser(false);
    EXPECT_EQ(dropped.uid[1], 65534u);
    EXPECT_EQ(dropped.gid[1], 65534u);
    // The process itself was never changed.
    EXPECT_EQ(ids().uid[1], process.uid[1]);
}

}  // namespace
