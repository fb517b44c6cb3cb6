// corvel-brailled as the screen-reader output daemon's clients meet it: the
// launcher starts it at the first connection with DotScriptPlugin loaded; an
// entitled client activates a table and translates both ways with location
// maps, matching liblouis called directly; a client without the entitlement
// is refused.

#include <gtest/gtest.h>
#include <liblouis/liblouis.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/braillekit/translator_service.h"
#include "platform/paths/paths.h"
#include "platform/proxy/connection.h"
#include "platform/runtime/boxes.h"
#include "tests/support/launched_system.h"
#include "tests/support/by_hand.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;
namespace runtime = platform::runtime;
namespace braillekit = platform::braillekit;
using runtime::Id;

namespace {

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 60s;

struct Result {
    bool failed = false;  // the call itself failed (refused, connection gone)
    std::vector<Id> values;
    std::string text(size_t i = 0) const {
        auto s = i < values.size() ? runtime::cast<runtime::QFString>(values[i]) : nullptr;
        return s ? s->string() : std::string("(null)");
    }
    std::vector<uint32_t> map(size_t i = 1) const {
        auto d = i < values.size() ? runtime::cast<runtime::QFData>(values[i]) : nullptr;
        return d ? braillekit::decodeLocationMap(d->bytes()) : std::vector<uint32_t>{};
    }
};

Id number(int64_t n) { return std::make_shared<runtime::QFNumber>(n); }
Id string(const std::string &s) { return std::make_shared<runtime::QFString>(s); }

// UTF-8 of liblouis's own translation, as Unicode braille.
std::string directBraille(const char *tables, const std::string &text) {
    static const char kCells[] = " A1B'K2L@CIF/MSP\"E3H9O6R^DJG>NTQ,*5<-U8V.%[$+X!&;:4\\0Z7(_?W]#Y)=";
    std::vector<widechar> in(text.begin(), text.end()), out(256);
    int inlen = static_cast<int>(in.size()), outlen = 256;
    EXPECT_TRUE(lou_translateString(tables, in.data(), &inlen, out.data(), &outlen, nullptr, nullptr, 0));
    std::string utf8;
    for (int i = 0; i < outlen; ++i) {
        uint32_t c = out[i] >= 0x60 ? out[i] - 0x20 : out[i];
        const char *at = std::strchr(kCells, static_cast<int>(c));
        const uint32_t cell = 0x2800 + static_cast<uint32_t>(at ? at - kCells : 0);
        utf8 += static_cast<char>(0xE0 | (cell >> 12));
        utf8 += static_cast<char>(0x80 | ((cell >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (cell & 0x3F));
    }
    return utf8;
}

class BrailledE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        grant(true);
        const fs::path installed = root_.resolve("/System/Library/BrailleTranslators/DotScriptPlugin.bundle");
        fs::create_directories(installed.parent_path());
        fs::copy(DOTSCRIPT_BUNDLE, installed, fs::copy_options::recursive);
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root_, "corvel-brailled", std::string(DELIVERABLES_DIR) + "/corvel-brailled/launch.plist", BRAILLED_PATH));
        log_ = root_.path() + "/launcher.log";
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_);
        const std::string socket = platform::paths::runtimeDir() + "/" + braillekit::kBrailleTranslatorServiceName;
        ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(socket); }, kWait)) << readFile(log_);
    }
    void TearDown() override {
        if (connection_) connection_->invalidate();
        connection_.reset();
        corvel::testing::stopLauncher(launcher_, 20s);
    }
    void grant(bool entitled) {
        Value::Dictionary mine;
        mine[braillekit::kBrailleTranslatorClientEntitlement] = Value(entitled);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{fs::canonical("/proc/self/exe").string(), mine}}));
    }
    std::shared_ptr<platform::proxy::Connection> connection() {
        if (!connection_) {
            connection_ = platform::proxy::Connection::createWithServiceName(braillekit::kBrailleTranslatorServiceName);
            connection_->setRemoteObjectInterface(braillekit::SCROBrailleTranslatorServiceInterface());
            connection_->resume();
        }
        return connection_;
    }
    Result call(const char *selector, std::vector<Id> arguments) {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Result> result;
        connection()->remoteObjectProxy()->callWithReply(
            runtime::selector(selector), std::move(arguments),
            [&](const std::vector<Id> &results, const std::optional<platform::Error> &error) {
                std::lock_guard lock(mutex);
                result = Result{error.has_value(), results};
                changed.notify_all();
            });
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, kWait, [&] { return result.has_value(); })) << selector;
        return result.value_or(Result{true, {}});
    }
    Result translate(const std::string &text, bool contracted, bool eightDot = false) {
        return call("printBrailleForText:contracted:eightDot:locations:reply:",
                    {string(text), number(contracted), number(eightDot), number(1)});
    }
    Result back(const std::string &braille, bool contracted, bool eightDot = false) {
        return call("textForPrintBraille:contracted:eightDot:locations:reply:",
                    {string(braille), number(contracted), number(eightDot), number(1)});
    }

    corvel::testing::TempRoot root_;
    ChildProcess launcher_;
    std::string log_;
    std::shared_ptr<platform::proxy::Connection> connection_;
};

