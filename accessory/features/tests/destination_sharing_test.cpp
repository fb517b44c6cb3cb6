// Destination sharing through a control session that admits every message:
// the fixed-point coordinates and their bounds, the parts of a destination
// message, and which status messages reach the apps.

#include "accessory/features/destination_sharing.h"

#include <gtest/gtest.h>

#include <cmath>

#include "accessory/features/tests/periphery_test_support.h"
#include "accessory/session/group_param.h"
#include "platform/base/format.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::Value;
using testing::deliver;
using testing::msg;
using testing::TestIdentityConnection;
using testing::TestIdentityPort;

std::vector<Acp2DestinationStatus> gReported;

class DestinationSharingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gReported.clear();
        Acp2SetDestinationStatusHandler([](const Acp2DestinationStatus &s) { gReported.push_back(s); });
        connection_ = TestIdentityConnection::create(std::make_shared<TestIdentityPort>(), 2, Acp2MsgHandlerTable());
        connection_->admitAll = true;
        connection_->setIdentificationState(5);
    }
    void TearDown() override {
        connection_->tearDown();
        Acp2SetDestinationStatusHandler(nullptr);
    }
    std::shared_ptr<Acp2MsgDestinationSharing> feature() { return connection_->MsgDestinationSharing(); }
    int send(Value parameters) {
        return feature()->sendDesitinationInformationMessageWithParametersIdentifier(parameters, "dest-1");
    }
    std::shared_ptr<Acp2Message> lastSent() {
        auto sent = connection_->sent();
        return sent.empty() ? nullptr : sent.back();
    }
    // The (latitude, longitude) of each coordinate group with the ID, as sent.
    static std::vector<std::pair<int32_t, int32_t>> groups(const Acp2Message &m, uint16_t id) {
        std::vector<std::pair<int32_t, int32_t>> out;
        for (const Acp2ParamChild &child : m.getParamArray()) {
            auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
            if (!p || (*p)->getGrpParamID() != id) continue;
            uint16_t len = 0;
            int err = 0;
            const uint8_t *b = (*p)->getParamDataAsRaw(&len, &err);
            auto g = Acp2GroupParam::createWithGroupIDLen(id, len);
            uint16_t used = 0;
            if (!b || g->parseGroupParams(b, len, len, &used) != 0) continue;
            int32_t v[2] = {0, 0};
            for (const Acp2ParamChild &c : g->getParamArray()) {
                auto *q = std::get_if<std::shared_ptr<Acp2Param>>(&c);
                if (q && (*q)->getGrpParamID() < 2) v[(*q)->getGrpParamID()] = static_cast<int32_t>((*q)->getParamDataAsU32(&err));
            }
            out.emplace_back(v[0], v[1]);
        }
        return out;
    }
    static std::optional<std::string> string(const Acp2Message &m, uint16_t id) {
        for (const Acp2ParamChild &child : m.getParamArray()) {
            auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
            int err = 0;
            if (p && (*p)->getGrpParamID() == id)
                if (const std::string *s = (*p)->getParamDataAsQFString(&err)) return *s;
        }
        return std::nullopt;
    }
    static Value pair(double a, double b) { return Value(Value::Array{Value(a), Value(b)}); }

    corvel::testing::TempRoot root_;
    std::shared_ptr<TestIdentityConnection> connection_;
};

TEST(DestinationCoordinates, FixedPointWithInclusiveBounds) {
    struct Case {
        double degrees, bound;
        std::optional<int32_t> wire;
    };
    const Case cases[] = {
        {37.5, 90, 157286400},   {90.0, 90, 377487360},      {-180.0, 180, -754974720},
        {90.000001, 90, std::nullopt}, {-180.5, 180, std::nullopt}, {std::nan(""), 90, std::nullopt},
        {-0.0000001, 90, 0},     // truncation toward zero
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.degrees);
        EXPECT_EQ(Acp2DestinationFixedPoint(c.degrees, c.bound), c.wire);
    }
}

TEST_F(DestinationSharingTest, ADestinationBeforeTheAccessoryAcceptsOneIsRefused) {
    EXPECT_EQ(send(Value::dictionary()), 1);
    EXPECT_TRUE(connection_->sent().empty());
    EXPECT_EQ(deliver(*connection_, msg(kAcp2MsgStartDestinationInformation)), 0);
    EXPECT_EQ(send(Value::dictionary()), 0);
    EXPECT_EQ(deliver(*connection_, msg(kAcp2MsgStopDestinationInformation)), 0);
    EXPECT_EQ(send(Value::dictionary()), 1);
    EXPECT_EQ(connection_->sent().size(), 1u);
}

