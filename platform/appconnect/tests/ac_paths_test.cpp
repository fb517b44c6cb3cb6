// Files of the app channel's containers: written whole through a fresh
// file beside them, owner-only.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/appconnect/ac_paths.h"
#include "tests/support/test_support.h"

namespace {

namespace ac = platform::appconnect;

// A temporary a writer left behind when it ended midway, under the name
// this process and thread would once have taken, stands in nobody's way.
TEST(ACPaths, AWriteGoesInWholeWhateverTemporaryWasLeftBeside) {
    corvel::testing::TempRoot root;
    const std::string box = root.path() + "/box";
    std::filesystem::create_directories(box);
    const std::string path = box + "/record";
    const std::string left = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
    std::ofstream(left) << "half";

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

}  // namespace
