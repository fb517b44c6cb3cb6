#pragma once
// The health services' activity coaching: the coaching library's keys and
// identifiers, coaching alert requests and responses with their dismiss
// actions, the health-services client a process's alert providers talk
// through, and the coaching service corvel-vigorlited runs between the
// coaching side (corvel-healthctl coach, or the coach itself) and the
// providers.
//
// Service kCoachingServiceName (IPC dictionaries, "requestType"); every peer
// needs kCoachingEntitlement:
//   "registerObserver"          one-way: this connection receives, as
//                               one-way messages, "showCoachingAlertRequests"
//                               {"requests"}, "showAchievementDefinitionAlert"
//                               {"identifier"}, "coachingAlertDismissed"
//                               {"action"}, and the request
//                               "fetchWellnessComplication" → {"active"}
//   "coachingRequests" {"requests"}          → {"result", "observers"}: handed
//                               to every observer; each response to one of
//                               them comes back to this connection as the
//                               one-way {"requestType": "coachingResponse",
//                               "response"}
//   "coachingResponse" {"response"}          → {"result"}: from an observer
//   "dismissAction" {"action"}               → {"result", "observers"}
//   "achievementDefinitionAlert" {"identifier"} → {"result", "observers"}
//   "sedentaryAlert" {"alert"}               → {"result", "observers"}: a
//                               stand reminder (VKSedentaryAlertRequest) for
//                               the sedentary timer, which hands it on (or
//                               not), else straight to observers as the
//                               one-way "showSedentaryAlert" {"alert"};
//                               "observers" is -1 when a timer took it
//   "hideSedentaryAlert"                     → {"result", "observers"}; one-way
//                               "hideSedentaryAlert" to observers
//   "sedentaryResponses"                     → {"result", "responses"}: the
//                               newest responses of stand reminders (32)
//   "fetchWellnessComplication"              → {"result", "active"}: asks the
//                               newest observer (false when none answers
//                               within kComplicationAnswerTimeout)
// Requests, responses and actions are outside input on both ends: decode()
// checks every entry's type and refuses what does not fit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::health {

inline constexpr const char *kCoachingServiceName = "com.ovrin.vigorlited.coaching";
inline constexpr const char *kCoachingEntitlement = "com.ovrin.vigorlited.coaching";
inline constexpr const char *kCoachingErrorDomain = "com.ovrin.platform.health.coaching";
inline constexpr auto kComplicationAnswerTimeout = std::chrono::seconds(5);

// Keys of the coaching exchange (request user info, bulletin context,
// response user info, the response notification's user info).
inline constexpr const char *VKCoachingSubsectionIdentifierContextKey = "VKCoachingSubsectionIdentifier";
inline constexpr const char *VKCoachingAllowPressFeedbackContextKey = "VKCoachingAllowPressFeedback";
inline constexpr const char *VKCoachingGoalTypesKey = "VKCoachingGoalTypes";
inline constexpr const char *VKCoachingFirstWristOnDateKey = "VKCoachingFirstWristOnDate";
inline constexpr const char *VKCoachingProgressEventIdentifierKey = "VKCoachingProgressEventIdentifier";
inline constexpr const char *VKCoachingTypicalValueKey = "VKCoachingTypicalValue";
inline constexpr const char *VKCoachingActivitySummaryDataContextKey = "VKCoachingActivitySummaryData";
inline constexpr const char *VKCoachingGraphDataContextKey = "VKCoachingGraphData";
inline constexpr const char *VKCoachingExtendedTitleContextKey = "VKCoachingExtendedTitle";
inline constexpr const char *VKCoachingLowerTextContextKey = "VKCoachingLowerText";
inline constexpr const char *VKCoachingIntroMovieURLContextKey = "VKCoachingIntroMovieURL";
inline constexpr const char *VKCoachingFirstGlanceTypeKey = "VKCoachingFirstGlanceType";
inline constexpr const char *VKCoachingFirstGlanceWorkoutKey = "VKCoachingFirstGlanceWorkout";
inline constexpr const char *VKCoachingWeeklySummaryInfoKey = "VKCoachingWeeklySummaryInfo";
inline constexpr const char *VKCoachingWeeklySummaryRecommendedGoalKey = "VKCoachingWeeklySummaryRecommendedGoal";
inline constexpr const char *VKCoachingAchievementKey = "VKCoachingAchievement";
inline constexpr const char *VKCoachingResponseGoalTypesKey = "VKCoachingResponseGoalTypes";
inline constexpr const char *VKCoachingAlertActionKey = "VKCoachingAlertAction";

// The progress alerts' events (under VKCoachingProgressEventIdentifierKey).
inline constexpr const char *VKCoachingProgressEventMorningUpdate = "VKCoachingProgressEventMorningUpdate";
inline constexpr const char *VKCoachingProgressEventEveningUpdate = "VKCoachingProgressEventEveningUpdate";
inline constexpr const char *VKCoachingProgressEventAlmostThere = "VKCoachingProgressEventAlmostThere";

