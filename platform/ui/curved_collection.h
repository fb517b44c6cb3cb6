#pragma once
// The wrist framework's curved list: a vertical collection whose items take
// the sizes their delegate gives, lined up per section by the layout's
// preferred cell count. Each placed cell hears how far it reaches past the
// top or bottom edge (its easing), so it can bend away; a drag that ends
// within an item of a snapping section comes to rest with that item at the top.

#include <memory>
#include <vector>

#include "platform/ui/collection.h"

namespace platform::ui {

// How a section's items stop a drag: not at all, or with one at the top.
enum KUICCurvedSnappingBehavior : int64_t {
    KUICCurvedSnappingBehaviorNone = 0,
    KUICCurvedSnappingBehaviorItems = 1,
};

class KUICCurvedCollectionViewLayoutAttributes : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(KUICCurvedCollectionViewLayoutAttributes, QFObject)
    Id indexPath() const { return indexPath_; }
    CGRect frame() const { return frame_; }
    CGRect bounds() const { return {{0, 0}, frame_.size}; }
    // 0 while the item is wholly shown; towards -1 as it leaves past the
    // top, towards 1 past the bottom (1 a whole item height out).
    CGFloat easing() const { return easing_; }

    Id indexPath_;
    CGRect frame_;
    CGFloat easing_ = 0;
};

// Asks its delegate curvedFlowLayout:preferredCellCountForSection: (items
// per line, 1 unless answered) and curvedFlowLayout:snappingBehaviorForSection:
// (none unless answered).
class KUICCurvedFlowLayout : public UICollectionViewFlowLayout {
  public:
    PLATFORM_RUNTIME_CLASS(KUICCurvedFlowLayout, UICollectionViewFlowLayout)
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    int64_t preferredCellCountForSection(int64_t section) const;
    int64_t snappingBehaviorForSection(int64_t section) const;
    static CGFloat easingForFrameInBounds(CGRect frame, CGRect shown);

  private:
    std::weak_ptr<QFObject> delegate_;
};

// Sizes come from the delegate's collectionView:layout:sizeForItemAtIndexPath:
// (the layout's itemSize otherwise); a placed cell that answers
// applyLayoutAttributes: is sent its attributes.
class KUICCurvedCollectionView : public UICollectionView {
  public:
    PLATFORM_RUNTIME_CLASS(KUICCurvedCollectionView, UICollectionView)
    Id initWithFrameCollectionViewLayout(CGRect frame, const std::shared_ptr<UICollectionViewLayout> &layout);
    CGRect _frameForItem(int64_t section, int64_t item) const override;
    // Null for an item there is not.
    Id layoutAttributesForItemAtIndexPath(const Id &indexPath) const;
    // Where an offset comes to rest under the sections' snapping.
    CGPoint restingOffsetForOffset(CGPoint offset) const;
    // Null where there is no item.
    Id indexPathForItemAtPoint(CGPoint point) const;
    // A tap selects the item under it (collectionView:didSelectItemAtIndexPath:)
    // unless the delegate answers collectionView:shouldHighlightItemAtIndexPath: no.
    void touchesBeganWithEvent(const Id &, const Id &) {}
    void touchesMovedWithEvent(const Id &, const Id &) {}
    void touchesCancelledWithEvent(const Id &, const Id &) {}
    void touchesEndedWithEvent(const Id &touches, const Id &event);

  protected:
    void _prepareLayout() override;
    void _didPlaceCell(const std::shared_ptr<UICollectionViewCell> &cell, int64_t section, int64_t item) override;
    CGPoint _restingOffsetForDragEnd(CGPoint target, CGPoint velocity) const override;

  private:
    std::shared_ptr<KUICCurvedFlowLayout> curved() const;
    std::vector<std::vector<CGRect>> frames_;
};

}  // namespace platform::ui
