/*
 * Shows a code as a row of separate digit labels and takes typing into it. Typed text, deletions
 * and values set from outside all change stringValue_, which _syncStringValueToLabels then spreads
 * over the labels. When the string reaches kCodeLength characters, a one second delay starts,
 * after which a notification carries the code out, unless a deletion or a newer delay has
 * cancelled it. The constraints are built on the first pass; later passes only adjust the digit
 * widths, which follow the text size as the fonts do.
 */
#include "accounts/plugins/prompts/qk_code_entry_view.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>

#include "platform/dispatch/queue.h"
#include "platform/runtime/boxes.h"
#include "platform/ui/gesture.h"
#include "platform/ui/graphics.h"
#include "platform/ui/input.h"

namespace accounts {

using namespace platform::runtime::literals;
using platform::runtime::Id;
using platform::runtime::sendSuper;
using pui::CGFloat;

namespace {

// With unscaled digits the row is 6 × 14.5 + 4 × 7 + 18 = 133 points wide. Only the digit width
// and the font size pass through title1(); the gaps stay fixed.
constexpr CGFloat kDigitSpacing = 7;
constexpr CGFloat kGroupSeparatorSpacing = 18;
constexpr CGFloat kDigitWidth = 14.5;
constexpr CGFloat kDigitPointSize = 24;
constexpr std::chrono::milliseconds kCompletionDelay{1000};

CGFloat title1(CGFloat points) {
    return pui::UIFontMetrics::metricsForTextStyle(pui::UIFontTextStyleTitle1).scaledValueForValue(points);
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(QKCodeEntryView) {
    c.method<&QKCodeEntryView::initWithFrame>("initWithFrame:");
    c.classMethod<&QKCodeEntryView::generatorFieldFont>("generatorFieldFont");
    c.method<&QKCodeEntryView::insertText>("insertText:");
    c.method<&QKCodeEntryView::deleteBackward>("deleteBackward");
    c.method<&QKCodeEntryView::hasText>("hasText");
    c.property<&QKCodeEntryView::keyboardType>("keyboardType");
    c.property<&QKCodeEntryView::keyboardAppearance>("keyboardAppearance");
    c.property<&QKCodeEntryView::isSecureTextEntry>("secureTextEntry", "isSecureTextEntry");
    c.property<&QKCodeEntryView::stringValue, &QKCodeEntryView::setStringValue>("stringValue");
    c.method<&QKCodeEntryView::canBecomeFirstResponder>("canBecomeFirstResponder");
    c.method<&QKCodeEntryView::becomeFirstResponder>("becomeFirstResponder");
    c.method<&QKCodeEntryView::passcodeFieldTapped>("passcodeFieldTapped:");
    c.method<&QKCodeEntryView::setPasscodeFieldDisabled>("setPasscodeFieldDisabled:");
    c.method<&QKCodeEntryView::emitCodeEnteredNotification>("emitCodeEnteredNotification");
    c.method<&QKCodeEntryView::_syncStringValueToLabels>("_syncStringValueToLabels");
    c.method<&QKCodeEntryView::_updateFonts>("_updateFonts:");
    c.method<&QKCodeEntryView::viewForFirstBaselineLayout>("viewForFirstBaselineLayout");
    c.method<&QKCodeEntryView::viewForLastBaselineLayout>("viewForLastBaselineLayout");
    c.method<&QKCodeEntryView::updateConstraints>("updateConstraints");
    c.method<&QKCodeEntryView::layoutSubviews>("layoutSubviews");
    c.method<&QKCodeEntryView::systemLayoutSizeFittingSize>("systemLayoutSizeFittingSize:");
    c.method<&QKCodeEntryView::intrinsicContentSize>("intrinsicContentSize");
}

QKCodeEntryView::~QKCodeEntryView() { pui::QFNotificationCenter::defaultCenter()->removeObserverOwner(this); }

Id QKCodeEntryView::initWithFrame(pui::CGRect frame) {
    Id self = sendSuper<Id(pui::CGRect)>(pui::UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setTranslatesAutoresizingMaskIntoConstraints(false);
    auto font = generatorFieldFont();
    // The order in fields_ is the order on screen, which _syncStringValueToLabels and the layout
    // string both rely on.
    for (size_t i = 0; i < kCodeLength; ++i) {
        auto label = pui::make<pui::UILabel>(pui::UILabel::runtimeClass(), "initWithFrame:"_sel, pui::CGRectZero);
        label->setFont(font);
        label->setText(kEmptyDigitGlyph);
        label->setTextAlignment(pui::QFTextAlignmentCenter);
        label->setTranslatesAutoresizingMaskIntoConstraints(false);
        addSubview(label);
        fields_.push_back(label);
    }
    // The action is given as a string, which has to match the registered selector, colon included.
    // The same goes for _updateFonts: below.
    tap_ = pui::make<pui::UITapGestureRecognizer>(pui::UITapGestureRecognizer::runtimeClass(), "initWithTarget:action:"_sel,
                                                 self, std::string("passcodeFieldTapped:"));
    if (tap_) addGestureRecognizer(tap_);
    pui::QFNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
        self, "_updateFonts:", pui::UIContentSizeCategoryDidChangeNotification, nullptr);
    return self;
}

// The size is worked out at the time of the call, so a font handed out earlier does not follow a
// change of text size; _updateFonts fetches a new one.
std::shared_ptr<pui::UIFont> QKCodeEntryView::generatorFieldFont() {
    return pui::UIFont::fontWithDescriptorSize(
        pui::UIFontDescriptor::preferredFontDescriptorWithTextStyle(pui::UIFontTextStyleTitle1), title1(kDigitPointSize));
}

// Counts the bytes that begin a UTF-8 character and skips continuation bytes (10xxxxxx). The
// Arabic-Indic digit three, bytes D9 A3, counts as one.
size_t QKCodeEntryView::characterCount(const std::string &text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

bool QKCodeEntryView::isDecimalDigits(const std::string &text) {
    if (text.empty()) return false;
    const auto *s = reinterpret_cast<const uint8_t *>(text.data());
    // The ICU loop indexes with 32-bit integers, so a longer text is refused rather than judged by
    // its first part.
    const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
    if (static_cast<size_t>(length) != text.size()) return false;
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        // U8_NEXT gives a negative value for malformed UTF-8, which is refused here. Decimal
        // digits of any script pass; letters, signs and spaces do not.
        if (c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return false;
    }
    return true;
}

// Text is taken whole or not at all: "12a" adds nothing. Once the code is full further text is
// dropped, so typing on cannot restart the delay.
void QKCodeEntryView::insertText(const std::string &text) {
    if (characterCount(stringValue_) >= kCodeLength || text == "\n") return;
    if (!isDecimalDigits(text)) return;
    stringValue_ += text;
    _syncStringValueToLabels();
    if (characterCount(stringValue_) == kCodeLength) scheduleCompletion();
}

void QKCodeEntryView::deleteBackward() {
    if (!stringValue_.empty()) {
        // Whole characters: a digit of another script takes several bytes.
        size_t end = stringValue_.size() - 1;
        while (end > 0 && (static_cast<unsigned char>(stringValue_[end]) & 0xC0) == 0x80) --end;
        // For "1" followed by D9 A3, end starts at 2, steps back over A3 to 1, and the erase
        // leaves "1".
        stringValue_.erase(end);
    }
    // Without this, a full code being corrected would still be announced when its delay ran out.
    cancelCompletion();
    _syncStringValueToLabels();
}

// Replaces the whole string without the digit check of insertText. A full-length value starts the
// delay just as typing does.
void QKCodeEntryView::setStringValue(const std::string &value) {
    stringValue_ = value;
    _syncStringValueToLabels();
    if (characterCount(stringValue_) == kCodeLength) scheduleCompletion();
}

// The callback holds the view weakly, so a pending delay does not keep it alive, and it posts only
// if the generation noted here is still current. That is why the number is read after the cancel.
void QKCodeEntryView::scheduleCompletion() {
    cancelCompletion();
    const uint64_t generation = completionGeneration_;
    std::weak_ptr<QKCodeEntryView> weak = selfOf(this);
    platform::dispatch::Queue::main()->after(kCompletionDelay, [weak, generation] {
        auto view = weak.lock();
        if (view && view->completionGeneration_ == generation) view->emitCodeEnteredNotification();
    });
}

void QKCodeEntryView::emitCodeEnteredNotification() {
    platform::runtime::QFDictionary::Entries entries;
    entries.emplace(kGeneratedCodeKey, std::make_shared<platform::runtime::QFString>(stringValue()));
    auto info = std::make_shared<platform::runtime::QFDictionary>(std::move(entries));
    pui::QFNotificationCenter::defaultCenter()->postNotificationNameObjectUserInfo(kDidEnterCodeNotification, nullptr, info);
}

void QKCodeEntryView::_syncStringValueToLabels() {
    // One place per character, as the digits may come from any script.
    std::vector<std::string> places;
    for (size_t i = 0; i < stringValue_.size();) {
        size_t next = i + 1;
        while (next < stringValue_.size() && (static_cast<unsigned char>(stringValue_[next]) & 0xC0) == 0x80) ++next;
        places.push_back(stringValue_.substr(i, next - i));
        i = next;
    }
    // The string "12" fills two labels and leaves the empty glyph in the rest. Characters past the
    // last label are not shown.
    for (size_t i = 0; i < fields_.size(); ++i) fields_[i]->setText(i < places.size() ? places[i] : kEmptyDigitGlyph);
    setNeedsUpdateConstraints();
}

bool QKCodeEntryView::becomeFirstResponder() {
    if (!sendSuper<bool()>(pui::UIView::runtimeClass(), this, "becomeFirstResponder"_sel)) return false;
    pui::input::setReturnKeyEnabled(false);
    return true;
}

void QKCodeEntryView::passcodeFieldTapped(const Id &) {
    if (platform::runtime::send<bool>(selfOf(this), "canBecomeFirstResponder"_sel))
        platform::runtime::send<bool>(selfOf(this), "becomeFirstResponder"_sel);
}

void QKCodeEntryView::_updateFonts(const Id &) {
    auto font = generatorFieldFont();
    for (auto &label : fields_) label->setFont(font);
    // New fonts need new digit widths, which this mark brings through updateConstraints.
    setNeedsUpdateConstraints();
}

void QKCodeEntryView::setNeedsUpdateConstraints() {
    needsUpdateConstraints_ = true;
    fitting_.reset();
    setNeedsLayout();
}

void QKCodeEntryView::updateConstraints() {
    const CGFloat width = title1(kDigitWidth);
    // The places and gaps never change: only the digits' width follows the text size.
    if (!active_.empty()) {
        for (auto &c : widths_)
            if (c->constant() != width) c->setConstant(width);
        return;
    }
    auto first = fields_[0];
    std::map<std::string, std::shared_ptr<pui::UIView>> views{{"generatorLabel", first}};
    for (size_t i = 0; i < fields_.size(); ++i) views["codeGeneratorLabel" + std::to_string(i)] = fields_[i];
    // Only the first label is tied to the top and bottom edges. The others hang on its baseline,
    // so this label sets the height of the row.
    for (auto &c : pui::constraintsWithVisualFormat("V:|[generatorLabel]|", {}, views)) active_.push_back(c);
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (i > 0)
            active_.push_back(pui::UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
                fields_[i], pui::UILayoutAttributeLastBaseline, 0, first, pui::UILayoutAttributeLastBaseline, 1, 0));
        active_.push_back(pui::UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
            fields_[i], pui::UILayoutAttributeWidth, 0, nullptr, 0, 1, width));
        // The same objects sit in active_ and widths_, so a later pass can change the width of a
        // live constraint in place.
        widths_.push_back(active_.back());
    }
    // Left to right in every language: the solver does not mirror.
    const std::map<std::string, CGFloat> metrics{{"DIGIT_SPACING", kDigitSpacing},
                                                 {"GROUP_SEPARATOR_SPACING", kGroupSeparatorSpacing}};
    // The string names places 0 to 5 outright, so a change of kCodeLength needs it rewritten as
    // well.
    for (auto &c : pui::constraintsWithVisualFormat(
             "H:|[codeGeneratorLabel0]-(DIGIT_SPACING)-[codeGeneratorLabel1]-(DIGIT_SPACING)-[codeGeneratorLabel2]-"
             "(GROUP_SEPARATOR_SPACING)-[codeGeneratorLabel3]-(DIGIT_SPACING)-[codeGeneratorLabel4]-(DIGIT_SPACING)-"
             "[codeGeneratorLabel5]|",
             metrics, views))
        active_.push_back(c);
    for (auto &c : active_) c->setActive(true);
}

void QKCodeEntryView::layoutSubviews() {
    if (needsUpdateConstraints_) {
        needsUpdateConstraints_ = false;
        platform::runtime::send<void>(selfOf(this), "updateConstraints"_sel);
    }
    pui::layoutSubviewsWithConstraints(*this);
}

// A measurement can come before the first layout, when no constraints exist yet, so it brings them
// up to date itself. The stored size then serves until the next mark.
pui::CGSize QKCodeEntryView::systemLayoutSizeFittingSize(pui::CGSize target) {
    if (needsUpdateConstraints_) {
        needsUpdateConstraints_ = false;
        platform::runtime::send<void>(selfOf(this), "updateConstraints"_sel);
    }
    // Both fitting targets give the one size the solver finds.
    if (!fitting_) fitting_ = pui::systemLayoutSizeFittingSize(*this, target);
    return *fitting_;
}

}  // namespace accounts
