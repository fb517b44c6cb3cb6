#pragma once
// The collection view: items of a data source laid out by a flow layout in
// one line along its scroll direction (sections one after another), cells
// dequeued by reuse identifier and made for the items on screen only.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/scroll.h"

namespace platform::ui {

enum UICollectionViewScrollDirection : int64_t {
    UICollectionViewScrollDirectionVertical = 0,
    UICollectionViewScrollDirectionHorizontal = 1,
};

enum UICollectionViewScrollPosition : uint64_t {
    UICollectionViewScrollPositionNone = 0,
    UICollectionViewScrollPositionLeft = 8,
    UICollectionViewScrollPositionRight = 32,
};

class UICollectionViewLayout : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UICollectionViewLayout, QFObject)
};

class UICollectionViewFlowLayout : public UICollectionViewLayout {
  public:
    PLATFORM_RUNTIME_CLASS(UICollectionViewFlowLayout, UICollectionViewLayout)
    CGFloat minimumInteritemSpacing() const { return interitem_; }
    void setMinimumInteritemSpacing(CGFloat s) { interitem_ = s; }
    CGFloat minimumLineSpacing() const { return line_; }
    void setMinimumLineSpacing(CGFloat s) { line_ = s; }
    UIEdgeInsets sectionInset() const { return inset_; }
    void setSectionInset(UIEdgeInsets i) { inset_ = i; }
    int64_t scrollDirection() const { return direction_; }
    void setScrollDirection(int64_t d) { direction_ = d; }
    CGSize itemSize() const { return itemSize_; }
    void setItemSize(CGSize s) { itemSize_ = s; }

  private:
    CGFloat interitem_ = 10, line_ = 10;
    UIEdgeInsets inset_;
    int64_t direction_ = UICollectionViewScrollDirectionVertical;
    CGSize itemSize_{50, 50};
};

class UICollectionViewCell : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(UICollectionViewCell, UIView)
    Id initWithFrame(CGRect frame);
    std::shared_ptr<UIView> contentView() const { return contentView_; }
    std::string reuseIdentifier() const { return reuseIdentifier_; }
    void prepareForReuse() {}
    std::string reuseIdentifier_;

  private:
    std::shared_ptr<UIView> contentView_;
};

class UICollectionView : public UIScrollView {
  public:
    PLATFORM_RUNTIME_CLASS(UICollectionView, UIScrollView)
    Id initWithFrameCollectionViewLayout(CGRect frame, const std::shared_ptr<UICollectionViewLayout> &layout);
    std::shared_ptr<UICollectionViewLayout> collectionViewLayout() const { return layout_; }
    Id dataSource() const { return dataSource_.lock(); }
    void setDataSource(const Id &d);

    void registerClassForCellWithReuseIdentifier(Class *cls, const std::string &identifier);
    Id dequeueReusableCellWithReuseIdentifierForIndexPath(const std::string &identifier, const Id &indexPath);
    void reloadData();
    int64_t numberOfSections() const { return static_cast<int64_t>(counts_.size()); }
    int64_t numberOfItemsInSection(int64_t section) const;
    // The cell shown for the item, or null when it is off screen.
    Id cellForItemAtIndexPath(const Id &indexPath) const;
    Id visibleCells() const;
    Id indexPathForCell(const Id &cell) const;
    virtual CGRect _frameForItem(int64_t section, int64_t item) const;
    void scrollToItemAtIndexPathAtScrollPositionAnimated(const Id &indexPath, uint64_t position, bool animated);
    void layoutSubviews();

  protected:
    // Subclasses that place items themselves: the counts are known when
    // the layout is prepared; a placed cell hears of its new place.
    virtual void _prepareLayout() {}
    virtual void _didPlaceCell(const std::shared_ptr<UICollectionViewCell> &, int64_t, int64_t) {}

  private:
    std::shared_ptr<UICollectionViewFlowLayout> flow() const;
    void rebuild();
    void retile();
    std::shared_ptr<UICollectionViewLayout> layout_;
    std::weak_ptr<QFObject> dataSource_;
    std::vector<int64_t> counts_;
    bool needsReload_ = true;
    std::map<std::pair<int64_t, int64_t>, std::shared_ptr<UICollectionViewCell>> visible_;
    std::map<std::string, std::vector<std::shared_ptr<UICollectionViewCell>>> reuse_;
    std::map<std::string, Class *> registered_;
};

}  // namespace platform::ui
