// The screen-reader feature through a control session that admits every
// message, against a scripted accessory client service: what is forwarded,
// what the accessory hears back, and a service that does not answer.

#include "accessory/features/narrio.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "accessory/features/tests/periphery_test_support.h"
#include "platform/accessibility/screen_reader_settings.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::Value;
using platform::accessibility::NarrioSettings;
using testing::deliver;
using testing::msg;
using testing::TestIdentityConnection;
using testing::TestIdentityPort;

// The reader's accessory support: records each request's name and
// dictionary, and answers those that wait unless told to stay silent. The
// handlers keep what they record alive themselves: a cancelled peer may
// still be in its handler, with a one-way request read just before, when
// the service goes at the end of a test.
class ScriptedClientService {
  public:
    struct Request {
        std::string name;
        Value info;
    };

    ScriptedClientService() {
        listener_ = platform::ipc::Listener::create(platform::accessoryfw::kAccessoryClientServiceName, nullptr);
        if (!listener_) return;
        listener_->setEventHandler([state = state_](const platform::ipc::ListenerEvent &e) {
            if (!e.peer) return;
            auto peer = e.peer;
            peer->setEventHandler([state, peer](const Value &m) {
                if (!m.isDictionary()) return;
                const Value *type = m.get("requestType");
                const Value *name = m.get("Narrio");
                const Value *info = m.get("userInfo");
                if (!type || !name || !info || !info->asData()) return;
                auto parsed = platform::plist::parse(*info->asData());
                {
                    std::lock_guard lock(state->mutex);
                    state->requests.push_back({*name->asString(), parsed ? *parsed : Value()});
                }
                if (state->silent) return;
                Value reply = platform::ipc::createReply(m);
                if (!reply.isNull()) peer->send(reply);
            });
            peer->activate();
            std::lock_guard lock(state->mutex);
            if (state->closed)
                peer->cancel();
            else
                state->peers.push_back(peer);
        });
        listener_->activate();
    }
    ~ScriptedClientService() {
        if (listener_) listener_->cancel();
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        for (auto &p : state_->peers) p->cancel();
        state_->peers.clear();
    }
    bool ok() const { return listener_ != nullptr; }

    std::vector<Request> requests() {
        std::lock_guard lock(state_->mutex);
        return state_->requests;
    }
    // Waits until n requests arrived (one-way ones come later than the call).
    bool waitFor(size_t n) {
        return corvel::testing::waitUntil([&] { return requests().size() >= n; });
    }
    void setSilent(bool silent) { state_->silent = silent; }

  private:
    struct State {
        std::mutex mutex;
        std::vector<Request> requests;
        std::vector<std::shared_ptr<platform::ipc::Connection>> peers;
        bool closed = false;
        std::atomic<bool> silent{false};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<platform::ipc::Listener> listener_;
};

class NarrioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(service_.ok());
        ASSERT_TRUE(NarrioSettings::setEnabled(true));
        connection_ = TestIdentityConnection::create(std::make_shared<TestIdentityPort>(), 2, Acp2MsgHandlerTable());
        connection_->admitAll = true;
        connection_->setIdentificationState(5);
    }
    void TearDown() override {
        connection_->tearDown();
        setNarrioForwardReplyTimeout(std::chrono::seconds(2));
    }
    std::vector<std::shared_ptr<Acp2Message>> sentWithID(uint16_t id) {
        std::vector<std::shared_ptr<Acp2Message>> out;
        for (auto &m : connection_->sent())
            if (m->getMsgID() == id) out.push_back(m);
        return out;
    }
    // A parameter's raw bytes, or none.
    static std::optional<Bytes> param(const Acp2Message &m, uint16_t id) {
        for (const Acp2ParamChild &child : m.getParamArray()) {
            auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
            if (!p || (*p)->getGrpParamID() != id) continue;
            uint16_t len = 0;
            int err = 0;
            const uint8_t *b = (*p)->getParamDataAsRaw(&len, &err);
            return b ? Bytes(b, b + len) : Bytes();
        }
        return std::nullopt;
    }
    int64_t action(size_t i) { return service_.requests().at(i).info.get(kNarrioKeyAction)->intValue(); }

    corvel::testing::TempRoot root_;
    ScriptedClientService service_;
    std::shared_ptr<TestIdentityConnection> connection_;
};

