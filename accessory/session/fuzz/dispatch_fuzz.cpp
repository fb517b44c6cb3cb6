// Accessory control messages through a control session with the daemon's
// whole dispatch table, on a connection whose gates let every message
// through (authenticated, identified, everything declared), so every
// handler sees what an accessory can send. Handlers of later message
// families join by their rows; a family whose handlers need more of the
// connection extends the stand-in (identity_test_support.h).
//
// The first byte picks the connection: its control-session version and
// identification state, whether authentication has started, and how the
// rest is read. Raw: the control session's bytes, cut into chunks by the
// second byte. Built: messages to a row of the table, each
//   [row index] [parameter count] { [parameter ID] [length] [bytes] }
// so the handlers see well-formed messages with hostile parameters.
// With bit 0x20 the built bytes are one list request instead (parameter IDs
// taken modulo 10, so the list groups come often), sent after a request
// that is installed: a request the handler refuses must leave it as it was.
// Built messages meet an accessory that declared HID components 0 to 3, so
// the HID rows get past their component check (there is no registry here:
// a started component's device cannot be made).
// In the built form the second byte gives the connection a buffer session
// (bit 0) of the second version (bit 1), which the media library's playlist
// requests ask for.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "accessory/features/telephony.h"
#include "accessory/identity/device_identity.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/msg_handler_table.h"
#include "platform/log/log.h"
#include "tests/support/fuzz_folder.h"

using namespace accessory;

namespace {

// Nothing leaves the process: the device's own identity answers at once.
class QuietIdentity : public Acp2DeviceIdentity {
  public:
    void copyCertificate(uint32_t, Completion completion) override { completion(platform::Bytes(4, 0xCE)); }
    void signChallenge(platform::Bytes, Completion completion) override { completion(platform::Bytes(8, 0x51)); }
};

// The messages of the built form, on the wire.
platform::Bytes buildMessages(const uint8_t *data, size_t size) {
    const auto table = Acp2MsgHandlerTable();
    platform::Bytes out;
    size_t at = 0;
    while (at + 2 <= size) {
        Acp2Message m(table[data[at] % table.size()].msgID);
        const uint8_t count = data[at + 1];
        at += 2;
        for (uint8_t i = 0; i < count && at + 2 <= size; ++i) {
            const uint8_t id = data[at];
            const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
            m.createParamWithIDAndQFData(id == 0xFF ? 241 : id == 0xFE ? 240 : id,
                                         platform::Bytes(data + at + 2, data + at + 2 + length));
            at += 2 + length;
        }
        platform::Bytes bytes(m.getRawMsgLength());
        if (bytes.empty() || m.generateRawMsgBuffer(bytes.data()) != bytes.size()) continue;
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

// A StartListUpdates of the built form's parameters, as parsed from the wire.
std::shared_ptr<Acp2Message> listRequest(const uint8_t *data, size_t size) {
    Acp2Message m(kAcp2MsgStartListUpdates);
    for (size_t at = 0; at + 2 <= size;) {
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        m.createParamWithIDAndQFData(data[at] % 10, platform::Bytes(data + at + 2, data + at + 2 + length));
        at += 2 + length;
    }
    platform::Bytes bytes(m.getRawMsgLength());
    if (bytes.empty() || m.generateRawMsgBuffer(bytes.data()) != bytes.size()) return nullptr;
    auto parsed = std::make_shared<Acp2Message>();
    uint16_t used = 0;
    if (parsed->parseMsgBuffer(0, bytes.data(), static_cast<uint16_t>(bytes.size()), &used) != 0) return nullptr;
    return parsed;
}

void checkRefusedListRequestKeepsTheInstalledOne(testing::TestIdentityConnection &connection, const uint8_t *data,
                                                 size_t size) {
    auto request = listRequest(data, size);
    auto telephony = connection.MsgTelephony();
    if (!request || !telephony) return;
    auto installed = Acp2Message::createMsgWithID(kAcp2MsgStartListUpdates);
    installed->createParamWithID(7);
    auto session = connection.ControlSession();
    connection.onMainQueue([&] {
        if (msgTelephonyStartListUpdates(installed.get(), session.get()) != 0) abort();
        const std::string before = telephony->listUpdateInfo().description();
        const int status = msgTelephonyStartListUpdates(request.get(), session.get());
        const Acp2ListUpdateInfo after = telephony->listUpdateInfo();
        if ((status != 0 || !after.sendListUpdates) && after.description() != before) abort();
    });
}

// HID components 0 to 3 over the accessory protocol, as identification
// would have recorded them.
void declareHIDComponents(testing::TestIdentityConnection &connection) {
    Acp2Message declaration(0x1D01);
    for (uint16_t id = 0; id < 4; ++id) {
        auto group = declaration.allocAndAddGroupWithID(18);
        group->allocAndAddParamIDWithU16Data(0, id);
        group->allocAndAddParamIDWithQFString(1, "keys");
        group->allocAndAddParamIDWithU8Data(2, static_cast<uint8_t>(id));
    }
    platform::Bytes bytes(declaration.getRawMsgLength());
    declaration.generateRawMsgBuffer(bytes.data());
    Acp2Message parsed;
    uint16_t used = 0;
    if (parsed.parseMsgBuffer(0, bytes.data(), static_cast<uint16_t>(bytes.size()), &used) != 0) abort();
    auto info = connection.IdentificationInfo();
    connection.onMainQueue([&] {
        for (const Acp2ParamChild &child : parsed.getParamArray())
            if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child); p && *p && info->processParam(**p) != 0)
                abort();
    });
}

}  // namespace

