// Location on a connection whose accessory declared the location messages:
// the start message built from a filter, the sentences split out of 0xFFFB
// and queued (bounded), and the GPRMC status values.

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "accessory/features/location.h"
#include "accessory/identity/identification_components.h"
#include "accessory/identity/tests/identity_test_support.h"

namespace accessory {
namespace {

using testing::TestIdentityConnection;
using testing::TestIdentityPort;
using Bytes = platform::Bytes;

// One parameter as sent: ID and its U32 value when it has data.
using Param = std::pair<uint16_t, std::optional<uint32_t>>;

// Folds each parameter's bytes into one number, most significant first, so data 00 FA reads as
// 250. A parameter with no data stays nullopt, which keeps "sent empty" apart from "sent as 0" in
// the comparisons. Data longer than four bytes would lose its leading bytes.
std::vector<Param> paramsOf(Acp2Message &m) {
    std::vector<Param> out;
    Acp2MsgForEachParam(
        &m,
        [&](Acp2Param *p, uint16_t length, const uint8_t *data, void *) {
            std::optional<uint32_t> v;
            if (length) {
                v = 0;
                for (uint16_t i = 0; i < length; ++i) *v = *v << 8 | data[i];
            }
            out.emplace_back(p->getGrpParamID(), v);
            return 0;
        },
        nullptr);
    return out;
}

// Each test calls connect() itself, as what the accessory declared differs by test and even by
// case. Until then both pointers are null, which is why connect() and TearDown() check connection_
// first.
class LocationTest : public ::testing::Test {
  protected:
    // An identified accessory declaring the location messages (0xFFF0 when
    // asked), with a location component of these sentence flags when given.
    void connect(std::optional<std::vector<uint16_t>> componentFlags, bool receivesStatusValues = true) {
        // A test may connect several times in a loop; the earlier connection is torn down before
        // its port and itself are replaced.
        if (connection_) connection_->tearDown();
        port_ = std::make_shared<TestIdentityPort>(kAcp2PortTypeUSB);
        connection_ = TestIdentityConnection::create(port_, 1, Acp2MsgHandlerTable());
        connection_->admitAll = true;
        connection_->setIdentificationState(kAcp2IdentStateIdentified);
        auto info = connection_->IdentificationInfo();
        ASSERT_EQ(info->createRejectMessage(), 0);
        Acp2Message m(kAcp2MsgIdentificationInfo);
        // Parameter 6 lists what the accessory sends, here the sentences' 0xFFFB, and parameter 7
        // what it takes. Leaving 0xFFF0 out of the latter is all that makes an accessory without
        // status values.
        m.createParamWithIDAndQFData(6, testing::messageIDs({0xFFFB}));
        m.createParamWithIDAndQFData(7, receivesStatusValues ? testing::messageIDs({0xFFFA, 0xFFFC, 0xFFF0})
                                                             : testing::messageIDs({0xFFFA, 0xFFFC}));
        for (const Acp2ParamChild &child : m.getParamArray())
            if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child)) {
                ASSERT_EQ(info->processParam(**p), 0);
            }
        if (componentFlags) {
            Acp2Message carrier(kAcp2MsgIdentificationInfo);
            auto g = carrier.allocAndAddGroupWithID(24);
            g->allocAndAddParamIDWithU16Data(0, 1);
            g->allocAndAddParamIDWithQFString(1, "GPS");
            // A flag is a parameter without data: its presence alone declares the sentence type.
            for (uint16_t f : *componentFlags) g->allocAndAddParamID(f);
            auto parsed = testing::receivedGroup(*g);
            ASSERT_TRUE(parsed);
            auto component = std::make_shared<Acp2LocationInfo>();
            ASSERT_EQ(Acp2FillComponentFromGroup(*component, *parsed), 0);
            ASSERT_EQ(info->addLocationInfo(component), 0);
        }
        // Guards the setup itself: without the declaration the tests below would check a feature
        // that is off.
        ASSERT_TRUE(isLocationFeatureDeclared(connection_));
    }
    void TearDown() override {
        if (connection_) connection_->tearDown();
    }
    // The messages of one ID in the order sent, counted from the creation of the connection.
    // Reading does not clear them, so a size that stays 1 proves that nothing more went out.
    std::vector<std::vector<Param>> sentOf(uint16_t id) {
        std::vector<std::vector<Param>> out;
        for (auto &m : connection_->sent())
            if (m->getMsgID() == id) out.push_back(paramsOf(*m));
        return out;
    }
    // Runs the handler registered for the message's ID on the main queue, as a block that writes
    // to a local. The result is read right after, so onMainQueue() has to return only once the
    // block has run; -1 means it did not.
    int receive(Acp2Message &m) {
        int result = -1;
        connection_->onMainQueue([&] {
            result = connection_->ControlSession()->getMsgHandlerForID(m.getMsgID())(&m,
                                                                                   connection_->ControlSession().get());
        });
        return result;
    }
    // Empties the queue, oldest sentence first. An empty sentence is still a value, so it does not
    // end the loop; only an empty queue does.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (auto s = connection_->MsgLocation()->dequeueNMEASentence()) out.push_back(*s);
        return out;
    }

    std::shared_ptr<TestIdentityPort> port_;
    std::shared_ptr<TestIdentityConnection> connection_;
};

