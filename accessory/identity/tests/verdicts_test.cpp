// Declarations and their verdicts: the exact IdentificationRejected
// parameters and "iapreject:" text for a table of declarations.

#include <gtest/gtest.h>

#include <functional>

#include "accessory/identity/tests/identity_test_support.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using testing::goodDeclaration;
using testing::messageIDs;
using testing::TestIdentityConnection;
using testing::TestIdentityPort;
using platform::Bytes;

struct ParamSeen {
    uint16_t id;
    Bytes data;
    bool operator==(const ParamSeen &) const = default;
};

std::vector<ParamSeen> paramsOf(Acp2Message &m) {
    std::vector<ParamSeen> out;
    for (const Acp2ParamChild &child : m.getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        uint16_t n = 0;
        int err = 0;
        const uint8_t *d = (*p)->getParamDataAsRaw(&n, &err);
        out.push_back({(*p)->getGrpParamID(), d ? Bytes(d, d + n) : Bytes{}});
    }
    return out;
}

// Replaces (or with a null value removes) the top-level parameters of the ID.
std::shared_ptr<Acp2Message> without(std::shared_ptr<Acp2Message> m, uint16_t id) {
    auto out = Acp2Message::createMsgWithID(m->getMsgID());
    Acp2ParamArray kept;
    for (const Acp2ParamChild &child : m->getParamArray()) {
        if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child); p && *p && (*p)->getGrpParamID() == id) continue;
        if (auto *g = std::get_if<std::shared_ptr<Acp2GroupParam>>(&child); g && *g && (*g)->getGroupID() == id) continue;
        kept.push_back(child);
    }
    out->getGroupParams()->setParamArray(std::move(kept));
    return out;
}

class VerdictTest : public ::testing::Test {
  protected:
    void SetUp() override {
        connection_ = TestIdentityConnection::create(std::make_shared<TestIdentityPort>(), 1, Acp2MsgHandlerTable());
        connection_->setIdentificationState(kAcp2IdentStateStarted);
    }
    void TearDown() override { connection_->tearDown(); }

    // The rejection sent for the declaration, or null when it was accepted.
    std::shared_ptr<Acp2Message> verdict(const Acp2Message &declaration) {
        connection_->clearSent();
        connection_->receive(declaration);
        for (auto &m : connection_->sent())
            if (m->getMsgID() == kAcp2MsgIdentificationRejected) return m;
        return nullptr;
    }

    corvel::testing::TempRoot root_;
    platform::log::MemorySink sink_;
    std::shared_ptr<TestIdentityConnection> connection_;
};

const std::string kHead = "iapreject: Identification Rejected Details:\n";
std::string line(const std::string &text) { return "iapreject:  " + text + "\n"; }

