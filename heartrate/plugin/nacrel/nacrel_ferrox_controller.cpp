#include "heartrate/plugin/nacrel/nacrel_ferrox_controller.h"

#include <bit>
#include <cstring>
#include <new>

#include "heartrate/plugin/link/health_daemon_trust.h"
#include "heartrate/plugin/link/log_channels.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/prefs/prefs.h"
#include "platform/runtime/runtime.h"
#include "platform/statedump/statedump.h"
#include "platform/value/plist.h"

namespace heartrate {

using platform::sensor::OvrinElementsFerroxInputSummary;
using namespace platform::runtime::literals;

namespace {

constexpr uint64_t kConfigHighWord = uint64_t{2} << 32;
constexpr uint32_t kConfigRun = 0x100;
constexpr uint32_t kConfig64Hz = 0x2000000;
// The device-information question behind beat-to-beat measurement.
constexpr const char *kBeatToBeatCapability = "BeatToBeatCapability";
constexpr const char *kStateTitle = "nacrel ferrox plugin state";

const char *resetReasonName(uint8_t reason) {
    static const char *const names[] = {"Unknown",  "PowerOn",          "ViaPin",   "IndependentWatchdog",
                                        "Software", "WindowedWatchdog", "LowPower", "OptionByte"};
    return reason < 8 ? names[reason] : "UnrecognizedReason";
}

const char *ppcStateName(uint8_t state) {
    switch (state) {
        case kAEHLPpcStateOn: return "on";
        case kAEHLPpcStateOff: return "off";
        default: return "unknown";
    }
}

std::string hexOf(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

bool preferenceFlag(const char *key) {
    return platform::prefs::copyValue(kOvrinElementsDomain, key).asBool().value_or(false);
}

// The recorder's data blobs: only recorded algorithm data, as hex on "zeze".
void logBlob(void *, uint8_t kind, const void *data, uint16_t length) {
    if (kind != AELogger::kBlobRecord || length == 0) return;
    const auto &log = ae_get_zeze_log();
    if (!log.enabled(platform::log::Level::Debug)) return;
    log.debug("%s", hexOf(static_cast<const uint8_t *>(data), length));
}

ADCProfile toMonitorProfile(const platform::sensor::ADCProfile &p) {
    ADCProfile out;
    out.saturation = p.saturation ? 1 : 0;
    out.reserved = p.reserved;
    out.pgaGain = p.pgaGain;
    out.lowestCode = p.lowestCode;
    out.highestCode = p.highestCode;
    return out;
}

}  // namespace

const char *nacrelOperatingModeName(uint32_t mode) {
    switch (mode) {
        case kNacrelModeOff: return "off";
        case kNacrelModeHeartRate: return "heart-rate";
        case kNacrelModeLarkspin: return "larkspin";
        case kNacrelModeFlashlight: return "flashlight";
        default: return "invalid";
    }
}

std::shared_ptr<NacrelFerroxController> NacrelFerroxController::initWithFerroxOnPrimaryQueue(
    std::shared_ptr<platform::sensor::AENacrelFerroxDevice> ferrox, std::shared_ptr<platform::dispatch::Queue> queue,
    std::unique_ptr<FerroxHRM> monitor) {
    if (!ferrox || !queue) return nullptr;
    auto c = std::make_shared<NacrelFerroxController>();
    c->ferrox_ = std::move(ferrox);
    c->primaryQueue_ = std::move(queue);
    if (!c->setUp(std::move(monitor))) return nullptr;
    return c;
}

bool NacrelFerroxController::setUp(std::unique_ptr<FerroxHRM> monitor) {
    const auto &log = ae_get_log();
    log.notice("about to check preferences");
    if (preferenceFlag("DisableDynamicSampleRateAdjustment")) {
        sampleRateSwitchingDisabled_ = true;
        log.notice("sample rate switching is disabled");
    }
    if (preferenceFlag("NacrelFerroxManualConfiguration")) {
        manualConfig_ = true;
        sampleRateSwitchingDisabled_ = true;
        log.notice("manual configuration is enabled: please use OvrinElementsTester to configure sampling parameters");
    }
    if (!ferrox_->getDigipotBounds(&digipotBounds_)) {
        log.error("failed to retrieve digipot bounds");
        digipotBounds_ = {0, 0, 0, 0, 0xC0, 0xC0, 0xC0, 0xC0};
    }
    setFixedDigipotConfig();
    signalConverged_ = false;
    digipotSource_ = 0;
    if (!manualConfig_) ferrox_->setDigipotSource(0);

    sampleTable_ = FerroxAlgorithmsSampleTable::initWithSampleCapacityPtSampleRate(1, 256);
    if (!sampleTable_) return false;

    aeLogger_.reset(new (std::nothrow) AELogger);
    if (aeLogger_) {
        eventContext_.target = this;
        eventContext_.callback = &logBlob;
        aeLogger_->saveEventContext(&eventContext_);
        aeLogger_->enableRecording(false);
    } else {
        log.error("failed to create AELogger object");
    }

    heartRateMonitor_ = monitor ? std::move(monitor)
                                : FerroxHRM::makeFerroxHRM(kHRMSpectral, aeLogger_.get(), 256.0f, nullptr, nullptr);
    if (!heartRateMonitor_) return false;

    if (platform::devicefacts::boolAnswer(kBeatToBeatCapability).value_or(false)) {
        tachogramSanitizer_.reset(new (std::nothrow) Tachogram::TachogramSanitizer);
        if (!tachogramSanitizer_) log.error("failed to create a tachogram sanitizer object");
    }

    ferrox_->stopInputDataStream();
    if (!manualConfig_) ferrox_->setSamplingRate(256);
    ferrox_->setScheduleIndex(scanSchedule());

    std::weak_ptr<NacrelFerroxController> weak = weak_from_this();
    osStateHandle_ = platform::statedump::addHandler(primaryQueue_, [weak]() -> std::optional<platform::Bytes> {
        auto self = weak.lock();
        return self ? self->createOsStateData() : std::nullopt;
    });
    // Raw packets go to the sensor's packet log.
    dranholtLogger_ = DranholtLogger::initWithDispatchQueue(primaryQueue_);
    return true;
}

NacrelFerroxController::~NacrelFerroxController() {
    if (osStateHandle_) platform::statedump::removeHandler(osStateHandle_);
}

void NacrelFerroxController::onPrimaryQueue(std::function<void(NacrelFerroxController &)> work) {
    auto self = shared_from_this();
    primaryQueue_->async([self, work = std::move(work)] { work(*self); });
}

std::shared_ptr<platform::proxy::RemoteProxy> NacrelFerroxController::vigorlite() const {
    auto connection = hlConnection_.lock();
    if (!connection || !(linkTrust_ ? linkTrust_(*connection) : peerIsHealthDaemon(*connection))) return nullptr;
    return connection->remoteObjectProxy();
}

// ---- input ----

void NacrelFerroxController::processFerroxInputReport(const uint8_t *packet) {
    if (packet && dranholtLogger_) dranholtLogger_->logPacket(packet);
}

void NacrelFerroxController::processFerroxInputSummary(const OvrinElementsFerroxInputSummary *summary) {
    if (!summary) return;
    const OvrinElementsFerroxInputSummary &s = *summary;
    if (ferrox_->isVirtual()) ++numSamplesReceivedForPlayback_;

    if (prevFrame_ >= 0 && s.frameNumber != static_cast<uint16_t>(prevFrame_ + 1)) {
        const uint16_t dropped = static_cast<uint16_t>(s.frameNumber - (prevFrame_ + 1));
        ae_get_log().notice("dropped %u frames between %d and %u while %s", dropped, prevFrame_, s.frameNumber,
                            sampling() ? "started" : "stopped");
        addToStatsScalar("DroppedFramesCount", dropped);
    }
    if (!sampling()) return;
    prevFrame_ = s.frameNumber;

    if (!s.signalConverged) {
        signalConverged_ = false;
    } else if (!signalConverged_) {
        signalConverged_ = true;
        if (operatingMode_ == kNacrelModeLarkspin) {
            ae_get_log().notice("signal converged for Larkspin");
        } else if (operatingMode_ == kNacrelModeHeartRate) {
            ae_get_log().notice("signal converged: setting gain parameters for ZeZe");
            heartRateMonitor_->setGainParams(toMonitorProfile(s.adcProfile[0]), toMonitorProfile(s.adcProfile[1]));
        } else {
            ae_get_log().error("signal converged, but we're not running an algorithm");
        }
        static const char *const keys[5] = {nullptr, "DigipotVal.LeftIR", "DigipotVal.RightIR", "DigipotVal.LeftGreen",
                                            "DigipotVal,RightGreen"};
        for (int i = 1; i <= 4; ++i)
            if (s.digipotValues[i] != 0) pushToStatsDistribution(keys[i], s.digipotValues[i]);
    }

    if (samplingForLarkspin_) {
        if (tachogramProducer_) tachogramProducer_->ProcessSample(s);
        finishPlaybackIfReady();
        return;
    }

    // A block is a second at 64 or 256 Hz; any other rate would make one of
    // no samples (0 Hz) or one the table cannot hold, every frame.
    if (s.sampleRate != 64 && s.sampleRate != 256) {
        if (badRateFrames_++ % 1000 == 0)
            ae_get_log().error("dropping a frame at %u Hz (%llu so far)", s.sampleRate,
                               static_cast<unsigned long long>(badRateFrames_));
        addToStatsScalar("DroppedFramesCount", 1);
        finishPlaybackIfReady();
        return;
    }
    FerroxAlgorithmsSampleTable &table = *sampleTable_;
    if (table.sampleRate() != s.sampleRate) {
        ae_get_log().notice("throwing away %u samples due to sample rate change from %u Hz to %u Hz", table.count(),
                            table.sampleRate(), s.sampleRate);
        table.reinitializeWithSampleCapacityPtSampleRate(1, s.sampleRate);
        heartRateMonitor_->setFsNomFrx(static_cast<float>(s.sampleRate));
    }
    if (table.count() == 0) {
        table.setSchedID(s.scheduleId);
    } else if (table.schedID() != s.scheduleId) {
        ae_get_log().notice("throwing away %u samples due to schedule change", table.count());
        table.reinitializeWithSampleCapacityPtSampleRate(1, s.sampleRate);
        table.setSchedID(s.scheduleId);
    }
    table.addSampleAtTime(s, s.timestamp);
    if (table.available() == 0) {
        FerroxInput_t in;
        AccelInput_t accel;
        table.takeBlock(in, accel);
        processFerroxInputWithAccelInput(&in, &accel);
    }
    finishPlaybackIfReady();
}

void NacrelFerroxController::processFerroxInputWithAccelInput(const FerroxInput_t *in, const AccelInput_t *accel) {
    const uint32_t status = heartRateMonitor_->processInput(*in, *accel);
    if (status != 0) {
        ae_get_log().notice("processInput returned 0x%x", status);
        if ((status & sensorErr_AGCResetRequested) && !manualConfig_) {
            requestAGCRestartWithRxPath(static_cast<uint8_t>(heartRateMonitor_->getAGCResetParams()));
            addToStatsScalar("AGCOPCRerunCount", 1);
        }
        if (status & sensorErr_sampleRateChange) setSampleAt64Hz(heartRateMonitor_->getSampleRateRequested() == 64);
    }
    if (!samplingForStreamingHeartRate_) return;
    if (streamingHrThrottle_.enabled) streamingHrThrottle_.counter = (streamingHrThrottle_.counter + 1) % 5;
    if (streamingHrThrottle_.counter == 0) reportStreamingHeartRate();
}

void NacrelFerroxController::reportStreamingHeartRate() {
    const FerroxHeartRate_t result = heartRateMonitor_->getHeartRate_StreamingMode();
    if (result.valid && !streamingHrThrottle_.enabled) {
        ae_get_log().notice("first high confidence streaming HR: switching to a 5-second cadence");
        streamingHrThrottle_.enabled = true;
    }
    AEHLHeartRate rate;
    rate.wallclock = platform::dispatch::currentDateSinceReferenceDate();
    rate.rtpTimestamp = 0;
    rate.heartRate = static_cast<double>(result.heartRate);
    rate.confidence = result.confidence;
    rate.confidenceFlag = result.valid;
    rate.kind = kAEHLHeartRateKindStreaming;
    rate.ppcState = (result.status & sensorErr_presenceUndecided)
                        ? kAEHLPpcStateUnknown
                        : ((result.status & sensorErr_notPhysiological) ? kAEHLPpcStateOff : kAEHLPpcStateOn);
    if (auto proxy = vigorlite()) proxy->send("reportHeartRate:"_sel, rate);
    ae_get_output_log().info(
        "heart rate: {timeStamp: %f, confidence: %f, error: 0x%x, conf_flags: %u, ppc_state: %s, heartRate: %f }",
        result.time, result.confidence, result.status, result.valid ? 1u : 0u, ppcStateName(rate.ppcState),
        rate.heartRate);
}

void NacrelFerroxController::handleFerroxReset(const platform::sensor::OvrinElementsFerroxResetPacket *packet) {
    if (!packet) return;
    const char *reason = resetReasonName(packet->resetReason);
    ae_get_log().error("Ferrox Reset Event with Reason : %s", reason);
    addToStatsScalar(std::string("FerroxResetCount.") + reason, 1);
    setOperatingMode(kNacrelModeOff);
    selectTheAppropriateOperatingMode();
}

std::optional<platform::Bytes> NacrelFerroxController::createOsStateData() {
    using platform::Value;
    Value::Dictionary state{{"operating mode", Value(nacrelOperatingModeName(operatingMode_))}};
    if (operatingMode_ == kNacrelModeHeartRate) {
        state["in workout session"] = Value(isInSession_);
        if (isInSession_) state["workout activity"] = Value(static_cast<uint64_t>(static_cast<uint32_t>(inSessionActivity_)));
    } else if (operatingMode_ == kNacrelModeLarkspin) {
        state["larkspin guidance started"] = Value(larkspinParams_.guidanceStarted);
    }
    auto data = platform::plist::serialize(Value(std::move(state)), platform::plist::Format::Binary);
    if (!data) return std::nullopt;
    platform::Bytes record = platform::statedump::makeRecord(
        {platform::statedump::kKindPropertyList, "", "", kStateTitle, std::move(*data)});
    if (record.empty()) return std::nullopt;
    return record;
}

// ---- modes ----

void NacrelFerroxController::setOperatingMode(uint32_t mode) {
    if (mode == operatingMode_) return;
    ae_get_log().notice("switching operating modes from %s to %s", nacrelOperatingModeName(operatingMode_),
                        nacrelOperatingModeName(mode));
    larkspin_.reset();
    tachogramProducer_.reset();
    operatingMode_ = mode;
    stats_.setOperatingMode(mode);
    const uint8_t schedule = scanSchedule();
    uint32_t flag = 0;
    switch (mode) {
        case kNacrelModeFlashlight:
            setDigipotSource(1);
            prevFrame_ = -1;
            break;
        case kNacrelModeLarkspin:
            // Guided-breathing sessions set their engine up here; the sensor
            // runs as for heart rate.
            setDigipotSource(0);
            sampleTable_->reinitializeWithSampleCapacityPtSampleRate(1, 256);
            flag = kConfigRun;
            break;
        case kNacrelModeHeartRate: {
            setDigipotSource(0);
            sampleTable_->reinitializeWithSampleCapacityPtSampleRate(1, 256);
            streamingHrThrottle_ = {};
            ae_get_log().notice("calling ZeZe's init()");
            heartRateMonitor_->init(kFerroxScheduleGreen, 256.0f, 0);
            if (aeLogger_) {
                const bool record = ae_get_zeze_log().enabled(platform::log::Level::Debug);
                ae_get_log().notice("%sabling AELogger recording", record ? "en" : "dis");
                aeLogger_->enableRecording(record);
            }
            heartRateMonitor_->setRateSwitchingAllowed(!sampleRateSwitchingDisabled_);
            updateActivityParameters();
            flag = kConfigRun;
            break;
        }
        default:
            ferrox_->stopInputDataStream();
            setDigipotSource(0);
            prevFrame_ = -1;
            setSampleAt64Hz(false);
            return;
    }
    if (!manualConfig_) {
        sampleAt64Hz_ = false;
        ferrox_->startInputDataStreamWithDeviceConfig(kConfigHighWord | flag | (uint32_t{schedule} << 16) | 1);
    } else {
        ferrox_->startInputDataStream();
    }
}

void NacrelFerroxController::selectTheAppropriateOperatingMode() {
    if (samplingForLarkspin_) setOperatingMode(kNacrelModeLarkspin);
    else if (samplingForStreamingHeartRate_) setOperatingMode(kNacrelModeHeartRate);
    else if (flashIsEnabled_) setOperatingMode(kNacrelModeFlashlight);
    else setOperatingMode(kNacrelModeOff);
}

void NacrelFerroxController::setSamplingForLarkspin(bool on) {
    if (on == samplingForLarkspin_) return;
    samplingForLarkspin_ = on;
    selectTheAppropriateOperatingMode();
}

void NacrelFerroxController::setSamplingForStreamingHeartRate(bool on) {
    if (on == samplingForStreamingHeartRate_) return;
    samplingForStreamingHeartRate_ = on;
    selectTheAppropriateOperatingMode();
}

void NacrelFerroxController::setFlashIsEnabled(bool on) {
    if (on == flashIsEnabled_) return;
    flashIsEnabled_ = on;
    selectTheAppropriateOperatingMode();
}

void NacrelFerroxController::setDigipotSource(uint8_t source) {
    if (source == digipotSource_ || manualConfig_) return;
    digipotSource_ = source;
    ferrox_->setDigipotSource(source);
}

void NacrelFerroxController::setFixedDigipotConfig() {
    if (manualConfig_) return;
    const std::array<uint8_t, 6> config{0, 0, 0, digipotBounds_.left_grn_max, digipotBounds_.right_grn_max, 0};
    ae_get_log().notice("fixed digipot config (to be used for flashes): %s", hexOf(config.data(), config.size()));
    ferrox_->setDigipotFixedConfiguration(config);
}

void NacrelFerroxController::requestAGCRestartWithRxPath(uint8_t rxPath) {
    ae_get_log().notice("AGC restart requested");
    const uint32_t word = rxPath | (uint32_t{scanSchedule()} << 16) | kConfigRun | (sampleAt64Hz_ ? kConfig64Hz : 0);
    ferrox_->startInputDataStreamWithDeviceConfig(kConfigHighWord | word);
}

void NacrelFerroxController::setSampleAt64Hz(bool on) {
    if (on == sampleAt64Hz_ || sampleRateSwitchingDisabled_) return;
    sampleAt64Hz_ = on;
    const uint16_t rate = on ? 64 : 256;
    ae_get_log().notice("setting sampling rate to %u Hz", rate);
    stats_.ferroxSwitchedToSamplingRate(rate);
    ferrox_->setSamplingRate(rate);
}

void NacrelFerroxController::updateActivityParameters() {
    ae_get_log().info("update activity parameters - in-session:%d workout-activity:%d indoors=%d", isInSession_,
                      inSessionActivity_, isSessionActivityIndoors_);
    heartRateMonitor_->setActivityParams(static_cast<Activity>(inSessionActivity_), isInSession_,
                                         isSessionActivityIndoors_);
}

// ---- lifecycle ----

void NacrelFerroxController::handleVigorliteDeath() {
    ae_get_log().notice("vigorlited died: turning everything off");
    samplingForLarkspin_ = samplingForStreamingHeartRate_ = flashIsEnabled_ = false;
    selectTheAppropriateOperatingMode();
    greenIsAllowed_ = true;
    larkspin_.reset();
    tachogramProducer_.reset();
    if (tachogramSanitizer_) tachogramSanitizer_->Reinit();
    isInSession_ = false;
    inSessionActivity_ = 0;
    isSessionActivityIndoors_ = false;
    updateActivityParameters();
}

void NacrelFerroxController::systemWillSleep() {
    ae_get_log().info("system will sleep");
    setOperatingMode(kNacrelModeOff);
}

void NacrelFerroxController::systemHasPoweredOn() {
    ae_get_log().info("system has powered on");
    selectTheAppropriateOperatingMode();
}

// Replays come with the test-playback service; a physical sensor never plays back.
void NacrelFerroxController::commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(uint8_t, bool,
                                                                                                     float) {
    ae_get_log().notice("commence streaming heart rate playback");
    if (!ferrox_->isVirtual()) ae_get_log().error("playback on a physical nacrel ferrox plugin??? something isn't right!");
}

void NacrelFerroxController::commenceLarkspinPlaybackWithIERatioTargetRespirationRateSessionDuration(float, float,
                                                                                                   uint16_t) {
    if (!ferrox_->isVirtual()) ae_get_log().error("playback on a physical nacrel ferrox plugin??? something isn't right!");
}

void NacrelFerroxController::finishPlaybackOnSampleCount(uint32_t samples) {
    if (!ferrox_->isVirtual()) {
        ae_get_log().error("playback on a physical nacrel ferrox plugin??? something isn't right!");
        return;
    }
    numSamplesExpectedForPlayback_ = samples;
    finishPlaybackIfReady();
}

void NacrelFerroxController::finishPlaybackIfReady() {
    if (numSamplesReceivedForPlayback_ < numSamplesExpectedForPlayback_) return;
    ae_get_log().notice("received %u samples: finishing playback", numSamplesReceivedForPlayback_);
}

void NacrelFerroxController::terminatePlayback() { ae_get_log().notice("terminate playback"); }

// ---- the health daemon's commands ----

void NacrelFerroxController::enableStreamingHeartRate() {
    ae_get_log().notice("enable streaming heart rate");
    onPrimaryQueue([](NacrelFerroxController &c) { c.setSamplingForStreamingHeartRate(true); });
}

void NacrelFerroxController::disableStreamingHeartRate() {
    ae_get_log().notice("disable streaming heart rate");
    onPrimaryQueue([](NacrelFerroxController &c) { c.setSamplingForStreamingHeartRate(false); });
}

void NacrelFerroxController::disableLarkspinAndReceiveSummary(std::function<void(AEHLDeepBreathingSummary)> reply) {
    // No guided-breathing session runs on this sensor yet: the summary of
    // none, all zero, exactly once.
    onPrimaryQueue([reply = std::move(reply)](NacrelFerroxController &) {
        if (reply) reply(AEHLDeepBreathingSummary{});
    });
}

// Guided breathing, flashes and the workout settings of this sensor are not
// driven yet: these are accepted and change nothing.
void NacrelFerroxController::enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(double, double,
                                                                                                    uint16_t) {}
void NacrelFerroxController::guidedBreathingHasStarted() {}
void NacrelFerroxController::disableLarkspin() {}
void NacrelFerroxController::enableFlash() {}
void NacrelFerroxController::disableFlash() {}
void NacrelFerroxController::setWorkoutActivityIsIndoor(uint8_t, bool) {}
void NacrelFerroxController::setGreenIsAllowed(bool) {}
void NacrelFerroxController::setMinimumHeartRate(float) {}

}  // namespace heartrate
