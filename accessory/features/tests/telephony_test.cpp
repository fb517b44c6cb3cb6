// The telephony feature through a control session whose gates admit every
// message: subscriptions recorded, call-control requests checked, list
// requests answered "unavailable", and nothing left behind at teardown.

#include "accessory/features/telephony.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/msg_handler_table.h"
#include "platform/contacts/favorites.h"
#include "platform/log/log.h"
#include "platform/notify/center.h"
#include "platform/paths/paths.h"
#include "platform/telephony/notification_center.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using testing::TestIdentityConnection;
using testing::TestIdentityPort;

// A parameter of a test message: its ID and raw data (none when empty).
struct P {
    uint16_t id;
    Bytes data = {};
};

std::shared_ptr<Acp2Message> msg(uint16_t id, std::initializer_list<P> params = {}) {
    auto m = Acp2Message::createMsgWithID(id);
    for (const P &p : params) {
        if (p.data.empty())
            m->createParamWithID(p.id);
        else
            m->createParamWithIDAndDataRaw(p.id, p.data.data(), static_cast<uint16_t>(p.data.size()));
    }
    return m;
}

Bytes text(const std::string &s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// The bytes of a group of none-typed children, as a group parameter carries them.
Bytes children(std::initializer_list<uint16_t> ids) {
    Bytes b;
    for (uint16_t id : ids) b.insert(b.end(), {0x00, 0x04, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
    return b;
}

// A group parameter: empty groups travel as a parameter without data.
std::shared_ptr<Acp2Message> withGroup(std::shared_ptr<Acp2Message> m, uint16_t id, Bytes body) {
    if (body.empty())
        m->createParamWithID(id);
    else
        m->createParamWithIDAndQFData(id, std::move(body));
    return m;
}

class TelephonyTest : public ::testing::Test {
  protected:
    void SetUp() override { start(true); }
    void TearDown() override { connection_->tearDown(); }

    void start(bool cellular) {
        if (connection_) connection_->tearDown();
        platform::Value facts = platform::Value::dictionary();
        facts.set("cellular-data", cellular);
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
        ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"), facts,
                                                         platform::plist::Format::Binary));
        connection_ = TestIdentityConnection::create(std::make_shared<TestIdentityPort>(), 2, Acp2MsgHandlerTable());
        connection_->admitAll = true;
        connection_->setIdentificationState(5);
    }

    // Runs the table's handler for the message on the delivery thread.
    int deliver(const std::shared_ptr<Acp2Message> &m) {
        auto handler = connection_->ControlSession()->getMsgHandlerForID(m->getMsgID());
        EXPECT_NE(handler, nullptr);
        // Through the wire and back, as the accessory's bytes arrive.
        Bytes wire(m->getRawMsgLength());
        m->generateRawMsgBuffer(wire.data());
        auto parsed = std::make_shared<Acp2Message>();
        uint16_t used = 0;
        EXPECT_EQ(parsed->parseMsgBuffer(0, wire.data(), static_cast<uint16_t>(wire.size()), &used), 0);
        int status = 0;
        connection_->onMainQueue([&] { status = handler(parsed.get(), connection_->ControlSession().get()); });
        return status;
    }
    std::shared_ptr<Acp2MsgTelephony> telephony() { return connection_->MsgTelephony(); }
    // Everything queued on the telephony queue so far has run (twice: list
    // work queues its unavailable message behind itself).
    void drain() {
        for (int i = 0; i < 3; ++i) telephony()->telephonyQ()->sync([] {});
    }
    std::vector<std::shared_ptr<Acp2Message>> listUpdates() {
        drain();
        std::vector<std::shared_ptr<Acp2Message>> out;
        for (auto &m : connection_->sent())
            if (m->getMsgID() == kAcp2MsgListUpdate) out.push_back(m);
        return out;
    }

    corvel::testing::TempRoot root_;
    platform::log::MemorySink log_;
    std::shared_ptr<TestIdentityConnection> connection_;
};

// The one parameter of a ListUpdate: its ID and Bool value.
std::pair<uint16_t, bool> onlyParam(Acp2Message &m) {
    EXPECT_EQ(m.getParamArray().size(), 1u);
    auto p = std::get<std::shared_ptr<Acp2Param>>(m.getParamArray().front());
    int err = 0;
    const bool v = p->getParamDataAsBool(&err);
    EXPECT_EQ(err, 0);
    return {p->getGrpParamID(), v};
}

// --- Call-state and communications subscriptions ---

TEST_F(TelephonyTest, CallStateStartRecordsTheAskedFieldsAndFallsBackToTheLegacyFormat) {
    struct Case {
        const char *name;
        std::shared_ptr<Acp2Message> message;
        int status;
        std::function<bool(const Acp2CallStateInfo &)> expect;
        std::vector<const char *> logs;
    };
    const Case cases[] = {
        {"no parameters", msg(0x4154), 0,
         [](auto &i) { return i.sendCallStateUpdates && i.useLegacySpec && !i.sendvCards; },
         {"Falling back to legacy telephony spec"}},
        {"only vCards", msg(0x4154, {{5}}), 0,
         [](auto &i) { return i.useLegacySpec && i.sendvCards; },
         {"Falling back to legacy telephony spec", "vCards deprecated - honoring legacy request"}},
        {"address book and an unknown ID", msg(0x4154, {{6}, {13}}), 0,
         [](auto &i) { return !i.useLegacySpec && i.sendAddressBookID && !i.sendLabel; },
         {"Unknown Param ID: 13 for Msg ID: 0x4154 - ignoring param"}},
        {"every flag", msg(0x4154, {{0}, {6}, {7}, {8}, {9}, {10}, {11}, {12}}), 0,
         [](auto &i) {
             return !i.useLegacySpec && i.sendAddressBookID && i.sendLabel && i.sendService && i.sendIsConferenced &&
                    i.sendDisconnectReason && i.sendStartTimestamp;
         },
         {"<sendCallStateUpdates: 1; useLegacySpec: 0; sendvCards: 0; sendAddressBookID: 1; sendLabel: 1; "
          "sendService: 1>"}},
        {"a parse error keeps earlier flags", msg(0x4154, {{6}, {7, {1}}, {8}}), 96,
         [](auto &i) { return i.sendCallStateUpdates && i.sendAddressBookID && !i.sendLabel && !i.sendService; },
         {"Param ID: 7 parse error for Msg ID: 0x4154 - ignoring message"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        EXPECT_EQ(deliver(c.message), c.status);
        EXPECT_TRUE(c.expect(telephony()->callStateInfo())) << telephony()->callStateInfo().description();
        for (const char *line : c.logs) EXPECT_TRUE(log_.contains(line)) << line;
    }
    // A second start replaces the first as a whole.
    deliver(msg(0x4154, {{7}}));
    EXPECT_FALSE(telephony()->callStateInfo().sendAddressBookID);
    EXPECT_TRUE(connection_->sent().empty());
}

TEST_F(TelephonyTest, StopsResetTheirSubscriptionAndWarnWhenNeverStarted) {
    for (auto [start, stop, never] :
         {std::tuple{0x4154, 0x4156, "Received stop call state updates message when never started"},
          std::tuple{0x4157, 0x4159, "Received stop telephony updates message when never started"},
          std::tuple{0x4170, 0x4172, "Received stop list updates message when never started"}}) {
        SCOPED_TRACE(stop);
        log_.clear();
        EXPECT_EQ(deliver(msg(start, {{start == 0x4170 ? uint16_t(7) : uint16_t(2)}})), 0);
        EXPECT_EQ(deliver(msg(stop)), 0);
        EXPECT_FALSE(log_.contains(never));
        EXPECT_EQ(deliver(msg(stop)), 0);
        EXPECT_TRUE(log_.contains(never));
    }
    EXPECT_FALSE(telephony()->callStateInfo().sendCallStateUpdates);
    EXPECT_FALSE(telephony()->telephonyInfo().sendTelephonyUpdates);
    EXPECT_FALSE(telephony()->listUpdateInfo().sendListUpdates);
}

TEST_F(TelephonyTest, CommunicationsStartFollowsTheDevicesCellularData) {
    for (bool cellular : {false, true}) {
        SCOPED_TRACE(cellular);
        start(cellular);
        log_.clear();
        EXPECT_EQ(deliver(msg(0x4157, {{0}, {1}, {2}, {4}, {17}})), 0);
        auto info = telephony()->telephonyInfo();
        EXPECT_TRUE(info.sendTelephonyUpdates);
        EXPECT_TRUE(info.sendAirplaneModeStatus);
        EXPECT_TRUE(info.sendHoldAvailable);
        EXPECT_EQ(info.sendSignalStrength, cellular);
        EXPECT_EQ(info.sendRegistrationStatus, cellular);
        EXPECT_EQ(info.sendCarrierName, cellular);
        EXPECT_EQ(info.signalStrength, 6);
        EXPECT_EQ(log_.count("Non-cellular device - ignoring Param ID"), cellular ? 0u : 3u);
        EXPECT_EQ(log_.contains("Non-cellular device - ignoring Param ID: 4 for Msg ID: 0x4157"), !cellular);
    }
}

TEST_F(TelephonyTest, CommunicationsStartWithUnknownOrBrokenParameters) {
    EXPECT_EQ(deliver(msg(0x4157, {{20}})), 0);
    EXPECT_FALSE(telephony()->telephonyInfo().sendTelephonyUpdates);
    EXPECT_TRUE(log_.contains("Received start telephony updates message with no valid parameters"));
    EXPECT_TRUE(log_.contains("Unknown Param ID: 20 for Msg ID: 0x4157 - ignoring param"));

    EXPECT_EQ(deliver(msg(0x4157, {{3}, {9, {1, 2}}, {10}})), 96);
    auto info = telephony()->telephonyInfo();
    EXPECT_TRUE(info.sendTelephonyUpdates && info.sendTTYStatus);
    EXPECT_FALSE(info.sendMuteStatus || info.sendCurrentCallCount);
    EXPECT_TRUE(log_.contains("Param ID: 9 parse error for Msg ID: 0x4157 - ignoring message"));
}

// --- Call control ---

TEST_F(TelephonyTest, CallControlChecksAnswerWithTheirStatusAndFaultAndSendNothing) {
    struct Case {
        const char *name;
        std::shared_ptr<Acp2Message> message;
        int status;
        const char *log;  // expected in the log, or null
    };
    const Bytes number = text("5550100"), empty = text("");
    const Case cases[] = {
        {"initiate without parameters", msg(0x415A), -2, "Invalid call type: 3 - ignoring message"},
        {"initiate with type 5", msg(0x415A, {{0, {5}}}), -2, "Invalid call type: 5 - ignoring message"},
        {"destination with empty ID", msg(0x415A, {{0, {0}}, {1, empty}, {2, {1}}}), -2,
         "Call type is destination with invalid destination ID: <present, 0 bytes> or service type: 1"},
        {"destination with service 4", msg(0x415A, {{0, {0}}, {1, number}, {2, {4}}}), -2,
         "Call type is destination with invalid destination ID: <present, 7 bytes> or service type: 4"},
        {"destination without service", msg(0x415A, {{0, {0}}, {1, number}}), -2, "or service type: 0"},
        {"destination with service 3 and a contact", msg(0x415A, {{0, {0}}, {1, number}, {2, {3}}, {3, text("ContactK9")}}),
         0, nullptr},
        {"type 2 with a service of 0", msg(0x415A, {{0, {2}}, {2, {0}}}), -2,
         "Call type is not destination with destination ID: <absent>, service type: 0, addressBookID: <absent>"},
        {"type 1 with a contact", msg(0x415A, {{0, {1}}, {3, text("ContactK9")}}), -2, "addressBookID: <present, 9 bytes>"},
        {"type 1 alone", msg(0x415A, {{0, {1}}}), 0, nullptr},
        {"the last type counts", msg(0x415A, {{0, {7}}, {0, {1}}}), 0, nullptr},
        {"call type in two bytes", msg(0x415A, {{0, {0, 1}}}), 96,
         "Param ID: 0 parse error for Msg ID: 0x415A - ignoring message"},
        {"accept without action", msg(0x415B), 0,
         "AcceptCall message with no acceptAction parameter - falling back to Accept/HoldAndAccept"},
        {"accept with action 2", msg(0x415B, {{0, {2}}, {1, text("x")}}), 0, "falling back to Accept/HoldAndAccept"},
        {"accept with action 1", msg(0x415B, {{0, {1}}}), 0, nullptr},
        {"accept with action 3", msg(0x415B, {{0, {3}}}), -2, "Invalid acceptAction: 3 - ignoring message"},
        {"end without action", msg(0x415C), 0,
         "EndCall message with no endAction parameter - falling back to End/Decline"},
        {"end with action 7", msg(0x415C, {{0, {7}}}), -2, "Invalid endAction: 7 - ignoring message"},
        {"end with action 0 and an unknown ID", msg(0x415C, {{0, {0}}, {9}}), 0,
         "Unknown Param ID: 9 for Msg ID: 0x415C - ignoring param"},
        {"swap", msg(0x415D, {{3}}), 0, nullptr},
        {"merge", msg(0x415E), 0, nullptr},
        {"hold with only parameter 1", msg(0x415F, {{1, text("x")}}), -2,
         "Hold status update without holdStatus parameter - ignoring message"},
        {"hold", msg(0x415F, {{0, {1}}}), 0, nullptr},
        {"mute in two bytes", msg(0x4160, {{0, {0, 1}}}), 96,
         "Param ID: 0 parse error for Msg ID: 0x4160 - ignoring message"},
        {"mute without status", msg(0x4160, {{1, {1}}}), -2,
         "Mute status update without muteStatus parameter - ignoring message"},
        {"mute", msg(0x4160, {{0, {0}}}), 0, nullptr},
        {"tone 11", msg(0x4161, {{0, {11}}}), 0, nullptr},
        {"tone 12", msg(0x4161, {{0, {12}}}), -2, "Invalid tone: 12 - ignoring message"},
        {"no tone", msg(0x4161, {{1, text("x")}}), -2, "Send DTMF Tone with no tone param - ignoring message"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        EXPECT_EQ(deliver(c.message), c.status);
        if (c.log) {
            EXPECT_TRUE(log_.contains(c.log)) << c.log;
        }
        EXPECT_FALSE(log_.contains("5550100"));
        EXPECT_FALSE(log_.contains("ContactK9"));
    }
    EXPECT_TRUE(connection_->sent().empty());
}

TEST_F(TelephonyTest, MissingMessageOrFeatureObjectIsAFault) {
    auto session = connection_->ControlSession();
    EXPECT_EQ(msgTelephonySwapCalls(nullptr, session.get()), -1);
    EXPECT_TRUE(log_.contains("**ERROR** pMsg = NULL"));
    auto m = msg(0x4170, {{7}});
    EXPECT_EQ(msgTelephonyStartListUpdates(m.get(), nullptr), -1);
    EXPECT_TRUE(log_.contains("**ERROR** pMsgTel = NULL"));
    // Each fault names the feature and the handler, whichever helper wrote it.
    EXPECT_TRUE(log_.contains("[Acp2MsgTelephony:msgTelephonySwapCalls:"));
    EXPECT_TRUE(log_.contains("[Acp2MsgTelephony:msgTelephonyStartListUpdates:"));
    log_.clear();
    EXPECT_EQ(deliver(msg(0x4154, {{7, {1}}})), 96);
    EXPECT_TRUE(log_.contains("[Acp2MsgTelephony:msgStartCallStateUpdates:"));
}

// --- List updates ---

TEST_F(TelephonyTest, StartListUpdatesParsesTheRequest) {
    struct Case {
        const char *name;
        std::shared_ptr<Acp2Message> message;
        bool drivlo;
        std::function<bool(const Acp2ListUpdateInfo &)> expect;
        const char *log;
    };
    const Case cases[] = {
        {"favourites count only", msg(0x4170, {{7}}), false,
         [](auto &i) {
             return i.sendListUpdates && i.listCap == 100 && i.favoritesListInfo.sendListCount &&
                    !i.favoritesListInfo.sendList && i.recentsListInfo.listCombine;
         },
         "Non-Drivlo accessory, setting list cap to 100"},
        {"favourites with labels", withGroup(msg(0x4170), 6, children({3, 9})), true,
         [](auto &i) {
             return i.listCap == 12 && i.favoritesListInfo.sendList && i.favoritesListInfo.sendListCount &&
                    i.favoritesListInfo.sendLabel && !i.favoritesListInfo.sendAddressBookID;
         },
         "Unknown Subparam ID: 9 in Param ID: 6 for Msg ID: 0x4170 - ignoring subparam"},
        {"recents fields, maximums and combine",
         withGroup(msg(0x4170, {{3, {0, 25}}, {4, {0}}, {8, {0x01, 0x00}}, {0}}), 1, children({3, 4, 7, 8, 9, 10})),
         false,
         [](auto &i) {
             auto &r = i.recentsListInfo;
             return r.sendList && r.sendLabel && r.sendAddressBookID && r.sendUnixTimestamp && r.sendDuration &&
                    r.sendOccurrences && r.listMax == 25 && !r.listCombine && i.favoritesListInfo.listMax == 256 &&
                    !i.favoritesListInfo.sendList;
         },
         "Unknown Param ID: 0 for Msg ID: 0x4170 - ignoring param"},
        {"an empty recents group", withGroup(msg(0x4170), 1, {}), true,
         [](auto &i) { return i.recentsListInfo.sendList && !i.recentsListInfo.sendLabel; },
         "Drivlo accessory, setting list cap to 12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        connection_->drivloSupported = c.drivlo;
        EXPECT_EQ(deliver(c.message), 0);
        EXPECT_TRUE(c.expect(telephony()->listUpdateInfo())) << telephony()->listUpdateInfo().description();
        EXPECT_TRUE(log_.contains(c.log)) << c.log;
    }
}

TEST_F(TelephonyTest, AFailedOrEmptyStartKeepsTheInstalledRequest) {
    constexpr int kAnyFailure = 1000;
    ASSERT_EQ(deliver(withGroup(msg(0x4170), 6, children({3}))), 0);
    const std::string installed = telephony()->listUpdateInfo().description();
    drain();
    ASSERT_TRUE(telephony()->hasListUpdateObservers());
    const auto childWithData = [] {
        Bytes b = children({3});
        b.insert(b.end(), {0x00, 0x05, 0x00, 0x04, 0x01});  // child 4 holding one byte
        return b;
    }();
    struct Case {
        const char *name;
        std::shared_ptr<Acp2Message> message;
        int status;
        std::vector<const char *> logs;
    };
    const Case cases[] = {
        {"only a maximum", msg(0x4170, {{3, {0, 9}}}), 0,
         {"<WARNING> Missing required params for Msg ID: 0x4170 - ignoring message"}},
        {"a child with data", withGroup(msg(0x4170, {{7}}), 1, childWithData), 96,
         {"Subparam ID: 4 parse error in Param ID: 1 for Msg ID: 0x4170 - ignoring message",
          "Param ID: 1 parse error for Msg ID: 0x4170 - ignoring message",
          "Msg ID: 0x4170 parse error - ignoring message"}},
        {"a maximum in one byte", msg(0x4170, {{2}, {8, {3}}}), 96,
         {"Param ID: 8 parse error for Msg ID: 0x4170 - ignoring message"}},
        {"a group that does not parse", withGroup(msg(0x4170), 6, {0x00, 0x09, 0x00, 0x01}), kAnyFailure,
         {"Param ID: 6 parse error for Msg ID: 0x4170 - ignoring message"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        const int status = deliver(c.message);
        if (c.status == kAnyFailure) {
            EXPECT_NE(status, 0);
        } else {
            EXPECT_EQ(status, c.status);
        }
        for (const char *line : c.logs) EXPECT_TRUE(log_.contains(line)) << line;
        EXPECT_EQ(telephony()->listUpdateInfo().description(), installed);
        EXPECT_TRUE(telephony()->hasListUpdateObservers());
    }
}

TEST_F(TelephonyTest, ListRequestsAreAnsweredUnavailableAndFavouritesChangesSendNothing) {
    auto request = withGroup(withGroup(msg(0x4170), 1, children({3})), 6, children({4}));
    ASSERT_EQ(deliver(request), 0);
    auto updates = listUpdates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(onlyParam(*updates[0]), (std::pair<uint16_t, bool>{0, false}));
    EXPECT_EQ(onlyParam(*updates[1]), (std::pair<uint16_t, bool>{5, false}));
    for (const char *line : {"Drivlo pairing status unknown", "Sending request for Drivlo pairing status...",
                             "Drivlo is not paired with this accessory!", "Sending list updates unavailable...",
                             "Sending ListUpdate message (RecentsAvailable)...",
                             "Sending ListUpdate message (FavoritesAvailable)..."})
        EXPECT_TRUE(log_.contains(line)) << line;
    EXPECT_EQ(telephony()->drivloPairingStatus(), kAcp2DrivloPairingNotPaired);

    // Editing a favourite posts the contacts service's notifications.
    log_.clear();
    platform::contacts::control::postFavoriteEdited();
    EXPECT_EQ(listUpdates().size(), 2u);
    EXPECT_EQ(log_.count("Drivlo not paired - not sending list updates"), 2u);

    // After Stop the observers are gone: nothing is sent or even noticed.
    ASSERT_EQ(deliver(msg(0x4172)), 0);
    drain();
    EXPECT_FALSE(telephony()->hasListUpdateObservers());
    log_.clear();
    platform::contacts::control::postFavoriteEdited();
    EXPECT_EQ(listUpdates().size(), 2u);
    EXPECT_FALSE(log_.contains("Drivlo not paired"));
    EXPECT_EQ(telephony()->drivloPairingStatus(), kAcp2DrivloPairingNotPaired);
}

TEST_F(TelephonyTest, CountsOrFavouritesAloneGetOnlyWhatWasAskedFor) {
    // Counts only: no message at all, and no favourites observers.
    ASSERT_EQ(deliver(msg(0x4170, {{2}, {7}})), 0);
    EXPECT_TRUE(listUpdates().empty());
    EXPECT_FALSE(telephony()->hasListUpdateObservers());
    // Favourites entries and the recents count: one message, parameter 5.
    ASSERT_EQ(deliver(withGroup(msg(0x4170, {{2}}), 6, {})), 0);
    auto updates = listUpdates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(onlyParam(*updates[0]), (std::pair<uint16_t, bool>{5, false}));
}

TEST_F(TelephonyTest, ASecondStartRemovesTheObserversBeforeInstallingAndAddsThemAfter) {
    ASSERT_EQ(deliver(withGroup(msg(0x4170), 6, {})), 0);
    drain();
    ASSERT_TRUE(telephony()->hasListUpdateObservers());
    // The second request asks for recents only: the old observers must be
    // gone and none added for it.
    ASSERT_EQ(deliver(withGroup(msg(0x4170), 1, {})), 0);
    drain();
    EXPECT_FALSE(telephony()->hasListUpdateObservers());
    // A third asks for favourites again; each accepted start asks for the
    // pairing status afresh and answers once more.
    connection_->clearSent();
    ASSERT_EQ(deliver(withGroup(msg(0x4170), 6, {})), 0);
    drain();
    EXPECT_TRUE(telephony()->hasListUpdateObservers());
    EXPECT_EQ(listUpdates().size(), 1u);
    log_.clear();
    platform::contacts::control::postFavoriteEdited();
    drain();
    EXPECT_EQ(log_.count("Drivlo not paired - not sending list updates"), 2u);
}

TEST_F(TelephonyTest, ListOperationsFollowThePairingStatus) {
    ASSERT_EQ(deliver(withGroup(msg(0x4170), 6, {})), 0);
    ASSERT_EQ(listUpdates().size(), 1u);
    auto t = telephony();
    log_.clear();
    // A request already pending sends nothing.
    t->telephonyQ()->sync([&] {
        t->setDrivloPairingStatus(kAcp2DrivloPairingPending);
        t->_sendListUpdateMessageForList(kAcp2TelephonyListFavorites);
    });
    EXPECT_TRUE(log_.contains("Drivlo pairing status unknown"));
    EXPECT_TRUE(log_.contains("Already sent request for Drivlo pairing status - still awaiting response..."));
    EXPECT_EQ(listUpdates().size(), 1u);
    EXPECT_EQ(t->drivloPairingStatus(), kAcp2DrivloPairingPending);
    // A note that is no notification, or one after the request ended.
    t->telephonyQ()->sync([&] { t->_QFNC_sendListUpdateWithNote(nullptr); });
    EXPECT_TRUE(log_.contains("**ERROR** Note is non-QFNotification"));
    ASSERT_EQ(deliver(msg(0x4172)), 0);
    platform::notify::Notification late{platform::contacts::kFavoritesListDidChangeNotification, nullptr, {}, nullptr};
    t->telephonyQ()->sync([&] { t->_QFNC_sendListUpdateWithNote(&late); });
    EXPECT_TRUE(log_.contains("<WARNING> Notified when list updates are not enabled"));
}

TEST_F(TelephonyTest, ASendThatFailsStopsTheFavouritesMessage) {
    // The accessory never said it receives ListUpdate: the session refuses it.
    connection_->admitAll = false;
    auto t = telephony();
    Acp2ListUpdateInfo info;
    info.reset();
    info.sendListUpdates = info.recentsListInfo.sendList = info.favoritesListInfo.sendList = true;
    t->installListUpdateInfo(info, false);
    drain();
    EXPECT_EQ(log_.count("Failed to send ListUpdate message!"), 1u);
    EXPECT_FALSE(log_.contains("FavoritesAvailable"));
    EXPECT_TRUE(listUpdates().empty());
}

// --- Teardown ---

TEST_F(TelephonyTest, AfterShutdownRequestsAreParsedButNotAcceptedAndNothingIsObserved) {
    ASSERT_EQ(deliver(withGroup(msg(0x4170), 6, {})), 0);
    ASSERT_EQ(deliver(msg(0x4157, {{2}})), 0);
    ASSERT_EQ(listUpdates().size(), 1u);
    auto t = telephony();
    auto &telephonyCenter = platform::telephony::NotificationCenter::defaultCenter();
    t->shuttingDown();
    EXPECT_TRUE(t->isShuttingDown());
    EXPECT_FALSE(t->hasListUpdateObservers());
    EXPECT_FALSE(t->listUpdateInfo().sendListUpdates);
    EXPECT_FALSE(t->telephonyInfo().sendTelephonyUpdates);
    EXPECT_EQ(telephonyCenter.defaultQueue(), platform::dispatch::Queue::main());

    log_.clear();
    EXPECT_EQ(deliver(withGroup(msg(0x4170), 6, {})), 0);
    EXPECT_EQ(deliver(msg(0x4157, {{2}})), 0);
    EXPECT_EQ(deliver(msg(0x4154)), -1);
    EXPECT_EQ(deliver(msg(0x415D)), -1);
    EXPECT_EQ(deliver(msg(0x4161, {{0, {3}}})), 0);
    t->telephonyQ()->sync([] {});
    t->telephonyQ()->sync([] {});
    EXPECT_FALSE(t->listUpdateInfo().sendListUpdates);
    EXPECT_FALSE(t->telephonyInfo().sendTelephonyUpdates);
    EXPECT_FALSE(t->callStateInfo().sendCallStateUpdates);
    EXPECT_FALSE(t->hasListUpdateObservers());
    EXPECT_FALSE(log_.contains("Drivlo pairing status unknown"));
    platform::contacts::control::postFavoriteEdited();
    t->telephonyQ()->sync([] {});
    EXPECT_FALSE(log_.contains("Notified when list updates are not enabled"));
    EXPECT_FALSE(log_.contains("Drivlo not paired"));
    EXPECT_EQ(listUpdates().size(), 1u);
}

}  // namespace
}  // namespace accessory
