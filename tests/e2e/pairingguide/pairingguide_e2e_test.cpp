// The setup flow's pairing road as it runs: corvel-relayd keeps the
// registry, corvel-phone-sim is the phone, and the test host runs the setup
// controller to the pairing screen. The phone sees the advertised name,
// reads the pairing string off the rendered screens (as its camera would),
// and pairs with the key it read.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/ipc/service_address.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/relay/relay_constants.h"
#include "platform/setuplink/setup_link_functions.h"
#include "platform/setuplink/setup_link_protocol.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_movies.h"
#include "tests/support/test_support.h"
#include "tests/support/watermark_reader.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::PhoneSimulator;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;

namespace {

// Policy entries are keyed by resolved path, so symlinks are followed first; "/proc/self/exe"
// becomes the path of the test binary itself. Throws if the path does not exist.
std::string canonical(const char *path) { return std::filesystem::canonical(path).string(); }

class PairingGuideE2ETest : public ::testing::Test {
  protected:
    // The order matters: the entitlement policy is written before any process starts, relayd
    // accepts connections before the phone starts, and the bundle and screens folder are filled in
    // before the host, which starts last. A failed ASSERT returns from here early and the test
    // body is skipped, but TearDown still runs.
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &host = policy[canonical(HOST_PATH)];
        host[relay::kRLYClientEntitlement] = Value(true);
        host[relay::kRLYServicesEntitlement] = Value(Value::Array{Value(setuplink::kSetupLinkService)});
        host[relay::kTRPairingEntitlement] = Value(true);
        host[relay::kTRRegistryEntitlement] = Value(true);
        auto &self = policy[canonical("/proc/self/exe")];
        self[relay::kTRRegistryEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));

        bundle = root.path() + "/PairingGuide.app";
        screens = root.path() + "/screens";
        std::filesystem::create_directories(bundle);
        std::filesystem::create_directories(screens);
        std::ofstream(bundle + "/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
               "<string>com.ovrin.PairingGuide</string></dict></plist>";
        struct Movie {
            const char *name;
            double seconds;
            uint8_t base;
        } movies[] = {{"Intro-s2", 1, 0}, {"Loop-s2", 2, 10}, {"Outro1-s2", 1, 30}, {"Outro2-m1-s2", 0.5, 40}};
        // Each base is the previous clip's base plus ten for each second of that clip: 0 + 1*10 =
        // 10, 10 + 2*10 = 30, 30 + 1*10 = 40. Changing a length means moving the bases after it.
        for (const auto &m : movies)
            ASSERT_TRUE(corvel::testing::writeTestMovie(bundle + "/" + m.name + ".mov",
                                                        corvel::testing::testMovie(m.seconds, 10, 312, 390, m.base)));

        relayd = ChildProcess::start(RELAYD_PATH);
        // Relayd serves two sockets, and both must accept before the phone simulator is started.
        for (const std::string &service : {std::string(relay::kRelayServiceName), std::string("com.ovrin.corvel-relayd.link")})
            ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(service)); }));
        PhoneSimulator::Options options;
        options.program = PHONE_SIM_PATH;
        phone = PhoneSimulator::start(root, options);
        ASSERT_TRUE(phone);
        output = root.path() + "/host.out";
        host_ = ChildProcess::startWithOutputIn(output, HOST_PATH, {},
                                                {{"CORVEL_PAIRINGGUIDE_BUNDLE", bundle}, {"CORVEL_PAIRINGGUIDE_SCREENS", screens}});
    }

    // SetUp may have stopped halfway, hence the running() checks. The host is killed outright and
    // its exit is not judged; the phone goes before relayd, which must end within ten seconds of
    // SIGTERM or the test fails.
    void TearDown() override {
        if (host_.running()) host_.signal(SIGKILL);
        host_.wait(10s);
        phone.reset();
        if (relayd.running()) {
            relayd.signal(SIGTERM);
            EXPECT_TRUE(relayd.wait(10s));
        }
    }

    // Counts whole-line matches, so a longer line that merely contains the text does not count.
    // The file is reopened on every call to pick up what the host has written since; a file that
    // is not there yet gives 0.
    size_t printed(const std::string &line) {
        std::ifstream in(output);
        size_t n = 0;
        for (std::string l; std::getline(in, l);) n += l == line;
        return n;
    }

    // Reads screens as they are written until the frames give the payload.
    std::optional<std::string> readPairingString() {
        // These outlive a single poll: frames pile up across polls, and seen keeps a picture from
        // being decoded twice.
        std::vector<corvel::testing::WatermarkFrame> frames;
        std::set<std::string> seen;
        std::set<int> numbers;
        std::optional<std::string> text;
        waitUntil(
            [&] {
                for (const auto &e : std::filesystem::directory_iterator(screens)) {
                    const std::string p = e.path().string();
                    if (e.path().extension() != ".png" || !seen.insert(p).second) continue;
                    // Written whole before the host names it.
                    if (printed("screen " + p) == 0) {
                        // Forgotten again so that the next poll retries it; a picture that was
                        // announced but gives no watermark stays in seen and is not retried.
                        seen.erase(p);
                        continue;
                    }
                    if (auto f = corvel::testing::readWatermarkPNG(p)) {
                        frames.push_back(*f);
                        numbers.insert(f->frameNumber);
                    }
                }
                // Distinct frame numbers are counted, not pictures: ten pictures carrying five
                // numbers are still too few. With eight or more, recovery can still fail, and
                // polling goes on with further frames.
                if (numbers.size() < 8) return false;
                if (auto payload = corvel::testing::recoverWatermarkPayload(frames))
                    text = corvel::testing::watermarkPayloadText(*payload);
                return text.has_value();
            },
            40s);
        // Empty if the 40 seconds ran out, which the caller has to check.
        return text;
    }

    // Declared first, so it is destroyed last, after the child processes and the phone.
    TempRoot root;
    std::string bundle, screens, output;
    ChildProcess relayd, host_;
    std::unique_ptr<PhoneSimulator> phone;
};

}  // namespace

