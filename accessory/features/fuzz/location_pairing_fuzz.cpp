// The location and Bluetooth pairing requests, as apps and the accessory
// make them, in any order with hostile values, on one connection whose
// accessory declared both features. Each input is a list of operations
//   [op] [length] [bytes...]
// and after each the state must hold: the sentence queue within its bound,
// every sent message encodable, a start's filter no longer than the names.

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "accessory/features/bt_pairing.h"
#include "accessory/features/location.h"
#include "accessory/identity/identification_components.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/msg_handler_table.h"
#include "platform/log/log.h"
#include "tests/support/fuzz_folder.h"

using namespace accessory;
using platform::Bytes;

namespace {

// Builds a connection that already counts as identified and authenticated, so the operations reach
// the features without a handshake. Without the component the same messages are declared but no
// location information is added, which gives the features a second starting state.
std::shared_ptr<testing::TestIdentityConnection> connect(bool withComponent) {
    auto connection = testing::TestIdentityConnection::create(std::make_shared<testing::TestIdentityPort>(kAcp2PortTypeUSB),
                                                              1, Acp2MsgHandlerTable());
    connection->admitAll = true;
    connection->setIdentificationState(kAcp2IdentStateIdentified);
    connection->AuthStatus()->setCertificateSerial(Bytes{1, 2, 3});
    auto info = connection->IdentificationInfo();
    if (info->createRejectMessage() != 0) abort();
    Acp2Message m(kAcp2MsgIdentificationInfo);
    m.createParamWithIDAndQFData(6, testing::messageIDs({0xFFFB, 0xB102, 0xB103, 0xB105}));
    m.createParamWithIDAndQFData(7, testing::messageIDs({0xFFFA, 0xFFFC, 0xFFF0, 0xB100, 0xB101, 0xB104, 0xB106, 0xB107}));
    // Plain parameters are processed one by one as identification would; a child of another kind
    // in the variant is passed over.
    for (const Acp2ParamChild &child : m.getParamArray())
        if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child)) info->processParam(**p);
    if (withComponent) {
        auto location = std::make_shared<Acp2LocationInfo>();
        auto g = Acp2GroupParam::allocGroupParamID(24);
        g->allocAndAddParamIDWithU16Data(0, 1);
        g->allocAndAddParamIDWithQFString(1, "GPS");
        // These parameters carry no data: their presence alone is the statement.
        for (uint16_t f : {17, 19, 20, 23}) g->allocAndAddParamID(f);
        // The component is filled from a parsed group, not from the one just built, so it takes
        // the form it would have after arriving on the wire. The first 4 bytes are the group's own
        // header: the parser gets the body alone, and its length must leave them out.
        Bytes wire(g->getRawGroupParamLength());
        g->generateRawGroupParamBuffer(wire.data());
        const auto body = static_cast<uint16_t>(wire.size() - 4);
        auto parsed = Acp2GroupParam::createWithGroupIDLen(24, body);
        uint16_t used = 0;
        parsed->parseGroupParams(wire.data() + 4, body, body, &used);
        Acp2FillComponentFromGroup(*location, *parsed);
        info->addLocationInfo(location);
    }
    return connection;
}

// The last two entries are an unknown name and an empty one, so filter lists also hold names to be
// refused. An argument byte is reduced modulo the 9 entries: 10 picks index 1, GPRMC.
const char *const kNames[] = {"GPGGA", "GPRMC", "GPGSV", "PASCD", "PAGCD", "PAACD", "GPHDT", "NOPE", ""};

