/*
 * Shows a number as a row of separate digit views and moves it from one value to the next.
 * changePresentedNumberTo picks a font for the digit count, then either rolls the row one unit at
 * a time or rebuilds it. A roll is a loop through animation completions: _animateNextIteration
 * prepares the changing digits, animates them, cleans up, advances current_ and runs again until
 * toNumber_ is reached. A rebuild asked for during a step waits in toNumber_ with
 * shouldPresentNumber_ set. A digit view goes through prepare, moveToNext and cleanupMoveToNext in
 * that order, each stage using what the last one left.
 */
#include "apps/activity/UI/odometer.h"

#include <cmath>

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {

// The text is localized, so _getCurrentVisibleDigit reads it back through a number formatter
// instead of subtracting a character code.
std::string digitText(uint32_t digit) {
    return QFNumberFormatter::localizedStringFromNumberNumberStyle(FLNumber(int64_t(digit)), QFNumberFormatterNoStyle);
}

// Position 0 is the units digit: digitAt(472, 1) divides once to 47 and returns 7. A position past
// the number's end gives 0, so in a step from 9 to 10 the tens place counts as changing from 0 to
// 1.
uint32_t digitAt(uint32_t number, uint32_t position) {
    for (uint32_t i = 0; i < position; ++i) number /= 10;
    return number % 10;
}

CGRect withSize(CGRect f, CGSize s) {
    f.size = s;
    return f;
}

}  // namespace

// ---- the label cache ----

PLATFORM_RUNTIME_REGISTER(FLCustomLabelFactory) {
    // The strings here are the selectors that send and _sel use elsewhere, so renaming one means
    // changing its callers as well.
    c.method<&FLCustomLabelFactory::init>("init");
    c.method<&FLCustomLabelFactory::labelForKey>("labelForKey:");
    c.method<&FLCustomLabelFactory::clearCache>("clearCache");
    c.property<&FLCustomLabelFactory::font, &FLCustomLabelFactory::setFont>("font");
    c.property<&FLCustomLabelFactory::backgroundColor, &FLCustomLabelFactory::setBackgroundColor>("backgroundColor");
    c.property<&FLCustomLabelFactory::textColor, &FLCustomLabelFactory::setTextColor>("textColor");
    c.property<&FLCustomLabelFactory::textAlignment, &FLCustomLabelFactory::setTextAlignment>("textAlignment");
}

// Each text gets one label, and asking again returns that same object, which may still sit in a
// view. Styling happens only when the label is made; later setter calls on the factory affect
// labels created afterwards.
std::shared_ptr<UILabel> FLCustomLabelFactory::labelForKey(const std::string &key) {
    if (auto it = labels_.find(key); it != labels_.end()) return it->second;
    auto label = make<UILabel>(UILabel::runtimeClass(), "init"_sel);
    label->setBackgroundColor(background_);
    // The font and text colour may be unset, in which case the label keeps its own defaults.
    if (font_) label->setFont(font_);
    if (textColor_) label->setTextColor(textColor_);
    label->setTextAlignment(alignment_);
    label->setText(key);
    labels_[key] = label;
    return label;
}

// ---- one digit ----

