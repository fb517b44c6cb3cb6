// The camera of an accessory that declared the camera messages: the sends
// gated by the started flag, the groups of 0xCC02 and 0xCC05, the updates
// that reach apps and those that are dropped, and the identification rule.

#include <gtest/gtest.h>

#include "accessory/features/camera.h"
#include "accessory/features/accessory_description.h"
#include "accessory/features/tests/accessory_feature_fixture.h"

namespace accessory {
namespace {

using platform::Value;
using testing::be;
using testing::NotificationRecorder;
using testing::P;
using testing::paramBytes;
using Bytes = platform::Bytes;

const std::initializer_list<uint16_t> kDeviceSends = {0xCC00, 0xCC01, 0xCC02, 0xCC04, 0xCC05, 0xCC06, 0xCC07, 0xCC08};

Value ids(std::initializer_list<uint64_t> list) {
    Value::Array a;
    for (uint64_t id : list) a.emplace_back(id);
    return Value(std::move(a));
}

// The children of a group parameter of a sent message.
std::vector<std::pair<uint16_t, Bytes>> groupChildren(Acp2Message &m, uint16_t id) {
    for (auto &[pid, bytes] : paramBytes(m)) {
        if (pid != id) continue;
        if (bytes.empty()) return {};
        auto group = Acp2GroupParam::createWithGroupIDLen(id, static_cast<uint16_t>(bytes.size()));
        uint16_t used = 0;
        EXPECT_EQ(group->parseGroupParams(bytes.data(), static_cast<uint16_t>(bytes.size()),
                                          static_cast<uint16_t>(bytes.size()), &used),
                  0);
        std::vector<std::pair<uint16_t, Bytes>> out;
        for (const Acp2ParamChild &child : group->getParamArray())
            if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child)) {
                uint16_t length = 0;
                int err = 0;
                const uint8_t *data = (*p)->getParamDataAsRaw(&length, &err);
                out.emplace_back((*p)->getGrpParamID(), data ? Bytes(data, data + length) : Bytes{});
            }
        return out;
    }
    ADD_FAILURE() << "no group " << id;
    return {};
}

class CameraTest : public testing::AccessoryFeatureFixture {
  protected:
    void SetUp() override {
        connect({0xCC03}, kDeviceSends, [](Acp2Message &m) {
            auto format = m.allocAndAddGroupWithID(31);
            format->allocAndAddParamIDWithU16Data(0, 7);
            format->allocAndAddParamIDWithQFString(1, "1080p");
            format->allocAndAddParamIDWithU32Data(2, 1920);
            format->allocAndAddParamIDWithU32Data(3, 1080);
            format->allocAndAddParamIDWithU32Data(4, 8);
            format->allocAndAddParamIDWithU8Data(5, 2);
            format->allocAndAddParamIDWithU32Data(6, 100);
            format->allocAndAddParamIDWithU32Data(7, 3200);
            auto camera = m.allocAndAddGroupWithID(28);
            camera->allocAndAddParamIDWithU16Data(0, 1);
            camera->allocAndAddParamIDWithQFString(1, "Rear");
            camera->allocAndAddParamIDWithU16Data(2, 7);
            camera->allocAndAddParamIDWithU16Data(2, 9);  // no such format
        });
        camera_ = connection_->MsgCamera();
        ASSERT_TRUE(camera_);
    }
    std::shared_ptr<Acp2MsgCamera> camera_;
};

TEST_F(CameraTest, TheComponentsCarryTheirKnownFormats) {
    const Value &list = camera_->cameraComponents();
    ASSERT_TRUE(list.isArray());
    ASSERT_EQ(list.asArray()->size(), 1u);
    const Value &c = (*list.asArray())[0];
    EXPECT_EQ(c.get(kACPCameraIdentifierKey)->uintValue(), 1u);
    EXPECT_EQ(c.get(kACPCameraNameKey)->stringValue(), "Rear");
    const Value *formats = c.get(kACPCameraSupportedImageCaptureFormatsKey);
    ASSERT_TRUE(formats && formats->isArray());
    ASSERT_EQ(formats->asArray()->size(), 1u);
    const Value &f = (*formats->asArray())[0];
    EXPECT_EQ(f.get(kACPCameraFormatHorizontalResolutionKey)->uintValue(), 1920u);
    EXPECT_EQ(f.get(kACPCameraFormatCodecKey)->uintValue(), 2u);
    EXPECT_EQ(f.get(kACPCameraFormatMaximumISOKey)->uintValue(), 3200u);
    EXPECT_FALSE(c.contains(kACPCameraSupportedLivePreviewFormatsKey));

    // Apps hear of the components with the accessory.
    Value description = Value::dictionary();
    Acp2AddFeaturesToAccessoryDescription(connection_, description);
    EXPECT_EQ(*description.get(kACPAccessoryCameraComponentsKey), list);
    EXPECT_FALSE(description.contains(kACPAccessoryVehicleInitialDataKey));
}

