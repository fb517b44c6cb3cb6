#include "tests/support/accessory_rig.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/devreg/control.h"
#include "platform/devreg/devreg.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

namespace corvel::testing {

using accessory::Acp2Message;
using accessory::test::LinkPeer;
using accessory::test::PeerConfig;
using platform::Bytes;
using platform::Value;
namespace auth_testing = platform::accauth::testing;
namespace bt = platform::bluetooth;
namespace dr = platform::devreg;
namespace ipc = platform::ipc;
using namespace std::chrono_literals;

namespace {

constexpr const char *kCarrierService = "com.ovrin.accycarrierd.nbx";
constexpr const char *kLinkService = "com.ovrin.accylinkd.nbx";

std::shared_ptr<accessory::Acp2Param> findParam(const Acp2Message &m, uint16_t id) {
    for (const auto &child : m.getParamArray())
        if (auto *p = std::get_if<std::shared_ptr<accessory::Acp2Param>>(&child); p && *p && (*p)->getGrpParamID() == id)
            return *p;
    return nullptr;
}

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

bool registryUp() {
    dr::mach_port_t master = 0;
    return dr::IOMasterPort(dr::MACH_PORT_NULL, &master) == dr::kIOReturnSuccess;
}

std::shared_ptr<ipc::Connection> connect(const char *service) {
    auto c = ipc::Connection::createForService(service, nullptr);
    c->setEventHandler([](const Value &) {});
    c->activate();
    return c;
}

}  // namespace

Bytes wire(const Acp2Message &m) {
    Bytes b(m.getRawMsgLength());
    m.generateRawMsgBuffer(b.data());
    return b;
}

std::optional<Bytes> paramBytes(const Acp2Message &m, uint16_t id) {
    auto p = findParam(m, id);
    if (!p) return std::nullopt;
    uint16_t n = 0;
    int err = 0;
    const uint8_t *d = p->getParamDataAsRaw(&n, &err);
    return d ? Bytes(d, d + n) : Bytes{};
}

Bytes param0(const Acp2Message &m) { return paramBytes(m, 0).value_or(Bytes{}); }

uint16_t paramU16(const Acp2Message &m, uint16_t id) {
    auto p = findParam(m, id);
    if (!p) return 0xFFFF;
    int err = 0;
    return p->getParamDataAsU16(&err);
}

Bytes messageIDs(std::initializer_list<uint16_t> list) {
    Bytes b;
    for (uint16_t id : list) {
        b.push_back(static_cast<uint8_t>(id >> 8));
        b.push_back(static_cast<uint8_t>(id));
    }
    return b;
}

std::shared_ptr<Acp2Message> identificationDeclaration(const std::string &name, const std::string &model,
                                                       const std::string &serial, Bytes sent, Bytes received,
                                                       const std::string &firmware, const std::string &hardware) {
    auto m = Acp2Message::createMsgWithID(0x1D01);
    m->createParamWithIDAndQFString(0, name);
    m->createParamWithIDAndQFString(1, model);
    m->createParamWithIDAndQFString(2, "Corvel Test");
    m->createParamWithIDAndQFString(3, serial);
    m->createParamWithIDAndQFString(4, firmware);
    m->createParamWithIDAndQFString(5, hardware);
    m->createParamWithIDAndQFData(6, std::move(sent));
    m->createParamWithIDAndQFData(7, std::move(received));
    m->createParamWithIDAndDataU8(8, 0);
    m->createParamWithIDAndDataU16(9, 100);
    m->createParamWithIDAndQFString(12, "en");
    m->createParamWithIDAndQFString(13, "en");
    return m;
}

std::shared_ptr<Acp2Message> clientPortDeclaration(const std::string &name, Bytes sent, Bytes received) {
    Bytes heard = messageIDs({0x4E09, 0x4E0A, 0x4E0B, 0x4E0C});
    heard.insert(heard.end(), received.begin(), received.end());
    auto m = identificationDeclaration(name, "RA-2", "RA0002", std::move(sent), std::move(heard));
    auto link = m->allocAndAddGroupWithID(24);
    link->allocAndAddParamIDWithU16Data(0, 1);
    link->allocAndAddParamIDWithQFString(1, "Wireless");
    return m;
}

std::vector<std::string> linesStartingWith(const std::string &file, const std::string &prefix) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(file));
    for (std::string l; std::getline(in, l);)
        if (l.rfind(prefix, 0) == 0) lines.push_back(l.substr(prefix.size()));
    return lines;
}