PLATFORM_RUNTIME_REGISTER(FLOdometerDigitView) {
    c.method<&FLOdometerDigitView::initWithFrame>("initWithFrame:");
    c.method<&FLOdometerDigitView::prepareWithDigitString>("prepareWithDigitString:");
    c.method<&FLOdometerDigitView::animateDigitInFromBottomWithDelay>("animateDigitInFromBottomWithDelay:");
    c.method<&FLOdometerDigitView::prepareMoveToNext>("prepareMoveToNext:");
    c.method<&FLOdometerDigitView::prepareMoveToPrevious>("prepareMoveToPrevious:");
    c.method<&FLOdometerDigitView::prepareLabelsForMoveToDigitWithDirection>("prepareLabelsForMoveToDigit:withDirection:");
    c.method<&FLOdometerDigitView::moveToNext>("moveToNext");
    c.method<&FLOdometerDigitView::cleanupMoveToNext>("cleanupMoveToNext");
    c.method<&FLOdometerDigitView::_getCurrentVisibleDigit>("_getCurrentVisibleDigit");
    c.property<&FLOdometerDigitView::font, &FLOdometerDigitView::setFont>("font");
    c.property<&FLOdometerDigitView::textColor, &FLOdometerDigitView::setTextColor>("textColor");
    c.property<&FLOdometerDigitView::textAlignment, &FLOdometerDigitView::setTextAlignment>("textAlignment");
    c.property<&FLOdometerDigitView::backgroundColor, &FLOdometerDigitView::setBackgroundColor>("backgroundColor");
    c.property<&FLOdometerDigitView::currentVisibleLabel, &FLOdometerDigitView::setCurrentVisibleLabel>("currentVisibleLabel");
    // These two are registered with a getter alone, because the view creates both objects itself
    // on first use.
    c.property<&FLOdometerDigitView::numberFormatter>("numberFormatter");
    c.property<&FLOdometerDigitView::labelFactory>("labelFactory");
    c.ivar<&FLOdometerDigitView::oldLabel_>("_oldLabel");
    c.ivar<&FLOdometerDigitView::newLabel_>("_newLabel");
}

Id FLOdometerDigitView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    // Clipping is what makes the roll look right: labels wait one height above or below the bounds
    // and must stay hidden until they move in.
    setClipsToBounds(true);
    return self;
}

std::shared_ptr<UILabel> FLOdometerDigitView::_newOdometerLabel() const {
    auto label = make<UILabel>(UILabel::runtimeClass(), "init"_sel);
    label->setBackgroundColor(background_);
    if (font_) label->setFont(font_);
    if (textColor_) label->setTextColor(textColor_);
    label->setTextAlignment(alignment_);
    return label;
}

// Makes the first label outside the factory's cache, then shrinks or grows the view to the label's
// natural size while keeping the view's origin. The style must be set before this call, because it
// decides that size.
void FLOdometerDigitView::prepareWithDigitString(const std::string &digit) {
    auto label = _newOdometerLabel();
    label->setText(digit);
    CGSize size = label->intrinsicContentSize();
    send<void(CGRect)>(label, "setFrame:"_sel, CGRect{bounds().origin, size});
    addSubview(label);
    send<void(CGRect)>(this, "setFrame:"_sel, withSize(frame(), size));
    visible_ = label;
}

// Slides the visible label up from just under the view's bottom edge to where it stood. Does
// nothing before prepareWithDigitString has supplied a label.
void FLOdometerDigitView::animateDigitInFromBottomWithDelay(double delay) {
    auto label = visible_;
    if (!label) return;
    CGRect f = label->frame();
    CGRect below = f;
    below.origin.y = bounds().size.height;
    send<void(CGRect)>(label, "setFrame:"_sel, below);
    label->setAlpha(0);
    // Position and opacity start after the same delay but run separately: the label arrives after
    // 0.5 seconds and goes on fading in until 1.0.
    UIView::animateWithDurationDelayOptionsAnimationsCompletion(
        0.5, delay, UIViewAnimationOptionCurveEaseInOut, [label, f] { send<void(CGRect)>(label, "setFrame:"_sel, f); },
        nullptr);
    UIView::animateWithDurationDelayOptionsAnimationsCompletion(
        1.0, delay, UIViewAnimationOptionCurveEaseOut, [label] { label->setAlpha(1); }, nullptr);
}

