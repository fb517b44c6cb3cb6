/*
 * Registers a switch and a dictation screen with the runtime, and passes the outcome of dictation
 * to the screen's delegate. A screen puts itself in one shared weak slot when it appears and
 * clears the slot when it disappears. Callers find the screen through that slot, then enter text
 * or cancel; neither call takes the screen down.
 */
#include "platform/ui/wrist_tables.h"

#include "platform/ui/application.h"

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;

PLATFORM_RUNTIME_PROTOCOL("KUICRapidpadViewControllerDelegate") {
    p.instanceMethod("rapidpad:textEntered:", runtime::Requirement::Required);
    p.instanceMethod("rapidpadInputCancelled:", runtime::Requirement::Optional);
}

PLATFORM_RUNTIME_REGISTER(KUICSwitch) {}

namespace {
// Being weak, the slot does not keep a screen alive, so one destroyed while still recorded reads
// back as null.
std::weak_ptr<KUICDictationViewController> &visibleDictation() {
    static std::weak_ptr<KUICDictationViewController> visible;
    return visible;
}
}  // namespace

PLATFORM_RUNTIME_REGISTER(KUICDictationViewController) {
    c.property<&KUICDictationViewController::delegate, &KUICDictationViewController::setDelegate>("delegate");
    c.method<&KUICDictationViewController::loadView>("loadView");
    c.method<&KUICDictationViewController::viewDidAppear>("viewDidAppear:");
    c.method<&KUICDictationViewController::viewDidDisappear>("viewDidDisappear:");
    c.ivar<&KUICDictationViewController::delegate_>("_delegate", "KUICRapidpadViewControllerDelegate");
}

void KUICDictationViewController::loadView() {
    auto v = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    v->setBackgroundColor(UIColor::blackColor());
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setText("Listening");
    label->setTextColor(UIColor::whiteColor());
    label->setTextAlignment(QFTextAlignmentCenter);
    label->sizeToFit();
    // The label must already be sized, since its frame gives the size to centre. Flooring keeps
    // the origin whole: a width of 201 and a label of 80 give 60.5, so x becomes 60.
    CGRect b = v->bounds();
    CGRect f = label->frame();
    label->setFrame(CGRectMake(std::floor((b.size.width - f.size.width) / 2), std::floor((b.size.height - f.size.height) / 2),
                               f.size.width, f.size.height));
    v->addSubview(label);
    setView(v);
}

void KUICDictationViewController::viewDidAppear(bool) { visibleDictation() = selfOf(this); }

void KUICDictationViewController::viewDidDisappear(bool) {
    // If another screen has appeared in the meantime, the slot already names that one and must be
    // left alone.
    if (visibleDictation().lock().get() == this) visibleDictation().reset();
}

void KUICDictationViewController::_enterText(const std::string &text) {
    // The lock gives a strong reference, which keeps the delegate alive through the call.
    Id d = delegate();
    if (runtime::respondsToSelector(d, "rapidpad:textEntered:"_sel))
        send<void(Id, Id)>(d, "rapidpad:textEntered:"_sel, shared_from_this(), Id(std::make_shared<QFAttributedString>(text)));
}

void KUICDictationViewController::_cancel() {
    Id d = delegate();
    if (runtime::respondsToSelector(d, "rapidpadInputCancelled:"_sel)) send<void(Id)>(d, "rapidpadInputCancelled:"_sel, shared_from_this());
}

std::shared_ptr<KUICDictationViewController> KUICDictationViewController::_visible() { return visibleDictation().lock(); }

}  // namespace platform::ui
