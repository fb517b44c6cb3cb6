#pragma once
// The sharing friends as apps see them: each friend (the user among them)
// with a messaging address, the time sharing began, the days of activity
// they sent and their workouts by day; the friend list in sections, its
// display modes and their texts and colours; the sharing account's status;
// the launch of the messages app with recipients.
//
// A friend's day whose goals are missing (0) takes the goals of the latest
// earlier day that had them, and says so (hasCarriedForwardGoals); a day
// the friend sent nothing for is empty, with the goals carried forward.
//
// Notifications: kASFriendListChangedNotificationKey is posted on the
// default notification centre of each process that made a section manager
// whenever any process changes the store, or the health store the user's
// row is read from; the account status has the named
// notification kASSkykitAccountStatusChangedNotificationKey.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fitness/application.h"
#include "platform/health/objects.h"
#include "platform/log/log.h"
#include "platform/ui/graphics.h"

namespace platform::activitysharing {

using runtime::Id;

inline constexpr const char *kASFriendListChangedNotificationKey = "ASFriendListChangedNotification";
inline constexpr const char *kASSkykitAccountStatusChangedNotificationKey = "com.ovrin.activitysharing.account-status-changed";
// Posted (named, across processes) after any change of the store.
inline constexpr const char *kASSharingStoreChangedNotification = "com.ovrin.activitysharing.store-changed";
// The app ASLaunchToMessagesWithRecipients opens, and the key of its launch
// annotation that holds the recipients, an array of addresses.
inline constexpr const char *kASMessagesBundleIdentifier = "com.ovrin.Messages";
inline constexpr const char *kASMessagesRecipientsKey = "recipients";
inline constexpr const char *kASDisplayContextQuib = "ASDisplayContextQuib";

// Display modes: what a friend row shows and how the list is sorted.
enum ASDisplayMode : int64_t {
    ASDisplayModeMovePercent = 0,
    ASDisplayModeCalories = 1,
    ASDisplayModeExercise = 2,
    ASDisplayModeSteps = 3,
    ASDisplayModeWorkouts = 4,
    ASDisplayModePushes = 5,
};
inline constexpr int64_t kASDisplayModeCount = 6;
// The one filter the wrist device lists: all active friends.
inline constexpr int64_t kASDisplayFilterAllActive = 1;

// One day a friend sent; values in kilocalories, minutes, hours, counts
// and metres, fractions 1.0 at the goal.
class ASFriendActivitySnapshot : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS_NAMED(ASFriendActivitySnapshot, runtime::QFObject, "_VKFitnessFriendActivitySnapshot")
    struct Values {
        int64_t snapshotIndex = 0;
        double energyBurned = 0, energyBurnedGoal = 0;
        double briskMinutes = 0, briskMinutesGoal = 0;
        double activeHours = 0, activeHoursGoal = 0;
        double stepCount = 0, pushCount = 0, walkingAndRunningDistance = 0;
        int64_t wheelchairUse = 1;
        bool hasCarriedForwardGoals = false;
        bool empty = false;  // a day the friend sent nothing for
    };
    static std::shared_ptr<ASFriendActivitySnapshot> snapshotWithValues(const Values &values);
    const Values &values() const { return v_; }
    int64_t snapshotIndex() const { return v_.snapshotIndex; }
    double energyBurned() const { return v_.energyBurned; }
    double energyBurnedGoal() const { return v_.energyBurnedGoal; }
    double energyBurnedGoalPercentage() const { return fraction(v_.energyBurned, v_.energyBurnedGoal); }
    double briskMinutes() const { return v_.briskMinutes; }
    double briskMinutesGoal() const { return v_.briskMinutesGoal; }
    double briskMinutesGoalPercentage() const { return fraction(v_.briskMinutes, v_.briskMinutesGoal); }
    double activeHours() const { return v_.activeHours; }
    double activeHoursGoal() const { return v_.activeHoursGoal; }
    double activeHoursGoalPercentage() const { return fraction(v_.activeHours, v_.activeHoursGoal); }
    double stepCount() const { return v_.stepCount; }
    double pushCount() const { return v_.pushCount; }
    double walkingAndRunningDistance() const { return v_.walkingAndRunningDistance; }
    int64_t wheelchairUse() const { return v_.wheelchairUse; }
    bool hasCarriedForwardGoals() const { return v_.hasCarriedForwardGoals; }
    // The day as a summary; null for a day the friend sent nothing for.
    std::shared_ptr<health::VKActivitySummary> activitySummary() const;

