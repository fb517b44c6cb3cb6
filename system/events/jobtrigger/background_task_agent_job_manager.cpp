/*
 * Holds background jobs by token and tells their clients when a job's conditions begin or cease to
 * hold, or when its window has ended. A request is validated, filled with defaults and counted in
 * the monitor before it is stored; a pass then walks the stored jobs against one snapshot of the
 * device. Each pass rebuilds the nearest deadlines and the battery threshold from nothing and sets
 * the timers from them, and those timers start later passes, as do changes the monitor reports. A
 * job's progress lives in its own dictionary, which is also the message its client receives. The
 * job list has no lock, and passes and timers run on the provider's queue.
 */
#include "system/events/jobtrigger/background_task_agent_job_manager.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/dispatch/clock.h"
#include "platform/launch/background_task_agent.h"
#include "platform/notify/center.h"
#include "platform/powerlog/powerlog.h"
#include "system/events/jobtrigger/bta_log.h"

namespace sys {

namespace launch = platform::launch;
using platform::Value;

namespace {

// Stands for "no value" in times and durations. Comparisons with it are false, and the deadline
// and expiry tests below depend on that for jobs without an end.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int32_t kBTAPowerLogCategory = 6;

double now() { return platform::dispatch::currentDateSinceReferenceDate(); }

// A number entry; not-a-number when absent or not a number.
double number(const Value &job, const char *key) {
    const Value *v = job.get(key);
    return v && v->isNumber() ? v->realValue() : kNaN;
}

// Absent and wrongly typed entries both read false; a number 1 is not taken for true.
bool flag(const Value &job, const char *key) {
    const Value *v = job.get(key);
    return v && v->isBool() && v->boolValue();
}

// Tells an entry that is there but unusable from one that is absent, which number() reports alike.
bool present(const Value &job, const char *key) { return job.get(key) != nullptr; }

// Gives 0 for an absent or non-numeric entry and -1 for an unusable real. Validation relies on the
// difference: a missing power level falls back to the default, while 1.5 is refused.
int64_t integer(const Value &job, const char *key) {
    const Value *v = job.get(key);
    if (!v || !v->isNumber()) return 0;
    const double d = v->realValue();
    // A real that is no whole number in range counts as not one of the levels.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 1e15) return -1;
    return static_cast<int64_t>(d);
}

std::string clientName(const Value &job) {
    const Value *v = job.get(launch::kBackgroundTaskAgentClientName);
    return v && v->isString() ? v->stringValue() : std::string("<unknown>");
}

// Local time as "%Y-%m-%d %X %z".
std::string stringFromCFAbsoluteTime(double t) {
    // A job may ask for a window ages away: a time the calendar's seconds
    // cannot hold has no local form.
    const double seconds = t + 978307200.0;
    // Not-a-number fails both comparisons, so a job without an end prints "none". The bounds also
    // keep the cast inside a 64-bit time_t, whose limit is about 9.22e18.
    if (!(seconds > -9.2e18 && seconds < 9.2e18)) return "none";
    std::time_t unix = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!::localtime_r(&unix, &local)) return "none";
    char buffer[64];
    return std::strftime(buffer, sizeof buffer, "%Y-%m-%d %X %z", &local) ? buffer : "none";
}

}  // namespace

BackgroundTaskAgentJobManager::BackgroundTaskAgentJobManager(Private, launch::nbx_event_provider_t provider)
    : provider_(provider), queue_(launch::nbx_event_provider_get_queue(provider)) {}

// Builds the manager in two steps because the monitor's and the observer's callbacks need a weak
// pointer, which exists only once make_shared has returned. The result is null when the provider
// has no queue or the monitor cannot be made.
std::shared_ptr<BackgroundTaskAgentJobManager> BackgroundTaskAgentJobManager::initWithZuzuDudovIzeruProvider(
    launch::nbx_event_provider_t provider) {
    auto queue = launch::nbx_event_provider_get_queue(provider);
    if (!queue) return nullptr;
    auto manager = std::make_shared<BackgroundTaskAgentJobManager>(Private{}, provider);
    std::weak_ptr<BackgroundTaskAgentJobManager> weak = manager;
    manager->monitor_ = BackgroundTaskAgentMonitor::initWithTargetSelectorQueue(
        [weak](const double *shift) {
            // The weak pointer keeps the monitor, which the manager holds, from holding the
            // manager in turn; a call that comes after the manager is gone does nothing.
            if (auto self = weak.lock()) self->monitoredConditionChangedWithTimeChange(shift);
        },
        queue);
    if (!manager->monitor_) {
        btaLog(kBTALogError, "initWithZuzuDudovIzeruProvider: BackgroundTaskAgentMonitor Init returned NULL");
        return nullptr;
    }
    // Picks up the pass that processJobListImmediately put off while the network was changing.
    manager->stabilizedObserver_ = platform::notify::Center::defaultCenter().addObserver(
        std::string(kBTANetworkHasStabilized), nullptr, nullptr, [weak](const platform::notify::Notification &) {
            if (auto self = weak.lock()) self->processPendingJobs();
        });
    return manager;
}

// Jobs leave one by one through removeJobWithToken instead of a plain clear, so that the monitor's
// counters give back what each job added.
BackgroundTaskAgentJobManager::~BackgroundTaskAgentJobManager() {
    platform::notify::Center::defaultCenter().removeObserver(stabilizedObserver_);
    while (!jobList_.empty()) removeJobWithToken(jobList_.begin()->first);
    cancelTimer();
}

// Hands out copies without the serials, so a caller cannot alter the stored jobs.
std::map<uint64_t, Value> BackgroundTaskAgentJobManager::jobList() const {
    std::map<uint64_t, Value> jobs;
    for (const auto &entry : jobList_) jobs.emplace(entry.first, entry.second.dictionary);
    return jobs;
}