bool allowAccessoryBefore(const std::string &certificate, const std::string &displayName) {
    auto parsed = platform::accauth::AccessoryCertificate::parse(auth_testing::accessoryCertificateBytes(certificate));
    if (!parsed) return false;
    Value known = Value::dictionary();
    known.set(platform::accauth::serialNumberString(parsed->serialNumber()),
              Value(Value::Dictionary{{"displayName", Value(displayName)}, {"authorized", Value(true)}}));
    return platform::prefs::setValue("com.ovrin.acpd", "KnownAccessories", known) &&
           platform::prefs::synchronize("com.ovrin.acpd");
}

bool installAccessoryFrameworkTexts(const TempRoot &root, const std::map<std::string, std::string> &texts) {
    const std::string bundle = root.resolve("/System/Library/PrivateFrameworks/AccessoryFramework.framework");
    if (!platform::paths::makeDirectories(bundle + "/en.lproj")) return false;
    Value info = Value::dictionary();
    info.set("CFBundleIdentifier", "com.ovrin.AccessoryFramework");
    Value strings = Value::dictionary();
    for (const auto &[key, text] : texts) strings.set(key, text);
    return platform::plist::writeFileAtomically(bundle + "/Info.plist", info, platform::plist::Format::Xml) &&
           platform::plist::writeFileAtomically(bundle + "/en.lproj/Framework.strings", strings,
                                                platform::plist::Format::Xml);
}

bool serviceListening(const std::string &service) { return socketAccepting(ipc::serviceSocketPath(service)); }

bool replyHolds(const Value &reply, const char *key, pid_t pid) {
    const Value *list = reply.get(key);
    if (!list || !list->asArray()) return false;
    for (const Value &v : *list->asArray())
        if (v.intValue(-1) == pid) return true;
    return false;
}

Value sleepAcknowledgedBy(pid_t pid) {
    Value reply;
    waitUntil([&] {
        reply = dr::control::requestSleep(false, 20.0);
        if (replyHolds(reply, "acknowledged", pid)) return true;
        dr::control::requestWake();
        return false;
    }, 20s);
    return reply;
}

PeerConfig accessoryLinkConfig(uint8_t controlVersion, std::vector<accessory::Acp2PacketSessionInfo_st> moreSessions,
                               std::vector<uint8_t> linkCommands) {
    PeerConfig config;
    config.sendDetect = false;
    // The link's own default: a round trip through the daemons under load
    // outlasts 100 ms, and the device takes no more than ten SYNs.
    config.retransmitTimeout = 1000;
    config.sessions = {{1, accessory::kAcp2ServiceTypeControl, controlVersion, false}};
    config.sessions.insert(config.sessions.end(), moreSessions.begin(), moreSessions.end());
    if (!linkCommands.empty()) config.version = 2;
    config.commands = std::move(linkCommands);
    return config;
}

std::optional<uint64_t> lastLinkPortID(const LoggedProcess &link) {
    const std::string text = link.text();
    const size_t line = text.rfind("initWithPort:");
    if (line == std::string::npos) return std::nullopt;
    const size_t port = text.find("portID=0x", line);
    if (port == std::string::npos) return std::nullopt;
    return std::stoull(text.substr(port + 9), nullptr, 16);
}

// The client-port app.

