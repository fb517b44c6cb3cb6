// The rig of the end-to-end accessory tests: accycarrierd and accylinkd run
// as processes (or the test plays accycarrierd), with the device registry
// and the Bluetooth stack where the port needs them, and the test is the
// accessory behind a port of the kind it names, the link library's
// accessory-side peer with a certificate of the accessory test authorities.
// A new port kind is one more PortKind here; a test changes its kind by its
// fixture's first argument.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accessory/link/packet.h"
#include "accessory/link/tests/link_peer.h"
#include "accessory/link/tests/queued_link_peer.h"
#include "accessory/session/message.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/devreg/accessory_port_service.h"
#include "platform/devreg/accessory_serial_port.h"
#include "platform/devreg/simulated_accessory_manager.h"
#include "platform/devreg/usb_simulated.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/value/value.h"
#include "tests/support/test_support.h"

namespace corvel::testing {

// The names the accessory tests speak in.
using accessory::Acp2Message;
using accessory::test::LinkPeer;
using platform::Bytes;
using platform::Value;
using namespace std::chrono_literals;

// A message as the accessory puts it on the link.
platform::Bytes wire(const accessory::Acp2Message &m);
// The bytes of a message's parameter, or nothing when it has none by the ID.
std::optional<platform::Bytes> paramBytes(const accessory::Acp2Message &m, uint16_t id);
platform::Bytes param0(const accessory::Acp2Message &m);  // empty when absent
// A parameter read as 16 bits; 0xFFFF when absent.
uint16_t paramU16(const accessory::Acp2Message &m, uint16_t id);
// Message IDs as an identification list: big-endian, two bytes each.
platform::Bytes messageIDs(std::initializer_list<uint16_t> list);

// An identification message with what every accessory declares: its name,
// model, maker, serial number, versions, the messages it sends and
// receives, and English. Tests add the groups of their transports.
std::shared_ptr<accessory::Acp2Message> identificationDeclaration(const std::string &name, const std::string &model,
                                                                  const std::string &serial, platform::Bytes sent,
                                                                  platform::Bytes received,
                                                                  const std::string &firmware = "2.1",
                                                                  const std::string &hardware = "B");
// What an accessory on a client port declares at identification: the
// name, the messages it sends and receives (the device-information
// messages are always received) and the wireless in-car display link a
// client port carries. Tests add their own groups before sending it.
std::shared_ptr<accessory::Acp2Message> clientPortDeclaration(const std::string &name, platform::Bytes sent,
                                                              platform::Bytes received = {});

// The file's lines that start with the prefix, without it.
std::vector<std::string> linesStartingWith(const std::string &file, const std::string &prefix);
// The user allowed the accessory of the test certificate before, under the
// name (the link daemon's known accessories).
bool allowAccessoryBefore(const std::string &certificate, const std::string &displayName);
// The accessory framework's bundle in the root with its English texts
// (key → text), as the platform ships them for the alerts.
bool installAccessoryFrameworkTexts(const TempRoot &root, const std::map<std::string, std::string> &texts);
// Whether a local service takes connections.
bool serviceListening(const std::string &service);
// Whether a reply's list under the key holds the pid (the registry's sleep
// replies name who acknowledged and who timed out).
bool replyHolds(const platform::Value &reply, const char *key, pid_t pid);
// A system sleep accylinkd (pid) acknowledged: accylinkd registers for the
// registry's power messages as it starts, so until then a sleep goes by
// without it and is tried again after a wake. The reply of that sleep; the
// system is left asleep.
platform::Value sleepAcknowledgedBy(pid_t pid);

// A client-port app (transport_client_app) the test drives: it reads its
// commands, one a line, from a file of the root and writes what it sees to
// another (the commands are listed in its source).
class ClientPortApp {
  public:
    // Started with <root>/<name>.commands and <root>/<name>.out.
    static ClientPortApp start(const TempRoot &root, const std::string &name = "app");
    ClientPortApp() = default;

