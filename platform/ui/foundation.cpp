/*
 * Wraps the process's notification centre, run loops, URL parts, user activities and number text
 * as runtime objects reachable by selector. Observers and posts go through notify::Center, and a
 * marker on posts made here tells toObject which payloads it may cast. A QFTimer drives one loop
 * timer, and CADisplayLink runs on a repeating QFTimer; once scheduled, both are kept alive by
 * their own handlers. User activities share a current slot and an identifier map under one mutex.
 * The number formatter writes and reads text with the same separators, looked up at each call.
 */
#include "platform/ui/foundation.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/base/format.h"
#include "platform/dispatch/clock.h"
#include "platform/locale/locale.h"

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;

std::vector<Id> objectsOf(const Id &array) {
    // Anything that is not an array gives an empty list, so callers can loop over the result
    // without a check of their own.
    if (auto a = runtime::cast<runtime::QFArray>(array)) return a->objects();
    return {};
}

Id arrayOf(std::vector<Id> objects) { return std::make_shared<runtime::QFArray>(std::move(objects)); }

PLATFORM_RUNTIME_REGISTER(QFIndexPath) {
    c.classMethod<&QFIndexPath::indexPathForRowInSection>("indexPathForRow:inSection:");
    c.property<&QFIndexPath::section>("section");
    c.property<&QFIndexPath::row>("row");
    c.property<&QFIndexPath::item>("item");
}

std::string QFIndexPath::description() const { return platform::format("[%lld, %lld]", (long long)section_, (long long)row_); }

bool QFIndexPath::isEqual(const QFObject &other) const {
    // Paths compare by section and row, so two made separately for the same item are equal;
    // another class of object never is.
    auto *o = dynamic_cast<const QFIndexPath *>(&other);
    return o && o->section_ == section_ && o->row_ == row_;
}

PLATFORM_RUNTIME_REGISTER(QFNotification) {
    c.property<&QFNotification::name>("name");
    c.property<&QFNotification::object>("object");
    c.property<&QFNotification::userInfo>("userInfo");
}

PLATFORM_RUNTIME_REGISTER(QFNotificationCenter) {
    c.classMethod<&QFNotificationCenter::defaultCenter>("defaultCenter");
    c.method<&QFNotificationCenter::addObserverSelectorNameObject>("addObserver:selector:name:object:");
    c.method<&QFNotificationCenter::removeObserver>("removeObserver:");
    c.method<&QFNotificationCenter::removeObserverNameObject>("removeObserver:name:object:");
    c.method<&QFNotificationCenter::postNotificationNameObjectUserInfo>("postNotificationName:object:userInfo:");
    c.method<&QFNotificationCenter::postNotificationNameObject>("postNotificationName:object:");
}