ClientPortApp ClientPortApp::start(const TempRoot &root, const std::string &name) {
    ClientPortApp app;
    app.commands_ = root.path() + "/" + name + ".commands";
    app.output_ = root.path() + "/" + name + ".out";
    std::ofstream(app.commands_).flush();
    app.process = ChildProcess::start(CLIENT_APP_PATH, {app.commands_, app.output_});
    return app;
}

void ClientPortApp::operator()(const std::string &line) const {
    std::lock_guard lock(*mutex_);
    std::ofstream f(commands_, std::ios::app);
    f << line << "\n";
}

std::vector<std::string> ClientPortApp::said(const std::string &prefix) const {
    std::vector<std::string> lines;
    const std::string text = readFile(output_);
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        if (text.compare(start, prefix.size(), prefix) == 0)
            lines.push_back(text.substr(start + prefix.size(), nl - start - prefix.size()));
    return lines;
}

bool ClientPortApp::saw(const std::string &line) const {
    const auto lines = said(line);
    return std::find(lines.begin(), lines.end(), "") != lines.end();
}

void ClientPortApp::quit() {
    (*this)("quit");
    auto status = process.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

// The accessory.

PluggedAccessory::PluggedAccessory(const std::string &queueLabel) : peer_(queueLabel) {}

PluggedAccessory::~PluggedAccessory() { stop(); }

void PluggedAccessory::start(PeerConfig config, LinkPeer::Transmit transmit, std::function<Bytes()> read) {
    stopReading();
    if (started_) peer_.reset();
    stop_ = false;
    started_ = true;
    peer_.start(std::move(config), std::move(transmit));
    if (!read) return;
    reader_ = std::thread([this, read = std::move(read)] {
        while (!stop_) {
            Bytes bytes = read();
            if (!bytes.empty()) peer_.receiveLater(std::move(bytes));
        }
    });
}

void PluggedAccessory::startOnNode(platform::FileDescriptor node, PeerConfig config) {
    stop();
    node_ = std::move(node);
    const int fd = node_.get();
    start(
        std::move(config),
        [fd](const Bytes &bytes) {
            size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (n > 0) {
                    done += static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                // A full node drains as the other end reads; wait for room, not forever.
                pollfd p{fd, POLLOUT, 0};
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && poll(&p, 1, 1000) == 1 &&
                    !(p.revents & (POLLERR | POLLHUP | POLLNVAL)))
                    continue;
                return;
            }
        },
        [fd] {
            uint8_t buf[4096];
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) return Bytes{};
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) return Bytes(buf, buf + n);
            if (n < 0 && errno == EIO) std::this_thread::sleep_for(5ms);  // no one on the node
            return Bytes{};
        });
}

void PluggedAccessory::receiveLater(Bytes bytes) { peer_.receiveLater(std::move(bytes)); }

void PluggedAccessory::stopReading() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
}

void PluggedAccessory::stop() {
    stopReading();
    if (started_) peer_.reset();
    started_ = false;
    node_ = platform::FileDescriptor();
}

bool PluggedAccessory::connected() {
    return peer_.with([](LinkPeer &a) { return a.connected(); });
}

int PluggedAccessory::synAcks() {
    return peer_.with([](LinkPeer &a) { return a.synAcks; });
}

void PluggedAccessory::send(const Acp2Message &m) { sendOnSession(1, wire(m)); }

void PluggedAccessory::sendOnSession(uint8_t session, const Bytes &bytes) { peer_.send(session, bytes); }

Bytes PluggedAccessory::receivedOnSession(uint8_t session) {
    return peer_.with([session](LinkPeer &a) { return a.received.count(session) ? a.received[session] : Bytes{}; });
}

