/*
 * Declares three layers that own one another from the top down: the number view holds its digit
 * views, and each digit view holds its labels and its own label factory. Fonts, colours and
 * alignment are copied downwards when a lower object is made, so setting one on the number view
 * does not by itself restyle digits already showing. The underscored methods are the steps of the
 * animation and rely on the state left by earlier ones. Callers normally go through
 * changePresentedNumberTo, presentNumber, animatePresentedNumberAfterDelay and resetNumber.
 */
#pragma once
// The rolling number: a row of digit views, each rolling upwards one step
// at a time for a small increase, or rebuilt and slid in from below for any
// other change; and the app's standard rounded button.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/activity/platform/activity_platform.h"

namespace apps {

// A digit view's cache of styled labels, one per text.
class FLCustomLabelFactory : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(FLCustomLabelFactory, QFObject)
    Id init() { return shared_from_this(); }
    std::shared_ptr<UILabel> labelForKey(const std::string &key);
    // Drops only the cache's own references; a label that a view still holds stays alive.
    void clearCache() { labels_.clear(); }
    std::shared_ptr<UIFont> font() const { return font_; }
    void setFont(const std::shared_ptr<UIFont> &f) { font_ = f; }
    std::shared_ptr<UIColor> backgroundColor() const { return background_; }
    void setBackgroundColor(const std::shared_ptr<UIColor> &c) { background_ = c; }
    std::shared_ptr<UIColor> textColor() const { return textColor_; }
    void setTextColor(const std::shared_ptr<UIColor> &c) { textColor_ = c; }
    int64_t textAlignment() const { return alignment_; }
    void setTextAlignment(int64_t a) { alignment_ = a; }

  private:
    std::map<std::string, std::shared_ptr<UILabel>> labels_;
    std::shared_ptr<UIFont> font_;
    std::shared_ptr<UIColor> background_, textColor_;
    int64_t alignment_ = QFTextAlignmentNatural;
};

// One decimal place of the number. At rest it shows a single label; during a move it holds two,
// the outgoing and the incoming one, and clips whichever part lies outside its bounds.
class FLOdometerDigitView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(FLOdometerDigitView, UIView)
    Id initWithFrame(CGRect frame);
    void prepareWithDigitString(const std::string &digit);
    void animateDigitInFromBottomWithDelay(double delay);
    void prepareMoveToNext(uint32_t direction);
    void prepareMoveToPrevious(uint32_t direction);
    void prepareLabelsForMoveToDigitWithDirection(const Id &digit, uint32_t direction);
    void moveToNext();
    void cleanupMoveToNext();
    uint32_t _getCurrentVisibleDigit();
    // Wraps round within one digit: 9, or anything above it, gives 0. The carry is not handled
    // here; the number view rolls the neighbouring digit as well.
    static uint32_t _nextDigit(uint32_t d) { return d >= 9 ? 0 : d + 1; }
    // The mirror case: 0 gives 9, and so does any value out of range.
    static uint32_t _previousDigit(uint32_t d) { return d == 0 || d > 9 ? 9 : d - 1; }

    std::shared_ptr<UIFont> font() const { return font_; }
    void setFont(const std::shared_ptr<UIFont> &f) { font_ = f; }
    std::shared_ptr<UIColor> textColor() const { return textColor_; }
    void setTextColor(const std::shared_ptr<UIColor> &c) { textColor_ = c; }
    int64_t textAlignment() const { return alignment_; }
    void setTextAlignment(int64_t a) { alignment_ = a; }
    // The digit view's own: handed to its labels, never painted here.
    std::shared_ptr<UIColor> backgroundColor() const { return background_; }
    void setBackgroundColor(const std::shared_ptr<UIColor> &c) { background_ = c; }
    std::shared_ptr<UILabel> currentVisibleLabel() const { return visible_; }
    // Only swaps the pointer; it neither adds the label to the view nor removes the old one.
    void setCurrentVisibleLabel(const std::shared_ptr<UILabel> &l) { visible_ = l; }
    std::shared_ptr<QFNumberFormatter> numberFormatter();
    std::shared_ptr<FLCustomLabelFactory> labelFactory();

  private:
    std::shared_ptr<UILabel> _newOdometerLabel() const;
    std::shared_ptr<UIFont> font_;
    std::shared_ptr<UIColor> textColor_, background_;
    int64_t alignment_ = QFTextAlignmentNatural;
    // oldLabel_ and newLabel_ are set by the prepare step and cleared by cleanupMoveToNext,
    // whereas visible_ lasts between moves.
    std::shared_ptr<UILabel> visible_, oldLabel_, newLabel_;
    // Target frames for the move in progress, meaningful only between the prepare step and
    // moveToNext.
    CGRect oldLabelNewFrame_, newLabelNewFrame_;
    std::shared_ptr<QFNumberFormatter> formatter_;
    std::shared_ptr<FLCustomLabelFactory> factory_;
};