    // One command; from any thread.
    void operator()(const std::string &line) const;
    // The whole lines it wrote that start with the prefix, without it (a
    // line still being written is left out).
    std::vector<std::string> said(const std::string &prefix) const;
    bool saw(const std::string &line) const;
    std::string output() const { return readFile(output_); }
    bool started() const { return !output_.empty(); }
    void signal(int sig) { process.signal(sig); }
    // It quits, and ends cleanly.
    void quit();

    ChildProcess process;

  private:
    std::string commands_, output_;
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

// How an accessory reaches the device.
enum class PortKind {
    ClientPort,  // a client-port app (transport_client_app) carries the link bytes
    Serial,      // a serial line below the device's connector, in the device registry
    Bluetooth,   // the accessory-link profile of a device the Bluetooth stack connects
    USBHost,     // a USB device with the accessory's vendor interface, in the device registry
    WiredBus,    // the byte stream of the connector's wired bus, below an accessory manager
};

// Who runs accycarrierd: the daemon, or the test, which serves its service
// and hands accylinkd the accessory's bytes as "dataArrived".
enum class Carrier { Daemon, ThisTest };

// The link library's accessory-side peer on its own queue, on one port: what
// it sends goes out by the port's transmit, what the device sends comes back
// by a reader thread or a handler of the port.
class PluggedAccessory {
  public:
    explicit PluggedAccessory(const std::string &queueLabel = "com.ovrin.test.accessory");
    ~PluggedAccessory();  // stops
    PluggedAccessory(const PluggedAccessory &) = delete;
    PluggedAccessory &operator=(const PluggedAccessory &) = delete;

    // The link starts (the SYN goes out). read, when given, runs on a thread
    // of its own until stop(): it waits a little for the device's bytes and
    // returns what came (nothing when none did).
    void start(accessory::test::PeerConfig config, accessory::test::LinkPeer::Transmit transmit,
               std::function<platform::Bytes()> read = {});
    // The same on a node's far end (a pty's, as a serial line or a Bluetooth
    // link hands it out): written whole, read on the thread.
    void startOnNode(platform::FileDescriptor node, accessory::test::PeerConfig config);
    // Bytes from the device, from a handler that must not block.
    void receiveLater(platform::Bytes bytes);
    // The device's bytes no longer reach the peer; what it has stays.
    void stopReading();
    // The reader ends and the peer goes; start may follow again.
    void stop();
    bool started() const { return started_; }

    // Runs f on the accessory's queue.
    template <class F>
    auto with(F f) {
        return peer_.with(std::move(f));
    }
    bool connected();
    int synAcks();

    void send(const accessory::Acp2Message &m);                          // on the control session
    void sendOnSession(uint8_t session, const platform::Bytes &bytes);  // raw, on any session
    // The bytes the device sent on a session, whole.
    platform::Bytes receivedOnSession(uint8_t session);
    // The control messages the device has sent, in order.
    std::vector<std::shared_ptr<accessory::Acp2Message>> fromDevice();
    std::vector<uint16_t> deviceIDs();
    // Waits until the device has sent the occurrence-th message with the ID.
    std::shared_ptr<accessory::Acp2Message> awaitFromDevice(uint16_t id, size_t occurrence = 1);
    // Sends the certificate and answers the challenge with the key of signer.
    void authenticate(const std::string &certificate, const std::string &signer);
    // A version-2 accessory's order: identified with the declaration, then
    // authenticated with the certificate, signing with its own key.
    void identifyThenAuthenticate(const accessory::Acp2Message &declaration, const std::string &certificate);
    // A version-1 accessory's order: authenticated first, then identified.
    void authenticateThenIdentify(const accessory::Acp2Message &declaration, const std::string &certificate);

