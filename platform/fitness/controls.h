#pragma once
// The fitness UI framework's controls: the label that tells its delegate
// each time its text changes, so the delegate may pick a size for it; the
// scroll wheel (rows from a data source, one current, turned by a drag or
// the crown on its scroll view); the date picker of three wheels (month,
// day, year).

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace platform::fitness {

using ui::Id;

// Its delegate hears discreteSizingLabelDidChangeText: after every change
// of the text (a text equal to the one shown is no change).
class VUZODiscreteSizingLabel : public ui::UILabel {
  public:
    PLATFORM_RUNTIME_CLASS(VUZODiscreteSizingLabel, ui::UILabel)
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    void setText(const std::string &text);

  private:
    std::weak_ptr<runtime::QFObject> delegate_;
};

// Rows come from the data source (numberOfRowsInScrollWheel:,
// scrollWheel:titleForItemAtIndex:); the delegate hears
// scrollWheel:didChangeCurrentIndexTo: when scrolling moves the current row
// (setCurrentIndex: moves it without telling). The current row and its
// neighbours show, the current one in white.
class FUScrollWheel : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(FUScrollWheel, ui::UIView)
    static constexpr ui::CGFloat kRowHeight = 22;
    Id init() { return initWithFrame(ui::CGRectZero); }
    Id initWithFrame(ui::CGRect frame);
    std::shared_ptr<ui::UIScrollView> scrollView() const { return scroll_; }
    Id dataSource() const { return dataSource_.lock(); }
    void setDataSource(const Id &d) { dataSource_ = d; }
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    void reloadData();
    int64_t numberOfRows() const { return rows_; }
    int64_t currentIndex() const { return current_; }
    // Held within the rows.
    void setCurrentIndex(int64_t index);
    std::string titleAtIndex(int64_t index) const;
    void layoutSubviews();
    void scrollViewDidScroll(const Id &scrollView);

  private:
    void showRows();
    std::shared_ptr<ui::UIScrollView> scroll_;
    std::vector<std::shared_ptr<ui::UILabel>> labels_;  // above, current, below
    std::weak_ptr<runtime::QFObject> dataSource_, delegate_;
    int64_t rows_ = 0, current_ = 0;
    bool moving_ = false;
};

// Month, day and year wheels over a date (days of the month follow the
// month and year). The delegate hears datePicker:didSelectDate: when a
// wheel moves the date; setDate: moves the wheels without telling.
class FUDatePicker : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(FUDatePicker, ui::UIView)
    Id init() { return initWithFrame(ui::CGRectZero); }
    Id initWithFrame(ui::CGRect frame);
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    Id date() const { return date_; }
    void setDate(const Id &date);
    std::shared_ptr<FUScrollWheel> monthWheel() const { return month_; }
    std::shared_ptr<FUScrollWheel> dateWheel() const { return day_; }
    std::shared_ptr<FUScrollWheel> yearWheel() const { return year_; }
    void layoutSubviews();
    int64_t numberOfRowsInScrollWheel(const Id &wheel);
    std::string scrollWheelTitleForItemAtIndex(const Id &wheel, int64_t index);
    void scrollWheelDidChangeCurrentIndexTo(const Id &wheel, int64_t index);
    // The first year the year wheel offers.
    static constexpr int64_t kFirstYear = 1900;

  private:
    int64_t daysInMonth() const;
    void showDate();
    std::shared_ptr<FUScrollWheel> month_, day_, year_;
    std::weak_ptr<runtime::QFObject> delegate_;
    Id date_;
    int64_t y_ = 2000, m_ = 1, d_ = 1;
};

}  // namespace platform::fitness
