/*
 * Drives one heart rate sensor: it configures the device, decodes the packets it sends, and
 * forwards readings to the health daemon over the link. The device counts time in its own ticks,
 * so a shared timebase (a tick count, its rate and the wallclock at the query) dates each reading
 * and is read again when it looks stale. Setup registers a state dump handler and two preference
 * observers on the primary queue; they hold the controller weakly, and the destructor removes
 * them. Power changes and the daemon's death first update the state flags and then have the
 * operating mode chosen again.
 */
#include "heartrate/plugin/ambrel/ambrel_ferrox_controller.h"

#include <cmath>
#include <cstring>
#include <new>

#include "heartrate/plugin/link/health_daemon_trust.h"
#include "heartrate/plugin/link/log_channels.h"
#include "heartrate/plugin/logs/packet_bytes.h"
#include "heartrate/plugin/metrics/ferrox_owd_reporter.h"
#include "platform/analytics/analytics.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/power.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/prefs/prefs_observer.h"
#include "platform/runtime/runtime.h"
#include "platform/sensor/sensor_hid.h"
#include "platform/statedump/statedump.h"
#include "platform/value/plist.h"

namespace heartrate {

using platform::Value;
using platform::sensor::AEAmbrelFerroxHRPacket;
using namespace platform::runtime::literals;

namespace {

constexpr const char *kOvrinElementsDomain = "com.ovrin.OvrinElements";
constexpr const char *kStateTitle = "ambrel ferrox plugin state";
// Whether the sensor can measure beat to beat in the background.
constexpr const char *kBackgroundTachogramCapability = "BackgroundTachogramCapability";
// Each key gets its own observer in setUp, and both lead to applyBound.
constexpr const char *kLowerBoundKey = "tachogramSanitizerLowerBound";
constexpr const char *kUpperBoundKey = "tachogramSanitizerUpperBound";
// In seconds: a timebase more than an hour from the current wallclock is read again before a
// packet is dated.
constexpr double kStaleTimebase = 3600;

const char *ppcStateName(uint8_t state) {
    switch (state) {
        case kAEHLPpcStateOn: return "on";
        case kAEHLPpcStateOff: return "off";
        default: return "unknown";
    }
}

// Callers pass only the end of the key: "BGHRw.WalkingHRCount" is counted as
// "com.ovrin.PulseSensorPlugin.BGHRw.WalkingHRCount".
void add(const char *key, int64_t amount) {
    platform::analytics::addValueForScalarKey(std::string("com.ovrin.PulseSensorPlugin.") + key, amount);
}

Value uintArray(const uint8_t *v, size_t n) {
    Value::Array a;
    for (size_t i = 0; i < n; ++i) a.push_back(Value(uint64_t{v[i]}));
    return Value(std::move(a));
}

std::string dateText(double wallclock) { return Value(Value::Date{wallclock}).description(); }

}  // namespace

// The mode number is the index into the table, so 3 gives "streaming", and 7 or more gives
// "invalid". A new name needs the bound of 7 raised with it.
const char *ambrelOperatingModeName(uint32_t mode) {
    static const char *const names[] = {"off", "background", "spot-check", "streaming", "periodic", "flash", "tachogram"};
    return mode < 7 ? names[mode] : "invalid";
}

// Creation takes two steps because setUp calls weak_from_this, which yields a usable pointer only
// once a shared_ptr owns the object. The result is null when the device or the queue is missing or
// setUp answers false.
std::shared_ptr<AmbrelFerroxController> AmbrelFerroxController::initWithFerroxOnPrimaryQueue(
    std::shared_ptr<platform::sensor::AEAmbrelFerroxDevice> ferrox, std::shared_ptr<platform::dispatch::Queue> queue) {
    if (!ferrox || !queue) return nullptr;
    auto c = std::make_shared<AmbrelFerroxController>();
    c->ferrox_ = std::move(ferrox);
    c->primaryQueue_ = std::move(queue);
    if (!c->setUp()) return nullptr;
    return c;
}

bool AmbrelFerroxController::setUp() {
    // No answer counts as no capability. Without a sanitizer, applyBound ignores both preferences
    // and the end of setUp tells the sensor to leave background tachograms off.
    if (platform::devicefacts::boolAnswer(kBackgroundTachogramCapability).value_or(false)) {
        // With nothrow, a failed allocation gives null instead of an exception, and setup goes on
        // as it would on a device without the capability.
        tachogramSanitizer_.reset(new (std::nothrow) Tachogram::TachogramSanitizer);
        if (!tachogramSanitizer_) ae_get_log().error("failed to create a tachogram sanitizer object");
    }
    powerAssertion_ = 0;
    stats_ = std::make_unique<AmbrelStats>(ferrox_);
    playbackMode_ = 255;
    ensurePlaybackIsDisabled();
    // The controller's copy and the sensor start from the same mode, 0, which
    // ambrelOperatingModeName calls "off".
    operatingMode_ = 0;
    ferrox_->setOperatingModeError(0);
    updatePeakPowerSettings();
    // Debug output is switched off outright before configureDebugLogging runs, because the setters
    // it uses send nothing when their flag does not change.
    ferrox_->setDebugOutputEnabledForOpcSpectraValsCheckerBghrError(false, false, false, false, false);
    ferrox_->setTachogramDebugOutputEnabledForAlgsOpcError(false, false);
    ferrox_->setAlgsModeSwitchOutputEnabledError(true);
    configureDebugLogging();

    // The callbacks below capture this weak pointer. A strong one would let the registrations keep
    // the controller alive, and the destructor that removes them would not run.
    std::weak_ptr<AmbrelFerroxController> weak = weak_from_this();
    osStateHandle_ = platform::statedump::addHandler(primaryQueue_, [weak]() -> std::optional<platform::Bytes> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        if (self->vessikLogger_) self->vessikLogger_->flush();
        return self->createOsStateData();
    });
    vessikLogger_ = VessikLogger::initWithFerroxDeviceDispatchQueue(ferrox_, primaryQueue_);
    // Runs after the logger exists, so that the first pair of wallclock and ticks reaches it too.
    updateRtpTimebase();
    for (int i = 0; i < 2; ++i) {
        // Slot 0 of boundObservations_ watches the lower bound and slot 1 the upper.
        const bool upper = i == 1;
        boundObservations_[i] = platform::prefs::addKeyObserver(
            kOvrinElementsDomain, upper ? kUpperBoundKey : kLowerBoundKey, primaryQueue_, [weak, upper](const Value &v) {
                if (auto self = weak.lock()) self->applyBound(upper, v);
            });
    }
    // Depends on the sanitizer made at the top: the sensor is asked for background tachograms only
    // when there is one to go with them.
    ferrox_->setBackgroundTachogramEnabledError(tachogramSanitizer_ != nullptr);
    return true;
}

