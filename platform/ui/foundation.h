#pragma once
// What the toolkit needs of the base library beside the runtime's
// value classes: index paths, the object notification centre (selector and
// closure observers on the process's in-process centre), run-loop timers
// with a target and selector, and URLs.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/notify/center.h"
#include "platform/archive/url_object.h"
#include "platform/runtime/runtime.h"

namespace platform::ui {

using runtime::Class;
using runtime::Id;
using runtime::QFObject;
using runtime::Sel;

// The object as a shared_ptr of its own class.
template <class T>
std::shared_ptr<T> selfOf(const T *object) {
    return std::static_pointer_cast<T>(const_cast<T *>(object)->shared_from_this());
}

// A new instance of cls given its initialiser by dynamic send, so a
// subclass's or a bundle's initialiser runs. Null when the class cannot
// make instances or the initialiser answers nothing.
template <class T = QFObject, class... A>
std::shared_ptr<T> make(Class *cls, Sel init, A &&...args) {
    if (!cls) return nullptr;
    Id object = cls->createInstance();
    if (!object) return nullptr;
    return runtime::cast<T>(runtime::send<Id>(object, init, std::forward<A>(args)...));
}

// The objects of a QFArray (none for anything else), and an array of objects.
std::vector<Id> objectsOf(const Id &array);
Id arrayOf(std::vector<Id> objects);

class QFIndexPath : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFIndexPath, QFObject)
    QFIndexPath() = default;
    QFIndexPath(int64_t section, int64_t row) : section_(section), row_(row) {}
    static std::shared_ptr<QFIndexPath> indexPathForRowInSection(int64_t row, int64_t section) {
        return std::make_shared<QFIndexPath>(section, row);
    }
    int64_t section() const { return section_; }
    int64_t row() const { return row_; }
    int64_t item() const { return row_; }
    std::string description() const override;
    bool isEqual(const QFObject &other) const override;

  private:
    int64_t section_ = 0, row_ = 0;
};

class QFNotification : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFNotification, QFObject)
    QFNotification() = default;
    QFNotification(std::string name, Id object, Id userInfo)
        : name_(std::move(name)), object_(std::move(object)), userInfo_(std::move(userInfo)) {}
    std::string name() const { return name_; }
    Id object() const { return object_; }
    Id userInfo() const { return userInfo_; }

  private:
    std::string name_;
    Id object_, userInfo_;
};

// The object-level face of the process's in-process notification centre.
// Selector observers are held weakly and dropped once gone; senders match
// by identity.
class QFNotificationCenter : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFNotificationCenter, QFObject)
    static std::shared_ptr<QFNotificationCenter> defaultCenter();

    // An empty name is any name; a null object is any sender. The
    // selector takes the QFNotification.
    void addObserverSelectorNameObject(const Id &observer, const std::string &selector, const std::string &name,
                                       const Id &object);
    void removeObserver(const Id &observer);
    // From an observer's destructor, where no Id of it can be had any more.
    void removeObserverOwner(const QFObject *observer);
    void removeObserverNameObject(const Id &observer, const std::string &name, const Id &object);
    void postNotificationNameObjectUserInfo(const std::string &name, const Id &object, const Id &userInfo);
    void postNotificationNameObject(const std::string &name, const Id &object) {
        postNotificationNameObjectUserInfo(name, object, nullptr);
    }
    // Closure form; the token removes it (removeObserver:).
    using Handler = std::function<void(const std::shared_ptr<QFNotification> &)>;
    Id addObserverForNameObjectQueueUsingBlock(const std::string &name, const Id &object,
                                               std::shared_ptr<dispatch::Queue> queue, Handler handler);

  private:
    struct Registration {
        notify::Center::Token token;
        const void *owner;
    };
};

