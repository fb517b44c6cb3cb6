#pragma once
// One calendar notification in the long look: a white card with the title
// and subtitle (each a small coloured header over a text) and, below it on
// the dark platter, the supplementary items and the notes. A representation
// of type 1 shows the time relative to the event in the title's header.
// Labels are placed by baseline distances that follow the text size.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/calendar/calendar.h"
#include "platform/shell/platter.h"
#include "platform/ui/ui.h"

namespace notifications {

class TCALTextAndHeaderViewPair : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TCALTextAndHeaderViewPair, platform::runtime::QFObject)
    platform::runtime::Id initWithItem(const platform::calendar::TCUIKTextAndHeaderItem &item);
    platform::runtime::Id initWithHeaderTextView(std::shared_ptr<platform::ui::UILabel> header,
                                                 std::shared_ptr<platform::ui::UITextView> textView);
    platform::runtime::Id initWithHeaderText(std::shared_ptr<platform::ui::UILabel> header,
                                             std::shared_ptr<platform::ui::UILabel> text);
    std::shared_ptr<platform::ui::UILabel> textLabel() const { return _textLabel; }
    std::shared_ptr<platform::ui::UITextView> textView() const { return _textView; }
    std::shared_ptr<platform::ui::UILabel> headerLabel() const { return _headerLabel; }

    std::shared_ptr<platform::ui::UILabel> _textLabel;
    std::shared_ptr<platform::ui::UITextView> _textView;
    std::shared_ptr<platform::ui::UILabel> _headerLabel;
};

// The relative form of a date: the localization key and its number, or
// none for the absolute form. now and date in seconds since 2001.
struct TCALRelativeDate {
    std::string key;
    int64_t n = 0;
    bool operator==(const TCALRelativeDate &) const = default;
};
std::optional<TCALRelativeDate> relativeDateKeyForDate(double date, bool allDay, double now);

class TCALBulletinClientView : public platform::ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TCALBulletinClientView, platform::ui::UIView)
    platform::runtime::Id initWithNotificationRepresentationDisplaySupplementaryItems(
        const std::shared_ptr<platform::calendar::TCUIKEventNotificationRepresentation> &representation,
        bool displaySupplementaryItems);
    void layoutSubviews();
    platform::ui::CGSize sizeThatFits(platform::ui::CGSize size);
    bool updateRelativeDateLabel();
    std::string relativeStringForDateAllDay(double date, bool allDay);
    void handleLocaleChange();
    // Links in the notes open.
    bool textViewShouldInteractWithURLInRangeInteraction(const platform::runtime::Id &, const std::string &, size_t,
                                                         size_t, int64_t) {
        return true;
    }

    std::shared_ptr<platform::calendar::TCUIKEventNotificationRepresentation> notificationRepresentation() const {
        return notificationRepresentation_;
    }
    // The card's bottom and the distance P below the title block's last baseline.
    platform::ui::CGFloat cardBottom() const;
    platform::ui::CGFloat cardPadding() const;
    // A label's baselines in the view's coordinates.
    static platform::ui::CGFloat firstBaseline(const std::shared_ptr<platform::ui::UILabel> &label);
    static platform::ui::CGFloat lastBaseline(const std::shared_ptr<platform::ui::UILabel> &label);

    std::shared_ptr<platform::shell::WUISAlertPlatterView> _backgroundPlatterView;
    std::shared_ptr<platform::ui::UIImageView> _titleAndSubtitleBackgroundView;
    std::shared_ptr<TCALTextAndHeaderViewPair> _titleTextAndHeader, _subtitleTextAndHeader;
    std::vector<std::shared_ptr<TCALTextAndHeaderViewPair>> _supplementaryTextAndHeaders;

  private:
    // The events that overlap a type-2 event, under their header.
    void addConflictsPair(const std::function<void(const std::shared_ptr<TCALTextAndHeaderViewPair> &)> &add);
    void style(const std::shared_ptr<platform::ui::UILabel> &label, const std::shared_ptr<platform::ui::UIFont> &font,
               const std::shared_ptr<platform::ui::UIColor> &color);
    std::shared_ptr<platform::calendar::TCUIKEventNotificationRepresentation> notificationRepresentation_;
};

// The phone numbers of a text (the platform's data detectors): each one's
// "tel:" address and byte range, handed to found.
void tcalDetectPhoneNumbers(const std::string &text,
                            const std::function<void(const std::string &url, size_t start, size_t length)> &found);

// A localized text of the calendar look's bundle ("" when it has none).
std::string tcalLocalizedString(const std::string &key);

}  // namespace notifications