// A zero handle means that nothing was registered or held, so each is checked before it is given
// back.
AmbrelFerroxController::~AmbrelFerroxController() {
    for (uint64_t o : boundObservations_)
        if (o) platform::prefs::removeKeyObserver(o);
    if (osStateHandle_) platform::statedump::removeHandler(osStateHandle_);
    // An assertion still held here would otherwise go on blocking idle sleep until its timeout.
    if (powerAssertion_) platform::devreg::IOPMAssertionRelease(powerAssertion_);
}

// Queues the work and returns without waiting for it. The lambda holds a strong reference, so the
// controller outlives the last caller's pointer until the work has run.
void AmbrelFerroxController::onPrimaryQueue(std::function<void(AmbrelFerroxController &)> work) {
    auto self = shared_from_this();
    primaryQueue_->async([self, work = std::move(work)] { work(*self); });
}

// Answers the daemon's proxy, or null when the connection is gone or its peer is not accepted. The
// peer is checked on every call, and linkTrust_, when set, replaces peerIsHealthDaemon rather than
// adding to it. Callers must handle null.
std::shared_ptr<platform::proxy::RemoteProxy> AmbrelFerroxController::vigorlite() const {
    auto connection = hlConnection_.lock();
    if (!connection || !(linkTrust_ ? linkTrust_(*connection) : peerIsHealthDaemon(*connection))) return nullptr;
    return connection->remoteObjectProxy();
}

