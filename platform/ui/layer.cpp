/*
 * Holds the state of layers and their animations: it applies geometry and transforms, times each
 * finite animation to its end, and keeps a record of every one added. View changes made inside an
 * animation block go through recordViewAnimation to addAnimationForKey, which writes the record
 * and arms a timer on the main queue; the timer leads to finishAnimation, and CAAnimation::stop
 * then tells the delegate and the block's completion. Blocks, transactions and the enabled switch
 * belong to the calling thread, while the records are shared by all threads under one mutex. A
 * change to a layer's speed, offset or begin time bumps its timing generation, which makes timers
 * already armed do nothing.
 */
#include "platform/ui/layer.h"

#include <optional>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "platform/base/format.h"
#include "platform/base/parse_number.h"
#include "platform/dispatch/queue.h"

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;

// ---- animations ----

PLATFORM_RUNTIME_REGISTER(CAAnimation) {
    // Each name is bound to the same getter and setter that C++ callers use, so access by name
    // keeps the same rules as a direct call.
    c.classMethod<&CAAnimation::animation>("animation");
    c.property<&CAAnimation::keyPath, &CAAnimation::setKeyPath>("keyPath");
    c.property<&CAAnimation::duration, &CAAnimation::setDuration>("duration");
    c.property<&CAAnimation::beginTime, &CAAnimation::setBeginTime>("beginTime");
    c.property<&CAAnimation::repeatCount, &CAAnimation::setRepeatCount>("repeatCount");
    c.property<&CAAnimation::autoreverses, &CAAnimation::setAutoreverses>("autoreverses");
    c.property<&CAAnimation::timingFunction, &CAAnimation::setTimingFunction>("timingFunction");
    c.property<&CAAnimation::isRemovedOnCompletion, &CAAnimation::setRemovedOnCompletion>("removedOnCompletion",
                                                                                       "isRemovedOnCompletion");
    c.property<&CAAnimation::delegate, &CAAnimation::setDelegate>("delegate");
    c.property<&CAAnimation::fillMode, &CAAnimation::setFillMode>("fillMode");
}

// The named curve and the four control points are set together: the points go with the custom
// curve name stored here.
void CAAnimation::setTimingFunctionWithControlPoints(float c1x, float c1y, float c2x, float c2y) {
    timing_ = kCAMediaTimingFunctionCustom;
    controlPoints_ = {c1x, c1y, c2x, c2y};
}

std::shared_ptr<CAAnimation> CAAnimation::animation() { return std::make_shared<CAAnimation>(); }

// Half of the largest float also counts as endless, so a caller may pass either infinity or the
// greatest finite value.
bool CAAnimation::repeatsForever() const {
    return std::isinf(repeatCount_) || repeatCount_ >= std::numeric_limits<float>::max() / 2;
}

// Seconds from adding to the end, the delay included. A repeat count of 0 or less plays once, and
// autoreversing doubles each round: delay 0.5, duration 2, 3 repeats with autoreverse give 0.5 + 2
// * 3 * 2 = 12.5.
double CAAnimation::totalTime() const {
    double repeats = repeatCount_ > 0 ? repeatCount_ : 1;
    return beginTime_ + duration_ * repeats * (autoreverses_ ? 2 : 1);
}

// Ends the animation once, whichever comes first of its timer, a removal or the layer's
// destruction. The delegate hears of it before the stop handlers do.
void CAAnimation::stop(bool finished) {
    if (stopped_) return;
    // Set before anything is called, so a delegate or handler that leads back here finds the
    // animation already stopped and nobody is told twice.
    stopped_ = true;
    // Moved out first, so a handler that touches the animation's list does not disturb the loop
    // below.
    auto handlers = std::move(stopHandlers_);
    stopHandlers_.clear();
    // Keeps the animation alive through the calls, since any of them may drop the last other
    // reference to it.
    auto self = selfOf(this);
    // Held for the call: a delegate may clear itself from the animation as it is told.
    if (Id delegate = delegate_) send<void(Id, bool)>(delegate, "animationDidStop:finished:"_sel, Id(self), finished);
    for (auto &h : handlers) h(finished);
}

PLATFORM_RUNTIME_REGISTER(CABasicAnimation) {
    c.classMethod<&CABasicAnimation::animationWithKeyPath>("animationWithKeyPath:");
    c.property<&CABasicAnimation::fromValue, &CABasicAnimation::setFromValue>("fromValue");
    c.property<&CABasicAnimation::toValue, &CABasicAnimation::setToValue>("toValue");
    c.property<&CABasicAnimation::valueFunction, &CABasicAnimation::setValueFunction>("valueFunction");
}

PLATFORM_RUNTIME_REGISTER(CASpringAnimation) {
    c.classMethod<&CASpringAnimation::animationWithKeyPath>("animationWithKeyPath:");
    c.property<&CASpringAnimation::mass, &CASpringAnimation::setMass>("mass");
    c.property<&CASpringAnimation::stiffness, &CASpringAnimation::setStiffness>("stiffness");
    c.property<&CASpringAnimation::damping, &CASpringAnimation::setDamping>("damping");
    c.property<&CASpringAnimation::initialVelocity, &CASpringAnimation::setInitialVelocity>("initialVelocity");
}

