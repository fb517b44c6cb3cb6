// Digital audio of an accessory declaring the three messages: the rates
// taken from its USB transport component, the conversion of requested
// rates, when 0xDA01 goes out, and the active instance apps reach.

#include <gtest/gtest.h>

#include "accessory/features/digital_audio.h"
#include "accessory/features/tests/accessory_feature_fixture.h"
#include "accessory/identity/ea_manager.h"
#include "accessory/session/accessory_record_keys.h"

namespace accessory {
namespace {

using testing::be;
using testing::paramBytes;
using Bytes = platform::Bytes;

class DigitalAudioTest : public testing::AccessoryFeatureFixture {
  protected:
    // A USB device transport component declaring these rate indexes.
    void declare(std::vector<uint8_t> rates, bool allMessages = true) {
        connect({0xDA00, 0xDA02}, allMessages ? std::initializer_list<uint16_t>{0xDA01} : std::initializer_list<uint16_t>{},
                [&](Acp2Message &m) {
                    auto usb = m.allocAndAddGroupWithID(15);
                    usb->allocAndAddParamIDWithU16Data(0, 1);
                    usb->allocAndAddParamIDWithQFString(1, "USB");
                    usb->allocAndAddParamID(2);
                    for (uint8_t r : rates) usb->allocAndAddParamIDWithU8Data(3, r);
                });
    }
    std::shared_ptr<Acp2MsgDigitalAudio> started(std::vector<uint8_t> rates) {
        declare(std::move(rates));
        EXPECT_EQ(startMsgDigitalAudioIfSupported(connection_), 0);
        EXPECT_EQ(receive(testing::msg(kAcp2MsgStartDigitalAudio)), 0);
        return connection_->MsgDigitalAudio();
    }
};

TEST_F(DigitalAudioTest, TheStartHookTakesTheRatesOfTheUSBComponent) {
    struct Case {
        std::vector<uint8_t> rates;
        bool allMessages;
        int status;
        uint32_t mask;
    } cases[] = {
        {{0, 1, 2, 3, 4, 5, 6, 7, 8}, true, 0, 0x1FF},
        {{6, 7, 8}, true, 0, 0x1C0},
        {{}, true, 0, 0},  // a USB component without rates
        {{6, 7, 8}, false, 46, 0},
    };
    for (const Case &c : cases) {
        declare(c.rates, c.allMessages);
        EXPECT_EQ(startMsgDigitalAudioIfSupported(connection_), c.status);
        EXPECT_EQ(connection_->MsgDigitalAudio()->digAudSampleMask(), c.mask);
    }
    // Without a usable rate the accessory's start is refused.
    declare({});
    EXPECT_EQ(receive(testing::msg(kAcp2MsgStartDigitalAudio)), 19);
    EXPECT_FALSE(connection_->MsgDigitalAudio()->bDigAudIsActive());
}

TEST_F(DigitalAudioTest, RequestedRatesConvertToOnesTheAccessoryTakes) {
    declare({6, 7, 8});
    ASSERT_EQ(startMsgDigitalAudioIfSupported(connection_), 0);
    auto audio = connection_->MsgDigitalAudio();
    EXPECT_EQ(audio->convertToSupportedSampleRate(44100), 0u);  // not active yet
    ASSERT_EQ(receive(testing::msg(kAcp2MsgStartDigitalAudio)), 0);
    const std::pair<uint32_t, uint32_t> cases[] = {
        {44100, 44100}, {22050, 44100}, {24000, 48000}, {16000, 32000}, {8000, 32000},
        {50000, 48000}, {30000, 32000}, {1, 32000},
    };
    for (auto [in, out] : cases) EXPECT_EQ(audio->convertToSupportedSampleRate(in), out) << in;

    // 44100 missing from the accessory's rates converts to 0.
    audio->setDigAudSampleMask(0x140);
    EXPECT_EQ(audio->convertToSupportedSampleRate(44100), 0u);
}

TEST_F(DigitalAudioTest, PropertiesGoOutOnChangeAndTheFirstAlways) {
    auto audio = started({6, 7, 8});
    ASSERT_TRUE(audio->bDigAudIsActive());
    EXPECT_EQ(audio->currentSampleRate(), 44100u);
    EXPECT_TRUE(sentOf(kAcp2MsgDigitalAudioProperties).empty());

    audio->updateVolumeLevel(0);  // equal, but the first change is always sent
    audio->updateVolumeLevel(0);
    audio->updateSampleRate(96000);
    audio->updateSampleRate(22050);  // a known rate the accessory lacks
    audio->updateSampleRate(48000);
    audio->updateSoundCheck(5);
    auto sent = sentOf(kAcp2MsgDigitalAudioProperties);
    ASSERT_EQ(sent.size(), 3u);
    using Params = std::vector<std::pair<uint16_t, Bytes>>;
    EXPECT_EQ(paramBytes(*sent[0]), (Params{{0, {7}}, {1, be(0, 4)}, {2, be(0, 4)}}));
    EXPECT_EQ(paramBytes(*sent[1]), (Params{{0, {8}}, {1, be(0, 4)}, {2, be(0, 4)}}));
    EXPECT_EQ(paramBytes(*sent[2]), (Params{{0, {8}}, {1, be(0, 4)}, {2, be(5, 4)}}));

    ASSERT_EQ(receive(testing::msg(kAcp2MsgStopDigitalAudio)), 0);
    audio->updateVolumeLevel(9);
    EXPECT_EQ(sentOf(kAcp2MsgDigitalAudioProperties).size(), 3u);
    EXPECT_EQ(audio->currentSampleRate(), 0u);
    EXPECT_EQ(audio->newAudioPropertyNotification(), 6);
}

// What digital audio publishes lands in the accessory record's USB audio
// port and reaches apps on the accessory framework's centre.
TEST_F(DigitalAudioTest, StartAndStopReachTheRecordsUSBAudioPortAndTheApps) {
    testing::NotificationRecorder apps("AccessoryPortPropertyChangedNotification", testing::kAppsCentre);
    ASSERT_TRUE(apps.observing());
    declare({6, 7, 8});
    auto &manager = Acp2EAManager::sharedManager();
    manager.attachAccessory(connection_);
    const uint32_t id = connection_->ConnectionID();
    const std::string uid = platform::format("%X", id);
    auto port = [&] {
        const platform::Value record = manager.accessoryDictionaryForConnectionID(id);
        const platform::Value *ports = record.get(AccessoryPortsKey);
        const platform::Value *mine = ports ? ports->get(uid) : nullptr;
        const platform::Value *out = mine ? mine->get(AccessoryPortUSBOut) : nullptr;
        return out ? *out : platform::Value();
    };
    ASSERT_TRUE(port().isDictionary());
    ASSERT_EQ(startMsgDigitalAudioIfSupported(connection_), 0);
    ASSERT_EQ(receive(testing::msg(kAcp2MsgStartDigitalAudio)), 0);
    ASSERT_EQ(receive(testing::msg(kAcp2MsgStopDigitalAudio)), 0);

    // Start: current rate, rates, connected; stop: no rates, not connected.
    const platform::Value::Array none;
    const std::vector<std::pair<const char *, platform::Value>> expected = {
        {PortPropertyCurrentSampleRate, platform::Value(uint64_t{0})},
        {PortPropertySupportedSampleRatesInHz,
         platform::Value(platform::Value::Array{platform::Value(uint64_t{32000}), platform::Value(uint64_t{44100}),
                                                platform::Value(uint64_t{48000})})},
        {PortPropertyIsConnected, platform::Value(uint64_t{1})},
        {PortPropertySupportedSampleRatesInHz, platform::Value(none)},
        {PortPropertyIsConnected, platform::Value(uint64_t{0})},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        auto heard = apps.wait(i + 1);
        ASSERT_TRUE(heard) << i;
        EXPECT_EQ(heard->get(AccessoryUIDKey)->stringValue(), uid) << i;
        EXPECT_EQ(heard->get(AccessoryPortKey)->stringValue(), AccessoryPortUSBOut) << i;
        EXPECT_EQ(heard->get(AccessoryPortPropertyKey)->stringValue(), expected[i].first) << i;
        EXPECT_EQ(*heard->get(AccessoryPortPropertyValueKey), expected[i].second) << i;
    }
    const platform::Value now = port();
    EXPECT_EQ(now.get(PortPropertyIsConnected)->uintValue(), 0u);
    EXPECT_EQ(*now.get(PortPropertySupportedSampleRatesInHz), platform::Value(none));
    EXPECT_EQ(now.get(PortPropertyCurrentSampleRate)->uintValue(), 0u);
    manager.detachAccessory(connection_);
    manager.forgetAccessory(id);
}

TEST_F(DigitalAudioTest, TheActiveInstanceIsTheNewestAndGoesWithItsConnection) {
    auto first = started({6, 7, 8});
    EXPECT_EQ(Acp2MsgDigitalAudio::getActiveDigitalAudioInstance(), first);
    std::weak_ptr<Acp2MsgDigitalAudio> weak = first;
    first.reset();
    connection_->tearDown();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(Acp2MsgDigitalAudio::getActiveDigitalAudioInstance(), nullptr);

    auto second = started({0, 1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(Acp2MsgDigitalAudio::getActiveDigitalAudioInstance(), second);
}

}  // namespace
}  // namespace accessory