void AmbrelFerroxController::applyBound(bool upper, const Value &value) {
    if (!tachogramSanitizer_) return;
    // A value that is not a number, as when the preference is removed or has another type, becomes
    // empty and selects the default bound: 8.0 for the upper, 0.25 for the lower.
    const std::optional<double> v = value.isNumber() ? value.asReal() : std::nullopt;
    if (upper) {
        if (v) {
            tachogramSanitizerUpperBound_ = static_cast<float>(*v);
            ae_get_log().notice("setting tachogram sanitizer upper bound to %f", *v);
            tachogramSanitizer_->SetUpperBound(tachogramSanitizerUpperBound_);
        } else {
            tachogramSanitizer_->SetUpperBound(8.0f);
        }
    } else if (v) {
        tachogramSanitizerLowerBound_ = static_cast<float>(*v);
        ae_get_log().notice("setting tachogram sanitizer lower bound to %f", *v);
        tachogramSanitizer_->SetLowerBound(tachogramSanitizerLowerBound_);
    } else {
        ae_get_log().notice("using default tachogram sanitizer lower bound");
        tachogramSanitizer_->SetLowerBound(0.25f);
    }
}

// ---- debug logging, state, power ----

void AmbrelFerroxController::configureDebugLogging() {
    // The level of the log channel decides whether the firmware produces debug data at all, so
    // nothing is sent that the log would drop.
    setTachogramDebugLogging(ae_get_larkspin_log().enabled(platform::log::Level::Debug));
    setZezeDebugLogging(ae_get_zeze_log().enabled(platform::log::Level::Debug));
}

void AmbrelFerroxController::setTachogramDebugLogging(bool on) {
    // Remembering the last setting saves a command to the sensor when nothing changes.
    if (on == tachogramDebugLogging_) return;
    tachogramDebugLogging_ = on;
    ae_get_log().notice("%sabling tachogram algs debug logs in firmware", on ? "en" : "dis");
    ferrox_->setTachogramDebugOutputEnabledForAlgsOpcError(on, on);
}

void AmbrelFerroxController::setZezeDebugLogging(bool on) {
    if (on == zezeDebugLogging_) return;
    zezeDebugLogging_ = on;
    ae_get_log().notice("%sabling ZeZe algs debug logs in firmware", on ? "en" : "dis");
    // Only the first three outputs follow the flag; the last two stay off even while debugging.
    ferrox_->setDebugOutputEnabledForOpcSpectraValsCheckerBghrError(on, on, on, false, false);
}