// A run-loop timer that sends its selector to its target (or runs a
// closure). Scheduled timers are on the current thread's loop; the loop
// holds them until they are invalidated or, without repeats, fire.
class QFTimer : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFTimer, QFObject)
    static std::shared_ptr<QFTimer> timerWithTimeIntervalTargetSelectorUserInfoRepeats(
        double seconds, const Id &target, const std::string &selector, const Id &userInfo, bool repeats);
    static std::shared_ptr<QFTimer> scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
        double seconds, const Id &target, const std::string &selector, const Id &userInfo, bool repeats);
    static std::shared_ptr<QFTimer> scheduledTimerWithTimeIntervalRepeatsBlock(
        double seconds, bool repeats, std::function<void(const std::shared_ptr<QFTimer> &)> block);

    // On the main run loop (the mode is accepted for every mode).
    void addToMainRunLoopForMode(const std::string &mode);
    void _scheduleOn(dispatch::RunLoop &loop) { schedule(loop); }
    void invalidate();
    bool isValid() const;
    void fire();
    double timeInterval() const { return interval_; }
    Id userInfo() const { return userInfo_; }

  private:
    void schedule(dispatch::RunLoop &loop);
    double interval_ = 0;
    bool repeats_ = false;
    Id target_;  // strong, as a scheduled timer holds its target
    std::string selector_;
    Id userInfo_;
    std::function<void(const std::shared_ptr<QFTimer> &)> block_;
    std::shared_ptr<dispatch::RunLoopTimer> loopTimer_;
    bool valid_ = true;
};

// The run loops as objects: timers are added to them, and a caller may run
// one for a while (on the clock of the dispatch library).
class QFRunLoop : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFRunLoop, QFObject)
    static std::shared_ptr<QFRunLoop> mainRunLoop();
    static std::shared_ptr<QFRunLoop> currentRunLoop();
    // Every mode is the common one here.
    void addTimerForMode(const std::shared_ptr<QFTimer> &timer, const std::string &mode);
    // Runs until the date (a QFDate), or not at all when it has passed.
    void runUntilDate(const Id &date);
    dispatch::RunLoop &loop() const { return *loop_; }

  private:
    dispatch::RunLoop *loop_ = &dispatch::RunLoop::main();
};

// Calls its target's selector (with the link) on every display frame, 60
// a second on the main run loop's clock (the test clock's under a test
// clock), from being added until it is invalidated. It holds its target.
class CADisplayLink : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(CADisplayLink, QFObject)
    // Each frame sends the selector to the target, with the link as its
    // argument when the selector takes one.
    static std::shared_ptr<CADisplayLink> displayLinkWithTargetSelector(const Id &target, const std::string &selector);
    // The main run loop is the only one with frames; every mode is common.
    void addToRunLoopForMode(const Id &runLoop, const std::string &mode);
    void invalidate();
    bool isPaused() const { return paused_; }
    void setPaused(bool p) { paused_ = p; }
    // The frame's time, on the animation clock.
    double timestamp() const { return timestamp_; }

  private:
    Id target_;
    std::string selector_;
    std::shared_ptr<QFTimer> timer_;
    bool paused_ = false, valid_ = true;
    double timestamp_ = 0;
};

// Now, as a QFDate: the dispatch library's current date (the test clock's
// under a test clock). The runtime's QFDate class answers "date" with it.
Id currentDate();

// Seconds as a wait: the dispatch library's (centuries are held to a wait
// its clock can count).
using dispatch::waitOfSeconds;

// URLs are the archive runtime's (platform/archive/url_object.h).
using archive::QFURL;

// One "name=value" of a URL's query.
class QFURLQueryItem : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFURLQueryItem, QFObject)
    QFURLQueryItem() = default;
    QFURLQueryItem(std::string name, std::optional<std::string> value) : name_(std::move(name)), value_(std::move(value)) {}
    std::string name() const { return name_; }
    // Empty when the item has no "=" (hasValue tells the two apart).
    std::string value() const { return value_.value_or(""); }
    bool hasValue() const { return value_.has_value(); }
    std::string description() const override;

  private:
    std::string name_;
    std::optional<std::string> value_;
};

// A URL's parts, with its query split into items (percent escapes decoded,
// "+" left as it is); no base URL is applied.
class QFURLComponents : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFURLComponents, QFObject)
    static std::shared_ptr<QFURLComponents> componentsWithURLResolvingAgainstBaseURL(const Id &url, bool resolve);
    std::string scheme() const { return scheme_; }
    std::string host() const { return host_; }
    std::string path() const { return path_; }
    std::string query() const { return query_; }
    // The items in order; null when the URL has no query.
    Id queryItems() const;
    const std::vector<std::shared_ptr<QFURLQueryItem>> &queryItemList() const { return items_; }

  private:
    std::string scheme_, host_, path_, query_;
    bool hasQuery_ = false;
    std::vector<std::shared_ptr<QFURLQueryItem>> items_;
};