std::vector<std::shared_ptr<Acp2Message>> PluggedAccessory::fromDevice() {
    const Bytes stream = receivedOnSession(1);
    std::vector<std::shared_ptr<Acp2Message>> out;
    size_t at = 0;
    while (at < stream.size()) {
        auto m = std::make_shared<Acp2Message>();
        uint16_t used = 0;
        const int r = m->parseMsgBuffer(0, stream.data() + at,
                                        static_cast<uint16_t>(std::min<size_t>(stream.size() - at, 0xFFFF)), &used);
        if (used == 0 || r != 0) break;
        at += used;
        out.push_back(m);
    }
    return out;
}

std::vector<uint16_t> PluggedAccessory::deviceIDs() {
    std::vector<uint16_t> out;
    for (auto &m : fromDevice()) out.push_back(m->getMsgID());
    return out;
}

std::shared_ptr<Acp2Message> PluggedAccessory::awaitFromDevice(uint16_t id, size_t occurrence) {
    std::shared_ptr<Acp2Message> found;
    waitUntil([&] {
        size_t n = 0;
        for (auto &m : fromDevice())
            if (m->getMsgID() == id && ++n == occurrence) found = m;
        return found != nullptr;
    }, 20s);
    return found;
}

void PluggedAccessory::authenticate(const std::string &certificate, const std::string &signer) {
    auto cert = Acp2Message::createMsgWithID(0xAA01);
    cert->createParamWithIDAndQFData(0, auth_testing::accessoryCertificateBytes(certificate));
    send(*cert);
    auto challenge = awaitFromDevice(0xAA02);
    ASSERT_TRUE(challenge);
    auto response = platform::accauth::signChallenge(*auth_testing::authorityKey(signer), param0(*challenge));
    ASSERT_TRUE(response);
    auto answer = Acp2Message::createMsgWithID(0xAA03);
    answer->createParamWithIDAndQFData(0, *response);
    send(*answer);
}

void PluggedAccessory::identifyThenAuthenticate(const Acp2Message &declaration, const std::string &certificate) {
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(declaration);
    ASSERT_TRUE(awaitFromDevice(0x1D02));
    ASSERT_TRUE(awaitFromDevice(0xAA00));
    authenticate(certificate, certificate);
    ASSERT_TRUE(awaitFromDevice(0xAA05));
}

void PluggedAccessory::authenticateThenIdentify(const Acp2Message &declaration, const std::string &certificate) {
    ASSERT_TRUE(awaitFromDevice(0xAA00));
    authenticate(certificate, certificate);
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(declaration);
    ASSERT_TRUE(awaitFromDevice(0x1D02));
}

// The fixture.

AccessoryEndToEndTest::AccessoryEndToEndTest(PortKind port, std::string portName, Carrier carrier)
    : portKind_(port),
      carrierKind_(carrier),
      portName_(std::move(portName)),
      withRegistry_(port == PortKind::Serial || port == PortKind::USBHost || port == PortKind::WiredBus),
      withBluetoothStack_(port == PortKind::Bluetooth),
      accessory_(port == PortKind::ClientPort ? "com.ovrin.test.accessory" : portName_) {
    playedPort_.portType = port == PortKind::WiredBus ? 9 : 1;
}