// Builds the record for the state dump. Each query to the sensor adds its section only if it
// succeeds, so a sensor that does not answer gives a shorter dump, with the software's own mode
// still in it. The result is empty only if the property list or the record cannot be made.
std::optional<platform::Bytes> AmbrelFerroxController::createOsStateData() {
    using namespace platform::sensor;
    Value::Dictionary state{{"software's operating mode", Value(ambrelOperatingModeName(operatingMode_))}};
    uint8_t mode = 0;
    if (ferrox_->getOperatingModeError(&mode)) state["firmware's operating mode"] = Value(ambrelOperatingModeName(mode));
    AEAmbrelFerroxHwStats hw;
    if (ferrox_->getHwStatsError(&hw)) {
        static const char *const keys[] = {"tx_hvldo_down_count", "tx_lvldo_down_count", "hw_critical_count",
                                           "vdd_main_under_voltage_count", "driver_down_count", "adc_overflow_count",
                                           "wait_stop_fail_count", "queue_overrun_count", "ambrel_brown_out_count",
                                           "kelmet_brown_out_count", "kelmet_i2c_nak_count", "ambrel_wdg_reset_cnt"};
        uint32_t counts[12];
        // Copies 48 bytes, so the struct must begin with twelve 32-bit counters in the same order
        // as the keys above. A change to either has to be matched in the other.
        std::memcpy(counts, &hw, sizeof counts);
        Value::Dictionary d;
        for (int i = 0; i < 12; ++i) d[keys[i]] = Value(uint64_t{counts[i]});
        state["hardware stats"] = Value(std::move(d));
    }
    AEAmbrelFerroxOPCStatus opc;
    if (ferrox_->getOPCStatusError(&opc)) {
        Value::Array idark, idc;
        // The raw values carry 10 fraction bits: 1536 / 1024.0 is shown as 1.5.
        for (int i = 0; i < 4; ++i) {
            idark.push_back(Value(opc.rerun_idark[i] / 1024.0));
            idc.push_back(Value(opc.rerun_idc[i] / 1024.0));
        }
        const uint16_t iled[2] = {opc.rerun_iled_count[0], opc.rerun_iled_count[1]};
        state["OPC status"] = Value(Value::Dictionary{
            {"opc_calibration_status", uintArray(opc.opc_calibration_status, 4)},
            {"rerun_number", Value(uint64_t{opc.rerun_number})},
            {"rerun_idark_ua", Value(std::move(idark))},
            {"rerun_idc_ua", Value(std::move(idc))},
            {"rerun_idark_exceed_counter", Value(uint64_t{opc.rerun_idark_exceed_counter})},
            {"rerun_idc_exceed_counter", Value(uint64_t{opc.rerun_idc_exceed_counter})},
            {"rerun_iled_count", Value(Value::Array{Value(uint64_t{iled[0]}), Value(uint64_t{iled[1]})})},
            {"rerun_tia_gain", uintArray(opc.rerun_tia_gain, 2)}});
    }
    uint16_t period = 0;
    if (ferrox_->getSamplingPeriodForHiResError(&period, true)) state["hi-res sampling period"] = Value(uint64_t{period});
    AEAmbrelFerroxAlgsMemoryStats mem;
    if (ferrox_->getAlgsMemoryStatsError(&mem)) {
        state["algs memory stats"] = Value(Value::Dictionary{
            {"base_address", Value(uint64_t{mem.base_address})},
            {"total_mem", Value(uint64_t{mem.total_mem})},
            {"free_mem", Value(uint64_t{mem.free_mem})},
            {"free_but_not_avail", Value(uint64_t{mem.free_but_not_avail})},
            {"pointer_to_free_block", Value(uint64_t{mem.pointer_to_free_block})},
            {"max_usage_water_mark", Value(uint64_t{mem.max_usage_water_mark})}});
    }
    AEAmbrelFerroxAlgsEscalationState e;
    if (ferrox_->getAlgsEscalationStateError(&e)) {
        // These values come from the sensor's answer, except quorlite_hr_threshold, which is the
        // controller's own copy.
        state["algs escalation state"] = Value(Value::Dictionary{
            {"run_state_pre_mode_switch", Value(uint64_t{e.run_state_pre_mode_switch})},
            {"forgant_mode", Value(uint64_t{e.forgant_mode})},
            {"bgtacho_enable", Value(uint64_t{e.bgtacho_enable})},
            {"bgtacho_scheduled_esc", Value(uint64_t{e.bgtacho_scheduled_esc})},
            {"bgtacho_ini", Value(uint64_t{e.bgtacho_ini})},
            {"bgtacho_ini_holdoff", Value(uint64_t{e.bgtacho_ini_holdoff})},
            {"bgtacho_green_s", Value(uint64_t{e.bgtacho_green_s})},
            {"bgtacho_holdoff_timestamp", Value(uint64_t{e.bgtacho_holdoff_timestamp})},
            {"bgtacho_opportunistic_timestamp", Value(uint64_t{e.bgtacho_opportunistic_timestamp})},
            {"quorlite_enable", Value(uint64_t{e.quorlite_enable})},
            {"quorlite_hr_threshold", Value(double{quorliteThresholdHeartRate_})},
            {"quorlite_logging_enable", Value(uint64_t{e.quorlite_logging_enable})},
            {"bghrw_enable", Value(uint64_t{e.bghrw_enable})},
            {"bghrw_logging_enable", Value(uint64_t{e.bghrw_logging_enable})},
            {"bghrw_remaining_s_daily", Value(uint64_t{e.bghrw_remaining_s_daily})},
            {"bghrw_timestamp_hourly", Value(uint64_t{e.bghrw_timestamp_hourly})},
            {"bghrw_n_times_budget_exceeded", Value(uint64_t{e.bghrw_n_times_budget_exceeded})}});
    }
    auto data = platform::plist::serialize(Value(std::move(state)), platform::plist::Format::Binary);
    if (!data) return std::nullopt;
    platform::Bytes record = platform::statedump::makeRecord(
        {platform::statedump::kKindPropertyList, "", "", kStateTitle, std::move(*data)});
    if (record.empty()) return std::nullopt;
    return record;
}

// The awake flag is set before the mode is chosen, so the choice is made with the new state in
// place. The timebase is then read again, so later readings are not dated from a query made before
// the sleep.
void AmbrelFerroxController::systemHasPoweredOn() {
    ae_get_log().info("system has powered on");
    systemIsAwake_ = true;
    selectTheAppropriateOperatingMode();
    updateRtpTimebase();
}

