#include "tests/support/accessory_rig.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace corvel::testing {

using accessory::Acp2Message;
using accessory::test::LinkPeer;
using accessory::test::PeerConfig;
using platform::Bytes;
using platform::Value;
namespace auth_testing = platform::accauth::testing;
using namespace std::chrono_literals;

namespace {

bool listening(const char *service) { return socketAccepting(platform::ipc::serviceSocketPath(service)); }

std::shared_ptr<accessory::Acp2Param> findParam(const Acp2Message &m, uint16_t id) {
    for (const auto &child : m.getParamArray())
        if (auto *p = std::get_if<std::shared_ptr<accessory::Acp2Param>>(&child); p && *p && (*p)->getGrpParamID() == id)
            return *p;
    return nullptr;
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

std::shared_ptr<Acp2Message> clientPortDeclaration(const std::string &name, Bytes sent, Bytes received) {
    Bytes heard = messageIDs({0x4E09, 0x4E0A, 0x4E0B, 0x4E0C});
    heard.insert(heard.end(), received.begin(), received.end());
    auto m = Acp2Message::createMsgWithID(0x1D01);
    m->createParamWithIDAndQFString(0, name);
    m->createParamWithIDAndQFString(1, "RA-2");
    m->createParamWithIDAndQFString(2, "Corvel Test");
    m->createParamWithIDAndQFString(3, "RA0002");
    m->createParamWithIDAndQFString(4, "2.1");
    m->createParamWithIDAndQFString(5, "B");
    m->createParamWithIDAndQFData(6, std::move(sent));
    m->createParamWithIDAndQFData(7, std::move(heard));
    m->createParamWithIDAndDataU8(8, 0);
    m->createParamWithIDAndDataU16(9, 100);
    m->createParamWithIDAndQFString(12, "en");
    m->createParamWithIDAndQFString(13, "en");
    auto link = m->allocAndAddGroupWithID(24);
    link->allocAndAddParamIDWithU16Data(0, 1);
    link->allocAndAddParamIDWithQFString(1, "Wireless");
    return m;
}

void AccessoryEndToEndTest::SetUp() {
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
    Value facts = Value::dictionary();
    facts.set("PlenarCapability", true);
    ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"), facts,
                                                     platform::plist::Format::Binary));
    ASSERT_TRUE(auth_testing::installAccessoryAnchor());
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::map<std::string, Value::Dictionary> policy = {
        {ACCYLINKD_PATH, {{"com.ovrin.accycarrierd.transport-client", true}}},
        {ACCYCARRIERD_PATH, {{"com.ovrin.accylinkd.transport", true}}},
        {CLIENT_APP_PATH, {{"com.ovrin.accycarrierd.clientport", true}}},
        {self, {{"com.ovrin.accylinkd.client", true}, {"com.ovrin.accycarrierd.transport-client", true}}}};
    for (auto &[program, entitlements] : extraPolicy())
        for (auto &[key, value] : entitlements) policy[program][key] = value;
    ASSERT_TRUE(writeEntitlementPolicy(root_, policy));

    // A known language for the device-language message.
    const std::map<std::string, std::string> english = {{"LANGUAGE", "en_GB"}};
    carrier_ = LoggedProcess::start(root_, "accycarrierd", ACCYCARRIERD_PATH, english);
    ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accycarrierd.nbx"); }));
    link_ = LoggedProcess::start(root_, "accylinkd", ACCYLINKD_PATH, english);
    ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accylinkd.nbx"); }));
    commands_ = root_.path() + "/app.commands";
    output_ = root_.path() + "/app.out";
    std::ofstream(commands_).flush();
    app_ = ChildProcess::start(CLIENT_APP_PATH, {commands_, output_});
}

void AccessoryEndToEndTest::TearDown() {
    stopPump();
    if (HasFailure()) {
        for (const LoggedProcess *d : {&carrier_, &link_})
            std::cerr << "--- " << d->name << "'s log ---\n" << d->text() << "\n";
        std::cerr << "--- the app's output ---\n" << readFile(output_) << "\n";
    }
    accessory_.reset();
}

void AccessoryEndToEndTest::app(const std::string &line) {
    std::lock_guard lock(commandsMutex_);
    std::ofstream f(commands_, std::ios::app);
    f << line << "\n";
}

std::vector<std::string> AccessoryEndToEndTest::appSaid(const std::string &prefix) const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(output_));
    for (std::string l; std::getline(in, l);)
        if (l.rfind(prefix, 0) == 0) lines.push_back(l.substr(prefix.size()));
    return lines;
}