TEST_F(VerdictTest, EachDeclarationGetsItsExactRejection) {
    using Edit = std::function<std::shared_ptr<Acp2Message>()>;
    struct Case {
        const char *what;
        Edit declaration;
        std::vector<ParamSeen> params;
        std::string text;
    };
    const Case cases[] = {
        {"no AccName", [] { return without(goodDeclaration(), 0); }, {{0, {}}},
         kHead + line("Param: AccName Reason: RequiredInfoMissing")},
        {"AccName twice",
         [] {
             auto m = goodDeclaration();
             m->createParamWithIDAndQFString(0, "Again");
             return m;
         },
         {{0, {}}}, kHead + line("Param: AccName Reason: RepeatedParam")},
        {"MessagesSentByAccessory of odd length", [] { return goodDeclaration(Bytes{0x4E, 0x09, 0x01}); }, {{6, {}}},
         kHead + line("Param: MessagesSentByAccessory Reason: InvalidLength")},
        {"a message no feature claims, sent", [] { return goodDeclaration(messageIDs({0x4C00})); },
         {{6, {0x4C, 0x00}}}, kHead + line("Param: MessagesSentByAccessory [msgID: 0x4c00 Reason: Unsupported]")},
        {"unclaimed messages both ways, and identification's own",
         [] { return goodDeclaration(messageIDs({0x4C00, 0xAA06}), messageIDs({0x4C01})); },
         {{6, {0x4C, 0x00, 0xAA, 0x06}}, {7, {0x4C, 0x01}}},
         kHead +
             line("Param: MessagesSentByAccessory [msgID: 0x4c00 Reason: Unsupported] [msgID: 0xaa06 Reason: "
                  "Unsupported]") +
             line("Param: MessagesRcvdFromDevice [msgID: 0x4c01 Reason: Unsupported]")},
        {"one of three Bluetooth status messages", [] { return goodDeclaration(messageIDs({0x4E03})); },
         {{6, {}}, {7, {}}},
         kHead + line("Param: MessagesSentByAccessory [msgID: 0x4e05 Reason: RequiredInfoMissing]") +
             line("Param: MessagesRcvdFromDevice [msgID: 0x4e04 Reason: RequiredInfoMissing]")},
        {"Bluetooth status without a Bluetooth transport",
         [] { return goodDeclaration(messageIDs({0x4E03, 0x4E05}), messageIDs({0x4E04})); },
         {{6, {}}, {7, {}}},
         kHead +
             line("Param: MessagesSentByAccessory [msgID: 0x4e03 Reason: NotValidWithoutRequiredTransport] [msgID: "
                  "0x4e05 Reason: NotValidWithoutRequiredTransport]") +
             line("Param: MessagesRcvdFromDevice [msgID: 0x4e04 Reason: NotValidWithoutRequiredTransport]")},
        {"a language twice",
         [] {
             auto m = goodDeclaration();
             m->createParamWithIDAndQFString(13, "en");
             return m;
         },
         {{13, {}}}, kHead + line("Param: SupportedLanguage Reason: DuplicateData")},
        {"a current language not supported",
         [] {
             auto m = without(goodDeclaration(), 12);
             m->createParamWithIDAndQFString(12, "fr");
             return m;
         },
         {{12, {}}}, kHead + line("Param: CurrentLanguage Reason: NotValidWithoutAssociatedData")},
        {"an unknown parameter",
         [] {
             auto m = goodDeclaration();
             m->createParamWithIDAndDataU8(50, 1);
             return m;
         },
         {{50, {}}}, kHead + line("Param: Unknown Reason: Unsupported")},
        {"the reserved parameter",
         [] {
             auto m = goodDeclaration();
             m->createParamWithID(19);
             return m;
         },
         {{19, {}}}, kHead + line("Param: Reserved Reason: Unsupported")},
        {"more current than the port gives",
         [] {
             auto m = without(goodDeclaration(), 9);
             m->createParamWithIDAndDataU16(9, 101);
             return m;
         },
         {{9, {}}}, kHead + line("Param: MaximumCurrentDrawnFromDevice Reason: OutOfRange")},
        {"powered by the device on USB",
         [] {
             auto m = without(goodDeclaration(), 8);
             m->createParamWithIDAndDataU8(8, 1);
             return m;
         },
         {{8, {}}}, kHead + line("Param: PowerSourceType Reason: NotValidOnTransport")},
        {"power during sleep where the port has none",
         [] {
             auto m = goodDeclaration();
             m->createParamWithIDAndDataU8(241, 1);
             return m;
         },
         {{241, {}}}, kHead + line("Param: PowerDuringSleep Reason: Unsupported")},
        {"high-power current without the certificate's grant",
         [] {
             auto m = goodDeclaration();
             m->createParamWithIDAndDataU16(240, 1000);
             return m;
         },
         {{240, {}}}, kHead + line("Param: MaximumCurrentDrawnInUHPM Reason: Unsupported")},
        {"no transport component for the port", [] { return without(goodDeclaration(), 15); }, {{15, {}}},
         kHead + line("Param: USBDeviceTransportComponent ID: 0xffff Reason: RequiredInfoMissing")},
        {"sample rates without the three required",
         [] {
             auto m = without(goodDeclaration(), 15);
             auto usb = m->allocAndAddGroupWithID(15);
             usb->allocAndAddParamIDWithU16Data(0, 1);
             usb->allocAndAddParamIDWithQFString(1, "USB");
             usb->allocAndAddParamID(2);
             for (uint8_t rate : {0, 3, 8}) usb->allocAndAddParamIDWithU8Data(3, rate);
             return m;
         },
         {{15, {}}}, kHead + line("Param: USBDeviceTransportComponent ID: 0x0001 Reason: RequiredInfoMissing")},
        {"a group that does not parse",
         [] {
             auto m = goodDeclaration();
             m->createParamWithIDAndQFData(18, Bytes{0x00, 0x09, 0x00});
             return m;
         },
         {{18, {}}}, kHead + line("Param: AcpHIDComponent ID: 0xffff Reason: GroupParseError")},
        {"a component sub-parameter that cannot be read",
         [] {
             auto m = goodDeclaration();
             auto hid = m->allocAndAddGroupWithID(18);
             hid->allocAndAddParamIDWithU16Data(0, 7);
             hid->allocAndAddParamIDWithU8Data(1, 0x41);  // a name without its terminating NUL
             return m;
         },
         {{18, {}}}, kHead + line("Param: AcpHIDComponent ID: 0x0007 Reason: ParamParseError")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sink_.clear();
        connection_->setIdentificationState(kAcp2IdentStateStarted);
        auto rejection = verdict(*c.declaration());
        ASSERT_TRUE(rejection);
        EXPECT_EQ(paramsOf(*rejection), c.params);
        // One record, without its last line break.
        EXPECT_TRUE(sink_.contains(c.text.substr(0, c.text.size() - 1))) << "expected:\n" << c.text;
        EXPECT_EQ(connection_->identificationState(), kAcp2IdentStateRejected);
        EXPECT_FALSE(connection_->AuthStatus()->authState());
    }
}

// A group that cannot be read has no component, so it is refused with no
// component ID; one whose sub-parameter fails, in a kind without IDs, with 0xFFFF.
TEST_F(VerdictTest, AnUnreadableGroupIsRefusedWithNoComponentID) {
    auto info = std::make_shared<Acp2IdentificationInfo>(connection_);
    ASSERT_EQ(info->createRejectMessage(), 0);
    auto m = Acp2Message::createMsgWithID(kAcp2MsgIdentificationInfo);
    m->createParamWithIDAndQFData(18, Bytes{0x00, 0x09, 0x00});
    auto vehicle = m->allocAndAddGroupWithID(20);
    vehicle->allocAndAddParamIDWithU16Data(0, 1);
    vehicle->allocAndAddParamIDWithU8Data(1, 0x41);  // a name without its terminating NUL
    Bytes raw(m->getRawMsgLength());
    m->generateRawMsgBuffer(raw.data());
    Acp2Message parsed;
    uint16_t used = 0;
    ASSERT_EQ(parsed.parseMsgBuffer(0, raw.data(), static_cast<uint16_t>(raw.size()), &used), 0);
    for (const auto &child : parsed.getParamArray()) {
        if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child); p && *p) {
            EXPECT_NE(info->processParam(**p), 0);
        }
    }
    using Refused = Acp2IdentificationInfo::RejectedGroup;
    EXPECT_EQ(info->rejectedGroups(), (std::vector<Refused>{{18, std::nullopt, kAcp2RejectGroupParseError},
                                                            {20, uint16_t{0xFFFF}, kAcp2RejectParamParseError}}));
}

