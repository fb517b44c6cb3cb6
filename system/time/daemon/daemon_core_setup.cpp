// Setup time and zone, reset to first launch, reset of the zone, power on,
// the bookkeeping flags and markers, and the restored clock filter.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/archive/keyed_archive.h"
#include "platform/archive/value_objects.h"
#include "platform/ipc/lifecycle.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "system/time/common/command_vocabulary.h"
#include "system/time/common/diagnostics.h"
#include "system/time/common/time_utilities.h"
#include "system/time/daemon/daemon_core.h"

namespace sys {

using platform::Value;

namespace {

std::string text(const Value &request, const char *key) {
    const Value *v = request.get(key);
    return v ? v->stringValue() : std::string();
}

double number(const Value &request, const char *key) {
    const Value *v = request.get(key);
    return v ? v->asReal().value_or(0) : 0;
}

void commandLine(const char *name, const Value &request) {
    TMDataLog().notice("cmd,%@,src,%@,rtc_s,%.9f", name, text(request, "TMSource"), number(request, "TMRtcTime"));
}

Value::Dictionary sourceAndRtc(const Value &request) {
    return {{"src", Value(TMCommonSourceCode(text(request, "TMSource")))},
            {"rtc_s", Value(number(request, "TMRtcTime"))}};
}

Value setupReply(bool ok) { return Value(Value::Dictionary{{"TMSetupSuccessful", Value(ok)}}); }

}  // namespace

// A missing or unknown reason gives 2, so a reset without TMResetTimeZoneReason is recorded with
// that code.
int64_t TMResetTimeZoneReasonCode(const std::string &reason) {
    if (reason == "AutomaticTimeZoneEnabled") return 0;
    if (reason == "AirplaneMode") return 1;
    return 2;
}

// Replies at once if the system time is already set. Otherwise the reply waits for a fetched time
// to be applied.
void TMDaemonCore::setupTimeWithHandler(const Value &request, Completion completion) {
    TMTextLog().notice("Received setup time request.\n");
    commandLine("setup_time", request);
    TMWriteRecord(12, sourceAndRtc(request));
    if (systemTimeSet_) {
        TMTextLog().notice("System time already set");
        if (completion) completion(setupReply(true));
        return;
    }
    _setupTimeWithHandler(std::move(completion));
}

// Queues the handler before asking for the fetch, so that it is in place when the time arrives.
// Without a handler the fetch is still requested.
void TMDaemonCore::_setupTimeWithHandler(Completion completion) {
    if (completion) pendingSetupTimeHandlers_.push_back(std::move(completion));
    ntpSource_->fetchTime();
}

// The scheduling interval follows changes of the flag, but pending handlers run on every call with
// true: switching automatic time on can queue one while the time is already set.
void TMDaemonCore::setSystemTimeSet(bool set) {
    if (set != systemTimeSet_) {
        systemTimeSet_ = set;
        updateNTPSchedulingInterval();
    }
    if (!set) return;
    // The handlers are moved to a local list before any is called. One that asks for setup again
    // then appends to the empty member list instead of invalidating the loop, and waits for the
    // next call.
    auto handlers = std::move(pendingSetupTimeHandlers_);
    pendingSetupTimeHandlers_.clear();
    for (auto &h : handlers)
        if (h) h(setupReply(true));
}

void TMDaemonCore::updateNTPSchedulingInterval() {
    ntpSource_->setSchedulingInterval(systemTimeSet_ ? prefs_->NTPSchedulingInterval()
                                                     : prefs_->NTPUnsetSchedulingInterval());
}

// Waits for the first of three events: a failed zone update, a zone change, or 20 seconds passing.
// The three callbacks share one Flags object and run on queue_, so the flags need no lock.
void TMDaemonCore::setupTimeZoneWithHandler(const Value &request, Completion completion) {
    TMTextLog().notice("Received setup timezone request.\n");
    commandLine("setup_tz", request);
    TMWriteRecord(13, sourceAndRtc(request));
    if (isSystemTimeZoneSet()) {
        TMTextLog().notice("TMSetupTimeZone: timezone already set.");
        if (completion) completion(setupReply(true));
        return;
    }
    struct Flags {
        bool done = false, succeeded = false, failed = false;
        Completion completion;
    };
    auto flags = std::make_shared<Flags>();
    flags->completion = std::move(completion);
    auto finish = [flags] {
        // The later events find done set and leave without a second reply.
        if (flags->done) return;
        bool outcome = flags->succeeded && !flags->failed;
        // Exactly one flag should be set by now. If both or neither are, the outcome is reported
        // as a failure.
        if (flags->succeeded == flags->failed) {
            TMTextLog().error("We can't both fail and succeed!");
            outcome = false;
        }
        if (flags->completion) flags->completion(setupReply(outcome));
        // Releases what the completion holds, since the callbacks still waiting may keep the flags
        // alive for longer.
        flags->completion = nullptr;
        TMTextLog().notice("TMSetupTimeZone: %s.", outcome ? "succeeded" : "failed");
        flags->done = true;
    };
    environment_.observeSystemNotificationOnce(kTMAutomaticTimeZoneUpdateFailedNotification, queue_, [flags, finish] {
        flags->failed = true;
        finish();
    });
    TMCommonObserveNotificationWhile(*localCenter_, kTMTimeZoneChangeNotification, nullptr, queue_,
                                     [flags, finish](const platform::notify::Notification &) {
                                         flags->succeeded = true;
                                         finish();
                                         return false;
                                     });
    auto weak = weakSelf();
    queue_->after(std::chrono::seconds(20), [weak, flags, finish] {
        auto self = weak.lock();
        if (!self || flags->done) return;
        TMTextLog().notice("TMSetupTimeZone: timed out.");
        // No zone change may have been announced although the zone is set, so the stored flag
        // decides between success and failure at the timeout.
        if (self->isSystemTimeZoneSet()) flags->succeeded = true;
        else flags->failed = true;
        finish();
    });
    // Posted after both observers and the timer are in place, so that a quick response to the
    // request is not missed.
    post(kTMAutomaticTimeZoneUpdateNeededNotification);
}

// Announces the reset, removes the proactive check and the cache, clears the stored zone flag and
// ends the process.
void TMDaemonCore::resetToFirstLaunchWithHandler(const Value &request, Completion) {
    TMTextLog().notice("Resetting clocksyncd.\n");
    commandLine("reset", request);
    TMWriteRecord(15, sourceAndRtc(request));
    post(kTMClocksyncdResetNotification);
    environment_.unregisterActivity(kTMCheckActiveActivity);
    emptyCache();
    setSystemTimeZoneSet(false);
    // The cleared zone flag must reach the preferences store before the process exits below.
    platform::prefs::synchronize(kTMDateTimeDomain);
    TMTextLog().info("Reset complete.");
    // No reply: the launcher starts the daemon again at the next request,
    // and that start finds no cache.
    environment_.exitProcess(0);
}

// Starts the search for a zone over again: the confirmation is withdrawn, the manager and the
// plugins are told, and a new update is requested at the end.
void TMDaemonCore::resetTimeZone(const Value &request) {
    const std::string reason = text(request, "TMResetTimeZoneReason");
    TMDataLog().notice("cmd,%@,src,%@,rtc_s,%.9f,reason,%@", "reset_tz", text(request, "TMSource"),
                       number(request, "TMRtcTime"), reason);
    Value::Dictionary record = sourceAndRtc(request);
    record["reason"] = Value(TMResetTimeZoneReasonCode(reason));
    TMWriteRecord(14, std::move(record));
    // Cleared before the manager is reset. A result computed during the reset would set the flag
    // again, and clearing it afterwards would lose that.
    setTimeZoneConfirmed(false);
    timeZoneManager_->resetTimeZone(request);
    const auto selector = platform::runtime::selector("timeZoneWasReset:");
    for (const auto &plugin : plugins_)
        if (platform::runtime::respondsToSelector(plugin, selector))
            platform::runtime::send<void(platform::runtime::Id)>(plugin, selector,
                                                                 platform::archive::objectFromValue(request));
    post(kTMAutomaticTimeZoneUpdateNeededNotification);
}

void TMDaemonCore::powerOn(const Value &request) {
    commandLine("power_on", request);
    TMWriteRecord(16, sourceAndRtc(request));
    timeZoneManager_->powerOn(request);
}

// Posts on a change only, with the flag already updated.
void TMDaemonCore::setTimeZoneConfirmed(bool confirmed) {
    if (confirmed == timeZoneConfirmed_) return;
    timeZoneConfirmed_ = confirmed;
    post(kTMTimeZoneConfirmedNotification);
}

// Read from the preferences, so the answer outlasts the process, unlike the confirmed flag held in
// memory. A missing key counts as not set.
bool TMDaemonCore::isSystemTimeZoneSet() const {
    return platform::prefs::copyValue(kTMDateTimeDomain, kTMTimeZoneSetKey).boolValue(false);
}

void TMDaemonCore::setSystemTimeZoneSet(bool set) {
    platform::prefs::setValue(kTMDateTimeDomain, kTMTimeZoneSetKey, Value(set));
}

// The marker's presence means first run. It is false when lstat reports ENOENT; an unknown path or
// another error, such as EACCES, gives true.
bool TMDaemonCore::firstRun() const {
    const std::string path = tempPath();
    if (path.empty()) return true;
    struct stat st {};
    return !(::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
}

void TMDaemonCore::setFirstRun(bool first) {
    const std::string path = tempPath();
    if (!path.empty()) makeFileExistAtPath(first, path);
}

// The markers live in the daemon's own owner-only folders; a marker is
// never followed through a link nor truncated.
void TMDaemonCore::makeFileExistAtPath(bool exist, const std::string &path) {
    if (exist) {
        // O_CREAT without O_EXCL lets an existing marker count as success, so asking for it twice
        // gives no error.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            TMTextLog().error("Unable to create %@: %d", path, errno);
            return;
        }
        ::close(fd);
        return;
    }
    // A marker that is already gone is the state wanted, so ENOENT is not reported.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) TMTextLog().error("Unable to remove %@: %d", path, errno);
}

// Without a cache folder the path is empty, and configureKeepAlive then leaves the marker alone.
std::string TMDaemonCore::keepAliveMarkerPath() const {
    const std::string dir = cacheDir();
    return dir.empty() ? std::string() : dir + "/" + kTMBundleIdentifier + ".jobwarden";
}

void TMDaemonCore::configureKeepAlive() {
    // An earlier transaction is ended before the preference is looked at again. With the
    // preference on, two calls in a row thus hold one transaction, not two.
    if (keepAliveTransaction_) platform::ipc::endTransaction();
    keepAliveTransaction_ = false;
    const bool keep = prefs_->shouldKeepAlive();
    if (keep) {
        platform::ipc::beginTransaction();  // "KeepAlive"
        keepAliveTransaction_ = true;
    }
    const std::string marker = keepAliveMarkerPath();
    if (!marker.empty()) makeFileExistAtPath(keep, marker);
}

// Replaces the filter with the one from the archive. With no archive, or one that cannot be
// decoded, it starts a fresh filter with the daemon's defaults, because other methods use
// timeSynthesizer_ without testing it for null.
void TMDaemonCore::setupSynthesizerWithData(const Value::Bytes *archive) {
    timeSynthesizer_.reset();
    if (archive) {
        platform::Error error;
        timeSynthesizer_ =
            platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<TMTimeSynthesizer>(*archive, &error);
        if (!timeSynthesizer_) TMTextLog().error("Expected to decode object of class TMTimeSynthesizer");
    }
    if (!timeSynthesizer_)
        timeSynthesizer_ = TMTimeSynthesizer::initWithClockAccuracyNoiseDensity(
            TMTimeSynthesizer::kDaemonClockAccuracy, TMTimeSynthesizer::kDaemonNoiseDensity);
}

void TMDaemonCore::sourceManagerDidComputeResult(TMSourceManager &manager, const Value &result) {
    // Managers are told apart by address. A result from any but the zone manager is logged and
    // ignored, so it cannot confirm a zone.
    if (&manager != timeZoneManager_.get()) {
        TMTextLog().error("Unexpected result '%@' from manager '%p'\n", result, static_cast<void *>(&manager));
        return;
    }
    setTimeZoneConfirmed(true);
    testAndApplyNewSystemTimeZone(result);
}

}  // namespace sys