// Posted on the process's in-process centre when the coach reports that a
// coaching alert was dismissed; its user info holds the action's dictionary
// under VKCoachingAlertActionKey.
inline constexpr const char *VKCoachingResponseNotification = "VKCoachingResponseNotification";

// Subsections and the coaching managers that feed them.
inline constexpr const char *VKCoachingAchievementSubsectionIdentifier = "com.ovrin.coaching.subsection.achievement";
inline constexpr const char *VKCoachingAchievementDefinitionSubsectionIdentifier =
    "com.ovrin.coaching.subsection.achievement-definition";
inline constexpr const char *VKCoachingDailyGoalCompletionSubsectionIdentifier =
    "com.ovrin.coaching.subsection.daily-goal-completion";
inline constexpr const char *VKCoachingDailyGoalProgressSubsectionIdentifier =
    "com.ovrin.coaching.subsection.daily-goal-progress";
inline constexpr const char *VKCoachingFirstGlanceSubsectionIdentifier = "com.ovrin.coaching.subsection.first-glance";
inline constexpr const char *VKCoachingAchievementManagerIdentifier = "com.ovrin.coaching.manager.achievement";
inline constexpr const char *VKCoachingAchievementDefinitionManagerIdentifier =
    "com.ovrin.coaching.manager.achievement-definition";
inline constexpr const char *VKCoachingDailyGoalCompletionManagerIdentifier =
    "com.ovrin.coaching.manager.daily-goal-completion";
inline constexpr const char *VKCoachingDailyGoalProgressManagerIdentifier =
    "com.ovrin.coaching.manager.daily-goal-progress";
inline constexpr const char *VKCoachingFirstGlanceManagerIdentifier = "com.ovrin.coaching.manager.first-glance";
// The sedentary timer's responses (stand reminders).
inline constexpr const char *VKCoachingSedentaryTimerManagerIdentifier = "com.ovrin.coaching.manager.sedentary-timer";

// Daily goal types.
enum VKDailyGoalType : uint64_t {
    VKDailyGoalTypeNone = 0,
    VKDailyGoalTypeMove = 1,
    VKDailyGoalTypeExercise = 2,
    VKDailyGoalTypeStand = 3,
    VKDailyGoalTypeAll = 4,
};

class VKCoachingAlertRequest {
  public:
    std::string UUID;  // upper-case canonical form
    std::string submanagerIdentifier;
    bool forced = false;
    std::optional<std::string> experimentInstance;
    bool isWheelchairUser = false;
    Value userInfo = Value::dictionary();

    // The goal types under VKCoachingGoalTypesKey (entries that are not
    // whole numbers are skipped).
    std::vector<uint64_t> goalTypes() const;
    Value encode() const;
    static std::optional<VKCoachingAlertRequest> decode(const Value &value, Error *error = nullptr);
    // Activity data stay out of logs: the identifiers only.
    std::string description() const;
};

class VKCoachingAlertDismissAction {
  public:
    std::string recordIdentifier;
    std::string subsectionIdentifier;
    int64_t actionType = 0;
    Value userInfo = Value::dictionary();
    // How a full-screen alert was seen: since when, why it went, for how
    // long (seconds), how it was scrolled, what the wearer reported.
    std::optional<Value::Date> presentationDate;
    int64_t dismissReason = 0;
    double dwellTime = 0;
    int64_t scrollBehavior = 0;
    int64_t responseOptions = 0;

    Value encode() const;
    static std::optional<VKCoachingAlertDismissAction> decode(const Value &value, Error *error = nullptr);
    std::string description() const;
};

class VKCoachingAlertResponse {
  public:
    // Made from its request (UUID and submanager) and a user info.
    static VKCoachingAlertResponse responseWithRequestUserInfo(const VKCoachingAlertRequest &request,
                                                               const Value &userInfo);
    std::string UUID;
    std::string submanagerIdentifier;
    std::optional<std::string> experimentInstance;
    std::optional<Value::Date> startDate, endDate;
    bool doNotDisturb = false;
    bool failed = false;
    std::vector<VKCoachingAlertDismissAction> actions;
    Value userInfo = Value::dictionary();

    void addAction(const VKCoachingAlertDismissAction &action) { actions.push_back(action); }
    Value encode() const;
    static std::optional<VKCoachingAlertResponse> decode(const Value &value, Error *error = nullptr);
    std::string description() const;
};

// A stand reminder the sedentary timer asks for: alert type (1 stand, 2
// active stand, 3 stand hour won), its time-out, the hour counts, whether
// the wearer uses a wheelchair, the experiment it belongs to.
struct VKSedentaryAlertRequest {
    int64_t alertType = 0;
    Value::Date timeoutDate;
    int64_t activeHourCount = 0;
    int64_t totalHourCount = 0;
    bool wheelchairUser = false;
    std::optional<std::string> experimentInstance;

    Value encode() const;
    static std::optional<VKSedentaryAlertRequest> decode(const Value &value, Error *error = nullptr);
};