TEST_F(LocationTest, TheStartCarriesTheFilterAsTheAccessoryCanTakeIt) {
    using Flags = std::optional<std::vector<uint16_t>>;
    struct Case {
        const char *what;
        Flags component;
        std::vector<std::string> names;
        int status;
        std::vector<Param> start;
    };
    // Filter names become type parameters in filter order: GPGSV gives 3, GPRMC 2. A component
    // flag is the type plus 16, so {18, 19} covers both, and a covered type also gets its own
    // value under 0x8000 plus the type. Parameter 0 holds the smallest value of the types kept: 83
    // and 250 give 83. With a component, a type it lacks is dropped, as PASCD is under {17};
    // unknown names are dropped too, and a name given twice is sent twice.
    const Case cases[] = {
        {"component with both", Flags{{18, 19}}, {"GPGSV", "GPRMC"}, 0,
         {{0, 83}, {3, {}}, {0x8003, 83}, {2, {}}, {0x8002, 250}}},
        {"no component", std::nullopt, {"GPGSV", "GPRMC"}, 0, {{0, 83}, {3, {}}, {2, {}}}},
        {"no component, heading only", std::nullopt, {"GPHDT"}, 22, {}},
        {"component without the type", Flags{{17}}, {"PASCD", "GPGGA", "nonsense"}, 0,
         {{0, 250}, {1, {}}, {0x8001, 250}}},
        {"twice", Flags{{20}}, {"PASCD", "PASCD"}, 0, {{0, 20}, {4, {}}, {0x8004, 20}, {4, {}}, {0x8004, 20}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        connect(c.component);
        auto location = connection_->MsgLocation();
        location->setNMEAFilterList(c.names);
        EXPECT_EQ(Acp2MsgLocation::startLocationUpdate(connection_), c.status);
        const auto starts = sentOf(kAcp2MsgStartLocationInformation);
        if (c.status != 0) {
            // With no usable type left the start is refused with 22 and no message goes out.
            EXPECT_TRUE(starts.empty());
            continue;
        }
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0], c.start);
        EXPECT_TRUE(location->locationStarted());
        // The same filter again while started sends nothing; a new one restarts.
        location->setNMEAFilterList(c.names);
        // 22 also answers a start that has nothing to change, so the message count below is what
        // shows that nothing was sent.
        EXPECT_EQ(Acp2MsgLocation::startLocationUpdate(connection_), 22);
        EXPECT_EQ(sentOf(kAcp2MsgStartLocationInformation).size(), 1u);
        EXPECT_EQ(Acp2MsgLocation::stopLocationUpdate(connection_), 0);
        EXPECT_EQ(sentOf(kAcp2MsgStopLocationInformation).size(), 1u);
        EXPECT_EQ(Acp2MsgLocation::stopLocationUpdate(connection_), 22);  // not started
    }
}