// The starting digit is read from the visible label's text, not from a stored number, so
// cleanupMoveToNext must have promoted the last label before the next step is prepared. A 9 is
// followed by 0.
void FLOdometerDigitView::prepareMoveToNext(uint32_t direction) {
    uint32_t next = _nextDigit(send<uint32_t>(this, "_getCurrentVisibleDigit"_sel));
    send<void(Id, uint32_t)>(this, "prepareLabelsForMoveToDigit:withDirection:"_sel, Id(FLNumber(int64_t(next))), direction);
}

void FLOdometerDigitView::prepareMoveToPrevious(uint32_t direction) {
    uint32_t previous = _previousDigit(send<uint32_t>(this, "_getCurrentVisibleDigit"_sel));
    send<void(Id, uint32_t)>(this, "prepareLabelsForMoveToDigit:withDirection:"_sel, Id(FLNumber(int64_t(previous))),
                             direction);
}

// Places the incoming label one height away and works out where both labels will end, without
// moving the old one yet. Direction 0 rolls downwards, any other value upwards. With a height of
// 40, an origin at 0 and direction 1, the offset is -40: the new label starts at 40 and ends at 0,
// while the old one ends at -40.
void FLOdometerDigitView::prepareLabelsForMoveToDigitWithDirection(const Id &digit, uint32_t direction) {
    auto n = platform::runtime::cast<QFNumber>(digit);
    oldLabel_ = visible_;
    if (!oldLabel_ || !n) return;
    CGRect out = oldLabel_->frame();
    CGFloat h = out.size.height;
    // Taking the value modulo 10 keeps the key a single digit, so this view asks its cache for ten
    // different texts at most.
    newLabel_ = labelFactory()->labelForKey(digitText(static_cast<uint32_t>(n->unsignedIntegerValue() % 10)));
    addSubview(newLabel_);
    CGFloat offset = direction == 0 ? h : -h;
    CGSize incoming = newLabel_->intrinsicContentSize();
    send<void(CGRect)>(newLabel_, "setFrame:"_sel, CGRectMake(out.origin.x, out.origin.y - offset, incoming.width, incoming.height));
    oldLabelNewFrame_ = CGRectMake(out.origin.x, out.origin.y + offset, out.size.width, out.size.height);
    // The incoming label keeps its own size, as digits can differ in width; moveToNext later gives
    // that size to the whole view.
    newLabelNewFrame_ = CGRect{out.origin, incoming};
}

// Applies the frames worked out by the prepare step. It starts no animation itself: the number
// view calls it inside an animations block, which is what turns these frame changes into movement.
void FLOdometerDigitView::moveToNext() {
    if (oldLabel_) send<void(CGRect)>(oldLabel_, "setFrame:"_sel, oldLabelNewFrame_);
    if (!newLabel_) return;
    send<void(CGRect)>(newLabel_, "setFrame:"_sel, newLabelNewFrame_);
    send<void(CGRect)>(this, "setFrame:"_sel, withSize(frame(), newLabelNewFrame_.size));
}

void FLOdometerDigitView::cleanupMoveToNext() {
    // The two can be the same object when the digit moved to is the one already showing from the
    // cache; removing it then would leave the view blank.
    if (oldLabel_ && oldLabel_ != newLabel_) oldLabel_->removeFromSuperview();
    if (newLabel_) visible_ = newLabel_;
    // Clearing both means that a second cleanup, or a moveToNext without a new prepare, changes
    // nothing.
    oldLabel_ = newLabel_ = nullptr;
}

// Text that does not parse as a number, or a value outside 0 to 9, counts as 0, so the result can
// go straight to _nextDigit or _previousDigit.
uint32_t FLOdometerDigitView::_getCurrentVisibleDigit() {
    auto n = platform::runtime::cast<QFNumber>(numberFormatter()->numberFromString(visible_ ? visible_->text() : ""));
    if (!n) return 0;
    int64_t v = n->integerValue();
    return v >= 0 && v <= 9 ? static_cast<uint32_t>(v) : 0;
}

std::shared_ptr<QFNumberFormatter> FLOdometerDigitView::numberFormatter() {
    if (!formatter_) formatter_ = std::make_shared<QFNumberFormatter>();
    return formatter_;
}

