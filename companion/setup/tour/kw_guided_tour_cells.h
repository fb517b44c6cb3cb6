#pragma once
// The guided tour's model and cells: the three exercise rows with their
// process-wide completion states, the row cell's metrics and text
// placement (beside the image on one line, on two lines beside the image
// and the check mark, or below the image), the header's height for the
// sync progress, and the check marks.

#include <memory>
#include <string>
#include <vector>

#include "platform/setuplink/trestlo_progress_view.h"
#include "platform/ui/collection.h"
#include "platform/ui/ui.h"

namespace companion {

class KWGuidedTourExerciseCellData {
  public:
    static std::shared_ptr<KWGuidedTourExerciseCellData> newExerciseCellDataWithImageNamedLocalizedName(
        const std::string &imageName, const std::string &localizedName);
    const std::string &imageName() const { return imageName_; }
    const std::string &localizedName() const { return localizedName_; }
    // 0 not done, 1 completed.
    uint32_t state() const { return state_; }
    void setState(uint32_t s) { state_ = s; }

  private:
    std::string imageName_, localizedName_;
    uint32_t state_ = 0;
};

class KWGuidedTourDataSoure {
  public:
    // One list for the process, built on first use; its states outlive any tour.
    static const std::vector<std::shared_ptr<KWGuidedTourExerciseCellData>> &exerciseCellData();
    static std::vector<std::string> exerciseControllerClasses();
    // The row image's name on this screen: "-regular" on the larger variant, else "-compact".
    static std::string imageNameForRow(const KWGuidedTourExerciseCellData &data);
};

class KWExerciseCompleteIndicatorView;
class KWGuidedTourCheckmarkView;

// An exercise row: its title, image and completion indicator, with the
// row's metrics, placement and height.
class KWGuidedTourCollectionViewCell : public platform::ui::UICollectionViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(KWGuidedTourCollectionViewCell, platform::ui::UICollectionViewCell)
    platform::runtime::Id initWithFrame(platform::ui::CGRect frame);
    std::shared_ptr<platform::ui::UILabel> textLabel() const { return textLabel_; }
    std::shared_ptr<platform::ui::UIImageView> imageView() const { return imageView_; }
    std::shared_ptr<KWExerciseCompleteIndicatorView> completeIndicator() const { return completeIndicator_; }
    bool isComplete() const { return isComplete_; }
    void setIsComplete(bool complete);
    // The content's background: grey 60/255, 70/255 while selected.
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    static std::shared_ptr<platform::ui::UIColor> defaultBackgroundColor();
    static std::shared_ptr<platform::ui::UIColor> selectedBackgroundColor();
    void prepareForReuse();
    void layoutSubviews();

    static platform::ui::CGFloat sidePadding();
    static platform::ui::CGFloat topBottomPadding();
    static platform::ui::CGFloat imageBottomBaselineOffset();
    static platform::ui::CGFloat expandedTextBaselineOffset();
    static platform::ui::CGFloat checkSidePadding();
    static platform::ui::CGFloat indicatorY();
    static platform::ui::CGFloat contentCornerRadius();
    static std::shared_ptr<platform::ui::UIFont> textLabelFont();
    // One line of the text font as the text engine lays it out.
    static platform::ui::CGFloat textLineHeight();
    static platform::ui::CGRect textLabelFrameForCellWithWidthImageTextIsRTL(platform::ui::CGFloat width,
                                                                            platform::ui::CGSize image,
                                                                            const std::string &text, bool isRTL);
    static platform::ui::CGFloat heightForCellWithWidthImageText(platform::ui::CGFloat width, platform::ui::CGSize image,
                                                                 const std::string &text);
    // The curved list's effect on a row at easing e (-1 … 1) of height h:
    // the scale about its top (e > 0) or bottom edge, and its alpha.
    struct CurvedEffect {
        platform::ui::CGFloat scale, anchorOffset, alpha;
    };
    static CurvedEffect curvedEffectForEasingHeight(platform::ui::CGFloat easing, platform::ui::CGFloat height);

  private:
    std::shared_ptr<platform::ui::UILabel> textLabel_;
    std::shared_ptr<platform::ui::UIImageView> imageView_;
    std::shared_ptr<KWExerciseCompleteIndicatorView> completeIndicator_;
    bool isComplete_ = false, selected_ = false;
};

// The header: the sync progress ring with the check mark inside, and the title.
class KWGuidedTourCollectionViewHeaderCell : public platform::ui::UICollectionViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(KWGuidedTourCollectionViewHeaderCell, platform::ui::UICollectionViewCell)
    platform::runtime::Id initWithFrame(platform::ui::CGRect frame);
    void setProgress(float progress);
    void layoutSubviews();
    std::shared_ptr<platform::ui::UILabel> headerLabel() const { return headerLabel_; }
    std::shared_ptr<KWGuidedTourCheckmarkView> checkmarkView() const { return checkmarkView_; }

    static std::shared_ptr<platform::ui::UIFont> headerFont();
    // The one progress ring every header shows (style 2, version 1, sized to fit).
    static std::shared_ptr<platform::setuplink::KWTrestloProgressView> sharedProgressView();
    static std::string titleForProgress(float progress);
    static platform::ui::CGFloat heightForProgress(float progress);

  private:
    std::shared_ptr<platform::ui::UILabel> headerLabel_;
    std::shared_ptr<KWGuidedTourCheckmarkView> checkmarkView_;
};

// The header's check mark (28 × 28) and a row's completion indicator (24 × 24).
class KWGuidedTourCheckmarkView : public platform::ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KWGuidedTourCheckmarkView, platform::ui::UIView)
    static std::shared_ptr<platform::ui::UIImage> checkmarkImage();
    platform::ui::CGSize intrinsicContentSize() const { return {28, 28}; }
    void setChecked(bool checked);
    std::shared_ptr<platform::ui::UIImageView> checkmarkImageView() const { return checkmarkImageView_; }

  private:
    std::shared_ptr<platform::ui::UIImageView> checkmarkImageView_;
};

class KWExerciseCompleteIndicatorView : public platform::ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KWExerciseCompleteIndicatorView, platform::ui::UIView)
    static platform::ui::CGSize size() { return {24, 24}; }
    static std::shared_ptr<platform::ui::UIImage> checkImage();
    platform::ui::CGSize intrinsicContentSize() const { return size(); }
    bool isComplete() const { return complete_; }
    void setIsComplete(bool complete);
    std::shared_ptr<platform::ui::UIImageView> imageView() const { return imageView_; }

  private:
    bool complete_ = false;
    std::shared_ptr<platform::ui::UIImageView> imageView_;
};

}  // namespace companion
