#include "platform/ui/foundation.h"

#include <mutex>

#include "platform/dispatch/clock.h"

#include "platform/base/format.h"

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;

std::vector<Id> objectsOf(const Id &array) {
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
    PLATFORM_RUNTIME_CLASS(QFObserverToken, QFObject)
};

// Posts made here carry objects of the runtime; a post made by other code
// through the same centre carries something else, which is not read.
constexpr const char *kObjectPostMarker = "com.ovrin.ui.objectPost";

std::shared_ptr<QFNotification> toObject(const notify::Notification &n) {
    Id object, userInfo;
    if (n.userInfo.get(kObjectPostMarker)) {
        object = std::static_pointer_cast<QFObject>(n.object);
        userInfo = std::static_pointer_cast<QFObject>(n.objectUserInfo);
    }
    return std::make_shared<QFNotification>(n.name, std::move(object), std::move(userInfo));
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(QFObserverToken) {}

std::shared_ptr<QFNotificationCenter> QFNotificationCenter::defaultCenter() {
    static auto *center = new std::shared_ptr<QFNotificationCenter>(std::make_shared<QFNotificationCenter>());
    return *center;
}

void QFNotificationCenter::addObserverSelectorNameObject(const Id &observer, const std::string &selector,
                                                         const std::string &name, const Id &object) {
    if (!observer || selector.empty()) return;
    Sel sel = runtime::selector(selector);
    std::weak_ptr<QFObject> weak = observer;
    std::optional<std::string> n;
    if (!name.empty()) n = name;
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
    n.userInfo = Value::Dictionary{{kObjectPostMarker, Value(true)}};
    notify::Center::defaultCenter().post(std::move(n));
}

Id QFNotificationCenter::addObserverForNameObjectQueueUsingBlock(const std::string &name, const Id &object,
                                                                 std::shared_ptr<dispatch::Queue> queue,
                                                                 Handler handler) {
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
    t->interval_ = seconds < 0.0001 ? 0.0001 : seconds;
    t->target_ = target;
    t->selector_ = selector;
    t->userInfo_ = userInfo;
    t->repeats_ = repeats;
    return t;
}

std::shared_ptr<QFTimer> QFTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
    double seconds, const Id &target, const std::string &selector, const Id &userInfo, bool repeats) {
    auto t = timerWithTimeIntervalTargetSelectorUserInfoRepeats(seconds, target, selector, userInfo, repeats);
    t->schedule(dispatch::RunLoop::current());
    return t;
}

std::shared_ptr<QFTimer> QFTimer::scheduledTimerWithTimeIntervalRepeatsBlock(
    double seconds, bool repeats, std::function<void(const std::shared_ptr<QFTimer> &)> block) {
    auto t = timerWithTimeIntervalTargetSelectorUserInfoRepeats(seconds, nullptr, "", nullptr, repeats);
    t->block_ = std::move(block);
    t->schedule(dispatch::RunLoop::current());
    return t;
}

void QFTimer::addToMainRunLoopForMode(const std::string &) { schedule(dispatch::RunLoop::main()); }

void QFTimer::schedule(dispatch::RunLoop &loop) {
    if (!valid_ || loopTimer_) return;
    auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(interval_));
    std::optional<std::chrono::nanoseconds> repeat;
    if (repeats_) repeat = interval;
    // The loop's handler holds the timer, as the loop holds a scheduled timer.
    auto self = selfOf(this);
    loopTimer_ = loop.addTimer(interval, repeat, [self] { self->fire(); });
}

void QFTimer::fire() {
    if (!valid_) return;
    auto self = selfOf(this);
    if (!repeats_) {
        valid_ = false;
        if (loopTimer_) loopTimer_->invalidate();
    }
    if (block_) block_(self);
    else if (target_) send<void(Id)>(target_, runtime::selector(selector_), Id(self));
    if (!repeats_) {
        target_ = nullptr;
        block_ = nullptr;
        // The fired loop timer still holds its handler, which holds us.
        loopTimer_ = nullptr;
    }
}

void QFTimer::invalidate() {
    valid_ = false;
    if (loopTimer_) loopTimer_->invalidate();
    loopTimer_ = nullptr;
    target_ = nullptr;
    block_ = nullptr;
}

bool QFTimer::isValid() const { return valid_; }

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
    if (dispatch::RunLoop::main().isCurrent()) return mainRunLoop();
    thread_local std::shared_ptr<QFRunLoop> mine;
    if (!mine) {
        mine = std::make_shared<QFRunLoop>();
        mine->loop_ = &dispatch::RunLoop::current();
    }
    return mine;
}

void QFRunLoop::addTimerForMode(const std::shared_ptr<QFTimer> &timer, const std::string &) {
    if (timer) timer->_scheduleOn(*loop_);
}

void QFRunLoop::runUntilDate(const Id &date) {
    auto d = runtime::cast<runtime::QFDate>(date);
    if (!d) return;
    double seconds = d->timeIntervalSinceReferenceDate() - dispatch::currentDateSinceReferenceDate();
    if (seconds <= 0) return;
    loop_->runFor(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

Id currentDate() { return std::make_shared<runtime::QFDate>(dispatch::currentDateSinceReferenceDate()); }

namespace {
Id dateNow() { return currentDate(); }
[[maybe_unused]] const bool kDateNowInstalled = [] {
    runtime::replaceMethod(runtime::QFDate::runtimeClass(), "date"_sel, runtime::Implementation::ofClassMethod<&dateNow>());
    return true;
}();
}  // namespace

// ---- URLs ----

PLATFORM_RUNTIME_REGISTER(QFURL) {
    c.classMethod<&QFURL::URLWithString>("URLWithString:");
    c.property<&QFURL::absoluteString>("absoluteString");
    c.property<&QFURL::scheme>("scheme");
    c.property<&QFURL::host>("host");
    c.property<&QFURL::path>("path");
    c.property<&QFURL::query>("query");
}

std::shared_ptr<QFURL> QFURL::URLWithString(const std::string &text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return nullptr;
    for (size_t i = 0; i < colon; ++i) {
        char ch = text[i];
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.')) return nullptr;
    }
    auto url = std::make_shared<QFURL>();
    url->text_ = text;
    url->scheme_ = text.substr(0, colon);
    std::string rest = text.substr(colon + 1);
    size_t q = rest.find('?');
    if (q != std::string::npos) {
        url->query_ = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (rest.rfind("//", 0) == 0) {
        rest = rest.substr(2);
        size_t slash = rest.find('/');
        url->host_ = rest.substr(0, slash);
        url->path_ = slash == std::string::npos ? "" : rest.substr(slash);
    } else {
        url->path_ = rest;
    }
    return url;
}

bool QFURL::isEqual(const QFObject &other) const {
    auto *o = dynamic_cast<const QFURL *>(&other);
    return o && o->text_ == text_;
}

}  // namespace platform::ui