std::shared_ptr<FLCustomLabelFactory> FLOdometerDigitView::labelFactory() {
    // Colours and alignment are copied once, when the factory is created, so set them on the digit
    // view before its first move.
    if (!factory_) {
        factory_ = make<FLCustomLabelFactory>(FLCustomLabelFactory::runtimeClass(), "init"_sel);
        factory_->setBackgroundColor(background_);
        factory_->setTextColor(textColor_);
        factory_->setTextAlignment(alignment_);
    }
    // The font is passed on at each call because the number view can change it while the digit
    // view lives, as _addLabelAndMoveRight does.
    factory_->setFont(font_);
    return factory_;
}

// ---- the number ----

PLATFORM_RUNTIME_REGISTER(FLOdometerNumberView) {
    c.method<&FLOdometerNumberView::init>("init");
    c.method<&FLOdometerNumberView::changePresentedNumberToAnimated>("changePresentedNumberTo:animated:");
    c.method<&FLOdometerNumberView::presentNumberAnimated>("presentNumber:animated:");
    c.method<&FLOdometerNumberView::animatePresentedNumberAfterDelay>("animatePresentedNumberAfterDelay:");
    c.method<&FLOdometerNumberView::resetNumber>("resetNumber");
    c.method<&FLOdometerNumberView::sizeForNumber>("sizeForNumber:");
    c.method<&FLOdometerNumberView::resizeForNumber>("resizeForNumber:");
    c.method<&FLOdometerNumberView::_resizeIfNeededForNumber>("_resizeIfNeededForNumber:");
    c.method<&FLOdometerNumberView::sizeThatFits>("sizeThatFits:");
    c.classMethod<&FLOdometerNumberView::fontSizeForOdometerNumberOfDigits>("fontSizeForOdometerNumberOfDigits:");
    c.classMethod<&FLOdometerNumberView::_numberOfDigitsInNumber>("_numberOfDigitsInNumber:");
    c.property<&FLOdometerNumberView::font, &FLOdometerNumberView::setFont>("font");
    c.property<&FLOdometerNumberView::monoSpaceDescriptor, &FLOdometerNumberView::setMonoSpaceDescriptor>("monoSpaceDescriptor");
    c.property<&FLOdometerNumberView::backgroundColor, &FLOdometerNumberView::setBackgroundColor>("backgroundColor");
    c.property<&FLOdometerNumberView::textColor, &FLOdometerNumberView::setTextColor>("textColor");
    c.property<&FLOdometerNumberView::textAlignment, &FLOdometerNumberView::setTextAlignment>("textAlignment");
    c.property<&FLOdometerNumberView::currentNumber, &FLOdometerNumberView::setCurrentNumber>("currentNumber");
    c.property<&FLOdometerNumberView::numberOfDigits, &FLOdometerNumberView::setNumberOfDigits>("numberOfDigits");
    c.method<&FLOdometerNumberView::_animateOdometerStyleFromNumberToNumber>("_animateOdometerStyleFromNumber:toNumber:");
    c.method<&FLOdometerNumberView::_animateNextIteration>("_animateNextIteration");
    c.method<&FLOdometerNumberView::_spaceDigitsEvenly>("_spaceDigitsEvenly");
    c.method<&FLOdometerNumberView::_addLabelAndMoveRight>("_addLabelAndMoveRight");
    c.method<&FLOdometerNumberView::_removeLabelAndMoveLeft>("_removeLabelAndMoveLeft");
    c.method<&FLOdometerNumberView::_clearComponentLabels>("_clearComponentLabels");
    c.method<&FLOdometerNumberView::_buildComponentLabelsForNumber>("_buildComponentLabelsForNumber:");
    c.method<&FLOdometerNumberView::_odometerLabelWithDigitString>("_odometerLabelWithDigitString:");
    c.method<&FLOdometerNumberView::_animateLabelsSequentiallyInAfterDelay>("_animateLabelsSequentiallyInAfterDelay:");
    c.ivar<&FLOdometerNumberView::fromNumber_>("_fromNumber");
    c.ivar<&FLOdometerNumberView::toNumber_>("_toNumber");
    c.ivar<&FLOdometerNumberView::direction_>("_direction");
    c.ivar<&FLOdometerNumberView::animating_>("_isAnimating");
    c.ivar<&FLOdometerNumberView::shouldPresentNumber_>("_shouldPresentNumber");
}

