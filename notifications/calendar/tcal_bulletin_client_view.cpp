/*
 * Turns an event representation into labels and a notes text view and places them by baseline. The
 * init method wraps each item in a header and text pair, and styling a label also adds it to the
 * view. Supplementary pairs are appended as items, then conflicts, then notes, and that order is
 * also their order on screen. layoutSubviews walks the pairs downwards, carrying the last baseline
 * from label to label, then sizes the card and the platter. sizeThatFits runs that layout and
 * reads its height from the resulting frames. Missing localizations become empty texts, which
 * layout skips.
 */
#include "notifications/calendar/tcal_bulletin_client_view.h"

#include <cairo.h>

#include <cmath>
#include <mutex>

#include "platform/bundle/bundle.h"
#include "platform/calendar/conflict_scanner.h"
#include "platform/datadetectors/data_detectors.h"
#include "platform/log/log.h"
#include "platform/dispatch/clock.h"
#include "platform/ui/screen_sizes.h"

namespace notifications {

namespace ui = platform::ui;
namespace cal = platform::calendar;
using platform::runtime::Id;
using platform::runtime::sendSuper;
using namespace platform::runtime::literals;

namespace {

// Rounds a length to whole device pixels so that edges stay sharp. At scale 2, 10.3 becomes
// round(20.6) / 2 = 10.5. A scale that is not positive is replaced by 2, which also rules out a
// division by zero.
ui::CGFloat px(ui::CGFloat v) {
    const ui::CGFloat scale = ui::mainScreenScale() > 0 ? ui::mainScreenScale() : 2;
    return std::round(v * scale) / scale;
}

// Made once per process and reused.
const std::shared_ptr<ui::UIColor> &titleHeaderColor() {
    // The pointer is never deleted, so no destructor runs at exit and the returned reference stays
    // valid for the whole process. The other colours below work the same way.
    static auto *c = new std::shared_ptr<ui::UIColor>(ui::UIColor::colorWithRedGreenBlueAlpha(1, 55 / 255.0, 55 / 255.0, 1));
    return *c;
}
const std::shared_ptr<ui::UIColor> &subtitleHeaderColor() {
    static auto *c = new std::shared_ptr<ui::UIColor>(ui::UIColor::colorWithWhiteAlpha(0.6, 1));
    return *c;
}
const std::shared_ptr<ui::UIColor> &supplementaryHeaderColor() {
    static auto *c = new std::shared_ptr<ui::UIColor>(ui::UIColor::colorWithWhiteAlpha(178 / 255.0, 1));
    return *c;
}
const std::shared_ptr<ui::UIColor> &cardTextColor() {
    static auto *c = new std::shared_ptr<ui::UIColor>(ui::UIColor::blackColor());
    return *c;
}

// Unlike the colours, fonts are asked for on each call, because the preferred font depends on the
// user's text size.
std::shared_ptr<ui::UIFont> headlineFont() { return ui::UIFont::preferredFontForTextStyle(ui::UIFontTextStyleHeadline); }
std::shared_ptr<ui::UIFont> bodyFont() { return ui::UIFont::preferredFontForTextStyle(ui::UIFontTextStyleBody); }
std::shared_ptr<ui::UIFont> footnoteFont() { return ui::UIFont::preferredFontForTextStyle(ui::UIFontTextStyleFootnote); }

// The white card: square top corners, the bottom ones rounded by 5.
std::shared_ptr<ui::UIImage> backgroundPlatterImage() {
    static std::once_flag once;
    static std::shared_ptr<ui::UIImage> *image = nullptr;
    // call_once makes concurrent first callers wait until the image is stored, so the dereference
    // below never sees null.
    std::call_once(once, [] {
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 30);
        cairo_t *cr = cairo_create(s);
        // The surface has 40 by 30 pixels. Scaling by 2 lets the path be written in points, 20 by
        // 15, matching the scale of 2 given to the image.
        cairo_scale(cr, 2, 2);
        const double w = 20, h = 15, r = 5;
        cairo_move_to(cr, 0, 0);
        cairo_line_to(cr, w, 0);
        cairo_line_to(cr, w, h - r);
        // Cairo's angles grow from the positive x axis towards positive y, which points down. 0 to
        // π/2 therefore turns from the right edge at (20, 10) to the bottom edge at (15, 15), and
        // the second arc turns from (5, 15) up to (0, 10).
        cairo_arc(cr, w - r, h - r, r, 0, M_PI / 2);
        cairo_line_to(cr, r, h);
        cairo_arc(cr, r, h - r, r, M_PI / 2, M_PI);
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_fill(cr);
        cairo_destroy(cr);
        image = new std::shared_ptr<ui::UIImage>(ui::UIImage::imageWithSurface(s, 2, "TCALCardBackground"));
        cairo_surface_destroy(s);
    });
    return *image;
}

// The frame stays zero here; layoutSubviews gives the label its size and position. Font and colour
// come from style().
std::shared_ptr<ui::UILabel> newLabel(const std::string &text) {
    auto label = ui::make<ui::UILabel>(ui::UILabel::runtimeClass(), "initWithFrame:"_sel, ui::CGRectZero);
    label->setText(text);
    return label;
}

}  // namespace