// Only the key path is set; duration, values and spring settings stay at their defaults until the
// caller sets them.
std::shared_ptr<CASpringAnimation> CASpringAnimation::animationWithKeyPath(const std::string &keyPath) {
    auto a = std::make_shared<CASpringAnimation>();
    a->setKeyPath(keyPath);
    return a;
}

std::shared_ptr<CABasicAnimation> CABasicAnimation::animationWithKeyPath(const std::string &keyPath) {
    auto a = std::make_shared<CABasicAnimation>();
    a->setKeyPath(keyPath);
    return a;
}

PLATFORM_RUNTIME_REGISTER(CAKeyframeAnimation) {
    c.classMethod<&CAKeyframeAnimation::animationWithKeyPath>("animationWithKeyPath:");
    c.property<&CAKeyframeAnimation::values, &CAKeyframeAnimation::setValues>("values");
    c.property<&CAKeyframeAnimation::calculationMode, &CAKeyframeAnimation::setCalculationMode>("calculationMode");
}

std::shared_ptr<CAKeyframeAnimation> CAKeyframeAnimation::animationWithKeyPath(const std::string &keyPath) {
    auto a = std::make_shared<CAKeyframeAnimation>();
    a->setKeyPath(keyPath);
    return a;
}

// The view layer's pass (view.h), which layer.h cannot include.
void scheduleLayoutPass();

namespace {
// How many begins on this thread still wait for their commit.
thread_local int transactionDepth = 0;
// One flag for the whole nest of transactions, not one for each level: set in an inner
// transaction, it holds until the outermost commit.
thread_local bool actionsDisabled = false;
// The main thread's commit handlers, waiting for the next layout pass.
std::vector<std::function<void()>> &commitHandlers() {
    static std::vector<std::function<void()>> handlers;
    return handlers;
}
}  // namespace

PLATFORM_RUNTIME_REGISTER(CATransaction) {
    c.classMethod<&CATransaction::begin>("begin");
    c.classMethod<&CATransaction::commit>("commit");
    c.classMethod<&CATransaction::setDisableActions>("setDisableActions:");
    c.classMethod<&CATransaction::disableActions>("disableActions");
}

void CATransaction::begin() { ++transactionDepth; }
void CATransaction::commit() {
    // A commit without a begin is ignored, so the depth never falls below 0. Only the commit that
    // brings it to 0 turns actions back on.
    if (transactionDepth > 0 && --transactionDepth == 0) actionsDisabled = false;
}
void CATransaction::setDisableActions(bool disable) { actionsDisabled = disable; }
bool CATransaction::disableActions() { return actionsDisabled; }

// The phase is not used. The handler hops to the main queue before it is stored, so the handler
// list is touched there even when the caller is on another thread, and a layout pass is then asked
// for to run it.
void CATransaction::addCommitHandlerForPhase(std::function<void()> handler, int64_t) {
    if (!handler) return;
    dispatch::Queue::main()->async([handler = std::move(handler)]() mutable {
        commitHandlers().push_back(std::move(handler));
        scheduleLayoutPass();
    });
}

void CATransaction::_runCommitHandlers() {
    // A handler that adds another waits for the pass after this one.
    auto handlers = std::move(commitHandlers());
    commitHandlers().clear();
    for (auto &h : handlers) h();
}

// ---- records ----

