#pragma once
// The toolkit's small constraint solver: a view that opts in lays out its
// subviews from their active constraints (equalities, edges, centres and
// baselines), and measures the size it needs to fit them. Constraints from
// visual-format strings with named metrics, and font metrics that scale a
// length with the user's text size.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/view.h"

namespace platform::ui {

// The fitting targets: the smallest size, and the largest the content asks.
inline constexpr CGSize UILayoutFittingCompressedSize{0, 0};
inline constexpr CGSize UILayoutFittingExpandedSize{10000, 10000};

inline constexpr float UILayoutPriorityRequired = 1000;
inline constexpr float UILayoutPriorityDefaultHigh = 750;
inline constexpr float UILayoutPriorityDefaultLow = 250;

// Places the subviews of view that do not translate their autoresizing mask
// from the active constraints they hold, within view's bounds. Each view
// keeps its natural size unless it holds constraints on both of its edges
// of an axis, which stretch it; a label of several lines takes the height of its text at the
// width it gets. Constraints that contradict ones already met are ignored.
void layoutSubviewsWithConstraints(UIView &view);

// The size view needs so that every constraint of its subviews holds at
// their natural sizes: the subviews' widths decide the width, then the
// chain of vertical constraints the height. Both fitting targets give the
// same size, since every natural size is required here.
CGSize systemLayoutSizeFittingSize(UIView &view, CGSize target);

// Constraints from a visual-format string such as
// "H:|-(margin)-[label]-(margin)-|": an optional orientation, "|" for the
// superview's edges, "[name]" for a view of views, and between them "-" (8
// points), "-(n)-", "-n-" with n a number or a name in metrics, or nothing.
// An unknown view or metric, or a malformed string, gives no constraints.
std::vector<std::shared_ptr<UILayoutConstraint>> constraintsWithVisualFormat(
    const std::string &format, const std::map<std::string, CGFloat> &metrics,
    const std::map<std::string, std::shared_ptr<UIView>> &views);

// Lengths that follow the user's text size the way a text style's font does.
class UIFontMetrics {
  public:
    static UIFontMetrics metricsForTextStyle(std::string style) { return UIFontMetrics(std::move(style)); }
    CGFloat scaledValueForValue(CGFloat value) const;
    const std::string &textStyle() const { return style_; }

  private:
    explicit UIFontMetrics(std::string style) : style_(std::move(style)) {}
    std::string style_;
};

// A length rounded to the main screen's pixel grid.
CGFloat roundToMainScreenPixels(CGFloat value);

}  // namespace platform::ui