void tcalDetectPhoneNumbers(const std::string &text,
                            const std::function<void(const std::string &url, size_t start, size_t length)> &found) {
    for (const auto &r : platform::datadetectors::detectPhoneNumbers(text)) {
        // Only lengths: the notes may be confidential.
        platform::log::Handle("com.ovrin.AgendaAlertView", "default")
            .debug("Found phone # [%ld] as URL [%ld] in string [%ld]", static_cast<long>(r.text.size()),
                   static_cast<long>(r.url.size()), static_cast<long>(text.size()));
        // An empty callback is allowed, and then the matches are only logged. The callback runs
        // synchronously, once per match, so it may capture locals of the caller by reference.
        if (found) found(r.url, r.start, r.length);
    }
}

std::string tcalLocalizedString(const std::string &key) {
    auto bundle = platform::bundle::Bundle::bundleForClass(TCALBulletinClientView::runtimeClass());
    if (!bundle) return {};
    // The default "\x01" marks a missing entry, so a key without a translation can be told apart
    // and becomes "" instead of showing up on screen.
    std::string text = bundle->localizedStringForKeyValueTable(key, "\x01", "Localizable");
    return text == "\x01" ? std::string() : text;
}

PLATFORM_RUNTIME_REGISTER(TCALTextAndHeaderViewPair) {
    c.ivar<&TCALTextAndHeaderViewPair::_textLabel>("_textLabel", "UILabel");
    c.ivar<&TCALTextAndHeaderViewPair::_textView>("_textView", "UITextView");
    c.ivar<&TCALTextAndHeaderViewPair::_headerLabel>("_headerLabel", "UILabel");
}

// Creates labels only for the parts the item has, so either label may stay null and users of the
// pair must check. A line limit below 1 leaves the label's own default in place.
Id TCALTextAndHeaderViewPair::initWithItem(const cal::TCUIKTextAndHeaderItem &item) {
    if (item.text) _textLabel = newLabel(*item.text);
    if (item.header) _headerLabel = newLabel(*item.header);
    if (_textLabel && item.numberOfLines >= 1) _textLabel->setNumberOfLines(item.numberOfLines);
    return shared_from_this();
}

// This form has no text label. sizeThatFits relies on that to measure the text view instead.
Id TCALTextAndHeaderViewPair::initWithHeaderTextView(std::shared_ptr<ui::UILabel> header,
                                                     std::shared_ptr<ui::UITextView> textView) {
    _headerLabel = std::move(header);
    _textView = std::move(textView);
    return shared_from_this();
}

Id TCALTextAndHeaderViewPair::initWithHeaderText(std::shared_ptr<ui::UILabel> header, std::shared_ptr<ui::UILabel> text) {
    _headerLabel = std::move(header);
    _textLabel = std::move(text);
    return shared_from_this();
}