namespace {

// The three lists always have the same length, and one index, an animation's place, names the same
// entry in each. The mutex also guards recordPlaces_ and recordsGeneration_ of the animations,
// which point back into these lists.
struct Records {
    std::mutex mutex;
    std::vector<AnimationRecord> list;
    std::vector<std::weak_ptr<CAAnimation>> animations;  // parallel to list
    // The from and to values not yet described, parallel to list: an
    // animation costs their text only when the records are read.
    std::vector<std::optional<std::pair<Id, Id>>> undescribed;
    // Counts clearings, so an animation's places from before one are known stale.
    uint64_t generation = 1;
    // The size at which settled records next make room.
    size_t settleAt = kRecordsKept;
    // A process animates for as long as it runs: past this many records the
    // settled ones (finished, removed, or of an animation gone) are let go.
    static constexpr size_t kRecordsKept = 4096;
};
Records &records() {
    // Never freed, so a layer destroyed while the process exits can still settle its records.
    static Records *r = new Records;
    return *r;
}

// Under the records' lock. Only records of running animations stay, each
// animation told its new places; they are held in `live` for the caller to
// let go of after the lock.
void dropSettledRecords(Records &r, std::vector<std::shared_ptr<CAAnimation>> &live) {
    // Bumped before the copying, so an animation whose records are dropped is left with an old
    // generation, and later state changes for it are ignored instead of hitting another
    // animation's record.
    ++r.generation;
    std::vector<AnimationRecord> list;
    std::vector<std::weak_ptr<CAAnimation>> animations;
    std::vector<std::optional<std::pair<Id, Id>>> undescribed;
    for (size_t i = 0; i < r.list.size(); ++i) {
        if (r.list[i].state != AnimationRecord::Running) continue;
        auto a = r.animations[i].lock();
        if (!a) continue;
        // True at an animation's first surviving record only. Its old places are cleared once, and
        // any further records of the same animation add to the new list.
        if (a->recordsGeneration_ != r.generation) {
            a->recordPlaces_.clear();
            a->recordsGeneration_ = r.generation;
        }
        // The place in the new list, not the old one: with record 0 finished and records 1 and 2
        // running, these become places 0 and 1.
        a->recordPlaces_.push_back(list.size());
        list.push_back(std::move(r.list[i]));
        animations.push_back(r.animations[i]);
        undescribed.push_back(std::move(r.undescribed[i]));
        live.push_back(std::move(a));
    }
    r.list = std::move(list);
    r.animations = std::move(animations);
    // With 100 running records the next look comes at 4096; with 5000 it comes at 10000.
    r.undescribed = std::move(undescribed);
    // As many running ones again before the next look, so a screen of many
    // running animations does not look at them all at each new one.
    r.settleAt = std::max(Records::kRecordsKept, 2 * r.list.size());
}

// Appends one entry to all three lists and notes its place in the animation, dropping settled
// records first if the limit is reached. The place returned holds only until the next dropping or
// clearing.
size_t addRecord(AnimationRecord record, const std::shared_ptr<CAAnimation> &a,
                 std::optional<std::pair<Id, Id>> values) {
    std::vector<std::shared_ptr<CAAnimation>> live;  // let go of after the lock
    std::lock_guard lock(records().mutex);
    if (records().list.size() >= records().settleAt) dropSettledRecords(records(), live);
    records().list.push_back(std::move(record));
    records().animations.push_back(a);
    records().undescribed.push_back(std::move(values));
    const size_t place = records().list.size() - 1;
    if (a) {
        // Places from before a clearing or dropping are forgotten here, as they would now name
        // other records. An animation added more than once keeps one place for each adding.
        if (a->recordsGeneration_ != records().generation) {
            a->recordPlaces_.clear();
            a->recordsGeneration_ = records().generation;
        }
        a->recordPlaces_.push_back(place);
    }
    return place;
}

// Marks all of an animation's records as held or moving; movingAnimationCount leaves the held ones
// out.
void setRecordHeld(const CAAnimation *a, bool held) {
    std::lock_guard lock(records().mutex);
    auto &r = records();
    // The animation's places are from before the last clearing or dropping and no longer name its
    // records.
    if (a->recordsGeneration_ != r.generation) return;
    for (size_t i : a->recordPlaces_)
        if (i < r.list.size()) r.list[i].held = held;
}

// Only a running record changes state, so the first outcome stays: an animation that finished and
// is taken off its layer later is still recorded as finished.
void setRecordState(const CAAnimation *a, AnimationRecord::State state) {
    std::lock_guard lock(records().mutex);
    auto &r = records();
    if (a->recordsGeneration_ != r.generation) return;
    for (size_t i : a->recordPlaces_)
        if (i < r.list.size() && r.list[i].state == AnimationRecord::Running) r.list[i].state = state;
}

}  // namespace

// Returns a copy, so the caller reads it without the lock. Values are turned into text at the
// first reading and then released; this happens with the lock held, so an object's description
// must not call back into the records.
std::vector<AnimationRecord> animationRecords() {
    std::lock_guard lock(records().mutex);
    auto &r = records();
    for (size_t i = 0; i < r.list.size(); ++i)
        if (auto &values = r.undescribed[i]) {
            r.list[i].from = describeValue(values->first);
            r.list[i].to = describeValue(values->second);
            values.reset();
        }
    return r.list;
}

// Animations still running are not stopped. They play on without a record, because the new
// generation makes their old places stale.
void clearAnimationRecords() {
    std::lock_guard lock(records().mutex);
    records().list.clear();
    records().animations.clear();
    records().undescribed.clear();
    ++records().generation;
    records().settleAt = Records::kRecordsKept;
}

namespace {
size_t countRunning(bool heldToo) {
    std::lock_guard lock(records().mutex);
    size_t n = 0;
    for (size_t i = 0; i < records().list.size(); ++i) {
        const AnimationRecord &r = records().list[i];
        // One that repeats forever never settles; it does not hold the screen back.
        if (std::isinf(r.repeatCount) || r.repeatCount > 1e30f) continue;
        // An animation on a layer whose speed is 0 or less is held: it is still running but does
        // not move.
        if (r.held && !heldToo) continue;
        // A record may outlive its animation without being settled, so one whose animation is gone
        // is not counted even if it still says running.
        if (r.state == AnimationRecord::Running && !records().animations[i].expired()) ++n;
    }
    return n;
}
}  // namespace

// Counts held animations too, but not endless ones.
size_t runningAnimationCount() { return countRunning(true); }

// Counts only those that advance: neither held by a paused layer nor endless.
size_t movingAnimationCount() { return countRunning(false); }

// Picks the text by the kind of value: numbers first, then colours, then boxed geometry. A rect,
// point, size or transform gets a short form, such as "100x50" for a size; anything else falls
// through to the object's own description.
std::string describeValue(const Id &value) {
    if (!value) return "nil";
    if (auto n = runtime::cast<runtime::QFNumber>(value)) return geometry::formatCoordinate(n->doubleValue());
    if (auto c = runtime::cast<UIColor>(value)) return c->description();
    if (auto v = runtime::cast<runtime::QFValue>(value)) {
        if (auto r = v->get<CGRect>()) return describeRect(*r);
        if (auto p = v->get<CGPoint>()) return "(" + formatCoordinate(p->x) + ", " + formatCoordinate(p->y) + ")";
        if (auto s = v->get<CGSize>()) return formatCoordinate(s->width) + "x" + formatCoordinate(s->height);
        if (auto t = v->get<CGAffineTransform>())
            return platform::format("[%s %s %s %s %s %s]", formatCoordinate(t->a), formatCoordinate(t->b),
                                    formatCoordinate(t->c), formatCoordinate(t->d), formatCoordinate(t->tx),
                                    formatCoordinate(t->ty));
    }
    return value->description();
}

