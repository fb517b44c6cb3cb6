#include "platform/sandbox/sandbox.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/paths/paths.h"

namespace {

using namespace platform;

TEST(SandboxTest, AnIssuedTokenIsConsumedReleasedAndRecorded) {
    const std::string token = sandbox::issueFileReadExtension("com.ovrin.test.read", "/var/x;y/z");
    ASSERT_FALSE(token.empty());
    const int64_t handle = sandbox::consumeExtension(token);
    ASSERT_GT(handle, 0);
    auto records = sandbox::consumedExtensions();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().path, "/var/x;y/z");
    EXPECT_EQ(records.back().extensionClass, "com.ovrin.test.read");
    EXPECT_TRUE(sandbox::releaseExtension(handle));
    EXPECT_FALSE(sandbox::releaseExtension(handle));
}

TEST(SandboxTest, TextThatIsNoTokenIsRefused) {
    for (const char *bad : {"", "sbx1;", "sbx1;c;zz;00", "sbx1;c;616;00", "other;c;61;00", "sbx1;c;6100;00"})
        EXPECT_EQ(sandbox::consumeExtension(bad), -1) << bad;
    EXPECT_TRUE(sandbox::issueFileReadExtension("c", "").empty());
}

}  // namespace

TEST(SandboxTest, UserStateItemsAreRecordedOnlyWhenTheirBufferIsSent) {
    const size_t before = platform::sandbox::sentUserStateItems().size();
    auto buffer = platform::sandbox::userStateItemBufferCreate();
    ASSERT_TRUE(buffer);
    const char home[] = "/var/home";
    EXPECT_EQ(platform::sandbox::userStateItemSet(buffer.get(), 503, 18, home, sizeof(home)), 0);
    EXPECT_EQ(platform::sandbox::userStateItemSet(buffer.get(), 503, 20, nullptr, 0), 0);
    EXPECT_EQ(platform::sandbox::userStateItemSet(buffer.get(), 503, 19, nullptr, 4), EINVAL);
    EXPECT_EQ(platform::sandbox::userStateItemSet(nullptr, 503, 16, nullptr, 0), EINVAL);
    EXPECT_EQ(platform::sandbox::sentUserStateItems().size(), before);
    ASSERT_EQ(platform::sandbox::userStateItemBufferSend(buffer.get()), 0);
    auto sent = platform::sandbox::sentUserStateItems();
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].type, 18u);
    EXPECT_EQ(sent[before].value.size(), sizeof(home));
    EXPECT_TRUE(sent[before + 1].value.empty());
    EXPECT_EQ(platform::sandbox::userStateItemBufferSend(nullptr), EINVAL);
}

namespace {

TEST(SandboxTest, ASandboxedProcessReadsOnlyTheSystemsFolders) {
    const std::string system = platform::paths::resolve("/System/Library/x");
    const std::string repo = platform::paths::resolve("/private/var/FetchAsset/Assets/a");
    struct Case {
        bool sandboxed;
        std::string path;
        bool may;
    } cases[] = {
        {false, repo, true},
        {true, repo, false},
        {true, system, true},
        {true, platform::paths::resolve("/Systematic/x"), false},
        {true, platform::paths::resolve("/System/../private/var/x"), false},
        {true, "relative/System", false},
    };
    for (const auto &c : cases) EXPECT_EQ(platform::sandbox::mayReadPath(c.sandboxed, c.path), c.may) << c.path;
}

}  // namespace
TEST(SandboxTest, ContainerMappingsAreRecordedUnderTheDataRootPerUserAndItemType) {
    namespace sandbox = platform::sandbox;
    char tmpl[] = "/tmp/sbx-mappings-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    ::setenv("CORVEL_ROOT", tmpl, 1);
    const std::string a = "/var/mobile/Containers/Data/Application/A";
    EXPECT_EQ(sandbox::userContainerMappingSet(501, sandbox::kContainerItemTypeData, "com.ex.app", &a), 0);
    EXPECT_EQ(sandbox::userContainerMapping(501, sandbox::kContainerItemTypeData, "com.ex.app"), a);
    EXPECT_FALSE(sandbox::userContainerMapping(501, sandbox::kContainerItemTypeAppGroup, "com.ex.app"));
    EXPECT_FALSE(sandbox::userContainerMapping(0, sandbox::kContainerItemTypeData, "com.ex.app"));
    EXPECT_EQ(sandbox::userContainerMappingSet(501, sandbox::kContainerItemTypeData, "com.ex.app", nullptr), 0);
    EXPECT_FALSE(sandbox::userContainerMapping(501, sandbox::kContainerItemTypeData, "com.ex.app"));
    EXPECT_EQ(sandbox::userContainerMappingSet(501, 3, "com.ex.app", &a), EINVAL);
    EXPECT_EQ(sandbox::userContainerMappingSet(501, sandbox::kContainerItemTypeData, "", &a), EINVAL);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    ::unsetenv("CORVEL_ROOT");
}