std::optional<TCALRelativeDate> relativeDateKeyForDate(double date, bool allDay, double now) {
    // Only now loses its fraction; date keeps its own. An event exactly 31 seconds after the
    // current whole second thus counts as 31 seconds away, however far into that second the call
    // comes.
    now = std::floor(now);
    if (allDay) return std::nullopt;
    const double diff = date - now;
    // Dates a bulletin carries are outside data: anything past a few
    // thousand years (or not a number) gets the absolute form.
    if (!std::isfinite(diff) || std::fabs(diff) > 1e11) return std::nullopt;
    const bool later = diff > 0;
    const double magnitude = std::fabs(diff);
    // The range check above must come first: converting a double that does not fit into int64_t is
    // undefined. The magnitude is then split into whole days, hours, minutes and seconds, so 90
    // seconds gives 1 minute and 30 seconds.
    const auto days = static_cast<int64_t>(magnitude / 86400);
    const double rest = magnitude - static_cast<double>(days) * 86400;
    const auto hours = static_cast<int64_t>(rest / 3600);
    const auto minutes = static_cast<int64_t>((rest - static_cast<double>(hours) * 3600) / 60);
    const auto seconds = static_cast<int64_t>(rest - static_cast<double>(hours) * 3600 - static_cast<double>(minutes) * 60);
    std::string unit;
    int64_t n = 0;
    if (days != 0) {
        // Only past days have a relative form, and the remaining hours are dropped: 1 day and 5
        // hours ago still counts as 1 day. Days ahead, like any distance from one hour up to a
        // day, use the absolute form.
        if (later) return std::nullopt;
        unit = "DAY";
        n = days;
    } else if (hours != 0) {
        return std::nullopt;
    } else {
        // Rounds to the nearest minute, with exactly 30 seconds going down: 1:30 gives 1 and 1:31
        // gives 2. 59:45 gives 60, which remains a minute count because the hours were already
        // found to be 0.
        n = minutes + (seconds > 30 ? 1 : 0);
        if (n == 0) return TCALRelativeDate{"RELATIVE_DATE_NOW", 0};
        unit = "MIN";
    }
    // Three days ago gives RELATIVE_DATE_PAST_DAY_PLURAL with 3. FUTURE combined with DAY cannot
    // occur, since days ahead have returned already.
    return TCALRelativeDate{std::string("RELATIVE_DATE_") + (later ? "FUTURE" : "PAST") + "_" + unit + "_" +
                                (n == 1 ? "SINGULAR" : "PLURAL"),
                            n};
}

// Sends by name depend on these selector strings: sizeThatFits sends layoutSubviews this way, and
// the init method is invoked through its selector. Keep each string in step with its callers.
PLATFORM_RUNTIME_REGISTER(TCALBulletinClientView) {
    c.method<&TCALBulletinClientView::initWithNotificationRepresentationDisplaySupplementaryItems>(
        "initWithNotificationRepresentation:displaySupplementaryItems:");
    c.method<&TCALBulletinClientView::layoutSubviews>("layoutSubviews");
    c.method<&TCALBulletinClientView::sizeThatFits>("sizeThatFits:");
    c.method<&TCALBulletinClientView::updateRelativeDateLabel>("updateRelativeDateLabel");
    c.method<&TCALBulletinClientView::handleLocaleChange>("handleLocaleChange");
    c.ivar<&TCALBulletinClientView::_titleTextAndHeader>("_titleTextAndHeader", "TCALTextAndHeaderViewPair");
    c.ivar<&TCALBulletinClientView::_subtitleTextAndHeader>("_subtitleTextAndHeader", "TCALTextAndHeaderViewPair");
}

void TCALBulletinClientView::style(const std::shared_ptr<ui::UILabel> &label, const std::shared_ptr<ui::UIFont> &font,
                                   const std::shared_ptr<ui::UIColor> &color) {
    // Accepting null lets callers style both labels of a pair without checking which ones the item
    // had.
    if (!label) return;
    label->setFont(font);
    label->setTextColor(color);
    label->setBackgroundColor(ui::UIColor::clearColor());
    label->setTextAlignment(ui::QFTextAlignmentNatural);
    // 0 means no line limit. Any limit has to be set after this call, as the init method does for
    // the title text.
    label->setNumberOfLines(0);
    addSubview(label);
}