  private:
    accessory::test::QueuedLinkPeer peer_;
    platform::FileDescriptor node_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    bool started_ = false;
};

// The control session alone (ID 1) and the sessions and link commands given;
// link commands exist from link version 2 on.
accessory::test::PeerConfig accessoryLinkConfig(uint8_t controlVersion = 1,
                                                std::vector<accessory::Acp2PacketSessionInfo_st> moreSessions = {},
                                                std::vector<uint8_t> linkCommands = {});

// The port accylinkd made last, from its log line
// "initWithPort:<n> connectionID=<id> port=<… portID=0x<hex> …".
std::optional<uint64_t> lastLinkPortID(const LoggedProcess &link);

class AccessoryEndToEndTest : public ::testing::Test {
  protected:
    // portName: a client port's UUID; the accessory's queue label for the others.
    AccessoryEndToEndTest(PortKind port, std::string portName, Carrier carrier = Carrier::Daemon);

    // Writes the device facts, the accessory anchor and the entitlement
    // policy (the daemons, the client-port app and this test as the port
    // needs them, plus extraPolicy()); starts the registry and the stack
    // where the port needs them, publishes the connector of a wired port,
    // runs beforeCarrier(), then starts accycarrierd (or serves as it),
    // accylinkd and the client-port app.
    void SetUp() override;
    // The accessory stops; on failure, prints every log.
    void TearDown() override;
    virtual std::map<std::string, platform::Value::Dictionary> extraPolicy() const { return {}; }
    // What must be there before accycarrierd starts.
    virtual void beforeCarrier() {}

    // A daemon beside the rig's (its standard error in the root), started
    // at once; with a service, awaited until that takes connections. Its log
    // is printed on failure; it is stopped at the end, and quit() asks it to
    // end cleanly when cleanStop says so.
    LoggedProcess &startDaemon(const std::string &name, const std::string &program, const std::string &service = {},
                               bool cleanStop = false, const std::map<std::string, std::string> &env = {});

    // A line for the client-port app, and what it has said so far.
    void app(const std::string &line);
    std::vector<std::string> appSaid(const std::string &prefix) const;

    // The accessory appears on the port and its link comes up: the control
    // session (ID 1) and the sessions and link commands given.
    void plugAccessory(uint8_t controlVersion = 1, std::vector<accessory::Acp2PacketSessionInfo_st> moreSessions = {},
                       std::vector<uint8_t> linkCommands = {});
    void plugAccessory(accessory::test::PeerConfig config);
    // The two halves: the port appears (a client port registered, a serial
    // line, a Bluetooth device or a USB device published, a wired bus's
    // accessory manager published and its stream opened); its link starts.
    void attachAccessory();
    void startLink(accessory::test::PeerConfig config);

    template <class F>
    auto onAccessory(F f) {
        return accessory_.with(std::move(f));
    }
    void send(const accessory::Acp2Message &m) { accessory_.send(m); }
    void sendOnSession(uint8_t session, const platform::Bytes &bytes) { accessory_.sendOnSession(session, bytes); }
    platform::Bytes receivedOnSession(uint8_t session) { return accessory_.receivedOnSession(session); }
    std::vector<std::shared_ptr<accessory::Acp2Message>> fromDevice() { return accessory_.fromDevice(); }
    std::vector<uint16_t> deviceIDs() { return accessory_.deviceIDs(); }
    std::shared_ptr<accessory::Acp2Message> awaitFromDevice(uint16_t id, size_t occurrence = 1) {
        return accessory_.awaitFromDevice(id, occurrence);
    }
    void authenticate(const std::string &certificate, const std::string &signer) {
        accessory_.authenticate(certificate, signer);
    }
    void identifyThenAuthenticate(const accessory::Acp2Message &declaration,
                                  const std::string &certificate = "accessory-v2") {
        accessory_.identifyThenAuthenticate(declaration, certificate);
    }
    void authenticateThenIdentify(const accessory::Acp2Message &declaration,
                                  const std::string &certificate = "accessory-v3") {
        accessory_.authenticateThenIdentify(declaration, certificate);
    }