  private:
    static double fraction(double value, double goal) { return goal > 0 ? value / goal : 0; }
    Values v_;
};

// A workout a friend sent.
class ASFriendWorkout : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ASFriendWorkout, runtime::QFObject)
    static std::shared_ptr<ASFriendWorkout> workoutWithRecord(const health::Workout &record);
    const health::Workout &record() const { return record_; }
    std::shared_ptr<health::VKWorkout> vkWorkoutFromFriendWorkout() const;

  private:
    health::Workout record_;
};

class ASContact : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ASContact, runtime::QFObject)
    explicit ASContact(std::string destination = {}) : destination_(std::move(destination)) {}
    // The address messages go to; nothing when the friend has none.
    std::optional<std::string> primaryDestinationForMessaging() const {
        return destination_.empty() ? std::nullopt : std::optional(destination_);
    }

  private:
    std::string destination_;
};

class ASFriend : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ASFriend, runtime::QFObject)
    struct Record {
        std::string uuid;
        std::string displayName;
        bool isMe = false;
        std::string address;      // empty: none
        double sharingSince = 0;  // seconds since the reference date; 0 unknown
    };
    using Workouts = std::map<int64_t, std::vector<std::shared_ptr<ASFriendWorkout>>>;
    static std::shared_ptr<ASFriend> friendWithRecord(Record record, std::vector<ASFriendActivitySnapshot::Values> days,
                                                      Workouts workouts);
    const std::string &UUID() const { return r_.uuid; }
    const std::string &displayName() const { return r_.displayName; }
    bool isMe() const { return r_.isMe; }
    std::shared_ptr<ASContact> contact() const { return std::make_shared<ASContact>(r_.address); }
    // Workouts by day index.
    const Workouts &friendWorkouts() const { return workouts_; }
    // The friend's workouts of the day, in the order the store keeps them.
    std::vector<std::shared_ptr<ASFriendWorkout>> workoutsForSnapshotIndex(int64_t index) const;
    // "Sharing since 3 Mar 2025"; nothing when the start is unknown.
    std::optional<std::string> as_simpleSharingDurationString() const;
    // The day with its goals carried forward (an empty day when none was sent).
    std::shared_ptr<ASFriendActivitySnapshot> snapshotWithGoalsCarriedForwardForSnapshotIndex(int64_t index) const;
    // Today, goals carried forward; the user's today is the health store's
    // summary of the day, never a day the phone sent.
    std::shared_ptr<ASFriendActivitySnapshot> currentSnapshot() const;
    std::string description() const override { return r_.displayName; }

  private:
    Record r_;
    std::vector<ASFriendActivitySnapshot::Values> days_;  // by index, oldest first
    Workouts workouts_;
};

class ASFriendListDisplayContext : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ASFriendListDisplayContext, runtime::QFObject)
    int64_t displayFilter() const { return filter_; }
    void setDisplayFilter(int64_t f) { filter_ = f; }
    int64_t displayMode() const { return mode_; }
    void setDisplayMode(int64_t m) { mode_ = m; }

  private:
    int64_t filter_ = 0, mode_ = 0;
};

// Texts and colours of one kind of screen.
class ASDisplayContext : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ASDisplayContext, runtime::QFObject)
    static std::shared_ptr<ASDisplayContext> displayContextWithName(const std::string &name);
    const std::string &name() const { return name_; }
    std::shared_ptr<ui::UIColor> titleColorForDisplayMode(int64_t mode) const;
    std::shared_ptr<ui::UIColor> keyColorForDisplayMode(int64_t mode) const;
    std::shared_ptr<ui::UIFont> nameFont() const;
    std::shared_ptr<ui::UIFont> valueFont() const;

  private:
    std::string name_;
};

// The sharing framework's default log handle.
const log::Handle &ASLogDefault();

// The mode's name on screen ("Move", "Steps", …); empty outside 0 to 5.
std::string ASDisplayModeToString(int64_t mode);