// ---- animation blocks ----

namespace {

// Animations a block starts that end after the same wait share one timer,
// which finishes them in the order they started.
struct EndingTogether {
    struct Entry {
        std::weak_ptr<CALayer> layer;
        std::weak_ptr<CAAnimation> animation;
        // The layer's timing generation when the entry was armed. If the layer has been retimed
        // since, the entry is skipped and a newer timer does the work.
        uint64_t generation;
    };
    // Seconds on the clock until the end, after the layer's speed is taken into account. It is
    // compared exactly, so waits that differ even by rounding get separate timers.
    double wait = 0;
    std::vector<Entry> entries;
};

struct BlockContext {
    // The block's timing with the animation scale already applied.
    AnimationTiming timing;
    // Every animation the block started, kept alive so that its end can be waited for when the
    // block closes.
    std::vector<std::shared_ptr<CAAnimation>> made;
    std::shared_ptr<EndingTogether> endingTogether;  // the latest one armed
};
// The open blocks of this thread, innermost last. The stack owns them; endAnimationBlock takes
// each one off and frees it.
thread_local std::vector<BlockContext *> blocks;
thread_local int animationsDisabled = 0;
// The block whose change is adding an animation, while it does.
thread_local BlockContext *armingFor = nullptr;

}  // namespace

namespace detail {
thread_local constinit bool recordingViewChanges = false;
// The number of threads whose flag above is set. It moves by one only when a thread's flag flips.
constinit std::atomic<int> threadsRecordingViewChanges{0};
}  // namespace detail

namespace {
void updateRecording() {
    // Changes are recorded only while a block is open and animations are enabled, so this must run
    // after every change of either.
    const bool recording = !blocks.empty() && animationsDisabled == 0;
    if (recording == detail::recordingViewChanges) return;
    detail::recordingViewChanges = recording;
    // A thread sees its own change of the count, so while its flag is set the
    // count it reads is never 0.
    detail::threadsRecordingViewChanges.fetch_add(recording ? 1 : -1, std::memory_order_relaxed);
}
}  // namespace

// A switch, not a counter: one call with true undoes any number of calls with false. It acts on
// the calling thread only.
void setAnimationsEnabled(bool enabled) {
    animationsDisabled = enabled ? 0 : 1;
    updateRecording();
}
bool areAnimationsEnabled() { return animationsDisabled == 0; }

// Read from the environment once and kept for the life of the process. A missing, unreadable or
// non-positive value gives 1.
double animationScale() {
    static const double scale = [] {
        const char *v = std::getenv("CORVEL_UI_ANIMATION_SCALE");
        const double given = v ? parseReal(v, 0, 1).value_or(0) : 0;
        return given > 0 ? given : 1.0;
    }();
    return scale;
}

// Every call needs an endAnimationBlock on the same thread. Only duration and delay are scaled,
// not the repeat count: at a scale of 0.1, a duration of 0.3 becomes 0.03.
void beginAnimationBlock(const AnimationTiming &timing) {
    AnimationTiming scaled = timing;
    scaled.duration *= animationScale();
    scaled.delay *= animationScale();
    blocks.push_back(new BlockContext{scaled, {}, nullptr});
    updateRecording();
}

// Points into the innermost block itself, so a change through it affects the animations started
// afterwards in that block. The pointer is good only until the block ends, and the times in it are
// already scaled.
AnimationTiming *currentAnimationBlockTiming() { return blocks.empty() ? nullptr : &blocks.back()->timing; }

// The completion is handed over only after the changes have run, when all the animations to wait
// for are known. The block is opened and closed even without changes.
void runAnimationBlock(const AnimationTiming &timing, const std::function<void()> &changes,
                       std::function<void(bool)> completion) {
    beginAnimationBlock(timing);
    if (changes) changes();
    endAnimationBlock(std::move(completion));
}

// Closes the innermost block and arranges for its completion to be called once. Without a
// completion there is nothing more to do, as the animations were armed when they were added.
void endAnimationBlock(std::function<void(bool)> completion) {
    if (blocks.empty()) return;
    std::unique_ptr<BlockContext> owned(blocks.back());
    // Off the stack before anything else, so later changes belong to the outer block again.
    blocks.pop_back();
    updateRecording();
    BlockContext &context = *owned;
    const AnimationTiming &timing = context.timing;
    if (!completion) return;
    // An animation a later change in the same block replaced is not waited for.
    std::erase_if(context.made, [](const auto &a) { return a->stopped_; });
    if (context.made.empty()) {
        // With nothing to wait for, the completion still comes after the block's own delay and
        // duration, and is told true.
        double wait = timing.delay + timing.duration;
        dispatch::Queue::main()->after(waitOfSeconds(wait), [completion] { completion(true); });
        return;
    }
    // Shared by the stop handlers of all the block's animations. The last one to stop calls the
    // completion, with true only if none was cut short: of three animations with one removed
    // early, the completion comes with the third end and gets false. An endless animation holds it
    // back until it is removed.
    struct Join {
        size_t left;
        bool finished = true;
        std::function<void(bool)> completion;
    };
    auto join = std::make_shared<Join>(Join{context.made.size(), true, std::move(completion)});
    for (auto &a : context.made) {
        a->stopHandlers_.push_back([join](bool finished) {
            join->finished = join->finished && finished;
            if (--join->left == 0 && join->completion) {
                // Taken out of the shared state before the call, so it cannot run a second time.
                auto c = std::move(join->completion);
                c(join->finished);
            }
        });
    }
}

