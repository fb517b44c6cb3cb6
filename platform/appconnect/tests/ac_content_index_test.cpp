// The content index of a folder in an app's container: the app can put a
// link anywhere in its container, and the daemon that keeps the index must
// neither read nor write through one.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/appconnect/ac_content_index.h"
#include "platform/appconnect/ac_paths.h"
#include "tests/support/test_support.h"

namespace {

namespace ac = platform::appconnect;
namespace fs = std::filesystem;

TEST(ACContentIndex, AFreshFolderIsMadeAndItsIndexKeptOwnerOnly) {
    corvel::testing::TempRoot root;
    const std::string container = root.path() + "/container/";
    const std::string folder = *ac::ACSessionFilesURLInContainer(container, std::string("pairing"));
    {
        ac::ACContentIndex index(folder);
        ASSERT_TRUE(index.addContentIdentifier("a"));
        ASSERT_TRUE(index.addContentIdentifier("b"));
        ASSERT_TRUE(index.removeContentIdentifier("a"));
    }
    EXPECT_EQ(ac::ACContentIndex(folder).contentIdentifiers(), std::vector<std::string>{"b"});
    struct stat st {};
    ASSERT_EQ(::lstat((folder + ac::kACContentIndexFileName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Whichever folder on the way the app turns into a link to a folder of its
// choosing, which holds an index of its own: the index neither lists what
// is there nor writes there.
TEST(ACContentIndex, ALinkOnTheWayInTheContainerIsNeitherReadNorWrittenThrough) {
    const std::vector<std::string> linked = {"Library", "Library/AppChannel/pairing",
                                             "Library/AppChannel/pairing/Inbox",
                                             "Library/AppChannel/pairing/Inbox/FileRecords"};
    for (const auto &at : linked) {
        SCOPED_TRACE(at);
        corvel::testing::TempRoot root;
        const std::string container = root.path() + "/container/";
        const std::string folder = *ac::ACSessionFilesURLInContainer(container, std::string("pairing"));
        fs::create_directories(folder);
        {
            ac::ACContentIndex own(folder);
            ASSERT_TRUE(own.addContentIdentifier("planted"));
        }
        // The whole tree moves aside and a link to it takes the folder's place.
        const std::string elsewhere = root.path() + "/elsewhere";
        fs::rename(container + at, elsewhere);
        fs::create_directories(fs::path(container + at).parent_path());
        fs::create_directory_symlink(elsewhere, container + at);
        const std::string moved = elsewhere + "/" + folder.substr(container.size() + at.size());
        const std::string planted = fs::path(moved).lexically_normal().string() + ac::kACContentIndexFileName;
        ASSERT_TRUE(fs::is_regular_file(planted)) << planted;

        ac::ACContentIndex index(folder);
        EXPECT_TRUE(index.contentIdentifiers().empty());
        EXPECT_TRUE(ac::ACContentIndex::identifiersInFolder(folder).empty());
        EXPECT_FALSE(index.addContentIdentifier("new"));
        EXPECT_EQ(ac::ACContentIndex(fs::path(planted).parent_path().string()).contentIdentifiers(),
                  std::vector<std::string>{"planted"})
            << "the app's own index stays as it was";
    }
}

}  // namespace