Id TCALBulletinClientView::initWithNotificationRepresentationDisplaySupplementaryItems(
    const std::shared_ptr<cal::TCUIKEventNotificationRepresentation> &representation, bool displaySupplementaryItems) {
    const ui::CGRect screen = ui::UIScreen::mainScreen()->bounds();
    Id self = sendSuper<Id(ui::CGRect)>(ui::UIView::runtimeClass(), this, "initWithFrame:"_sel, screen);
    if (!self) return nullptr;
    auto attributes = platform::shell::WUISBulletinLongLookLayoutAttributes::sharedInstance();
    const ui::CGFloat inset = attributes->platterLeftRightInset();
    // This frame and the card's below are provisional; layoutSubviews replaces both. The platter
    // is added first so that the card and the labels draw above it.
    _backgroundPlatterView = ui::make<platform::shell::WUISAlertPlatterView>(
        platform::shell::WUISAlertPlatterView::runtimeClass(), "initWithFrame:roundedCorners:color:"_sel,
        ui::CGRectMake(inset, 0, bounds().size.width - 2 * inset, bounds().size.height),
        platform::shell::kWUISPlatterCornerAll, ui::UIColor::colorWithWhiteAlpha(0.13, 1));
    addSubview(_backgroundPlatterView);
    // A null representation becomes an empty one, so the other methods can dereference the member
    // unchecked.
    notificationRepresentation_ = representation ? representation
                                                 : std::make_shared<cal::TCUIKEventNotificationRepresentation>();
    _titleAndSubtitleBackgroundView =
        ui::make<ui::UIImageView>(ui::UIImageView::runtimeClass(), "initWithImage:"_sel, backgroundPlatterImage());
    _titleAndSubtitleBackgroundView->setFrame(bounds());
    addSubview(_titleAndSubtitleBackgroundView);

    // Both pairs are created even for empty items, because layout dereferences the pairs
    // themselves and checks only their labels.
    _titleTextAndHeader = std::make_shared<TCALTextAndHeaderViewPair>();
    _titleTextAndHeader->initWithItem(notificationRepresentation_->titleItem);
    style(_titleTextAndHeader->_headerLabel, headlineFont(), titleHeaderColor());
    style(_titleTextAndHeader->_textLabel, bodyFont(), cardTextColor());
    if (_titleTextAndHeader->_textLabel) _titleTextAndHeader->_textLabel->setNumberOfLines(2);
    _subtitleTextAndHeader = std::make_shared<TCALTextAndHeaderViewPair>();
    _subtitleTextAndHeader->initWithItem(notificationRepresentation_->subtitleItem);
    style(_subtitleTextAndHeader->_headerLabel, footnoteFont(), subtitleHeaderColor());
    style(_subtitleTextAndHeader->_textLabel, bodyFont(), cardTextColor());

    if (displaySupplementaryItems) {
        // Appending fixes a pair's place from top to bottom. Only labels are styled and added to
        // the view here; a text view must be added by the caller.
        auto add = [&](const std::shared_ptr<TCALTextAndHeaderViewPair> &pair) {
            _supplementaryTextAndHeaders.push_back(pair);
            style(pair->_textLabel, bodyFont(), ui::UIColor::whiteColor());
            style(pair->_headerLabel, footnoteFont(), supplementaryHeaderColor());
        };
        for (const auto &item : notificationRepresentation_->supplementaryItems) {
            auto pair = std::make_shared<TCALTextAndHeaderViewPair>();
            pair->initWithItem(item);
            add(pair);
        }
        addConflictsPair(add);
        if (!notificationRepresentation_->notes.empty()) {
            auto textView = ui::make<ui::UITextView>(ui::UITextView::runtimeClass(), "initWithFrame:"_sel, ui::CGRectZero);
            const std::string &notes = notificationRepresentation_->notes;
            auto text = std::make_shared<ui::QFMutableAttributedString>(
                notes, std::map<std::string, Id>{{ui::QFFontAttributeName, bodyFont()},
                                                 {ui::QFForegroundColorAttributeName, ui::UIColor::whiteColor()},
                                                 {ui::QFBackgroundColorAttributeName, ui::UIColor::clearColor()}});
            tcalDetectPhoneNumbers(notes, [&](const std::string &url, size_t start, size_t length) {
                // A range without a URL or without length would make no usable link.
                if (url.empty() || length == 0) return;
                text->addAttributesRange(
                    {{ui::QFLinkAttributeName, std::make_shared<platform::runtime::QFString>(url)},
                     {ui::QFForegroundColorAttributeName, ui::UIColor::systemBlueColor()},
                     {ui::QFFontAttributeName, bodyFont()},
                     {ui::QFBackgroundColorAttributeName, ui::UIColor::clearColor()},
                     {ui::QFUnderlineStyleAttributeName,
                      std::make_shared<platform::runtime::QFNumber>(int64_t{ui::QFUnderlineStyleSingle})}},
                    start, length);
            });
            textView->setAttributedText(text);
            // layoutSubviews reads this font back to work out where the first line of the notes
            // sits.
            textView->setFont(bodyFont());
            textView->setTextColor(ui::UIColor::whiteColor());
            textView->setBackgroundColor(ui::UIColor::clearColor());
            // Links in a text view respond only while it is selectable; editing stays off.
            textView->setSelectable(true);
            textView->setEditable(false);
            // Without padding and inset the text starts exactly at the frame's edge. It then lines
            // up with the labels, and its first baseline is the frame's top plus the ascender, as
            // layoutSubviews assumes.
            textView->setLineFragmentPadding(0);
            textView->setTextContainerInset({});
            auto pair = std::make_shared<TCALTextAndHeaderViewPair>();
            pair->initWithHeaderTextView(newLabel(tcalLocalizedString("NOTES")), textView);
            add(pair);
            addSubview(textView);
        }
    }
    // Runs last because it overwrites the header text that came with the title item.
    if (notificationRepresentation_->type == cal::kTCUIKRepresentationRelativeDate) updateRelativeDateLabel();
    return self;
}