// Turns one property change into a basic animation with the innermost block's timing and puts it
// on the layer. Outside a block it does nothing.
void recordViewAnimation(CALayer &layer, const std::string &key, const Id &from, const Id &to) {
    if (!insideAnimationBlock()) return;
    BlockContext *context = blocks.back();
    auto a = CABasicAnimation::animationWithKeyPath(key);
    a->setFromValue(from);
    a->setToValue(to);
    a->setDuration(context->timing.duration);
    a->setBeginTime(context->timing.delay);
    a->setTimingFunction(context->timing.curve);
    a->setRepeatCount(context->timing.repeatCount);
    a->setAutoreverses(context->timing.autoreverses);
    context->made.push_back(a);
    // A newer change of the same key replaces the older animation.
    BlockContext *outer = armingFor;
    // The previous value is put back afterwards, because replacing an animation tells its delegate
    // and handlers, which may change views in blocks of their own.
    armingFor = context;
    layer.addAnimationForKey(a, key);
    armingFor = outer;
}

// ---- layers ----

PLATFORM_RUNTIME_REGISTER(CALayer) {
    c.classMethod<&CALayer::layer>("layer");
    c.property<&CALayer::bounds, &CALayer::setBounds>("bounds");
    c.property<&CALayer::position, &CALayer::setPosition>("position");
    c.property<&CALayer::anchorPoint, &CALayer::setAnchorPoint>("anchorPoint");
    c.property<&CALayer::frame, &CALayer::setFrame>("frame");
    c.property<&CALayer::affineTransform, &CALayer::setAffineTransform>("affineTransform");
    c.property<&CALayer::opacity, &CALayer::setOpacity>("opacity");
    c.property<&CALayer::isHidden, &CALayer::setHidden>("hidden", "isHidden");
    c.property<&CALayer::masksToBounds, &CALayer::setMasksToBounds>("masksToBounds");
    c.property<&CALayer::cornerRadius, &CALayer::setCornerRadius>("cornerRadius");
    c.property<&CALayer::backgroundColor, &CALayer::setBackgroundColor>("backgroundColor");
    c.property<&CALayer::borderColor, &CALayer::setBorderColor>("borderColor");
    c.property<&CALayer::borderWidth, &CALayer::setBorderWidth>("borderWidth");
    c.property<&CALayer::shadowColor, &CALayer::setShadowColor>("shadowColor");
    c.property<&CALayer::shadowOpacity, &CALayer::setShadowOpacity>("shadowOpacity");
    c.property<&CALayer::shadowOffset, &CALayer::setShadowOffset>("shadowOffset");
    c.property<&CALayer::shadowRadius, &CALayer::setShadowRadius>("shadowRadius");
    c.property<&CALayer::shadowPath, &CALayer::setShadowPath>("shadowPath");
    c.property<&CALayer::contents, &CALayer::setContents>("contents");
    c.property<&CALayer::mask, &CALayer::setMask>("mask");
    c.property<&CALayer::delegate, &CALayer::setDelegate>("delegate");
    // The tree can only be read through these two names; it is changed through the methods below,
    // which keep both directions of the link in step.
    c.property<&CALayer::sublayers>("sublayers");
    c.property<&CALayer::superlayer>("superlayer");
    c.method<&CALayer::addSublayer>("addSublayer:");
    c.method<&CALayer::insertSublayerAtIndex>("insertSublayer:atIndex:");
    c.method<&CALayer::removeFromSuperlayer>("removeFromSuperlayer");
    c.method<&CALayer::setNeedsDisplay>("setNeedsDisplay");
    c.method<&CALayer::setNeedsLayout>("setNeedsLayout");
    c.method<&CALayer::addAnimationForKey>("addAnimation:forKey:");
    c.method<&CALayer::animationForKey>("animationForKey:");
    c.method<&CALayer::removeAnimationForKey>("removeAnimationForKey:");
    c.method<&CALayer::removeAllAnimations>("removeAllAnimations");
    c.method<&CALayer::animationKeys>("animationKeys");
}

std::shared_ptr<CALayer> CALayer::layer() { return std::make_shared<CALayer>(); }

PLATFORM_RUNTIME_REGISTER(CAGradientLayer) {
    c.classMethod<&CAGradientLayer::layer>("layer");
    c.property<&CAGradientLayer::colors, &CAGradientLayer::setColors>("colors");
    c.property<&CAGradientLayer::locations, &CAGradientLayer::setLocations>("locations");
    c.property<&CAGradientLayer::startPoint, &CAGradientLayer::setStartPoint>("startPoint");
    c.property<&CAGradientLayer::endPoint, &CAGradientLayer::setEndPoint>("endPoint");
}

std::shared_ptr<CAGradientLayer> CAGradientLayer::layer() { return std::make_shared<CAGradientLayer>(); }

