#pragma once
// Camera: apps drive an accessory's cameras through accylinkd (start and
// stop, property updates, properties, live preview, still images as
// 0xCC00 to 0xCC08) and hear the accessory's camera updates (0xCC03) as
// the camera-info-updated notification.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "accessory/identity/identification_info.h"
#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/value/value.h"

namespace accessory {

enum : uint16_t {
    kAcp2MsgStartCamera = 0xCC00,
    kAcp2MsgStopCamera = 0xCC01,
    kAcp2MsgStartCameraUpdates = 0xCC02,
    kAcp2MsgCameraUpdate = 0xCC03,
    kAcp2MsgStopCameraUpdates = 0xCC04,
    kAcp2MsgSetCameraProperties = 0xCC05,
    kAcp2MsgStartLivePreview = 0xCC06,
    kAcp2MsgStopLivePreview = 0xCC07,
    kAcp2MsgCaptureStillImage = 0xCC08,
};

// Camera requests from apps need this beyond the client entitlement.
inline constexpr const char *kAcp2CameraEntitlement = "com.ovrin.accylinkd.camera";

// Keys of the dictionaries toward the apps.
inline constexpr const char *kACPCameraIdentifierKey = "ACPCameraIdentifier";
inline constexpr const char *kACPCameraNameKey = "ACPCameraName";
inline constexpr const char *kACPCameraSupportedImageCaptureFormatsKey = "ACPCameraSupportedImageCaptureFormats";
inline constexpr const char *kACPCameraSupportedLivePreviewFormatsKey = "ACPCameraSupportedLivePreviewFormats";
inline constexpr const char *kACPCameraFormatHorizontalResolutionKey = "ACPCameraFormatHorizontalResolution";
inline constexpr const char *kACPCameraFormatVerticalResolutionKey = "ACPCameraFormatVerticalResolution";
inline constexpr const char *kACPCameraFormatBitDepthKey = "ACPCameraFormatBitDepth";
inline constexpr const char *kACPCameraFormatCodecKey = "ACPCameraFormatCodec";
inline constexpr const char *kACPCameraFormatMinimumISOKey = "ACPCameraFormatMinimumISO";
inline constexpr const char *kACPCameraFormatMaximumISOKey = "ACPCameraFormatMaximumISO";
inline constexpr const char *kACPCameraPropertiesKey = "ACPCameraProperties";
inline constexpr const char *kACPCameraCapabilitiesKey = "ACPCameraCapabilities";
inline constexpr const char *kACPCameraActiveImageCaptureFormatIndexKey = "ACPCameraActiveImageCaptureFormatIndex";
inline constexpr const char *kACPCameraExposureModeKey = "ACPCameraExposureMode";
inline constexpr const char *kACPCameraExposureAreaOfInterestKey = "ACPCameraExposureAreaOfInterest";
inline constexpr const char *kACPCameraFocusModeKey = "ACPCameraFocusMode";
inline constexpr const char *kACPCameraFocusAreaOfInterestKey = "ACPCameraFocusAreaOfInterest";
inline constexpr const char *kACPCameraISOKey = "ACPCameraISO";
inline constexpr const char *kACPCameraLensPositionKey = "ACPCameraLensPosition";
inline constexpr const char *kACPCameraAreaHorizontalOriginKey = "ACPCameraAreaHorizontalOrigin";
inline constexpr const char *kACPCameraAreaVerticalOriginKey = "ACPCameraAreaVerticalOrigin";
inline constexpr const char *kACPCameraAreaWidthKey = "ACPCameraAreaWidth";
inline constexpr const char *kACPCameraAreaHeightKey = "ACPCameraAreaHeight";
inline constexpr const char *kACPCameraInfoUpdatedNotification = "ACPCameraInfoUpdatedNotification";

class Acp2MsgCamera {
  public:
    static std::shared_ptr<Acp2MsgCamera> initWithConnectionAndCameraComponents(
        const std::shared_ptr<Acp2Connection> &connection, const Acp2IdentificationInfo *info);

    // 0 for success or nothing to do, 1 for an empty ID list, else the OR
    // of the add and transmit statuses.
    int sendStartCamera(const platform::Value &cameraIds);
    int sendStopCamera(const platform::Value &cameraIds);
    int sendStartCameraUpdates(const platform::Value &cameraIds, const platform::Value &properties,
                               const platform::Value &capabilities);
    int sendStopCameraUpdates(const platform::Value &cameraIds);
    int sendSetCameraProperties(uint16_t cameraId, const platform::Value &properties);
    int sendStartLivePreview(const platform::Value &cameraIds, uint16_t formatIndex);
    int sendStopLivePreview(const platform::Value &cameraIds);
    int sendCaptureStillImage(const platform::Value &cameraIds);

    const platform::Value &cameraComponents() const { return _cameraComponents; }
    bool bCameraStarted() const { return _bCameraStarted.load(); }
    void setBCameraStarted(bool on) { _bCameraStarted = on; }
    std::shared_ptr<Acp2Connection> pConn() const;
    std::string description() const;

    struct Private {};
    Acp2MsgCamera(Private, std::shared_ptr<Acp2Connection> connection, platform::Value components);

  private:
    enum class Gate { Always, WhileStarted };
    int sendWithIDs(uint16_t msgID, const char *name, const platform::Value &cameraIds, Gate gate,
                    const std::function<int(Acp2Message &)> &extra, bool *sent = nullptr);

    const platform::Value _cameraComponents;
    // Read by the IPC queue's sends and the link queue's update handler.
    std::atomic<bool> _bCameraStarted{false};
    mutable std::mutex connectionMutex_;
    std::weak_ptr<Acp2Connection> _pConn;
};

// Adds the 16-byte area parameter (four U32: horizontal origin, vertical
// origin, width, height); a missing key counts as 0.
int createAreaOfInterestParam(Acp2GroupParam &group, uint16_t paramID, const platform::Value &values);

int handleCameraUpdate(Acp2Message *message, Acp2Session *session);
// True when every required camera message was declared.
bool isCameraFeatureDeclared(const std::shared_ptr<Acp2Connection> &connection);
// Camera components without the camera messages reject the component group.
uint32_t checkCameraComponentIdentification(const std::shared_ptr<Acp2Connection> &connection,
                                            Acp2IdentificationInfo &info);
int startMsgCameraIfSupported(const std::shared_ptr<Acp2Connection> &connection);

}  // namespace accessory