TEST_F(LocationTest, SentencesAreSplitAtTheirEndsAndOnlyWhileStarted) {
    connect(std::nullopt);
    auto location = connection_->MsgLocation();
    // Parameter 7 holds a well-formed sentence "x" on purpose: if the handler read more than
    // parameter 0, "x" would turn up in the queue.
    auto update = [&](const Bytes &data) {
        Acp2Message m(kAcp2MsgLocationInformation);
        m.createParamWithIDAndQFData(0, data);
        m.createParamWithIDAndQFData(7, Bytes{'x', 0});  // not sentences
        EXPECT_EQ(receive(m), 0);
    };
    auto bytes = [](const std::string &s) { return Bytes(s.begin(), s.end()); };
    // The length 7 takes in the literal's closing 0 byte after six characters. The sentence is
    // thus complete, and only the missing start can explain the empty queue.
    update(bytes(std::string("$GPGGA", 7)));
    EXPECT_TRUE(drain().empty()) << "not started";

    location->setNMEAFilterList({"GPGGA"});
    ASSERT_EQ(Acp2MsgLocation::startLocationUpdate(connection_), 0);
    struct Case {
        Bytes data;
        std::vector<std::string> queued;
    };
    // Too long to be queued, while 2047 characters still are; the cases leave the exact bound
    // between the two open.
    const std::string longOne(3000, 'L');
    // A message whose data does not end in a 0 byte is dropped whole, so "a" is lost along with
    // the unfinished "b". An overlong sentence is dropped alone and its neighbours s1 and s2 stay.
    // Two 0 bytes in a row are two empty sentences.
    const Case cases[] = {
        {Bytes{'a', 0, 'b', 0}, {"a", "b"}},
        {Bytes{'a', 0, 'b'}, {}},  // no final 0 byte
        {Bytes{}, {}},
        {bytes(std::string("s1", 3) + longOne + std::string("\0s2", 4)), {"s1", "s2"}},
        {bytes(std::string(2047, 'M') + std::string(1, '\0')), {std::string(2047, 'M')}},
        {Bytes{0, 0}, {"", ""}},
    };
    for (const Case &c : cases) {
        update(c.data);
        EXPECT_EQ(drain(), c.queued) << c.data.size();
    }
}

TEST_F(LocationTest, TheQueueKeepsTheNewestSentencesUpToItsBound) {
    connect(std::nullopt);
    auto location = connection_->MsgLocation();
    // Ten more than fit, named 0 to n - 1: the oldest ten, "0" to "9", must give way, which leaves
    // "10" in front. Sentences are queued directly, without a start, as enqueueNMEASentence() does
    // not ask for one.
    const size_t n = Acp2MsgLocation::kMaxQueuedSentences + 10;
    for (size_t i = 0; i < n; ++i) location->enqueueNMEASentence(std::to_string(i));
    EXPECT_EQ(location->countNMEASentences(), Acp2MsgLocation::kMaxQueuedSentences);
    auto queued = drain();
    EXPECT_EQ(queued.front(), "10");
    EXPECT_EQ(queued.back(), std::to_string(n - 1));
}

TEST_F(LocationTest, StatusValuesGoOnlyToAnAccessoryThatTakesThemWhileStarted) {
    for (bool declared : {true, false}) {
        SCOPED_TRACE(declared);
        connect(std::nullopt, declared);
        auto location = connection_->MsgLocation();
        // Without the declaration the call answers 0 even before the start, so that check comes
        // ahead of the one for a started feature.
        EXPECT_EQ(location->sendGPRMCDataStatusValues({0, 2}, connection_), declared ? 22 : 0);  // not started
        location->setNMEAFilterList({"GPRMC"});
        ASSERT_EQ(Acp2MsgLocation::startLocationUpdate(connection_), 0);
        // Value 7 is left out without an error; 0 and 2 go out as parameters without data. An
        // undeclared accessory gets the same 0 but no message.
        EXPECT_EQ(location->sendGPRMCDataStatusValues({0, 2, 7}, connection_), 0);
        if (declared)
            EXPECT_EQ(sentOf(kAcp2MsgGPRMCDataStatusValues),
                      (std::vector<std::vector<Param>>{{{0, {}}, {2, {}}}}));
        else
            EXPECT_TRUE(sentOf(kAcp2MsgGPRMCDataStatusValues).empty());
    }
}

}  // namespace
}  // namespace accessory