TEST_F(NarrioTest, ActionsMapToTheirCodesAndCarryContextOrText) {
    struct Case {
        const char *name;
        std::shared_ptr<Acp2Message> message;
        int64_t code;
        std::optional<std::string> text;
        bool context;
    };
    const Case cases[] = {
        {"choice 0", msg(0x5601, {{0, {0}}}), 4, std::nullopt, true},
        {"choice 2", msg(0x5601, {{0, {2}}}), 24, std::nullopt, true},
        {"offset 3", msg(0x5603, {{0, {3}}}), 9, std::nullopt, false},
        {"forward", msg(0x5602), 16, std::nullopt, false},
        {"forward 0x5609", msg(0x5609), 20, std::nullopt, false},
        {"text", msg(0x5606, {{0, testing::text("hello")}}), 23, std::string("hello"), false},
        {"empty text", msg(0x5606, {{0}}), 23, std::string(""), false},
        {"no text", msg(0x5606), 21, std::nullopt, false},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deliver(*connection_, c.message), 0);
        ASSERT_EQ(service_.requests().size(), ++n);
        const auto r = service_.requests().back();
        EXPECT_EQ(r.name, "Action");
        EXPECT_EQ(r.info.get(kNarrioKeyAction)->intValue(), c.code);
        EXPECT_EQ(r.info.get(kNarrioKeyConnectionID)->uintValue(), connection_->ConnectionID());
        EXPECT_EQ(r.info.get(kNarrioKeyContext) != nullptr, c.context);
        const Value *text = r.info.get(kNarrioKeyText);
        ASSERT_EQ(text != nullptr, c.text.has_value());
        if (text) {
            EXPECT_EQ(*text->asString(), *c.text);
        }
    }
}

TEST_F(NarrioTest, ChoiceOutOfRangeAndAReaderThatIsOffForwardNothing) {
    {
        platform::log::MemorySink sink;
        EXPECT_EQ(deliver(*connection_, msg(0x5601, {{0, {3}}})), -1);
        EXPECT_TRUE(sink.contains("unknown parameter value:3 for parameter ID:0"));
        EXPECT_TRUE(sink.contains("missing required parameter!"));
    }
    ASSERT_TRUE(NarrioSettings::setEnabled(false));
    EXPECT_EQ(deliver(*connection_, msg(0x5602)), -1);
    EXPECT_EQ(deliver(*connection_, msg(0x560E, {{0, {10}}})), -1);
    EXPECT_TRUE(service_.requests().empty());
    // Item updates with the reader off: an empty description says none will come.
    deliver(*connection_, msg(0x560F, {{0}, {3}}));
    auto descriptions = sentWithID(kAcp2MsgNarrioItemDescription);
    ASSERT_EQ(descriptions.size(), 1u);
    EXPECT_EQ(descriptions[0]->getParamCount(), 0);
}

TEST_F(NarrioTest, StartUpdatesSendsEachAskedValueThenOnlyChanges) {
    ASSERT_TRUE(NarrioSettings::setVolume(0.5));
    ASSERT_TRUE(NarrioSettings::setSpeakingRate(1.0));
    EXPECT_EQ(deliver(*connection_, msg(0x560B, {{0}, {1}})), 0);
    auto updates = sentWithID(kAcp2MsgNarrioUpdate);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(param(*updates[0], 0), Bytes{127});
    EXPECT_EQ(param(*updates[1], 1), Bytes{255});
    EXPECT_FALSE(param(*updates[1], 0));
    ASSERT_TRUE(service_.waitFor(1));  // one-way
    EXPECT_EQ(action(0), 27);
    auto narrio = connection_->MsgNarrio();
    EXPECT_EQ(narrio->informationMask(), 3u);

    connection_->clearSent();
    auto response = [](int64_t property, Value value) {
        Value r = Value::dictionary();
        r.set(kNarrioKeyProperty, property);
        r.set(kNarrioKeyValue, std::move(value));
        return r;
    };
    EXPECT_EQ(sendAccessibilityResponseToAccessory(response(kNarrioPropertyVolume, 0.5), connection_), 0);
    EXPECT_TRUE(sentWithID(kAcp2MsgNarrioUpdate).empty());
    EXPECT_EQ(sendAccessibilityResponseToAccessory(response(kNarrioPropertyVolume, 0.2), connection_), 0);
    updates = sentWithID(kAcp2MsgNarrioUpdate);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(param(*updates[0], 0), Bytes{51});
    EXPECT_EQ(updates[0]->getParamCount(), 1);
    // The on/off state was not asked for: a change of it is not sent.
    EXPECT_EQ(sendAccessibilityResponseToAccessory(response(kNarrioPropertyEnabled, false), connection_), 0);
    EXPECT_EQ(sentWithID(kAcp2MsgNarrioUpdate).size(), 1u);
    EXPECT_EQ(deliver(*connection_, msg(0x560D)), 0);
    EXPECT_EQ(narrio->informationMask(), 0u);
}