void CALayer::drawInContext(CGContextRef) {}

// Animations still on the layer are recorded as removed and stopped as unfinished, so a block
// completion that waits for them is still called. Their timers hold the layer weakly and find it
// gone.
CALayer::~CALayer() {
    for (auto &[key, a] : animations_) {
        setRecordState(a.get(), AnimationRecord::Removed);
        a->stop(false);
    }
}

// Points are row vectors, so the translation sits in the fourth row.
CATransform3D CATransform3DMakeTranslation(CGFloat tx, CGFloat ty, CGFloat tz) {
    CATransform3D t;
    t.m41 = tx;
    t.m42 = ty;
    t.m43 = tz;
    return t;
}

// The axis need not have length 1. A quarter turn about (0, 0, 2) uses the axis (0, 0, 1) with c =
// 0 and s = 1, and gives m11 = 0, m12 = 1, m21 = -1, m22 = 0.
CATransform3D CATransform3DMakeRotation(CGFloat angle, CGFloat x, CGFloat y, CGFloat z) {
    double len = std::sqrt(double(x) * x + double(y) * y + double(z) * z);
    // Written as a negation so that NaN is caught as well; an axis without a usable direction
    // rotates nothing.
    if (!(len > 0) || !std::isfinite(len)) return CATransform3DIdentity;
    double ux = x / len, uy = y / len, uz = z / len;
    double c = std::cos(double(angle)), s = std::sin(double(angle)), k = 1 - c;
    CATransform3D t;
    t.m11 = CGFloat(c + ux * ux * k);
    t.m12 = CGFloat(ux * uy * k + uz * s);
    t.m13 = CGFloat(ux * uz * k - uy * s);
    t.m21 = CGFloat(uy * ux * k - uz * s);
    t.m22 = CGFloat(c + uy * uy * k);
    t.m23 = CGFloat(uy * uz * k + ux * s);
    t.m31 = CGFloat(uz * ux * k + uy * s);
    t.m32 = CGFloat(uz * uy * k - ux * s);
    t.m33 = CGFloat(c + uz * uz * k);
    return t;
}

// The result applies a first and then b.
CATransform3D CATransform3DConcat(const CATransform3D &a, const CATransform3D &b) {
    // Reads each matrix as 16 numbers in a row, so the fields must stay declared from m11 to m44
    // in row order with nothing between them.
    const CGFloat *A = &a.m11, *B = &b.m11;
    CATransform3D r;
    CGFloat *R = &r.m11;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            // Summed in double and narrowed once at the end, which keeps rounding errors from
            // adding up.
            double sum = 0;
            for (int k = 0; k < 4; ++k) sum += double(A[i * 4 + k]) * B[k * 4 + j];
            R[i * 4 + j] = CGFloat(sum);
        }
    return r;
}

bool CATransform3DIsIdentity(const CATransform3D &t) { return t == CATransform3DIdentity; }

// Compared exactly: the slightest depth or perspective makes the matrix non-affine. The six
// entries not tested are those CATransform3DGetAffineTransform keeps.
bool CATransform3DIsAffine(const CATransform3D &t) {
    return t.m13 == 0 && t.m14 == 0 && t.m23 == 0 && t.m24 == 0 && t.m31 == 0 && t.m32 == 0 && t.m33 == 1 &&
           t.m34 == 0 && t.m43 == 0 && t.m44 == 1;
}

// Drops depth and perspective without a check; ask CATransform3DIsAffine first where that matters.
CGAffineTransform CATransform3DGetAffineTransform(const CATransform3D &t) {
    return CGAffineTransform{t.m11, t.m12, t.m21, t.m22, t.m41, t.m42};
}

CATransform3D CATransform3DMakeAffineTransform(CGAffineTransform a) {
    CATransform3D t;
    t.m11 = a.a;
    t.m12 = a.b;
    t.m21 = a.c;
    t.m22 = a.d;
    t.m41 = a.tx;
    t.m42 = a.ty;
    return t;
}

// Keeps the full matrix and its flat part side by side, since frames and superlayer coordinates
// are worked out from the flat part alone.
void CALayer::setTransform(const CATransform3D &t) {
    transform_ = CATransform3DGetAffineTransform(t);
    // Speaks of the flat part only: a translation of (0, 0, 5) leaves identity_ true while has3D_
    // is true too.
    identity_ = transform_ == CGAffineTransformIdentity;
    has3D_ = !CATransform3DIsAffine(t);
    transform3D_ = t;
}

// Moves the anchor to the origin, applies the transform there, then moves it to the position, so
// the layer turns and scales about its anchor. With bounds of 100 by 50 at the origin, anchor
// (0.5, 0.5), position (200, 100) and no transform, the corner (0, 0) goes to (-50, -25) and then
// to (150, 75).
CGAffineTransform CALayer::transformToSuperlayer() const {
    CGPoint anchorInBounds{bounds_.origin.x + anchor_.x * bounds_.size.width,
                           bounds_.origin.y + anchor_.y * bounds_.size.height};
    CGAffineTransform t = CGAffineTransformMakeTranslation(-anchorInBounds.x, -anchorInBounds.y);
    t = CGAffineTransformConcat(t, transform_);
    return CGAffineTransformConcat(t, CGAffineTransformMakeTranslation(position_.x, position_.y));
}