void AccessoryEndToEndTest::SetUp() {
    const bool clientPort = portKind_ == PortKind::ClientPort;
    const bool playing = carrierKind_ == Carrier::ThisTest;
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
    // Client ports exist only where the device says it can host them.
    Value facts = Value::dictionary();
    facts.set(clientPort ? "PlenarCapability" : "Acp2Capability", true);
    ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"), facts,
                                                     platform::plist::Format::Binary));
    ASSERT_TRUE(auth_testing::installAccessoryAnchor());

    std::map<std::string, Value::Dictionary> policy = {
        {ACCYLINKD_PATH, {{"com.ovrin.accycarrierd.transport-client", true}}},
        {self(), {{"com.ovrin.accylinkd.client", true}, {"com.ovrin.accycarrierd.transport-client", true}}}};
    if (!playing) policy[ACCYCARRIERD_PATH] = {{"com.ovrin.accylinkd.transport", true}};
    if (playing) policy[self()]["com.ovrin.accylinkd.transport"] = true;
    if (clientPort) policy[CLIENT_APP_PATH] = {{"com.ovrin.accycarrierd.clientport", true}};
    if (withRegistry_) {
        policy[ACCYLINKD_PATH][dr::kModifyEntitlement] = true;
        if (!playing) policy[ACCYCARRIERD_PATH][dr::kModifyEntitlement] = true;
        for (const char *e : {dr::kPublishEntitlement, dr::kModifyEntitlement, dr::kControlEntitlement})
            policy[self()][e] = true;
        policy[ACCPORTSIM_PATH] = {{dr::kPublishEntitlement, true}};
    }
    if (withBluetoothStack_) {
        if (!playing) policy[ACCYCARRIERD_PATH][bt::kSessionEntitlement] = true;
        policy[self()][bt::kControlEntitlement] = true;
    }
    for (auto &[program, entitlements] : extraPolicy())
        for (auto &[key, value] : entitlements) policy[program][key] = value;
    ASSERT_TRUE(writeEntitlementPolicy(root_, policy));

    if (withRegistry_) {
        registry_ = LoggedProcess::start(root_, "corvel-devregd", DEVREGD_PATH);
        ASSERT_TRUE(waitUntil(registryUp));
    }
    if (withBluetoothStack_) {
        bluetooth_ = LoggedProcess::start(root_, "corvel-btd", BTD_PATH);
        ASSERT_TRUE(waitUntil([] { return serviceListening(bt::kServiceName); }));
    }
    if (portKind_ == PortKind::Serial && withPortSimulator_) {
        // The running system's simulated port publishes the connector.
        startDaemon("corvel-accportsim", ACCPORTSIM_PATH, {}, true);
        ASSERT_TRUE(waitUntil([&] { return daemons_.back().first->logged("Publishing the device's connector"); }));
    } else if ((portKind_ == PortKind::Serial || portKind_ == PortKind::WiredBus) && !playing) {
        // The connector (whose accessories offer bulk data on a wired bus).
        dr::SimulatedAccessoryManager::Description connector{.primaryPort = 1};
        if (portKind_ == PortKind::WiredBus) connector.digitalID = Bytes{0x00, 0x00, 0x01};
        connector_ = dr::SimulatedAccessoryManager::publish(connector);
        ASSERT_TRUE(connector_);
    }
    beforeCarrier();
    if (HasFatalFailure()) return;
    if (connector_) {
        // The bus's byte stream (an accessory port with no node).
        dr::SimulatedAccessoryPortService::Description stream;
        stream.parentID = connector_->entryID();
        stream.onTransmit = [this](const Bytes &bytes) { accessory_.receiveLater(bytes); };
        stream_ = dr::SimulatedAccessoryPortService::publish(std::move(stream));
        ASSERT_TRUE(stream_);
    }

    if (playing) {
        serveAsCarrier();
        if (HasFatalFailure()) return;
    } else {
        carrier_ = LoggedProcess::start(root_, "accycarrierd", ACCYCARRIERD_PATH, daemonEnvironment_);
        ASSERT_TRUE(waitUntil([] { return serviceListening(kCarrierService); }));
    }
    link_ = LoggedProcess::start(root_, "accylinkd", ACCYLINKD_PATH, daemonEnvironment_);
    ASSERT_TRUE(waitUntil([] { return serviceListening(kLinkService); }));
    // The accessory's bytes go to accylinkd on one connection, from the start.
    if (playing) accylinkd();
    if (withBluetoothStack_ && !playing) {
        ASSERT_TRUE(waitUntil([&] { return bluetooth_.logged("Session \"com.ovrin.accycarrierd-"); }));
    }
    if (clientPort) {
        app_ = ClientPortApp::start(root_);
    }
}

