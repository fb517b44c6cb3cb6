// Files of the app channel's containers: written whole through a fresh
// file beside them, owner-only.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/appconnect/ac_paths.h"
#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

namespace {

namespace ac = platform::appconnect;

// A temporary a writer left behind when it was killed midway, in whatever
// process, stands in nobody's way and goes with the next write.
TEST(ACPaths, AWriteGoesInWholeWhateverTemporaryWasLeftBeside) {
    corvel::testing::TempRoot root;
    const std::string box = root.path() + "/box";
    std::filesystem::create_directories(box);
    const std::string path = box + "/record";
    ASSERT_TRUE(corvel::testing::killedWhileWriting(
        [&] { ac::ACWriteDataToURLAtomically(path, platform::Bytes(65536, 1)); }));
    ASSERT_EQ(corvel::testing::entryNames(box).size(), 1u);
    corvel::testing::ageEntries(box);

    platform::Error error;
    ASSERT_TRUE(ac::ACWriteDataToURLAtomically(path, platform::Bytes{1, 2, 3}, &error)) << error.description();
    auto read = ac::ACReadDataAtURL(path, 16);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (platform::Bytes{1, 2, 3}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(ac::ACWriteDataToURLAtomically(path, platform::Bytes{4}, &error)) << error.description();
    EXPECT_EQ(ac::ACReadDataAtURL(path, 16), (platform::Bytes{4}));
    size_t files = 0;
    for (const auto &e : std::filesystem::directory_iterator(box)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u) << "the record alone: neither the temporary left before nor its own stays";
}

// A record's name taken by a pipe or a device, by whoever else writes in the
// container, is refused at once: nothing waits for a writer that never comes.
TEST(ACPaths, AnItemThatIsNoPlainFileIsRefusedWithoutWaiting) {
    corvel::testing::TempRoot root;
    const std::string pipe = root.path() + "/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] {
        platform::Error error;
        auto data = ac::ACReadDataAtURL(pipe, 16, &error);
        return std::make_pair(data.has_value(), error.domain().empty());
    });
    const bool ended = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) {
        // Let the blocked read go before failing.
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    ASSERT_TRUE(ended) << "the read waited on a pipe";
    const auto [got, noError] = read.get();
    EXPECT_FALSE(got);
    EXPECT_FALSE(noError) << "the refusal says why";
}

}  // namespace
