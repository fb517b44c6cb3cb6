/*
 * Runs an optical heart sensor in one of four modes (off, streaming heart rate, guided breathing
 * or flash) and sends the results to the health daemon. Commands hop to the primary queue and set
 * request flags; selectTheAppropriateOperatingMode() ranks the flags, and setOperatingMode()
 * prepares the algorithm and starts or stops the device stream. Frames come back through
 * processFerroxInputSummary(), which feeds the breathing detector directly or collects one-second
 * blocks for the heart rate monitor. The mode, the engines and the session parameters are shared
 * by these paths without locks, so work on them belongs on the primary queue. A virtual device
 * replays recorded samples along the same path.
 */
#include "heartrate/plugin/nacrel/nacrel_ferrox_controller.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "heartrate/plugin/link/health_daemon_trust.h"
#include "heartrate/plugin/link/log_channels.h"
#include "heartrate/plugin/link/tachogram_publication.h"
#include "heartrate/plugin/metrics/ferrox_owd_reporter.h"
#include "heartrate/plugin/playback/ae_testing_service.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/prefs_observer.h"
#include "platform/runtime/runtime.h"
#include "platform/statedump/statedump.h"
#include "platform/value/plist.h"

namespace heartrate {

using platform::sensor::OvrinElementsFerroxInputSummary;
using namespace platform::runtime::literals;

namespace {

// Parts of the 64-bit word that starts the device stream. The schedule goes in from bit 16 up, and
// the low byte is 1 for an ordinary start or the receive path for an AGC restart. With schedule 3,
// an algorithm mode starts with 0x200030101.
constexpr uint64_t kConfigHighWord = uint64_t{2} << 32;
// Set for the two modes that run an algorithm and for an AGC restart; flashlight mode starts
// without it.
constexpr uint32_t kConfigRun = 0x100;
// Added only by an AGC restart while the device samples at 64 Hz, so that the restart keeps the
// rate.
constexpr uint32_t kConfig64Hz = 0x2000000;
// The device-information question behind beat-to-beat measurement.
constexpr const char *kBeatToBeatCapability = "BeatToBeatCapability";
constexpr const char *kStateTitle = "nacrel ferrox plugin state";
constexpr const char *kLowerBoundKey = "tachogramSanitizerLowerBound";
constexpr const char *kUpperBoundKey = "tachogramSanitizerUpperBound";

// The workout activities the daemon names, with the algorithms' codes.
struct WorkoutActivity {
    const char *name;
    int32_t activity;
};
// Maps the daemon's code to a name and the algorithms' own number, which differ: code 3 reads
// table[1], running, number 2, while code 11 reads table[9], hiit, number 12. Codes 0, 1 and
// anything above 11 give "unknown" with 0. The table must stay in the order of the daemon's codes,
// without gaps.
WorkoutActivity workoutActivity(uint8_t code) {
    static const WorkoutActivity table[] = {{"walking", 1},        {"running", 2},   {"cycling", 4},
                                            {"rowing", 5},         {"stair-climbing", 6}, {"elliptical", 7},
                                            {"wheelchair-walk", 8}, {"wheelchair-run", 9}, {"swimming", 10},
                                            {"hiit", 12}};
    if (code >= 2 && code <= 11) return table[code - 2];
    return {"unknown", 0};
}

// What a preference value gives as a float: numbers and booleans as they
// are, text as its leading number (0 when none); anything else none.
std::optional<float> floatValueOf(const platform::Value &v) {
    // Text is converted up to the first character that does not fit a number, so "0.4s" gives 0.4.
    // Text without a number gives 0, which counts as a value; only other types give none and lead
    // the caller to its default.
    if (v.isNumber()) return static_cast<float>(v.asReal().value_or(0));
    if (auto b = v.asBool()) return *b ? 1.0f : 0.0f;
    if (auto text = v.asString()) return std::strtof(text->c_str(), nullptr);
    return std::nullopt;
}

// Frames through the beat detector: their beats' and engines' log blobs.
void logLarkspinBlob(const uint8_t *bytes, uint16_t length) {
    const auto &log = ae_get_larkspin_log();
    // The level is checked before the hex text is built, so frames cost no string work while debug
    // logging is off.
    if (!bytes || !log.enabled(platform::log::Level::Debug)) return;
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (uint16_t i = 0; i < length; ++i) {
        // High half first, so the byte 0x3f becomes "3f".
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    log.debug("%s", hex);
}

// Reasons 0 to 7 index the table; larger values share one name, which keeps the read within
// bounds. The name also ends up in a statistics key, see handleFerroxReset().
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

// A preference that is missing or is not a boolean counts as false.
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

// The platform's and the monitor's profiles are separate types, so the fields are copied one by
// one, with saturation reduced to 0 or 1.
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

// Gives null when the device or queue is missing or when setUp() fails. The object is put in a
// shared_ptr before setUp() runs, because setUp() calls weak_from_this(), which yields an empty
// pointer until an owner exists. A null monitor is allowed: setUp() then makes the standard one.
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

// Returns false only when the sample table or the heart rate monitor cannot be made. A missing
// logger or sanitizer is logged and the controller works without it. Preferences are read first
// because manualConfig_ decides which device settings below are left alone.
bool NacrelFerroxController::setUp(std::unique_ptr<FerroxHRM> monitor) {
    const auto &log = ae_get_log();
    log.notice("about to check preferences");
    if (preferenceFlag("DisableDynamicSampleRateAdjustment")) {
        sampleRateSwitchingDisabled_ = true;
        log.notice("sample rate switching is disabled");
    }
    if (preferenceFlag("NacrelFerroxManualConfiguration")) {
        manualConfig_ = true;
        // Manual configuration also rules out rate switching; otherwise the monitor's requests
        // would override the rate set by hand.
        sampleRateSwitchingDisabled_ = true;
        log.notice("manual configuration is enabled: please use OvrinElementsTester to configure sampling parameters");
    }
    if (!ferrox_->getDigipotBounds(&digipotBounds_)) {
        log.error("failed to retrieve digipot bounds");
        // Fallback limits. They must be in place before setFixedDigipotConfig(), which takes the
        // green maxima from them; the tachogram producer is given the same limits later.
        digipotBounds_ = {0, 0, 0, 0, 0xC0, 0xC0, 0xC0, 0xC0};
    }
    setFixedDigipotConfig();
    signalConverged_ = false;
    digipotSource_ = 0;
    // Sent to the device directly: setDigipotSource() compares with digipotSource_, which is
    // already 0 here, and would send nothing.
    if (!manualConfig_) ferrox_->setDigipotSource(0);

    // One second at 256 Hz, the same rate the monitor and the device are given below.
    sampleTable_ = FerroxAlgorithmsSampleTable::initWithSampleCapacityPtSampleRate(1, 256);
    if (!sampleTable_) return false;

    aeLogger_.reset(new (std::nothrow) AELogger);
    if (aeLogger_) {
        // The logger is given the address of a member, so the context lives as long as the
        // controller. Recording stays off until heart rate mode finds debug logging enabled.
        eventContext_.target = this;
        eventContext_.callback = &logBlob;
        aeLogger_->saveEventContext(&eventContext_);
        aeLogger_->enableRecording(false);
    } else {
        log.error("failed to create AELogger object");
    }

    // The monitor gets a plain pointer to the logger, which the controller goes on owning. The
    // logger therefore has to be made first; if that failed, the pointer is null.
    heartRateMonitor_ = monitor ? std::move(monitor)
                                : FerroxHRM::makeFerroxHRM(kHRMSpectral, aeLogger_.get(), 256.0f, nullptr, nullptr);
    if (!heartRateMonitor_) return false;

    // Without a yes from the device facts there is no sanitizer, and no tachograms are published.
    // For this reason each use of tachogramSanitizer_ is guarded by a null check.
    if (platform::devicefacts::boolAnswer(kBeatToBeatCapability).value_or(false)) {
        tachogramSanitizer_.reset(new (std::nothrow) Tachogram::TachogramSanitizer);
        if (!tachogramSanitizer_) log.error("failed to create a tachogram sanitizer object");
    }

    // The device is left stopped with its rate and schedule set. The stream starts only when
    // setOperatingMode() leaves the off mode.
    ferrox_->stopInputDataStream();
    if (!manualConfig_) ferrox_->setSamplingRate(256);
    ferrox_->setScheduleIndex(scanSchedule());

    // The handlers registered below hold a weak pointer, so a registration does not keep the
    // controller alive, and a late callback finds nothing to act on.
    std::weak_ptr<NacrelFerroxController> weak = weak_from_this();
    osStateHandle_ = platform::statedump::addHandler(primaryQueue_, [weak]() -> std::optional<platform::Bytes> {
        auto self = weak.lock();
        return self ? self->createOsStateData() : std::nullopt;
    });
    // A physical sensor's raw packets go to its packet log; a virtual one's
    // (a replay) are not the sensor's and stay out of it.
    if (!ferrox_->isVirtual()) dranholtLogger_ = DranholtLogger::initWithDispatchQueue(primaryQueue_);
    // Index 0 watches the lower bound and index 1 the upper. Changes arrive on the primary queue,
    // where the sanitizer is used as well.
    for (int i = 0; i < 2; ++i) {
        const bool upper = i == 1;
        boundObservations_[i] = platform::prefs::addKeyObserver(
            kOvrinElementsDomain, upper ? kUpperBoundKey : kLowerBoundKey, primaryQueue_,
            [weak, upper](const platform::Value &v) {
                if (auto self = weak.lock()) self->applyBound(upper, v);
            });
    }
    return true;
}

// Handles of zero are taken as never registered and are skipped.
NacrelFerroxController::~NacrelFerroxController() {
    for (uint64_t o : boundObservations_)
        if (o) platform::prefs::removeKeyObserver(o);
    if (osStateHandle_) platform::statedump::removeHandler(osStateHandle_);
}

// Passes a changed preference on to the sanitizer. When the value is absent or unusable, the
// stored copy becomes 0 while the sanitizer gets its built-in default, so a stored 0 does not mean
// that the sanitizer's bound is 0.
void NacrelFerroxController::applyBound(bool upper, const platform::Value &value) {
    if (!tachogramSanitizer_) return;
    const std::optional<float> v = floatValueOf(value);
    const auto &log = ae_get_log();
    if (upper) {
        tachogramSanitizerUpperBound_ = v.value_or(0);
        if (v) log.notice("setting tachogram sanitizer upper bound to %f", double{*v});
        else log.notice("using default tachogram sanitizer upper bound");
        tachogramSanitizer_->SetUpperBound(v.value_or(Tachogram::TachogramSanitizer::kDefaultUpperBound));
    } else {
        tachogramSanitizerLowerBound_ = v.value_or(0);
        if (v) log.notice("setting tachogram sanitizer lower bound to %f", double{*v});
        else log.notice("using default tachogram sanitizer lower bound");
        tachogramSanitizer_->SetLowerBound(v.value_or(Tachogram::TachogramSanitizer::kDefaultLowerBound));
    }
}

// The queued work holds a strong reference, so the controller outlives the call even if its owner
// lets go first. It must already be owned by a shared_ptr, or shared_from_this() throws.
void NacrelFerroxController::onPrimaryQueue(std::function<void(NacrelFerroxController &)> work) {
    auto self = shared_from_this();
    primaryQueue_->async([self, work = std::move(work)] { work(*self); });
}

// The daemon's proxy, or null when the connection is gone or its peer does not pass the check. The
// check runs on each call rather than once per connection, and linkTrust_, when set, replaces the
// standard one. Reports that get null here are dropped, not kept for later.
std::shared_ptr<platform::proxy::RemoteProxy> NacrelFerroxController::vigorlite() const {
    auto connection = hlConnection_.lock();
    if (!connection || !(linkTrust_ ? linkTrust_(*connection) : peerIsHealthDaemon(*connection))) return nullptr;
    return connection->remoteObjectProxy();
}

// ---- input ----

void NacrelFerroxController::processFerroxInputReport(const uint8_t *packet) {
    // dranholtLogger_ exists only for a physical device, so replayed packets end here.
    if (packet && dranholtLogger_) dranholtLogger_->logPacket(packet);
}

// Takes one frame: counts it for a replay, notes gaps, follows signal convergence, then hands it
// to the algorithm of the current mode. Guided breathing gets single frames; otherwise the frames
// gather in the sample table until it holds a full second.
void NacrelFerroxController::processFerroxInputSummary(const OvrinElementsFerroxInputSummary *summary) {
    if (!summary) return;
    const OvrinElementsFerroxInputSummary &s = *summary;
    // Counted before the checks below, so frames that are later discarded still move a replay
    // towards its expected total.
    if (ferrox_->isVirtual()) ++numSamplesReceivedForPlayback_;

    // Frame numbers are 16 bits and wrap, hence the cast: after 65535 the expected number is 0. A
    // negative prevFrame_ means there is no earlier frame to compare with, as after a switch to
    // off or flashlight.
    if (prevFrame_ >= 0 && s.frameNumber != static_cast<uint16_t>(prevFrame_ + 1)) {
        // The subtraction also holds across the wrap: with 65534 before and 2 now, it gives 3, for
        // the frames 65535, 0 and 1.
        const uint16_t dropped = static_cast<uint16_t>(s.frameNumber - (prevFrame_ + 1));
        ae_get_log().notice("dropped %u frames between %d and %u while %s", dropped, prevFrame_, s.frameNumber,
                            sampling() ? "started" : "stopped");
        addToStatsScalar("DroppedFramesCount", dropped);
    }
    // Frames that arrive while not sampling go no further, and prevFrame_ keeps its old value.
    if (!sampling()) return;
    prevFrame_ = s.frameNumber;

    // Work is done only on the change to converged. A frame without convergence arms it again, so
    // the gain parameters are sent anew after each loss of signal.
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
        // Slot 0 has no key and is not reported; zero values are left out of the distribution.
        for (int i = 1; i <= 4; ++i)
            if (s.digipotValues[i] != 0) pushToStatsDistribution(keys[i], s.digipotValues[i]);
    }

    // Guided breathing bypasses the sample table and the block rate check: the producer takes each
    // frame and calls back with pulses from within this call.
    if (samplingForLarkspin_) {
        if (tachogramProducer_) tachogramProducer_->ProcessSample(s);
        finishPlaybackIfReady();
        return;
    }

    // A block is a second at 64 or 256 Hz; any other rate would make one of
    // no samples (0 Hz) or one the table cannot hold, every frame.
    if (s.sampleRate != 64 && s.sampleRate != 256) {
        // Logs the first such frame and then one in a thousand: counting from zero, the messages
        // come at 1, 1001 and 2001 frames.
        if (badRateFrames_++ % 1000 == 0)
            ae_get_log().error("dropping a frame at %u Hz (%llu so far)", s.sampleRate,
                               static_cast<unsigned long long>(badRateFrames_));
        addToStatsScalar("DroppedFramesCount", 1);
        finishPlaybackIfReady();
        return;
    }
    FerroxAlgorithmsSampleTable &table = *sampleTable_;
    // The table follows the rate the frames carry, not the rate that was requested, so frames
    // still on their way at the old rate are kept apart. A partly filled second is discarded, and
    // the monitor is told the new rate before it sees a block at that rate.
    if (table.sampleRate() != s.sampleRate) {
        ae_get_log().notice("throwing away %u samples due to sample rate change from %u Hz to %u Hz", table.count(),
                            table.sampleRate(), s.sampleRate);
        table.reinitializeWithSampleCapacityPtSampleRate(1, s.sampleRate);
        heartRateMonitor_->setFsNomFrx(static_cast<float>(s.sampleRate));
    }
    // An empty table takes on the schedule of its first frame. A different schedule later empties
    // it, so one block never mixes two schedules.
    if (table.count() == 0) {
        table.setSchedID(s.scheduleId);
    } else if (table.schedID() != s.scheduleId) {
        ae_get_log().notice("throwing away %u samples due to schedule change", table.count());
        table.reinitializeWithSampleCapacityPtSampleRate(1, s.sampleRate);
        table.setSchedID(s.scheduleId);
    }
    table.addSampleAtTime(s, s.timestamp);
    // No room left means a full second has been gathered: 64 samples at 64 Hz, 256 at 256 Hz.
    if (table.available() == 0) {
        FerroxInput_t in;
        AccelInput_t accel;
        table.takeBlock(in, accel);
        processFerroxInputWithAccelInput(&in, &accel);
    }
    finishPlaybackIfReady();
}

// Runs one second of data through the monitor, acts on what its status asks for, and then decides
// whether this second is reported.
void NacrelFerroxController::processFerroxInputWithAccelInput(const FerroxInput_t *in, const AccelInput_t *accel) {
    const uint32_t status = heartRateMonitor_->processInput(*in, *accel);
    if (status != 0) {
        ae_get_log().notice("processInput returned 0x%x", status);
        // The status is a set of bits, so one block can ask for both an AGC restart and another
        // rate. With manual configuration the restart is skipped, since it would replace the
        // settings made by hand.
        if ((status & sensorErr_AGCResetRequested) && !manualConfig_) {
            requestAGCRestartWithRxPath(static_cast<uint8_t>(heartRateMonitor_->getAGCResetParams()));
            addToStatsScalar("AGCOPCRerunCount", 1);
        }
        // Any requested rate other than 64 is treated as 256. setSampleAt64Hz() ignores the
        // request when rate switching is disabled.
        if (status & sensorErr_sampleRateChange) setSampleAt64Hz(heartRateMonitor_->getSampleRateRequested() == 64);
    }
    if (!samplingForStreamingHeartRate_) return;
    // Until the first valid result the counter stays at 0 and each block is reported. After that
    // it runs 1, 2, 3, 4, 0, so every fifth block is reported, about once in five seconds.
    if (streamingHrThrottle_.enabled) streamingHrThrottle_.counter = (streamingHrThrottle_.counter + 1) % 5;
    if (streamingHrThrottle_.counter == 0) reportStreamingHeartRate();
}

// Sends the monitor's current result, valid or not; confidenceFlag tells the daemon which. The
// first valid result turns on the slower cadence, which lasts until heart rate mode is entered
// again.
void NacrelFerroxController::reportStreamingHeartRate() {
    const FerroxHeartRate_t result = heartRateMonitor_->getHeartRate_StreamingMode();
    if (result.valid && !streamingHrThrottle_.enabled) {
        ae_get_log().notice("first high confidence streaming HR: switching to a 5-second cadence");
        streamingHrThrottle_.enabled = true;
    }
    AEHLHeartRate rate;
    // The time is that of sending; the monitor's own time appears only in the log.
    rate.wallclock = platform::dispatch::currentDateSinceReferenceDate();
    rate.rtpTimestamp = 0;
    rate.heartRate = static_cast<double>(result.heartRate);
    rate.confidence = result.confidence;
    rate.confidenceFlag = result.valid;
    rate.kind = kAEHLHeartRateKindStreaming;
    // An undecided presence wins over the not-physiological bit: with both set the state is
    // unknown, not off.
    rate.ppcState = (result.status & sensorErr_presenceUndecided)
                        ? kAEHLPpcStateUnknown
                        : ((result.status & sensorErr_notPhysiological) ? kAEHLPpcStateOff : kAEHLPpcStateOn);
    if (auto proxy = vigorlite()) proxy->send("reportHeartRate:"_sel, rate);
    ae_get_output_log().info(
        "heart rate: {timeStamp: %f, confidence: %f, error: 0x%x, conf_flags: %u, ppc_state: %s, heartRate: %f }",
        result.time, result.confidence, result.status, result.valid ? 1u : 0u, ppcStateName(rate.ppcState),
        rate.heartRate);
}

// Restarts whatever was running after the device has reset itself. The detour through off is
// needed because setOperatingMode() ignores a request for the mode already in force, so selecting
// alone would send the device nothing. The request flags are untouched and bring the same mode
// back.
void NacrelFerroxController::handleFerroxReset(const platform::sensor::OvrinElementsFerroxResetPacket *packet) {
    if (!packet) return;
    const char *reason = resetReasonName(packet->resetReason);
    ae_get_log().error("Ferrox Reset Event with Reason : %s", reason);
    addToStatsScalar(std::string("FerroxResetCount.") + reason, 1);
    setOperatingMode(kNacrelModeOff);
    selectTheAppropriateOperatingMode();
}

// Builds the state dump: a binary property list wrapped in a dump record. Fields that have no
// meaning in the current mode are left out, and a failure in either step gives no data.
std::optional<platform::Bytes> NacrelFerroxController::createOsStateData() {
    using platform::Value;
    Value::Dictionary state{{"operating mode", Value(nacrelOperatingModeName(operatingMode_))}};
    if (operatingMode_ == kNacrelModeHeartRate) {
        state["in workout session"] = Value(isInSession_);
        // The step through uint32_t prevents sign extension: -1 would show as 4294967295 rather
        // than a 64-bit value.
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
    // The single place where the mode changes and the stream is started or stopped. Asking for the
    // current mode does nothing, so repeated requests do not restart a running algorithm.
    if (mode == operatingMode_) return;
    ae_get_log().notice("switching operating modes from %s to %s", nacrelOperatingModeName(operatingMode_),
                        nacrelOperatingModeName(mode));
    // Both breathing engines go on every switch, even when leaving for a short sleep. Whoever
    // needs a summary must compute it before changing the mode.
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
            setDigipotSource(0);
            sampleTable_->reinitializeWithSampleCapacityPtSampleRate(1, 256);
            setUpLarkspinWithIERatioTargetRespirationRateSessionDuration(
                larkspinParams_.ieRatio, larkspinParams_.targetRespRate, larkspinParams_.duration);
            // larkspin_ is null if its construction failed. guidanceStarted outlives the engine,
            // so a session cut short by sleep or a device reset starts its guidance again on the
            // new engine.
            if (larkspin_ && larkspinParams_.guidanceStarted) {
                ae_get_log().notice("starting guidance (again)");
                larkspin_->StartGuidedSession();
            }
            flag = kConfigRun;
            break;
        case kNacrelModeHeartRate: {
            setDigipotSource(0);
            sampleTable_->reinitializeWithSampleCapacityPtSampleRate(1, 256);
            // A new run reports each second again until its first valid result.
            streamingHrThrottle_ = {};
            ae_get_log().notice("calling ZeZe's init()");
            // The stream starts at 256 Hz, so the monitor and the table above begin at that rate
            // too.
            heartRateMonitor_->init(kFerroxScheduleGreen, 256.0f, 0);
            if (aeLogger_) {
                const bool record = ae_get_zeze_log().enabled(platform::log::Level::Debug);
                ae_get_log().notice("%sabling AELogger recording", record ? "en" : "dis");
                aeLogger_->enableRecording(record);
            }
            heartRateMonitor_->setRateSwitchingAllowed(!sampleRateSwitchingDisabled_);
            // Passes the remembered workout on after init(), so one set while another mode was
            // active reaches the monitor too.
            updateActivityParameters();
            flag = kConfigRun;
            break;
        }
        default:
            // Off, and any unknown mode, ends here without starting a stream. Clearing prevFrame_
            // keeps the pause from being counted as dropped frames, and the rate goes back to 256
            // Hz unless switching is disabled.
            ferrox_->stopInputDataStream();
            setDigipotSource(0);
            prevFrame_ = -1;
            setSampleAt64Hz(false);
            return;
    }
    if (!manualConfig_) {
        // The start word below lacks the 64 Hz flag, so the remembered rate is set back to match
        // it. With manual configuration the stream starts without a word, which leaves the
        // hand-made settings in place.
        sampleAt64Hz_ = false;
        ferrox_->startInputDataStreamWithDeviceConfig(kConfigHighWord | flag | (uint32_t{schedule} << 16) | 1);
    } else {
        ferrox_->startInputDataStream();
    }
}

// Guided breathing comes before streaming heart rate, and that before the flash. The flags are
// kept apart, so a lower request waits: streaming enabled during a breathing session begins when
// that session is turned off.
void NacrelFerroxController::selectTheAppropriateOperatingMode() {
    if (samplingForLarkspin_) setOperatingMode(kNacrelModeLarkspin);
    else if (samplingForStreamingHeartRate_) setOperatingMode(kNacrelModeHeartRate);
    else if (flashIsEnabled_) setOperatingMode(kNacrelModeFlashlight);
    else setOperatingMode(kNacrelModeOff);
}

// Like the two setters below, records the request and lets the ranking decide. A repeated value
// returns early.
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
    // digipotSource_ mirrors what the device was last told, so an unchanged source costs no device
    // call.
    if (source == digipotSource_ || manualConfig_) return;
    digipotSource_ = source;
    ferrox_->setDigipotSource(source);
}

// Only entries 3 and 4 are used, set to the left and right green maxima; the rest stay 0. With
// both maxima at 0xC0 the log shows 000000c0c000.
void NacrelFerroxController::setFixedDigipotConfig() {
    if (manualConfig_) return;
    const std::array<uint8_t, 6> config{0, 0, 0, digipotBounds_.left_grn_max, digipotBounds_.right_grn_max, 0};
    ae_get_log().notice("fixed digipot config (to be used for flashes): %s", hexOf(config.data(), config.size()));
    ferrox_->setDigipotFixedConfiguration(config);
}

// Restarts the running stream on the receive path the monitor asks for, keeping the current rate.
// With path 2, schedule 3 and 64 Hz the full word is 0x202030102. The only caller checks
// manualConfig_ first.
void NacrelFerroxController::requestAGCRestartWithRxPath(uint8_t rxPath) {
    ae_get_log().notice("AGC restart requested");
    const uint32_t word = rxPath | (uint32_t{scanSchedule()} << 16) | kConfigRun | (sampleAt64Hz_ ? kConfig64Hz : 0);
    ferrox_->startInputDataStreamWithDeviceConfig(kConfigHighWord | word);
}

// Changes only the device and the statistics. The sample table and the monitor follow in
// processFerroxInputSummary(), once frames arrive that carry the new rate.
void NacrelFerroxController::setSampleAt64Hz(bool on) {
    if (on == sampleAt64Hz_ || sampleRateSwitchingDisabled_) return;
    sampleAt64Hz_ = on;
    const uint16_t rate = on ? 64 : 256;
    ae_get_log().notice("setting sampling rate to %u Hz", rate);
    stats_.ferroxSwitchedToSamplingRate(rate);
    ferrox_->setSamplingRate(rate);
}

// Sends all three remembered workout values together, so they must be updated before this call.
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

// The request flags stay set while the mode goes to off; systemHasPoweredOn() uses them to choose
// the mode again.
void NacrelFerroxController::systemWillSleep() {
    ae_get_log().info("system will sleep");
    setOperatingMode(kNacrelModeOff);
}

void NacrelFerroxController::systemHasPoweredOn() {
    ae_get_log().info("system has powered on");
    selectTheAppropriateOperatingMode();
}

// ---- guided breathing and tachograms ----

void NacrelFerroxController::setUpLarkspinWithIERatioTargetRespirationRateSessionDuration(float, float rate,
                                                                                         uint16_t duration) {
    const auto &log = ae_get_log();
    if (larkspin_) {
        log.error("existing larkspin object found while creating a new one");
        larkspin_.reset();
    }
    if (tachogramProducer_) {
        log.error("existing tachogram producer object found while creating a new one");
        tachogramProducer_.reset();
    }
    // The base for the session's times. The engine reports seconds from the start, so a window
    // ending at 30 is sent as this time plus 30. Since it is set here, an engine made again after
    // a sleep gets a new base.
    startOfLarkspinSession_ = platform::dispatch::currentDateSinceReferenceDate();
    // The engine and the detector are the controller's own and call back only
    // from within its calls on this queue.
    try {
        larkspin_ = std::make_unique<Larkspin::Larkspin>(
            rate, duration, &logLarkspinBlob,
            [this](uint32_t code) {
                ae_get_output_log().error("larkspin error: 0x%x", code);
                if (auto proxy = vigorlite()) proxy->send("reportLarkspinError:"_sel, static_cast<uint16_t>(code));
            },
            [this](const Larkspin::HeartRate &hr) { reportLarkspinHeartRate(hr); });
    } catch (...) {
        log.error("failed to create Larkspin object");
        larkspin_.reset();
    }
    // Emptied before the detector exists, so pulses of an earlier session do not mix with the new
    // ones.
    if (tachogramSanitizer_) tachogramSanitizer_->Reinit();
    try {
        tachogramProducer_ = std::make_unique<Tachogram::NacrelTachogramProducer>(
            &logLarkspinBlob,
            [this](const Tachogram::Pulse &p) {
                ae_get_output_log().debug(
                    "tachogram pulse: timestamp=%f amplitude=%f confidence=%f valid=%u baseline=%f snr=%f",
                    double{p.timestamp}, double{p.prevFallContrast}, double{p.confidence}, unsigned{p.trusted},
                    double{p.baseline}, double{p.snr});
                // Each pulse goes both to the breathing engine, for the heart rate, and to the
                // sanitizer, for the tachogram. Either may be missing without stopping the other.
                if (larkspin_) larkspin_->ProcessPulse(p);
                if (tachogramSanitizer_) tachogramSanitizer_->ProcessPulse(p);
            },
            [this](const Tachogram::Stats &st) {
                ae_get_output_log().debug(
                    "tachogram stats: timestamp=%f accel_preprocessing=%u num_accel_samples=%u accel_sum={%f, %f, %f} "
                    "accel_sum_of_squares={%f, %f, %f} time_in_reset=%f num_dropped_samples=%u "
                    "num_saturated_samples=%u output_frequency=%u",
                    double{st.timestamp}, unsigned{st.accelMedianFiltered}, unsigned{st.accelSampleCount},
                    double{st.accelSum[0]}, double{st.accelSum[1]}, double{st.accelSum[2]}, double{st.accelSumSq[0]},
                    double{st.accelSumSq[1]}, double{st.accelSumSq[2]}, double{st.resetOffset},
                    unsigned{st.droppedSamples}, unsigned{st.rejectedFrames}, unsigned{st.statsRateHz});
                if (larkspin_) larkspin_->ProcessStats(st);
                if (tachogramSanitizer_) tachogramSanitizer_->ProcessStats(st);
            },
            digipotBounds_, 1.0f, 150.0f);
    } catch (...) {
        log.error("failed to create NacrelTachogramProducer object");
        tachogramProducer_.reset();
    }
}

void NacrelFerroxController::reportLarkspinHeartRate(const Larkspin::HeartRate &hr) {
    // The last ten seconds are the summary's.
    if (hr.windowEndTime + 10.0f >= static_cast<float>(larkspinParams_.duration)) {
        ae_get_log().info("not publishing HR since we'll use the summary HR instead");
        return;
    }
    ae_get_output_log().notice(
        "[ LS: \"timeStamp\", %f, \"confidence\", %f, \"error\", 0x%x, \"conf_flags\", %u, \"heartRate\", %f ]",
        double{hr.windowEndTime}, double{hr.confidence}, 0u, unsigned{hr.valid}, double{hr.heartRate});
    AEHLHeartRate rate;
    rate.wallclock = startOfLarkspinSession_ + hr.windowEndTime;
    rate.heartRate = hr.heartRate;
    rate.confidence = hr.confidence;
    rate.confidenceFlag = hr.valid != 0;
    rate.kind = kAEHLHeartRateKindGuidedBreathing;
    if (auto proxy = vigorlite()) proxy->send("reportHeartRate:"_sel, rate);
}

// Computes the final heart rate, stores it in the summary and also sends it to the daemon as an
// ordinary report. It needs the live engine, so it has to run before the mode changes. Without an
// engine the summary keeps its default values, and nothing is sent.
void NacrelFerroxController::computeLarkspinSummaryForPlayback(AEHLDeepBreathingSummary *summary, bool forPlayback) {
    ae_get_log().notice("compute larkspin summary%s", forPlayback ? " for playback" : "");
    if (!summary) return;
    *summary = AEHLDeepBreathingSummary{};
    if (!larkspin_) {
        ae_get_log().error("no larkspin instance: can't compute summary");
        return;
    }
    Larkspin::HeartRate hr;
    Larkspin::SessionMetrics metrics;
    larkspin_->ComputeFinalHeartRate(hr, metrics);
    AEHLHeartRate &rate = summary->heartRate;
    rate.wallclock = startOfLarkspinSession_ + hr.windowEndTime;
    rate.heartRate = hr.heartRate;
    rate.confidence = hr.confidence;
    rate.confidenceFlag = hr.valid != 0;
    rate.kind = kAEHLHeartRateKindGuidedBreathing;
    // Session metrics of a replay are kept out of the reporter.
    if (!forPlayback) FerroxOWDReporter::sharedReporter().reportLarkspinSessionMetrics(metrics);
    ae_get_output_log().notice(
        "[ LS: \"timeStamp\", %f, \"confidence\", %f, \"error\", 0x%x, \"conf_flags\", %u, \"heartRate\", %f ]",
        double{hr.windowEndTime}, double{hr.confidence}, 0u, unsigned{hr.valid}, double{hr.heartRate});
    if (auto proxy = vigorlite()) proxy->send("reportHeartRate:"_sel, rate);
}

// Evaluates the pulses gathered by the sanitizer, sends the result if it can be published and
// empties the sanitizer either way. It uses no breathing engine, so it may run after guided
// breathing has been turned off.
void NacrelFerroxController::publishSanitizedTachogram() {
    if (!tachogramSanitizer_) return;
    ae_get_log().info("about to call SanitizeTachogram()");
    // A reference, not a copy, so each use of the result comes before Reinit() at the end.
    const Tachogram::SanitizedTachogram &out = tachogramSanitizer_->SanitizeTachogram();
    ae_get_output_log().notice(
        "tachogram_sanitizer_results: { publishable: %u, num_good_hr: %u, medianHR: %f, HR_MAD: %f, sdnn: %f }",
        unsigned{out.publishable}, out.validIntervals, double{out.hrMedian}, double{out.hrSpread}, double{out.sdnn});
    // Rejected pulses are logged even when the tachogram itself is not published.
    logRejectedTachogramPulses(out);
    if (out.publishable) {
        auto proxy = vigorlite();
        sendTachogram(proxy.get(), out, startOfLarkspinSession_, platform::dispatch::currentDateSinceReferenceDate(),
                      true);
    }
    tachogramSanitizer_->Reinit();
}

// ---- test playback ----

void NacrelFerroxController::resetPlaybackCounts() {
    // Each replay counts from nothing: counts kept from an earlier one would
    // finish the next at once.
    numSamplesReceivedForPlayback_ = 0;
    // The largest count stands for "total not known yet", so finishPlaybackIfReady() waits until
    // finishPlaybackOnSampleCount() gives the real one.
    numSamplesExpectedForPlayback_ = 0xFFFFFFFF;
}

// Switches to streaming at once, so it must be called on the primary queue. The minimum rate is
// set after the switch, because entering the mode runs the monitor's init(). The workout activity
// goes through the queue and takes effect a little later.
void NacrelFerroxController::commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(
    uint8_t activity, bool indoor, float bpm) {
    ae_get_log().notice("commence streaming heart rate playback");
    if (!ferrox_->isVirtual()) {
        ae_get_log().error("playback on a physical nacrel ferrox plugin??? something isn't right!");
        return;
    }
    resetPlaybackCounts();
    setSamplingForStreamingHeartRate(true);
    // NaN fails both comparisons and is refused like any value out of range. The fraction is cut
    // off: 72.9 becomes 72.
    if (bpm >= 0 && bpm <= 255) heartRateMonitor_->setMinHR(static_cast<int>(bpm));
    else ae_get_log().error("minimum HR is out of range: %f", double{bpm});
    setWorkoutActivityIsIndoor(activity, indoor);
}

void NacrelFerroxController::commenceLarkspinPlaybackWithIERatioTargetRespirationRateSessionDuration(
    float ratio, float rate, uint16_t duration) {
    if (!ferrox_->isVirtual()) {
        ae_get_log().error("playback on a physical nacrel ferrox plugin??? something isn't right!");
        return;
    }
    ae_get_log().notice("commence larkspin playback: ieRatio=%f targetRespirationRate=%f duration=%u", double{ratio},
                        double{rate}, unsigned{duration});
    resetPlaybackCounts();
    // A session that is already running keeps its parameters and engine; only the replay counts
    // have been reset.
    if (larkspin_) return;
    // guidanceStarted is false during the switch, so setOperatingMode() does not start guidance
    // itself. It is started once below, if the engine could be made.
    larkspinParams_ = {duration, ratio, rate, false};
    setSamplingForLarkspin(true);
    if (larkspin_) {
        larkspinParams_.guidanceStarted = true;
        larkspin_->StartGuidedSession();
    }
}

void NacrelFerroxController::commenceBackgroundHeartRatePlayback() { resetPlaybackCounts(); }
void NacrelFerroxController::commenceBghrWalkingDeEscalationPlayback() { resetPlaybackCounts(); }
void NacrelFerroxController::commenceBgTachogramDeEscalationPlayback() { resetPlaybackCounts(); }

// Gives the total once it is known. If all samples have already arrived the replay finishes here,
// otherwise with the frame that reaches the total.
void NacrelFerroxController::finishPlaybackOnSampleCount(uint32_t samples) {
    if (!ferrox_->isVirtual()) {
        ae_get_log().error("playback on a physical nacrel ferrox plugin??? something isn't right!");
        return;
    }
    numSamplesExpectedForPlayback_ = samples;
    finishPlaybackIfReady();
}

// Ends a replay when the received count reaches the total. For guided breathing the order matters:
// the summary needs the engine, which turning sampling off destroys, and the testing service hears
// last, after the tachogram has been handled. A streaming replay only notifies the service and
// stays in its mode.
void NacrelFerroxController::finishPlaybackIfReady() {
    if (numSamplesReceivedForPlayback_ < numSamplesExpectedForPlayback_) return;
    ae_get_log().notice("received %u samples: finishing playback", numSamplesReceivedForPlayback_);
    // A replay completes once: later frames do not complete it again.
    numSamplesExpectedForPlayback_ = 0xFFFFFFFF;
    auto service = testingService_.lock();
    if (samplingForLarkspin_) {
        AEHLDeepBreathingSummary summary;
        computeLarkspinSummaryForPlayback(&summary, true);
        publishSanitizedTachogram();
        setSamplingForLarkspin(false);
        larkspin_.reset();
        tachogramProducer_.reset();
        if (service) service->larkspinPlaybackCompletedWithSummary(summary);
    } else if (samplingForStreamingHeartRate_) {
        if (service) service->streamingHeartRatePlaybackCompleted();
    } else {
        ae_get_log().error("unable to finish playback");
    }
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

void NacrelFerroxController::enableFlash() {
    ae_get_log().notice("enable flash");
    onPrimaryQueue([](NacrelFerroxController &c) { c.setFlashIsEnabled(true); });
}

void NacrelFerroxController::disableFlash() {
    ae_get_log().notice("disable flash");
    onPrimaryQueue([](NacrelFerroxController &c) { c.setFlashIsEnabled(false); });
}

void NacrelFerroxController::setWorkoutActivityIsIndoor(uint8_t code, bool indoor) {
    onPrimaryQueue([code, indoor](NacrelFerroxController &c) {
        const WorkoutActivity a = workoutActivity(code);
        c.inSessionActivity_ = a.activity;
        ae_get_log().notice("set workout activity: workoutActivity = %s isIndoor = %u", a.name, unsigned{indoor});
        // Any code but 0 opens a session, including those missing from the table: code 1 gives an
        // open session with activity 0.
        c.isInSession_ = code != 0;
        c.isSessionActivityIndoors_ = indoor;
        if (c.aeLogger_)
            c.aeLogger_->logMessage("Algs-Activity", "User Activity Session %d. Setting userActivity to %d, "
                                                     "userActivityIsIndoor to %d",
                                    int{code}, a.activity, int{indoor});
        c.updateActivityParameters();
    });
}

void NacrelFerroxController::setGreenIsAllowed(bool allowed) {
    onPrimaryQueue([allowed](NacrelFerroxController &c) {
        if (allowed == c.greenIsAllowed_) return;
        ae_get_log().notice("green is allowed: %d", int{allowed});
        c.greenIsAllowed_ = allowed;
        // Only the schedule index is sent here; the mode stays as it is and the stream is not
        // restarted by this call.
        c.ferrox_->setScheduleIndex(c.scanSchedule());
    });
}

void NacrelFerroxController::setMinimumHeartRate(float bpm) {
    ae_get_log().notice("set minimum heart rate to %f", double{bpm});
    // The monitor takes whole beats per minute: NaN, negative and huge
    // values have none.
    if (!(bpm >= 0 && bpm <= 255)) {
        ae_get_log().error("minimum HR is out of range: %f", double{bpm});
        return;
    }
    onPrimaryQueue([bpm](NacrelFerroxController &c) { c.heartRateMonitor_->setMinHR(static_cast<int>(bpm)); });
}

void NacrelFerroxController::enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(
    double ratio, double rate, uint16_t duration) {
    ae_get_log().notice("enable larkspin: ieRatio=%f targetBreathingRate=%f duration=%u", ratio, rate,
                        unsigned{duration});
    onPrimaryQueue([ratio, rate, duration](NacrelFerroxController &c) {
        // A second request leaves the running session and its parameters untouched.
        if (c.samplingForLarkspin_) {
            ae_get_log().error("We're already in larkspin mode!");
            return;
        }
        // The parameters are stored before sampling is turned on, because setOperatingMode() reads
        // them while it builds the engine.
        c.larkspinParams_.ieRatio = static_cast<float>(ratio);
        c.larkspinParams_.targetRespRate = static_cast<float>(rate);
        c.larkspinParams_.duration = duration;
        c.setSamplingForLarkspin(true);
    });
}

void NacrelFerroxController::guidedBreathingHasStarted() {
    ae_get_log().notice("guided breathing has started");
    onPrimaryQueue([](NacrelFerroxController &c) {
        if (!c.larkspin_) {
            ae_get_log().error("attempt to begin guided breathing when larkspin is not yet instantiated");
            return;
        }
        // Remembered apart from the engine, so that an engine rebuilt after a sleep or device
        // reset starts guidance again.
        c.larkspinParams_.guidanceStarted = true;
        c.larkspin_->StartGuidedSession();
    });
}

void NacrelFerroxController::disableLarkspinAndReceiveSummary(std::function<void(AEHLDeepBreathingSummary)> reply) {
    ae_get_log().notice("disable larkspin and receive summary");
    onPrimaryQueue([reply = std::move(reply)](NacrelFerroxController &c) {
        AEHLDeepBreathingSummary summary;
        // Must come before sampling is turned off: the mode change destroys the engine that holds
        // the session's results.
        c.computeLarkspinSummaryForPlayback(&summary, false);
        c.setSamplingForLarkspin(false);
        // Cleared so that the next session waits for its own guidedBreathingHasStarted().
        c.larkspinParams_.guidanceStarted = false;
        // The daemon has the summary before any tachogram message.
        if (reply) reply(summary);
        c.publishSanitizedTachogram();
    });
}

// Ends a session without results: no summary is computed, and the pulses collected so far are
// discarded rather than published.
void NacrelFerroxController::disableLarkspin() {
    ae_get_log().notice("disable larkspin");
    onPrimaryQueue([](NacrelFerroxController &c) {
        c.setSamplingForLarkspin(false);
        c.larkspinParams_.guidanceStarted = false;
        if (c.tachogramSanitizer_) c.tachogramSanitizer_->Reinit();
    });
}

}  // namespace heartrate
