#include "accessory/features/digital_audio.h"

#include <array>
#include <string_view>

#include "accessory/identity/ea_manager.h"
#include "accessory/identity/identification_components.h"
#include "accessory/identity/identification_info.h"
#include "accessory/identity/identification_verdicts.h"
#include "accessory/session/accessory_record_keys.h"
#include "accessory/session/logging.h"
#include "platform/notify/distributed.h"

namespace accessory {
namespace {

using platform::Value;

constexpr int kStatusNotActive = 6;
constexpr int kStatusNoMemory = 12;
constexpr int kStatusNoFeature = 19;
constexpr int kStatusRequiredMissing = 46;
constexpr int kStatusGone = 89;
constexpr uint32_t kRequiredRates = 0x1C0;  // 32000, 44100 and 48000 Hz
// Posted whenever digital audio starts or stops (the daemon's own name).
constexpr const char *kAudioStateChangedNotification = "com.ovrin.accessoryframework.audiostatechanged";

constexpr std::array<uint32_t, 9> kRates = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

void note(std::string_view fmt, auto... args) { Acp2Log(kAcp2LogCategoryUSBDevModeAudio, "#magenta", fmt, args...); }

std::mutex gActiveMutex;
std::weak_ptr<Acp2MsgDigitalAudio> gActive;  // under gActiveMutex

int rateIndex(uint32_t rate) {
    for (size_t i = 0; i < kRates.size(); ++i)
        if (kRates[i] == rate) return static_cast<int>(i);
    return 9;
}

}  // namespace

std::shared_ptr<Acp2MsgDigitalAudio> Acp2MsgDigitalAudio::initWithConnection(
    const std::shared_ptr<Acp2Connection> &connection) {
    auto made = std::make_shared<Acp2MsgDigitalAudio>(Private{}, connection);
    std::lock_guard lock(gActiveMutex);
    gActive = made;
    return made;
}

std::shared_ptr<Acp2MsgDigitalAudio> Acp2MsgDigitalAudio::getActiveDigitalAudioInstance() {
    std::lock_guard lock(gActiveMutex);
    return gActive.lock();
}

Acp2MsgDigitalAudio::Acp2MsgDigitalAudio(Private, std::shared_ptr<Acp2Connection> connection)
    : pConnection(std::move(connection)), connectionID_(pConnection ? pConnection->ConnectionID() : 0) {}

Acp2MsgDigitalAudio::~Acp2MsgDigitalAudio() {
    {
        // Releasing any object leaves no active instance.
        std::lock_guard lock(gActiveMutex);
        gActive.reset();
    }
    stopAudioPropertyNotifications();
}

void Acp2MsgDigitalAudio::shuttingDown() {
    std::lock_guard lock(mutex_);
    pConnection.reset();
}

void Acp2MsgDigitalAudio::publish(const char *property, Value value) {
    Acp2EAManager::sharedManager().updateValueFromAcpForPortAndPortPropertyForAccessoryUpdateApp(
        value, AccessoryPortUSBOut, property, connectionID_);
}

Value Acp2MsgDigitalAudio::supportedListLocked() const {
    if (digAudSampleMask_ == 0) return {};
    Value::Array out;
    for (size_t i = 0; i < kRates.size(); ++i)
        if (digAudSampleMask_ & (1u << i)) out.emplace_back(static_cast<uint64_t>(kRates[i]));
    return Value(std::move(out));
}

Value Acp2MsgDigitalAudio::supportedSampleRatesList() {
    std::lock_guard lock(mutex_);
    return supportedListLocked();
}

int Acp2MsgDigitalAudio::startAudioPropertyNotifications() {
    std::lock_guard lock(mutex_);
    Value list = supportedListLocked();
    if (list.isNull()) return kStatusNoFeature;
    bDigAudSendNewProp_ = true;
    bDigAudIsActive_ = true;
    publish(PortPropertyCurrentSampleRate, uint64_t{0});
    publish(PortPropertySupportedSampleRatesInHz, std::move(list));
    publish(PortPropertyIsConnected, uint64_t{1});
    platform::notify::DistributedCenter::defaultCenter().post(kAudioStateChangedNotification);
    return 0;
}

int Acp2MsgDigitalAudio::stopAudioPropertyNotifications() {
    std::lock_guard lock(mutex_);
    const bool wasActive = bDigAudIsActive_;
    bDigAudIsActive_ = false;
    bDigAudSendNewProp_ = false;
    publish(PortPropertySupportedSampleRatesInHz, Value::array());
    publish(PortPropertyIsConnected, uint64_t{0});
    if (wasActive) platform::notify::DistributedCenter::defaultCenter().post(kAudioStateChangedNotification);
    return 0;
}

int Acp2MsgDigitalAudio::sendPropertiesLocked() {
    if (!bDigAudIsActive_) return kStatusNotActive;
    auto session = pConnection ? pConnection->ControlSession() : nullptr;
    Acp2Message m(kAcp2MsgDigitalAudioProperties);
    int status = m.createParamWithIDAndDataU8(0, static_cast<uint8_t>(digAudSampleEnum_));
    status |= m.createParamWithIDAndDataU32(1, digAudVolumeLevel_);
    status |= m.createParamWithIDAndDataU32(2, digAudSoundCheck_);
    if (status != 0) return kStatusNoMemory;
    const int sent = session ? session->transmitAcp2Msg(&m) : kStatusGone;
    bDigAudSendNewProp_ = false;
    return sent;
}

int Acp2MsgDigitalAudio::newAudioPropertyNotification() {
    std::lock_guard lock(mutex_);
    return sendPropertiesLocked();
}

void Acp2MsgDigitalAudio::updateSampleRate(uint32_t rateHz) {
    std::lock_guard lock(mutex_);
    if (!bDigAudIsActive_) return;
    const int index = rateIndex(rateHz);
    if (index > 8 || !(digAudSampleMask_ & (1u << index))) return;
    if (index == digAudSampleEnum_ && !bDigAudSendNewProp_) return;
    digAudSampleEnum_ = index;
    sendPropertiesLocked();
}

void Acp2MsgDigitalAudio::updateVolumeLevel(uint32_t level) {
    std::lock_guard lock(mutex_);
    if (!bDigAudIsActive_ || (level == digAudVolumeLevel_ && !bDigAudSendNewProp_)) return;
    digAudVolumeLevel_ = level;
    sendPropertiesLocked();
}

void Acp2MsgDigitalAudio::updateSoundCheck(uint32_t value) {
    std::lock_guard lock(mutex_);
    if (!bDigAudIsActive_ || (value == digAudSoundCheck_ && !bDigAudSendNewProp_)) return;
    digAudSoundCheck_ = value;
    sendPropertiesLocked();
}

uint32_t Acp2MsgDigitalAudio::currentSampleRate() {
    std::lock_guard lock(mutex_);
    if (!bDigAudIsActive_ || digAudSampleEnum_ < 0 || digAudSampleEnum_ > 8) return 0;
    return kRates[static_cast<size_t>(digAudSampleEnum_)];
}

uint32_t Acp2MsgDigitalAudio::convertToSupportedSampleRate(uint32_t rate) {
    std::lock_guard lock(mutex_);
    if (!bDigAudIsActive_) return 0;
    const int index = rateIndex(rate);
    if (index <= 8) {
        if (digAudSampleMask_ & (1u << index)) return rate;
        switch (rate) {
            case 8000: case 16000: return 32000;
            case 11025: case 22050: return 44100;
            case 12000: case 24000: return 48000;
            default: return 0;  // an unsupported 32000, 44100 or 48000
        }
    }
    for (size_t i = 0; i < kRates.size(); ++i)
        if ((digAudSampleMask_ & (1u << i)) && kRates[i] >= rate) return kRates[i];
    return 48000;
}

int32_t Acp2MsgDigitalAudio::digAudSampleEnum() {
    std::lock_guard lock(mutex_);
    return digAudSampleEnum_;
}
uint32_t Acp2MsgDigitalAudio::digAudSampleMask() {
    std::lock_guard lock(mutex_);
    return digAudSampleMask_;
}
void Acp2MsgDigitalAudio::setDigAudSampleMask(uint32_t mask) {
    std::lock_guard lock(mutex_);
    digAudSampleMask_ = mask;
}
uint32_t Acp2MsgDigitalAudio::digAudVolumeLevel() {
    std::lock_guard lock(mutex_);
    return digAudVolumeLevel_;
}
uint32_t Acp2MsgDigitalAudio::digAudSoundCheck() {
    std::lock_guard lock(mutex_);
    return digAudSoundCheck_;
}
bool Acp2MsgDigitalAudio::bDigAudIsActive() {
    std::lock_guard lock(mutex_);
    return bDigAudIsActive_;
}
bool Acp2MsgDigitalAudio::bDigAudSendNewProp() {
    std::lock_guard lock(mutex_);
    return bDigAudSendNewProp_;
}

std::string Acp2MsgDigitalAudio::description() {
    std::lock_guard lock(mutex_);
    return platform::format(
        "Acp2MsgDigitalAudio: digAudSampleEnum=%d digAudSampleMask=0x%x digAudVolumeLevel=%u digAudSoundCheck=%u "
        "bDigAudSendNewProp=%d bDigAudIsActive=%d",
        digAudSampleEnum_, digAudSampleMask_, digAudVolumeLevel_, digAudSoundCheck_, bDigAudSendNewProp_ ? 1 : 0,
        bDigAudIsActive_ ? 1 : 0);
}

namespace {
std::shared_ptr<Acp2MsgDigitalAudio> featureOf(Acp2Session *session) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    return connection ? connection->MsgDigitalAudio() : nullptr;
}
}  // namespace

