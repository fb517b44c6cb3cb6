/*
 * Runs the tool against a registry daemon started in the test process, which serves a made-up
 * machine with three controllers below a temporary root. Each run builds a new tool that collects
 * its lines, and the tests then read the stored configuration back through a session of their own.
 * They cover ranks and set membership, repeated runs, the filters and the argument parser.
 */
#include "system/services/netiftool/netiftool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/devreg/server/daemon.h"
#include "platform/devreg/server/machine.h"
#include "platform/sysconfig/network_configuration.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

namespace sc = platform::sysconfig;
using platform::Value;

// Builds one controller entry with a single interface child named after bsd. Without flags the
// property is left out altogether, which is a different case from a value of 0.
Value controller(const char *cls, const char *bsd, std::optional<int64_t> flags) {
    Value::Dictionary props;
    if (flags) props["NetworkInterfaceFlags"] = Value(*flags);
    return Value::Dictionary{
        {"Class", Value(cls)},
        {"Name", Value(std::string(bsd) + "-controller")},
        {"Properties", Value(props)},
        {"Children", Value(Value::Array{Value(Value::Dictionary{
                         {"Class", Value("IONetworkInterface")},
                         {"Name", Value(bsd)},
                         {"Properties", Value(Value::Dictionary{{"BSD Name", Value(bsd)}})}})})}};
}

class NetiftoolTest : public ::testing::Test {
  protected:
    // The description has to be on disk before the daemon is created. A failed assertion here ends
    // the set-up early, and the test body is then not run.
    void SetUp() override {
        // "Classes" maps each class to its superclass, which the class filter relies on. The three
        // controllers cover the rank cases: en0 has bit 29 set, en1 has another bit set, and en2
        // has no flags at all.
        Value::Dictionary description{
            {"Classes", Value(Value::Dictionary{{"IOEthernetController", Value("IONetworkController")},
                                                {"OvrinWifiController", Value("IONetworkController")},
                                                {"IONetworkController", Value("IOService")},
                                                {"IONetworkInterface", Value("IOService")}})},
            {"Services", Value(Value::Array{controller("IOEthernetController", "en0", 1 << 29),
                                            controller("OvrinWifiController", "en1", 1),
                                            controller("OvrinWifiController", "en2", std::nullopt)})}};
        const std::string file = root_.resolve(platform::devreg::server::kMachineDescriptionFile);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(file, Value(description), platform::plist::Format::Xml));
        platform::Error error;
        registry_ = platform::devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(registry_) << error.description();
    }
    // Runs even when SetUp failed before the daemon existed, hence the check.
    void TearDown() override {
        if (registry_) registry_->cancel();
    }
    // One run with the arguments: its status and lines.
    int run(const std::vector<std::string> &arguments) {
        // Lines of an earlier run would otherwise satisfy a later printed() check.
        lines_.clear();
        // A new tool per run keeps settings from carrying over. Refused arguments give -1 as well,
        // the same value as a failed run.
        sys::Netiftool tool([this](const std::string &line) { lines_.push_back(line); });
        if (!tool.parseArguments(arguments)) return -1;
        return tool.run();
    }
    bool printed(const std::string &line) const {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    // Opens a new session per call, so it sees what has been committed by then and not an older
    // view.
    std::shared_ptr<sc::Preferences> store() { return sc::Preferences::create("netiftool-test"); }
    sc::SCNetworkServiceRef serviceFor(const std::shared_ptr<sc::Preferences> &prefs, const std::string &bsd) {
        for (const auto &s : sc::SCNetworkServiceCopyAll(prefs)) {
            auto i = sc::SCNetworkServiceGetInterface(s);
            if (i && i->bsdName == bsd) return s;
        }
        return nullptr;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<platform::devreg::server::Daemon> registry_;
    std::vector<std::string> lines_;
};

// Covers an empty store: one run has to make the set, make it current, and add a ranked service
// for each of the three interfaces.
TEST_F(NetiftoolTest, EveryInterfaceGetsARankedServiceInEverySet) {
    ASSERT_EQ(run({}), 0);
    EXPECT_TRUE(printed("Looking for all interfaces"));
    EXPECT_TRUE(printed("IOEthernetController: enabled en0"));
    auto prefs = store();
    auto sets = sc::SCNetworkSetCopyAll(prefs);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sc::SCNetworkSetGetName(sets[0]), "Automatic");
    auto current = sc::SCNetworkSetCopyCurrent(prefs);
    ASSERT_TRUE(current);
    // Compared by identifier, because the two calls may hand out separate objects for the same
    // set.
    EXPECT_EQ(current->setID, sets[0]->setID);
    struct Row {
        const char *bsd;
        sc::SCNetworkServicePrimaryRank rank;
    };
    for (const Row &row : {Row{"en0", sc::kSCNetworkServicePrimaryRankNever}, Row{"en1", sc::kSCNetworkServicePrimaryRankDefault},
                           Row{"en2", sc::kSCNetworkServicePrimaryRankDefault}}) {
        SCOPED_TRACE(row.bsd);
        auto service = serviceFor(prefs, row.bsd);
        ASSERT_TRUE(service);
        EXPECT_EQ(sc::SCNetworkServiceGetPrimaryRank(service), row.rank);
        auto members = sc::SCNetworkSetCopyServices(sets[0]);
        EXPECT_TRUE(std::any_of(members.begin(), members.end(),
                                [&](const auto &m) { return m->serviceID == service->serviceID; }));
    }
}