// Does nothing unless the representation is of the conflicts type and has both a source and a
// date. A store that does not open is logged and costs only this pair; the rest of the
// notification still shows.
void TCALBulletinClientView::addConflictsPair(
    const std::function<void(const std::shared_ptr<TCALTextAndHeaderViewPair> &)> &add) {
    const auto &r = notificationRepresentation_;
    if (r->type != cal::kTCUIKRepresentationConflicts || r->sourceIdentifier.empty() || !r->date) return;
    platform::Error error;
    auto store = cal::CalDatabase::open(0, &error);
    if (!store) {
        platform::log::Handle("com.ovrin.AgendaAlertView", "default")
            .error("No conflicts: the calendar store does not open: %@", error.localizedDescription());
        return;
    }
    const std::string text = cal::conflictDetailsForEvent(*store, r->externalURLString, r->sourceIdentifier, *r->date,
                                                          r->endDate, r->potentialConflictDates)
                                 .textForm();
    // Without overlapping events no pair is made, so no header stands alone.
    if (text.empty()) return;
    auto pair = std::make_shared<TCALTextAndHeaderViewPair>();
    pair->initWithHeaderText(newLabel(tcalLocalizedString("CONFLICTS_HEADER")), newLabel(text));
    add(pair);
}

// Uses the height of one line instead of the frame's, so it finds the first line of a wrapped text
// too. With y 100, line height 20 and offset 5 it gives 115, while lastBaseline of two such lines
// gives 100 + 40 - 5 = 135. The label must not be null.
ui::CGFloat TCALBulletinClientView::firstBaseline(const std::shared_ptr<ui::UILabel> &label) {
    return label->frame().origin.y + label->font()->lineHeight() - label->_baselineOffsetFromBottom();
}

ui::CGFloat TCALBulletinClientView::lastBaseline(const std::shared_ptr<ui::UILabel> &label) {
    const ui::CGRect f = label->frame();
    return f.origin.y + f.size.height - label->_baselineOffsetFromBottom();
}