    // accycarrierd's device UUID, as a client asks for it.
    std::string carrierUUID();
    // The connection and port accylinkd made for the accessory, from its log.
    std::optional<std::pair<uint32_t, uint64_t>> connectionAndPort();
    std::optional<uint64_t> linkPortID() { return lastLinkPortID(link_); }
    // This test as a client of accylinkd (its entitlements are the policy's).
    platform::ipc::Connection &accylinkd();
    platform::Value askAccylinkd(const platform::Value &message);
    // This test as a client of accycarrierd.
    platform::ipc::Connection &accycarrierd();

    // When the test plays accycarrierd: the answer to one of accylinkd's
    // requests (none: no reply). Every request is answered with success.
    virtual std::optional<platform::Value> carrierReply(platform::ipc::Connection &from, const platform::Value &request);
    // The requests accylinkd sent the test as accycarrierd, of the type (and
    // matching pred).
    size_t carrierRequests(const std::string &type, const std::function<bool(const platform::Value &)> &pred = {});
    // The test stops serving as accycarrierd.
    void stopServingAsCarrier();

    // The device's bytes stop reaching the accessory, the client-port app
    // quits, and the rig's daemons (and those started to stop cleanly) end
    // cleanly on SIGTERM, accylinkd first.
    void quit();
    // A daemon ends cleanly on SIGTERM.
    static void expectCleanStop(LoggedProcess &daemon);

    const PortKind portKind_;
    const Carrier carrierKind_;
    const std::string portName_;
    // Settings a fixture may change before SetUp.
    bool withRegistry_ = false;            // on for serial, USB host and wired bus ports
    bool withBluetoothStack_ = false;      // on for Bluetooth ports
    bool withPortSimulator_ = false;       // serial: corvel-accportsim publishes the connector, by hand
    std::map<std::string, std::string> daemonEnvironment_ = {{"LANGUAGE", "en_GB"}};
    int32_t serialDevicePort_ = 3;
    platform::bluetooth::Address bluetoothAddress_ = {0x00, 0x1b, 0xdc, 0x0c, 0x00, 0x01};
    int32_t wiredAccessoryPort_ = 7;  // above 5: serial lines below it wait for the bus
    // The port accylinkd hears of when the test plays accycarrierd (its type
    // the port kind's: 1 for USB host, 9 for the wired bus).
    struct PlayedPort {
        uint64_t portID = 0x77, portNumber = 1, portManagerNumber = 1, portType = 1;
        std::optional<uint64_t> usbDeviceID;
    } playedPort_;

    TempRoot root_;
    // Before what can hand it bytes, so it outlives them.
    PluggedAccessory accessory_;
    LoggedProcess carrier_, link_, registry_, bluetooth_;
    // Serial and wired bus: the device's connector and its bus's stream.
    std::shared_ptr<platform::devreg::SimulatedAccessoryManager> connector_;
    std::shared_ptr<platform::devreg::SimulatedAccessoryPortService> stream_;
    // What attachAccessory published.
    std::shared_ptr<platform::devreg::SimulatedSerialAccessoryPort> line_;
    std::shared_ptr<platform::devreg::SimulatedUSBDevice> usbDevice_;
    std::shared_ptr<platform::devreg::SimulatedAccessoryManager> accessoryManager_;
    static constexpr uint8_t kUSBInterface = 0, kUSBIn = 0x81, kUSBOut = 0x02;

  private:
    void serveAsCarrier();

    ClientPortApp app_;
    std::vector<std::pair<std::unique_ptr<LoggedProcess>, bool>> daemons_;
    std::shared_ptr<platform::ipc::Connection> accylinkd_, accycarrierd_;
    std::shared_ptr<platform::dispatch::Queue> carrierQueue_;
    std::shared_ptr<platform::ipc::Listener> carrierListener_;
    std::mutex carrierMutex_;
    std::vector<std::shared_ptr<platform::ipc::Connection>> carrierPeers_;  // carrierMutex_
    std::vector<platform::Value> carrierHeard_;                              // carrierMutex_
};

}  // namespace corvel::testing
