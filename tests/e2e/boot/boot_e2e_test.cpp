// corvel-boot installs the bundles of a build signed by the data root's
// development code signer, which it makes on the first boot only, so hosts
// that load only signed code accept them; the build's own copy stays as it
// was built.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/codesign/code_signature.h"
#include "platform/ipc/service_address.h"
#include "platform/codesign/development_signer.h"
#include "platform/trust/certificate.h"
#include "platform/trust/policy.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

namespace cs = platform::codesign;
namespace fs = std::filesystem;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using platform::Value;
using namespace std::chrono_literals;

class BootEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        deliverables_ = root_.path() + "/src/deliverables";
        bin_ = root_.path() + "/build/bin";
        built_ = root_.path() + "/build/bundles/SampleUsage.bundle";
        fs::create_directories(deliverables_ + "/SampleUsage");
        fs::create_directories(bin_);
        fs::create_directories(built_ + "/Resources");
        std::ofstream(built_ + "/SampleUsage") << "plug-in code";
        std::ofstream(built_ + "/Resources/usage.txt") << "strings";
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            built_ + "/Info.plist",
            Value(Value::Dictionary{{"CFBundleExecutable", "SampleUsage"},
                                    {"CFBundleIdentifier", "com.ovrin.test.SampleUsage"},
                                    {"CorvelInstallFolder", "/System/Library/SampleUsageBundles"}}),
            platform::plist::Format::Xml));
    }

    // Runs corvel-boot up to the launcher; what it printed.
    std::string boot() {
        const std::string out = root_.path() + "/boot.out";
        auto p = ChildProcess::startWithOutputIn(out, CORVEL_BOOT_PATH,
                                                 {"--deliverables", deliverables_, "--bin", bin_, "--prepare-only"});
        auto status = p.wait(60s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(out);
        return readFile(out);
    }
    std::string installed() const { return root_.resolve("/System/Library/SampleUsageBundles/SampleUsage.bundle"); }

    corvel::testing::TempRoot root_;
    std::string deliverables_, bin_, built_;
};

// Asked for, the usage goes to standard output as an answer; any other word
// it does not take is bad use, and neither lays anything out.
TEST_F(BootEndToEndTest, HelpIsAnsweredAndOtherWordsAreBadUse) {
    const std::string out = root_.path() + "/boot.out";
    for (const auto &[word, status] : {std::pair<std::string, int>{"--help", 0}, {"--bogus", 2}}) {
        const std::string command = std::string(CORVEL_BOOT_PATH) + " " + word + " 2>/dev/null >" + out;
        const int ended = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(ended)) << word;
        EXPECT_EQ(WEXITSTATUS(ended), status) << word;
        const std::string printed = readFile(out);
        EXPECT_EQ(printed.rfind("usage: corvel-boot --deliverables", 0) == 0, status == 0) << word << ": " << printed;
    }
    EXPECT_FALSE(fs::exists(root_.resolve("/etc/corvel/launch")));
}

TEST_F(BootEndToEndTest, InstalledBundlesAreSignedByTheSignerMadeOnTheFirstBoot) {
    const std::string first = boot();
    EXPECT_NE(first.find("Made the development code signer"), std::string::npos) << first;
    Value::Dictionary info;
    ASSERT_EQ(cs::VordlValidateSignatureAndCopyInfo(installed(), {}, &info), cs::kVordlSuccess);
    EXPECT_EQ(info[cs::kVordlInfoSigningIdentifier], Value("com.ovrin.test.SampleUsage"));
    EXPECT_EQ(cs::VordlValidateSignatureAndCopyInfo(built_, {}, nullptr), cs::kVordlErrorUnsigned);
    const auto mode = fs::status(root_.resolve(cs::kDevelopmentSignerFolder) + "/signer.key.pem").permissions();
    EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

    // A later boot signs with the same signer and adds no anchor.
    const std::string second = boot();
    EXPECT_EQ(second.find("Made the development code signer"), std::string::npos) << second;
    EXPECT_EQ(cs::VordlValidateSignatureAndCopyInfo(installed(), {}, nullptr), cs::kVordlSuccess);
    EXPECT_EQ(platform::trust::certificatesInFolder(root_.resolve(platform::trust::kCodeSigningAnchorsFolder)).size(), 1u);

    // Changed after signing, it is refused.
    std::ofstream(installed() + "/Resources/usage.txt") << "other strings";
    EXPECT_EQ(cs::VordlValidateSignatureAndCopyInfo(installed(), {}, nullptr), cs::kVordlErrorResourcesModified);
}

