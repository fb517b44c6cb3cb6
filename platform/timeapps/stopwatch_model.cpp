/*
 * Mirrors the stopwatch record held by the time-app service and hands out display ticks. Commands
 * and re-reads go out as request dictionaries, replies pass through recordOf(), and adopt() swaps
 * the record in and posts at most one notification about the difference. The getters work from
 * that local record and, while it is running, the platform clock. The tick source is separate: it
 * keeps two subscriber maps, each with one main run-loop timer that exists only while its map has
 * entries.
 */
#include "platform/timeapps/stopwatch_model.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/clock/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/timeapps/link.h"
#include "platform/ui/foundation.h"

namespace platform::timeapps {

namespace {

const log::Handle &modelLog() {
    static const log::Handle handle("com.ovrin.tikotimeapps", "Horalink");
    return handle;
}

std::shared_ptr<TKSStopwatchModel> &sharedModel() {
    static auto *model = new std::shared_ptr<TKSStopwatchModel>();
    return *model;
}

std::shared_ptr<TKSStopwatchTimer> &sharedTimer() {
    static auto *timer = new std::shared_ptr<TKSStopwatchTimer>();
    return *timer;
}

// The record a reply carries, or nothing (logged) for a refusal or no answer.
std::optional<StopwatchRecord> recordOf(const Value &reply, const char *what) {
    if (ipc::isErrorEvent(reply)) {
        modelLog().error("The time-app service does not answer %s: %s", what, ipc::errorDescription(reply));
        return std::nullopt;
    }
    if (const Value *e = reply.get("Error")) {
        modelLog().error("The time-app service refused %s: %s", what, e->stringValue());
        return std::nullopt;
    }
    const Value *sw = reply.get("Stopwatch");
    auto record = sw ? StopwatchRecord::fromValue(*sw) : std::nullopt;
    if (!record) modelLog().error("The time-app service answered %s with no stopwatch", what);
    return record;
}

// Posts at once when already on the main thread, before a command called there returns; from
// another thread the post is queued. The lambda owns the model and a copy of the name, since it
// may outlive the call.
void postOnMain(const std::shared_ptr<TKSStopwatchModel> &model, const char *name) {
    auto post = [model, n = std::string(name)] {
        ui::QFNotificationCenter::defaultCenter()->postNotificationNameObject(n, model);
    };
    if (dispatch::RunLoop::main().isCurrent()) post();
    else dispatch::Queue::main()->async(post);
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(TKSStopwatchModel) {
    c.classMethod<&TKSStopwatchModel::sharedStopwatchModel>("sharedStopwatchModel");
    c.classMethod<&TKSStopwatchModel::timeAdjustedForDigitalDisplay>("timeAdjustedForDigitalDisplay:");
    c.property<&TKSStopwatchModel::state>("state");
    c.method<&TKSStopwatchModel::start>("start");
    c.method<&TKSStopwatchModel::stop>("stop");
    c.method<&TKSStopwatchModel::lap>("lap");
    c.method<&TKSStopwatchModel::reset>("reset");
    c.method<&TKSStopwatchModel::pptTestPrep>("pptTestPrep");
    c.property<&TKSStopwatchModel::lapsCount>("lapsCount");
    c.property<&TKSStopwatchModel::laps>("laps");
    c.property<&TKSStopwatchModel::minLapTime>("minLapTime");
    c.property<&TKSStopwatchModel::maxLapTime>("maxLapTime");
    c.property<&TKSStopwatchModel::avgLapTime>("avgLapTime");
    c.property<&TKSStopwatchModel::currentTime>("currentTime");
    c.property<&TKSStopwatchModel::currentLapTime>("currentLapTime");
    c.property<&TKSStopwatchModel::adjustedDigitalTime>("adjustedDigitalTime");
}

std::shared_ptr<TKSStopwatchModel> TKSStopwatchModel::sharedStopwatchModel() {
    auto &model = sharedModel();
    if (model) return model;
    model = std::make_shared<TKSStopwatchModel>();
    // Following changes before the first read: a change announced while the
    // read's answer is on its way is read again, not missed until the next.
    if (!servedInProcess()) {
        // The callback holds the model weakly, so after _resetShared() a late change does not
        // prolong the old model's life.
        std::weak_ptr<TKSStopwatchModel> weak = model;
        notify::registerDispatch(kStopwatchChangedNotification, &model->changeToken_, dispatch::Queue::main(),
                                 [weak](int) {
                                     if (auto m = weak.lock()) m->_refresh();
                                 });
    }
    // The first read sets the record without adopt(), so creating the model posts nothing. If the
    // read fails, the model keeps a default record until a later reply is adopted.
    if (auto record = recordOf(requestService(Value(Value::Dictionary{{"Operation", Value("Stopwatch")},
                                                                      {"Command", Value("get")}})),
                               "a read"))
        model->record_ = *record;
    return model;
}

void TKSStopwatchModel::_resetShared() {
    auto &model = sharedModel();
    if (model && model->changeToken_ >= 0) notify::cancel(model->changeToken_);
    model.reset();
}

Id TKSStopwatchModel::laps() const {
    std::vector<Id> out;
    out.reserve(record_.laps.size());
    for (double lap : record_.laps) out.push_back(std::make_shared<runtime::QFNumber>(lap));
    return std::make_shared<runtime::QFArray>(std::move(out));
}

// Covers finished laps only; the lap under way is not in the list. Zero stands for no laps, as an
// empty range has no element to dereference.
double TKSStopwatchModel::minLapTime() const {
    return record_.laps.empty() ? 0 : *std::min_element(record_.laps.begin(), record_.laps.end());
}

double TKSStopwatchModel::maxLapTime() const {
    return record_.laps.empty() ? 0 : *std::max_element(record_.laps.begin(), record_.laps.end());
}

double TKSStopwatchModel::avgLapTime() const {
    if (record_.laps.empty()) return 0;
    // The 0.0 start keeps the sum in double; an integer 0 would truncate at every addition, making
    // laps of 1.5 and 2.5 sum to 3.
    return std::accumulate(record_.laps.begin(), record_.laps.end(), 0.0) / static_cast<double>(record_.laps.size());
}

double TKSStopwatchModel::currentTime() const {
    if (record_.state != kStopwatchRunning) return record_.banked;
    return record_.currentTime(clock::absoluteTime());
}

double TKSStopwatchModel::currentLapTime() const {
    if (record_.state != kStopwatchRunning) return record_.banked - record_.lapStart;
    return record_.currentLapTime(clock::absoluteTime());
}

double TKSStopwatchModel::timeAdjustedForDigitalDisplay(double time) {
    if (!std::isfinite(time) || time <= 0) return 0;
    // Floors to hundredths: 1.239 becomes 1.23. The small addend covers binary rounding: 0.29 *
    // 100 comes out just under 29 and would otherwise show as 0.28.
    return std::floor(time * 100.0 + 1e-7) / 100.0;
}

double TKSStopwatchModel::adjustedDigitalTime() const {
    double t = currentTime();
    return record_.state == kStopwatchRunning ? timeAdjustedForDigitalDisplay(t) : t;
}

void TKSStopwatchModel::start() { command("start"); }
void TKSStopwatchModel::stop() { command("stop"); }
void TKSStopwatchModel::lap() { command("lap"); }
void TKSStopwatchModel::reset() { command("reset"); }

void TKSStopwatchModel::pptTestPrep() {
    auto record = recordOf(requestService(Value(Value::Dictionary{{"Operation", Value("Stopwatch")},
                                                                  {"Command", Value("pptTestPrep")}})),
                           "pptTestPrep");
    if (record) adopt(*record, true);
}

// The reply's record is adopted directly, so the model is up to date when the call returns,
// without waiting for the change notification. On a refusal or no answer the old record stays and
// nothing is posted.
void TKSStopwatchModel::command(const char *name) {
    if (auto record = recordOf(requestService(Value(Value::Dictionary{{"Operation", Value("Stopwatch")},
                                                                      {"Command", Value(name)}})),
                               name))
        adopt(*record, false);
}

// After a command from this process the change notification may bring the same record a second
// time; adopt() finds it equal and stays silent.
void TKSStopwatchModel::_refresh() {
    if (auto record = recordOf(requestService(Value(Value::Dictionary{{"Operation", Value("Stopwatch")},
                                                                      {"Command", Value("get")}})),
                               "a read"))
        adopt(*record, false);
}

void TKSStopwatchModel::adopt(const StopwatchRecord &fresh, bool prepared) {
    StopwatchRecord old = record_;
    // The record is replaced before any post, so an observer that reads the model sees the new
    // values.
    record_ = fresh;
    auto self = ui::selfOf(this);
    if (prepared) return postOnMain(self, TKSStopwatchModelPreparedForPPT);
    if (old == fresh) return;
    bool sameLaps = old.laps == fresh.laps;
    // True only when the new list is the old one plus a lap at the end: {5} to {5, 7} qualifies,
    // {5} to {6, 7} does not. The size test comes first and keeps std::equal within both lists.
    bool oneMoreLap = fresh.laps.size() == old.laps.size() + 1 &&
                      std::equal(old.laps.begin(), old.laps.end(), fresh.laps.begin());
    if (old.state == fresh.state && oneMoreLap) return postOnMain(self, TKSStopwatchModelLapAddedNotification);
    // Starting and stopping leave the laps alone and a reset empties them, so all three count as
    // plain state changes.
    if (old.state != fresh.state && (sameLaps || fresh.laps.empty()))
        return postOnMain(self, TKSStopwatchModelStateChangedNotification);
    // Anything else, such as two laps added between reads or a lap together with a stop, tells
    // observers to read the whole model again.
    postOnMain(self, TKSStopwatchModelReloadNotification);
}

// ---- ticks ----

PLATFORM_RUNTIME_REGISTER(TKSStopwatchTimer) {
    c.classMethod<&TKSStopwatchTimer::sharedStopwatchTimer>("sharedStopwatchTimer");
    c.method<&TKSStopwatchTimer::startUpdatesWithHandler>("startUpdatesWithHandler:");
    c.method<&TKSStopwatchTimer::startDigitalTimeUpdatesWithHandler>("startDigitalTimeUpdatesWithHandler:");
    c.method<&TKSStopwatchTimer::stopUpdatesForToken>("stopUpdatesForToken:");
}

namespace {

// A main run-loop timer held as an object.
class TickTimer : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TickTimer, QFObject)
    std::shared_ptr<dispatch::RunLoopTimer> timer;
};

}  // namespace

PLATFORM_RUNTIME_REGISTER(TickTimer) {}

std::shared_ptr<TKSStopwatchTimer> TKSStopwatchTimer::sharedStopwatchTimer() {
    auto &timer = sharedTimer();
    if (!timer) timer = std::make_shared<TKSStopwatchTimer>();
    return timer;
}

void TKSStopwatchTimer::_resetShared() { sharedTimer().reset(); }

Id TKSStopwatchTimer::startUpdatesWithHandler(Handler handler) {
    return subscribe(hands_, handsTimer_, kTickRate, std::move(handler));
}

Id TKSStopwatchTimer::startDigitalTimeUpdatesWithHandler(Handler handler) {
    return subscribe(digital_, digitalTimer_, kDigitalTickRate, std::move(handler));
}

Id TKSStopwatchTimer::subscribe(std::map<int64_t, Handler> &into, Id &timer, double rate, Handler handler) {
    // Both maps draw from one counter, so a token is unique across them and stopUpdatesForToken()
    // can erase it from both without knowing which it came from.
    int64_t token = nextToken_++;
    into[token] = std::move(handler);
    if (!timer) {
        auto holder = std::make_shared<TickTimer>();
        // The object owns the timer through its Id field, so a strong capture here would make a
        // cycle. The raw map pointer is to a member of the same object and is used only once the
        // lock has succeeded.
        std::weak_ptr<TKSStopwatchTimer> weak = ui::selfOf(this);
        auto *map = &into;
        auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
        holder->timer = dispatch::RunLoop::main().addTimer(period, period, [weak, map] {
            if (auto self = weak.lock()) self->fire(*map);
        });
        timer = holder;
    }
    return std::make_shared<runtime::QFNumber>(token);
}

void TKSStopwatchTimer::fire(std::map<int64_t, Handler> &from) {
    // A handler may end its own or another subscription.
    std::vector<int64_t> tokens;
    // Tokens are copied first because erasing from the map while walking it could invalidate the
    // iterator. A subscription added during a tick is first called at the next one.
    for (auto &[token, handler] : from) tokens.push_back(token);
    for (int64_t token : tokens) {
        auto it = from.find(token);
        if (it == from.end()) continue;
        // The copy keeps the function alive if the handler erases its own entry while running.
        Handler h = it->second;
        if (h) h();
    }
}

void TKSStopwatchTimer::stopUpdatesForToken(const Id &token) {
    auto number = runtime::cast<runtime::QFNumber>(token);
    if (!number) return;
    int64_t t = number->integerValue();
    hands_.erase(t);
    digital_.erase(t);
    // The timer goes with its last subscriber; the next subscribe() finds the field empty and
    // starts a new one.
    if (hands_.empty()) handsTimer_.reset();
    if (digital_.empty()) digitalTimer_.reset();
}

}  // namespace platform::timeapps