TEST_F(DestinationSharingTest, TheMessageHoldsEachValidPartAndDropsTheRest) {
    feature()->setEnabled(true);
    Value d = Value::dictionary();
    d.set("DisplayName", "Harbour");
    d.set("Address", Value(Value::Array{Value("1 Quay"), Value("Port Town")}));
    d.set("CenterCoordinate", pair(37.5, -122.25));
    d.set("EntryPoints", Value(Value::Array{pair(1, 2), pair(91, 0), Value("bad"), pair(-90, 180)}));
    d.set("CoordinateThreshold", uint64_t{25});
    d.set("Locale", "en_GB");
    d.set("Colour", "red");
    platform::log::MemorySink sink;
    ASSERT_EQ(send(d), 0);
    auto m = lastSent();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->getMsgID(), kAcp2MsgDestinationInformation);
    EXPECT_EQ(string(*m, 0), "dest-1");
    EXPECT_EQ(string(*m, 1), "Harbour");
    EXPECT_EQ(string(*m, 3), "1 Quay\nPort Town\n");
    EXPECT_EQ(string(*m, 6), "en_GB");
    EXPECT_EQ(groups(*m, 2), (std::vector<std::pair<int32_t, int32_t>>{{157286400, -512753664}}));
    EXPECT_EQ(groups(*m, 4),
              (std::vector<std::pair<int32_t, int32_t>>{{4194304, 8388608}, {-377487360, 754974720}}));
    EXPECT_TRUE(sink.contains("Error parsing latitude, got: 91.000000"));
    EXPECT_TRUE(sink.contains("Unhandled destination parameter key: Colour"));

    // Over the bounds: a centre out of range and too many lines or points.
    Value over = Value::dictionary();
    over.set("CenterCoordinate", pair(90.000001, 0));
    Value::Array lines(65, Value("l")), points(65, pair(0, 0));
    over.set("Address", Value(lines));
    over.set("EntryPoints", Value(points));
    ASSERT_EQ(send(over), 0);
    m = lastSent();
    EXPECT_EQ(m->getParamCount(), 1);  // the identifier alone
    EXPECT_TRUE(sink.contains("too many lines: 65"));
    EXPECT_TRUE(sink.contains("too many objects: 65"));
}

TEST_F(DestinationSharingTest, AThresholdGivenAsARealIsSentHeldToItsRange) {
    feature()->setEnabled(true);
    struct Case {
        Value threshold;
        std::optional<uint32_t> wire;
    };
    const Case cases[] = {
        {Value(uint64_t{25}), 25u},   {Value(150.75), 150u},        {Value(-3.5), 0u},
        {Value(1e12), 0xFFFFFFFFu},   {Value(std::nan("")), 0u},    {Value("far"), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(platform::format("%@", c.threshold));
        Value d = Value::dictionary();
        d.set("CoordinateThreshold", c.threshold);
        ASSERT_EQ(send(d), 0);
        auto m = lastSent();
        ASSERT_TRUE(m);
        std::optional<uint32_t> sent;
        for (const Acp2ParamChild &child : m->getParamArray()) {
            auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
            int err = 0;
            if (p && (*p)->getGrpParamID() == 5) sent = (*p)->getParamDataAsU32(&err);
        }
        EXPECT_EQ(sent, c.wire);
    }
}

TEST_F(DestinationSharingTest, OnlyAValidStatusReachesTheApps) {
    auto none = [](std::initializer_list<uint16_t> ids) {
        Bytes b;
        for (uint16_t id : ids) b.insert(b.end(), {0x00, 0x04, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
        return b;
    };
    struct Case {
        const char *name;
        std::shared_ptr<Acp2Message> message;
        int status;
        bool reported, succeeded;
        std::vector<std::string> used;
    };
    const Case cases[] = {
        {"success with an address", msg(0x10DD, {{0, testing::text("d")}, {2, none({3})}}), 0, true, true, {"Address"}},
        {"success with three parts", msg(0x10DD, {{0, testing::text("d")}, {2, none({2, 4, 3})}}), 0, true, true,
         {"CenterCoordinate", "EntryPoints", "Address"}},
        {"failure", msg(0x10DD, {{0, testing::text("d")}, {1}}), 0, true, false, {}},
        {"failure and success", msg(0x10DD, {{0, testing::text("d")}, {1}, {2, none({3})}}), 0, false, false, {}},
        {"an empty success group", msg(0x10DD, {{0, testing::text("d")}, {2}}), 1, false, false, {}},
        {"neither", msg(0x10DD, {{0, testing::text("d")}}), 1, false, false, {}},
        {"two failures", msg(0x10DD, {{1}, {1}}), 0, false, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gReported.clear();
        EXPECT_EQ(deliver(*connection_, c.message), c.status);
        ASSERT_EQ(gReported.size(), c.reported ? 1u : 0u);
        if (!c.reported) continue;
        EXPECT_EQ(gReported[0].identifier, "d");
        EXPECT_EQ(gReported[0].didSucceed, c.succeeded);
        EXPECT_EQ(gReported[0].parametersUsed, c.used);
    }
}

}  // namespace
}  // namespace accessory