// The sample texts are written whole, with nothing left beside them; one
// that cannot be written (its folder is a file) is reported, and the boot
// goes on without it.
TEST_F(BootEndToEndTest, SampleTextsAreWrittenWholeOrReported) {
    fs::create_directories(root_.resolve("/Applications"));
    std::ofstream(root_.resolve("/Applications/PairingGuide.app")) << "not a folder";
    const std::string out = boot();
    EXPECT_NE(out.find("cannot write " + root_.resolve("/Applications/PairingGuide.app/acknowledgements.html")),
              std::string::npos)
        << out;
    EXPECT_EQ(readFile(root_.resolve("/Applications/PairingGuide.app")), "not a folder");
    const std::string texts = root_.resolve("/System/Library/SetupSupport/en.lproj");
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(texts)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"BuiltinApps.html", "License.html", "SAR.html"}));
    EXPECT_EQ(readFile(texts + "/License.html"),
              "<html><body><h1>Software Licence Agreement</h1><p>Sample licence.</p></body></html>\n");
}

// A root a system runs on is left as it is: a second boot there would lay
// it out again under the running daemons for a launcher that then ends.
// Once that system has stopped, the root boots again.
TEST_F(BootEndToEndTest, ABootOnARootASystemRunsOnChangesNothing) {
    boot();
    const std::string hand = root_.resolve("/etc/corvel/launch") + "/by-hand.plist";
    std::ofstream(hand) << "changed by hand";
    fs::remove_all(installed());
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    ASSERT_TRUE(corvel::testing::waitUntil([] {
        return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.corvel-launchd"));
    }));

    const std::string out = root_.path() + "/second.out";
    auto second = ChildProcess::startWithOutputIn(out, CORVEL_BOOT_PATH,
                                                  {"--deliverables", deliverables_, "--bin", bin_, "--prepare-only"});
    auto status = second.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << readFile(out);
    EXPECT_NE(readFile(out).find("a system already runs under " + root_.path()), std::string::npos) << readFile(out);
    EXPECT_EQ(readFile(hand), "changed by hand");
    EXPECT_FALSE(fs::exists(installed()));

    launcher.signal(SIGTERM);
    ASSERT_TRUE(launcher.wait(10s));
    boot();
    EXPECT_FALSE(fs::exists(hand));
    EXPECT_TRUE(fs::exists(installed()));
}

// A first boot makes its data root (and the folders it is in) open to be
// searched by all, as it always lays it out, its sockets' folder inside
// held by its owner alone.
TEST_F(BootEndToEndTest, AFirstBootMakesItsRootOpenToAll) {
    const std::string fresh = root_.path() + "/fresh/root";
    const std::string out = root_.path() + "/boot.out";
    const mode_t mask = ::umask(022);
    auto boot = ChildProcess::startWithOutputIn(out, CORVEL_BOOT_PATH,
                                                {"--deliverables", deliverables_, "--bin", bin_, "--prepare-only"},
                                                {{"CORVEL_ROOT", fresh}, {"CORVEL_RUNTIME_DIR", ""}});
    ::umask(mask);
    auto status = boot.wait(60s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(out);
    for (const std::string &folder : {root_.path() + "/fresh", fresh})
        EXPECT_EQ(static_cast<unsigned>(fs::status(folder).permissions()), 0755u) << folder;
    EXPECT_EQ(static_cast<unsigned>(fs::status(fresh + "/run").permissions()), 0700u);
}

// Two boots of one root at once: the second finds the first laying it out
// and changes nothing, rather than copy the same bundles over its copies.
TEST_F(BootEndToEndTest, ABootWhileAnotherLaysTheRootOutChangesNothing) {
    // A large resource keeps the first boot's copy and signature going.
    {
        std::ofstream big(built_ + "/Resources/large.bin", std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 96; ++i) big << block;
    }
    const std::string firstOut = root_.path() + "/first.out", secondOut = root_.path() + "/second.out";
    auto first = ChildProcess::startWithOutputIn(firstOut, CORVEL_BOOT_PATH,
                                                 {"--deliverables", deliverables_, "--bin", bin_, "--prepare-only"});
    const std::string staging = installed() + ".new";
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return fs::exists(staging) || !first.running(); }, 60s));
    ASSERT_TRUE(first.running()) << "the first boot ended before the second could start: " << readFile(firstOut);
    // Held where it is until the second has ended: on a loaded machine the
    // second's start took longer than the rest of the first's copy.
    first.signal(SIGSTOP);
    auto second = ChildProcess::startWithOutputIn(secondOut, CORVEL_BOOT_PATH,
                                                  {"--deliverables", deliverables_, "--bin", bin_, "--prepare-only"});
    auto secondStatus = second.wait(60s);
    first.signal(SIGCONT);
    auto firstStatus = first.wait(60s);
    ASSERT_TRUE(secondStatus && firstStatus);
    EXPECT_TRUE(WIFEXITED(*secondStatus) && WEXITSTATUS(*secondStatus) == 1) << readFile(secondOut);
    EXPECT_NE(readFile(secondOut).find("nothing was changed"), std::string::npos) << readFile(secondOut);
    EXPECT_TRUE(WIFEXITED(*firstStatus) && WEXITSTATUS(*firstStatus) == 0) << readFile(firstOut);
    EXPECT_EQ(cs::VordlValidateSignatureAndCopyInfo(installed(), {}, nullptr), cs::kVordlSuccess);
}

