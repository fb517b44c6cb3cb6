/*
 * Checks that the tunnel calls reach the agent held by a tunnel record as the right messages, and
 * what happens with a null reference, a record without an agent, or the process-wide record. A
 * recording agent turns the send calls into lines of text, so a test can compare the whole list,
 * order included. Log checks read a memory sink, which must exist before the call it observes.
 * Changes to process-wide state, namely the global record's agent and plug-in data and the debug
 * switch, are undone before a test ends, so that later tests start clean.
 */
#include "network/vpnkex/tunnel_adapter.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.h"

namespace network {
namespace {

namespace netext = platform::netext;
namespace log = platform::log;
using platform::Value;

// Writes down every message, answering true and fixed values.
class RecordingAgent : public netext::VPNTunnelAgent {
  public:
    // The line holds the status first and then the error code, which is 0 when the caller passed
    // no error.
    void sendStatusWithDisconnectError(int status, int64_t code) override {
        add("status " + std::to_string(status) + " " + std::to_string(code));
    }
    bool sendSetPersistentDataOfType(const Value &data, int type) override {
        add("persist " + std::to_string(type) + " " + std::string(data.stringValue()));
        return true;
    }
    // The copy calls return a fixed value and add no line, so the message lists hold only what was
    // sent.
    Value copyPersistentDataOfType(int type) override { return Value("persisted " + std::to_string(type)); }
    void sendFetchCredentialCompleteWithStatusCredential(int status, const Value &) override {
        add("credential " + std::to_string(status));
    }
    bool sendSetConfigurationEntities(const Value &) override {
        add("entities");
        return true;
    }
    bool sendSetDelegateInterface(int socket) override {
        add("socket " + std::to_string(socket));
        return true;
    }
    void sendClearConfiguration() override { add("clear"); }
    bool sendIPCMessageWithType(const Value &, int type) override {
        add("ipc " + std::to_string(type));
        return true;
    }
    void sendEnvironmentEventComplete(int result) override { add("event " + std::to_string(result)); }
    Value copyConfigurationDictionary() override { return Value("configuration"); }
    Value copyVendorData() override { return Value("vendor"); }
    Value copyConfigurationName() override { return Value("name"); }
    void incrementTransmittedPacketsBytesErrorsOutbound(uint64_t packets, uint64_t bytes, uint64_t errors,
                                                        bool outbound) override {
        add(platform::format("traffic %llu %llu %llu %s", static_cast<unsigned long long>(packets),
                             static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(errors),
                             outbound ? "out" : "in"));
    }
    bool sendVirtualInterfaceRequestWithTypeMaxPendingPacketsCompletionHandler(
        int type, uint64_t, netext::VirtualInterfaceHandler handler) override {
        add("interface " + std::to_string(type));
        // The handler runs before this method returns, on the caller's thread, so a test can read
        // what it captured without waiting.
        handler(std::make_shared<netext::VirtualInterface>("utun7"));
        return true;
    }
    bool builtInPlugin() override { return builtIn; }

    // Returns a copy taken under the lock, so the caller can compare it while further messages
    // arrive.
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // Chooses the log route in the LogRouting test. It is read without the lock, so set it before
    // the agent is used.
    bool builtIn = false;