ui::CGFloat TCALBulletinClientView::cardPadding() const { return px(headlineFont()->lineHeight() * 32 / 37); }

// Meaningful only after a layout pass; until then the card still has the provisional frame from
// the init method.
ui::CGFloat TCALBulletinClientView::cardBottom() const {
    const ui::CGRect f = _titleAndSubtitleBackgroundView->frame();
    return f.origin.y + f.size.height;
}

void TCALBulletinClientView::layoutSubviews() {
    sendSuper<void()>(ui::UIView::runtimeClass(), this, "layoutSubviews"_sel);
    auto attributes = platform::shell::WUISBulletinLongLookLayoutAttributes::sharedInstance();
    const ui::CGFloat H = attributes->headerPlatterHeight();
    const ui::UIEdgeInsets insets = attributes->contentInsets();
    const ui::CGRect b = bounds();
    const ui::CGRect R = ui::CGRectMake(b.origin.x + 1, b.origin.y, b.size.width - 2, b.size.height);
    const ui::CGRect card = ui::CGRectMake(R.origin.x, R.origin.y + H, R.size.width, R.size.height - H);
    const ui::CGRect F = ui::CGRectMake(R.origin.x + insets.left, R.origin.y + insets.top,
                                        R.size.width - insets.left - insets.right, R.size.height - insets.top - insets.bottom);
    // The last baseline placed so far, in the view's coordinates. Each distance is measured from
    // it.
    ui::CGFloat previous = 0;
    // Sizes the label at a temporary position, then shifts it so that its first baseline lands on
    // the target. With line height 20, f 1, previous 100 and offset 5, the target is 120 and the
    // label moves to y 105. One line leaves previous at 120, two lines at 140, which pushes down
    // whatever follows.
    auto place = [&](const std::shared_ptr<ui::UILabel> &label, ui::CGFloat f, ui::CGFloat e) {
        const ui::CGSize fitted = label->sizeThatFits(F.size);
        label->setFrame(ui::CGRectMake(F.origin.x, F.origin.y, F.size.width, fitted.height));
        const ui::CGFloat target = px(label->font()->lineHeight() * f) + previous + e;
        const ui::CGFloat first = firstBaseline(label);
        ui::CGRect moved = label->frame();
        moved.origin.y += target - first;
        label->setFrame(moved);
        previous = lastBaseline(label);
    };
    // Missing and empty labels are not placed and leave previous unchanged, so later texts move
    // up.
    auto hasText = [](const std::shared_ptr<ui::UILabel> &l) { return l && !l->text().empty(); };
    if (hasText(_titleTextAndHeader->_headerLabel)) place(_titleTextAndHeader->_headerLabel, 54.0 / 37, H);
    if (hasText(_titleTextAndHeader->_textLabel)) place(_titleTextAndHeader->_textLabel, 39.0 / 37, 0);
    const bool subtitleHeader = hasText(_subtitleTextAndHeader->_headerLabel);
    if (subtitleHeader) place(_subtitleTextAndHeader->_headerLabel, 54.0 / 31, 0);
    // Without a header the text takes over the header's larger distance from the title.
    if (hasText(_subtitleTextAndHeader->_textLabel))
        place(_subtitleTextAndHeader->_textLabel, subtitleHeader ? 1 : 54.0 / 31, 0);
    const ui::CGFloat P = cardPadding();
    // The card starts at H, so H is subtracted from its height and its bottom falls at previous +
    // P. With H 30, P 16 and previous 120 the height is 106 and the bottom 136.
    _titleAndSubtitleBackgroundView->setFrame(ui::CGRectMake(card.origin.x, card.origin.y, card.size.width, P + previous - H));

    bool firstHeader = true;
    for (size_t i = 0; i < _supplementaryTextAndHeaders.size(); ++i) {
        const auto &pair = _supplementaryTextAndHeaders[i];
        if (hasText(pair->_headerLabel)) {
            // previous is still the title block's last baseline at the first header. P reaches the
            // card's bottom from there and 4 more reaches the platter's top.
            place(pair->_headerLabel, i == 0 ? 45.0 / 31 : 54.0 / 31, firstHeader ? P + 4 : 0);
            firstHeader = false;
        }
        if (hasText(pair->_textLabel)) place(pair->_textLabel, 1, 0);
        if (pair->_textView && !pair->_textView->text().empty()) {
            auto font = pair->_textView->font() ? pair->_textView->font() : bodyFont();
            const ui::CGSize fitted = pair->_textView->sizeThatFits(F.size);
            // Text views have no baseline helper, so the top is the wanted baseline less the
            // ascender: line height 20, ascender 15 and previous 100 give 105. previous is not
            // advanced afterwards, which works because the notes are the last pair added.
            const ui::CGFloat top = px(font->lineHeight()) + previous - px(font->ascender());
            pair->_textView->setFrame(ui::CGRectMake(F.origin.x, top, F.size.width, fitted.height));
        }
    }
    const ui::CGFloat platterTop = cardBottom() + 4;
    // The maximum keeps the height from going negative when the card reaches the view's bottom.
    _backgroundPlatterView->setFrame(
        ui::CGRectMake(b.origin.x + 1, platterTop, b.size.width - 2, std::max<ui::CGFloat>(0, b.size.height - platterTop)));
}