// A message from the accessory of the bytes: pairs of [parameter ID] [length] [data].
Acp2Message accessoryMessage(uint16_t id, const uint8_t *data, size_t size) {
    // IDs are folded to 0 to 3, so repeated parameters are common, and a length beyond the input
    // is cut to what is left. The bytes 05 03 AA BB give one parameter with ID 1 and the two bytes
    // AA BB, because min(3, 4 - 0 - 2) is 2.
    Acp2Message m(id);
    for (size_t at = 0; at + 2 <= size;) {
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        m.createParamWithIDAndQFData(data[at] % 4, Bytes(data + at + 2, data + at + 2 + length));
        at += 2 + length;
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    corvel::testing::withoutLeakCheck(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Runs once per process, before the first connection is made, so that every input sees the
    // same environment with paths that do not exist.
    static bool setUp = [] {
        platform::log::setStderrEnabled(false);
        setenv("CORVEL_ROOT", "/nonexistent/corvel-location-pairing-fuzz", 1);
        setenv("CORVEL_NOTIFYD", "/nonexistent/corvel-notifyd", 1);
        setenv("CORVEL_GLOBALNOTICED", "/nonexistent/globalnoticed", 1);
        return true;
    }();
    (void)setUp;
    // The first byte is read below without another check, so an empty input has to stop here.
    if (size < 1 || size > 0x10000) return 0;
    auto connection = connect(data[0] & 1);
    auto location = connection->MsgLocation();
    auto pairing = connection->MsgBTPairing();
    if (!location || !pairing) abort();
    auto session = connection->ControlSession();
    // Two counts are kept because two checks need them: names is the length of the latest list and
    // bounds the current filter, mostNames is the longest list so far and bounds start messages
    // still held from earlier operations. With a longest list of 3 a start may have at most 1 + 2
    // * 3 = 7 parameters.
    size_t names = 0, mostNames = 0;
    for (size_t at = 1; at + 2 <= size;) {
        const uint8_t op = data[at];
        // A length that runs past the input is shortened, so arg up to arg + length stays readable
        // in each case below.
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        const uint8_t *arg = data + at + 2;
        at += 2 + length;
        switch (op % 12) {
            case 0: {
                std::vector<std::string> list;
                // Duplicates and refused names are kept in the list; names counts them too, which
                // makes it an upper limit for the filter, not its expected size.
                for (size_t i = 0; i < length; ++i) list.push_back(kNames[arg[i] % std::size(kNames)]);
                names = list.size();
                mostNames = std::max(mostNames, names);
                location->setNMEAFilterList(list);
                break;
            }
            case 1: Acp2MsgLocation::startLocationUpdate(connection); break;
            case 2: Acp2MsgLocation::stopLocationUpdate(connection); break;
            case 3: {
                // Each byte widens to one 32-bit value, so the values stay within 0 to 255.
                std::vector<uint32_t> values(arg, arg + length);
                location->sendGPRMCDataStatusValues(values, connection);
                break;
            }
            case 4: {
                Acp2Message m(kAcp2MsgLocationInformation);
                // The first byte picks parameter 0 or 1 and also stays in the data. An empty
                // operation gives parameter 0 with no data.
                m.createParamWithIDAndQFData(length ? arg[0] % 2 : 0, Bytes(arg, arg + length));
                // The lambda borrows m, which lives until the end of this case, so it relies on
                // onMainQueue having run it by then.
                connection->onMainQueue([&] { msgLocationUpdateNotificationHandler(&m, session.get()); });
                break;
            }
            case 5: (void)location->dequeueNMEASentence(); break;
            case 6:
                // Arguments the operation is too short for read as 0 or false.
                pairing->deviceStartBLEUpdates(length ? arg[0] : 0, length > 1 && arg[1], length > 2 && arg[2]);
                break;
            case 7:
                // & binds tighter than &&, so the bits of the first byte are three separate flags:
                // 5 gives true, false, true for bits 1, 2 and 4.
                pairing->deviceUpdateBTRadio(length && arg[0] & 1, length > 1 ? arg[1] : 0, length && arg[0] & 2,
                                             length && arg[0] & 4);
                break;
            case 8: pairing->devicePairingData(Bytes(arg, arg + length)); break;
            case 9: pairing->deviceUpdatePairInfo(Bytes(arg, arg + length)); break;
            case 10: pairing->deviceStopBLEUpdates(); break;
            case 11: {
                static const uint16_t kIDs[] = {kAcp2MsgAccessoryStateUpdate, kAcp2MsgAccessoryPairingInfo,
                                                kAcp2MsgAccessoryPairingData};
                // The first byte selects the message and the rest become its parameters. An empty
                // operation is a state update without parameters.
                Acp2Message m = accessoryMessage(kIDs[(length ? arg[0] : 0) % 3], arg + (length ? 1 : 0),
                                                 length ? length - 1 : 0);
                connection->onMainQueue([&] {
                    if (m.getMsgID() == kAcp2MsgAccessoryStateUpdate) msgHandlerBTPairingAccessoryStateUpdate(&m, session.get());
                    else if (m.getMsgID() == kAcp2MsgAccessoryPairingInfo)
                        msgHandlerBTPairingAccessoryPairingInfo(&m, session.get());
                    else
                        msgHandlerBTPairingAccessoryPairingData(&m, session.get());
                });
                break;
            }
        }
        // Checked after each operation, so an abort points at the step that broke the rule and not
        // at the end of the list.
        if (location->countNMEASentences() > Acp2MsgLocation::kMaxQueuedSentences) abort();
        if (location->filter().size() > names) abort();
    }
    for (auto &m : connection->sent()) {
        if (m->getRawMsgLength() == 0) abort();
        // A start carries its minimum interval and one type per filter entry, no more.
        if (m->getMsgID() == kAcp2MsgStartLocationInformation && m->getParamArray().size() > 1 + 2 * mostNames) abort();
    }
    connection->tearDown();
    return 0;
}