  private:
    void add(std::string m) {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(m));
    }
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

// Gives the process-wide record an agent for one case.
class GlobalAgent {
  public:
    // The record lives as long as the process, so the agent is taken out again in the destructor;
    // otherwise the next test would find this one's agent.
    explicit GlobalAgent(std::shared_ptr<netext::VPNTunnelAgent> agent) {
        JXVPNTunnelGetGlobalTunnelRef()->agent = std::move(agent);
    }
    ~GlobalAgent() { JXVPNTunnelGetGlobalTunnelRef()->agent.reset(); }
};

TEST(VpnKexTunnelAdapterTest, ServicesReachTheRecordsAgent) {
    auto agent = std::make_shared<RecordingAgent>();
    netext::_VPNTunnel tunnel;
    tunnel.agent = agent;
    const platform::Error error("vpn", 107);
    // The error is reduced to its code, giving "status 0 107"; its domain does not show. The null
    // error below gives "status 4 0".
    JXVPNTunnelSetStatus(&tunnel, 0, &error);
    JXVPNTunnelSetStatus(&tunnel, 4, nullptr);
    EXPECT_TRUE(JXVPNTunnelSetPersistentData(&tunnel, 2, Value("blob")));
    EXPECT_EQ(JXVPNTunnelCopyPersistentData(&tunnel, 2).stringValue(), "persisted 2");
    // The agent's method returns nothing here, so the true comes from the adapter. The same holds
    // for clearing the configuration.
    EXPECT_TRUE(JXVPNTunnelFetchCredentialComplete(&tunnel, 1, Value::dictionary()));
    EXPECT_TRUE(JXVPNTunnelSetConfigurationEntities(&tunnel, Value::dictionary()));
    EXPECT_TRUE(JXVPNTunnelSetTunnelSocket(&tunnel, 9));
    EXPECT_TRUE(JXVPNTunnelClearConfiguration(&tunnel));
    // The 3 arrives as the message type, giving "ipc 3"; the agent's method has no number
    // parameter for the 77.
    EXPECT_TRUE(JXVPNTunnelIPCSendMessage(&tunnel, 77, 3, Value::dictionary()));
    JXVPNTunnelEnvironmentEventComplete(&tunnel, 1);
    EXPECT_EQ(JXVPNTunnelCopyConfiguration(&tunnel).stringValue(), "configuration");
    EXPECT_EQ(JXVPNTunnelCopyVendorData(&tunnel).stringValue(), "vendor");
    EXPECT_EQ(JXVPNTunnelCopyConfigurationName(&tunnel).stringValue(), "name");
    // Sent and received data go through one agent method and differ in its last flag. The numbers
    // are packets, bytes and errors, so this call reads "traffic 1 100 0 out".
    JXVPNTunnelIncrementDataSent(&tunnel, 1, 100, 0);
    JXVPNTunnelIncrementDataReceived(&tunnel, 2, 200, 1);
    // Eleven lines for the eleven sending calls. The four copy calls made in between leave no
    // trace.
    EXPECT_EQ(agent->messages(), (std::vector<std::string>{"status 0 107", "status 4 0", "persist 2 blob",
                                                           "credential 1", "entities", "socket 9", "clear", "ipc 3",
                                                           "event 1", "traffic 1 100 0 out", "traffic 2 200 1 in"}));

    // The crypto and update services do nothing.
    EXPECT_EQ(JXVPNTunnelCryptoEnable(&tunnel), 0);
    EXPECT_EQ(JXVPNTunnelCryptoDisable(&tunnel), 0);
    EXPECT_EQ(JXVPNTunnelCryptoAddConfigurations(&tunnel, Value::array()), 0);
    EXPECT_EQ(JXVPNTunnelCryptoRemoveConfigurations(&tunnel, Value::array()), 0);
    EXPECT_EQ(JXVPNTunnelCryptoGenerateIndex(&tunnel), 0);
    EXPECT_EQ(JXVPNTunnelCryptoStopDataTraffic(&tunnel), 0);
    EXPECT_EQ(JXVPNTunnelCryptoStartDataTraffic(&tunnel), 0);
    EXPECT_EQ(JXVPNTunnelUpdatePlugin(&tunnel), 0);
    // The count is still eleven, so none of the calls above sent a message to the agent.
    EXPECT_EQ(agent->messages().size(), 11u);

    // A record with no agent answers as a host that cannot.
    netext::_VPNTunnel bare;
    // No agent means false from a call that reports success and a null value from one that copies
    // data.
    EXPECT_FALSE(JXVPNTunnelSetConfigurationEntities(&bare, Value::dictionary()));
    EXPECT_TRUE(JXVPNTunnelCopyConfiguration(&bare).isNull());
}

TEST(VpnKexTunnelAdapterTest, NullReferenceIsLoggedAndTheGlobalRecordStandsIn) {
    auto agent = std::make_shared<RecordingAgent>();
    GlobalAgent global(agent);
    log::MemorySink sink;
    // The null reference is logged under the name of the called function, and the call then goes
    // on with the global record, so its agent still receives "status 1 0".
    JXVPNTunnelSetStatus(nullptr, 1, nullptr);
    EXPECT_TRUE(sink.contains("Bug in VPN plugin: NULL VPNTunnelRef passed to JXVPNTunnelSetStatus"));
    EXPECT_EQ(agent->messages(), (std::vector<std::string>{"status 1 0"}));
    // Two calls have to return the same record, since GlobalAgent fetches it once to install the
    // agent and again to remove it.
    EXPECT_EQ(JXVPNTunnelGetGlobalTunnelRef(), JXVPNTunnelGetGlobalTunnelRef());
}

TEST(VpnKexTunnelAdapterTest, PlatformServicesOnTheGlobalRecordReachItsAgent) {
    auto agent = std::make_shared<RecordingAgent>();
    GlobalAgent global(agent);
    netext::VPNTunnelRef ref = JXVPNTunnelGetGlobalTunnelRef();
    int pluginMarker = 0;
    // This points at a local variable, so it is set back to null at the end of the test, before
    // the variable goes away.
    ref->pluginData = &pluginMarker;
    // These calls belong to the platform's namespace, yet given the adapter's record they produce
    // the same lines as the adapter's own calls.
    netext::VPNTunnelSetStatus(ref, 4, nullptr);
    EXPECT_TRUE(netext::VPNTunnelSetConfigurationEntities(ref, Value::dictionary()));
    EXPECT_TRUE(netext::VPNTunnelClearConfiguration(ref));
    netext::VPNTunnelEnvironmentEventComplete(ref, 1);
    std::string interfaceName;
    EXPECT_TRUE(netext::JXVPNTunnelOpenVirtualInterface(
        ref, 1, 64, [&](std::shared_ptr<netext::VirtualInterface> i) { interfaceName = i->name(); }));
    // The name can be read at once because the recording agent calls the handler before the
    // opening call returns.
    EXPECT_EQ(interfaceName, "utun7");
    EXPECT_EQ(agent->messages(),
              (std::vector<std::string>{"status 4 0", "entities", "clear", "event 1", "interface 1"}));

    // The adapter's own call hands back the record and its plug-in data.
    void *seenData = nullptr;
    netext::VPNTunnelRef seenRef = nullptr;
    // The adapter's handler takes three arguments where the platform's takes one, so a plug-in
    // gets its record and data back without capturing them.
    EXPECT_TRUE(JXVPNTunnelOpenVirtualInterface(
        ref, 2, 64, [&](netext::VPNTunnelRef t, void *data, std::shared_ptr<netext::VirtualInterface>) {
            seenRef = t;
            seenData = data;
        }));
    EXPECT_EQ(seenRef, ref);
    EXPECT_EQ(seenData, &pluginMarker);
    ref->pluginData = nullptr;
}

TEST(VpnKexTunnelAdapterTest, LogRouting) {
    struct Case {
        bool builtIn;
        int level;
        bool systemLog;
        // Compared only for built-in plug-ins, while priority is compared only for the others. The
        // column that does not apply holds a filler.
        log::Level recordLevel;
        int priority;
    };
    // The same level can mean different things on the two routes: 4 is a debug record for a
    // built-in plug-in but an error in the system log, and 3 is an error for the first and a
    // warning for the second.
    const Case cases[] = {
        {true, 2, false, log::Level::Error, 0},
        {true, 3, false, log::Level::Error, 0},
        {true, 4, false, log::Level::Debug, 0},
        {true, 1, false, log::Level::Info, 0},
        {false, 2, true, log::Level::Default, log::kPriorityError},
        {false, 4, true, log::Level::Default, log::kPriorityError},
        {false, 3, true, log::Level::Default, log::kPriorityWarning},
        {false, 1, true, log::Level::Default, log::kPriorityInfo},
    };
    const bool debugWas = log::debugEnabled();
    // Level 4 of a built-in plug-in makes a debug record, which does not appear while debug
    // logging is off, so it is on for the table.
    log::setDebugEnabled(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(platform::format("builtIn %d level %d", c.builtIn, c.level));
        auto agent = std::make_shared<RecordingAgent>();
        agent->builtIn = c.builtIn;
        netext::_VPNTunnel tunnel;
        tunnel.agent = agent;
        // A new sink for each case keeps earlier records out, so exactly one is expected.
        log::MemorySink sink;
        JXVPNTunnelLog(&tunnel, c.level, "tunnel says hello");
        const auto records = sink.records();
        // This has to stop the test on failure, since the checks below index the first record.
        ASSERT_EQ(records.size(), 1u);
        if (c.systemLog) {
            // An empty subsystem marks the system log route, where the message arrives unchanged.
            EXPECT_TRUE(records[0].subsystem.empty());
            EXPECT_EQ(records[0].priority, c.priority);
            EXPECT_EQ(records[0].message, "tunnel says hello");
        } else {
            EXPECT_EQ(records[0].subsystem, netext::vpnLog().subsystem());
            EXPECT_EQ(records[0].level, c.recordLevel);
            // On this route the function's name is put before the text, so the message is searched
            // for both parts instead of compared whole.
            EXPECT_NE(records[0].message.find("JXVPNTunnelLog:"), std::string::npos);
            EXPECT_NE(records[0].message.find(" tunnel says hello"), std::string::npos);
        }
    }
    // With debug logging off, the level 4 message that gave one record above must give none.
    log::setDebugEnabled(false);
    {
        auto agent = std::make_shared<RecordingAgent>();
        agent->builtIn = true;
        netext::_VPNTunnel tunnel;
        tunnel.agent = agent;
        log::MemorySink sink;
        JXVPNTunnelLog(&tunnel, 4, "quiet");
        EXPECT_TRUE(sink.records().empty());
    }
    log::setDebugEnabled(debugWas);
}

TEST(VpnKexTunnelAdapterTest, SocketInfo) {
    // This record has no agent, so the answers below are worked out from the socket itself.
    netext::_VPNTunnel tunnel;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    // Not yet bound anywhere: no interface.
    log::MemorySink sink;
    EXPECT_TRUE(JXVPNTunnelCopySocketInfo(&tunnel, s).isNull());
    EXPECT_TRUE(sink.contains("unable to get interface for socket"));

    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_port = htons(9);
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a datagram socket sends nothing and needs no listener. It only fixes the peer and
    // a local address, which is enough to tell that the socket uses the loopback interface.
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr *>(&loopback), sizeof(loopback)), 0);
    const Value info = JXVPNTunnelCopySocketInfo(&tunnel, s);
    ASSERT_TRUE(info.isDictionary());
    ASSERT_TRUE(info.get("MTU"));
    // The loopback MTU differs between systems, so it is compared with a fresh reading instead of
    // a fixed number, and the next check rules out zero.
    EXPECT_EQ(info.get("MTU")->intValue(), interface_mtu("lo"));
    EXPECT_GT(info.get("MTU")->intValue(), 0);
    ::close(s);

    // An interface whose MTU cannot be read has the usual one.
    EXPECT_EQ(interface_mtu("nosuchif0"), 1500);
    EXPECT_TRUE(sink.contains("ioctl(SIOCGIFMTU, nosuchif0) failed"));
}

}  // namespace
}  // namespace network