// A boot that has handed the root over to its launcher still holds it
// until the launcher has taken its lock: a second boot meanwhile changes
// nothing. The launcher here waits to be let go on before it starts.
TEST_F(BootEndToEndTest, ABootWhileTheLauncherTakesOverChangesNothing) {
    const std::string handedOver = root_.path() + "/handed-over", go = root_.path() + "/go";
    {
        std::ofstream script(bin_ + "/corvel-launchd");
        script << "#!/bin/sh\n: > '" << handedOver << "'\nwhile [ ! -e '" << go << "' ]; do sleep 0.01; done\nexec '"
               << CORVEL_LAUNCHD_PATH << "'\n";
    }
    fs::permissions(bin_ + "/corvel-launchd", fs::perms(0755));
    const std::string firstOut = root_.path() + "/first.out", secondOut = root_.path() + "/second.out";
    auto first = ChildProcess::startWithOutputIn(firstOut, CORVEL_BOOT_PATH, {"--deliverables", deliverables_, "--bin", bin_});
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return fs::exists(handedOver) || !first.running(); }, 60s));
    ASSERT_TRUE(first.running()) << readFile(firstOut);
    fs::remove_all(installed());

    auto second = ChildProcess::startWithOutputIn(secondOut, CORVEL_BOOT_PATH,
                                                  {"--deliverables", deliverables_, "--bin", bin_, "--prepare-only"});
    auto secondStatus = second.wait(60s);
    ASSERT_TRUE(secondStatus);
    EXPECT_TRUE(WIFEXITED(*secondStatus) && WEXITSTATUS(*secondStatus) == 1) << readFile(secondOut);
    EXPECT_NE(readFile(secondOut).find("nothing was changed"), std::string::npos) << readFile(secondOut);
    EXPECT_FALSE(fs::exists(installed()));

    std::ofstream(go).flush();
    ASSERT_TRUE(corvel::testing::waitUntil([] {
        return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.corvel-launchd"));
    })) << readFile(firstOut);
    first.signal(SIGTERM);
    auto firstStatus = first.wait(10s);
    ASSERT_TRUE(firstStatus);
    EXPECT_TRUE(WIFEXITED(*firstStatus) && WEXITSTATUS(*firstStatus) == 0) << readFile(firstOut);
}

// A launcher that ends without stopping its programs (killed, or a crash)
// takes them with it: left running they would still hold their stores and
// services when the next boot starts the system again beside them.
TEST_F(BootEndToEndTest, ProgramsEndWithALauncherThatIsKilled) {
    boot();
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        root_.resolve("/etc/corvel/launch") + "/sleeper.plist",
        Value(Value::Dictionary{{"Label", "com.ovrin.test.sleeper"},
                                {"Program", "/bin/sleep"},
                                {"ProgramArguments", Value::Array{Value("/bin/sleep"), Value("600")}},
                                {"RunAtLoad", true}}),
        platform::plist::Format::Xml));
    const std::string out = root_.path() + "/launcher.out";
    ChildProcess launcher = ChildProcess::startWithOutputIn(out, CORVEL_LAUNCHD_PATH);
    const std::string started = "started <launch com.ovrin.test.sleeper: /bin/sleep> as ";
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return readFile(out).find(started) != std::string::npos; }))
        << readFile(out);
    const std::string log = readFile(out);
    const pid_t sleeper = static_cast<pid_t>(std::stol(log.substr(log.find(started) + started.size())));
    // Gone, or ended and left for whoever adopted it to reap.
    const auto running = [sleeper] {
        const std::string stat = readFile("/proc/" + std::to_string(sleeper) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    };
    ASSERT_TRUE(running());

    launcher.signal(SIGKILL);
    ASSERT_TRUE(launcher.wait(10s));
    const bool ended = corvel::testing::waitUntil([&] { return !running(); });
    if (!ended) ::kill(sleeper, SIGKILL);
    EXPECT_TRUE(ended) << "the launcher's program outlived it";
}

// A built bundle whose Info.plist is missing or damaged is not installed,
// and the boot says so rather than leave it out unseen; the others are
// installed as ever.
TEST_F(BootEndToEndTest, ABundleWithoutAReadableInfoPlistIsReportedAndLeftOut) {
    const struct {
        const char *name;
        const char *info;  // nullptr: none
        const char *said;
    } cases[] = {
        {"NoInfo", nullptr, "NoInfo.bundle has no Info.plist; left out"},
        {"BadInfo", "<plist><dict><key>", "BadInfo.bundle/Info.plist is not a dictionary property list; left out"},
    };
    for (const auto &c : cases) {
        const std::string bundle = root_.path() + "/build/bundles/" + c.name + ".bundle";
        fs::create_directories(deliverables_ + "/" + c.name);
        fs::create_directories(bundle);
        std::ofstream(bundle + "/" + c.name) << "plug-in code";
        if (c.info) std::ofstream(bundle + "/Info.plist") << c.info;
    }
    const std::string out = boot();
    for (const auto &c : cases) EXPECT_NE(out.find(c.said), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(cs::VordlValidateSignatureAndCopyInfo(installed(), {}, nullptr), cs::kVordlSuccess);
}

}  // namespace
