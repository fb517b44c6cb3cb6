// A tool signed with corvel-codesign (a real process) connects to this test's
// service: the connection's entitlements are the signature's and the task
// carries its signing identifier. An unsigned copy falls back to the
// entitlement policy; a tampered or wrongly signed copy gets nothing.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/codesign/task/task.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

namespace cs = platform::codesign;
namespace ipc = platform::ipc;
namespace fs = std::filesystem;
using corvel::testing::ChildProcess;
using platform::Value;
using namespace std::chrono_literals;

namespace {

// Both the listener and the peer's single argument take this name, so the peer reaches the service
// of this very test.
constexpr const char *kService = "com.ovrin.test.codesign-peer";

// What the service learned about one request. Both entitlement keys are always filled in, with a
// null value where the connection lacks the entitlement. The identifier stays empty and signedCode
// false when no task can be made for the connection.
struct Seen {
    Value entitlements;
    std::optional<std::string> identifier;
    bool signedCode = false;
};

// Each test makes its own copies of the peer program under root_, signs them or not, and runs them
// against the listener in this process. The listener's handler looks the connection up while the
// peer still waits for its reply, stores a Seen in seen_, and runPeer hands that record to the
// test once the peer has exited.
class CodeSignE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform::trust::testing::installAnchor("codesigning-root-ca", platform::trust::kCodeSigningAnchorsFolder));
        // This file grants com.ovrin.test.granted and does not mention com.ovrin.test.policy. A
        // test can therefore tell by the key which source an entitlement came from: the signature
        // or the policy file.
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            root_.path() + "/entitlements.plist",
            Value(Value::Dictionary{{"com.ovrin.test.granted", true}, {"com.ovrin.test.groups", Value::Array{"g1"}}}),
            platform::plist::Format::Xml));
        listener_ = ipc::Listener::create(kService, nullptr);
        ASSERT_TRUE(listener_);
        listener_->setEventHandler([this](const ipc::ListenerEvent &event) {
            if (!event.peer) return;
            auto peer = event.peer;
            // The handler is kept by the connection itself. Capturing the shared pointer would
            // make the connection own itself and never be freed, so the handler locks a weak one
            // on each message.
            std::weak_ptr<ipc::Connection> weak = peer;
            peer->setEventHandler([this, weak](const Value &m) {
                auto p = weak.lock();
                // Errors arrive through the same handler as requests. Recorded as one, an error
                // would add a second entry to seen_ and break runPeer's count of exactly one.
                if (!p || ipc::isErrorEvent(m)) return;
                Seen s;
                s.entitlements = Value(Value::Dictionary{{"granted", p->entitlement("com.ovrin.test.granted")},
                                                         {"policy", p->entitlement("com.ovrin.test.policy")}});
                if (auto task = cs::Task::createForConnection(*p)) {
                    s.identifier = task->signingIdentifier();
                    s.signedCode = task->isValidlySigned();
                }
                {
                    // The record goes in before the reply is sent. The peer exits only after its
                    // reply, so once runPeer has seen the exit the entry is already there.
                    std::lock_guard lock(mutex_);
                    seen_.push_back(s);
                }
                p->send(ipc::createReply(m));
            });
            peer->activate();
        });
        listener_->activate();
    }
    void TearDown() override { listener_->cancel(); }

    // Every copy needs a name not yet used in the test, because copy_file throws when the target
    // exists. Separate paths also let the policy file name one copy and leave out another.
    std::string copyOfPeer(const std::string &name) {
        const std::string path = root_.path() + "/" + name;
        fs::copy_file(SIGNED_PEER_PATH, path);
        return path;
    }
    // Returns the tool's exit status, or -1 if it did not finish in 30 seconds or was ended by a
    // signal. A crash is thus never taken for the tool's own refusal, which the tests expect as 1.
    int runTool(std::vector<std::string> args) {
        auto tool = ChildProcess::start(CODESIGN_TOOL_PATH, args);
        auto status = tool.wait(30s);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    // The identifier and entitlements are the same for every signer; the name picks just the
    // certificate, key and chain files. Copies signed by a bad signer therefore claim the same
    // grant as the good one, and a difference in what they receive comes from the signer.
    int sign(const std::string &path, const std::string &signer) {
        using platform::trust::testing::authorityFile;
        return runTool({"sign", "--identifier", "com.ovrin.test.signed-peer", "--entitlements",
                        root_.path() + "/entitlements.plist", "--certificate", authorityFile(signer), "--key",
                        authorityFile(signer, ".key.pem"), "--chain", authorityFile(signer, "-chain.pem"), path});
    }
    // Expects a clean exit and exactly one record, then empties seen_ so that the next run in the
    // same test starts from zero. The peer gives its reply 20 seconds, less than the 30 allowed
    // here. Exit status 3 means it got no connection, and 1 that the reply was an error.
    Seen runPeer(const std::string &path) {
        auto peer = ChildProcess::start(path, {kService});
        auto status = peer.wait(30s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << path;
        std::lock_guard lock(mutex_);
        EXPECT_EQ(seen_.size(), 1u);
        Seen s = seen_.empty() ? Seen{} : seen_.back();
        seen_.clear();
        return s;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<ipc::Listener> listener_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

TEST_F(CodeSignE2E, ASignedToolsIdentityAndEntitlementsReachItsPeer) {
    const std::string signedPeer = copyOfPeer("signed-peer");
    ASSERT_EQ(sign(signedPeer, "codesigning-signer"), 0);
    EXPECT_EQ(runTool({"verify", signedPeer}), 0);
    // The policy file names the path too; the signature wins.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{signedPeer, Value::Dictionary{{"com.ovrin.test.policy", true}}}}));

    Seen s = runPeer(signedPeer);
    EXPECT_TRUE(s.signedCode);
    EXPECT_EQ(s.identifier, "com.ovrin.test.signed-peer");
    EXPECT_EQ(*s.entitlements.get("granted"), Value(true));
    // The two sources are not merged. The policy file does grant this key to the path, yet it
    // reads as null because the connection's entitlements come from the signature alone.
    EXPECT_TRUE(s.entitlements.get("policy")->isNull());
}

TEST_F(CodeSignE2E, AChainThatCannotBeReadFailsTheSigning) {
    using platform::trust::testing::authorityFile;
    const std::string peer = copyOfPeer("chainless-peer");
    EXPECT_EQ(runTool({"sign", "--identifier", "com.ovrin.test.signed-peer", "--certificate",
                       authorityFile("codesigning-signer"), "--key", authorityFile("codesigning-signer", ".key.pem"),
                       "--chain", root_.path() + "/no-such-chain.pem", peer}),
              1);
    // The copy was unsigned to begin with, so a failing verify shows that the refused signing did
    // not leave a valid signature behind.
    EXPECT_EQ(runTool({"verify", peer}), 1);
}

// Each mistake is told as what it is, and nothing is signed by it.
TEST_F(CodeSignE2E, AMistakeInTheCommandIsRefusedWithItsReason) {
    using platform::trust::testing::authorityFile;
    const std::string peer = copyOfPeer("mistaken-peer");
    const std::string missing = root_.path() + "/no-such-file";
    // One command line, the exit status it must end with, and a piece of text that must occur
    // somewhere in its output.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string said;
    };
    // Status 2 stands for a command line that is itself wrong, 1 for a well-formed one that fails
    // on a file. The first case is one letter short of --entitlements, and must be named as
    // unknown rather than ignored, which would sign without the entitlements.
    const std::vector<Case> cases = {
        {{"sign", "--identifier", "com.ovrin.test.signed-peer", "--adhoc", "--entitlement",
          root_.path() + "/entitlements.plist", peer},
         2, "unknown option --entitlement"},
        {{"sign", "--identifier", "com.ovrin.test.signed-peer", peer}, 2, "--certificate and --key, or --adhoc"},
        {{"sign", "--identifier", "com.ovrin.test.signed-peer", "--adhoc", "--entitlements", missing, peer},
         1, "No such file or directory"},
        {{"verify", missing}, 1, "No such file or directory"},
    };
    for (const auto &c : cases) {
        const std::string output = root_.path() + "/tool-output";
        auto tool = ChildProcess::startWithOutputIn(output, CODESIGN_TOOL_PATH, c.args);
        auto status = tool.wait(30s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << c.said;
        std::ifstream in(output);
        // The extra parentheses around the first iterator keep this from being parsed as the
        // declaration of a function.
        const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        // Two of the cases ask for an ad hoc signature. With --allow-adhoc such a signature would
        // not be turned down merely for its kind, so 1 here means that nothing usable was written.
        EXPECT_EQ(runTool({"verify", "--allow-adhoc", peer}), 1) << c.said;
    }
}

TEST_F(CodeSignE2E, SignersOfOneBundleAtOnceLeaveItsSignatureWhole) {
    const std::string bundle = root_.path() + "/Peer.bundle";
    fs::create_directories(bundle);
    fs::copy_file(SIGNED_PEER_PATH, bundle + "/Peer");
    ASSERT_TRUE(platform::plist::writeFileAtomically(bundle + "/Info.plist",
                                                     Value(Value::Dictionary{{"CFBundleExecutable", "Peer"}}),
                                                     platform::plist::Format::Xml));
    std::ofstream(bundle + "/resource.txt") << "kept";
    using platform::trust::testing::authorityFile;
    // All four are started before the first is waited for, so their work on the bundle can
    // overlap. Each uses its own identifier, peer0 to peer3; which one remains is left open, since
    // it depends on timing.
    std::vector<ChildProcess> signers;
    for (int i = 0; i < 4; ++i)
        signers.push_back(ChildProcess::start(
            CODESIGN_TOOL_PATH, {"sign", "--identifier", "com.ovrin.test.peer" + std::to_string(i), "--certificate",
                                 authorityFile("codesigning-signer"), "--key",
                                 authorityFile("codesigning-signer", ".key.pem"), bundle}));
    for (auto &signer : signers) {
        auto status = signer.wait(60s);
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }
    EXPECT_EQ(runTool({"verify", "--resources", bundle}), 0);
    // The list must match exactly, so a working file left in the bundle by one of the four fails
    // the test.
    EXPECT_EQ(corvel::testing::entryNames(bundle), (std::vector<std::string>{"Info.plist", "Peer", "resource.txt"}));
}

// A bundle file named like a copy of its code, just written, is the
// bundle's own: signed by the tool, the bundle verifies with it.
TEST_F(CodeSignE2E, AResourceNamedLikeACopyOfTheCodeIsSealed) {
    const std::string bundle = root_.path() + "/Named.bundle";
    fs::create_directories(bundle);
    fs::copy_file(SIGNED_PEER_PATH, bundle + "/Peer");
    ASSERT_TRUE(platform::plist::writeFileAtomically(bundle + "/Info.plist",
                                                     Value(Value::Dictionary{{"CFBundleExecutable", "Peer"}}),
                                                     platform::plist::Format::Xml));
    std::ofstream(bundle + "/.Peer.backup") << "kept";
    ASSERT_EQ(sign(bundle, "codesigning-signer"), 0);
    EXPECT_EQ(runTool({"verify", "--resources", bundle}), 0);
    // The hidden file must survive the signing. Had the tool taken it for a leftover of its own
    // and removed it, it would be missing here.
    EXPECT_EQ(corvel::testing::entryNames(bundle), (std::vector<std::string>{".Peer.backup", "Info.plist", "Peer"}));
}

// The tampered copy is only verified and never run. The other three are also run as peers, to see
// what each is granted.
TEST_F(CodeSignE2E, UnsignedTamperedAndWronglySignedCopies) {
    const std::string unsignedPeer = copyOfPeer("unsigned-peer");
    const std::string tampered = copyOfPeer("tampered-peer");
    const std::string wrongSigner = copyOfPeer("wrong-signer-peer");
    const std::string expired = copyOfPeer("expired-peer");
    ASSERT_EQ(sign(tampered, "codesigning-signer"), 0);
    {
        // One byte of the program, away from its header, turned into another.
        std::fstream f(tampered, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(0, std::ios::end);
        // A third of the way in: for a file of 90000 bytes, offset 30000.
        const std::streamoff at = static_cast<std::streamoff>(f.tellg()) / 3;
        f.seekg(at);
        const char was = static_cast<char>(f.get());
        // Reading moved the position one past the byte, so it is set back to overwrite that same
        // byte. The XOR with a nonzero value always changes it, for example 0x00 to 0x5A. The
        // stream closes at the end of this block, which puts the change in the file before verify
        // reads it.
        f.seekp(at);
        f.put(static_cast<char>(was ^ 0x5A));
    }
    // Signing succeeds even with an unknown or expired signer; it is verify that turns the result
    // down.
    ASSERT_EQ(sign(wrongSigner, "codesigning-unknown-signer"), 0);
    ASSERT_EQ(sign(expired, "codesigning-expired-signer"), 0);
    EXPECT_EQ(runTool({"verify", unsignedPeer}), 1);
    EXPECT_EQ(runTool({"verify", wrongSigner}), 1);
    EXPECT_EQ(runTool({"verify", expired}), 1);
    EXPECT_EQ(runTool({"verify", tampered}), 1);

    // The expired copy has no entry, so nothing is checked about its policy entitlement below.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{unsignedPeer, Value::Dictionary{{"com.ovrin.test.policy", true}}},
                {wrongSigner, Value::Dictionary{{"com.ovrin.test.policy", true}}}}));
    Seen plain = runPeer(unsignedPeer);
    EXPECT_FALSE(plain.signedCode);
    EXPECT_FALSE(plain.identifier);
    EXPECT_EQ(*plain.entitlements.get("policy"), Value(true));
    EXPECT_TRUE(plain.entitlements.get("granted")->isNull());

    // A signature that does not hold grants nothing of its own.
    Seen wrong = runPeer(wrongSigner);
    EXPECT_FALSE(wrong.signedCode);
    EXPECT_FALSE(wrong.identifier);
    EXPECT_TRUE(wrong.entitlements.get("granted")->isNull());
    // With its signature refused, the copy is treated like an unsigned one and gets what the
    // policy file grants to its path.
    EXPECT_EQ(*wrong.entitlements.get("policy"), Value(true));
    Seen late = runPeer(expired);
    EXPECT_FALSE(late.signedCode);
    EXPECT_TRUE(late.entitlements.get("granted")->isNull());
}

}  // namespace