// One row of the list: a friend and the day it shows.
class ASFriendListRow : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ASFriendListRow, runtime::QFObject)
    ASFriendListRow() = default;
    ASFriendListRow(std::shared_ptr<ASFriend> f, std::shared_ptr<ASFriendActivitySnapshot> s)
        : friend_(std::move(f)), snapshot_(std::move(s)) {}
    std::shared_ptr<ASFriend> friendObject() const { return friend_; }
    std::shared_ptr<ASFriendActivitySnapshot> snapshot() const { return snapshot_; }

  private:
    std::shared_ptr<ASFriend> friend_;
    std::shared_ptr<ASFriendActivitySnapshot> snapshot_;
};

class ASFriendListSection : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ASFriendListSection, runtime::QFObject)
    explicit ASFriendListSection(std::vector<std::shared_ptr<ASFriendListRow>> rows = {}) : rows_(std::move(rows)) {}
    const std::vector<std::shared_ptr<ASFriendListRow>> &rows() const { return rows_; }

  private:
    std::vector<std::shared_ptr<ASFriendListRow>> rows_;
};

// The friend list in sections: the user first, then the friends sorted by
// the context's mode (largest first, then by name). Each call reads the
// store as it is.
class ASFriendListSectionManager : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ASFriendListSectionManager, runtime::QFObject)
    ~ASFriendListSectionManager() override;
    Id initWithModelAndWorkoutDataProvider(const Id &model, const Id &provider);
    Id model() const { return model_; }
    Id workoutDataProvider() const { return provider_; }
    // At least one friend other than the user.
    bool hasAnyFriendsSetup() const;
    std::vector<std::shared_ptr<ASFriendListSection>> sectionsForDisplayContext(
        const std::shared_ptr<ASFriendListDisplayContext> &context) const;
    // Calls the block once per mode valid for the filter, in display order,
    // before it returns.
    void enumerateValidDisplayModesForFilterUsingBlock(int64_t filter, const std::function<void(int64_t mode)> &block) const;
    std::shared_ptr<ASFriend> friendWithUUID(const std::string &uuid) const;
    // The addresses of all friends other than the user that have one;
    // nothing when there are none.
    std::optional<std::vector<std::string>> allActiveFriendsAsRecipients() const;

  private:
    Id model_, provider_;
    int storeToken_ = -1, healthToken_ = -1;
};

// Every friend in the store, the user first; none, with kErrorStore, when
// they cannot all be read.
std::vector<std::shared_ptr<ASFriend>> allFriends(Error *error = nullptr);

// The row texts: the day's values as the display context writes them.
using Text = std::shared_ptr<ui::QFAttributedString>;
using Summary = std::shared_ptr<health::VKActivitySummary>;
using Context = std::shared_ptr<ASDisplayContext>;
using Formatting = std::shared_ptr<fitness::VUZOFormattingManager>;
Text as_movePercentStringWithContext(const Summary &summary, const Context &context);
Text as_activeEnergyStringWithContextFormattingManager(const Summary &summary, const Context &context, const Formatting &f);
Text as_activeEnergyProgressStringWithContextFormattingManager(const Summary &summary, const Context &context,
                                                               const Formatting &f);
Text as_exerciseProgressStringWithContext(const Summary &summary, const Context &context);
Text as_exerciseDurationStringWithContext(const Summary &summary, const Context &context);
Text as_stepsStringWithContext(const Summary &summary, const Context &context);
Text as_distanceStringWithContextFormattingManager(const Summary &summary, const Context &context, const Formatting &f);
Text as_pushesStringWithContext(const Summary &summary, const Context &context);
Text ASWorkoutCountString(const std::vector<std::shared_ptr<ASFriendWorkout>> &workouts, const Context &context);
Text ASWorkoutCaloriesString(const std::vector<std::shared_ptr<ASFriendWorkout>> &workouts, const Context &context,
                             const Formatting &f);

// Opens the messages app with a new message to the recipients, through the
// shell; the addresses travel as values of the launch's annotation, never
// inside an address of their own. Addresses that are empty, too long or
// hold control characters are left out; with none left nothing opens.
void ASLaunchToMessagesWithRecipients(const std::vector<std::string> &recipients);

}  // namespace platform::activitysharing