// The upright box around the transformed bounds, so a rotated layer has a frame larger than
// itself.
CGRect CALayer::frameThroughTransform() const { return CGRectApplyAffineTransform(bounds_, transformToSuperlayer()); }

// A layer without sublayers gives null, not an empty array.
Id CALayer::sublayers() const {
    std::vector<Id> out(sublayers_.begin(), sublayers_.end());
    return sublayers_.empty() ? nullptr : arrayOf(std::move(out));
}

void CALayer::addSublayer(const std::shared_ptr<CALayer> &layer) {
    insertSublayerAtIndex(layer, static_cast<uint32_t>(sublayers_.size()));
}

// Moves the layer here from wherever it was, as a layer has one superlayer at most. Null and the
// layer itself are ignored.
void CALayer::insertSublayerAtIndex(const std::shared_ptr<CALayer> &layer, uint32_t index) {
    if (!layer || layer.get() == this) return;
    auto keep = layer;
    layer->removeFromSuperlayer();
    // Clamped after the removal, which may have shortened this very list: adding again one of 3
    // sublayers asks for index 3, becomes 2, and puts the layer on top.
    index = std::min<uint32_t>(index, static_cast<uint32_t>(sublayers_.size()));
    sublayers_.insert(sublayers_.begin() + index, layer);
    // A weak link upwards: the superlayer owns its sublayers, not the other way round.
    layer->superlayer_ = selfOf(this);
}

void CALayer::removeFromSuperlayer() {
    auto super = superlayer_.lock();
    superlayer_.reset();
    if (!super) return;
    auto &v = super->sublayers_;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->get() == this) {
            // This may release the last reference to this layer, so nothing of it is touched after
            // the erase.
            v.erase(it);
            return;
        }
    }
}

// Layout is the delegate's work; a layer without one ignores the request.
void CALayer::setNeedsLayout() {
    if (Id view = delegate()) send<void>(view, "setNeedsLayout"_sel);
}

// A view's layer is recorded under the class name of its view, other layers under their own.
std::string CALayer::ownerName() const {
    if (Id view = delegate()) return view->objectClass()->name();
    return objectClass()->name();
}

// The common way off the layer, for replaced, removed and finished animations. All bookkeeping is
// done before stop, which calls out to code that may add or remove animations; indexes held from
// before are then no longer good.
void CALayer::detachAnimation(size_t index, bool finished) {
    auto a = animations_[index].second;
    // The ends are keyed by address, so the entry must go while the animation is still held;
    // otherwise a later animation at the same address could meet it.
    animationEnds_.erase(a.get());
    animations_.erase(animations_.begin() + static_cast<long>(index));
    setRecordState(a.get(), finished ? AnimationRecord::Finished : AnimationRecord::Removed);
    a->stop(finished);
}

// Puts the animation on the layer, records it and, unless it is endless, arms its end.
void CALayer::addAnimationForKey(const std::shared_ptr<CAAnimation> &animation, const std::string &key) {
    if (!animation) return;
    for (size_t i = 0; i < animations_.size(); ++i) {
        // A named key holds one animation, and the older one is stopped as unfinished. Animations
        // with an empty key do not replace each other.
        if (animations_[i].first == key && !key.empty()) {
            detachAnimation(i, false);
            break;
        }
    }
    animations_.emplace_back(key, animation);

    AnimationRecord r;
    r.owner = ownerName();
    r.key = key.empty() ? animation->keyPath() : key;
    // The values themselves go to the records, to be described on reading. A keyframe animation
    // gives its first and last values.
    std::optional<std::pair<Id, Id>> values;
    if (auto basic = runtime::cast<CABasicAnimation>(animation)) {
        values.emplace(basic->fromValue(), basic->toValue());
    } else if (auto frames = runtime::cast<CAKeyframeAnimation>(animation)) {
        const auto &list = frames->valueList();
        if (list.empty()) r.from = r.to = "nil";
        else values.emplace(list.front(), list.back());
        r.curve = frames->calculationMode();
    }
    r.duration = animation->duration();
    r.delay = animation->beginTime();
    // A keyframe animation shows its calculation mode as the curve, and its timing function only
    // if that mode is empty.
    if (r.curve.empty() || runtime::cast<CABasicAnimation>(animation)) r.curve = animation->timingFunction();
    r.repeatCount = animation->repeatCount();
    r.autoreverses = animation->autoreverses();
    addRecord(std::move(r), animation, std::move(values));

    // An endless animation gets no entry in animationEnds_, so no timer is set for it, now or when
    // the layer is retimed.
    if (animation->repeatsForever()) return;
    // One read of the clock for the end and the wait: under the test clock
    // each read takes its locks.
    const double now = localTime();
    // The end is fixed on the layer's own clock and stays the same when the speed changes; only
    // the wait until then is worked out again.
    animationEnds_[animation.get()] = now + animation->totalTime();
    armAnimation(animation, now);
}