void AccessoryEndToEndTest::plugAccessory(uint8_t controlVersion,
                                          std::vector<accessory::Acp2PacketSessionInfo_st> moreSessions,
                                          std::vector<uint8_t> linkCommands) {
    app("register " + portUUID_);
    app("watch " + portUUID_);
    PeerConfig config;
    config.sendDetect = false;
    config.sessions = {{1, accessory::kAcp2ServiceTypeControl, controlVersion, false}};
    config.sessions.insert(config.sessions.end(), moreSessions.begin(), moreSessions.end());
    // Link commands exist from link version 2 on.
    if (!linkCommands.empty()) config.version = 2;
    config.commands = std::move(linkCommands);
    accessory_.start(config, [this](const Bytes &bytes) { app("send " + portUUID_ + " " + hex(bytes)); });
    pump_ = std::thread([this] { pumpDeviceBytes(); });
    ASSERT_TRUE(waitUntil([&] { return onAccessory([](LinkPeer &a) { return a.connected(); }); }, 20s));
    ASSERT_TRUE(waitUntil([&] { return link_.logged("Acp2Port-ClientPort link established"); }));
}

// Hands every "transmitData" the app saw to the accessory, in order.
void AccessoryEndToEndTest::pumpDeviceBytes() {
    size_t handed = 0;
    while (!stopPump_) {
        const auto lines = appSaid("data ");
        for (; handed < lines.size(); ++handed) {
            accessory_.receive(unhex(lines[handed]));
        }
        std::this_thread::sleep_for(2ms);  // the app's output is a file: look again
    }
}

void AccessoryEndToEndTest::stopPump() {
    stopPump_ = true;
    if (pump_.joinable()) pump_.join();
}

void AccessoryEndToEndTest::send(const Acp2Message &m) { sendOnSession(1, wire(m)); }

void AccessoryEndToEndTest::sendOnSession(uint8_t session, const Bytes &bytes) { accessory_.send(session, bytes); }

Bytes AccessoryEndToEndTest::receivedOnSession(uint8_t session) {
    return onAccessory([session](LinkPeer &a) { return a.received.count(session) ? a.received[session] : Bytes{}; });
}

std::vector<std::shared_ptr<Acp2Message>> AccessoryEndToEndTest::fromDevice() {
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

std::vector<uint16_t> AccessoryEndToEndTest::deviceIDs() {
    std::vector<uint16_t> out;
    for (auto &m : fromDevice()) out.push_back(m->getMsgID());
    return out;
}

std::shared_ptr<Acp2Message> AccessoryEndToEndTest::awaitFromDevice(uint16_t id, size_t occurrence) {
    std::shared_ptr<Acp2Message> found;
    waitUntil([&] {
        size_t n = 0;
        for (auto &m : fromDevice())
            if (m->getMsgID() == id && ++n == occurrence) found = m;
        return found != nullptr;
    }, 20s);
    return found;
}

void AccessoryEndToEndTest::authenticate(const std::string &certificate, const std::string &signer) {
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

std::string AccessoryEndToEndTest::carrierUUID() {
    auto c = platform::ipc::Connection::createForService("com.ovrin.accycarrierd.nbx", nullptr);
    c->setEventHandler([](const Value &) {});
    c->activate();
    Value ask = Value::dictionary();
    ask.set("requestType", "deviceUUID");
    Value reply = c->sendWithReplySync(ask, 10s);
    c->cancel();
    return reply.get("uuid") ? reply.get("uuid")->stringValue() : std::string();
}

// From accylinkd's line
// "initWithPort:<n> connectionID=<id> port=<Acp2Port-ClientPort portID=0x<hex> …".
std::optional<std::pair<uint32_t, uint64_t>> AccessoryEndToEndTest::connectionAndPort() {
    const std::string text = link_.text();
    const size_t line = text.find("initWithPort:");
    if (line == std::string::npos) return std::nullopt;
    const size_t id = text.find("connectionID=", line);
    const size_t port = text.find("port=<Acp2Port-ClientPort portID=0x", line);
    if (id == std::string::npos || port == std::string::npos) return std::nullopt;
    return std::pair{static_cast<uint32_t>(std::stoul(text.substr(id + 13))), std::stoull(text.substr(port + 35), nullptr, 16)};
}

void AccessoryEndToEndTest::quit() {
    stopPump();
    app("quit");
    auto appStatus = app_.wait(10s);
    EXPECT_TRUE(appStatus && WIFEXITED(*appStatus) && WEXITSTATUS(*appStatus) == 0);
    for (LoggedProcess *d : {&link_, &carrier_}) {
        d->process.signal(SIGTERM);
        auto status = d->process.wait(10s);
        ASSERT_TRUE(status) << d->name;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << d->name << " status " << *status;
    }
}

}  // namespace corvel::testing
