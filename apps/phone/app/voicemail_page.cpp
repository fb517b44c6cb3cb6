#include "apps/phone/app/voicemail_page.h"

#include "apps/phone/app/carrier_info.h"
#include "apps/phone/app/phone_app.h"
#include "apps/phone/app/remote_in_call.h"
#include "apps/phone/app/voicemail_list.h"
#include "platform/base/assert.h"
#include "platform/phoneui/services.h"
#include "platform/phoneui/theme.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::phoneui::TPHDeviceScreenSizeIsCompact;
using platform::phoneui::TPHLayoutMetricFromPixels;
using platform::phoneui::TPHTheme;
using platform::runtime::sendSuper;

// ---- the page for users without visual voicemail ----

PLATFORM_RUNTIME_REGISTER(TPHVoicemailNoVVMViewController) {
    using C = TPHVoicemailNoVVMViewController;
    c.method<&C::viewDidLoad>("viewDidLoad");
    c.method<&C::viewDidLayoutSubviews>("viewDidLayoutSubviews");
    c.ivar<&C::_accessTextView>("_accessTextView");
    c.ivar<&C::_phoneImageView>("_phoneImageView");
}

namespace {

struct NoVVMMetrics {
    CGFloat baseline, leading, trailing, gap, textPixels;
};

NoVVMMetrics noVVMMetrics() {
    if (TPHDeviceScreenSizeIsCompact()) return {42.5f, 6, -4.5f, 16.5f, 31};
    return {48.5f, 6, -4.5f, 19, 34};
}

}  // namespace

void TPHVoicemailNoVVMViewController::viewDidLoad() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "viewDidLoad"_sel);
    _accessTextView = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _accessTextView->setText(TPHLocalizedString("ACCESS_VOICEMAIL_ON_PHONE"));
    _accessTextView->setTextColor(UIColor::whiteColor());
    _accessTextView->setFont(
        TPHTheme::mediumFontOfSize(CGFloat(TPHLayoutMetricFromPixels(noVVMMetrics().textPixels))));
    _accessTextView->setTextAlignment(4);
    _accessTextView->setLineBreakMode(0);
    _accessTextView->setNumberOfLines(0);
    view()->addSubview(_accessTextView);
    _phoneImageView = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel,
                                        TPHTheme::voicemailNoVisualVoicemailPhoneImage());
    _phoneImageView->setContentMode(1);  // aspect fit
    view()->addSubview(_phoneImageView);
    _installConstraints();
}

void TPHVoicemailNoVVMViewController::_installConstraints() {
    _accessTextView->setTranslatesAutoresizingMaskIntoConstraints(false);
    _phoneImageView->setTranslatesAutoresizingMaskIntoConstraints(false);
    view()->setNeedsLayout();
}

// The layout the page's constraints ask for: the text's first baseline at
// the metric below the top, inset at both sides; the picture centred below
// it, never past the page's bottom.
void TPHVoicemailNoVVMViewController::viewDidLayoutSubviews() {
    if (!_accessTextView || !_phoneImageView) return;
    const NoVVMMetrics m = noVVMMetrics();
    const CGRect b = view()->bounds();
    const CGFloat width = b.size.width - m.leading + m.trailing;
    const CGSize text = _accessTextView->sizeThatFits(CGSize{width, 10000});
    auto font = _accessTextView->font();
    const CGFloat top = m.baseline - (font ? font->ascender() : 0);
    _accessTextView->setFrame(CGRectMake(m.leading, top, width, text.height));
    const CGFloat imageTop = top + text.height + m.gap;
    CGSize image = _phoneImageView->image() ? _phoneImageView->image()->size() : CGSize{0, 0};
    const CGFloat room = std::max<CGFloat>(0, b.size.height - imageTop);
    if (image.height > room && image.height > 0) {
        image.width *= room / image.height;
        image.height = room;
    }
    _phoneImageView->setFrame(CGRectMake((b.size.width - image.width) / 2, imageTop, image.width, image.height));
}

// ---- the Voicemail page ----

PLATFORM_RUNTIME_REGISTER(TPHVoicemailViewController) {
    using C = TPHVoicemailViewController;
    c.method<&C::init>("init");
    c.method<&C::initWithNibNameBundle>("initWithNibName:bundle:");
    c.method<&C::initWithCoder>("initWithCoder:");
    c.method<&C::viewDidLoad>("viewDidLoad");
    c.method<&C::didMoveToParentViewController>("didMoveToParentViewController:");
    c.method<&C::voicemailTableView>("voicemailTableView");
    c.ivar<&C::_subViewController>("_subViewController");
}

Id TPHVoicemailViewController::initWithNibNameBundle(const std::string &, const Id &) {
    platform::assertionFailed("-[TPHVoicemailViewController initWithNibName:bundle:]", __FILE__, __LINE__,
                              "-initWithNibName:bundle: is invalid. Use -init instead.");
}

Id TPHVoicemailViewController::initWithCoder(const Id &) {
    platform::assertionFailed("-[TPHVoicemailViewController initWithCoder:]", __FILE__, __LINE__,
                              "-initWithCoder: is invalid. Use -init instead.");
}

Id TPHVoicemailViewController::init() {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    if (carrierSupportsVisualVoicemail())
        _subViewController = make<QPHVoicemailTableViewController>(QPHVoicemailTableViewController::runtimeClass(),
                                                                   "init"_sel);
    else
        _subViewController =
            make<TPHVoicemailNoVVMViewController>(TPHVoicemailNoVVMViewController::runtimeClass(), "init"_sel);
    setTitle(TPHLocalizedString("VOICEMAIL_NAV_TITLE"));
    return self;
}

bool TPHVoicemailViewController::carrierSupportsVisualVoicemail() {
    return TPHCarrierInfoQuibReplication::sharedInstance().isVisualVoicemailServiceSubscribed();
}

void TPHVoicemailViewController::viewDidLoad() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "viewDidLoad"_sel);
    addChildViewController(_subViewController);
    _subViewController->didMoveToParentViewController(shared_from_this());
    _subViewController->view()->setFrame(view()->bounds());
    view()->addSubview(_subViewController->view());
}

void TPHVoicemailViewController::didMoveToParentViewController(const Id &parent) {
    sendSuper<void(Id)>(UIViewController::runtimeClass(), this, "didMoveToParentViewController:"_sel, parent);
    if (!parent) return;
    if (auto app = TPHApplication::sharedApp())
        app->syncActivityForViewControllerContactUserActivity(shared_from_this(), platform::Value());
}

Id TPHVoicemailViewController::voicemailTableView() { return _subViewController->view(); }

}  // namespace apps