int64_t integer(const Id &object) {
    auto n = runtime::cast<runtime::QFNumber>(object);
    return n ? n->integerValue() : -1;
}

TEST_F(BrailledE2ETest, AnEntitledClientTranslatesHelloWorldBothGradesBothWays) {
    const Result version = call("interfaceVersionWithReply:", {});
    ASSERT_FALSE(version.failed) << readFile(log_);
    ASSERT_EQ(version.values.size(), 1u);
    EXPECT_EQ(integer(version.values[0]), 5);

    const Result table = call("setActiveTable:reply:", {string("en-us")});
    ASSERT_EQ(table.values.size(), 2u);
    EXPECT_EQ(table.text(0), "en-us");
    EXPECT_EQ(integer(table.values[1]), 7);  // contracted, eight-dot, technical

    const Result g2 = translate("Hello world", true);
    EXPECT_EQ(g2.text(), directBraille("en-us-brf.dis,en-us-g2.ctb", "Hello world"));
    EXPECT_EQ(g2.map(), (std::vector<uint32_t>{0, 0, 1, 2, 3, 4, 5, 6, 6}));
    const Result g1 = translate("Hello world", false);
    EXPECT_EQ(g1.text(), directBraille("en-us-brf.dis,en-us-g1.ctb", "Hello world"));
    EXPECT_EQ(g1.map().size(), 12u);

    const Result back2 = back(g2.text(), true);
    EXPECT_EQ(back2.text(), "Hello world");
    EXPECT_EQ(back2.map().size(), 11u);
    const Result back1 = back(g1.text(), false);
    EXPECT_EQ(back1.text(), "Hello world");

    const Result technical = call("printBrailleForTechnicalText:locations:reply:", {string("Hello"), number(1)});
    EXPECT_EQ(technical.text(), directBraille("en-us-brf.dis,en-us-comp6.ctb", "Hello"));

    // Eight-dot: a character without a cell gives the undefined symbol.
    const Result eight = translate("A\xe2\x82\xac", false, true);
    EXPECT_EQ(eight.text(), "\xe2\xa1\x81\xe2\xa3\xbf");  // U+2841 U+28FF
    EXPECT_EQ(back(eight.text(), false, true).text().substr(0, 1), "A");
}

TEST_F(BrailledE2ETest, AnUnknownTableLeavesEveryFlagOffAndNothingTranslates) {
    ASSERT_EQ(call("setActiveTable:reply:", {string("en-us")}).text(0), "en-us");
    const Result unknown = call("setActiveTable:reply:", {string("no-such-table")});
    ASSERT_EQ(unknown.values.size(), 2u);
    EXPECT_EQ(integer(unknown.values[1]), 0);
    EXPECT_EQ(translate("Hello", false).text(), "(null)");
    // Not a string, or too long: refused, nothing changes.
    const Result bad = call("printBrailleForText:contracted:eightDot:locations:reply:",
                            {number(3), number(0), number(0), number(1)});
    EXPECT_FALSE(bad.failed);
    EXPECT_EQ(bad.text(), "(null)");
    ASSERT_EQ(call("setActiveTable:reply:", {string("en-us")}).text(0), "en-us");
    EXPECT_EQ(translate(std::string(braillekit::kMaxServiceTextBytes + 1, 'a'), false).text(), "(null)");
    EXPECT_NE(translate("a", false).text(), "(null)");
}

TEST_F(BrailledE2ETest, AClientWithoutTheEntitlementIsRefused) {
    grant(false);
    const Result refused = call("interfaceVersionWithReply:", {});
    EXPECT_TRUE(refused.failed);
    EXPECT_TRUE(refused.values.empty());
}

// Run by hand with no bundle named, the braille daemon is bad use, as its
// usage says: it prints the usage and ends, neither crashing nor serving.
TEST(BrailledByHand, WithoutABundleItPrintsTheUsageAndEnds) {
    corvel::testing::TempRoot root;
    for (const auto &run : corvel::testing::runByHand(BRAILLED_PATH, {{}, {"--allow", "/System/Library/BrailleTranslators"}}, root.path())) {
        EXPECT_FALSE(run.keptRunning) << run.output;
        EXPECT_TRUE(run.endedWith(2)) << (run.status ? *run.status : -1) << "\n" << run.output;
        EXPECT_NE(run.output.find("usage: corvel-brailled --allow FOLDER BUNDLE"), std::string::npos) << run.output;
    }
}

}  // namespace
