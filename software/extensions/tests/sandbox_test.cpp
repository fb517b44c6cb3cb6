#include <gtest/gtest.h>

#include <filesystem>

#include "platform/log/log.h"
#include "platform/sandbox/sandbox.h"
#include "software/extensions/ex_sandbox.h"
#include "software/extensions/exd_plugin.h"
#include "software/extensions/tests/exd_fixture.h"
#include "tests/support/test_support.h"

namespace software {
namespace {

using platform::Value;
using Dictionary = Value::Dictionary;
namespace fs = std::filesystem;

TEST(SandboxTokensTest, ConsumeOnceExpelOnceAndTokensNeverLogged) {
    platform::log::setDebugEnabled(true);
    platform::log::MemorySink sink;
    auto token = EXIssueMachLookupToken("com.example.widget");
    ASSERT_TRUE(token);
    {
        EXSandboxExtension extension(*token);
        extension.expel();
        EXPECT_EQ(sink.count("releasing extension"), 0u);
        extension.consume();
        int64_t handle = extension.handle();
        EXPECT_GT(handle, 0);
        extension.consume();
        EXPECT_EQ(extension.handle(), handle);
        EXPECT_EQ(sink.count("consuming extension"), 1u);
        EXSandboxExtension same(*token);
        EXPECT_TRUE(extension.isEqual(same));
    }
    EXPECT_EQ(sink.count("releasing extension"), 1u);
    for (const auto &record : sink.records()) EXPECT_EQ(record.message.find(*token), std::string::npos) << record.message;
    platform::log::setDebugEnabled(false);

    EXSandboxExtension bogus("not a token");
    bogus.consume();
    EXPECT_EQ(bogus.handle(), -1);
}

TEST(SandboxTokensTest, SignatureIsARandomPlaceholder) {
    EXDPlugInSignature a("/x/W.appex"), b("/x/W.appex");
    EXPECT_EQ(a.cdhash().size(), 20u);
    EXPECT_NE(a.cdhash(), b.cdhash());
    EXPECT_EQ(a.requirement(), "dummy requirement");
    EXPECT_EQ(a.requirement(), b.requirement());
}

class AugmentFormTest : public ::testing::Test {
  protected:
    std::shared_ptr<EXDPlugIn> record(const std::string &bundle, Dictionary extension) {
        fs::create_directories(bundle + "/Shared");
        auto data = test::lsData({}, std::move(extension));
        data.bundleURL = bundle;
        return EXDPlugIn::createWithLSData(data);
    }
    std::string consumedPath(const Value &token) {
        int64_t handle = platform::sandbox::consumeExtension(token.stringValue());
        EXPECT_GT(handle, 0);
        return platform::sandbox::consumedExtensions().back().path;
    }
    corvel::testing::TempRoot root_;
};

TEST_F(AugmentFormTest, AppExtensionGetsTheWholeBundleAndItsService) {
    auto plugIn = record(root_.path() + "/Apps/Host.app/PlugIns/Widget.appex", {});
    ASSERT_TRUE(plugIn);
    Dictionary form;
    plugIn->augmentForm(form);
    ASSERT_EQ(form["extensions"].size(), 1u);
    EXPECT_EQ(consumedPath(*form["extensions"].get(".")), fs::canonical(plugIn->path()).string());
    EXPECT_EQ(consumedPath(form["service-extension"]), "com.ovrin.host.widget");
}

TEST_F(AugmentFormTest, SharedFolderOfAPlainPlugInAndNoServiceForData) {
    auto plugIn = record(root_.path() + "/Apps/Host.app/PlugIns/Widget.plugin",
                         {{"Shared", Value("Shared")}, {kEXProtocolKey, Value("#Data")}});
    ASSERT_TRUE(plugIn);
    Dictionary form;
    plugIn->augmentForm(form);
    ASSERT_EQ(form["extensions"].size(), 1u);
    EXPECT_EQ(consumedPath(*form["extensions"].get("Shared")), fs::canonical(plugIn->path() + "/Shared").string());
    EXPECT_FALSE(form.count("service-extension"));
    // A missing resource gets no token.
    EXPECT_TRUE(plugIn->issueResourceExtensions(Value(Value::Array{Value("Missing"), Value(3)})).empty());
}

TEST_F(AugmentFormTest, SharedNamesLeadingOutOfTheBundleGetNoToken) {
    const std::string bundle = root_.path() + "/Apps/Host.app/PlugIns/Widget.plugin";
    auto plugIn = record(bundle, {{kEXProtocolKey, Value("#Data")}});
    ASSERT_TRUE(plugIn);
    fs::create_directories(root_.path() + "/Private");
    fs::create_symlink(root_.path() + "/Private", bundle + "/Link");
    fs::create_directories(bundle + "/Inner");
    fs::create_symlink(bundle + "/Inner", bundle + "/InnerLink");
    const Dictionary tokens = plugIn->issueResourceExtensions(Value(Value::Array{
        Value("../../../../Private"), Value("Link"), Value(root_.path() + "/Private"), Value("Shared/../Inner"),
        Value("InnerLink")}));
    EXPECT_FALSE(tokens.count("../../../../Private"));
    EXPECT_FALSE(tokens.count("Link"));
    EXPECT_FALSE(tokens.count(root_.path() + "/Private"));
    // Names that stay inside, through ".." or a link, still get theirs.
    ASSERT_TRUE(tokens.count("Shared/../Inner"));
    EXPECT_EQ(consumedPath(tokens.at("Shared/../Inner")), fs::canonical(bundle + "/Inner").string());
    ASSERT_TRUE(tokens.count("InnerLink"));
    EXPECT_EQ(consumedPath(tokens.at("InnerLink")), fs::canonical(bundle + "/Inner").string());
}

}  // namespace
}  // namespace software
