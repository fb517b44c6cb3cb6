// Route guidance of an accessory with two navigation display components:
// switching guidance per component, the app dictionaries as 0x5201 and
// 0x5202, the accessory's description for apps, and the binding to one app
// connection.

#include <gtest/gtest.h>

#include <limits>

#include "accessory/features/navigation.h"
#include "accessory/features/tests/accessory_feature_fixture.h"
#include "platform/archive/value_objects.h"

namespace accessory {
namespace {

using platform::Value;
using testing::be;
using testing::msg;
using testing::NotificationRecorder;
using testing::paramBytes;
using Bytes = platform::Bytes;
using Params = std::vector<std::pair<uint16_t, Bytes>>;

Value dict(std::initializer_list<std::pair<uint16_t, Value>> entries) {
    Value d = Value::dictionary();
    for (const auto &[id, v] : entries) d.set(std::to_string(id), v);
    return d;
}
Value numbers(std::initializer_list<int64_t> list) {
    Value::Array a;
    for (int64_t n : list) a.emplace_back(n);
    return Value(std::move(a));
}

TEST(NavigationBuilders, DictionariesBecomeTheirParameters) {
    struct Case {
        const char *what;
        bool guidance;
        Value dict;
        Params params;
    };
    Value mixed = dict({{13, Value(Value::Array{Value(uint64_t{3}), Value("x"), Value(uint64_t{258})})}});
    mixed.set("not a number", uint64_t{1});
    const Case cases[] = {
        {"maneuver list", true, dict({{13, numbers({3, 258})}}), {{13, {0x00, 0x03, 0x01, 0x02}}}},
        {"non-numbers and non-number keys skipped", true, mixed, {{13, {0x00, 0x03, 0x01, 0x02}}}},
        {"empty maneuver list gives nothing", true, dict({{13, Value::array()}}), {}},
        {"a string entry given a number", true, dict({{3, 5}, {4, "Home"}}), {{4, {'H', 'o', 'm', 'e', 0}}}},
        {"state low byte, units low byte", true, dict({{1, 0x102}, {9, 0x10203}}), {{1, {0x02}}, {9, {0x03}}}},
        {"widths", true, dict({{0, 7}, {5, uint64_t{1} << 40}, {7, 9}, {15, true}}),
         {{0, be(7, 2)}, {15, {1}}, {5, be(uint64_t{1} << 40, 8)}, {7, be(9, 4)}}},  // in key order
        {"unknown ID skipped", true, dict({{99, 1}}), {}},
        {"junction angles repeat the ID", false, dict({{10, numbers({-90, 45, 180})}}),
         {{10, be(static_cast<uint16_t>(-90), 2)}, {10, be(45, 2)}, {10, be(180, 2)}}},
        {"maneuver fields", false, dict({{1, 2}, {3, 0x1FF}, {11, -1}}), {{1, be(2, 2)}, {11, {0xFF, 0xFF}}, {3, {0xFF}}}},
        {"reals truncate, held to the 64-bit ends", true, dict({{0, 9.7}, {5, 1e300}, {7, -1e300}}),
         {{0, be(9, 2)}, {5, be(uint64_t{INT64_MAX}, 8)}, {7, be(0, 4)}}},
        {"a real that is not a number counts 0", true, dict({{15, std::numeric_limits<double>::quiet_NaN()}}),
         {{15, {0}}}},
    };
    for (const Case &c : cases) {
        Acp2Message m(c.guidance ? kAcp2MsgRouteGuidanceUpdate : kAcp2MsgRouteGuidanceManeuverUpdate);
        if (c.guidance)
            Acp2BuildRouteGuidanceUpdate(c.dict, m);
        else
            Acp2BuildRouteGuidanceManeuverUpdate(c.dict, m);
        EXPECT_EQ(paramBytes(*testing::throughWire(m)), c.params) << c.what;
    }
}

// As an app sends it: a keyed archive, read with the property-list classes.
TEST(NavigationBuilders, AnArchivedGuidanceDictionaryBuildsItsUpdate) {
    auto archive = platform::archive::archiveValue(dict({{13, numbers({3, 258})}, {3, "Main Street"}}));
    ASSERT_TRUE(archive);
    auto read = platform::archive::unarchiveValue(*archive);
    ASSERT_TRUE(read && read->isDictionary());
    Acp2Message m(kAcp2MsgRouteGuidanceUpdate);
    Acp2BuildRouteGuidanceUpdate(*read, m);
    Bytes street = {'M', 'a', 'i', 'n', ' ', 'S', 't', 'r', 'e', 'e', 't', 0};
    EXPECT_EQ(paramBytes(*testing::throughWire(m)), (Params{{13, {0x00, 0x03, 0x01, 0x02}}, {3, street}}));
}

class NavigationTest : public testing::AccessoryFeatureFixture {
  protected:
    void SetUp() override {
        connect({0x5200, 0x5203}, {0x5201, 0x5202}, [](Acp2Message &m) {
            for (uint16_t id : {1, 2}) {
                auto g = m.allocAndAddGroupWithID(30);
                g->allocAndAddParamIDWithU16Data(0, id);
                g->allocAndAddParamIDWithQFString(1, id == 1 ? "Cluster" : "Head-up");
                for (uint16_t limit = 2; limit <= 6; ++limit) g->allocAndAddParamIDWithU16Data(limit, 10 * id + limit);
            }
        });
        navigation_ = connection_->MsgNavigation();
        ASSERT_TRUE(navigation_);
        ASSERT_TRUE(Acp2IsNavigationFeatureSupported(connection_));
    }
    std::vector<bool> enabled() {
        std::vector<bool> out;
        const Value description = navigation_->create_nbx_representation();
        for (const Value &c : *description.get("components")->asArray())
            out.push_back(c.get("isEnabled")->boolValue());
        return out;
    }
    std::shared_ptr<Acp2MsgNavigation> navigation_;
};

TEST_F(NavigationTest, TheAccessorySwitchesGuidancePerComponent) {
    NotificationRecorder apps(kNavFrameworkShouldPollNotification);
    ASSERT_TRUE(apps.observing());
    EXPECT_EQ(enabled(), (std::vector<bool>{false, false}));
    EXPECT_EQ(receive(msg(kAcp2MsgStartRouteGuidanceUpdates)), 0);
    ASSERT_TRUE(apps.wait(1));
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true}));
    EXPECT_EQ(receive(msg(kAcp2MsgStopRouteGuidanceUpdates, {{0, be(2, 2)}, {0, be(9, 2)}})), 0);
    EXPECT_EQ(enabled(), (std::vector<bool>{true, false}));
    ASSERT_TRUE(apps.wait(2));

    Value d = navigation_->create_nbx_representation();
    EXPECT_EQ(d.get("identifier")->uintValue(), connection_->ConnectionID());
    const Value &second = (*d.get("components")->asArray())[1];
    EXPECT_EQ(second.get("identifier")->uintValue(), 2u);
    EXPECT_EQ(second.get("name")->stringValue(), "Head-up");
    EXPECT_EQ(second.get("maxLength_CurrentRoadName")->uintValue(), 22u);
    EXPECT_EQ(second.get("maxCapacity_GuidanceManeuver")->uintValue(), 26u);
}