class FLOdometerNumberView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(FLOdometerNumberView, UIView)
    // Below this the font is never made, however many digits.
    static constexpr float kMinimumFontSize = 3;

    Id init();
    void changePresentedNumberToAnimated(uint32_t number, bool animated);
    void presentNumberAnimated(uint32_t number, bool animated);
    void animatePresentedNumberAfterDelay(double delay);
    void resetNumber();
    CGSize sizeForNumber(uint32_t number) const;
    void resizeForNumber(uint32_t number);
    void _resizeIfNeededForNumber(uint32_t number);
    CGSize sizeThatFits(CGSize size) const;
    static float fontSizeForOdometerNumberOfDigits(uint32_t digits);
    static uint32_t _numberOfDigitsInNumber(uint32_t number);

    std::shared_ptr<UIFont> font() const { return font_; }
    // A font set here lasts until changePresentedNumberTo accepts a new number, as that picks a
    // font by digit count.
    void setFont(const std::shared_ptr<UIFont> &f) { font_ = f; }
    std::shared_ptr<UIFontDescriptor> monoSpaceDescriptor() const { return descriptor_; }
    // When set, the descriptor replaces the default font from the next accepted change onwards.
    void setMonoSpaceDescriptor(const std::shared_ptr<UIFontDescriptor> &d) { descriptor_ = d; }
    std::shared_ptr<UIColor> backgroundColor() const { return background_; }
    void setBackgroundColor(const std::shared_ptr<UIColor> &c) { background_ = c; }
    std::shared_ptr<UIColor> textColor() const { return textColor_; }
    void setTextColor(const std::shared_ptr<UIColor> &c) { textColor_ = c; }
    int64_t textAlignment() const { return alignment_; }
    void setTextAlignment(int64_t a) { alignment_ = a; }
    uint32_t currentNumber() const { return current_; }
    // Changes the stored number alone, not the digits on screen; the next change is compared with
    // this value.
    void setCurrentNumber(uint32_t n) { current_ = n; }
    uint32_t numberOfDigits() const { return digits_; }
    void setNumberOfDigits(uint32_t d) { digits_ = d; }
    // The digit views, least significant first.
    const std::vector<std::shared_ptr<FLOdometerDigitView>> &digitViews() const { return row_; }
    bool _isAnimating() const { return animating_; }

    void _animateOdometerStyleFromNumberToNumber(uint32_t from, uint32_t to);
    void _animateNextIteration();
    void _spaceDigitsEvenly();
    void _addLabelAndMoveRight();
    void _removeLabelAndMoveLeft();
    void _clearComponentLabels();
    void _buildComponentLabelsForNumber(uint32_t number);
    std::shared_ptr<FLOdometerDigitView> _odometerLabelWithDigitString(const std::string &digit);
    void _animateLabelsSequentiallyInAfterDelay(double delay);

  private:
    std::shared_ptr<UIFont> font_;
    std::shared_ptr<UIFontDescriptor> descriptor_;
    std::shared_ptr<UIColor> background_, textColor_;
    int64_t alignment_ = QFTextAlignmentNatural;
    // During a roll current_ is the last number whose step has finished, fromNumber_ the start of
    // the present step and toNumber_ the final target. digits_ is the count that the next change
    // is compared with.
    uint32_t current_ = 0, digits_ = 0, fromNumber_ = 0, toNumber_ = 0, direction_ = 1;
    // hasRow_ is kept apart from current_ because 0 can mean either that zero is showing or that
    // nothing is.
    bool animating_ = false, shouldPresentNumber_ = false, hasRow_ = false;
    std::vector<std::shared_ptr<FLOdometerDigitView>> row_;
};

// The app's rounded button in the Move colours (UIButton(Utilities)).
std::shared_ptr<UIButton> buttonWithTitle(const std::string &title);

}  // namespace apps