namespace {

// The closure observers' tokens, as objects the caller removes.
class QFObserverToken : public QFObject {
  public:
    // The token has no state of its own. Its address is what matters: it is the owner under which
    // the centre files a closure.
    PLATFORM_RUNTIME_CLASS(QFObserverToken, QFObject)
};

// Posts made here carry objects of the runtime; a post made by other code
// through the same centre carries something else, which is not read.
constexpr const char *kObjectPostMarker = "com.ovrin.ui.objectPost";

std::shared_ptr<QFNotification> toObject(const notify::Notification &n) {
    Id object, userInfo;
    // The marker is tested before the casts because static_pointer_cast checks nothing at run
    // time. A post without it is still delivered, with its name but with a null object and user
    // info.
    if (n.userInfo.get(kObjectPostMarker)) {
        object = std::static_pointer_cast<QFObject>(n.object);
        userInfo = std::static_pointer_cast<QFObject>(n.objectUserInfo);
    }
    return std::make_shared<QFNotification>(n.name, std::move(object), std::move(userInfo));
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(QFObserverToken) {}

std::shared_ptr<QFNotificationCenter> QFNotificationCenter::defaultCenter() {
    // The pointer is allocated and never freed, so the centre can still be used while other
    // statics are being destroyed at exit.
    static auto *center = new std::shared_ptr<QFNotificationCenter>(std::make_shared<QFNotificationCenter>());
    return *center;
}

void QFNotificationCenter::addObserverSelectorNameObject(const Id &observer, const std::string &selector,
                                                         const std::string &name, const Id &object) {
    if (!observer || selector.empty()) return;
    Sel sel = runtime::selector(selector);
    // The handler keeps a weak pointer, so observing does not keep the observer alive. It is
    // locked for each post, which holds the observer for the length of the call, and a post after
    // its end sends nothing.
    std::weak_ptr<QFObject> weak = observer;
    // An empty name is handed to the centre as no name at all, not as an empty string to match.
    std::optional<std::string> n;
    if (!name.empty()) n = name;
    // The observer's address, passed last, is the owner key. removeObserver passes the same
    // address, so one call there covers all the observer's registrations.
    notify::Center::defaultCenter().addObserver(
        n, object.get(), nullptr,
        [weak, sel](const notify::Notification &note) {
            if (Id o = weak.lock()) send<void(Id)>(o, sel, Id(toObject(note)));
        },
        observer.get());
}

void QFNotificationCenter::removeObserver(const Id &observer) {
    if (observer) notify::Center::defaultCenter().removeObservers(observer.get());
}

// Takes a plain pointer, so it can also serve a destructor, where no shared pointer to the object
// can be had any more.
void QFNotificationCenter::removeObserverOwner(const QFObject *observer) {
    if (observer) notify::Center::defaultCenter().removeObservers(observer);
}

void QFNotificationCenter::removeObserverNameObject(const Id &observer, const std::string &, const Id &) {
    // Observers are kept per owner; removing by name removes the owner's all.
    removeObserver(observer);
}

void QFNotificationCenter::postNotificationNameObjectUserInfo(const std::string &name, const Id &object,
                                                              const Id &userInfo) {
    notify::Notification n;
    n.name = name;
    n.object = object;
    n.objectUserInfo = userInfo;
    // toObject looks for this key; without it the object and user info set above would reach
    // observers as null.
    n.userInfo = Value::Dictionary{{kObjectPostMarker, Value(true)}};
    notify::Center::defaultCenter().post(std::move(n));
}

Id QFNotificationCenter::addObserverForNameObjectQueueUsingBlock(const std::string &name, const Id &object,
                                                                 std::shared_ptr<dispatch::Queue> queue,
                                                                 Handler handler) {
    // The new token is the owner of this one registration, so handing it to removeObserver ends
    // that closure and no other. The closure holds a copy of the handler, and with it whatever the
    // handler has captured.
    auto token = std::make_shared<QFObserverToken>();
    std::optional<std::string> n;
    if (!name.empty()) n = name;
    notify::Center::defaultCenter().addObserver(
        n, object.get(), std::move(queue),
        [handler](const notify::Notification &note) { handler(toObject(note)); }, token.get());
    return token;
}

// ---- timers ----

PLATFORM_RUNTIME_REGISTER(QFTimer) {
    c.classMethod<&QFTimer::timerWithTimeIntervalTargetSelectorUserInfoRepeats>(
        "timerWithTimeInterval:target:selector:userInfo:repeats:");
    c.classMethod<&QFTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats>(
        "scheduledTimerWithTimeInterval:target:selector:userInfo:repeats:");
    c.method<&QFTimer::invalidate>("invalidate");
    c.method<&QFTimer::fire>("fire");
    c.property<&QFTimer::isValid>("valid", "isValid");
    c.property<&QFTimer::timeInterval>("timeInterval");
    c.property<&QFTimer::userInfo>("userInfo");
}

std::shared_ptr<QFTimer> QFTimer::timerWithTimeIntervalTargetSelectorUserInfoRepeats(
    double seconds, const Id &target, const std::string &selector, const Id &userInfo, bool repeats) {
    auto t = std::make_shared<QFTimer>();
    // Written so that a number that is not a number fails the test as well: 0, -1 and NaN all
    // become 0.0001, while 0.5 is kept.
    t->interval_ = !(seconds >= 0.0001) ? 0.0001 : seconds;
    t->target_ = target;
    t->selector_ = selector;
    t->userInfo_ = userInfo;
    t->repeats_ = repeats;
    return t;
}

std::shared_ptr<QFTimer> QFTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
    double seconds, const Id &target, const std::string &selector, const Id &userInfo, bool repeats) {
    auto t = timerWithTimeIntervalTargetSelectorUserInfoRepeats(seconds, target, selector, userInfo, repeats);
    // The timer goes on the loop of the calling thread, so that is where its target is called.
    t->schedule(dispatch::RunLoop::current());
    return t;
}

std::shared_ptr<QFTimer> QFTimer::scheduledTimerWithTimeIntervalRepeatsBlock(
    double seconds, bool repeats, std::function<void(const std::shared_ptr<QFTimer> &)> block) {
    auto t = timerWithTimeIntervalTargetSelectorUserInfoRepeats(seconds, nullptr, "", nullptr, repeats);
    // The block must be in place before the timer is scheduled. fire() looks for a block first, so
    // the null target and empty selector passed above are never used.
    t->block_ = std::move(block);
    t->schedule(dispatch::RunLoop::current());
    return t;
}

// The mode is not looked at; the timer goes on the main loop whichever thread calls.
void QFTimer::addToMainRunLoopForMode(const std::string &) { schedule(dispatch::RunLoop::main()); }

void QFTimer::schedule(dispatch::RunLoop &loop) {
    // A timer sits on one loop at most: a second call changes nothing while loopTimer_ is set, and
    // an invalidated timer cannot be scheduled again.
    if (!valid_ || loopTimer_) return;
    const auto interval = waitOfSeconds(interval_);
    std::optional<std::chrono::nanoseconds> repeat;
    // With no repeat interval the loop timer is a single shot.
    if (repeats_) repeat = interval;
    // The loop's handler holds the timer, as the loop holds a scheduled timer.
    auto self = selfOf(this);
    // This closes a ring from the timer to the loop timer to the handler and back. It keeps the
    // timer alive with no other owner, until invalidate() or a single shot's fire() clears
    // loopTimer_.
    loopTimer_ = loop.addTimer(interval, repeat, [self] { self->fire(); });
}

void QFTimer::fire() {
    if (!valid_) return;
    auto self = selfOf(this);
    // A single shot is marked invalid before its callback, so a nested fire() returns at once and
    // isValid() already answers false there. Stopping the loop timer matters when fire() is called
    // by hand early: the planned shot must not follow.
    if (!repeats_) {
        valid_ = false;
        if (loopTimer_) loopTimer_->invalidate();
    }
    // Held for the call: a block or target that invalidates the timer as it
    // answers must not be let go of while it still runs.
    if (block_) {
        auto block = block_;
        block(self);
    } else if (target_) {
        Id target = target_;
        send<void(Id)>(target, runtime::selector(selector_), Id(self));
    }
    // A single shot lets go of its target and block once they have run. userInfo_ is left in place
    // and can still be read afterwards.
    if (!repeats_) {
        target_ = nullptr;
        block_ = nullptr;
        // The fired loop timer still holds its handler, which holds us.
        loopTimer_ = nullptr;
    }
}

// Until this call a repeating timer holds its target strongly, so an owner that is also the target
// has to call it to be released. It may come from inside the callback, since fire() works on
// copies, and a second call finds nothing left to do.
void QFTimer::invalidate() {
    valid_ = false;
    if (loopTimer_) loopTimer_->invalidate();
    loopTimer_ = nullptr;
    target_ = nullptr;
    block_ = nullptr;
}

bool QFTimer::isValid() const { return valid_; }

// ---- display links ----

PLATFORM_RUNTIME_REGISTER(CADisplayLink) {
    c.classMethod<&CADisplayLink::displayLinkWithTargetSelector>("displayLinkWithTarget:selector:");
    c.method<&CADisplayLink::addToRunLoopForMode>("addToRunLoop:forMode:");
    c.method<&CADisplayLink::invalidate>("invalidate");
    c.property<&CADisplayLink::isPaused, &CADisplayLink::setPaused>("paused", "isPaused");
    c.property<&CADisplayLink::timestamp>("timestamp");
}

// The link does nothing until addToRunLoopForMode gives it a timer.
std::shared_ptr<CADisplayLink> CADisplayLink::displayLinkWithTargetSelector(const Id &target,
                                                                             const std::string &selector) {
    auto link = std::make_shared<CADisplayLink>();
    link->target_ = target;
    link->selector_ = selector;
    return link;
}

void CADisplayLink::addToRunLoopForMode(const Id &, const std::string &) {
    // Adding the link twice keeps the first timer, so the target is not called at double rate.
    if (!valid_ || timer_) return;
    // The timer holds the link until it is invalidated.
    auto self = std::static_pointer_cast<CADisplayLink>(shared_from_this());
    timer_ = QFTimer::scheduledTimerWithTimeIntervalRepeatsBlock(1.0 / 60, true, [self](const std::shared_ptr<QFTimer> &) {
        // Pausing leaves the timer running and drops its ticks, so timestamp_ stays at the time of
        // the last tick that was sent.
        if (!self->valid_ || self->paused_ || !self->target_) return;
        // The time is in seconds of the monotonic clock, which does not follow changes to the
        // system date; use it for differences, not as a date. It is set before the send so that
        // the target reads this tick's time.
        self->timestamp_ = std::chrono::duration<double>(dispatch::monotonicNow().time_since_epoch()).count();
        // The copy keeps the target alive through the send even if it invalidates the link, which
        // clears target_.
        Id target = self->target_;
        // A selector without an argument is sent as it is, the others get the link.
        if (self->selector_.find(':') == std::string::npos) send<void()>(target, runtime::selector(self->selector_));
        else send<void(Id)>(target, runtime::selector(self->selector_), Id(self));
    });
}

void CADisplayLink::invalidate() {
    valid_ = false;
    // The timer's block holds the link and the link holds the timer. Giving up the timer and
    // invalidating it, which drops the block, takes that ring apart. With valid_ false the link
    // cannot be added again.
    if (auto timer = std::move(timer_)) timer->invalidate();
    target_ = nullptr;
}

// ---- run loops and dates ----

PLATFORM_RUNTIME_REGISTER(QFRunLoop) {
    c.classMethod<&QFRunLoop::mainRunLoop>("mainRunLoop");
    c.classMethod<&QFRunLoop::currentRunLoop>("currentRunLoop");
    c.method<&QFRunLoop::addTimerForMode>("addTimer:forMode:");
    c.method<&QFRunLoop::runUntilDate>("runUntilDate:");
}

std::shared_ptr<QFRunLoop> QFRunLoop::mainRunLoop() {
    static auto *l = new std::shared_ptr<QFRunLoop>(std::make_shared<QFRunLoop>());
    return *l;
}

std::shared_ptr<QFRunLoop> QFRunLoop::currentRunLoop() {
    // On the main thread this is the very object mainRunLoop() gives, so the two compare equal by
    // pointer.
    if (dispatch::RunLoop::main().isCurrent()) return mainRunLoop();
    // Each other thread keeps one wrapper of its own, made on first use and bound to that thread's
    // loop.
    thread_local std::shared_ptr<QFRunLoop> mine;
    if (!mine) {
        mine = std::make_shared<QFRunLoop>();
        mine->loop_ = &dispatch::RunLoop::current();
    }
    return mine;
}

void QFRunLoop::addTimerForMode(const std::shared_ptr<QFTimer> &timer, const std::string &) {
    // The timer lands on the loop this object wraps, not on the caller's; the mode has no effect.
    if (timer) timer->_scheduleOn(*loop_);
}

void QFRunLoop::runUntilDate(const Id &date) {
    auto d = runtime::cast<runtime::QFDate>(date);
    if (!d) return;
    double seconds = d->timeIntervalSinceReferenceDate() - dispatch::currentDateSinceReferenceDate();
    // A date that has passed returns without running the loop at all, and so does a difference
    // that is not a number. A date two seconds ahead runs the loop for two seconds.
    if (!(seconds > 0)) return;
    loop_->runFor(waitOfSeconds(seconds));
}

// Reads the same clock runUntilDate measures against, so a date made from this one gives the wait
// that was meant.
Id currentDate() { return std::make_shared<runtime::QFDate>(dispatch::currentDateSinceReferenceDate()); }

namespace {
Id dateNow() { return currentDate(); }
// A named function, not a lambda: clang 14 (the fuzz build) crashes on the
// method template inside a lambda that initialises a namespace constant.
bool installDateNow() {
    // Replaces the class method behind "date", so code that asks QFDate for the present by
    // selector gets the dispatch clock too.
    runtime::replaceMethod(runtime::QFDate::runtimeClass(), "date"_sel, runtime::Implementation::ofClassMethod<&dateNow>());
    return true;
}
// The constant exists for its initialiser, which does the replacement during static
// initialisation; nothing reads the value.
[[maybe_unused]] const bool kDateNowInstalled = installDateNow();
}  // namespace

// ---- URL components ----

namespace {

// Gives -1 for a character that is no hex digit, which percentDecoded tests for before it combines
// two digits.
int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// A malformed escape stays as it was written.
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the percent sign. "%41b%4" gives "Ab%4": 4 and 1 make 65, the
        // letter A, and the last escape is too short and is copied. A plus sign is copied too, not
        // turned into a space.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexDigit(text[i + 1]), lo = hexDigit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(QFURLQueryItem) {
    c.property<&QFURLQueryItem::name>("name");
    c.property<&QFURLQueryItem::value>("value");
}

// An item without a value prints as its name alone, one with an empty value keeps the equals sign.
// Both parts are printed decoded, so the text need not be a valid query.
std::string QFURLQueryItem::description() const { return value_ ? name_ + "=" + *value_ : name_; }

PLATFORM_RUNTIME_REGISTER(QFURLComponents) {
    c.classMethod<&QFURLComponents::componentsWithURLResolvingAgainstBaseURL>("componentsWithURL:resolvingAgainstBaseURL:");
    c.property<&QFURLComponents::scheme>("scheme");
    c.property<&QFURLComponents::host>("host");
    c.property<&QFURLComponents::path>("path");
    c.property<&QFURLComponents::query>("query");
    c.property<&QFURLComponents::queryItems>("queryItems");
}

std::shared_ptr<QFURLComponents> QFURLComponents::componentsWithURLResolvingAgainstBaseURL(const Id &url, bool) {
    auto u = runtime::cast<QFURL>(url);
    // Null for anything that is not a QFURL. The second argument has no effect on the result.
    if (!u) return nullptr;
    auto c = std::make_shared<QFURLComponents>();
    c->scheme_ = u->scheme();
    c->host_ = u->host();
    c->path_ = u->path();
    c->query_ = u->query();
    // Kept apart from query_, since an empty string there could not tell a URL ending in a
    // question mark from one without a query. queryItems() answers the first with an array and the
    // second with null.
    c->hasQuery_ = u->absoluteString().find('?') != std::string::npos;
    std::string_view q = c->query_;
    size_t start = 0;
    // The test allows start to equal the size, so an empty piece still counts as an item: "a=1&&b"
    // gives a, an item with an empty name, and b, and "a=1&" ends with an empty one.
    while (c->hasQuery_ && start <= q.size()) {
        size_t end = q.find('&', start);
        std::string_view item = q.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Pieces are split at the first equals sign and decoded only afterwards, so an escaped "&"
        // or "=" stays inside its name or value. "k=a=b" gives the name k and the value "a=b".
        size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            c->items_.push_back(std::make_shared<QFURLQueryItem>(percentDecoded(item), std::nullopt));
        else
            c->items_.push_back(std::make_shared<QFURLQueryItem>(percentDecoded(item.substr(0, eq)),
                                                                  percentDecoded(item.substr(eq + 1))));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return c;
}

Id QFURLComponents::queryItems() const {
    if (!hasQuery_) return nullptr;
    std::vector<Id> out(items_.begin(), items_.end());
    return arrayOf(std::move(out));
}

// ---- user activities ----

namespace {
// This mutex guards both the current activity and the map below. Like them it is never freed, so
// late calls at exit still find it.
std::mutex &activityMutex() {
    static auto *m = new std::mutex;
    return *m;
}
std::weak_ptr<QFUserActivity> &currentActivity() {
    static auto *a = new std::weak_ptr<QFUserActivity>;
    return *a;
}
// Activities by identifier; an entry goes with its activity.
std::map<Value::Uuid, std::weak_ptr<QFUserActivity>> &activities() {
    static auto *a = new std::map<Value::Uuid, std::weak_ptr<QFUserActivity>>;
    return *a;
}
}  // namespace

// The caller must hold activityMutex(): the mutex is not recursive, so it cannot be taken again
// here. The map holds weak pointers, so entries of activities that have ended are swept out on
// each call before this one is written under its identifier.
void QFUserActivity::enlist() {
    auto &all = activities();
    for (auto it = all.begin(); it != all.end();) it = it->second.expired() ? all.erase(it) : std::next(it);
    all[uuid_] = std::static_pointer_cast<QFUserActivity>(shared_from_this());
}

void QFUserActivity::fetchUserActivityWithUUID(const Value::Uuid &uuid,
                                               std::function<void(std::shared_ptr<QFUserActivity>)> completion) {
    std::shared_ptr<QFUserActivity> found;
    {
        std::lock_guard lock(activityMutex());
        auto it = activities().find(uuid);
        if (it != activities().end()) found = it->second.lock();
        // An activity that is no longer valid counts as not found. The strong pointer taken under
        // the lock keeps a found one alive until the completion has had it.
        if (found && !found->valid_) found.reset();
    }
    // The completion runs later on a global queue, outside the lock, so it may call back into this
    // class. It is called with null when nothing was found.
    if (completion) dispatch::Queue::global()->async([completion, found] { completion(found); });
}

void QFUserActivity::fetchCurrentUserActivityUUIDWithOptions(
    int64_t, std::function<void(std::optional<Value::Uuid>)> completion) {
    std::optional<Value::Uuid> uuid;
    // currentUserActivity() takes the lock itself, so it must not be held here. Without a current
    // activity the completion gets an empty optional.
    if (auto current = currentUserActivity()) uuid = current->uuid();
    if (completion) dispatch::Queue::global()->async([completion, uuid] { completion(uuid); });
}

PLATFORM_RUNTIME_REGISTER(QFUserActivity) {
    c.method<&QFUserActivity::initWithActivityType>("initWithActivityType:");
    c.property<&QFUserActivity::activityType>("activityType");
    c.method<&QFUserActivity::becomeCurrent>("becomeCurrent");
    c.method<&QFUserActivity::resignCurrent>("resignCurrent");
    c.method<&QFUserActivity::invalidate>("invalidate");
    c.property<&QFUserActivity::isValid>("valid", "isValid");
}

Id QFUserActivity::initWithActivityType(const std::string &type) {
    type_ = type;
    std::lock_guard lock(activityMutex());
    enlist();
    return shared_from_this();
}

void QFUserActivity::becomeCurrent() {
    if (!valid_) return;
    std::lock_guard lock(activityMutex());
    // Entering it again makes sure that the current activity can also be found by its identifier.
    enlist();
    currentActivity() = std::static_pointer_cast<QFUserActivity>(shared_from_this());
}

void QFUserActivity::resignCurrent() {
    std::lock_guard lock(activityMutex());
    // Only the activity that is current clears the slot; one that resigns after another has taken
    // over leaves the newer one in place.
    if (currentActivity().lock().get() == this) currentActivity().reset();
}

void QFUserActivity::invalidate() {
    std::lock_guard lock(activityMutex());
    // From here on becomeCurrent() does nothing. The slot and the map entry go under the same
    // lock, so no lookup sees the activity half removed.
    valid_ = false;
    if (currentActivity().lock().get() == this) currentActivity().reset();
    activities().erase(uuid_);
}

bool QFUserActivity::setWebpageURL(const std::string &url) {
    // Cleared first, so a refused URL leaves none set instead of the earlier one.
    webpageURL_.clear();
    auto lower = [](std::string t) {
        for (char &c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    // Eight characters are enough for the longer of the two prefixes. The scheme is matched in any
    // case, and the size tests refuse a scheme with nothing after it. The URL is stored as it was
    // given, not in lower case.
    const std::string head = lower(url.substr(0, 8));
    if ((head.rfind("http://", 0) != 0 || url.size() <= 7) && (head.rfind("https://", 0) != 0 || url.size() <= 8))
        return false;
    webpageURL_ = url;
    return true;
}

std::shared_ptr<QFUserActivity> QFUserActivity::currentUserActivity() {
    std::lock_guard lock(activityMutex());
    return currentActivity().lock();
}

// ---- number formatting ----

namespace {

std::string localeLanguage() {
    // The first of these variables that is set and not empty decides, even if its language is not
    // in the table. "de_DE.UTF-8" is cut at the underscore to "de".
    for (const char *name : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        const char *v = std::getenv(name);
        if (!v || !*v) continue;
        std::string lang(v);
        return lang.substr(0, lang.find_first_of("_.@-"));
    }
    return "en";
}

// Separators are strings, not single characters, because the no-break spaces in the table take
// more than one byte in UTF-8. Code that reads them has to step by their length.
struct Separators {
    const char *grouping, *decimal;
};

Separators separators() {
    static const std::pair<const char *, Separators> table[] = {
        {"de", {".", ","}}, {"es", {".", ","}}, {"it", {".", ","}}, {"nl", {".", ","}}, {"pt", {".", ","}},
        {"da", {".", ","}}, {"tr", {".", ","}}, {"id", {".", ","}}, {"fr", {"\u202F", ","}},
        {"ru", {"\u00A0", ","}}, {"sv", {"\u00A0", ","}}, {"pl", {"\u00A0", ","}}, {"cs", {"\u00A0", ","}},
        {"fi", {"\u00A0", ","}}, {"nb", {"\u00A0", ","}},
    };
    std::string lang = localeLanguage();
    for (const auto &[code, seps] : table)
        if (lang == code) return seps;
    // A language the table does not list, such as "C" or "en", is written with a comma between
    // groups and a point.
    return {",", "."};
}

std::string grouped(const std::string &digits, const std::string &separator) {
    std::string out;
    size_t n = digits.size();
    for (size_t i = 0; i < n; ++i) {
        // A separator goes where a multiple of three digits is left: in "1234567" before the 2 and
        // the 5, giving "1,234,567". The text must be digits alone, as a sign would be counted as
        // one; stringFromNumber adds the sign outside.
        if (i > 0 && (n - i) % 3 == 0) out += separator;
        out += digits[i];
    }
    return out;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(QFNumberFormatter) {
    c.classMethod<&QFNumberFormatter::localizedStringFromNumberNumberStyle>("localizedStringFromNumber:numberStyle:");
    c.property<&QFNumberFormatter::numberStyle, &QFNumberFormatter::setNumberStyle>("numberStyle");
    c.property<&QFNumberFormatter::maximumFractionDigits, &QFNumberFormatter::setMaximumFractionDigits>(
        "maximumFractionDigits");
    c.method<&QFNumberFormatter::stringFromNumber>("stringFromNumber:");
    c.method<&QFNumberFormatter::numberFromString>("numberFromString:");
}

std::string QFNumberFormatter::groupingSeparator() { return separators().grouping; }
std::string QFNumberFormatter::decimalSeparator() { return separators().decimal; }

std::string QFNumberFormatter::localizedStringFromNumberNumberStyle(const Id &number, int64_t style) {
    // This formatter lives on the stack with no shared owner, so stringFromNumber must not come to
    // use shared_from_this().
    QFNumberFormatter f;
    f.setNumberStyle(style);
    return f.stringFromNumber(number);
}

std::string QFNumberFormatter::stringFromNumber(const Id &number) const {
    auto n = runtime::cast<runtime::QFNumber>(number);
    if (!n) return "";
    double v = n->doubleValue();
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+∞" : "-∞";
    // Only the decimal style shows a fraction, of nine digits at most; other styles round to a
    // whole number.
    int64_t digits = style_ == QFNumberFormatterDecimalStyle ? std::clamp<int64_t>(maxFraction_, 0, 9) : 0;
    bool negative = v < 0;
    double scale = std::pow(10.0, static_cast<double>(digits));
    // A number too large to scale has no fraction left to round.
    const double magnitude = std::fabs(v);
    // Rounding comes before the split so that a carry reaches the whole part: with two digits
    // 0.999 becomes 1 and prints "1", and 1234.5678 becomes 1234.57, split into 1234 and "57".
    // Halves round away from zero.
    double rounded = std::isfinite(magnitude * scale) ? std::round(magnitude * scale) / scale : magnitude;
    double whole = std::floor(rounded);
    // Printed from the double, since a large value would not fit an integer type.
    std::string wholeText = platform::format("%.0f", whole);
    std::string fraction;
    if (digits > 0) {
        std::string all = platform::format("%.*f", static_cast<int>(digits), rounded - whole);
        size_t dot = all.find('.');
        fraction = dot == std::string::npos ? "" : all.substr(dot + 1);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    }
    Separators seps = separators();
    // The sign depends on the rounded value, so -0.001 at two digits prints "0" and not "-0".
    std::string out = negative && rounded > 0 ? "-" : "";
    out += style_ == QFNumberFormatterDecimalStyle ? grouped(wholeText, seps.grouping) : wholeText;
    if (!fraction.empty()) out += std::string(seps.decimal) + fraction;
    return out;
}

Id QFNumberFormatter::numberFromString(const std::string &text) const {
    Separators seps = separators();
    std::string plain;
    size_t i = 0;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) plain += text[i++];
    bool digits = false, fraction = false;
    // The text is rewritten into plain with a point for the decimal separator, the form strtoll
    // and strtod read here. Grouping separators are skipped in the decimal style alone, after a
    // first digit and before the fraction. Any other character, a space included, makes the whole
    // result null.
    while (i < text.size()) {
        if (std::isdigit(static_cast<unsigned char>(text[i]))) {
            plain += text[i++];
            digits = true;
        } else if (style_ == QFNumberFormatterDecimalStyle && !fraction &&
                   text.compare(i, std::strlen(seps.grouping), seps.grouping) == 0 && digits) {
            i += std::strlen(seps.grouping);
        } else if (!fraction && text.compare(i, std::strlen(seps.decimal), seps.decimal) == 0) {
            plain += '.';
            i += std::strlen(seps.decimal);
            fraction = true;
        } else {
            return nullptr;
        }
    }
    // A lone sign, a lone decimal separator and an empty text all end here.
    if (!digits) return nullptr;
    if (!fraction) {
        // strtoll reports overflow through errno and does not clear it on success, so it is reset
        // first. Whole numbers that fit stay exact integers; 9223372036854775808 is one too large
        // and falls through to the double below.
        errno = 0;
        long long v = std::strtoll(plain.c_str(), nullptr, 10);
        if (errno == 0) return std::make_shared<runtime::QFNumber>(int64_t(v));
    }
    return std::make_shared<runtime::QFNumber>(std::strtod(plain.c_str(), nullptr));
}

PLATFORM_RUNTIME_REGISTER(QFMassFormatter) {
    c.property<&QFMassFormatter::isForPersonMassUse, &QFMassFormatter::setForPersonMassUse>("forPersonMassUse",
                                                                                        "isForPersonMassUse");
}

std::string QFMassFormatter::unitStringFromKilogramsUsedUnit(double kilograms, int64_t *used) const {
    int64_t unit = QFMassFormatterUnitKilogram;
    // For a person's mass the locale alone picks the unit, whatever the weight. Otherwise the size
    // decides: 0.5 and -0.5 give grams, 1 gives kilograms, and a value that is not finite stays
    // with kilograms.
    if (person_) {
        std::string preferred = locale::personMassUnit(locale::currentLocaleIdentifier());
        if (preferred == "pound") unit = QFMassFormatterUnitPound;
        if (preferred == "stone") unit = QFMassFormatterUnitStone;
    } else if (std::isfinite(kilograms) && std::fabs(kilograms) < 1) {
        unit = QFMassFormatterUnitGram;
    }
    // The caller may pass null if it wants just the text. The mass itself is not converted here.
    if (used) *used = unit;
    switch (unit) {
        case QFMassFormatterUnitPound: return "lb";
        case QFMassFormatterUnitStone: return "st";
        case QFMassFormatterUnitGram: return "g";
        default: return "kg";
    }
}

}  // namespace platform::ui