TEST_F(CameraTest, OnlyStartCameraLeavesWhileStoppedAndTheStopsStopIt) {
    // Stopped: nothing but the start goes out.
    EXPECT_EQ(camera_->sendStopCamera(ids({1})), 0);
    EXPECT_EQ(camera_->sendCaptureStillImage(ids({1})), 0);
    EXPECT_EQ(camera_->sendStartCamera(Value::array()), 1);
    EXPECT_FALSE(camera_->bCameraStarted());
    EXPECT_TRUE(connection_->sentIDs().empty());

    ASSERT_EQ(camera_->sendStartCamera(ids({1, 2})), 0);
    EXPECT_TRUE(camera_->bCameraStarted());
    auto start = sentOf(kAcp2MsgStartCamera);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(paramBytes(*start[0]), (std::vector<std::pair<uint16_t, Bytes>>{{0, be(1, 2)}, {0, be(2, 2)}}));

    EXPECT_EQ(camera_->sendStopLivePreview(Value::array()), 1);
    ASSERT_EQ(camera_->sendStartLivePreview(ids({1}), 4), 0);
    auto preview = sentOf(kAcp2MsgStartLivePreview);
    ASSERT_EQ(preview.size(), 1u);
    EXPECT_EQ(paramBytes(*preview[0]), (std::vector<std::pair<uint16_t, Bytes>>{{0, be(1, 2)}, {1, be(4, 2)}}));

    ASSERT_EQ(camera_->sendStopCameraUpdates(ids({1})), 0);
    EXPECT_FALSE(camera_->bCameraStarted());
    connection_->clearSent();
    EXPECT_EQ(camera_->sendStopLivePreview(ids({1})), 0);
    EXPECT_TRUE(connection_->sentIDs().empty());
}

TEST_F(CameraTest, UpdateRequestsAndPropertiesCarryTheirGroups) {
    ASSERT_EQ(camera_->sendStartCamera(ids({1})), 0);

    // Empty dictionaries still give both groups, empty.
    ASSERT_EQ(camera_->sendStartCameraUpdates(ids({1}), Value::dictionary(), Value::dictionary()), 0);
    Value properties = Value::dictionary();
    properties.set(kACPCameraLensPositionKey, 1);
    properties.set(kACPCameraActiveImageCaptureFormatIndexKey, 0);
    Value capabilities = Value::dictionary();
    capabilities.set(kACPCameraFocusModeKey, true);
    ASSERT_EQ(camera_->sendStartCameraUpdates(ids({1}), properties, capabilities), 0);
    auto updates = sentOf(kAcp2MsgStartCameraUpdates);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_TRUE(groupChildren(*updates[0], 1).empty());
    EXPECT_TRUE(groupChildren(*updates[0], 2).empty());
    EXPECT_EQ(groupChildren(*updates[1], 1), (std::vector<std::pair<uint16_t, Bytes>>{{0, {}}, {27, {}}}));
    EXPECT_EQ(groupChildren(*updates[1], 2), (std::vector<std::pair<uint16_t, Bytes>>{{1, {}}}));

    Value set = Value::dictionary();
    set.set(kACPCameraISOKey, 200);
    Value area = Value::dictionary();
    area.set(kACPCameraAreaHorizontalOriginKey, 1);
    area.set(kACPCameraAreaVerticalOriginKey, 2.9);   // a real truncates
    area.set(kACPCameraAreaWidthKey, 1e300);           // past any integer: held to the top
    area.set(kACPCameraAreaHeightKey, 0x01020304);
    set.set(kACPCameraFocusAreaOfInterestKey, area);
    set.set(kACPCameraExposureModeKey, 0x1FF);  // cut to 8 bits
    ASSERT_EQ(camera_->sendSetCameraProperties(3, set), 0);
    auto props = sentOf(kAcp2MsgSetCameraProperties);
    ASSERT_EQ(props.size(), 1u);
    EXPECT_EQ(paramBytes(*props[0]).front(), (std::pair<uint16_t, Bytes>{0, be(3, 2)}));
    Bytes areaBytes = be(1, 4);
    for (uint64_t v : {uint64_t{2}, uint64_t{0xFFFFFFFF}, uint64_t{0x01020304}}) {
        Bytes b = be(v, 4);
        areaBytes.insert(areaBytes.end(), b.begin(), b.end());
    }
    EXPECT_EQ(groupChildren(*props[0], 1),
              (std::vector<std::pair<uint16_t, Bytes>>{{3, {0xFF}}, {9, areaBytes}, {25, be(200, 4)}}));
}