std::string BackgroundTaskAgentJobManager::eventName(uint64_t token) const {
    // The preset text remains if the call writes nothing, and the forced final zero ends the
    // string even if the buffer was filled to its last byte.
    char buffer[launch::kEventNameBufferSize] = "<unknown>";
    launch::nbx_get_event_name(launch::kBackgroundTaskAgentEventStream, token, buffer);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

// ---- adding and removing ----

void BackgroundTaskAgentJobManager::newJobWithToken(const Value &request, uint64_t token) {
    const std::string name = eventName(token);
    if (!request.isDictionary()) {
        btaLog(kBTALogError, "NewJob(%s, %llu): newJob is NULL", name, static_cast<unsigned long long>(token));
        return;
    }
    // Validation writes defaults and a status into the job, so it works on a copy of the caller's
    // request.
    Value job = request;
    if (validateAndAddDefaults(job)) {
        addJobToQueueWithToken(job, token);
        processJobList();
    } else {
        // A refused job is never stored. Its client still gets one message, carrying the rejected
        // status that validation has set, and the event below is logged for it as well.
        postClientNotificationForJobWithToken(job, token);
    }
    monitor_->debugPrintMonitorStatus();
    platform::powerlog::PLLogRegisteredEvent(
        kBTAPowerLogCategory, "BTA Job",
        Value::Dictionary{{"event", Value("add")},
                          {"token", Value(token)},
                          {"name", Value(name)},
                          {"client", Value(clientName(job))}});
}

void BackgroundTaskAgentJobManager::cancelJobWithToken(uint64_t token) {
    auto it = jobList_.find(token);
    if (it == jobList_.end()) return;
    platform::powerlog::PLLogRegisteredEvent(kBTAPowerLogCategory, "BTA Job",
                                             Value::Dictionary{{"event", Value("remove")},
                                                               {"token", Value(token)},
                                                               {"client", Value(clientName(it->second.dictionary))}});
    // Kept aside because the removal below erases the entry that it points into.
    const uint64_t serial = it->second.serial;
    const bool wasDeadline = nextHardDeadlineJob_ == serial || nextSoftDeadlineJob_ == serial;
    removeJobWithToken(token);
    // A new pass is needed only when the cancelled job set a deadline, since the armed timer may
    // then be meant for it. Cancelling another job leaves both nearest deadlines as they were.
    if (wasDeadline) processJobList();
}

// The new job has been counted by validation before the old one is removed here, so replacing one
// network job by another takes that counter from 1 to 2 and back to 1, never through 0.
void BackgroundTaskAgentJobManager::addJobToQueueWithToken(Value job, uint64_t token) {
    if (jobList_.count(token)) {
        btaLog(kBTALogNotice,
               "addJobToQueue: Job Request with current token already present in job list, so removing it and adding the "
               "new one in its place.");
        removeJobWithToken(token);
    }
    // A replacement gets a fresh serial under the same token, so the timer code does not mistake
    // it for the job whose deadline is already armed.
    jobList_[token] = Job{std::move(job), nextSerial_++};
}

// Each test here has its twin in validateAndAddDefaults and reads the dictionary as validation
// left it. The two lists must change together, and a pass must not alter an entry they read, or a
// counter drifts. An unknown token is ignored.
void BackgroundTaskAgentJobManager::removeJobWithToken(uint64_t token) {
    auto it = jobList_.find(token);
    if (it == jobList_.end()) return;
    const Value &job = it->second.dictionary;
    // Exactly what validation counted.
    if (flag(job, launch::kBackgroundTaskAgentJobWindowAdjustTime)) monitor_->decrementNumAdjustTimeJobs();
    if (flag(job, launch::kBackgroundTaskAgentNetworkRequired)) monitor_->decrementNumNetworkJobs();
    if (!std::isnan(number(job, launch::kBackgroundTaskAgentScreenBlankedTime))) monitor_->decrementNumScreenBlankedJobs();
    if (!std::isnan(number(job, launch::kBackgroundTaskAgentPowerPluggedinTime)) ||
        integer(job, launch::kBackgroundTaskAgentPowerOptLevel) == 2)
        monitor_->decrementNumPowerPluggedinJobs();
    if (!flag(job, launch::kBackgroundTaskAgentAllowedDuringVoiceCall)) monitor_->decrementNumJobsNotAllowedDuringVoiceCall();
    if (!flag(job, launch::kBackgroundTaskAgentAllowedDuringRoaming)) monitor_->decrementNumJobsNotAllowedWhileRoaming();
    jobList_.erase(it);
}

// ---- validation ----

bool BackgroundTaskAgentJobManager::validateAndAddDefaults(Value &job) {
    namespace k = platform::launch;
    // Counting starts only after acceptance: a refused job is not stored, so nothing would ever
    // take its counts back.
    if (!validateJobRequest(job, now())) return false;
    const int64_t level = integer(job, k::kBackgroundTaskAgentPowerOptLevel);
    if (flag(job, k::kBackgroundTaskAgentJobWindowAdjustTime)) monitor_->incrementNumAdjustTimeJobs();
    if (flag(job, k::kBackgroundTaskAgentNetworkRequired)) monitor_->incrementNumNetworkJobs();
    if (!std::isnan(number(job, k::kBackgroundTaskAgentScreenBlankedTime))) monitor_->incrementNumScreenBlankedJobs();
    // Level 2 counts even without a plugged-in time, because the network test reads the power
    // state for such jobs. A job that meets both conditions still counts once.
    if (!std::isnan(number(job, k::kBackgroundTaskAgentPowerPluggedinTime)) || level == 2)
        monitor_->incrementNumPowerPluggedinJobs();
    if (!flag(job, k::kBackgroundTaskAgentAllowedDuringVoiceCall)) monitor_->incrementNumJobsNotAllowedDuringVoiceCall();
    if (!flag(job, k::kBackgroundTaskAgentAllowedDuringRoaming)) monitor_->incrementNumJobsNotAllowedWhileRoaming();
    return true;
}

// Checks the request and fills it in place, stopping at the first error, so a refused job may
// carry only part of its defaults. The clock is read once by the caller and passed in as t, which
// keeps the window checks consistent with one another.
bool BackgroundTaskAgentJobManager::validateJobRequest(Value &job, double t) {
    namespace k = platform::launch;
    if (!job.isDictionary()) return false;
    const std::string client = clientName(job);
    // Returns false so that a check can log, mark the job and leave in a single return statement.
    auto reject = [&job](const std::string &message) {
        btaLog(kBTALogError, "%s", message);
        job.set(k::kBackgroundTaskAgentJobStatus, Value(k::kBackgroundTaskAgentJobRejected));
        return false;
    };
    const char *c = client.c_str();

    double start = number(job, k::kBackgroundTaskAgentJobWindowStartTime);
    // Without a start the window opens now: with t = 1000 the start becomes 1000, and the next
    // pass finds the job already inside its window.
    if (std::isnan(start)) {
        start = t;
        job.set(k::kBackgroundTaskAgentJobWindowStartTime, Value(start));
    }
    // The margin tolerates a start slightly in the past, such as one the client took from the
    // clock just before asking. A start exactly at the margin still passes.
    if (start < t - BACKGROUND_TASK_AGENT_JOB_TIME_ERROR_MARGIN)
        return reject(platform::format("validateAndAddDefaults(%s): Start Time (%.1f) Less Than Now (%.1f)", c, start, t));

    const double end = number(job, k::kBackgroundTaskAgentJobWindowEndTime);
    // A job without an end is accepted and skips these limits; its window then stays open until it
    // is cancelled. An end equal to the start is accepted too.
    if (!std::isnan(end)) {
        if (start > end)
            return reject(platform::format("validateAndAddDefaults(%s): End Time (%.1f) < Start Time (%.1f)", c, end, start));
        if (end > start + BACKGROUND_TASK_AGENT_JOB_WINDOW_MAX_DURATION_SEC + BACKGROUND_TASK_AGENT_JOB_TIME_ERROR_MARGIN)
            return reject(platform::format(
                "validateAndAddDefaults(%s): End Time (%.1f) > Start Time (%.1f) + "
                "BACKGROUND_TASK_AGENT_JOB_WINDOW_MAX_DURATION_SEC (%.1f) + BACKGROUND_TASK_AGENT_JOB_TIME_ERROR_MARGIN (%.1f)",
                c, end, start, BACKGROUND_TASK_AGENT_JOB_WINDOW_MAX_DURATION_SEC, BACKGROUND_TASK_AGENT_JOB_TIME_ERROR_MARGIN));
        // The check above limits the window's length and this one its distance from now. A short
        // window placed far in the future passes the first and fails here.
        if (end > t + BACKGROUND_TASK_AGENT_JOB_WINDOW_MAX_TIME_FROM_NOW_SEC + BACKGROUND_TASK_AGENT_JOB_TIME_ERROR_MARGIN)
            return reject(platform::format(
                "validateAndAddDefaults(%s): End Time (%.1f) > now (%.1f) + "
                "BACKGROUND_TASK_AGENT_JOB_WINDOW_MAX_TIME_FROM_NOW_SEC (%.1f) + BACKGROUND_TASK_AGENT_JOB_TIME_ERROR_MARGIN (%.1f)",
                c, end, t, BACKGROUND_TASK_AGENT_JOB_WINDOW_MAX_TIME_FROM_NOW_SEC, BACKGROUND_TASK_AGENT_JOB_TIME_ERROR_MARGIN));
    } else if (present(job, k::kBackgroundTaskAgentJobWindowEndTime)) {
        // Something that is no time: no end.
        job.remove(k::kBackgroundTaskAgentJobWindowEndTime);
    }

    job.set(k::kBackgroundTaskAgentJobExpired, Value(false));
    // This flag defaults to true, unlike the others, so it cannot go through flag(), which reads a
    // missing entry as false.
    if (!job.get(k::kBackgroundTaskAgentJobWindowAdjustTime) || !job.get(k::kBackgroundTaskAgentJobWindowAdjustTime)->isBool())
        job.set(k::kBackgroundTaskAgentJobWindowAdjustTime, Value(true));

    const bool networkRequired = flag(job, k::kBackgroundTaskAgentNetworkRequired);
    job.set(k::kBackgroundTaskAgentNetworkRequired, Value(networkRequired));
    // A job that needs no network counts as satisfied on that point from the start.
    job.set(k::kBackgroundTaskAgentJobStatusNetwork, Value(!networkRequired));

    const bool cellular = flag(job, k::kBackgroundTaskAgentCellularAllowed);
    job.set(k::kBackgroundTaskAgentCellularAllowed, Value(cellular));
    // Permission for cellular without a need for the network contradicts itself, so the job is
    // refused rather than corrected.
    if (cellular && !networkRequired)
        return reject(platform::format(
            "validateAndAddDefaults(%s): kBackgroundTaskAgentCellularAllowed set to true even "
            "thoughkBackgroundTaskAgentNetworkRequired is set to false",
            c));

    int64_t level = integer(job, k::kBackgroundTaskAgentPowerOptLevel);
    // Zero means absent, not a number or an explicit 0, and all three become level 2. The value is
    // written back because later passes read the level from the dictionary.
    if (level == 0) {
        level = 2;
        job.set(k::kBackgroundTaskAgentPowerOptLevel, Value(level));
    }
    if (level != 1 && level != 2)
        return reject(platform::format("validateAndAddDefaults(%s): Invalid kBackgroundTaskAgentPowerOptimization: %d", c,
                                       static_cast<int>(level)));

    // Shared by the two durations. An absent one is stored as not-a-number and marked met, which
    // evaluation reads as "not required". Zero is a real requirement: it is met as soon as the
    // screen is blanked or power is plugged in, but not before.
    auto duration = [&](const char *key, const char *statusKey, const char *what) {
        const double d = number(job, key);
        if (std::isnan(d)) {
            job.set(key, Value(kNaN));
            job.set(statusKey, Value(true));
            return true;
        }
        if (d < 0) return reject(platform::format("validateAndAddDefaults(%s): %s (%.1f) < 0!!", c, what, d));
        job.set(statusKey, Value(false));
        return true;
    };
    if (!duration(k::kBackgroundTaskAgentScreenBlankedTime, k::kBackgroundTaskAgentJobStatusScreenBlanked,
                  "screenBlankedTime"))
        return false;
    if (!duration(k::kBackgroundTaskAgentPowerPluggedinTime, k::kBackgroundTaskAgentJobStatusPowerPluggedin,
                  "powerPluggedinTime"))
        return false;

    double battery = number(job, k::kBackgroundTaskAgentRequiredBatteryLevel);
    // Zero and absent both mean that no charge is required; other levels must lie above 0 and up
    // to 100.
    if (std::isnan(battery) || battery == 0) {
        job.set(k::kBackgroundTaskAgentRequiredBatteryLevel, Value(0.0));
        job.set(k::kBackgroundTaskAgentJobStatusBatteryLevel, Value(true));
    } else if (battery < 0 || battery > 100) {
        return reject(
            platform::format("validateAndAddDefaults(%s): Invalid kBackgroundTaskAgentRequiredBatteryLevel: %.1f", c, battery));
    } else {
        job.set(k::kBackgroundTaskAgentJobStatusBatteryLevel, Value(false));
    }

    // Writes the flags back as real booleans, so a missing or wrongly typed entry appears as false
    // in the client's message.
    job.set(k::kBackgroundTaskAgentAllowedDuringVoiceCall, Value(flag(job, k::kBackgroundTaskAgentAllowedDuringVoiceCall)));
    job.set(k::kBackgroundTaskAgentAllowedDuringRoaming, Value(flag(job, k::kBackgroundTaskAgentAllowedDuringRoaming)));

    // Starting as not satisfied makes the first pass that finds the conditions met a change, and
    // so a message.
    job.set(k::kBackgroundTaskAgentJobStatus, Value(k::kBackgroundTaskAgentJobNotSatisfied));
    return true;
}

// ---- passes ----

void BackgroundTaskAgentJobManager::processJobList() {
    // Joins a burst of requests into one pass. The first call queues it after the coalescing
    // delay, and later calls return because that pass will see their changes as well.
    if (passQueued_) return;
    passQueued_ = true;
    std::weak_ptr<BackgroundTaskAgentJobManager> weak = weak_from_this();
    queue_->after(kBTACoalescingDelay, [weak] {
        // The strong reference keeps the manager alive until the pass has ended.
        auto self = weak.lock();
        if (!self) return;
        self->printJobListwithPrefix("Current Job List", kBTALogDebug, true);
        self->processJobListImmediately();
        // Cleared after the pass, so a request made from within it does not queue another one.
        self->passQueued_ = false;
    });
}

void BackgroundTaskAgentJobManager::processPendingJobs() {
    // Does nothing unless a pass was held back, so a stabilized network alone causes no extra work
    // here.
    if (hasPendingJobs_) processJobListImmediately();
}

BTADeviceState BackgroundTaskAgentJobManager::getCurrentDeviceState() const {
    BTADeviceState s;
    s.currentTime = now();
    // -1 means that the screen is not blanked, and evaluation tests for >= 0. Blanked at 1000 and
    // read at 1060, this gives 60 seconds; the plugged-in time works the same way.
    s.currentScreenBlankedTime = monitor_->isScreenBlanked() ? s.currentTime - monitor_->lastScreenBlankedTime() : -1;
    s.currentPowerPluggedinTime = monitor_->isPowerPluggedin() ? s.currentTime - monitor_->lastPowerPluggedinTime() : -1;
    s.currentBatteryLevel = monitor_->batteryLevel();
    s.isInVoiceCall = monitor_->isInVoiceCall();
    s.isRoaming = monitor_->isRoaming();
    s.primaryLinkQuality = monitor_->primaryLinkQuality();
    s.primaryLinkIsCellular = monitor_->primaryLinkIsCellular();
    return s;
}

void BackgroundTaskAgentJobManager::processJobListImmediately() {
    // Link data may still be changing, so jobs are not judged by it. Leaving here keeps the timers
    // and deadlines of the previous pass, and the flag lets processPendingJobs make up for this
    // one.
    if (monitor_->pendingNetworkUpdate()) {
        hasPendingJobs_ = true;
        btaLog(kBTALogNotice,
               "A new job was added during network status update. Will hold-off on processing the JobList until network "
               "status stabilizes.");
        return;
    }
    hasPendingJobs_ = false;
    // One snapshot serves the whole walk, so that the deadlines of different jobs are measured
    // from the same moment and can be compared.
    const BTADeviceState state = getCurrentDeviceState();
    btaLog(kBTALogDebug,
           "currentTime = %s, currentBatteryLevel = %.1f, currentScreenBlankedTime = %.1f, currentPowerPluggedinTime = "
           "%.1f, isInVoiceCall = %d, isRoaming = %d, primaryLinkQuality = %d, primaryLinkIsCellular = %d",
           stringFromCFAbsoluteTime(state.currentTime), state.currentBatteryLevel, state.currentScreenBlankedTime,
           state.currentPowerPluggedinTime, state.isInVoiceCall ? 1 : 0, state.isRoaming ? 1 : 0,
           state.primaryLinkQuality, state.primaryLinkIsCellular ? 1 : 0);
    btaLog(kBTALogDebug, "processJobList: Before - Job List Pointer = %p, Count = %ld",
           static_cast<const void *>(&jobList_), static_cast<long>(jobList_.size()));
    // What follows is gathered anew by the walk. The deadlines start at the far value and only
    // move nearer, and a deadline left from a removed job cannot survive.
    shouldScheduleConditionTimer_ = false;
    nextHardDeadlineTime_ = nextSoftDeadlineTime_ = kBTAFarDeadline;
    nextHardDeadlineJob_.reset();
    nextSoftDeadlineJob_.reset();
    // One above the highest level validation accepts, so it means that no job waits for the
    // battery.
    batteryLevelNotificationThreshold_ = 101;

    // Expired jobs are removed after the walk, every one of them in this
    // same pass, so none is fired again at the next.
    std::vector<uint64_t> expired;
    // The walk only collects expired tokens, since erasing an entry here would invalidate the
    // loop's own iterator.
    for (auto &[token, job] : jobList_) hasJobStatusChanged(token, job, state, expired);
    if (!expired.empty()) {
        btaLog(kBTALogNotice, "processJobList: Removing all expired jobs");
        for (uint64_t token : expired) {
            btaLog(kBTALogNotice, "processJobList: Removing job (%s, %llu): 0x%x", eventName(token),
                   static_cast<unsigned long long>(token), 0u);
            removeJobWithToken(token);
        }
    }
    btaLog(kBTALogDebug, "processJobList: After - Job List Pointer = %p, Count = %ld",
           static_cast<const void *>(&jobList_), static_cast<long>(jobList_.size()));
    // Comes after the removals, so that an emptied list cancels its timers.
    scheduleTimerIfNecessary();
    if (batteryLevelNotificationThreshold_ <= 100) monitor_->notifyWhenBatteryLevel(batteryLevelNotificationThreshold_);
}

// Handles one job in one of three ways: before its window it only offers deadlines, after its
// window it reports and marks the job for removal, and inside it reports a change of status and
// offers the next moment worth a look.
void BackgroundTaskAgentJobManager::hasJobStatusChanged(uint64_t token, Job &entry, const BTADeviceState &state,
                                                        std::vector<uint64_t> &expired) {
    namespace k = platform::launch;
    Value &job = entry.dictionary;
    const std::string client = clientName(job);
    const std::string name = eventName(token);
    const double start = number(job, k::kBackgroundTaskAgentJobWindowStartTime);
    const double end = number(job, k::kBackgroundTaskAgentJobWindowEndTime);
    // Both are seconds from the snapshot. At 1000, a window from 1060 to 1600 gives s = 60 and e =
    // 600; a negative value lies in the past.
    const double s = start - state.currentTime;
    const double e = end - state.currentTime;  // not-a-number without an end
    // Read before anything below rewrites it, since a change is found by comparing this old status
    // with the new result.
    const int64_t status = integer(job, k::kBackgroundTaskAgentJobStatus);
    btaLog(kBTALogDebug, "[Job Window] Start = %s; End = %s; Client=%s; Token=%s; Status = %d;",
           stringFromCFAbsoluteTime(start), stringFromCFAbsoluteTime(end), client, name, static_cast<int>(status));

    // Keeps the nearest waking deadline and whose it is. A not-a-number t fails the comparison, so
    // a job without an end offers nothing, and on a tie the job walked first stays.
    auto hardDeadline = [&](double t) {
        if (t < nextHardDeadlineTime_) {
            nextHardDeadlineTime_ = t;
            nextHardDeadlineJob_ = entry.serial;
            nextHardDeadlineClient_ = client;
        }
    };
    if (s > 0) {
        // Level 1 may wake the system for its start. With s = 60 and e = 600 it offers a hard
        // deadline of 60, while a level 2 job offers a soft one of 60 and a hard one of 600.
        if (integer(job, k::kBackgroundTaskAgentPowerOptLevel) == 1) {
            hardDeadline(s);
            return;
        }
        if (s < nextSoftDeadlineTime_) {
            nextSoftDeadlineTime_ = s;
            nextSoftDeadlineJob_ = entry.serial;
            nextSoftDeadlineClient_ = client;
        }
        hardDeadline(e);
        return;
    }

    const BTAJobEvaluation result = evalJobConditionsWithCurrentDeviceState(job, state);
    // These are refreshed even when the overall status stays the same; in that case the client
    // hears of them with a later message.
    job.set(k::kBackgroundTaskAgentJobStatusNetwork, Value(result.isNetworkSatisfied));
    job.set(k::kBackgroundTaskAgentJobStatusScreenBlanked, Value(result.isScreenBlankedSatisfied));
    job.set(k::kBackgroundTaskAgentJobStatusPowerPluggedin, Value(result.isPowerPluggedinSatisfied));

    // False for a job without an end, which therefore never expires. At exactly e = 0 the job
    // still counts as inside its window.
    if (e < 0) {
        job.set(k::kBackgroundTaskAgentJobExpired, Value(true));
        if (result.isSatisfied) {
            job.set(k::kBackgroundTaskAgentJobStatus, Value(k::kBackgroundTaskAgentJobSatisfied));
            btaLog(kBTALogNotice, "hasJobStatusChanged(%s, %s): Job Expired and Satisfied", client, name);
        } else {
            job.set(k::kBackgroundTaskAgentJobStatus, Value(k::kBackgroundTaskAgentJobNotSatisfied));
            btaLog(kBTALogNotice, "hasJobStatusChanged(%s, %s): Job Expired and Unsatisfied", client, name);
        }
        // Expiry is reported whether or not the status changed, and it has to go out now, before
        // the caller erases the job.
        postClientNotificationForJobWithToken(job, token);
        expired.push_back(token);
        return;
    }

    // Set for satisfied jobs as well, because their conditions may lapse while the window is open.
    shouldScheduleConditionTimer_ = true;
    job.set(k::kBackgroundTaskAgentJobExpired, Value(false));
    // Only a change is sent. A job that was satisfied in the last pass and still is gets no second
    // message.
    if (result.isSatisfied && status == k::kBackgroundTaskAgentJobNotSatisfied) {
        job.set(k::kBackgroundTaskAgentJobStatus, Value(k::kBackgroundTaskAgentJobSatisfied));
        btaLog(kBTALogNotice, "hasJobStatusChanged(%s, %s): Job Changed from Unsatisfied to Satisfied", client, name);
        postClientNotificationForJobWithToken(job, token);
    } else if (!result.isSatisfied && status == k::kBackgroundTaskAgentJobSatisfied) {
        job.set(k::kBackgroundTaskAgentJobStatus, Value(k::kBackgroundTaskAgentJobNotSatisfied));
        btaLog(kBTALogNotice, "hasJobStatusChanged(%s, %s): Job Changed from Satisfied to Unsatisfied", client, name);
        postClientNotificationForJobWithToken(job, token);
    }
    // An unsatisfied job names what could help it. Of several battery levels the lowest is kept,
    // so jobs that wait for 80 and 50 ask the monitor for 50 first.
    if (!result.isSatisfied) {
        if (result.isBatteryLevelNotificationNeeded && result.notificationBatteryLevel < batteryLevelNotificationThreshold_)
            batteryLevelNotificationThreshold_ = result.notificationBatteryLevel;
        if (result.isOnlyTimeWaitNeeded) hardDeadline(result.waitTime);
    }
    // Offered besides the wait above, and the nearer one wins: a wait of 30 with the end 500 away
    // leaves 30.
    hardDeadline(e);
}

// Judges the job without changing it and, when it is not satisfied, says whether a battery alert
// or a timer could settle the matter.
BTAJobEvaluation BackgroundTaskAgentJobManager::evalJobConditionsWithCurrentDeviceState(const Value &job,
                                                                                        const BTADeviceState &state) {
    namespace k = platform::launch;
    const double S = number(job, k::kBackgroundTaskAgentScreenBlankedTime);
    const double P = number(job, k::kBackgroundTaskAgentPowerPluggedinTime);
    const double B = number(job, k::kBackgroundTaskAgentRequiredBatteryLevel);
    BTAJobEvaluation r;

    double screenWait = -1, powerWait = -1;
    const bool screenRequired = !std::isnan(S), powerRequired = !std::isnan(P);
    bool screenMet = !screenRequired, powerMet = !powerRequired;
    // A required 300 seconds with the screen blanked for 120 leaves a wait of 180. If the screen
    // is not blanked the wait stays -1 and the requirement unmet.
    if (screenRequired && state.currentScreenBlankedTime >= 0) {
        screenWait = S - state.currentScreenBlankedTime;
        screenMet = screenWait <= 0;
    }
    if (powerRequired && state.currentPowerPluggedinTime >= 0) {
        powerWait = P - state.currentPowerPluggedinTime;
        powerMet = powerWait <= 0;
    }
    r.isScreenBlankedSatisfied = screenMet;
    r.isPowerPluggedinSatisfied = powerMet;
    r.isNetworkSatisfied = areNetworkingRequirementsMetForJobWithCurrentDeviceState(job, state);
    r.isBatteryLevelSatisfied = std::isnan(B) || B <= state.currentBatteryLevel;

    // Without a usable network neither a battery alert nor a timer would help, so none is asked
    // for. The same goes for a screen that is on or power that is unplugged when the job needs the
    // opposite: such a job waits for a monitored change or the periodic check.
    if (!r.isNetworkSatisfied) {
    } else if (screenMet && powerMet) {
        if (r.isBatteryLevelSatisfied) {
            r.isSatisfied = true;
        } else {
            r.isBatteryLevelNotificationNeeded = true;
            r.notificationBatteryLevel = B;
        }
    } else if ((screenRequired && state.currentScreenBlankedTime < 0) ||
               (powerRequired && state.currentPowerPluggedinTime < 0)) {
    } else if (!r.isBatteryLevelSatisfied) {
        // The charge comes before the time still to wait: no timer is asked for while the battery
        // is too low.
        r.isBatteryLevelNotificationNeeded = true;
        r.notificationBatteryLevel = B;
    } else {
        r.isOnlyTimeWaitNeeded = true;
        // Both requirements must hold, so the longer wait counts: 180 for the screen and 40 for
        // power give 180. One already met contributes zero or less, and one not required
        // contributes -1.
        r.waitTime = std::max(screenWait, powerWait);
    }
    btaLog(kBTALogDebug,
           "evalJobConditions(%s): isSatisfied = %d, isNetworkSatisfied = %d, isScreenBlankedSatisfied = %d, "
           "isPowerPluggedinSatisfied = %d, isBatteryLevelSatisfied = %d, isBatteryLevelNotificationNeeded = %d, "
           "notificationBatteryLevel = %.1f, isOnlyTimeWaitNeeded = %d, waitTime = %.1f",
           clientName(job), r.isSatisfied ? 1 : 0, r.isNetworkSatisfied ? 1 : 0, r.isScreenBlankedSatisfied ? 1 : 0,
           r.isPowerPluggedinSatisfied ? 1 : 0, r.isBatteryLevelSatisfied ? 1 : 0,
           r.isBatteryLevelNotificationNeeded ? 1 : 0, r.notificationBatteryLevel, r.isOnlyTimeWaitNeeded ? 1 : 0,
           r.waitTime);
    return r;
}

bool BackgroundTaskAgentJobManager::areNetworkingRequirementsMetForJobWithCurrentDeviceState(
    const Value &job, const BTADeviceState &state) {
    namespace k = platform::launch;
    if (!flag(job, k::kBackgroundTaskAgentNetworkRequired)) return true;
    // The voice call and roaming limits sit inside the cellular test, so they have no effect on a
    // link that is not cellular.
    const bool cellularAcceptable = flag(job, k::kBackgroundTaskAgentCellularAllowed) &&
                                    (!state.isInVoiceCall || flag(job, k::kBackgroundTaskAgentAllowedDuringVoiceCall)) &&
                                    (flag(job, k::kBackgroundTaskAgentAllowedDuringRoaming) || !state.isRoaming);
    const bool linkAcceptable = !state.primaryLinkIsCellular || cellularAcceptable;
    // Being plugged in or having level 1 lowers the quality needed from 2 to 1. A level 2 job on
    // battery with quality 1 is refused, and plugging in makes the same link acceptable.
    const bool anyLink = state.currentPowerPluggedinTime >= 0 || integer(job, k::kBackgroundTaskAgentPowerOptLevel) == 1;
    const bool qualityPasses = anyLink ? state.primaryLinkQuality >= 1 : state.primaryLinkQuality >= 2;
    return linkAcceptable && qualityPasses;
}

// The whole dictionary is the message, so callers must set the status entries first. The message
// mark stays in the job afterwards.
void BackgroundTaskAgentJobManager::postClientNotificationForJobWithToken(Value &job, uint64_t token) {
    printJob(job, token, "JobNotification", kBTALogDebug, true);
    job.set(launch::kBackgroundTaskAgentMessage, Value(true));
    launch::nbx_event_provider_token_fire(provider_, token, job);
    btaLog(kBTALogNotice, "postClientNotification(%s, %s): Sent message", clientName(job), eventName(token));
}

// ---- timers ----

void BackgroundTaskAgentJobManager::scheduleTimerIfNecessary() {
    namespace dispatch = platform::dispatch;
    if (jobList_.empty()) {
        btaLog(kBTALogNotice, "processJobList: No jobs - Cancelling PC Timer");
        cancelTimer();
        return;
    }
    // The soft timer is rebuilt in each pass, because its interval counts from the current
    // snapshot.
    if (softTimer_) softTimer_->invalidate();
    softTimer_.reset();
    std::weak_ptr<BackgroundTaskAgentJobManager> weak = weak_from_this();
    if (nextSoftDeadlineJob_) {
        softTimer_ = std::make_unique<dispatch::PersistentTimer>(nextSoftDeadlineTime_, "BTA-" + nextSoftDeadlineClient_, [weak] {
            if (auto self = weak.lock()) self->pcTimerFired();
        });
        // The start of a level 2 job is not worth waking the system for; its end, if it has one,
        // is offered as a hard deadline.
        softTimer_->setDisableSystemWaking(true);
        softTimer_->scheduleInQueue(queue_);
        btaLog(kBTALogNotice, "Scheduled non-waking timer with interval %.1f for %s", nextSoftDeadlineTime_,
               nextSoftDeadlineClient_);
    }

    const double t = now();
    // With a window open and no hard deadline inside the check interval, the one hard timer serves
    // the periodic check. A deadline further away is not lost, since the pass that this check
    // starts computes it again.
    if (shouldScheduleConditionTimer_ && (!nextHardDeadlineJob_ || nextHardDeadlineTime_ > kBTAConditionCheckInterval)) {
        // Passes may follow one another closely, and rearming each time would keep pushing the
        // check back. Returning leaves the hard timer as it stands.
        if (lastConditionTimerDate_ && t - *lastConditionTimerDate_ < kBTAConditionCheckMinimumSpacing) {
            btaLog(kBTALogNotice, "A ConditionMonitor timer was last scheduled within the past %d seconds. Skipping reschedule.",
                   static_cast<int>(kBTAConditionCheckMinimumSpacing));
            return;
        }
        lastConditionTimerDate_ = t;
        scheduleHardTimer(kBTAConditionCheckInterval, "BTA-PeriodicConditionMonitor", kBTAConditionCheckEarlyFire);
        return;
    }
    // Reached, for example, when the jobs left are level 2 ones without an end that have yet to
    // start: they need the soft timer alone.
    if (!nextHardDeadlineJob_) {
        if (hardTimer_) hardTimer_->invalidate();
        hardTimer_.reset();
        return;
    }
    // Made absolute so that it can be compared between passes, whose intervals start at different
    // moments.
    const double fireDate = t + nextHardDeadlineTime_;
    // Keeps the armed timer for the same job unless the new date is more than one second earlier.
    // Armed for 5000, a new date of 4999.5 or 5100 changes nothing, while 4990 rearms. Firing too
    // early does no harm, as the pass then computes the deadline again.
    if (lastHardDeadlineJob_ == nextHardDeadlineJob_ && lastFireDate_ && *lastFireDate_ - fireDate <= 1 && hardTimer_ &&
        hardTimer_->isValid()) {
        btaLog(kBTALogNotice, "Waking timer has not changed. Skipping scheduling.");
        return;
    }
    lastHardDeadlineJob_ = nextHardDeadlineJob_;
    lastFireDate_ = fireDate;
    // This timer takes the place of any periodic check, so the spacing rule must not hold back the
    // next one.
    lastConditionTimerDate_.reset();
    scheduleHardTimer(nextHardDeadlineTime_, "BTA-" + nextHardDeadlineClient_, 1.0);
}

// Periodic checks and job deadlines share this single timer, so arming one replaces the other. The
// old timer is invalidated first, so that it does not fire beside the new one.
void BackgroundTaskAgentJobManager::scheduleHardTimer(double interval, const std::string &identifier, double earlyFire) {
    if (hardTimer_) hardTimer_->invalidate();
    std::weak_ptr<BackgroundTaskAgentJobManager> weak = weak_from_this();
    hardTimer_ = std::make_unique<platform::dispatch::PersistentTimer>(interval, identifier, [weak] {
        if (auto self = weak.lock()) self->hardTimerFired();
    });
    hardTimer_->setMinimumEarlyFireProportion(earlyFire);
    hardTimer_->scheduleInQueue(queue_);
    btaLog(kBTALogNotice, "Scheduled waking timer with interval %.1f, early-fire proportion %.2f, identifier %s", interval,
           earlyFire, identifier);
}

void BackgroundTaskAgentJobManager::hardTimerFired() {
    // Forgets the job whose timer has just fired, so that the coming pass cannot skip rearming as
    // "not changed".
    lastHardDeadlineJob_.reset();
    pcTimerFired();
}

void BackgroundTaskAgentJobManager::pcTimerFired() {
    btaLog(kBTALogNotice, "pcTimerFired");
    // Runs the pass directly, without the coalescing delay that processJobList adds.
    processJobListImmediately();
}

// The remembered job and fire date stay, but scheduling also checks that a hard timer exists, so a
// cancelled one is not taken for armed.
void BackgroundTaskAgentJobManager::cancelTimer() {
    if (hardTimer_) hardTimer_->invalidate();
    if (softTimer_) softTimer_->invalidate();
    hardTimer_.reset();
    softTimer_.reset();
}

// ---- changes ----

void BackgroundTaskAgentJobManager::monitoredConditionChangedWithTimeChange(const double *shift) {
    // A shift is given when the clock itself was changed and is null for other changes. The
    // windows must move before the pass compares them with the new time.
    if (shift) adjustTime(*shift);
    processJobList();
}

// Moves windows along with the clock so that the time left stays the same: after a jump of 3600, a
// window from 1000 to 1600 becomes 4600 to 5200. Jobs with the flag off keep their clock times.
void BackgroundTaskAgentJobManager::adjustTime(double shift) {
    namespace k = platform::launch;
    // An infinite or not-a-number shift would spoil the stored windows for good.
    if (!std::isfinite(shift)) return;
    for (auto &[token, entry] : jobList_) {
        Value &job = entry.dictionary;
        if (!flag(job, k::kBackgroundTaskAgentJobWindowAdjustTime)) continue;
        for (const char *key : {k::kBackgroundTaskAgentJobWindowStartTime, k::kBackgroundTaskAgentJobWindowEndTime}) {
            const double t = number(job, key);
            // A missing end stays missing, so an open window remains open.
            if (!std::isnan(t)) job.set(key, Value(t + shift));
        }
    }
}

// ---- logs ----

void BackgroundTaskAgentJobManager::printJobListwithPrefix(const char *prefix, int level, bool withStatus) const {
    if (jobList_.empty()) {
        btaLog(level, "%s jobList Count = 0", prefix);
        return;
    }
    for (const auto &[token, job] : jobList_) printJob(job.dictionary, token, prefix, level, withStatus);
}

void BackgroundTaskAgentJobManager::printJob(const Value &job, uint64_t token, const char *prefix, int level,
                                             bool withStatus) const {
    namespace k = platform::launch;
    // Leaves before any text is built, since this runs for each job in a pass and debug logging
    // may be off.
    if (level >= kBTALogDebug && !btaLogHandle().enabled(platform::log::Level::Debug)) return;
    std::string text = platform::format("%s (%s, %llu):", prefix, clientName(job), static_cast<unsigned long long>(token));
    struct Entry {
        const char *label, *key;
        bool time, status;
    };
    // The first flag prints the value as a local date, and the second marks entries that are left
    // out when the caller wants no status.
    static const Entry entries[] = {
        {"StartTime", k::kBackgroundTaskAgentJobWindowStartTime, true, false},
        {"EndTime", k::kBackgroundTaskAgentJobWindowEndTime, true, false},
        {"AdjustTime", k::kBackgroundTaskAgentJobWindowAdjustTime, false, false},
        {"NetworkRequired", k::kBackgroundTaskAgentNetworkRequired, false, false},
        {"CellularAllowed", k::kBackgroundTaskAgentCellularAllowed, false, false},
        {"allowedDuringVoiceCall", k::kBackgroundTaskAgentAllowedDuringVoiceCall, false, false},
        {"allowedDuringRoaming", k::kBackgroundTaskAgentAllowedDuringRoaming, false, false},
        {"PowerOptLevel", k::kBackgroundTaskAgentPowerOptLevel, false, false},
        {"ScreenBlankedTime", k::kBackgroundTaskAgentScreenBlankedTime, false, false},
        {"PowerPluggedinTime", k::kBackgroundTaskAgentPowerPluggedinTime, false, false},
        {"RequiredBatteryLevel", k::kBackgroundTaskAgentRequiredBatteryLevel, false, false},
        {"JobStatus", k::kBackgroundTaskAgentJobStatus, false, true},
        {"JobExpired", k::kBackgroundTaskAgentJobExpired, false, true},
        {"JobStatusNetwork", k::kBackgroundTaskAgentJobStatusNetwork, false, true},
        {"JobStatusScreenBlanked", k::kBackgroundTaskAgentJobStatusScreenBlanked, false, true},
        {"JobStatusPowerPluggedin", k::kBackgroundTaskAgentJobStatusPowerPluggedin, false, true},
    };
    for (const Entry &e : entries) {
        if (e.status && !withStatus) continue;
        const Value *v = job.get(e.key);
        // Entries that are not there are skipped, such as the end of a job without one.
        if (!v) continue;
        text += platform::format(" %s = %s;", e.label,
                                 e.time ? stringFromCFAbsoluteTime(v->realValue()) : v->description());
    }
    btaLog(level, "%s", text);
}

}  // namespace sys