TEST(NarrioWireValueTest, AFractionOfTheReaderIsHeldToOneByte) {
    const std::pair<double, uint8_t> cases[] = {
        {0.5, 127},
        {1.0, 255},
        {3.0, 255},
        {-1.0, 0},
        {std::numeric_limits<double>::infinity(), 255},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto &[fraction, wire] : cases) EXPECT_EQ(narrioWireValue(fraction), wire) << fraction;
}

TEST_F(NarrioTest, ItemDescriptionsCarryOnlySubscribedPropertiesAndTraitCodes) {
    EXPECT_EQ(deliver(*connection_, msg(0x560F, {{0}, {3}})), 0);
    EXPECT_EQ(connection_->MsgNarrio()->propertyMask(), 0b1001u);
    auto item = [](int64_t property, Value value) {
        Value r = Value::dictionary();
        r.set(kNarrioKeyItemProperty, property);
        r.set(kNarrioKeyValue, std::move(value));
        return r;
    };
    Value::Array traits{Value("button"), Value("selected"), Value("no such trait")};
    EXPECT_EQ(sendAccessibilityResponseToAccessory(item(kNarrioItemTraits, Value(traits)), connection_), 0);
    EXPECT_EQ(sendAccessibilityResponseToAccessory(item(kNarrioItemLabel, "Play"), connection_), 0);
    EXPECT_EQ(sendAccessibilityResponseToAccessory(item(kNarrioItemHint, "not asked for"), connection_), 0);
    EXPECT_EQ(sendAccessibilityResponseToAccessory(item(kNarrioItemTraits, "not a list"), connection_), 0);
    auto descriptions = sentWithID(kAcp2MsgNarrioItemDescription);
    ASSERT_EQ(descriptions.size(), 2u);
    EXPECT_EQ(param(*descriptions[0], 3), (Bytes{0x00, 0x00, 0x00, 0x04}));
    EXPECT_EQ(param(*descriptions[1], 0), testing::text("Play"));
    EXPECT_EQ(sendAccessibilityResponseToAccessory(Value::dictionary(), connection_), -1);
}

TEST_F(NarrioTest, VolumeAndRateChangesTurnOnAndTheAccessoryClaim) {
    EXPECT_EQ(deliver(*connection_, msg(0x560E, {{0, {255}}, {1, {51}}})), 0);
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].name, "SystemPropertyChange");
    EXPECT_EQ(requests[0].info.get(kNarrioKeyProperty)->intValue(), kNarrioPropertyVolume);
    EXPECT_DOUBLE_EQ(requests[0].info.get(kNarrioKeyValue)->realValue(), 1.0);
    EXPECT_EQ(requests[1].info.get(kNarrioKeyProperty)->intValue(), kNarrioPropertyRate);
    EXPECT_DOUBLE_EQ(requests[1].info.get(kNarrioKeyValue)->realValue(), 0.2);

    ASSERT_TRUE(NarrioSettings::setEnabled(false));
    EXPECT_EQ(deliver(*connection_, msg(0x5612)), 0);
    EXPECT_TRUE(NarrioSettings::enabled());
    EXPECT_TRUE(NarrioSettings::enabledThroughAccessory());
    EXPECT_EQ(deliver(*connection_, msg(0x5613)), 0);
    EXPECT_TRUE(NarrioSettings::enabled());  // the reader stays on
    EXPECT_FALSE(NarrioSettings::enabledThroughAccessory());
    // Teardown releases a claim the accessory still holds.
    EXPECT_EQ(deliver(*connection_, msg(0x5612)), 0);
    connection_->tearDown();
    EXPECT_FALSE(NarrioSettings::enabledThroughAccessory());
}

TEST_F(NarrioTest, AServiceThatDoesNotAnswerFailsTheRequestWithinTheTimeOut) {
    service_.setSilent(true);
    setNarrioForwardReplyTimeout(std::chrono::milliseconds(40));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(deliver(*connection_, msg(0x5602)), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The time-out may pass before the request is in.
    ASSERT_TRUE(service_.waitFor(1));
    EXPECT_EQ(service_.requests().size(), 1u);
}

}  // namespace
}  // namespace accessory