int msgHandleStartDigitalAudio(Acp2Message *, Acp2Session *session) {
    auto audio = featureOf(session);
    return audio ? audio->startAudioPropertyNotifications() : kStatusGone;
}

int msgHandleStopDigitalAudio(Acp2Message *, Acp2Session *session) {
    auto audio = featureOf(session);
    return audio ? audio->stopAudioPropertyNotifications() : kStatusGone;
}

int startMsgDigitalAudioIfSupported(const std::shared_ptr<Acp2Connection> &connection) {
    auto info = connection ? connection->IdentificationInfo() : nullptr;
    bool seen = false;
    if (!info || !info->checkRequiredMsgIDsWithCountAnyMsgsSeen(kAcp2DigitalAudioMsgList, &seen)) {
        note("%s INFO: Required messages missing !\n", __func__);
        return kStatusRequiredMissing;
    }
    int result = 0;
    if (const auto &components = info->transportComponents())
        for (const auto &[id, c] : *components) {
            if (!c || c->transportType() != kAcp2TransportTypeUSBDevice) continue;
            if ((c->sampleRateBitmask() & kRequiredRates) != kRequiredRates) continue;
            auto audio = connection->MsgDigitalAudio();
            if (!audio) {
                result = kStatusNoMemory;
                continue;
            }
            audio->setDigAudSampleMask(c->sampleRateBitmask());
        }
    return result;
}

}  // namespace accessory