void AmbrelFerroxController::systemWillSleep() {
    ae_get_log().info("system will sleep");
    systemIsAwake_ = false;
    selectTheAppropriateOperatingMode();
}

// Takes or releases the one power assertion. powerAssertion_ is 0 when none is held, which makes
// repeated calls with the same value harmless: a second "on" creates nothing and does not restart
// the 65 second timeout.
void AmbrelFerroxController::setPreventSystemSleep(bool on) {
    namespace pm = platform::devreg;
    if (on && powerAssertion_ == 0) {
        ae_get_log().notice("creating a power assertion to prevent system sleep");
        // Bit 4 of the reason decides the name, whatever else is set: reason 5 gives the bghrw
        // name, reason 1 the bgtacho name.
        const char *name = (greenEscalationReason_ & 4) ? "com.ovrin.ovrinelements.disableSystemSleep.bghrw"
                                                        : "com.ovrin.ovrinelements.disableSystemSleep.bgtacho";
        pm::IOPMAssertionID id = 0;
        const pm::IOReturn r = pm::IOPMAssertionCreateWithDescription(
            pm::kIOPMAssertionTypePreventUserIdleSystemSleep, name, "disable system sleep during ferrox escalation", "",
            "", 65.0, pm::kIOPMAssertionTimeoutActionTurnOff, &id);
        if (r != pm::kIOReturnSuccess) {
            ae_get_log().error("failed to create power assertion: 0x%x", static_cast<unsigned>(r));
            // Leaving 0 behind lets the next call try again.
            id = 0;
        }
        powerAssertion_ = id;
    } else if (!on && powerAssertion_ != 0) {
        ae_get_log().notice("releasing power assertion");
        const pm::IOReturn r = pm::IOPMAssertionRelease(powerAssertion_);
        if (r != pm::kIOReturnSuccess)
            ae_get_log().error("failed to release power assertion: 0x%x", static_cast<unsigned>(r));
        // Cleared even if the release failed, so that a later "on" can create a new assertion.
        powerAssertion_ = 0;
    }
}

bool AmbrelFerroxController::wheelChairDataSubmissionAllowed() const {
    // Anything but a true answer counts as not allowed.
    const bool allowed = platform::managedconfig::effectiveBoolValueForSetting(
                             platform::managedconfig::kAllowWheelchairDataSubmission) == true;
    ae_get_log().info("wheelchair data submission is %sallowed", allowed ? "" : "not ");
    return allowed;
}

// Drops what the daemon had asked for, since it can no longer withdraw it. The request flags and
// the larkspin object go before the mode is chosen, and the session fields before the activity
// parameters are updated, so each step works from cleared state.
void AmbrelFerroxController::handleVigorliteDeath() {
    ae_get_log().notice("vigorlited died");
    flashIsEnabled_ = streamingHeartRateRequested_ = larkspinIsActive_ = false;
    larkspin_.reset();
    selectTheAppropriateOperatingMode();
    isInSession_ = false;
    inSessionActivity_ = 0;
    isSessionActivityIndoors_ = false;
    updateActivityParameters();
}

void AmbrelFerroxController::overrideVessikLoggingPreferenceWithValue(uint32_t mask) {
    ae_get_log().notice("override VessikLogging preference with a value of %u", mask);
    // The logger is touched on the primary queue, the same queue it was created with; the mask is
    // captured by value because the caller has returned by then.
    onPrimaryQueue([mask](AmbrelFerroxController &c) {
        if (c.vessikLogger_) c.vessikLogger_->setPreferenceOverride(mask);
    });
}

void AmbrelFerroxController::removeVessikLoggingPreferenceOverride() {
    ae_get_log().notice("removing VessikLogging preference override");
    onPrimaryQueue([](AmbrelFerroxController &c) {
        // Empty means no override, which differs from a mask of 0: that is passed on as an
        // override of its own.
        if (c.vessikLogger_) c.vessikLogger_->setPreferenceOverride(std::nullopt);
    });
}

// ---- heart rate, the RTP timebase and HAL packets ----