// Sets a timer for an animation with a known end, at the layer's present speed. It runs when the
// animation is added and again at each retiming.
void CALayer::armAnimation(const std::shared_ptr<CAAnimation> &animation, double now) {
    auto end = animationEnds_.find(animation.get());
    if (end == animationEnds_.end()) return;
    // A paused layer holds its animations still, and the screen with them.
    if (animation->held_ != (speed_ <= 0)) {
        animation->held_ = speed_ <= 0;
        setRecordHeld(animation.get(), animation->held_);
    }
    // No timer while paused. The end stays in animationEnds_, and setting a positive speed arms it
    // again.
    if (speed_ <= 0) return;
    // Two seconds left on the layer's clock at speed 0.5 are a wait of 4 seconds; an end already
    // past gives 0.
    const double left = std::max(0.0, (end->second - now) / speed_);
    const auto wait = waitOfSeconds(left);
    std::weak_ptr<CALayer> weakLayer = selfOf(this);
    std::weak_ptr<CAAnimation> weakAnimation = animation;
    const uint64_t generation = timingGeneration_;
    if (BlockContext *block = armingFor) {
        auto &together = block->endingTogether;
        // Only the latest group is compared, not earlier ones: waits of 1, 2 and 1 make three
        // timers, so animations are never moved ahead of others started before them.
        if (together && together->wait == left) {
            together->entries.push_back({weakLayer, weakAnimation, generation});
            return;
        }
        together = std::make_shared<EndingTogether>();
        together->wait = left;
        together->entries.push_back({weakLayer, weakAnimation, generation});
        dispatch::Queue::main()->after(wait, [together] {
            for (const auto &e : together->entries) {
                auto layer = e.layer.lock();
                auto a = e.animation.lock();
                // Checked for each entry as its turn comes, since finishing an earlier one may
                // have stopped a later animation or retimed its layer.
                if (!layer || !a || a->stopped_ || e.generation != layer->timingGeneration_) continue;
                layer->finishAnimation(a);
            }
        });
        return;
    }
    // The timer holds both weakly, so it keeps neither alive, and does nothing if either is gone,
    // stopped or retimed.
    dispatch::Queue::main()->after(wait, [weakLayer, weakAnimation, generation] {
        auto layer = weakLayer.lock();
        auto a = weakAnimation.lock();
        if (!layer || !a || a->stopped_ || generation != layer->timingGeneration_) return;
        layer->finishAnimation(a);
    });
}

// The generation goes up first, so every timer armed before finds a different number and gives up,
// leaving the end to the one armed now.
void CALayer::rearmAnimations() {
    ++timingGeneration_;
    const double now = localTime();
    for (auto &[key, a] : std::vector(animations_)) armAnimation(a, now);
}

// Called by a timer when the end is reached. An animation no longer on the layer is ignored.
void CALayer::finishAnimation(const std::shared_ptr<CAAnimation> &a) {
    for (size_t i = 0; i < animations_.size(); ++i) {
        if (animations_[i].second != a) continue;
        animationEnds_.erase(a.get());
        if (a->isRemovedOnCompletion()) {
            detachAnimation(i, true);
        } else {
            // Stays on the layer and can still be found by its key, but it has no end time any
            // more, so a later retiming does not arm it again.
            setRecordState(a.get(), AnimationRecord::Finished);
            a->stop(true);
        }
        return;
    }
}

// A speed of 0 or less pauses the layer's finite animations; a positive one lets them go on from
// the time they have left.
void CALayer::setSpeed(float s) {
    speed_ = s;
    rearmAnimations();
}

void CALayer::setTimeOffset(double t) {
    timeOffset_ = t;
    rearmAnimations();
}

void CALayer::setBeginTime(double t) {
    beginTime_ = t;
    rearmAnimations();
}

// Takes the time back to the common media clock and from there to this layer's. From no layer, t =
// 10 with begin time 4, speed 2 and offset 1 gives (10 - 4) * 2 + 1 = 13.
double CALayer::convertTimeFromLayer(double t, const std::shared_ptr<CALayer> &layer) const {
    // A source layer at speed 0 is divided by 1 instead, which keeps the result finite.
    const double media = layer ? (t - layer->timeOffset_) / (layer->speed_ == 0 ? 1 : layer->speed_) + layer->beginTime_ : t;
    return (media - beginTime_) * speed_ + timeOffset_;
}

// Seconds on the dispatch library's monotonic clock, so setting the wall clock does not move it.
double CACurrentMediaTime() {
    return std::chrono::duration<double>(dispatch::monotonicNow().time_since_epoch()).count();
}

// An empty key finds the oldest animation added without one; an unknown key gives null.
std::shared_ptr<CAAnimation> CALayer::animationForKey(const std::string &key) const {
    for (const auto &[k, a] : animations_)
        if (k == key) return a;
    return nullptr;
}

// Takes off the first animation of that key and tells it that it did not finish; an unknown key
// changes nothing.
void CALayer::removeAnimationForKey(const std::string &key) {
    for (size_t i = 0; i < animations_.size(); ++i) {
        if (animations_[i].first == key) {
            detachAnimation(i, false);
            return;
        }
    }
}

// Goes from the newest to the oldest and looks at the list afresh each time, because stopping an
// animation calls out to code that may change the list.
void CALayer::removeAllAnimations() {
    while (!animations_.empty()) detachAnimation(animations_.size() - 1, false);
}

// In the order of adding, with an empty string for each animation added without a key; null when
// there are none.
Id CALayer::animationKeys() const {
    if (animations_.empty()) return nullptr;
    std::vector<Id> keys;
    for (const auto &[k, a] : animations_) keys.push_back(std::make_shared<runtime::QFString>(k));
    return arrayOf(std::move(keys));
}

}  // namespace platform::ui
