#include "apps/phone/app/voicemail_list.h"

#include <cmath>

#include "apps/phone/app/remote_in_call.h"
#include "apps/phone/voicemail/playback_controls.h"
#include "apps/phone/calls/general_log.h"
#include "platform/notify/center.h"
#include "platform/phoneui/services.h"
#include "platform/phoneui/theme.h"
#include "platform/runtime/boxes.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::phoneui::TPHDeviceScreenSizeIsCompact;
using platform::phoneui::TPHDeviceSizeDouble;
using platform::runtime::cast;
using platform::runtime::sendSuper;
using platform::telephony::kVoicemailFlagRead;

namespace {

// Cell metrics: spacing, dot, and the three vertical spacings before
// text-size scaling (compact, larger).
CGFloat spacing() { return TPHDeviceScreenSizeIsCompact() ? 6 : CGFloat(TPHDeviceSizeDouble(14, 14)) / 2; }
CGFloat dotDiameter() { return TPHDeviceScreenSizeIsCompact() ? 8 : CGFloat(TPHDeviceSizeDouble(18, 18)) / 2; }
CGFloat contactBaselineMetric() { return TPHDeviceScreenSizeIsCompact() ? 17.5f : 18.5f; }
CGFloat durationBaselineMetric() { return TPHDeviceScreenSizeIsCompact() ? 15 : 16; }
CGFloat contentBottomMetric() { return TPHDeviceScreenSizeIsCompact() ? 7.5f : 8; }

CGFloat roundToScale(CGFloat value) {
    const CGFloat scale = UIScreen::mainScreen()->scale();
    return scale > 0 ? std::round(value * scale) / scale : std::round(value);
}

std::shared_ptr<UIColor> footnoteColor() { return UIColor::systemGrayColor(); }

}  // namespace

// ---- the cell ----

PLATFORM_RUNTIME_REGISTER(QPHVoicemailTableViewCell) {
    using C = QPHVoicemailTableViewCell;
    c.method<&C::initWithStyleReuseIdentifier>("initWithStyle:reuseIdentifier:");
    c.method<&C::layoutSubviews>("layoutSubviews");
    c.property<&C::read, &C::setRead>("read");
    c.ivar<&C::_read>("_read");
    c.ivar<&C::_contactLabel>("_contactLabel");
    c.ivar<&C::_durationLabel>("_durationLabel");
    c.ivar<&C::_dateLabel>("_dateLabel");
    c.ivar<&C::_readCircle>("_readCircle");
}