void AmbrelFerroxController::updateRtpTimebase() {
    // The moment before the read: the sensor reads its clock later in the
    // round trip, so the mapping never runs ahead of the sensor's clock and
    // a reading taken now never seems to come from the future.
    const double now = wallclockNow();
    // Set before the query, so that conversions have a rate even if no query has succeeded yet.
    rtpTimebase_.ticksPerSecond = platform::sensor::kSensorTicksPerSecond;
    uint8_t report[13] = {};
    // Passed in as the room available and read back as the size received. The 13 bytes are one
    // leading byte, 8 of ticks and 4 of rate.
    size_t length = sizeof report;
    auto device = ferrox_->device();
    const platform::devreg::IOReturn status =
        device ? device->getReport(platform::hid::kIOHIDReportTypeFeature, platform::sensor::kReportClock, report,
                                   &length)
               : platform::devreg::kIOReturnNotOpen;
    // A report of the wrong length is a failure even when the status says success; the log then
    // shows a general I/O error in place of the zero status. The last ticks and wallclock stay in
    // use.
    if (status != platform::devreg::kIOReturnSuccess || length != sizeof report) {
        ae_get_log().error("DEVICE_CR_SYSTEM_TIME_GET (0x%x) failed with error 0x%x", 214u,
                           static_cast<unsigned>(status ? status : platform::devreg::kIOReturnIOError));
        return;
    }
    uint64_t ticks = 0;
    uint32_t rate = 0;
    // Copied with memcpy because offsets 1 and 9 are not aligned for these types.
    std::memcpy(&ticks, report + 1, 8);
    std::memcpy(&rate, report + 9, 4);
    // A zero rate must not be stored, as wallclockForRtpTimestamp divides by it.
    if (rate == 0) {
        ae_get_log().error("RTP says that there are 0 ticks per second");
        return;
    }
    // Ticks, rate and wallclock are stored together once every check has passed, because a
    // conversion is right only if all three come from one query.
    rtpTimebase_.ticksAsOfLastQuery = ticks;
    rtpTimebase_.ticksPerSecond = rate;
    rtpTimebase_.wallclockOfLastQuery = now;
    ae_get_log().notice("ticksAsOfLastQuery=%llu ticksPerSecond=%u", static_cast<unsigned long long>(ticks), rate);
    if (vessikLogger_) vessikLogger_->associateTimeIntervalSinceReferenceDateWithRtpTimestamp(now, ticks);
}

// Measures from the last query. With 24000 ticks at wallclock 1000 and 24000 ticks per second,
// 48000 gives 1001 and 12000 gives 999.5. Both counts become doubles before the subtraction, since
// an unsigned difference would wrap for a time before the query.
double AmbrelFerroxController::wallclockForRtpTimestamp(uint64_t t) const {
    if (rtpTimebase_.ticksPerSecond == 0) return wallclockNow();
    return rtpTimebase_.wallclockOfLastQuery +
           (static_cast<double>(t) - static_cast<double>(rtpTimebase_.ticksAsOfLastQuery)) /
               rtpTimebase_.ticksPerSecond;
}

// A reading is dropped, not kept for later, when there is no accepted connection.
void AmbrelFerroxController::report(const AEHLHeartRate &rate) {
    if (auto proxy = vigorlite()) proxy->send("reportHeartRate:"_sel, rate);
}