// The extended health store's sedentary-alert observer (the stand-reminder
// provider). Calls come on the client's queue.
class VKActivitySedentaryAlertObserver {
  public:
    virtual ~VKActivitySedentaryAlertObserver() = default;
    virtual void showSedentaryAlert(const VKSedentaryAlertRequest &request) = 0;
    virtual void hideSedentaryActivityAlert() = 0;
};

// The alert analytics recorder: each record (key, dismiss reason, time
// interval) is logged and kept in the process, the newest 256.
class VKAlertAnalyticsRecorder {
  public:
    struct Record {
        std::string key;
        int64_t dismissReason = 0;
        double timeInterval = 0;
    };
    static void recordWithKeyDismissReasonTimeInterval(const std::string &key, int64_t reason, double interval);
    static std::vector<Record> _records();
    static void _reset();
};

// What the client tells a process's observers. Calls come on the client's
// queue; observers hop to their own.
class VKCoachingAlertObserver {
  public:
    virtual ~VKCoachingAlertObserver() = default;
    virtual void showCoachingAlertRequests(const std::vector<VKCoachingAlertRequest> &requests) = 0;
};
class VKAchievementDefinitionAlertObserver {
  public:
    virtual ~VKAchievementDefinitionAlertObserver() = default;
    virtual void showAchievementDefinitionAlertForIdentifier(const std::string &identifier) = 0;
};
class VKShellServicesProvider {
  public:
    virtual ~VKShellServicesProvider() = default;
    // The completion, when given, is called once with the answer.
    virtual void fetchWellnessComplicationOnCurrentClockFaceWithCompletion(
        const std::function<void(bool active)> &completion) = 0;
};

// The extended health store's client of the coaching service. Observers are
// held weakly; the connection is made when the first observer registers and
// made again when the service comes back.
class VKHealthServicesClient : public std::enable_shared_from_this<VKHealthServicesClient> {
  public:
    static std::shared_ptr<VKHealthServicesClient> create();
    ~VKHealthServicesClient();
    void registerCoachingAlertObserver(const std::shared_ptr<VKCoachingAlertObserver> &observer);
    void registerAchievementDefinitionAlertObserver(const std::shared_ptr<VKAchievementDefinitionAlertObserver> &observer);
    void registerShellServicesProvider(const std::shared_ptr<VKShellServicesProvider> &provider);
    void setSedentaryAlertObserver(const std::shared_ptr<VKActivitySedentaryAlertObserver> &observer);
    // Hands the response to the coach; the completion (on the client's
    // queue) gets false with the error when the service did not take it.
    void coachingAlertDidCompleteWithResponse(const VKCoachingAlertResponse &response,
                                              std::function<void(bool success, const Error &error)> completion);
    // What the service delivers, as the connection hands it over (tests call
    // it in process).
    void _receive(const Value &message);
    void invalidate();

  private:
    void connect();
    std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::createSerial("com.ovrin.health.services-client");
    std::mutex mutex_;
    std::shared_ptr<ipc::Connection> connection_;
    std::weak_ptr<VKCoachingAlertObserver> coaching_;
    std::weak_ptr<VKAchievementDefinitionAlertObserver> definitions_;
    std::weak_ptr<VKShellServicesProvider> shell_;
    std::weak_ptr<VKActivitySedentaryAlertObserver> sedentary_;
    bool invalid_ = false;
};

// The service side, run by corvel-vigorlited (on one serial queue).
class CoachingService : public std::enable_shared_from_this<CoachingService> {
  public:
    explicit CoachingService(std::shared_ptr<dispatch::Queue> queue) : queue_(std::move(queue)) {}
    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message);
    size_t observerCount() const;
    // Where "sedentaryAlert" and "hideSedentaryAlert" requests go when the
    // daemon has a sedentary timer (a request, or null for the hide): it
    // answers true when a timer took it, whose plug-in may hand it on with
    // forwardSedentaryAlert. Without one they go straight to the observers.
    using SedentaryTimer = std::function<bool(const std::optional<VKSedentaryAlertRequest> &request)>;
    void setSedentaryTimer(SedentaryTimer timer);
    // Hands a stand reminder (or, null, its end) to every observer; how many.
    size_t forwardSedentaryAlert(const std::optional<VKSedentaryAlertRequest> &request);

  private:
    size_t forward(const Value &message);
    std::vector<std::shared_ptr<ipc::Connection>> liveObservers() const;
    std::shared_ptr<dispatch::Queue> queue_;
    mutable std::mutex mutex_;
    // Held weakly: a peer that went away drops out.
    std::vector<std::weak_ptr<ipc::Connection>> observers_;
    // Request UUID → the connection that sent it (kept while it lives).
    std::map<std::string, std::weak_ptr<ipc::Connection>> senders_;
    std::vector<Value> sedentaryResponses_;
    SedentaryTimer sedentaryTimer_;
};

}  // namespace platform::health