void AccessoryEndToEndTest::TearDown() {
    accessory_.stop();
    if (HasFailure()) {
        for (const LoggedProcess *d : {&registry_, &bluetooth_, &carrier_, &link_})
            if (!d->name.empty()) std::cerr << "--- " << d->name << "'s log ---\n" << d->text() << "\n";
        for (const auto &[d, clean] : daemons_) std::cerr << "--- " << d->name << "'s log ---\n" << d->text() << "\n";
        if (app_.started()) std::cerr << "--- the app's output ---\n" << app_.output() << "\n";
    }
    for (const auto &[d, clean] : daemons_) {
        d->process.signal(SIGTERM);
        d->process.wait(10s);
    }
    if (accylinkd_) accylinkd_->cancel();
    if (accycarrierd_) accycarrierd_->cancel();
    stopServingAsCarrier();
}

LoggedProcess &AccessoryEndToEndTest::startDaemon(const std::string &name, const std::string &program,
                                                  const std::string &service, bool cleanStop,
                                                  const std::map<std::string, std::string> &env) {
    daemons_.emplace_back(std::make_unique<LoggedProcess>(LoggedProcess::start(root_, name, program, env)), cleanStop);
    LoggedProcess &d = *daemons_.back().first;
    if (!service.empty()) {
        EXPECT_TRUE(waitUntil([&] { return serviceListening(service); })) << service;
    }
    return d;
}

void AccessoryEndToEndTest::app(const std::string &line) { app_(line); }

std::vector<std::string> AccessoryEndToEndTest::appSaid(const std::string &prefix) const { return app_.said(prefix); }

void AccessoryEndToEndTest::plugAccessory(uint8_t controlVersion,
                                          std::vector<accessory::Acp2PacketSessionInfo_st> moreSessions,
                                          std::vector<uint8_t> linkCommands) {
    plugAccessory(accessoryLinkConfig(controlVersion, std::move(moreSessions), std::move(linkCommands)));
}

void AccessoryEndToEndTest::plugAccessory(PeerConfig config) {
    attachAccessory();
    if (HasFatalFailure()) return;
    startLink(std::move(config));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil([&] { return accessory_.connected(); }, 20s));
    if (portKind_ == PortKind::ClientPort) {
        ASSERT_TRUE(waitUntil([&] { return link_.logged("Acp2Port-ClientPort link established"); }));
    }
}

void AccessoryEndToEndTest::attachAccessory() {
    if (carrierKind_ == Carrier::ThisTest) return;  // the port is the test's "dataArrived"
    switch (portKind_) {
        case PortKind::ClientPort:
            app("register " + portName_);
            app("watch " + portName_);
            break;
        case PortKind::Serial:
            line_ = dr::SimulatedSerialAccessoryPort::publish(
                {.devicePort = serialDevicePort_, .managerPrimaryPort = 1, .parentID = connector_->entryID()});
            ASSERT_TRUE(line_);
            // The accessory speaks once its line is started (and powered):
            // SYNs sent before would all reach the link at once, and more
            // than ten of them make it give up.
            ASSERT_TRUE(waitUntil(
                [&] { return carrier_.logged("StartPort (" + std::to_string(serialDevicePort_) + "/"); }, 20s));
            break;
        case PortKind::Bluetooth:
            ASSERT_TRUE(bt::addDevice({bluetoothAddress_, "Car", bt::kServiceAccessoryLink, true}));
            ASSERT_TRUE(waitUntil([&] { return bt::deviceState(bluetoothAddress_)->tokensOutstanding == 1; }));
            break;
        case PortKind::USBHost: {
            dr::SimulatedUSBDevice::Interface i;
            i.number = kUSBInterface;
            i.interfaceSubClass = 0xF0;
            i.alternates = {{{kUSBIn, dr::kUSBBulk, 512, 0}, {kUSBOut, dr::kUSBBulk, 512, 0}}};
            i.properties = {{"SupportsACP", Value(true)}};
            usbDevice_ = dr::SimulatedUSBDevice::publish({.speed = dr::kUSBDeviceSpeedHigh, .interfaces = {i}});
            ASSERT_TRUE(usbDevice_);
            // As on a line: nothing goes before the host opened the pipes.
            ASSERT_TRUE(waitUntil([&] { return usbDevice_->isOpen(kUSBInterface); }, 20s));
            break;
        }
        case PortKind::WiredBus:
            // An accessory behind the connector; its bus port opens the stream.
            accessoryManager_ = dr::SimulatedAccessoryManager::publish(
                {.primaryPort = wiredAccessoryPort_, .parentID = connector_->entryID()});
            ASSERT_TRUE(accessoryManager_);
            ASSERT_TRUE(waitUntil([&] { return stream_->openConnections() == 1; }, 20s));
            break;
    }
}