// Decodes one packet, checks its index for gaps, dates it, and reports it by the rules of its
// type. The caller must supply at least sizeof(AEAmbrelFerroxHRPacket) bytes, as no length is
// passed to check.
void AmbrelFerroxController::processHeartRatePacket(const uint8_t *bytes) {
    AEAmbrelFerroxHRPacket packet;
    std::memcpy(&packet, bytes, sizeof packet);
    // The packed fields as plain values (the log's arguments bind by reference).
    const struct {
        uint16_t index;
        uint64_t rtp_timestamp;
        uint8_t type;
        uint64_t session_timestamp;
        uint8_t bpm, streaming_confidence, flags, raw_confidence;
        uint32_t error;
        uint16_t sdnn;
        uint32_t ext_mav;
        uint8_t num_high_mav, resting_state_confidence;
    } p{packet.index, packet.rtp_timestamp, packet.type, packet.session_timestamp, packet.bpm,
        packet.streaming_confidence, packet.flags, packet.raw_confidence, packet.error, packet.sdnn, packet.ext_mav,
        packet.num_high_mav, packet.resting_state_confidence};
    double now = wallclockNow();
    // The absolute difference also catches a wallclock that was set back by more than an hour.
    if (std::fabs(now - rtpTimebase_.wallclockOfLastQuery) > kStaleTimebase) {
        ae_get_log().notice("The last time we updated the RTP timebase, the wallclock was %s. Now it's %s.",
                            dateText(rtpTimebase_.wallclockOfLastQuery), dateText(now));
        updateRtpTimebase();
    }
    const uint16_t index = p.index;
    // An index of 0 on either side skips the check, so the first packet is not taken for a gap.
    if (index != 0 && lastHrPacketIndex_ != 0) {
        const uint16_t previous = lastHrPacketIndex_;
        // After 10, a packet with index 14 was expected to be 11, so 3 were dropped. The cast
        // wraps too: after 65535 the expected index is 0, and index 1 counts as 1 dropped.
        const uint16_t expected = static_cast<uint16_t>(previous + 1);
        if (expected != index) {
            ae_get_log().error("the heart rate packet index jumped from %u to %u, indicating dropped packets",
                               unsigned{previous}, unsigned{index});
            // Counted modulo 65536: the counter wraps.
            add("DroppedHeartRatePackets", static_cast<uint16_t>(index - expected));
        }
    }
    // Stored before the type is examined, so a packet of an unsupported type does not look like a
    // gap to the next one.
    lastHrPacketIndex_ = index;

    double wallclock = wallclockForRtpTimestamp(p.rtp_timestamp);
    // A time ahead of now means the mapping has drifted, so it is read again and the time computed
    // once more; that second result is used as it is. During playback the first result stands and
    // the sensor is not queried.
    if (wallclock > now && !playingBack()) {
        ae_get_log().notice("timestamp is from %G seconds in the future: update the RTP timebase and recompute",
                            wallclock - now);
        updateRtpTimebase();
        wallclock = wallclockForRtpTimestamp(p.rtp_timestamp);
    }
    const double sessionTime =
        rtpTimebase_.ticksPerSecond ? static_cast<double>(p.session_timestamp) / rtpTimebase_.ticksPerSecond : 0;
    const bool confFlag = p.flags & 1;
    // Bit 0x40 is tested first and wins: error 0xC0 gives off, 0x80 alone gives unknown, and
    // neither gives on.
    const uint8_t ppc = (p.error & 0x40) ? kAEHLPpcStateOff : (p.error & 0x80) ? kAEHLPpcStateUnknown : kAEHLPpcStateOn;
    uint8_t kind = 0;
    const char *name = nullptr;
    switch (p.type) {
        case 0: kind = kAEHLHeartRateKindBackground, name = "background"; break;
        case 2: kind = kAEHLHeartRateKindStreaming, name = "streaming"; break;
        case 4: kind = kAEHLHeartRateKindSedentary, name = "sedentary"; break;
        case 5: kind = kAEHLHeartRateKindWalking, name = "walking"; break;
        case 6: kind = kAEHLHeartRateKindWheeling, name = "wheeling"; break;
        // Other types, such as 1 and 3, end here and are neither counted nor reported.
        default: ae_get_log().error("unsupported heart rate type (%u)", unsigned{p.type}); return;
    }
    // Scales a byte to the range 0 to 1, so 51 becomes 0.2. Streaming readings have a confidence
    // field of their own.
    const double confidence = (p.type == 2 ? p.streaming_confidence : p.raw_confidence) / 255.0;
    // Counted before the confidence flag is looked at, so this includes walking readings that are
    // not reported.
    if (p.type == 5) add("BGHRw.WalkingHRCount", 1);
    // The setting governs only this count; the wheeling reading itself is still reported below.
    if (p.type == 6 && wheelChairDataSubmissionAllowed()) add("BGHRw.WheelingHRCount", 1);

    AEHLHeartRate rate;
    rate.wallclock = wallclock;
    rate.rtpTimestamp = p.rtp_timestamp;
    rate.heartRate = p.bpm;
    rate.confidence = confidence;
    rate.confidenceFlag = confFlag;
    rate.kind = kind;
    rate.ppcState = ppc;
    const auto &out = ae_get_output_log();
    if (p.type == 0 || p.type == 4) {
        // The ext_mav field has 24 fraction bits: 0x800000 is logged as 0.5.
        out.info("heart rate: { type: %s, rtp_timestamp: %llu, session_timestamp: %f, confidence: %f, error: 0x%x, "
                 "conf_flag: %u, bpm: %f, sdnn: %u, ext_mav: %f, num_high_mav: %u, resting_state_confidence: %f } ",
                 name, static_cast<unsigned long long>(p.rtp_timestamp), sessionTime, confidence, p.error,
                 unsigned{confFlag}, rate.heartRate, unsigned{p.sdnn}, std::ldexp(double(p.ext_mav), -24),
                 unsigned{p.num_high_mav}, p.resting_state_confidence / 255.0);
        if (confFlag) report(rate);
        // Tied to the index of background and sedentary packets. When a packet of another type
        // takes the multiple of 100, that round has no query.
        if (index % 100 == 0) queryFALStats();
        // The oldest entry leaves before the new one is added, so the buffer holds at most the
        // latest 121 timestamps. Readings without the confidence flag are included.
        if (quorliteBuffer_.size() >= 121) quorliteBuffer_.pop_front();
        quorliteBuffer_.push_back(p.rtp_timestamp);
    } else if (p.type == 5 || p.type == 6) {
        out.notice("heart rate: { type: %s, rtp_timestamp: %llu, session_timestamp: %f, confidence: %f, error: 0x%x, "
                   "conf_flag: %u, bpm: %f, ppc_state: %s }",
                   name, static_cast<unsigned long long>(p.rtp_timestamp), sessionTime, confidence, p.error,
                   unsigned{confFlag}, rate.heartRate, ppcStateName(ppc));
        // Set for wheeling as well as walking, and whatever the confidence.
        walkingHrReceived_ = true;
        // The distribution is fed only on internal builds where health submission is also allowed;
        // no answer to the build question counts as no.
        if (FerroxOWDReporter::sharedReporter().healthSubmissionAllowed() &&
            platform::devicefacts::boolAnswer("InternalBuild").value_or(false))
            platform::analytics::pushValueForDistributionKey("com.ovrin.PulseSensorPlugin.BGHRw.WalkingHrBPM", p.bpm);
        if (confFlag) report(rate);
    } else {
        out.info("heart rate: {type: %s, rtp_timestamp: %llu, session_timestamp: %f, confidence: %f, raw_confidence: "
                 "%u, error: 0x%x, conf_flag: %u, bpm: %f, ppc_state: %s }",
                 name, static_cast<unsigned long long>(p.rtp_timestamp), sessionTime, confidence,
                 unsigned{p.raw_confidence}, p.error, unsigned{confFlag}, rate.heartRate, ppcStateName(ppc));
        // Streaming readings go out even without the confidence flag, which travels in the reading
        // for the receiver to judge. They are held back only in mode 1, background.
        if (operatingMode_ != 1) report(rate);
    }
}

