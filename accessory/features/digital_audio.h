#pragma once
// Digital audio: an accessory that plays the device's audio over USB
// declares the sample rates it takes (a transport component's mask); it
// starts and stops digital audio (0xDA00, 0xDA02) and hears the audio
// properties (0xDA01: sample rate, volume, sound check) as they change.
// The newest feature object is the active instance that app requests use.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/value/value.h"

namespace accessory {

enum : uint16_t {
    kAcp2MsgStartDigitalAudio = 0xDA00,
    kAcp2MsgDigitalAudioProperties = 0xDA01,
    kAcp2MsgStopDigitalAudio = 0xDA02,
};

// The values are published in the accessory record's USB audio-out port
// (AccessoryPortUSBOut and its PortProperty* keys).

class Acp2MsgDigitalAudio {
  public:
    static constexpr int32_t kDefaultSampleEnum = 7;  // 44100 Hz

    static std::shared_ptr<Acp2MsgDigitalAudio> initWithConnection(const std::shared_ptr<Acp2Connection> &connection);
    // Held weakly: app requests on the IPC queue must not reach an object
    // its connection's teardown released.
    static std::shared_ptr<Acp2MsgDigitalAudio> getActiveDigitalAudioInstance();
    ~Acp2MsgDigitalAudio();

    void shuttingDown();
    // 0, or 19 without the manager or without a supported rate.
    int startAudioPropertyNotifications();
    int stopAudioPropertyNotifications();
    // 6 when not active, else the transmit status.
    int newAudioPropertyNotification();

    void updateSampleRate(uint32_t rateHz);
    void updateVolumeLevel(uint32_t level);
    void updateSoundCheck(uint32_t value);
    uint32_t currentSampleRate();
    uint32_t convertToSupportedSampleRate(uint32_t rateHz);
    // The rates of the mask, ascending; null when the mask is 0.
    platform::Value supportedSampleRatesList();

    int32_t digAudSampleEnum();
    uint32_t digAudSampleMask();
    void setDigAudSampleMask(uint32_t mask);
    uint32_t digAudVolumeLevel();
    uint32_t digAudSoundCheck();
    bool bDigAudIsActive();
    bool bDigAudSendNewProp();
    std::string description();

    struct Private {};
    Acp2MsgDigitalAudio(Private, std::shared_ptr<Acp2Connection> connection);

  private:
    int sendPropertiesLocked();
    platform::Value supportedListLocked() const;
    void publish(const char *property, platform::Value value);

    std::recursive_mutex mutex_;  // every field below
    std::shared_ptr<Acp2Connection> pConnection;
    const uint32_t connectionID_;
    int32_t digAudSampleEnum_ = kDefaultSampleEnum;
    uint32_t digAudSampleMask_ = 0;
    uint32_t digAudVolumeLevel_ = 0;
    uint32_t digAudSoundCheck_ = 0;
    bool bDigAudSendNewProp_ = false;
    bool bDigAudIsActive_ = false;
};

int msgHandleStartDigitalAudio(Acp2Message *message, Acp2Session *session);
int msgHandleStopDigitalAudio(Acp2Message *message, Acp2Session *session);
// 0, 46 with required messages missing, 12 without a feature object.
int startMsgDigitalAudioIfSupported(const std::shared_ptr<Acp2Connection> &connection);

}  // namespace accessory