Id FLOdometerNumberView::init() {
    // The view starts with no size; resizeForNumber gives it one when a number is presented with
    // animation.
    Id self = send<Id(CGRect)>(this, "initWithFrame:"_sel, CGRectZero);
    animating_ = shouldPresentNumber_ = false;
    // Any value but 0 makes the digits roll upwards.
    direction_ = 1;
    return self;
}

// Zero counts as one digit, so it still gets a view of its own. 999 gives 3 and 1000 gives 4.
uint32_t FLOdometerNumberView::_numberOfDigitsInNumber(uint32_t number) {
    uint32_t digits = 1;
    while (number >= 10) {
        number /= 10;
        ++digits;
    }
    return digits;
}

// Up to three digits use the full size; each one beyond takes off 8 from the base of 52, or 11
// from the base of 47. Five digits give 52 - 16 = 36 or 47 - 22 = 25. The smaller base falls to -8
// at eight digits, the larger to -4 only at ten, and kMinimumFontSize then takes over.
float FLOdometerNumberView::fontSizeForOdometerNumberOfDigits(uint32_t digits) {
    bool large = FLDeviceVariant() == 1;
    float size = large ? 52.0f : 47.0f;
    if (digits >= 4) size -= static_cast<float>(digits - 3) * (large ? 8.0f : 11.0f);
    // Eight digits and more leave the formula nothing to draw with.
    return size > 0 ? size : kMinimumFontSize;
}

void FLOdometerNumberView::changePresentedNumberToAnimated(uint32_t number, bool animated) {
    // The hasRow_ test lets a first 0 through: current_ already starts at 0, but nothing has been
    // built yet.
    if (number == current_ && hasRow_) return;
    uint32_t digits = _numberOfDigitsInNumber(number);
    bool digitCountChanged = digits != digits_;
    if (digitCountChanged) digits_ = digits;
    float size = fontSizeForOdometerNumberOfDigits(digits);
    // The font is set before either path runs, since new digit views copy it and sizeForNumber
    // measures with it.
    font_ = descriptor_ ? UIFont::fontWithDescriptorSize(descriptor_, size) : platform::fitness::fu_sausageFontOfSize(size);
    uint32_t c = current_;
    // Only a rise of at most 3 from a non-zero number with the same digit count rolls: 97 to 99
    // does, while 99 to 101, 0 to 2 and any decrease are rebuilt. Testing c <= number first keeps
    // the unsigned subtraction from wrapping round.
    if (c != 0 && c <= number && number - c <= 3 && !digitCountChanged)
        send<void(uint32_t, uint32_t)>(this, "_animateOdometerStyleFromNumber:toNumber:"_sel, c, number);
    else
        send<void(uint32_t, bool)>(this, "presentNumber:animated:"_sel, number, animated);
}

void FLOdometerNumberView::presentNumberAnimated(uint32_t number, bool animated) {
    // The digit views are in use by the running step, so the row is not replaced now. The step's
    // completion calls _animateNextIteration, which finds the flag and presents the latest number
    // stored here.
    if (animating_) {
        toNumber_ = number;
        shouldPresentNumber_ = true;
        return;
    }
    _clearComponentLabels();
    _buildComponentLabelsForNumber(number);
    current_ = number;
    // Without animation the digits are built but neither spaced out nor fitted to the view here;
    // animatePresentedNumberAfterDelay does the spacing and slides them in later.
    if (!animated) return;
    resizeForNumber(number);
    _animateLabelsSequentiallyInAfterDelay(0);
}

