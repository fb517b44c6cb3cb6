/*
 * Shows the call history as a table and dials a caller back when a row is tapped. One process-wide
 * history manager is built on a serial background queue, and the page's first fetch waits for it.
 * The page then keeps the fetched calls in a cache that the row count, the cells and the taps read
 * through; a change notification drops the cache and reloads the table. Cells are filled through
 * setters, where a changed outgoing or video flag swaps the glyph and its constraints. Fonts and
 * spacing follow the text size, and the row height is computed separately from the same metrics,
 * so the two have to stay in step.
 */
#include "apps/phone/app/recents.h"

#include <mutex>

#include "apps/phone/app/phone_app.h"
#include "apps/phone/app/utilities.h"
#include "platform/phoneui/theme.h"
#include "platform/ui/auto_layout.h"
#include "apps/phone/calls/general_log.h"
#include "platform/base/format.h"
#include "platform/callhistory/call_history.h"
#include "platform/dispatch/queue.h"
#include "platform/notify/center.h"
#include "platform/phoneui/services.h"
#include "platform/phoneui/tph_call.h"
#include "platform/runtime/boxes.h"
#include "platform/telephony/call_center.h"
#include "platform/telephony/notification_center.h"

namespace apps {

using namespace platform::runtime::literals;
using namespace platform::callhistory;
using platform::phoneui::TPHDeviceSizeDouble;
using platform::runtime::cast;
using platform::runtime::sendSuper;

// ---- the cell ----

PLATFORM_RUNTIME_REGISTER(TPHDateLabel) {
    c.method<&TPHDateLabel::initWithFrame>("initWithFrame:");
    c.method<&TPHDateLabel::timeDesignatorFont>("timeDesignatorFont");
}

Id TPHDateLabel::initWithFrame(CGRect frame) {
    return sendSuper<Id(CGRect)>(UIDateLabel::runtimeClass(), this, "initWithFrame:"_sel, frame);
}

std::shared_ptr<UIFont> TPHDateLabel::timeDesignatorFont() const { return font(); }

namespace {

// Distances before scaling: content top to the name's baseline, one baseline to the next, last
// baseline to the content's bottom, the side inset (also the gap after the glyph), and the glyph's
// height. The first three grow with the text size; padding and glyphSide are used as they stand.
struct RecentMetrics {
    CGFloat nameBaseline, line, bottom, padding, glyphSide;
};

RecentMetrics recentMetrics() {
    return platform::phoneui::TPHDeviceScreenSizeIsCompact() ? RecentMetrics{17.5f, 15, 7.5f, 6, 7.5f}
                                                             : RecentMetrics{18.5f, 16, 8, 7, 8.5f};
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(TPHRecentTableViewCell) {
    using C = TPHRecentTableViewCell;
    // Messages sent by name find these methods through the strings given here. setNeedsUpdateGlyph
    // sends updateConstraints that way and setCellUserInteractionEnabled sends
    // setUserInteractionEnabled:, so a string has to match its sender exactly.
    c.method<&C::initWithStyleReuseIdentifier>("initWithStyle:reuseIdentifier:");
    c.method<&C::layoutSubviews>("layoutSubviews");
    c.method<&C::updateConstraints>("updateConstraints");
    c.method<&C::setUserInteractionEnabled>("setUserInteractionEnabled:");
    c.method<&C::accessibilityLabel>("accessibilityLabel");
    c.property<&C::red, &C::setRed>("red");
    c.property<&C::outgoing, &C::setOutgoing>("outgoing", "isOutgoing");
    c.property<&C::video, &C::setVideo>("video", "isVideo");
    c.property<&C::needsUpdateGlyph, &C::setNeedsUpdateGlyph>("needsUpdateGlyph");
    c.property<&C::glyphImageView>("glyphImageView");
    c.ivar<&C::_outgoing>("_outgoing");
    c.ivar<&C::_nameLabel>("_nameLabel");
    c.ivar<&C::_labelLabel>("_labelLabel");
    c.ivar<&C::_timeLabel>("_timeLabel");
    c.ivar<&C::_red>("_red");
}

// The style argument is ignored: the superclass is given 3 whatever the caller passes. The order
// matters, since the labels must exist before they are constrained, and the constraints before
// adjustConstraintsForFont sets their constants.
Id TPHRecentTableViewCell::initWithStyleReuseIdentifier(int64_t, const std::string &identifier) {
    Id self = sendSuper<Id(int64_t, std::string)>(KUICTableViewCell::runtimeClass(), this,
                                                  "initWithStyle:reuseIdentifier:"_sel, int64_t{3}, identifier);
    const auto pill = backgroundPillColor();
    _nameLabel = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _nameLabel->setTextColor(UIColor::whiteColor());
    _labelLabel = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _labelLabel->setTextColor(_footnoteColor());
    _timeLabel = make<TPHDateLabel>(TPHDateLabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _timeLabel->setTextColor(_footnoteColor());
    _glyphImageView = make<UIImageView>(UIImageView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _glyphImageView->setTintColor(UIColor::colorWithWhiteAlpha(0.4f, 1));
    // Hidden to match the initial false of _outgoing and _video. The setters return early on an
    // unchanged value, so a cell that stays incoming and audio never runs the glyph update and
    // relies on this starting state.
    _glyphImageView->setHidden(true);
    for (const std::shared_ptr<UIView> &v :
         std::initializer_list<std::shared_ptr<UIView>>{_nameLabel, _labelLabel, _timeLabel, _glyphImageView}) {
        v->setBackgroundColor(pill);
        // Without this the view's frame would be turned into constraints of its own, which would
        // clash with those made in _createConstraints.
        v->setTranslatesAutoresizingMaskIntoConstraints(false);
        contentView()->addSubview(v);
    }
    // The observer holds the cell weakly, so the notification centre does not keep a discarded
    // cell alive.
    std::weak_ptr<TPHRecentTableViewCell> weak = std::static_pointer_cast<TPHRecentTableViewCell>(self);
    platform::notify::Center::defaultCenter().addObserver(
        std::string(UIContentSizeCategoryDidChangeNotification), nullptr, nullptr,
        [weak](const platform::notify::Notification &) {
            if (auto cell = weak.lock()) cell->adjustConstraintsForFont();
        },
        this);
    _createConstraints();
    adjustConstraintsForFont();
    return self;
}

// Removes the text-size observer by the same owner pointer that init registered it with.
TPHRecentTableViewCell::~TPHRecentTableViewCell() { platform::notify::Center::defaultCenter().removeObservers(this); }

// Builds a vertical chain of baselines: content top to name, name to second line, second line to
// time, time to content bottom. The four links start at 0 and get their real distances in
// adjustConstraintsForFont, while the horizontal insets are final here.
void TPHRecentTableViewCell::_createConstraints() {
    const RecentMetrics m = recentMetrics();
    const Id content = contentView();
    // Reads as a.attributeA = b.attributeB + constant. A trailing inset is therefore negative:
    // with a padding of 6 the label ends 6 before the content's trailing edge.
    auto equal = [](const Id &a, int64_t attributeA, const Id &b, int64_t attributeB, CGFloat constant,
                    float priority = UILayoutPriorityRequired) {
        return tph_constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstantPriority(
            a, attributeA, 0, b, attributeB, 1, constant, priority);
    };
    constexpr int64_t kLeading = UILayoutAttributeLeading, kTrailing = UILayoutAttributeTrailing;
    std::vector<std::shared_ptr<UILayoutConstraint>> all = {
        equal(_nameLabel, kLeading, content, kLeading, m.padding),
        equal(_nameLabel, kTrailing, content, kTrailing, -m.padding, UILayoutPriorityNearlyRequired),
        equal(_labelLabel, kTrailing, content, kTrailing, -m.padding, UILayoutPriorityNearlyRequired),
        equal(_glyphImageView, kLeading, content, kLeading, m.padding),
        equal(_timeLabel, kLeading, content, kLeading, m.padding),
        equal(_timeLabel, kTrailing, content, kTrailing, -m.padding, UILayoutPriorityNearlyRequired),
        equal(_glyphImageView, UILayoutAttributeHeight, nullptr, UILayoutAttributeNotAnAttribute, m.glyphSide),
        equal(_glyphImageView, UILayoutAttributeLastBaseline, _labelLabel, UILayoutAttributeLastBaseline, 0),
    };
    // Two alternatives for where the second line starts: after the glyph, or at the content's
    // edge. Both are required and contradict each other, so one set at a time should stay active;
    // updateConstraints switches between them.
    _outgoingGlyphConstraints = {equal(_labelLabel, kLeading, _glyphImageView, kTrailing, m.padding)};
    _noOutgoingGlyphConstraints = {equal(_labelLabel, kLeading, content, kLeading, m.padding)};
    _nameLabelBaselineConstraint = equal(_nameLabel, UILayoutAttributeLastBaseline, content, UILayoutAttributeTop, 0);
    _labelLabelBaselineConstraint =
        equal(_labelLabel, UILayoutAttributeLastBaseline, _nameLabel, UILayoutAttributeLastBaseline, 0);
    _timeLabelBaselineConstraint =
        equal(_timeLabel, UILayoutAttributeLastBaseline, _labelLabel, UILayoutAttributeLastBaseline, 0);
    _contentViewBottomConstraint = equal(content, UILayoutAttributeBottom, _timeLabel, UILayoutAttributeLastBaseline, 0,
                                         UILayoutPriorityNearlyRequired);
    for (const auto &c : all) c->setActive(true);
    // The variant without a glyph starts active, in agreement with the hidden image view.
    for (const auto &c : _noOutgoingGlyphConstraints) c->setActive(true);
    for (const auto &c : {_nameLabelBaselineConstraint, _labelLabelBaselineConstraint, _timeLabelBaselineConstraint,
                          _contentViewBottomConstraint})
        c->setActive(true);
}

std::shared_ptr<UIFont> TPHRecentTableViewCell::_cellFontWithTextStyle(const std::string &style) {
    // Tight leading: the size the style gives, no taller lines.
    return UIFont::fontWithDescriptorSize(UIFontDescriptor::preferredFontDescriptorWithTextStyle(style), 0);
}

std::shared_ptr<UIColor> TPHRecentTableViewCell::_footnoteColor() { return UIColor::systemGrayColor(); }

// Reads the preferred fonts again and rescales the four vertical distances with them. It runs once
// from init and again on each text-size notification. The name's distance scales with the body
// font, the other three with the footnote font.
void TPHRecentTableViewCell::adjustConstraintsForFont() {
    auto footnote = _cellFontWithTextStyle(UIFontTextStyleFootnote);
    auto body = _cellFontWithTextStyle(UIFontTextStyleBody);
    _nameLabel->setFont(body);
    _labelLabel->setFont(footnote);
    _timeLabel->setFont(footnote);
    const RecentMetrics m = recentMetrics();
    // Each distance is rounded to whole pixels by itself. contentHeight rounds the same way, part
    // by part, so its sum equals the chain of constraints.
    auto scaled = [](const std::shared_ptr<UIFont> &font, CGFloat value) {
        return roundToMainScreenPixels(font->_scaledValueForValue(value));
    };
    _nameLabelBaselineConstraint->setConstant(scaled(body, m.nameBaseline));
    _labelLabelBaselineConstraint->setConstant(scaled(footnote, m.line));
    _timeLabelBaselineConstraint->setConstant(scaled(footnote, m.line));
    _contentViewBottomConstraint->setConstant(scaled(footnote, m.bottom));
    setNeedsLayout();
}

// Static, so the table can ask for a height without having a cell. At a scale that leaves the
// values unchanged, a compact screen gives 17.5 + 2 * 15 + 7.5 = 55 and a larger one 18.5 + 2 * 16
// + 8 = 58.5. A distance added to the constraints has to be added here too, or rows no longer fit
// their content.
CGFloat TPHRecentTableViewCell::contentHeight() {
    auto footnote = _cellFontWithTextStyle(UIFontTextStyleFootnote);
    auto body = _cellFontWithTextStyle(UIFontTextStyleBody);
    const RecentMetrics m = recentMetrics();
    auto scaled = [](const std::shared_ptr<UIFont> &font, CGFloat value) {
        return roundToMainScreenPixels(font->_scaledValueForValue(value));
    };
    return scaled(body, m.nameBaseline) + 2 * scaled(footnote, m.line) + scaled(footnote, m.bottom);
}

void TPHRecentTableViewCell::setRed(bool red) {
    if (red == _red) return;
    _red = red;
    _nameLabel->setTextColor(red ? UIColor::systemRedColor() : UIColor::whiteColor());
    // A dimmed row keeps its dimming in the new colour.
    _setUserInteractionEnabledForLabel(isUserInteractionEnabled(), _nameLabel);
}

void TPHRecentTableViewCell::setOutgoing(bool outgoing) {
    if (outgoing == _outgoing) return;
    _outgoing = outgoing;
    setNeedsUpdateGlyph(true);
}

void TPHRecentTableViewCell::setVideo(bool video) {
    if (video == _video) return;
    _video = video;
    setNeedsUpdateGlyph(true);
}

// Only the change from false to true starts an update, and it is sent at once rather than at the
// next layout pass. updateConstraints clears the flag again, so a later change of direction or
// kind can trigger another update.
void TPHRecentTableViewCell::setNeedsUpdateGlyph(bool needs) {
    if (needs == _needsUpdateGlyph) return;
    _needsUpdateGlyph = needs;
    if (needs) platform::runtime::send<void()>(this, "updateConstraints"_sel);
}

void TPHRecentTableViewCell::updateConstraints() {
    if (_needsUpdateGlyph) {
        auto image = platform::phoneui::TPHTheme::recentCallGlyphImageForVideoOutgoing(_video, _outgoing);
        _glyphImageView->setImage(image ? image->imageWithRenderingMode(2) : nullptr);
        // A video call gets a glyph even when it was incoming; only an incoming call that is not
        // video has none. In that case the second line moves to the content's edge.
        const bool shown = _outgoing || _video;
        _glyphImageView->setHidden(!shown);
        for (const auto &c : _noOutgoingGlyphConstraints) c->setActive(!shown);
        for (const auto &c : _outgoingGlyphConstraints) c->setActive(shown);
        // Must be cleared here: while it stays true, setNeedsUpdateGlyph(true) returns early and
        // the glyph would no longer follow the flags.
        _needsUpdateGlyph = false;
        setNeedsLayout();
    }
}

void TPHRecentTableViewCell::setName(const std::string &name) {
    _name = name;
    _nameLabel->setText(name);
    setNeedsLayout();
}

void TPHRecentTableViewCell::setLabel(const std::string &label) {
    _label = label;
    _labelLabel->setText(label);
    setNeedsLayout();
}

// A history date of 978307260 becomes 60, one minute into 2001. Zero is a real date here; only an
// absent value clears the label.
void TPHRecentTableViewCell::setTime(std::optional<double> date) {
    // The history counts from 1970, dates from 2001.
    _timeLabel->setDate(date ? std::make_shared<platform::runtime::QFDate>(*date - 978307200.0) : nullptr);
    setNeedsLayout();
}

// Replaces the colour's alpha instead of multiplying it, so dimming twice still gives 0.2 and
// enabling restores full opacity. A missing label, or one without a colour, is left alone.
void TPHRecentTableViewCell::_setUserInteractionEnabledForLabel(bool enabled, const std::shared_ptr<UILabel> &label) {
    if (auto colour = label ? label->textColor() : nullptr) label->setTextColor(colour->colorWithAlphaComponent(enabled ? 1 : 0.2f));
}

void TPHRecentTableViewCell::setUserInteractionEnabled(bool enabled) {
    // Read before the superclass call, which may change the state; afterwards there would be
    // nothing to compare with and the dimming would be skipped.
    const bool was = isUserInteractionEnabled();
    sendSuper<void(bool)>(KUICTableViewCell::runtimeClass(), this, "setUserInteractionEnabled:"_sel, enabled);
    if (was == enabled) return;
    for (const auto &label : {_nameLabel, _labelLabel, std::static_pointer_cast<UILabel>(_timeLabel)})
        _setUserInteractionEnabledForLabel(enabled, label);
    _glyphImageView->setAlpha(enabled ? 1 : 0.2f);
}

// Joins the parts that have text with a comma and a space. A missed call from Ann with an empty
// second line and the time 9:41 reads as the missed-call phrase, then "Ann, 9:41", with no stray
// comma for the empty part.
std::string TPHRecentTableViewCell::accessibilityLabel() const {
    std::string out;
    auto add = [&](const std::string &part) {
        if (!part.empty()) out += (out.empty() ? "" : ", ") + part;
    };
    if (_red) add(TPHLocalizedString("missed.call"));
    add(_nameLabel->text());
    if (_outgoing) add(TPHLocalizedString("outgoing.call"));
    add(_labelLabel->text());
    add(_timeLabel->text());
    return out;
}

void TPHRecentTableViewCell::layoutSubviews() {
    sendSuper<void()>(KUICTableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
    layoutSubviewsWithConstraints(*contentView());
}

// ---- the page ----

PLATFORM_RUNTIME_REGISTER(TPHRecentViewController) {
    using C = TPHRecentViewController;
    // The table reaches its data source and delegate methods by these selector strings, after
    // loadView has made the controller both.
    c.method<&C::init>("init");
    c.method<&C::loadView>("loadView");
    c.method<&C::viewDidAppear>("viewDidAppear:");
    c.method<&C::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&C::tableViewHeightForRowAtIndexPath>("tableView:heightForRowAtIndexPath:");
    c.method<&C::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.method<&C::tableViewShouldHighlightRowAtIndexPath>("tableView:shouldHighlightRowAtIndexPath:");
    c.method<&C::tableViewWillSelectRowAtIndexPath>("tableView:willSelectRowAtIndexPath:");
    c.method<&C::tableViewDidSelectRowAtIndexPath>("tableView:didSelectRowAtIndexPath:");
    c.method<&C::tableViewEditingStyleForRowAtIndexPath>("tableView:editingStyleForRowAtIndexPath:");
}

namespace {

// State shared by all pages. The started flag guards creating the queue, firstUse guards the
// single wait for it, and manager is assigned only on the queue, so it should be read only after
// that wait.
struct Warm {
    std::once_flag started, firstUse;
    std::shared_ptr<platform::dispatch::Queue> queue;
    std::unique_ptr<CHManager> manager;
};

Warm &warm() {
    // Allocated once and never deleted, so the queue's block and the raw manager pointers handed
    // out stay valid even while other statics are destroyed at exit.
    static Warm *w = new Warm;
    return *w;
}

}  // namespace

// Returns as soon as the work is queued. Later calls do nothing, so it may be called both at
// launch and from sharedCallHistoryManager.
void TPHRecentViewController::warmUpRecentCallHistory() {
    std::call_once(warm().started, [] {
        warm().queue = platform::dispatch::Queue::createSerial("com.ovrin.CallsApp.warmUpCallHistoryQueue");
        warm().queue->async([] {
            auto manager = std::make_unique<CHManager>();
            manager->setCoalescingStrategy(kCHCoalescingStrategyRecents);
            platform::Value kinds = platform::Value::array();
            // One entry per provider, each with media type 1. The limits and the coalescing are
            // set before the first fetch, so that fetch already runs with them.
            for (const char *provider : {kCHServiceProviderTelephony, kCHServiceProviderVidora})
                kinds.push(platform::Value(platform::Value::Dictionary{
                    {kCHLimitServiceProviderKey, platform::Value(provider)},
                    {kCHLimitMediaTypeKey, platform::Value(1)}}));
            manager->setLimitingCallKinds(kinds);
            (void)manager->recentCalls();
            // Published last: whoever has waited on the queue finds a manager that is configured
            // and has fetched once.
            warm().manager = std::move(manager);
            tph_general_log().notice("%s: done pre-warming sSharedCallHistoryManager",
                                     "+[TPHRecentViewController warmUpRecentCallHistory]_block_invoke");
        });
    });
}

CHManager *TPHRecentViewController::sharedCallHistoryManager() {
    // A first use before the warm-up started starts it, rather than finding no manager.
    warmUpRecentCallHistory();
    // The queue is serial, so this sync returns only after the warm-up block queued before it has
    // finished. Threads arriving together all wait in call_once; later calls skip the wait.
    // Calling this from a block on that same queue would deadlock.
    std::call_once(warm().firstUse, [] {
        warm().queue->sync([] {
            tph_general_log().notice("%s: first use of sSharedCallHistoryManager",
                                     "+[TPHRecentViewController sharedCallHistoryManager]_block_invoke");
        });
    });
    // The caller borrows this pointer and must not delete it; the shared state keeps ownership.
    return warm().manager.get();
}

// A separate identifier for each pairing of video and outgoing means a recycled cell normally has
// the right glyph already, so setOutgoing and setVideo return early. The strings must be the ones
// loadView registers.
std::string TPHRecentViewController::_cellIdentifierForVideoOutgoing(bool video, bool outgoing) {
    if (video) return outgoing ? "TPHRecentTableViewCellOutgoingVideo" : "TPHRecentTableViewCellVideo";
    return outgoing ? "TPHRecentTableViewCellOutgoing" : "TPHRecentTableViewCellNone";
}

// A bit mask to test against a call's type. Telephony is always in it; the video service's bit is
// added only while its support level is above 1, so the answer can change while the page is open.
uint32_t TPHRecentViewController::_enabledCallTypes() {
    uint32_t types = kCHCallTypeTelephony;
    if (platform::phoneui::TPHCall::callSupportForService(2) > 1) types |= kCHCallTypeVidora;
    return types;
}

// Video calls map to 3 and audio calls of the same service to 2. Any other type, unknown ones
// included, counts as telephony, 1.
int TPHRecentViewController::_callServiceForRecentType(uint32_t type) {
    if (type == kCHCallTypeVidoraVideo) return 3;
    if (type == kCHCallTypeVidoraAudio) return 2;
    return 1;
}

// With the name Ann and a count of 3, "%@ (%@)" gives "Ann (3)" and "%2$@ x %1$@" gives "3 x Ann".
// "%@" alone gives "Ann", because the count was never used.
std::string TPHRecentViewController::_formatMoreThanOneCaller(const std::string &format, const std::string &name,
                                                               uint32_t count) {
    // Exactly two object conversions, in turn or by position; anything else
    // (other kinds, widths, a third argument) gives the name alone.
    std::vector<std::string> args{name, std::to_string(count)};
    std::string out;
    int inTurn = 0;
    bool positional = false, plain = false;
    std::vector<bool> used(2, false);
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        // A doubled percent sign is a literal one and uses up no argument.
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '@') {
            // Refuses a mix of the two styles, and also a third conversion in turn, which would
            // read past the two arguments.
            if (positional || inTurn >= 2) return name;
            plain = true;
            used[size_t(inTurn)] = true;
            out += args[size_t(inTurn++)];
            ++i;
            continue;
        }
        if (i + 3 < format.size() && (format[i + 1] == '1' || format[i + 1] == '2') && format[i + 2] == '$' &&
            format[i + 3] == '@') {
            if (plain) return name;
            positional = true;
            const size_t at = size_t(format[i + 1] - '1');
            used[at] = true;
            out += args[at];
            // Together with the loop's own step this passes the four characters of a conversion
            // such as "%1$@".
            i += 3;
            continue;
        }
        // Reached by other conversions such as "%d", and by a lone percent sign at the end of the
        // format.
        return name;
    }
    // Both arguments must have appeared. By position one may repeat: "%1$@ %2$@ %1$@" gives "Ann 3
    // Ann", while "%1$@ %1$@" falls back to the name.
    return used[0] && used[1] ? out : name;
}

std::string TPHRecentViewController::_nameForRecentCall(const CHRecentCall &call) {
    // The availability is tested before the caller id, so a blocked call is named as blocked
    // whether or not it carries an id.
    if (call.callerIdAvailability() == 1) return TPHLocalizedString("RECENTS_BLOCKED_CALLER");
    if (call.callerIdAvailability() == 2 || !call.callerId()) return TPHLocalizedString("RECENTS_UNKNOWN_CALLER");
    const std::string name = call.callerNameForDisplay();
    // The count is shown from two occurrences up; a single call shows the bare name.
    if (call.numberOfOccurrences() < 2) return name;
    return _formatMoreThanOneCaller(TPHLocalizedString("RECENTS_MORE_THAN_ONE_CALLER"), name,
                                    call.numberOfOccurrences());
}

// Calls of the video service show a fixed translated text, one for audio and one for video; the
// others show the text the call record supplies.
std::string TPHRecentViewController::_labelForRecentCall(const CHRecentCall &call) {
    switch (_callServiceForRecentType(call.callType())) {
        case 2: return TPHLocalizedString("RECENTS_VIDORA_AUDIO");
        case 3: return TPHLocalizedString("RECENTS_VIDORA");
        default: return call.callerIdSubStringForDisplay();
    }
}

platform::telephony::TUHandle TPHRecentViewController::_handleForRecentCall(const CHRecentCall &call) {
    return {call.callerIdIsEmailAddress() ? platform::telephony::TUHandle::kEmailAddress
                                          : platform::telephony::TUHandle::kPhoneNumber,
            call.callerId().value_or("")};
}

Id TPHRecentViewController::init() {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    std::weak_ptr<TPHRecentViewController> weak = std::static_pointer_cast<TPHRecentViewController>(self);
    // Shared by both observers. The weak reference lets the page be destroyed while they are
    // registered; the destructor then removes them by the same owner pointer.
    auto reload = [weak](const platform::notify::Notification &n) {
        if (auto s = weak.lock()) s->_reloadDueToNotification(n.name);
    };
    platform::telephony::NotificationCenter::defaultCenter().addObserver(
        std::string(platform::telephony::TUCallCapabilitiesVidoraAvailabilityChangedNotification), reload, this);
    observers_.push_back(platform::notify::Center::defaultCenter().addObserver(
        std::string(kCallHistoryDatabaseChangedNotification), nullptr, nullptr, reload, this));
    setTitle(TPHLocalizedString("RECENTS_NAV_TITLE"));
    return self;
}

TPHRecentViewController::~TPHRecentViewController() {
    platform::telephony::NotificationCenter::defaultCenter().removeObservers(this);
    platform::notify::Center::defaultCenter().removeObservers(this);
}

void TPHRecentViewController::loadView() {
    auto table = make<KUICTableView>(KUICTableView::runtimeClass(), "initWithFrame:style:"_sel,
                                     UIScreen::mainScreen()->bounds(), int64_t{0});
    table->setAutoresizingMask(0x12);
    // shared_from_this needs the controller to be owned by a shared_ptr already, which rules out
    // doing this in a constructor.
    table->setDataSource(shared_from_this());
    table->setDelegate(shared_from_this());
    table->setSeparatorStyle(0);
    table->setRowHeight(TPHDeviceSizeDouble(46, 50));
    // Registers all four pairings, since cellForRow dequeues by whichever one a call needs.
    for (auto [video, outgoing] : {std::pair{true, true}, {true, false}, {false, true}, {false, false}})
        table->registerClassForCellReuseIdentifier(TPHRecentTableViewCell::runtimeClass(),
                                                   _cellIdentifierForVideoOutgoing(video, outgoing));
    setView(table);
    // Has to follow setView, because the check returns early while no view is loaded.
    _updateNoContentViewIfNecessary();
}

void TPHRecentViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    if (auto app = TPHApplication::sharedApp())
        app->syncActivityForViewControllerContactUserActivity(shared_from_this(), platform::Value());
}

std::shared_ptr<KUICTableView> TPHRecentViewController::viewAsKUICTableView() { return cast<KUICTableView>(view()); }

// Fetches on first use and then serves the cache. The optional tells "not fetched yet" from
// "fetched and empty", so an empty history is not queried again for each question the table asks.
// The returned reference is good only until the next reload resets the cache.
const std::vector<std::shared_ptr<CHRecentCall>> &TPHRecentViewController::_recentCalls() {
    if (!recentCalls_) {
        CHManager *manager = sharedCallHistoryManager();
        auto calls = manager ? manager->recentCalls() : CHManager::Calls{};
        // Keeps the front of the list: 250 calls become the first 100. The size test matters,
        // since resizing a shorter list would pad it with null records.
        if (calls.size() > kTPHMaxRecentCalls) calls.resize(kTPHMaxRecentCalls);
        recentCalls_ = std::move(calls);
    }
    return *recentCalls_;
}

// Whether _contentUnavailableView is set records whether the empty notice is up, so repeated calls
// with the same outcome change nothing.
void TPHRecentViewController::_updateNoContentViewIfNecessary() {
    if (!isViewLoaded()) return;
    const bool empty = _recentCalls().empty();
    if (empty && !_contentUnavailableView) {
        auto none = make<KUICContentUnavailableView>(KUICContentUnavailableView::runtimeClass(), "initWithFrame:"_sel,
                                                     view()->bounds());
        none->setAutoresizingMask(0x12);
        none->setTitle(TPHLocalizedString("RECENTS_NO_RECENTS"));
        view()->addSubview(none);
        _contentUnavailableView = none;
    } else if (!empty && _contentUnavailableView) {
        // The member is cleared before the fade starts. If the history empties again within those
        // 0.3 seconds, a new notice is made instead of reusing the one on its way out, which the
        // two blocks keep alive until it is removed.
        auto fading = std::move(_contentUnavailableView);
        _contentUnavailableView = nullptr;
        UIView::animateWithDurationAnimationsCompletion(0.3, [fading] { fading->setAlpha(0); },
                                                        [fading](bool) { fading->removeFromSuperview(); });
    }
}

void TPHRecentViewController::_reloadDueToNotification(const std::string &name) {
    tph_general_log().notice("%s: %s", "-[TPHRecentViewController _reloadDueToNotification:]", name);
    std::weak_ptr<TPHRecentViewController> weak = std::static_pointer_cast<TPHRecentViewController>(shared_from_this());
    // The cache and the views are touched only inside this block. The page is looked up again
    // there, as it may be gone by the time the block runs.
    platform::phoneui::tph_ensure_on_main_queue([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Dropping the cache comes first, so that both the empty notice and the reloaded table see
        // the newly fetched calls. With no view loaded, the fetch is left to the next use.
        self->recentCalls_.reset();
        self->_updateNoContentViewIfNecessary();
        if (self->isViewLoaded()) self->viewAsKUICTableView()->reloadData();
    });
}

// Gives null for anything that is not an index path and for a row outside the cache; with 100
// calls, row 99 is the last valid one. The section is not looked at.
std::shared_ptr<CHRecentCall> TPHRecentViewController::recordAt(const Id &indexPath) {
    auto path = cast<QFIndexPath>(indexPath);
    const auto &calls = _recentCalls();
    if (!path || path->row() < 0 || size_t(path->row()) >= calls.size()) return nullptr;
    return calls[size_t(path->row())];
}

CGFloat TPHRecentViewController::tableViewHeightForRowAtIndexPath(const Id &, const Id &) {
    return TPHRecentTableViewCell::contentHeight();
}

int64_t TPHRecentViewController::tableViewNumberOfRowsInSection(const Id &, int64_t) {
    return static_cast<int64_t>(_recentCalls().size());
}

Id TPHRecentViewController::tableViewCellForRowAtIndexPath(const Id &tableView, const Id &indexPath) {
    auto table = cast<UITableView>(tableView);
    auto call = recordAt(indexPath);
    if (!table || !call) return nullptr;
    // Audio calls of the video service are not counted as video, so they get a glyph only when
    // outgoing.
    const bool video = call->callType() == kCHCallTypeVidoraVideo;
    const bool outgoing = (call->callStatus() & kCHCallStatusOutgoing) != 0;
    auto cell = cast<TPHRecentTableViewCell>(
        table->dequeueReusableCellWithIdentifierForIndexPath(_cellIdentifierForVideoOutgoing(video, outgoing), indexPath));
    if (!cell) return nullptr;
    // Compares the whole status, while outgoing above tests a single bit. A status that combines
    // the missed value with further bits is not shown in red.
    cell->setRed(call->callStatus() == kCHCallStatusMissed);
    cell->setOutgoing(outgoing);
    cell->setVideo(video);
    // Name, second line and time are set for each row, since a recycled cell still carries those
    // of the call it showed before.
    cell->setName(_nameForRecentCall(*call));
    cell->setLabel(_labelForRecentCall(*call));
    cell->setTime(call->date());
    // Calling back takes three things: a type enabled at the moment, availability 0 and a caller
    // id. If one is missing the row is dimmed and takes no touches.
    const bool callable = (call->callType() & _enabledCallTypes()) != 0 && call->callerIdAvailability() == 0 &&
                          call->callerId().has_value();
    cell->setCellUserInteractionEnabled(callable);
    return cell;
}

bool TPHRecentViewController::tableViewShouldHighlightRowAtIndexPath(const Id &, const Id &indexPath) {
    auto call = recordAt(indexPath);
    return call && (call->callType() & _enabledCallTypes()) != 0;
}

Id TPHRecentViewController::tableViewWillSelectRowAtIndexPath(const Id &tableView, const Id &indexPath) {
    // Returning null refuses the selection, so the table does not go on to didSelectRow, where the
    // call is placed.
    return tableViewShouldHighlightRowAtIndexPath(tableView, indexPath) ? indexPath : nullptr;
}

void TPHRecentViewController::tableViewDidSelectRowAtIndexPath(const Id &tableView, const Id &indexPath) {
    if (auto call = recordAt(indexPath)) {
        auto centre = platform::telephony::TUCallCenter::sharedInstance();
        // The provider lookup has its own numbering: service 3, video, becomes 2, and services 1
        // and 2 both become 1. The service the provider reports goes into the dial request.
        auto provider = centre->providerManager().providerForRecentCall(call->serviceProvider().value_or(""),
                                                                        _callServiceForRecentType(call->callType()) == 3 ? 2 : 1);
        platform::telephony::TUDialRequest request;
        request.handle = _handleForRecentCall(*call);
        request.service = provider.service;
        platform::phoneui::TPHCall::dial(request);
    }
    // Runs even when no record was found, so the row does not stay highlighted.
    if (auto table = cast<UITableView>(tableView)) table->deselectRowAtIndexPathAnimated(indexPath, true);
}

}  // namespace apps