// What the user is doing in the app, offered to the system while current;
// one is current at a time.
class QFUserActivity : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFUserActivity, QFObject)
    Id initWithActivityType(const std::string &type);
    std::string activityType() const { return type_; }
    void becomeCurrent();
    // No longer the current one (if it was).
    void resignCurrent();
    void invalidate();
    bool isValid() const { return valid_; }
    static std::shared_ptr<QFUserActivity> currentUserActivity();

    // Its identifier, fixed at creation.
    const Value::Uuid &uuid() const { return uuid_; }
    // The activity service's look-ups among this process's activities that
    // were made (initWithActivityType:) or made current and are still valid:
    // by identifier (null when none has it), and the current one's
    // identifier (options: 0). Answers come on the global queue.
    static void fetchUserActivityWithUUID(const Value::Uuid &uuid,
                                          std::function<void(std::shared_ptr<QFUserActivity>)> completion);
    static void fetchCurrentUserActivityUUIDWithOptions(int64_t options,
                                                        std::function<void(std::optional<Value::Uuid>)> completion);

    // Options of the activity service: offered to the paired device, and
    // the team identifier its type is matched under (empty: the app's own).
    bool isForPairedDevice() const { return pairedDevice_; }
    void setForPairedDevice(bool on) { pairedDevice_ = on; }
    const std::string &teamIdentifierOverride() const { return teamOverride_; }
    void setTeamIdentifierOverride(std::string team) { teamOverride_ = std::move(team); }
    int64_t suggestedActionType() const { return suggestedActionType_; }
    void setSuggestedActionType(int64_t t) { suggestedActionType_ = t; }
    const Value &userInfo() const { return userInfo_; }
    void setUserInfo(Value info) { userInfo_ = std::move(info); }
    // Only http and https addresses are kept; false (and none kept) else.
    bool setWebpageURL(const std::string &url);
    const std::string &webpageURL() const { return webpageURL_; }

  private:
    void enlist();
    std::string type_;
    Value::Uuid uuid_ = Value::Uuid::random();
    bool valid_ = true;
    bool pairedDevice_ = false;
    std::string teamOverride_;
    int64_t suggestedActionType_ = 0;
    Value userInfo_;
    std::string webpageURL_;
};

enum QFNumberFormatterStyle : int64_t {
    QFNumberFormatterNoStyle = 0,
    QFNumberFormatterDecimalStyle = 1,
};

// Numbers as text in the current locale (its language from LC_ALL,
// LC_NUMERIC or LANG): grouping and decimal separators, or plain digits.
class QFNumberFormatter : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFNumberFormatter, QFObject)
    static std::string localizedStringFromNumberNumberStyle(const Id &number, int64_t style);
    int64_t numberStyle() const { return style_; }
    void setNumberStyle(int64_t s) { style_ = s; }
    int64_t maximumFractionDigits() const { return maxFraction_; }
    void setMaximumFractionDigits(int64_t d) { maxFraction_ = d; }
    std::string stringFromNumber(const Id &number) const;
    // Null for text that is not a number in this style.
    Id numberFromString(const std::string &text) const;
    // The current locale's separators.
    static std::string groupingSeparator();
    static std::string decimalSeparator();

  private:
    int64_t style_ = QFNumberFormatterNoStyle;
    int64_t maxFraction_ = 3;
};

// Mass-formatter units.
inline constexpr int64_t QFMassFormatterUnitGram = 11;
inline constexpr int64_t QFMassFormatterUnitKilogram = 14;
inline constexpr int64_t QFMassFormatterUnitPound = 1538;
inline constexpr int64_t QFMassFormatterUnitStone = 1539;

// Masses in the current locale's units; for a person's mass, the unit the
// locale weighs people in (pounds in the US, stones in the UK, else kg).
class QFMassFormatter : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFMassFormatter, QFObject)
    bool isForPersonMassUse() const { return person_; }
    void setForPersonMassUse(bool p) { person_ = p; }
    // The unit's short name ("lb", "st", "kg", "g"), and the unit in *used.
    std::string unitStringFromKilogramsUsedUnit(double kilograms, int64_t *used) const;

  private:
    bool person_ = false;
};

}  // namespace platform::ui