// Work a message leaves queued (timers, delayed steps) outlives the input,
// which libFuzzer's leak check after each input would take for a leak; the
// sanitizer build's tests find leaks instead.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    corvel::testing::withoutLeakCheck(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool setUp = [] {
        platform::log::setStderrEnabled(false);
        // A root of its own with no accessory authority: certificates never chain.
        setenv("CORVEL_ROOT", "/nonexistent/corvel-dispatch-fuzz", 1);
        setenv("CORVEL_NOTIFYD", "/nonexistent/corvel-notifyd", 1);
        setenv("CORVEL_GLOBALNOTICED", "/nonexistent/globalnoticed", 1);
        Acp2DeviceIdentity::setShared(std::make_shared<QuietIdentity>());
        Acp2AuthenticationController::setFailureTimeout(std::chrono::hours(1));
        return true;
    }();
    (void)setUp;
    if (size < 2 || size > 0x20000) return 0;
    const uint8_t mode = data[0];
    const size_t chunk = data[1] ? data[1] : size;
    data += 2;
    size -= 2;

    auto port = std::make_shared<testing::TestIdentityPort>(mode & 0x80 ? kAcp2PortTypeBluetooth : kAcp2PortTypeUSB);
    auto connection = testing::TestIdentityConnection::create(port, mode & 1 ? 2 : 1, Acp2MsgHandlerTable());
    connection->admitAll = true;
    static const int32_t kStates[] = {kAcp2IdentStateNotStarted, kAcp2IdentStateStarted, kAcp2IdentStateRejected,
                                      kAcp2IdentStateIdentified};
    connection->setIdentificationState(kStates[(mode >> 1) & 3]);
    if (mode & 8) connection->onMainQueue([&] { connection->AuthStatus()->startAuthentication(mode & 16); });

    if ((mode & 0x60) == 0x60) {
        checkRefusedListRequestKeepsTheInstalledOne(*connection, data, size);
    } else if (mode & 0x40) {
        declareHIDComponents(*connection);
        connection->bufferSessionID = chunk & 1 ? 3 : 0;
        connection->bufferSessionVersion = chunk & 2 ? 2 : 1;
        connection->receiveBytes(buildMessages(data, size));
    } else {
        for (size_t at = 0; at < size; at += chunk) {
            const size_t n = std::min(chunk, size - at);
            connection->receiveBytes(platform::Bytes(data + at, data + at + n));
        }
    }
    for (auto &m : connection->sent())
        if (m->getRawMsgLength() == 0) abort();  // everything sent could be encoded
    connection->tearDown();
    return 0;
}