void AccessoryEndToEndTest::startLink(PeerConfig config) {
    if (carrierKind_ == Carrier::ThisTest) {
        accessory_.start(std::move(config), [this](const Bytes &bytes) {
            Value m = Value::dictionary();
            m.set("requestType", "dataArrived");
            m.set("portID", playedPort_.portID);
            m.set("portNumber", playedPort_.portNumber);
            m.set("portManagerNumber", playedPort_.portManagerNumber);
            m.set("portType", playedPort_.portType);
            if (playedPort_.usbDeviceID) m.set("usbDevID", *playedPort_.usbDeviceID);
            m.set("data", bytes);
            accylinkd().send(m);
        });
        return;
    }
    switch (portKind_) {
        case PortKind::ClientPort: {
            // Every "transmitData" the app saw, in order.
            auto handed = std::make_shared<size_t>(appSaid("data ").size());
            accessory_.start(
                std::move(config), [this](const Bytes &bytes) { app("send " + portName_ + " " + hex(bytes)); },
                [this, handed] {
                    std::this_thread::sleep_for(2ms);  // the app's output is a file: look again
                    Bytes bytes;
                    const auto lines = appSaid("data ");
                    for (; *handed < lines.size(); ++*handed) {
                        const Bytes more = unhex(lines[*handed]);
                        bytes.insert(bytes.end(), more.begin(), more.end());
                    }
                    return bytes;
                });
            break;
        }
        case PortKind::Serial:
            accessory_.startOnNode(platform::FileDescriptor(dup(line_->deviceEnd())), std::move(config));
            break;
        case PortKind::Bluetooth: {
            platform::FileDescriptor node = bt::deviceNode(bluetoothAddress_);
            ASSERT_TRUE(node.valid());
            accessory_.startOnNode(std::move(node), std::move(config));
            break;
        }
        case PortKind::USBHost: {
            auto device = usbDevice_;
            accessory_.start(
                std::move(config), [device](const Bytes &bytes) { device->feed(kUSBInterface, kUSBIn, bytes); },
                [device] {
                    if (!device->waitForWritten(kUSBInterface, kUSBOut, 1, 20ms)) return Bytes{};
                    return device->takeWritten(kUSBInterface, kUSBOut);
                });
            break;
        }
        case PortKind::WiredBus: {
            auto stream = stream_;
            accessory_.start(std::move(config), [stream](const Bytes &bytes) { stream->send(bytes); });
            break;
        }
    }
}

std::string AccessoryEndToEndTest::carrierUUID() {
    Value ask = Value::dictionary();
    ask.set("requestType", "deviceUUID");
    Value reply = accycarrierd().sendWithReplySync(ask, 10s);
    return reply.get("uuid") ? reply.get("uuid")->stringValue() : std::string();
}

