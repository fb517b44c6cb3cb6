// Executing commands: tagging a command's mach time with an RTC time, the
// dispatch table, the history and the automatic flags.

#include <cmath>
#include <set>

#include "system/time/common/command_vocabulary.h"
#include "system/time/common/diagnostics.h"
#include "system/time/common/time_utilities.h"
#include "system/time/daemon/daemon_core.h"

namespace sys {

using platform::Value;

namespace {

// A missing or non-numeric field reads as 0. In this file the result goes into log lines and
// records, not into decisions.
double number(const Value &command, const char *key) {
    const Value *v = command.get(key);
    return v ? v->asReal().value_or(0) : 0;
}

// Tolerates a value of the wrong kind by giving 0, which dropCommand needs because it logs
// commands that have just failed the checks.
uint64_t unsignedNumber(const Value &command, const char *key) {
    const Value *v = command.get(key);
    return v ? v->asUInt().value_or(0) : 0;
}

std::string text(const Value &command, const char *key) {
    const Value *v = command.get(key);
    return v ? v->stringValue() : std::string();
}

// A number of the command, when it is there and a number.
std::optional<double> present(const Value &command, const char *key, bool *wrongType) {
    // A missing key is no error and leaves wrongType alone. The flag is set here but not cleared,
    // so one variable can gather the outcome of many calls.
    const Value *v = command.get(key);
    if (!v) return std::nullopt;
    if (!v->isNumber()) {
        *wrongType = true;
        return std::nullopt;
    }
    return v->asReal();
}

}  // namespace

// Names the commands whose execution passes through the mach time conversion. Other commands run
// at once, unless they carry a mach time without an RTC time.
bool TMDaemonCore::shouldConvertMachTimeOfCommand(const std::string &name) {
    static const std::set<std::string, std::less<>> kConversionSet = {
        "TMSetSourceTime",          "TMSetSourceAvailable", "TMSetSourceUnavailable", "TMSetSourceTimeZone",
        "TMProvideNetworkTimeZone", "TMProvideBBTime",      "TMReceiveNtpPacket",     "TMSetSimulatedMcc",
    };
    return kConversionSet.count(name) != 0;
}

// Times, errors, rates and tick counts a command carries must be values the
// filter and the clock can hold: finite, in range, and not yet to come.
bool TMDaemonCore::commandIsAcceptable(const Value &command, std::string *why) const {
    // Each refusal below uses the comma operator to store the reason and return false in one
    // statement; on success the reason is left untouched. Missing fields pass, since the checks
    // apply to what is there.
    bool wrongType = false;
    for (const char *key : {"TMCurrentTime", "TMRtcTime"}) {
        auto t = present(command, key, &wrongType);
        if (t && !TMCommonHasNanoTimeForm(*t)) return *why = std::string(key) + " out of range", false;
    }
    // The tag may run ahead of the coarse clock by up to kTMFutureRtcTolerance; beyond that it is
    // refused.
    if (auto rtc = present(command, "TMRtcTime", &wrongType);
        rtc && *rtc > clock_->coarseMonotonicTime() + kTMFutureRtcTolerance)
        return *why = "TMRtcTime not yet come", false;
    for (const char *key : {"TMTimeError", "TMRTCConversionTimeError", "TMScaleFactorError"}) {
        auto e = present(command, key, &wrongType);
        // The range is written as a negated conjunction so that NaN is refused: both comparisons
        // are false for NaN, and a test for below 0 or above the maximum would let it through. The
        // scale factor check has the same form.
        if (e && !(*e >= 0 && *e <= kTMMaximumCommandError)) return *why = std::string(key) + " out of range", false;
    }
    if (auto sf = present(command, "TMScaleFactor", &wrongType);
        sf && !(*sf >= kTMMinimumScaleFactor && *sf <= kTMMaximumScaleFactor))
        return *why = "TMScaleFactor out of range", false;
    for (const char *key : {"TMMachTime", "TMMachTimeAfter"}) {
        const Value *v = command.get(key);
        if (!v) continue;
        // executeCommandWithHandler later dereferences this same optional without testing it and
        // relies on the refusal here.
        if (!v->asUInt()) return *why = std::string(key) + " is no tick count", false;
        // There is no tolerance for tick counts: one equal to the present count passes, one tick
        // more is refused.
        if (*v->asUInt() > clock_->machTime()) return *why = std::string(key) + " not yet come", false;
    }
    if (const Value *ns = command.get("TMAbsoluteNanoTime"); ns && !ns->asInt())
        return *why = "TMAbsoluteNanoTime out of range", false;
    if (const Value *ns = command.get("TMNanoTimeError")) {
        auto e = ns->asInt();
        // The limit is the one used for errors in seconds, scaled to nanoseconds, so both forms of
        // the error obey the same bound.
        if (!e || *e < 0 || *e > static_cast<int64_t>(kTMMaximumCommandError * 1e9))
            return *why = "TMNanoTimeError out of range", false;
    }
    // Comes last because a field of the wrong type looks like a missing one to the range checks
    // above and gets past them. A string under TMCurrentTime, for instance, is caught here.
    if (wrongType) return *why = "a time that is no number", false;
    return true;
}

// Leaves a trace of a command that will not be executed: an error text, a DROP data line and a
// record of kind 4. The command does not enter the history. The reason is null when the time
// conversion failed rather than a check.
void TMDaemonCore::dropCommand(const Value &command, const char *why) {
    TMTextLog().error("Message could not be time tagged; dropping: %@", command);
    if (why) TMTextLog().error("Dropped because %s", why);
    TMDataLog().notice("cmd,%@,src,%@,rtc_s,%.9f,rtc_unc_s,%.9f,t_s,%.9f,unc_s,%.9f,mach,%llu,cmd,%@", "DROP",
                       text(command, "TMSource"), number(command, "TMRtcTime"),
                       number(command, "TMRTCConversionTimeError"), number(command, "TMCurrentTime"),
                       number(command, "TMTimeError"), static_cast<unsigned long long>(unsignedNumber(command, "TMMachTime")),
                       text(command, "TMCommand"));
    TMWriteRecord(4, {{"cmd", Value(TMCommonCommandCode(text(command, "TMCommand")))},
                      {"src", Value(TMCommonSourceCode(text(command, "TMSource")))},
                      {"rtc_s", Value(number(command, "TMRtcTime"))},
                      {"t_s", Value(number(command, "TMCurrentTime"))},
                      {"unc_s", Value(number(command, "TMTimeError"))},
                      {"mach", Value(unsignedNumber(command, "TMMachTime"))}});
}

// Entry point for commands. It checks the command, decides whether a mach time must become an RTC
// time, and passes it to _executeCommandWithHandler either directly or from a completion on
// queue_. In the second case the command may take effect after this call has returned.
void TMDaemonCore::executeCommandWithHandler(const Value &command, Completion completion) {
    // The field lookups below need a dictionary. An empty one is logged in place of the odd value,
    // so the log fields come out as 0 or empty.
    if (!command.isDictionary()) {
        dropCommand(Value::dictionary(), "the command is no dictionary");
        return;
    }
    std::string why;
    // Must come before the mach time is read, since the checks guarantee that TMMachTime, if
    // there, is a tick count.
    if (!commandIsAcceptable(command, &why)) {
        dropCommand(command, why.c_str());
        return;
    }
    const uint64_t now = clock_->machTime();
    const std::string name = text(command, "TMCommand");
    bool convert = shouldConvertMachTimeOfCommand(name);
    const bool hasRtc = command.get("TMRtcTime") != nullptr;
    const bool hasMach = command.get("TMMachTime") != nullptr;
    bool marked = false;
    uint64_t mach = now;
    // A mach time counts only when no RTC time is given. TMSetSourceTime with just TMMachTime
    // converts that count and is marked for tagging; with TMRtcTime it keeps its own tag, and the
    // present count is converted merely to take the same path through the queue.
    if (!hasRtc && hasMach) {
        if (!convert) TMTextLog().error("Command '%@' included mach time when not expected, forcing conversion", name);
        convert = true;
        mach = *command.get("TMMachTime")->asUInt();
        marked = true;
    }
    // An NTP source time may carry both times. For other commands having both is logged as an
    // error, but they still run with the RTC time they brought.
    if (hasRtc && hasMach && !(name == "TMSetSourceTime" && text(command, "TMSource") == "NTP"))
        TMTextLog().error("Command included both mach and RTC time: %@", command);
    if (!convert) {
        _executeCommandWithHandler(command, std::move(completion));
        return;
    }
    // The weak reference lets the core go away while a conversion is under way; the command is
    // then abandoned.
    auto weak = weakSelf();
    clock_->montonicTimeForMachTimeToQueueWithCompletionHandler(
        mach, queue_, [weak, command, completion, marked](double rtc, double uncertainty) {
            auto self = weak.lock();
            if (!self) return;
            // An unmarked command does not use the conversion result, so it runs unchanged even if
            // the conversion failed.
            if (!marked) {
                self->_executeCommandWithHandler(command, completion);
                return;
            }
            // Written as a negation so that NaN is dropped along with 0 and negative times.
            if (!(rtc > 0)) {
                self->dropCommand(command, nullptr);
                return;
            }
            // The tag goes into a copy. The conversion's own uncertainty is added to the errors
            // claimed, because the tag is no better than the conversion: an error of 0.5 s with an
            // uncertainty of 0.25 s becomes 0.75 s, and 500000000 ns becomes 750000000 ns. An
            // error field that is missing is not created.
            Value tagged = command;
            tagged.set("TMRtcTime", Value(rtc));
            tagged.set("TMRTCConversionTimeError", Value(uncertainty));
            if (const Value *e = command.get("TMTimeError")) tagged.set("TMTimeError", Value(e->realValue() + uncertainty));
            if (const Value *e = command.get("TMNanoTimeError"))
                tagged.set("TMNanoTimeError", Value(e->intValue() + static_cast<int64_t>(uncertainty * 1e9)));
            self->_executeCommandWithHandler(tagged, completion);
        });
}

// Dispatches by name. Most commands that change state act first, are then remembered and then
// answered; queries answer with a dictionary and stay out of the history. The setup and reset
// branches hand the completion on and do not answer here.
void TMDaemonCore::_executeCommandWithHandler(const Value &command, Completion completion) {
    const std::string name = text(command, "TMCommand");
    // An empty optional means done, with nothing to report. Internal callers depend on this and
    // log any real value as an unexpected response.
    auto answerNothing = [&] {
        if (completion) completion(std::nullopt);
    };
    auto answer = [&](Value result) {
        if (completion) completion(std::move(result));
    };
    // Runs after the command has acted, so that the state written to disk includes its effect and
    // the history already holds it.
    auto remember = [&] {
        pushBackCommand(command);
        cacheStateToDisk();
    };
    // Called before the preference is changed, so that this line precedes whatever the change
    // logs.
    auto autoLine = [&](const char *what, bool enabled, int64_t type) {
        TMDataLog().notice("cmd,%@,src,%@,rtc_s,%.9f,enabled,%d", what, text(command, "TMSource"),
                           number(command, "TMRtcTime"), enabled ? 1 : 0);
        TMWriteRecord(type, {{"bool", Value(enabled)},
                             {"src", Value(TMCommonSourceCode(text(command, "TMSource")))},
                             {"rtc_s", Value(number(command, "TMRtcTime"))}});
    };

    if (name == "TMSetManualTime") {
        setManualTime(command);
        remember();
        answerNothing();
    } else if (name == "TMSetSourceTime") {
        setSourceTime(command);
        remember();
        answerNothing();
    } else if (name == "TMSetSourceAvailable") {
        setSourceAvailable(command);
        remember();
        answerNothing();
    } else if (name == "TMSetSourceUnavailable") {
        setSourceUnavailable(command);
        remember();
        answerNothing();
    } else if (name == "TMSetSourceTimeZone") {
        setSourceTimeZone(command);
        remember();
        answerNothing();
    } else if (name == "TMSetAutomaticTimeEnabled") {
        // A command without the flag counts as switching automatic time off.
        const bool enabled = command.get("TMAutomaticTimeEnabled") && command.get("TMAutomaticTimeEnabled")->boolValue();
        autoLine("auto_time", enabled, 17);
        setAutomaticTimeEnabled(enabled);
        remember();
        answerNothing();
    } else if (name == "TMIsAutomaticTimeEnabled") {
        answer(Value(Value::Dictionary{{"TMAutomaticTimeEnabled", Value(isAutomaticTimeEnabled())}}));
    } else if (name == "TMSetAutomaticTimeZoneEnabled") {
        const bool enabled =
            command.get("TMAutomaticTimeZoneEnabled") && command.get("TMAutomaticTimeZoneEnabled")->boolValue();
        autoLine("auto_tz", enabled, 18);
        setAutomaticTimeZoneEnabled(enabled);
        remember();
        answerNothing();
    } else if (name == "TMIsAutomaticTimeZoneEnabled") {
        answer(Value(Value::Dictionary{{"TMAutomaticTimeZoneEnabled", Value(isAutomaticTimeZoneEnabled())}}));
    } else if (name == "TMIsTimeZoneConfirmed") {
        answer(Value(Value::Dictionary{{"TMTimeZoneConfirmed", Value(isTimeZoneConfirmed(command))}}));
    } else if (name == "TMConfirmTimeZone") {
        // The method ignores the completion it is given; the answer comes from answerNothing
        // below, so the client gets one reply.
        confirmTimeZoneWithHandler(command, completion);
        remember();
        answerNothing();
    } else if (name == "TMGetReferenceTime") {
        Value reference = referenceTime();
        TMTextLog().notice("Returning reference time to client: %@", reference);
        answer(reference);
    } else if (name == "TMSetReferenceUnreliable") {
        setReferenceTimeUnreliable(command);
        remember();
        answerNothing();
    } else if (name == "TMIsLocationTimeZoneActive") {
        answer(isLocationTimeZoneActive());
    } else if (name == "TMIsBBTimeActive") {
        answer(isBBTimeActive());
    } else if (name == "TMProvideBBTime") {
        provideBBTimeWithHandler(command, completion);
        // Writes the state without adding the claim to the command history, unlike the other time
        // claims.
        cacheStateToDisk();
    } else if (name == "TMReceiveNtpPacket") {
        receiveNtpPacketWithHandler(command, completion);
    } else if (name == "TMProvideNetworkTimeZone") {
        provideNetworkTimeZone(command);
        remember();
        answerNothing();
    } else if (name == "TMAirplaneModeChanged") {
        airplaneModeChanged(command);
        answerNothing();
    } else if (name == "TMGetReferenceSource") {
        Value reference = referenceTime();
        Value result = Value::dictionary();
        // The key is left out when the filter has no estimate, so the client gets an empty
        // dictionary rather than an empty entry.
        if (!reference.empty()) result.set("Recalculated reference time", reference);
        answer(result);
    } else if (name == "TMGetSystemSource") {
        Value result = Value::dictionary();
        // The manager is asked to recalculate only if some system time has been used; until then
        // the reply is empty.
        if (!lastSystemTime_.isNull()) {
            result.set("Last used system time", lastSystemTime_);
            Value recalculated = systemTimeManager_->getTime();
            if (!recalculated.isNull()) result.set("Recalculated system time", recalculated);
        }
        answer(result);
    } else if (name == "TMSetupTime") {
        setupTimeWithHandler(command, completion);
    } else if (name == "TMSetupTimeZone") {
        setupTimeZoneWithHandler(command, completion);
    } else if (name == "TMResetToFirstLaunch") {
        resetToFirstLaunchWithHandler(command, completion);
    } else if (name == "TMResetTimeZone") {
        resetTimeZone(command);
        remember();
        answerNothing();
    } else if (name == "TMPowerOn") {
        powerOn(command);
        remember();
        answerNothing();
    } else if (name == "TMSetSimulatedMcc") {
        remember();
    } else if (name == "TMSystemWillWake") {
        TMTextLog().notice("System will wake");
        // The filter's history is made less certain first, so that a correction on wake already
        // works with the uncertainty added for the sleep.
        timeSynthesizer_->inflateHistoricalDataBy(prefs_->RTCWakeUncertainty());
        const bool correct = prefs_->shouldCorrectOnWake(), fetch = prefs_->shouldFetchOnWake();
        if (correct && fetch)
            TMTextLog().fault("Both CorrectOnWake and FetchOnWake are enabled. This is probably a misconfiguration, "
                              "but I'll do it anyways.");
        if (correct) testAndApplySystemTime();
        if (fetch) ntpSource_->fetchTime();
    } else {
        TMTextLog().error("Received unknown command: %@\n", command);
        TMDataLog().notice("cmd,%@,src,%@,rtc_s,%.9f,rtc_unc_s,%.9f,t_s,%.9f,unc_s,%.9f,mach,%llu", "unknown",
                           text(command, "TMSource"), number(command, "TMRtcTime"),
                           number(command, "TMRTCConversionTimeError"), number(command, "TMCurrentTime"),
                           number(command, "TMTimeError"),
                           static_cast<unsigned long long>(unsignedNumber(command, "TMMachTime")));
        answerNothing();
    }
}

// Appends, then drops the oldest entries down to the preferred size. A loop is needed because the
// preference can shrink: with 10 entries and a new limit of 4, one push makes 11 and 7 are erased.
// The signed comparison makes a negative limit act like 0, and the empty test ends the loop there.
void TMDaemonCore::pushBackCommand(const Value &command) {
    commandHistory_.push_back(command);
    const int64_t size = prefs_->commandHistorySizeKey();
    while (!commandHistory_.empty() && static_cast<int64_t>(commandHistory_.size()) > size)
        commandHistory_.erase(commandHistory_.begin());
}

bool TMDaemonCore::isAutomaticTimeEnabled() const { return prefs_->isAutomaticTimeEnabled(); }
bool TMDaemonCore::isAutomaticTimeZoneEnabled() const { return prefs_->isAutomaticTimeZoneEnabled(); }

void TMDaemonCore::setAutomaticTimeEnabled(bool enabled) {
    TMTextLog().notice("Received automatic time %s\n", enabled ? "enabled" : "disabled");
    prefs_->setAutomaticTimeEnabled(enabled);
    if (enabled) {
        // Forgets the time used before; TMGetSystemSource then answers with an empty dictionary
        // until a time is stored again.
        lastSystemTime_ = Value();
        testAndApplySystemTime();
        // Uses the inner method because setupTimeWithHandler would reply at once, without
        // fetching, when the system time is already set. The handler waits in the pending list
        // until setSystemTimeSet(true).
        _setupTimeWithHandler([](const std::optional<Value> &result) {
            const Value *ok = result ? result->get("TMSetupSuccessful") : nullptr;
            TMTextLog().notice("Did setup time after automatic time enabled: %@", ok ? *ok : Value());
        });
    } else {
        testAndApplySystemTime();
    }
}

void TMDaemonCore::setAutomaticTimeZoneEnabled(bool enabled) {
    TMTextLog().notice("Received automatic time zone %s\n", enabled ? "enabled" : "disabled");
    // Must be read before the preference is overwritten. The zone reset below belongs to the step
    // from off to on, so enabling twice does not reset twice.
    const bool was = prefs_->isAutomaticTimeZoneEnabled();
    prefs_->setAutomaticTimeZoneEnabled(enabled);
    checkActiveTimeZoneSourceRequired();
    // Posted without comparing, because isLocationTimeZoneActive depends on this preference as
    // well as on the zone manager.
    post(kTMLocationTimeZoneActiveNotification);
    if (!was && enabled) {
        // Sent as a full command so that it is checked, recorded and remembered like one from a
        // client. It has its RTC time already and its name needs no conversion, so it runs inside
        // this call and enters the history ahead of the command that switched the zone on.
        Value reset(Value::Dictionary{{"TMCommand", Value("TMResetTimeZone")},
                                      {"TMResetTimeZoneReason", Value("AutomaticTimeZoneEnabled")},
                                      {"TMRtcTime", Value(clock_->coarseMonotonicTime())}});
        executeCommandWithHandler(reset, [reset](const std::optional<Value> &result) {
            if (result)
                TMTextLog().notice("Got a response when none expected.\nMessage: %@.\nResponse: %@", reset, *result);
        });
    }
}

// Works through resetTimeZone, which clears the confirmed flag. The flag is raised again when the
// zone manager delivers a result to sourceManagerDidComputeResult.
void TMDaemonCore::confirmTimeZoneWithHandler(const Value &command, Completion) {
    TMDataLog().notice("cmd,%@,src,%@,rtc_s,%.9f", "confirm_tz", text(command, "TMSource"), number(command, "TMRtcTime"));
    TMWriteRecord(19, {{"src", Value(TMCommonSourceCode(text(command, "TMSource")))},
                       {"rtc_s", Value(number(command, "TMRtcTime"))}});
    resetTimeZone(command);
}

// With automatic time off, the system time may still be set as long as it has not been set yet.
// The zone has no such exception and follows its preference alone.
bool TMDaemonCore::shouldSetSystemTime() const { return !systemTimeSet_ || isAutomaticTimeEnabled(); }
bool TMDaemonCore::shouldSetSystemTimeZone() const { return isAutomaticTimeZoneEnabled(); }

// Internal messages take the same path as client commands, including the checks. The description
// is copied as a string, so the handler need not hold the notification.
void TMDaemonCore::handleInternalMessage(const platform::notify::Notification &notification) {
    TMTextLog().notice("Got internal message");
    const std::string description = notification.description();
    executeCommandWithHandler(notification.userInfo, [description](const std::optional<Value> &result) {
        if (result)
            TMTextLog().notice("Got a response when none expected.\nMessage: %@.\nResponse: %@", description, *result);
    });
}

}  // namespace sys