Id QPHVoicemailTableViewCell::initWithStyleReuseIdentifier(int64_t style, const std::string &identifier) {
    Id self = sendSuper<Id(int64_t, std::string)>(KUICTableViewCell::runtimeClass(), this,
                                                  "initWithStyle:reuseIdentifier:"_sel, style, identifier);
    _contactLabel = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _contactLabel->setTextColor(UIColor::whiteColor());
    _contactLabel->setTextAlignment(4);  // natural
    _dateLabel = make<TPHDateLabel>(TPHDateLabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _dateLabel->setTextColor(footnoteColor());
    _dateLabel->setTextAlignment(2);
    _durationLabel = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _durationLabel->setTextColor(footnoteColor());
    _readCircle = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _readCircle->setBackgroundColor(UIColor::systemBlueColor());
    _readCircle->layer()->setMasksToBounds(true);
    _readCircle->layer()->setCornerRadius(TPHDeviceScreenSizeIsCompact() ? 4 : 4.5f);
    for (const auto &view : std::initializer_list<std::shared_ptr<UIView>>{_contactLabel, _dateLabel, _durationLabel,
                                                                          _readCircle})
        contentView()->addSubview(view);
    std::weak_ptr<QPHVoicemailTableViewCell> weak = std::static_pointer_cast<QPHVoicemailTableViewCell>(self);
    fontObserver_ = platform::notify::Center::defaultCenter().addObserver(
        std::string(UIContentSizeCategoryDidChangeNotification), nullptr, nullptr,
        [weak](const platform::notify::Notification &) {
            if (auto cell = weak.lock()) cell->adjustConstraintsForFont();
        },
        this);
    adjustConstraintsForFont();
    return self;
}

QPHVoicemailTableViewCell::~QPHVoicemailTableViewCell() { platform::notify::Center::defaultCenter().removeObservers(this); }

std::shared_ptr<UIFont> QPHVoicemailTableViewCell::_cellFontWithTextStyle(const std::string &style) {
    // Tight leading: the size the style gives, no taller lines.
    return UIFont::fontWithDescriptorSize(UIFontDescriptor::preferredFontDescriptorWithTextStyle(style), 0);
}

void QPHVoicemailTableViewCell::adjustConstraintsForFont() {
    auto footnote = _cellFontWithTextStyle(UIFontTextStyleFootnote);
    auto body = _cellFontWithTextStyle(UIFontTextStyleBody);
    _contactLabel->setFont(body);
    _dateLabel->setFont(footnote);
    _durationLabel->setFont(footnote);
    contactBaseline_ = roundToScale(body->_scaledValueForValue(contactBaselineMetric()));
    durationBaseline_ = roundToScale(footnote->_scaledValueForValue(durationBaselineMetric()));
    contentBottom_ = roundToScale(footnote->_scaledValueForValue(contentBottomMetric()));
    setNeedsLayout();
}

CGFloat QPHVoicemailTableViewCell::rowHeight() {
    auto footnote = _cellFontWithTextStyle(UIFontTextStyleFootnote);
    auto body = _cellFontWithTextStyle(UIFontTextStyleBody);
    return roundToScale(body->_scaledValueForValue(contactBaselineMetric())) +
           roundToScale(footnote->_scaledValueForValue(durationBaselineMetric())) +
           roundToScale(footnote->_scaledValueForValue(contentBottomMetric()));
}

void QPHVoicemailTableViewCell::setContact(const std::string &contact) {
    _contactLabel->setText(contact);
    setNeedsLayout();
}

void QPHVoicemailTableViewCell::setTime(const std::shared_ptr<platform::runtime::QFDate> &time) {
    _dateLabel->setDate(time);
    setNeedsLayout();
}

void QPHVoicemailTableViewCell::setDuration(double seconds) {
    _durationLabel->setText(platform::phoneui::TPHTheme::formattedStringForSeconds(seconds));
    setNeedsLayout();
}

void QPHVoicemailTableViewCell::setRead(bool read) {
    if (read == _read) return;
    _read = read;
    _readCircle->setHidden(read);
    // Read: the caller moves to the leading margin; unread: after the dot.
    setNeedsLayout();
}

void QPHVoicemailTableViewCell::layoutSubviews() {
    sendSuper<void()>(KUICTableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
    const CGRect b = contentView()->bounds();
    const CGFloat p = spacing(), d = dotDiameter();
    // Lines are placed by their baselines.
    auto place = [](const std::shared_ptr<UILabel> &label, CGFloat x, CGFloat baseline, CGFloat width) {
        auto font = label->font();
        const CGFloat ascender = font ? font->ascender() : 0, height = font ? font->lineHeight() : 0;
        label->setFrame(CGRectMake(x, baseline - ascender, std::max<CGFloat>(0, width), height));
    };
    const CGFloat contactBaseline = contactBaseline_;
    const CGFloat durationBaseline = contactBaseline + durationBaseline_;
    const CGFloat contactX = _read ? p : p + d + p;
    place(_contactLabel, contactX, contactBaseline, b.size.width - contactX - p);
    _readCircle->setFrame(CGRectMake(p, contactBaseline - d, d, d));
    const CGSize durationSize = _durationLabel->sizeThatFits(b.size);
    place(_durationLabel, p, durationBaseline, durationSize.width);
    const CGFloat dateX = p + durationSize.width + 4;
    place(_dateLabel, dateX, durationBaseline, b.size.width - dateX - p);
}

// ---- the list ----

PLATFORM_RUNTIME_REGISTER(QPHVoicemailTableViewController) {
    using C = QPHVoicemailTableViewController;
    c.method<&C::init>("init");
    c.method<&C::loadView>("loadView");
    c.method<&C::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&C::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.method<&C::tableViewDidSelectRowAtIndexPath>("tableView:didSelectRowAtIndexPath:");
    c.method<&C::tableViewEditingStyleForRowAtIndexPath>("tableView:editingStyleForRowAtIndexPath:");
    c.ivar<&C::_contentUnavailableView>("_contentUnavailableView");
}

Id QPHVoicemailTableViewController::init() {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    std::weak_ptr<QPHVoicemailTableViewController> weak =
        std::static_pointer_cast<QPHVoicemailTableViewController>(self);
    observer_ = platform::notify::Center::defaultCenter().addObserver(
        std::string(TPHVoicemailDbDidChangeNotification), nullptr, nullptr,
        [weak](const platform::notify::Notification &) {
            if (auto s = weak.lock()) s->dbChangeNotification();
        },
        this);
    return self;
}

QPHVoicemailTableViewController::~QPHVoicemailTableViewController() {
    platform::notify::Center::defaultCenter().removeObservers(this);
}

void QPHVoicemailTableViewController::loadView() {
    auto table = make<KUICTableView>(KUICTableView::runtimeClass(), "initWithFrame:style:"_sel,
                                     UIScreen::mainScreen()->bounds(), int64_t{0});
    table->setAutoresizingMask(0x12);
    table->setDataSource(shared_from_this());
    table->setDelegate(shared_from_this());
    table->setSeparatorStyle(0);
    table->setRowHeight(QPHVoicemailTableViewCell::rowHeight());
    table->registerClassForCellReuseIdentifier(QPHVoicemailTableViewCell::runtimeClass(), kVoicemailCellReuseIdentifier);
    setView(table);
    _updateNoContentViewIfNecessary();
}

std::shared_ptr<KUICTableView> QPHVoicemailTableViewController::viewAsKUICTableView() {
    return cast<KUICTableView>(view());
}

void QPHVoicemailTableViewController::_updateNoContentViewIfNecessary() {
    if (!isViewLoaded()) return;
    const uint32_t count = TPHVoicemailDbProxy::sharedInstance()->count();
    if (count == 0 && !_contentUnavailableView) {
        auto none = make<KUICContentUnavailableView>(KUICContentUnavailableView::runtimeClass(), "initWithFrame:"_sel,
                                                     view()->bounds());
        none->setAutoresizingMask(0x12);
        none->setTitle(TPHLocalizedString("VOICEMAIL_NO_VOICEMAIL"));
        view()->addSubview(none);
        _contentUnavailableView = none;
    } else if (count > 0 && _contentUnavailableView) {
        auto fading = std::move(_contentUnavailableView);
        _contentUnavailableView = nullptr;
        UIView::animateWithDurationAnimationsCompletion(0.3, [fading] { fading->setAlpha(0); },
                                                        [fading](bool) { fading->removeFromSuperview(); });
    }
}

int64_t QPHVoicemailTableViewController::tableViewNumberOfRowsInSection(const Id &, int64_t) {
    return int64_t(TPHVoicemailDbProxy::sharedInstance()->count());
}

Id QPHVoicemailTableViewController::tableViewCellForRowAtIndexPath(const Id &tableView, const Id &indexPath) {
    auto table = cast<UITableView>(tableView);
    auto path = cast<QFIndexPath>(indexPath);
    if (!table || !path || path->row() < 0) return nullptr;
    auto cell = cast<QPHVoicemailTableViewCell>(
        table->dequeueReusableCellWithIdentifierForIndexPath(kVoicemailCellReuseIdentifier, indexPath));
    if (!cell) return nullptr;
    auto record = TPHVoicemailDbProxy::sharedInstance()->getNth(uint32_t(path->row()));
    cell->setContact(TPHVoicemailDisplayName(*record, TPHLocalizedString("RECENTS_UNKNOWN_CALLER")));
    cell->setTime(std::make_shared<platform::runtime::QFDate>(record->date));
    cell->setDuration(double(record->duration));
    cell->setRead((record->flags & kVoicemailFlagRead) != 0);
    return cell;
}

void QPHVoicemailTableViewController::tableViewDidSelectRowAtIndexPath(const Id &tableView, const Id &indexPath) {
    tph_general_log().notice("%s", "-[QPHVoicemailTableViewController tableView:didSelectRowAtIndexPath:]");
    auto table = cast<UITableView>(tableView);
    auto path = cast<QFIndexPath>(indexPath);
    if (!path || path->row() < 0) return;
    auto record = TPHVoicemailDbProxy::sharedInstance()->getNth(uint32_t(path->row()));
    auto controls = TPHVoicemailPlaybackControlsViewController::create(record, false);
    controls->setAutoplayAfterViewAppears((record->flags & kVoicemailFlagRead) == 0);
    if (auto nav = cast<UINavigationController>(navigationController())) nav->pushViewControllerAnimated(controls, true);
    if (table) table->deselectRowAtIndexPathAnimated(indexPath, true);
}

void QPHVoicemailTableViewController::dbChangeNotification() {
    std::weak_ptr<QPHVoicemailTableViewController> weak =
        std::static_pointer_cast<QPHVoicemailTableViewController>(shared_from_this());
    platform::phoneui::tph_ensure_on_main_queue([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->_updateNoContentViewIfNecessary();
        if (self->isViewLoaded()) self->viewAsKUICTableView()->reloadData();
    });
}

}  // namespace apps