TEST_F(NetiftoolTest, ASecondRunCommitsNothingAndASecondSetIsJoined) {
    ASSERT_EQ(run({}), 0);
    // The store file's modification time and size stand in for "nothing committed": a commit in
    // the second run would rewrite the file.
    const std::string file = root_.resolve(std::string(sc::kFolder) + "/" + sc::kSystemStore);
    const auto written = std::filesystem::last_write_time(file);
    const auto size = std::filesystem::file_size(file);
    ASSERT_EQ(run({}), 0);
    EXPECT_TRUE(printed("SCNetworkSetAddService: Failed but no error.  Probably already in the set."));
    // One line per interface shows that the second run found all three services again and made no
    // new ones.
    EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                            [](const std::string &l) { return l.starts_with("Found existing service "); }),
              3);
    EXPECT_EQ(std::filesystem::last_write_time(file), written);
    EXPECT_EQ(std::filesystem::file_size(file), size);

    // A set made meanwhile gets every service.
    auto prefs = store();
    // The new set is added under the lock, and the lock is given back before the next run, because
    // configure has to take the same lock.
    ASSERT_TRUE(prefs->lock(true));
    auto extra = sc::SCNetworkSetCreate(prefs);
    ASSERT_TRUE(extra && prefs->commitChanges());
    prefs->unlock();
    ASSERT_EQ(run({}), 0);
    // extra still belongs to the session opened before the run and shows no members. The same
    // identifier looked up through a new session shows the three services.
    EXPECT_EQ(sc::SCNetworkSetCopyServices(extra).size(), 0u) << "the old copy";
    EXPECT_EQ(sc::SCNetworkSetCopyServices(std::make_shared<sc::SCNetworkSet>(sc::SCNetworkSet{store(), extra->setID})).size(),
              3u);
}

TEST_F(NetiftoolTest, FiltersPickControllersAndInterfaces) {
    // No controller of the described machine has this class, so all entries are skipped before
    // configure and the store stays empty.
    ASSERT_EQ(run({"-c", "IOBluetoothController"}), 0);
    EXPECT_TRUE(printed("Looking for controller IOBluetoothController"));
    EXPECT_TRUE(sc::SCNetworkServiceCopyAll(store()).empty());
    EXPECT_FALSE(std::any_of(lines_.begin(), lines_.end(), [](const auto &l) { return l.find("enabled") != std::string::npos; }));

    // The superclass lets all three controllers through, and the name filter then leaves en1.
    // Finding exactly one service also confirms that the run before stored none.
    ASSERT_EQ(run({"-c", "IONetworkController", "-i", "en1"}), 0);
    // The space at the end belongs to the message; print cuts newlines only.
    EXPECT_TRUE(printed("found IONetworkController controller "));
    EXPECT_TRUE(printed("found en1 interface"));
    auto services = sc::SCNetworkServiceCopyAll(store());
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(sc::SCNetworkServiceGetInterface(services[0])->bsdName, "en1");
}

TEST_F(NetiftoolTest, ArgumentsAndUsage) {
    struct Case {
        std::vector<std::string> arguments;
        bool ok;
        std::vector<std::string> interfaces, controllers;
    };
    // The third case switches lists back and forth and expects each list to keep its own order.
    // The last one shows that -x opens no list, so a plain argument after it is refused.
    const Case cases[] = {
        {{"en0"}, false, {}, {}},
        {{"-p", "-s", "-s"}, true, {}, {}},
        {{"-i", "en0", "-c", "A", "-i", "en1", "-c", "B"}, true, {"en0", "en1"}, {"A", "B"}},
        {{"-x", "stray"}, false, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "" : c.arguments[0]);
        std::vector<std::string> lines;
        sys::Netiftool tool([&](const std::string &line) { lines.push_back(line); });
        EXPECT_EQ(tool.parseArguments(c.arguments), c.ok);
        EXPECT_EQ(tool.settings().interfaces, c.interfaces);
        EXPECT_EQ(tool.settings().controllers, c.controllers);
        if (!c.ok) {
            ASSERT_FALSE(lines.empty());
            // The usage text is six lines long and comes last. For "-x stray" there are seven
            // lines in all, so index 7 - 6 = 1 is the heading, after the "NBX support" line.
            EXPECT_EQ(lines[lines.size() - 6], "options:");
            EXPECT_EQ(lines.back(), "\t[-x] register nbx");
        }
    }
    std::vector<std::string> lines;
    sys::Netiftool tool([&](const std::string &line) { lines.push_back(line); });
    ASSERT_TRUE(tool.parseArguments({"-s", "-s"}));
    // Both -s arguments were accepted, yet the notice appears once. It arrives here because a
    // given output takes precedence over the system log.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Routing debug output to syslog"), 1);
    EXPECT_EQ(sys::Netiftool::rankForFlags(Value(int64_t{1} << 29)), sc::kSCNetworkServicePrimaryRankNever);
    // A text value is not a number, so it falls back to the default rank.
    EXPECT_EQ(sys::Netiftool::rankForFlags(Value("x")), sc::kSCNetworkServicePrimaryRankDefault);
}

}  // namespace