void AmbrelFerroxController::processHALPacket(const uint8_t *packet) {
    if (vessikLogger_) vessikLogger_->logHalPacket(packet);
    // The flags are 4 bytes at offset 11, so the packet must be at least 15 bytes long.
    const uint32_t flags = packetbytes::get<uint32_t>(packet, 11);
    // Matches when 0x08 and 0x10 are both set and 0x40 is clear: 0x18 is counted, 0x58 is not.
    if ((flags & 0x58) == 0x18) {
        ae_get_log().info("HAL packet with both the first_of_session and final_of_session flags set");
        add("HalPacketSimultaneousFirstAndFinalFlags", 1);
    }
}

void AmbrelFerroxController::processAlgsShortDebugPacket(const uint8_t *packet) {
    algsLogger_.processAlgsShortDebugPacket(packet);
}

void AmbrelFerroxController::processAlgsLongDebugPacket(const uint8_t *packet) {
    algsLogger_.processAlgsLongDebugPacket(packet);
}

// Reads the counters and, if any of the four is nonzero, resets them on the sensor and reports the
// copy already in hand. Since the reset follows the read, the next report does not count the same
// use again.
void AmbrelFerroxController::queryFALStats() {
    platform::sensor::AEAmbrelFerroxFALStats stats{};
    ferrox_->getFALStatsError(&stats);
    if (stats.kernel[0] || stats.kernel[1] || stats.kernel[2] || stats.kernel[3]) {
        ferrox_->resetFALStats();
        FerroxOWDReporter::sharedReporter().reportFALKernelUseMetrics(stats);
    } else {
        ae_get_log().info("FAL stats are all zero: no need to report them");
    }
}

}  // namespace heartrate