std::shared_ptr<Acp2Message> update(uint16_t camera, const Bytes &exposureArea) {
    auto m = Acp2Message::createMsgWithID(kAcp2MsgCameraUpdate);
    m->createParamWithIDAndDataU16(0, camera);
    auto props = m->allocAndAddGroupWithID(1);
    props->allocAndAddParamIDWithU32Data(25, 400);
    props->allocAndAddParamIDWithRawDataAndRawLen(5, exposureArea.data(), static_cast<uint16_t>(exposureArea.size()));
    props->allocAndAddParamIDWithU8Data(40, 1);  // not a property: skipped
    auto caps = m->allocAndAddGroupWithID(2);
    caps->allocAndAddParamIDWithU8Data(0, 1);
    caps->allocAndAddParamIDWithU8Data(0, 2);
    return m;
}

TEST_F(CameraTest, UpdatesReachAppsWhileStartedAndAMalformedAreaDropsOne) {
    NotificationRecorder apps(kACPCameraInfoUpdatedNotification, testing::kAppsCentre);
    ASSERT_TRUE(apps.observing());
    Bytes area;
    for (uint64_t v : {10, 20, 300, 400}) {
        Bytes b = be(v, 4);
        area.insert(area.end(), b.begin(), b.end());
    }
    EXPECT_EQ(receive(update(1, area)), 0);  // stopped: ignored
    ASSERT_EQ(camera_->sendStartCamera(ids({1})), 0);
    EXPECT_EQ(receive(update(2, Bytes(area.begin(), area.begin() + 12))), 1);
    EXPECT_EQ(receive(update(3, area)), 0);

    // The first that reached apps is the well-formed one.
    auto got = apps.wait(1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->get(kACPCameraIdentifierKey)->uintValue(), 3u);
    EXPECT_EQ(got->get("NotificationConnectionIDKey")->uintValue(), connection_->ConnectionID());
    const Value *props = got->get(kACPCameraPropertiesKey);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->get(kACPCameraISOKey)->uintValue(), 400u);
    const Value *exposure = props->get(kACPCameraExposureAreaOfInterestKey);
    ASSERT_TRUE(exposure);
    EXPECT_EQ(exposure->get(kACPCameraAreaHorizontalOriginKey)->uintValue(), 10u);
    EXPECT_EQ(exposure->get(kACPCameraAreaVerticalOriginKey)->uintValue(), 20u);
    EXPECT_EQ(exposure->get(kACPCameraAreaWidthKey)->uintValue(), 300u);
    EXPECT_EQ(exposure->get(kACPCameraAreaHeightKey)->uintValue(), 400u);
    const Value *caps = got->get(kACPCameraCapabilitiesKey);
    ASSERT_TRUE(caps);
    EXPECT_EQ(*caps->get(kACPCameraExposureModeKey), Value(Value::Array{Value(uint64_t{1}), Value(uint64_t{2})}));
}

TEST_F(CameraTest, CameraComponentsWithoutTheMessagesAreRejected) {
    auto info = connection_->IdentificationInfo();
    EXPECT_EQ(checkCameraComponentIdentification(connection_, *info), 0u);
    EXPECT_TRUE(isCameraFeatureDeclared(connection_));

    // The same components, with 0xCC05 missing.
    connect({0xCC03}, {0xCC00, 0xCC01, 0xCC02, 0xCC04}, [](Acp2Message &m) {
        auto camera = m.allocAndAddGroupWithID(28);
        camera->allocAndAddParamIDWithU16Data(0, 1);
        camera->allocAndAddParamIDWithQFString(1, "Rear");
    });
    info = connection_->IdentificationInfo();
    EXPECT_FALSE(isCameraFeatureDeclared(connection_));
    EXPECT_EQ(checkCameraComponentIdentification(connection_, *info), 1u);
    EXPECT_NE(info->rejectString().find("PrickloComponent"), std::string::npos) << info->rejectString();
}

}  // namespace
}  // namespace accessory
