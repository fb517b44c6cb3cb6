// The compile services' cores against the real compiler libraries: builds
// with and without a plug-in (only signed ones in the plug-ins folder),
// scripted compiler errors, where a compile runs, and the GPU host's one
// compiler. Hangs end the process; the end-to-end test sees them.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "platform/codesign/code_signature.h"
#include "platform/codesign/development_signer.h"
#include "platform/dispatch/queue.h"
#include "platform/gpucompiler/gpucompiler.h"
#include "platform/paths/paths.h"
#include "system/services/gpushaderbuildhost/gpu_shader_build_host.h"
#include "system/services/shaderbuildhost/shader_build_host.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

// Sixteen zero-padded digits and the terminator fill the 17 bytes: 255 gives 00000000000000ff.
std::string hex(uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// The test compilers answer with hashes of their inputs, so an expected reply is built by hashing
// the same text here.
std::string digest(const std::string &text) { return hex(platform::gpucompiler::fnv1a(text.data(), text.size())); }

Value bytes(const std::string &text) { return Value(Value::Bytes(text.begin(), text.end())); }

// A missing or non-data value becomes "(none)", so a failed comparison prints readable text
// instead of dereferencing null.
std::string text(const Value *v) {
    if (!v || !v->isData()) return "(none)";
    return std::string(v->asData()->begin(), v->asData()->end());
}

class ShaderBuildHostTest : public ::testing::Test {
  protected:
    // The default hung handler would end the test process, so it is replaced by one that records a
    // failure.
    void SetUp() override {
        host_ = sys::ShaderBuildHost::create(
            {.libraryPath = {}, .hung = [](const std::string &) { ADD_FAILURE() << "hung"; }, .requireSignedPlugins = true});
        folder_ = root_.resolve(platform::gpucompiler::kCompilerPluginsFolder);
        fs::create_directories(folder_);
    }
    // A copy of the test plug-in in the plug-ins folder, signed or not.
    std::string install(const std::string &name, bool sign) {
        // The file is written at its resolved place, but the caller gets the device path, because
        // requests carry device paths and the host resolves them itself.
        const std::string path = folder_ + "/" + name;
        fs::copy_file(TEST_COMPILER_PLUGIN, path, fs::copy_options::overwrite_existing);
        // The copy is signed, so the plug-in the build supplies stays unsigned for the other
        // cases.
        if (sign) {
            auto signer = platform::codesign::developmentSigner();
            EXPECT_TRUE(signer);
            platform::Error error;
            EXPECT_TRUE(platform::codesign::signCode(path, {"com.ovrin.test-compiler-plugin", {}, *signer}, &error))
                << error.description();
        }
        return std::string(platform::gpucompiler::kCompilerPluginsFolder) + "/" + name;
    }
    // One request, its replies.
    std::vector<Value> build(Value::Dictionary request, bool *onQueue = nullptr) {
        std::vector<Value> replies;
        auto host = host_;
        // handleMessage must run on the host's queue. It joins any compile thread before it
        // returns, so the replies are complete once sync returns.
        host_->queue()->sync([&] {
            host->handleMessage(Value(std::move(request)), [&](Value reply) {
                // Recorded inside the callback, which shows where the compile ran because the
                // library calls back from the thread that is building.
                if (onQueue) *onQueue = platform::dispatch::Queue::current() == host->queue();
                replies.push_back(std::move(reply));
            });
        });
        return replies;
    }

    // Declared before host_, so it is destroyed after it and the folder outlasts the fixture's
    // host.
    corvel::testing::TempRoot root_;
    std::shared_ptr<sys::ShaderBuildHost> host_;
    std::string folder_;
};

TEST_F(ShaderBuildHostTest, WithoutAPlugInTheBuiltinCompilerBuildsAndScriptedErrorsComeBackWithTheirText) {
    auto replies = build({{"requestType", Value(uint64_t{7})}, {"data", bytes("kernel void f()")},
                          {"threadPriority", Value(uint64_t{0})}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].get("error")->uintValue(9), 0u);
    // The type and the body's hash come back in the reply, which shows that both reached the
    // library unchanged.
    EXPECT_EQ(text(replies[0].get("reply")), "builtin:7:" + digest("kernel void f()"));
    EXPECT_FALSE(replies[0].get("errorMessage"));

    // The "error:" prefix scripts a failure: the rest of the text comes back as "errorMessage"
    // with error 1, and there is no "reply".
    auto failed = build({{"data", bytes("error:unknown type name 'half5'")}});
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].get("error")->uintValue(9), 1u);
    EXPECT_FALSE(failed[0].get("reply"));
    EXPECT_EQ(failed[0].get("errorMessage")->stringValue(), "unknown type name 'half5'");
}