void FLOdometerNumberView::animatePresentedNumberAfterDelay(double delay) { _animateLabelsSequentiallyInAfterDelay(delay); }

// With current_ at 0 and no row, the next number is rebuilt and not rolled, and even 0 is
// presented again.
void FLOdometerNumberView::resetNumber() {
    current_ = 0;
    _clearComponentLabels();
}

void FLOdometerNumberView::_clearComponentLabels() {
    for (auto &d : row_) d->removeFromSuperview();
    row_.clear();
    hasRow_ = false;
}

// Index i in row_ holds decimal position i, so 472 is stored as 2, 7, 4. Only the vector is
// emptied here; the old views must already have been taken off screen by _clearComponentLabels.
void FLOdometerNumberView::_buildComponentLabelsForNumber(uint32_t number) {
    row_.clear();
    uint32_t digits = _numberOfDigitsInNumber(number);
    for (uint32_t i = 0; i < digits; ++i) {
        auto view = _odometerLabelWithDigitString(digitText(digitAt(number, i)));
        row_.push_back(view);
        addSubview(view);
    }
    hasRow_ = true;
}

std::shared_ptr<FLOdometerDigitView> FLOdometerNumberView::_odometerLabelWithDigitString(const std::string &digit) {
    auto view = make<FLOdometerDigitView>(FLOdometerDigitView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    view->setBackgroundColor(background_);
    view->setFont(font_);
    view->setTextColor(textColor_);
    view->setTextAlignment(alignment_);
    // This comes after the style setters because it creates and measures a label with the style
    // the view holds at that moment.
    send<void(std::string)>(view, "prepareWithDigitString:"_sel, digit);
    return view;
}

// Walks the row backwards to put the most significant digit at the left. For 472 with widths of
// 20, the 4 goes to x = 0, the 7 to 20 and the 2 to 40.
void FLOdometerNumberView::_spaceDigitsEvenly() {
    CGRect b = bounds();
    CGFloat x = b.origin.x;
    for (auto it = row_.rbegin(); it != row_.rend(); ++it) {
        CGRect f = (*it)->frame();
        send<void(CGRect)>(*it, "setFrame:"_sel, CGRectMake(x, b.origin.y, f.size.width, f.size.height));
        x += f.size.width;
    }
}

void FLOdometerNumberView::_animateLabelsSequentiallyInAfterDelay(double delay) {
    if (row_.empty()) return;
    _spaceDigitsEvenly();
    size_t k = 0;
    // The leftmost digit starts first and each one after it 0.05 seconds later, so three digits
    // with no delay start at 0, 0.05 and 0.10.
    for (auto it = row_.rbegin(); it != row_.rend(); ++it, ++k)
        send<void(double)>(*it, "animateDigitInFromBottomWithDelay:"_sel, delay + static_cast<double>(k) * 0.05);
}

// The from value serves only to skip an empty move; each step starts from current_. If a step is
// already running, storing the new target is enough, because its completion reads toNumber_ again.
void FLOdometerNumberView::_animateOdometerStyleFromNumberToNumber(uint32_t from, uint32_t to) {
    if (from == to) return;
    toNumber_ = to;
    _animateNextIteration();
}

void FLOdometerNumberView::_animateNextIteration() {
    // A waiting rebuild comes before the roll, which would otherwise count up to the same target
    // one unit at a time.
    if (shouldPresentNumber_) {
        shouldPresentNumber_ = false;
        send<void(uint32_t, bool)>(this, "presentNumber:animated:"_sel, toNumber_, true);
        return;
    }
    uint32_t c = current_;
    fromNumber_ = c;
    if (c >= toNumber_) {
        // The roll only ever widens the view, so the exact size for the final number is set once
        // here.
        resizeForNumber(c);
        return;
    }
    if (animating_) return;
    uint32_t next = c + 1;
    uint32_t digits = _numberOfDigitsInNumber(next);
    size_t changed = 0;
    // Brings the row to the digit count of the next number and counts the digits that differ.
    // Adding one changes an unbroken run from the units upwards, so a count is enough to pick the
    // views: 129 to 130 changes two, 199 to 200 three.
    for (uint32_t i = 0; i < digits; ++i) {
        if (row_.size() < digits) _addLabelAndMoveRight();
        else if (row_.size() > digits) _removeLabelAndMoveLeft();
        if (digitAt(c, i) != digitAt(next, i)) ++changed;
    }
    // Keeps the iterator below from running past the end of the row.
    changed = std::min(changed, row_.size());
    std::vector<std::shared_ptr<FLOdometerDigitView>> rolling(row_.begin(), row_.begin() + static_cast<long>(changed));
    // The starting positions are set outside the animations block, so that the incoming labels do
    // not animate their way to them.
    for (auto &d : rolling) send<void(uint32_t)>(d, "prepareMoveToNext:"_sel, direction_);
    _resizeIfNeededForNumber(next);
    // fromNumber_ is reset at each step, so a roll slows towards its end: 5 to 8 takes 1/3, then
    // 1/2, then 1 second. The divisor is never zero, as c is below toNumber_ here.
    double duration = 1.0 / std::fabs(double(toNumber_) - double(fromNumber_));
    auto self = selfOf(this);
    std::weak_ptr<FLOdometerNumberView> weak = self;
    UIView::animateWithDurationDelayOptionsAnimationsCompletion(
        duration, 0, UIViewAnimationOptionBeginFromCurrentState,
        [self, rolling] {
            self->animating_ = true;
            for (auto &d : rolling) send<void>(d, "moveToNext"_sel);
            self->_spaceDigitsEvenly();
        },
        [weak, rolling, next](bool) {
            // The weak pointer lets the digit views be cleaned up even if the number view has gone
            // by then.
            auto me = weak.lock();
            for (auto &d : rolling) send<void>(d, "cleanupMoveToNext"_sel);
            if (!me) return;
            // current_ advances only once the step has ended, and animating_ must be cleared
            // before the next call, which would otherwise return at once.
            me->current_ = next;
            me->animating_ = false;
            send<void>(me, "_animateNextIteration"_sel);
        });
}

// Adds a 0 to the left of the most significant digit, then slides the whole row right by one digit
// width to bring it into view. The 0 can then roll to 1 like any other digit.
void FLOdometerNumberView::_addLabelAndMoveRight() {
    auto view = _odometerLabelWithDigitString(digitText(0));
    CGRect f = view->frame();
    if (!row_.empty()) {
        CGRect msd = row_.back()->frame();
        f = CGRectMake(msd.origin.x - f.size.width, msd.origin.y, msd.size.width, msd.size.height);
    }
    send<void(CGRect)>(view, "setFrame:"_sel, f);
    row_.push_back(view);
    addSubview(view);
    auto row = row_;
    for (auto &d : row) d->setFont(font_);
    UIView::animateWithDurationDelayOptionsAnimationsCompletion(
        0.5, 0, UIViewAnimationOptionBeginFromCurrentState,
        [row] {
            for (auto &d : row) send<void(CGRect)>(d, "setFrame:"_sel, CGRectOffset(d->frame(), d->frame().size.width, 0));
        },
        nullptr);
}

void FLOdometerNumberView::_removeLabelAndMoveLeft() {
    // The copy still includes the digit dropped below, and keeps the views alive for the block.
    auto row = row_;
    UIView::animateWithDurationDelayOptionsAnimationsCompletion(
        0.5, 0, UIViewAnimationOptionBeginFromCurrentState,
        [row] {
            for (auto &d : row) send<void(CGRect)>(d, "setFrame:"_sel, CGRectOffset(d->frame(), -d->frame().size.width, 0));
        },
        nullptr);
    if (row_.empty()) return;
    row_.back()->removeFromSuperview();
    row_.pop_back();
}

// Measures any number with the current font, without touching the row. Widths add up, while the
// height is that of the last digit measured.
CGSize FLOdometerNumberView::sizeForNumber(uint32_t number) const {
    auto scratch = make<UILabel>(UILabel::runtimeClass(), "init"_sel);
    if (font_) scratch->setFont(font_);
    scratch->setTextAlignment(alignment_);
    CGFloat width = 0, height = 0;
    uint32_t digits = _numberOfDigitsInNumber(number);
    for (uint32_t i = 0; i < digits; ++i) {
        scratch->setText(digitText(digitAt(number, i)));
        CGSize s = scratch->intrinsicContentSize();
        width += s.width;
        height = s.height;
    }
    // In UIKit a descender is negative, so this trims the empty space under the digits: -10.4
    // rounds up to -10 and takes 10 off the height.
    if (font_) height += std::ceil(font_->descender());
    auto self = std::static_pointer_cast<UIView>(const_cast<FLOdometerNumberView *>(this)->shared_from_this());
    return {UIRoundToViewScale(width, self), UIRoundToViewScale(height, self)};
}

void FLOdometerNumberView::resizeForNumber(uint32_t number) {
    send<void(CGRect)>(this, "setFrame:"_sel, withSize(frame(), sizeForNumber(number)));
    layoutIfNeeded();
}

// Compares widths only and never shrinks the view, so it does not jitter while digits of different
// widths roll past.
void FLOdometerNumberView::_resizeIfNeededForNumber(uint32_t number) {
    CGSize s = sizeForNumber(number);
    if (s.width > frame().size.width) resizeForNumber(number);
}

// Ignores the proposed size and adds up the digit views as they stand, unlike sizeForNumber, which
// measures a number that need not be showing. An empty row gives zero.
CGSize FLOdometerNumberView::sizeThatFits(CGSize) const {
    if (row_.empty()) return CGSizeZero;
    CGFloat width = 0;
    for (auto &d : row_) width += d->frame().size.width;
    auto units = row_.front();
    CGFloat descender = units->font() ? std::ceil(units->font()->descender()) : 0;
    return {width, units->frame().size.height + descender};
}

// ---- the standard button ----

std::shared_ptr<UIButton> buttonWithTitle(const std::string &title) {
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    // Without clipping, the background image would cover the rounded corners.
    button->setClipsToBounds(true);
    button->layer()->setCornerRadius(6);
    auto label = button->titleLabel();
    label->setFont(UIFont::systemFontOfSize(FLByVariant(15.5f, 17.5f)));
    label->setNumberOfLines(0);
    label->setTextAlignment(QFTextAlignmentCenter);
    auto colors = VUZOMetricColors::energyColors();
    button->setTitleForState(title, UIControlStateNormal);
    button->setTitleColorForState(UIColor::whiteColor(), UIControlStateNormal);
    // The fill is an image because UIButton's background setter for a given state takes an image,
    // not a colour.
    button->setBackgroundImageForState(platform::fitness::vuzo_pixelImageWithColor(colors->nonGradientTextColor()),
                                       UIControlStateNormal);
    button->setTitleColorForState(colors->buttonDisabledTextColor(), UIControlStateDisabled);
    button->setBackgroundImageForState(
        platform::fitness::vuzo_pixelImageWithColor(colors->nonGradientTextColor()->colorWithAlphaComponent(0.2f)),
        UIControlStateDisabled);
    // UIKit would otherwise dim the image of a disabled button on top of the 0.2 alpha chosen
    // above.
    button->setAdjustsImageWhenDisabled(false);
    return button;
}

}  // namespace apps