TEST_F(NavigationTest, OneAppIsBoundUntilItGoesAndThenTheAccessoryHearsStateZero) {
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    const Value update = dict({{1, 3}});
    EXPECT_FALSE(navigation_->sendNavigationRouteGuidanceUpdateWithDict(update, first));
    EXPECT_TRUE(navigation_->sendNavigationRouteGuidanceUpdateWithDict(update, second));
    EXPECT_TRUE(navigation_->sendNavigationRouteGuidanceManeuverInfoUpdateWithDict(dict({{1, 0}}), second));
    EXPECT_EQ(sentOf(kAcp2MsgRouteGuidanceUpdate).size(), 1u);
    EXPECT_TRUE(sentOf(kAcp2MsgRouteGuidanceManeuverUpdate).empty());

    navigation_->handleNbxConnectionError(second);  // not the bound one: nothing
    EXPECT_EQ(sentOf(kAcp2MsgRouteGuidanceUpdate).size(), 1u);
    navigation_->handleNbxConnectionError(first);
    auto sent = sentOf(kAcp2MsgRouteGuidanceUpdate);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(paramBytes(*sent[1]), (Params{{1, {0}}}));

    EXPECT_FALSE(navigation_->sendNavigationRouteGuidanceUpdateWithDict(update, second));
    EXPECT_TRUE(navigation_->isBoundTo(second));
}

}  // namespace
}  // namespace accessory
