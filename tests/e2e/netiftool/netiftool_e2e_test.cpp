// netiftool started by the launcher when the registry shows a network
// interface: it configures the interface, takes the event and ends with 0.
// Run persistently, it configures an interface published after its start.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "platform/devreg/devreg.h"
#include "platform/devreg/io_types.h"
#include "platform/devreg/publisher.h"
#include "platform/devreg/server/machine.h"
#include "platform/sysconfig/network_configuration.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using platform::Value;
namespace devreg = platform::devreg;
namespace sc = platform::sysconfig;
namespace fs = std::filesystem;

// Each test runs a real device registry over a small described machine and reads the outcome from
// the network preferences. One lets the launcher start netiftool, the other starts it directly.
class NetiftoolE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before any child starts, since a child process takes its environment from the parent
        // at that moment.
        setenv("CORVEL_NOTIFYD", (std::string(CORVEL_BIN_DIR) + "/corvel-notifyd").c_str(), 1);
        // Classes maps a class to its superclass, so IOEthernetController leads through
        // IONetworkController to IOService. Services holds one controller with the interface en0
        // as its child.
        Value::Dictionary description{
            {"Classes", Value(Value::Dictionary{{"IOEthernetController", Value("IONetworkController")},
                                                {"IONetworkController", Value("IOService")},
                                                {"IONetworkInterface", Value("IOService")}})},
            {"Services",
             Value(Value::Array{Value(Value::Dictionary{
                 {"Class", Value("IOEthernetController")},
                 {"Name", Value("ethernet")},
                 {"Properties", Value(Value::Dictionary{{"NetworkInterfaceFlags", Value(int64_t{1} << 29)}})},
                 {"Children", Value(Value::Array{Value(Value::Dictionary{
                                  {"Class", Value("IONetworkInterface")},
                                  {"Name", Value("en0")},
                                  {"Properties", Value(Value::Dictionary{{"BSD Name", Value("en0")}})}})})}})})}};
        const std::string file = root_.resolve(devreg::server::kMachineDescriptionFile);
        fs::create_directories(fs::path(file).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(file, Value(description), platform::plist::Format::Xml));
        // The test process publishes registry entries itself in the second test, so its own binary
        // needs the publish entitlement. The link in /proc is made canonical because the policy
        // goes by program path.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical("/proc/self/exe").string(),
                     Value::Dictionary{{devreg::kPublishEntitlement, Value(true)}}}}));
    }
    void TearDown() override {
        // The tool and the launcher stop before the registry they depend on. Children that were
        // not started in a test, or have already ended, are passed over.
        for (auto *child : {&tool_, &launcher_, &registry_}) {
            if (!child->running()) continue;
            child->signal(SIGTERM);
            child->wait(20s);
        }
    }
    void startRegistry() {
        registry_ = ChildProcess::start(DEVREGD_PATH);
        // A started process may not answer yet, so the master port is asked for until the registry
        // hands one out.
        ASSERT_TRUE(waitUntil([] {
            devreg::mach_port_t master = 0;
            return devreg::IOMasterPort(devreg::MACH_PORT_NULL, &master) == devreg::kIOReturnSuccess;
        }, 20s));
    }
    // Preferences are opened anew on each call, so that polling can see what netiftool has saved
    // since the last one. Null means that no service has this BSD name yet, or that the
    // preferences could not be opened.
    sc::SCNetworkServiceRef serviceFor(const std::string &bsd) {
        auto prefs = sc::Preferences::create("netiftool-e2e");
        if (!prefs) return nullptr;
        for (const auto &s : sc::SCNetworkServiceCopyAll(prefs)) {
            auto i = sc::SCNetworkServiceGetInterface(s);
            if (i && i->bsdName == bsd) return s;
        }
        return nullptr;
    }

    // Members are destroyed in reverse order, so the child process objects go before the root
    // folder they work in.
    TempRoot root_;
    ChildProcess registry_, launcher_, tool_;
};

TEST_F(NetiftoolE2E, StartedForTheMatchingEventItConfiguresAndEnds) {
    // The registry reads the matching events of the descriptions as it starts.
    ASSERT_TRUE(corvel::testing::installLaunchDescription(
        root_, "netiftool", std::string(CORVEL_DELIVERABLES_DIR) + "/netiftool/launch.plist", NETIFTOOL_PATH));
    startRegistry();
    const std::string log = root_.path() + "/launcher.log";
    launcher_ = ChildProcess::startWithOutputIn(log, LAUNCHD_PATH);
    // Waits for an exit with any status. A failing tool then shows up in the check for status 0
    // below, with the log, and not as a 30 second timeout.
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("exited with status") != std::string::npos; }, 30s))
        << readFile(log);
    const std::string text = readFile(log);
    EXPECT_NE(text.find("Kicked on behalf of com.ovrin.devreg.matching: event=network-interface id="),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("exited with status 0"), std::string::npos) << text;
    EXPECT_NE(text.find("IOEthernetController: enabled en0"), std::string::npos) << text;
    auto service = serviceFor("en0");
    ASSERT_TRUE(service);
    // The controller of en0 carries the flag value 1 << 29, and its service is expected never to
    // be primary. Compare en5 below, with flag value 1 and the default rank.
    EXPECT_EQ(sc::SCNetworkServiceGetPrimaryRank(service), sc::kSCNetworkServicePrimaryRankNever);
}

TEST_F(NetiftoolE2E, PersistentRunTakesAnInterfacePublishedLater) {
    startRegistry();
    const std::string log = root_.path() + "/netiftool.log";
    tool_ = ChildProcess::startWithOutputIn(log, NETIFTOOL_PATH, {"-p"});
    // A service for en0 shows that the tool has dealt with the interface present at its start.
    // What is published from here on is therefore new to a running tool.
    ASSERT_TRUE(waitUntil([&] { return serviceFor("en0") != nullptr; }, 20s)) << readFile(log);

    devreg::PublishSpec controllerSpec;
    controllerSpec.className = "OvrinWifiController";
    // This class is not in the machine description, so its superclass is given here to tie it to
    // the network controllers.
    controllerSpec.superclasses = {"IONetworkController"};
    controllerSpec.properties = {{"NetworkInterfaceFlags", Value(int64_t{1})}};
    auto controller = devreg::PublishedEntry::publish(controllerSpec, {});
    ASSERT_TRUE(controller);
    devreg::PublishSpec interfaceSpec;
    interfaceSpec.className = "IONetworkInterface";
    interfaceSpec.name = "en5";
    // The parent's entry ID exists only once the controller is published, which fixes the order of
    // the two. It gives en5 the same place below its controller as en0 has.
    interfaceSpec.parentID = controller->entryID();
    interfaceSpec.properties = {{"BSD Name", Value("en5")}};
    auto interface = devreg::PublishedEntry::publish(interfaceSpec, {});
    ASSERT_TRUE(interface);
    ASSERT_TRUE(waitUntil([&] { return serviceFor("en5") != nullptr; }, 20s)) << readFile(log);
    EXPECT_EQ(sc::SCNetworkServiceGetPrimaryRank(serviceFor("en5")), sc::kSCNetworkServicePrimaryRankDefault);
    // With -p the tool must outlive its work, unlike the run started by the launcher. TearDown
    // ends it with SIGTERM.
    EXPECT_TRUE(tool_.running());
}

}  // namespace