TEST_F(ShaderBuildHostTest, OnlySignedPlugInsInThePlugInsFolderAreLoaded) {
    const std::string signedPlugIn = install("signed.so", true);
    // The hash of "gpu-7" in the expected text shows that the target data was handed over together
    // with the plug-in's path.
    auto replies = build({{"pluginPath", Value(signedPlugIn)}, {"requestType", Value(uint64_t{1})},
                          {"data", bytes("body")}, {"targetData", bytes("gpu-7")}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].get("error")->uintValue(9), 0u) << replies[0].description();
    EXPECT_EQ(text(replies[0].get("reply")), "test-plugin+" + digest("gpu-7") + ":1:" + digest("body"));

    // This one lies in the right folder, so the missing signature alone must refuse it.
    const std::string unsignedPlugIn = install("unsigned.so", false);
    // The link lies in the folder but its target does not, so it passes only if links are not
    // followed.
    fs::create_symlink(TEST_COMPILER_PLUGIN, folder_ + "/link.so");
    const std::string outside = root_.resolve("/tmp/elsewhere.so");
    fs::create_directories(fs::path(outside).parent_path());
    // A copy of the signed plug-in, so that its place and not its signature is the reason for
    // refusal.
    fs::copy_file(folder_ + "/signed.so", outside);
    // The path with "../../../" begins with the folder's own text and would pass a prefix test
    // made before resolving. The missing file fails earlier, when its path cannot be made
    // canonical.
    for (const std::string &path : {unsignedPlugIn, std::string(platform::gpucompiler::kCompilerPluginsFolder) + "/link.so",
                                    std::string("/tmp/elsewhere.so"),
                                    std::string(platform::gpucompiler::kCompilerPluginsFolder) + "/../../../tmp/elsewhere.so",
                                    std::string(platform::gpucompiler::kCompilerPluginsFolder) + "/missing.so"}) {
        auto refused = build({{"pluginPath", Value(path)}, {"data", bytes("body")}});
        ASSERT_EQ(refused.size(), 1u) << path;
        EXPECT_EQ(refused[0].get("error")->uintValue(9), 2u) << path;
        // The message repeats the path as the client sent it, not the resolved one.
        EXPECT_EQ(refused[0].get("errorMessage")->stringValue(), "- Could not load compiler plugin at " + path);
        EXPECT_FALSE(refused[0].get("reply"));
    }
}

TEST_F(ShaderBuildHostTest, PriorityZeroCompilesOnTheQueueAnyOtherOnAThreadOfItsOwn) {
    // A null Value means the key is left out, which reads as 0. 1 << 40 has no bits set in its low
    // 32, so it would look like 0 if it were narrowed before the test for zero.
    const struct {
        Value priority;
        bool onQueue;
    } cases[] = {{Value(uint64_t{0}), true}, {Value(), true}, {Value(uint64_t{30}), false},
                 {Value(uint64_t{1} << 40), false}};
    for (const auto &c : cases) {
        Value::Dictionary request{{"data", bytes("x")}};
        if (!c.priority.isNull()) request["threadPriority"] = c.priority;
        // Starts as the opposite of what is expected, so a callback that does not set it fails the
        // check.
        bool onQueue = !c.onQueue;
        auto replies = build(request, &onQueue);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(onQueue, c.onQueue) << c.priority.description();
    }
}

// The first request fixes the options and the architecture. The second asks for 15 and "-O0" but
// is still answered with 13 and the hash of "-O2", while state and bitcode follow each request.
TEST(GpuShaderBuildHost, TheFirstRequestsCompilerCompilesEveryRequest) {
    corvel::testing::TempRoot root;
    auto host = sys::GpuShaderBuildHost::create({.libraryPath = {}, .hung = [] { ADD_FAILURE() << "hung"; }});
    auto ask = [&](Value::Dictionary request) {
        std::optional<Value> reply;
        host->queue()->sync([&] { reply = host->handleMessage(Value(std::move(request))); });
        return reply;
    };
    auto first = ask({{"compiler_options", bytes("-O2")}, {"architecture", Value(uint64_t{13})},
                      {"state", bytes("s1")}, {"bitcode", bytes("b1")}});
    ASSERT_TRUE(first);
    // In this host's reply a true "error" goes with a successful build and false with a failed
    // one, unlike the shader host's numeric code.
    EXPECT_EQ(first->get("error")->boolValue(false), true);
    EXPECT_EQ(text(first->get("reply")), "gpu:13:" + digest("-O2") + ":" + digest("s1") + ":" + digest("b1"));
    auto second = ask({{"compiler_options", bytes("-O0")}, {"architecture", Value(uint64_t{15})},
                       {"state", bytes("s2")}, {"bitcode", bytes("b2")}});
    ASSERT_TRUE(second);
    EXPECT_EQ(text(second->get("reply")), "gpu:13:" + digest("-O2") + ":" + digest("s2") + ":" + digest("b2"));
    // Options and architecture can be left out because the compiler already exists. The failure
    // text arrives in "reply", not in "errorMessage".
    auto failed = ask({{"bitcode", bytes("error:bad bitcode")}});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->get("error")->boolValue(true), false);
    EXPECT_EQ(text(failed->get("reply")), "bad bitcode");
}

}  // namespace