ui::CGSize TCALBulletinClientView::sizeThatFits(ui::CGSize size) {
    // The heights below are read from frames, so these must be current. Layout works with the
    // view's present bounds; the size passed in affects only the returned width.
    platform::runtime::send<void()>(shared_from_this(), "layoutSubviews"_sel);
    const ui::UIEdgeInsets insets = platform::shell::WUISBulletinLongLookLayoutAttributes::sharedInstance()->contentInsets();
    const ui::CGFloat width = size.width - (insets.left + insets.right + 2);
    if (_supplementaryTextAndHeaders.empty()) return ui::CGSizeMake(width, cardBottom());
    // Pairs are stacked in order, so the last one determines the height.
    const auto &last = _supplementaryTextAndHeaders.back();
    if (last->_textLabel) return ui::CGSizeMake(width, cardPadding() + lastBaseline(last->_textLabel));
    if (last->_textView) {
        const ui::CGRect f = last->_textView->frame();
        return ui::CGSizeMake(width, cardPadding() + f.origin.y + f.size.height);
    }
    return ui::CGSizeMake(width, cardBottom());
}

std::string TCALBulletinClientView::relativeStringForDateAllDay(double date, bool allDay) {
    auto relative = relativeDateKeyForDate(date, allDay, platform::dispatch::currentDateSinceReferenceDate());
    if (!relative) return cal::shortDateString(date, allDay);
    std::string format = tcalLocalizedString(relative->key);
    // Only the first placeholder is replaced: "%@ min" with 5 becomes "5 min". A format without
    // one, as the key for now may have, is returned unchanged.
    if (const size_t at = format.find("%@"); at != std::string::npos)
        format.replace(at, 2, std::to_string(relative->n));
    return format;
}

// Returns false and changes nothing unless the type is the relative one and a date is present. The
// text is fixed at the moment of the call, so it must be called again to keep up with the clock.
bool TCALBulletinClientView::updateRelativeDateLabel() {
    const auto &r = notificationRepresentation_;
    if (!r->date || r->type != cal::kTCUIKRepresentationRelativeDate) return false;
    // The title item may have come without a header. The new label goes through style() because
    // that also adds it to the view.
    if (!_titleTextAndHeader->_headerLabel) {
        _titleTextAndHeader->_headerLabel = newLabel("");
        style(_titleTextAndHeader->_headerLabel, headlineFont(), titleHeaderColor());
    }
    _titleTextAndHeader->_headerLabel->setText(relativeStringForDateAllDay(*r->date, r->allDay));
    setNeedsLayout();
    return true;
}

void TCALBulletinClientView::handleLocaleChange() {
    // The date forms ask the current locale each time.
    setNeedsLayout();
}

}  // namespace notifications