TEST_F(VerdictTest, ARejectedAccessoryIsJudgedOnItsNextDeclarationAlone) {
    ASSERT_TRUE(verdict(*goodDeclaration(messageIDs({0x4C00}))));
    EXPECT_EQ(connection_->identificationState(), kAcp2IdentStateRejected);
    // The second declaration does not carry the first one's messages or language.
    EXPECT_FALSE(verdict(*goodDeclaration(messageIDs({0x4E01}), messageIDs({0x4E09}))));
    EXPECT_EQ(connection_->identificationState(), kAcp2IdentStateIdentified);
    auto info = connection_->IdentificationInfo();
    EXPECT_EQ(info->messagesSentByAccessorySet(), (std::set<uint16_t>{0x4E01}));
    const auto ids = connection_->sentIDs();
    EXPECT_NE(std::find(ids.begin(), ids.end(), kAcp2MsgIdentificationAccepted), ids.end());

    // Identified, a declaration is ignored.
    EXPECT_FALSE(verdict(*goodDeclaration(messageIDs({0x4C00}))));
    EXPECT_TRUE(connection_->sent().empty());
    EXPECT_EQ(connection_->identificationState(), kAcp2IdentStateIdentified);
}

TEST_F(VerdictTest, OutOfRangeEnumerationsAloneDoNotRefuse) {
    auto m = without(goodDeclaration(), 8);
    m->createParamWithIDAndDataU8(8, 5);
    EXPECT_FALSE(verdict(*m));
    EXPECT_EQ(connection_->IdentificationInfo()->powerSourceType(), 0);
    EXPECT_EQ(connection_->identificationState(), kAcp2IdentStateIdentified);
}

TEST_F(VerdictTest, DeclarationsOutsideStartedOrRejectedAreIgnored) {
    for (int32_t state : {kAcp2IdentStateNotStarted, kAcp2IdentStateDeclared, kAcp2IdentStateWithdrawn}) {
        connection_->setIdentificationState(state);
        EXPECT_FALSE(verdict(*goodDeclaration()));
        EXPECT_TRUE(connection_->sent().empty()) << state;
        EXPECT_EQ(connection_->identificationState(), state);
    }
}

}  // namespace
}  // namespace accessory
