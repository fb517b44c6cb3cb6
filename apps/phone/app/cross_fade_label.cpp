/*
 * Cycles a label through its texts with a chain of delayed and animated steps on the main queue.
 * Setting texts or moving to a window tries to start the chain, and its last step starts the next
 * round. One flag keeps a second chain from running beside the first.
 */
#include "apps/phone/app/cross_fade_label.h"

#include <algorithm>
#include <chrono>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/boxes.h"
#include "platform/ui/transition.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::sendSuper;

PLATFORM_RUNTIME_REGISTER(TPHCrossFadeLabel) {
    using L = TPHCrossFadeLabel;
    c.method<&L::initWithFrame>("initWithFrame:");
    c.property<&L::isInCrossFade, &L::setInCrossFade>("inCrossFade", "isInCrossFade");
    c.property<&L::texts, &L::setTexts>("texts");
    c.property<&L::duration, &L::setDuration>("duration");
    c.property<&L::crossFadeDuration, &L::setCrossFadeDuration>("crossFadeDuration");
    c.property<&L::currentTextIndex, &L::setCurrentTextIndex>("currentTextIndex");
    c.method<&L::didMoveToWindow>("didMoveToWindow");
    c.method<&L::_crossFade>("_crossFade");
    c.ivar<&L::_inCrossFade>("_inCrossFade");
    c.ivar<&L::_texts>("_texts");
    c.ivar<&L::_duration>("_duration");
    c.ivar<&L::_crossFadeDuration>("_crossFadeDuration");
    c.ivar<&L::_currentTextIndex>("_currentTextIndex");
}

namespace {

// An index past the end or an entry that is not a string gives an empty string, so callers need no
// check of their own.
std::string textAt(const Id &texts, size_t index) {
    const auto list = objectsOf(texts);
    if (index >= list.size()) return std::string();
    auto text = platform::runtime::cast<platform::runtime::QFString>(list[index]);
    return text ? text->string() : std::string();
}

}  // namespace

Id TPHCrossFadeLabel::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UILabel::runtimeClass(), this, "initWithFrame:"_sel, frame);
    _duration = 1.4f;
    _crossFadeDuration = 0.6f;
    return self;
}

void TPHCrossFadeLabel::setTexts(const Id &texts) {
    _texts = texts;
    // The first text shows at once, even during a cycle. The _crossFade call below then returns
    // early, and the running cycle moves on to index 1 of the new texts.
    setText(textAt(_texts, 0));
    _currentTextIndex = 0;
    _crossFade();
}

void TPHCrossFadeLabel::didMoveToWindow() {
    sendSuper<void()>(UILabel::runtimeClass(), this, "didMoveToWindow"_sel);
    _crossFade();
}

void TPHCrossFadeLabel::_crossFade() {
    const Id texts = _texts;
    // This is also where the cycle stops: once the label has left its window or has fewer than two
    // texts, the next round ends here. didMoveToWindow or setTexts starts it again.
    if (!window() || _inCrossFade || objectsOf(texts).size() < 2) return;
    // Set before the wait, so calls made during the hold are turned away as well as those made
    // during the fades.
    _inCrossFade = true;
    // The pending steps hold the label until the cycle ends.
    auto self = std::static_pointer_cast<TPHCrossFadeLabel>(shared_from_this());
    // A hold that is no number or below zero is none; one of ages is held.
    const auto hold = platform::dispatch::waitOfSeconds(double(_duration));
    platform::dispatch::Queue::main()->after(hold, [self] {
        // The first dissolve goes to an empty string and the second, begun on its completion,
        // brings in the next text, so two texts never overlap.
        transitionWithViewDurationOptionsAnimationsCompletion(
            self, self->_crossFadeDuration, UIViewAnimationOptionTransitionCrossDissolve, [self] { self->setText(""); },
            [self](bool) {
                transitionWithViewDurationOptionsAnimationsCompletion(
                    self, self->_crossFadeDuration, UIViewAnimationOptionTransitionCrossDissolve,
                    [self] {
                        // The texts as they are now: ones set during the
                        // cycle are shown, never the old array's.
                        const size_t count = objectsOf(self->_texts).size();
                        // With three texts, index 2 gives (2 + 1) % 3 = 0, back to the first. A
                        // negative index counts as 0, so text 1 comes next. The count check avoids
                        // a modulo by zero when the texts were emptied meanwhile.
                        self->_currentTextIndex =
                            count ? static_cast<int32_t>((size_t(std::max(self->_currentTextIndex, 0)) + 1) % count) : 0;
                        self->setText(textAt(self->_texts, size_t(self->_currentTextIndex)));
                    },
                    [self](bool) {
                        // Must be cleared before the call below, or the guard there would return
                        // and the cycle would end after one round.
                        self->_inCrossFade = false;
                        self->_crossFade();
                    });
            });
    });
}

}  // namespace apps
