/*
 * Checks how the connectivity helper manages its storage root: permissions, unique container
 * names, posting without a transfer service, and clean-up. Each test first creates a TempRoot,
 * under which the storage folder resolves, and then works on real files there.
 */
#include "diagnostics/reporting/connectivity_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_support.h"

namespace diagnostics {
namespace {

namespace fs = std::filesystem;

// Lists everything below a directory as relative paths, sorted because directory iteration has no
// fixed order. The iterator does not descend into directory symlinks by default, so a link shows
// up without its target's contents.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ConnectivityHelperTest, TheStorageRootIsOwnerOnlyAndContainersAreNew) {
    corvel::testing::TempRoot root;
    const std::string folder = ReportingSessionConnectivityHelper::storageRootFolder();
    EXPECT_EQ(folder, root.resolve(kRTCStorageRoot));
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits and leaves only the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string a = ReportingSessionConnectivityHelper::composeUniqueContainerURL();
    EXPECT_NE(a, ReportingSessionConnectivityHelper::composeUniqueContainerURL());
    EXPECT_EQ(fs::path(a).parent_path(), folder);
    EXPECT_EQ(fs::path(a).extension(), ".rtcdiag");
}

TEST(ConnectivityHelperTest, APostLeavesNoContainerAndCompletesAtOnce) {
    corvel::testing::TempRoot root;
    auto helper = ReportingSessionConnectivityHelper::create();  // no transfer service here
    const std::string folder = ReportingSessionConnectivityHelper::storageRootFolder();
    // Both forms must leave the folder empty, so a container made to hold a body has to be gone as
    // well.
    for (bool withBody : {true, false}) {
        platform::urlload::URLRequest request(*platform::urlload::URL::fromString("https://127.0.0.1:1/post"));
        request.setHTTPMethod("POST");
        if (withBody) request.setHTTPBody(Bytes{1, 2, 3});
        int calls = 0;
        helper->postURLRequestWithCompletionHandlerCompletion(request, [&](auto data, auto response, auto error) {
            ++calls;
            EXPECT_FALSE(data);
            EXPECT_FALSE(response);
            EXPECT_FALSE(error);
        });
        // Read straight after the call with no waiting, so the handler must have run, once, before
        // the method returned.
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(entries(folder).empty());
    }
    // A null completion handler has to be accepted; the test passes if the call returns.
    helper->postURLRequestWithCompletionHandlerCompletion(
        platform::urlload::URLRequest(*platform::urlload::URL::fromString("https://127.0.0.1:1/")), nullptr);
}

TEST(ConnectivityHelperTest, TheCleanUpTakesContainersOnlyAndFollowsNoLink) {
    corvel::testing::TempRoot root;
    const std::string folder = ReportingSessionConnectivityHelper::storageRootFolder();
    fs::create_directories(folder + "/deeper");
    // The names cover mixed case, a nested folder, a name that is nothing but the extension, and
    // one where the extension is not last.
    for (const char *name : {"a.RTCDIAG", "b.rtcdiag", "keep.txt", "deeper/c.RtcDiag", "deeper/keep.rtcdiag.txt", ".rtcdiag"})
        std::ofstream(folder + "/" + name) << "x";
    // Outside the root, behind links: never touched.
    const std::string outside = root.path() + "/outside";
    fs::create_directories(outside);
    std::ofstream(outside + "/victim.rtcdiag") << "keep me";
    // One link leads to a directory and one to a file. The directory link must not be walked into,
    // and the file link must be removed without its target.
    fs::create_directory_symlink(outside, folder + "/linked");
    fs::create_symlink(outside + "/victim.rtcdiag", folder + "/link.rtcdiag");
    ReportingSessionConnectivityHelper::cleanupStorageRootFolder();
    // "link.rtcdiag" is gone because the link's own name matches, while "linked" and the
    // emptied-out "deeper" folder stay.
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"deeper", "deeper/keep.rtcdiag.txt", "keep.txt", "linked"}));
    EXPECT_TRUE(fs::exists(outside + "/victim.rtcdiag"));
    // The root itself made afresh when missing.
    fs::remove_all(folder);
    // With the folder removed, the clean-up has to create it rather than fail.
    ReportingSessionConnectivityHelper::cleanupStorageRootFolder();
    EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
}  // namespace diagnostics