// From accylinkd's line
// "initWithPort:<n> connectionID=<id> port=<Acp2Port-ClientPort portID=0x<hex> …".
std::optional<std::pair<uint32_t, uint64_t>> AccessoryEndToEndTest::connectionAndPort() {
    const std::string text = link_.text();
    const size_t line = text.find("initWithPort:");
    if (line == std::string::npos) return std::nullopt;
    const size_t id = text.find("connectionID=", line);
    const size_t port = text.find("portID=0x", line);
    if (id == std::string::npos || port == std::string::npos) return std::nullopt;
    return std::pair{static_cast<uint32_t>(std::stoul(text.substr(id + 13))), std::stoull(text.substr(port + 9), nullptr, 16)};
}

ipc::Connection &AccessoryEndToEndTest::accylinkd() {
    if (!accylinkd_) accylinkd_ = connect(kLinkService);
    return *accylinkd_;
}

Value AccessoryEndToEndTest::askAccylinkd(const Value &message) { return accylinkd().sendWithReplySync(message, 10s); }

ipc::Connection &AccessoryEndToEndTest::accycarrierd() {
    if (!accycarrierd_) accycarrierd_ = connect(kCarrierService);
    return *accycarrierd_;
}

std::optional<Value> AccessoryEndToEndTest::carrierReply(ipc::Connection &, const Value &request) {
    Value reply = ipc::createReply(request);
    if (reply.isNull()) return std::nullopt;
    reply.set("result", int64_t{0});
    return reply;
}

// accycarrierd toward accylinkd: the port's outgoing bytes go to the
// accessory, every request is kept and answered as carrierReply says.
void AccessoryEndToEndTest::serveAsCarrier() {
    carrierQueue_ = platform::dispatch::Queue::createSerial("com.ovrin.test.accycarrierd");
    carrierListener_ = ipc::Listener::create(kCarrierService, carrierQueue_);
    ASSERT_TRUE(carrierListener_);
    carrierListener_->setEventHandler([this](const ipc::ListenerEvent &e) {
        if (!e.peer) return;
        std::weak_ptr<ipc::Connection> weak = e.peer;
        e.peer->setEventHandler([this, weak](const Value &m) {
            auto peer = weak.lock();
            if (!peer || ipc::isErrorEvent(m)) return;
            const Value *type = m.get("requestType");
            if (type && type->stringValue() == "transmitData")
                if (const Value *data = m.get("data"); data && data->asData()) accessory_.receiveLater(*data->asData());
            {
                std::lock_guard lock(carrierMutex_);
                carrierHeard_.push_back(m);
            }
            if (auto reply = carrierReply(*peer, m)) peer->send(*reply);
        });
        e.peer->activate();
        std::lock_guard lock(carrierMutex_);
        carrierPeers_.push_back(e.peer);
    });
    carrierListener_->activate();
}

size_t AccessoryEndToEndTest::carrierRequests(const std::string &type, const std::function<bool(const Value &)> &pred) {
    std::lock_guard lock(carrierMutex_);
    size_t n = 0;
    for (const auto &m : carrierHeard_)
        if (m.get("requestType") && m.get("requestType")->stringValue() == type && (!pred || pred(m))) ++n;
    return n;
}

void AccessoryEndToEndTest::stopServingAsCarrier() {
    if (!carrierListener_) return;
    carrierListener_->cancel();
    carrierListener_.reset();
    {
        std::lock_guard lock(carrierMutex_);
        for (auto &p : carrierPeers_) p->cancel();
    }
    carrierQueue_->sync([] {});
}

void AccessoryEndToEndTest::expectCleanStop(LoggedProcess &daemon) {
    daemon.process.signal(SIGTERM);
    auto status = daemon.process.wait(10s);
    ASSERT_TRUE(status) << daemon.name;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << daemon.name << " status " << *status;
}

void AccessoryEndToEndTest::quit() {
    accessory_.stopReading();
    if (portKind_ == PortKind::ClientPort) {
        app_.quit();
    }
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it)
        if (it->second) expectCleanStop(*it->first);
    for (LoggedProcess *d : {&link_, &carrier_, &registry_})
        if (d->process.pid() > 0) expectCleanStop(*d);
}

}  // namespace corvel::testing