TEST_F(PairingGuideE2ETest, ThePhoneReadsTheKeyOffTheScreenAndPairs) {
    std::string name;
    // The assignment inside the condition keeps the last scan result, so a timeout prints what the
    // phone did see.
    ASSERT_TRUE(waitUntil([&] { return (name = phone->scan()).size() == 8; }, 20s)) << name;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(name[size_t(i)])));
    auto text = readPairingString();
    ASSERT_TRUE(text);
    Value info = setuplink::KWAdvertisingInfoFromPayload(*text);
    ASSERT_TRUE(info.isDictionary()) << "not a pairing string";
    // Ties the string read off the screen to the same name the phone found by scanning.
    EXPECT_EQ(info.get(setuplink::KWTrestloAdvertisingNameKey)->stringValue(), name);
    ASSERT_TRUE(phone->pairOutOfBand(*info.get(setuplink::KWTrestloOOBKeyKey)->asData()));
    ASSERT_TRUE(waitUntil([&] { return printed("note KWAdvertisingControllerPairingStarted") > 0; }, 15s));
    EXPECT_TRUE(waitUntil([&] { return phone->status().get("paired") && phone->status().get("paired")->boolValue(); }));
    // Counted only after the phone reports itself paired, so a repeated start or a failure note
    // printed by then is caught.
    EXPECT_EQ(printed("note KWAdvertisingControllerPairingStarted"), 1u);
    EXPECT_EQ(printed("note KWAdvertisingControllerPairingFailed"), 0u);
}

TEST_F(PairingGuideE2ETest, AWrongKeyFailsOnceAndTheUnpairingFinishes) {
    std::string name;
    ASSERT_TRUE(waitUntil([&] { return (name = phone->scan()).size() == 8; }, 20s)) << name;
    // The key is offered only once the host has reached its pairing screen.
    ASSERT_TRUE(waitUntil([&] { return printed("pairing screen") > 0; }, 20s));
    EXPECT_FALSE(phone->pairOutOfBand(Bytes(32, 0x11)));
    // The finishing note is awaited first, so the counts below cover the whole failure: one failed
    // note, and no note that unpairing started.
    ASSERT_TRUE(waitUntil([&] { return printed("note KWAdvertisingControllerUnpairingFinished") > 0; }, 15s));
    EXPECT_EQ(printed("note KWAdvertisingControllerPairingFailed"), 1u);
    EXPECT_EQ(printed("note KWAdvertisingControllerUnpairingStarted"), 0u);
}
