/*
 * Shows a data source's items as cells in a scroll view, one line of items per section, creating
 * cells only for those in view. A reload merely marks the counts as stale and recycles the cells;
 * the next layout pass asks the data source for the counts, sets the content size and then places
 * the cells. Layout passes without a reload keep the counts and just exchange cells that left the
 * bounds for those that entered. Cells that leave go into a queue under their reuse identifier,
 * from which dequeuing draws before it makes a new one.
 */
#include "platform/ui/collection.h"

#include <algorithm>

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;

PLATFORM_RUNTIME_REGISTER(UICollectionViewLayout) {}

PLATFORM_RUNTIME_REGISTER(UICollectionViewFlowLayout) {
    c.property<&UICollectionViewFlowLayout::minimumInteritemSpacing, &UICollectionViewFlowLayout::setMinimumInteritemSpacing>(
        "minimumInteritemSpacing");
    c.property<&UICollectionViewFlowLayout::minimumLineSpacing, &UICollectionViewFlowLayout::setMinimumLineSpacing>(
        "minimumLineSpacing");
    c.property<&UICollectionViewFlowLayout::sectionInset, &UICollectionViewFlowLayout::setSectionInset>("sectionInset");
    c.property<&UICollectionViewFlowLayout::scrollDirection, &UICollectionViewFlowLayout::setScrollDirection>(
        "scrollDirection");
    c.property<&UICollectionViewFlowLayout::itemSize, &UICollectionViewFlowLayout::setItemSize>("itemSize");
}

PLATFORM_RUNTIME_REGISTER(UICollectionViewCell) {
    c.method<&UICollectionViewCell::initWithFrame>("initWithFrame:");
    c.property<&UICollectionViewCell::contentView>("contentView");
    c.property<&UICollectionViewCell::reuseIdentifier>("reuseIdentifier");
    c.method<&UICollectionViewCell::prepareForReuse>("prepareForReuse");
}

// The superclass initializer runs first, since the content view is added as a subview. That view
// starts at the cell's own origin: a cell at (20, 40) sized 100 by 50 gets content at (0, 0) of
// the same size.
Id UICollectionViewCell::initWithFrame(CGRect frame) {
    runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    contentView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRect{{0, 0}, frame.size});
    addSubview(contentView_);
    return shared_from_this();
}

PLATFORM_RUNTIME_REGISTER(UICollectionView) {
    c.method<&UICollectionView::initWithFrameCollectionViewLayout>("initWithFrame:collectionViewLayout:");
    c.property<&UICollectionView::collectionViewLayout>("collectionViewLayout");
    c.property<&UICollectionView::dataSource, &UICollectionView::setDataSource>("dataSource");
    c.method<&UICollectionView::registerClassForCellWithReuseIdentifier>("registerClass:forCellWithReuseIdentifier:");
    c.method<&UICollectionView::dequeueReusableCellWithReuseIdentifierForIndexPath>(
        "dequeueReusableCellWithReuseIdentifier:forIndexPath:");
    c.method<&UICollectionView::reloadData>("reloadData");
    c.method<&UICollectionView::numberOfItemsInSection>("numberOfItemsInSection:");
    c.method<&UICollectionView::cellForItemAtIndexPath>("cellForItemAtIndexPath:");
    c.method<&UICollectionView::visibleCells>("visibleCells");
    c.method<&UICollectionView::indexPathForCell>("indexPathForCell:");
    c.method<&UICollectionView::scrollToItemAtIndexPathAtScrollPositionAnimated>(
        "scrollToItemAtIndexPath:atScrollPosition:animated:");
    c.method<&UICollectionView::layoutSubviews>("layoutSubviews");
}

// A null layout is replaced by a flow layout with its default settings, so layout_ is set from
// here on.
Id UICollectionView::initWithFrameCollectionViewLayout(CGRect frame, const std::shared_ptr<UICollectionViewLayout> &layout) {
    runtime::sendSuper<Id(CGRect)>(UIScrollView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    layout_ = layout ? layout : std::make_shared<UICollectionViewFlowLayout>();
    return shared_from_this();
}

// Stores the source before reloading. No counts are requested here; that waits for the next layout
// or scroll to an item.
void UICollectionView::setDataSource(const Id &d) {
    dataSource_ = d;
    reloadData();
}

// For a layout of another kind, each call makes a fresh flow layout with default settings. Use the
// result for reading: changes to such a temporary one are lost.
std::shared_ptr<UICollectionViewFlowLayout> UICollectionView::flow() const {
    auto f = runtime::cast<UICollectionViewFlowLayout>(Id(layout_));
    return f ? f : std::make_shared<UICollectionViewFlowLayout>();
}

// Registering an identifier again replaces its class for cells made later; cells already queued
// under it are still handed out.
void UICollectionView::registerClassForCellWithReuseIdentifier(Class *cls, const std::string &identifier) {
    registered_[identifier] = cls;
}

// Prefers a queued cell, which is told to prepare itself and keeps its old frame until retile sets
// a new one. Otherwise it makes one of the registered class, or a plain UICollectionViewCell if
// the identifier is unknown.
Id UICollectionView::dequeueReusableCellWithReuseIdentifierForIndexPath(const std::string &identifier, const Id &path) {
    auto &queue = reuse_[identifier];
    if (!queue.empty()) {
        auto cell = queue.back();
        queue.pop_back();
        send<void>(cell, "prepareForReuse"_sel);
        return cell;
    }
    auto it = registered_.find(identifier);
    Class *cls = it != registered_.end() ? it->second : UICollectionViewCell::runtimeClass();
    auto p = runtime::cast<QFIndexPath>(path);
    CGRect frame = p ? _frameForItem(p->section(), p->item()) : CGRect{{0, 0}, flow()->itemSize()};
    // Only the size matters at this point; retile moves the cell to its place.
    auto cell = make<UICollectionViewCell>(cls, "initWithFrame:"_sel, CGRect{{0, 0}, frame.size});
    // Recorded so that the cell later returns to the queue it is dequeued from.
    if (cell) cell->reuseIdentifier_ = identifier;
    return cell;
}

// Emptying visible_ makes retile ask the data source for each cell again, even at an index path
// that was showing before. The former counts stay in place until rebuild replaces them.
void UICollectionView::reloadData() {
    needsReload_ = true;
    for (auto &[key, cell] : visible_) {
        cell->removeFromSuperview();
        reuse_[cell->reuseIdentifier()].push_back(cell);
    }
    visible_.clear();
    setNeedsLayout();
}

int64_t UICollectionView::numberOfItemsInSection(int64_t section) const {
    if (section < 0 || section >= numberOfSections()) return 0;
    return counts_[static_cast<size_t>(section)];
}

// Computes a frame from the counts and the flow settings alone, so counts_ must be current. Take
// vertical items 40 high, spacing 10, and top and bottom insets of 5: a first section of 3 items
// takes 3 * 40 + 2 * 10 + 10 = 150, so item 2 of the next section starts at 150 + 5 + 2 * 50 =
// 255.
CGRect UICollectionView::_frameForItem(int64_t section, int64_t item) const {
    auto f = flow();
    UIEdgeInsets in = f->sectionInset();
    CGSize size = f->itemSize();
    bool horizontal = f->scrollDirection() == UICollectionViewScrollDirectionHorizontal;
    // One line of items per section, sections one after another.
    CGFloat along = 0;
    for (int64_t s = 0; s < section && s < numberOfSections(); ++s) {
        int64_t n = counts_[static_cast<size_t>(s)];
        // There is one gap fewer than items. The check for zero keeps an empty section from adding
        // a negative gap; it still adds its insets.
        CGFloat items = n > 0 ? n * (horizontal ? size.width : size.height) + (n - 1) * f->minimumInteritemSpacing() : 0;
        along += (horizontal ? in.left + in.right : in.top + in.bottom) + items;
    }
    CGFloat step = (horizontal ? size.width : size.height) + f->minimumInteritemSpacing();
    if (horizontal) return {{along + in.left + item * step, in.top}, size};
    return {{in.left, along + in.top + item * step}, size};
}

void UICollectionView::rebuild() {
    // Cleared before the data source is called, so a reloadData made from within those calls sets
    // the flag again and is not lost.
    needsReload_ = false;
    counts_.clear();
    Id ds = dataSource();
    // Without a data source the counts stay empty, so the retile that follows in a layout pass
    // recycles whatever is still showing.
    if (!ds) {
        send<void(CGSize)>(this, "setContentSize:"_sel, CGSize{});
        return;
    }
    // The section count is optional for a data source; one that does not answer it has a single
    // section. Negative counts are taken as 0 below.
    int64_t sections = runtime::respondsToSelector(ds, "numberOfSectionsInCollectionView:"_sel)
                           ? send<int64_t(Id)>(ds, "numberOfSectionsInCollectionView:"_sel, shared_from_this())
                           : 1;
    for (int64_t s = 0; s < std::max<int64_t>(sections, 0); ++s)
        counts_.push_back(std::max<int64_t>(
            send<int64_t(Id, int64_t)>(ds, "collectionView:numberOfItemsInSection:"_sel, shared_from_this(), s), 0));
    // Comes after the counts are in and before a frame is computed from them.
    _prepareLayout();
    auto f = flow();
    UIEdgeInsets in = f->sectionInset();
    bool horizontal = f->scrollDirection() == UICollectionViewScrollDirectionHorizontal;
    // Across the scroll direction the content is as large as the bounds; only the scrolling extent
    // is replaced.
    CGSize content = bounds().size;
    if (!counts_.empty()) {
        int64_t last = numberOfSections() - 1;
        CGRect end = _frameForItem(last, std::max<int64_t>(counts_.back() - 1, 0));
        if (horizontal) content.width = CGRectGetMaxX(end) + in.right;
        else content.height = CGRectGetMaxY(end) + in.bottom;
    }
    // Read before the new size is set, as the comparison below needs the old one.
    const CGSize before = contentSize();
    send<void(CGSize)>(this, "setContentSize:"_sel, content);
    // Items gone from the end: the view rests on its new last items.
    if (content.width < before.width || content.height < before.height) _adjustContentOffsetIfNecessary();
}

// Matches the cells on screen to the items that meet the bounds. It goes through the items of all
// sections, so its cost grows with the total count, though cells are requested only for those in
// view.
void UICollectionView::retile() {
    CGRect shown = bounds();
    std::map<std::pair<int64_t, int64_t>, std::shared_ptr<UICollectionViewCell>> keep;
    Id ds = dataSource();
    for (int64_t s = 0; s < numberOfSections(); ++s)
        for (int64_t i = 0; i < counts_[static_cast<size_t>(s)]; ++i) {
            CGRect frame = _frameForItem(s, i);
            if (!CGRectIntersectsRect(frame, shown)) continue;
            auto key = std::make_pair(s, i);
            std::shared_ptr<UICollectionViewCell> cell;
            if (auto it = visible_.find(key); it != visible_.end()) {
                cell = it->second;
                // Taking reused cells out of visible_ leaves behind exactly those no longer
                // wanted, which the last loop recycles.
                visible_.erase(it);
            } else if (ds) {
                cell = runtime::cast<UICollectionViewCell>(send<Id(Id, Id)>(
                    ds, "collectionView:cellForItemAtIndexPath:"_sel, shared_from_this(),
                    Id(std::make_shared<QFIndexPath>(s, i))));
            }
            // An item without a cell is not recorded in keep, so the next pass asks for it again.
            if (!cell) continue;
            if (!(cell->frame() == frame)) send<void(CGRect)>(cell, "setFrame:"_sel, frame);
            // A cell from the reuse queue was taken out of its superview when it was recycled, so
            // it has to be added back.
            if (cell->superview().get() != this) addSubview(cell);
            _didPlaceCell(cell, s, i);
            keep[key] = cell;
        }
    // Recycling comes after the loop above, so cells leaving in this pass are available for
    // dequeuing only from the next pass on.
    for (auto &[key, cell] : visible_) {
        cell->removeFromSuperview();
        reuse_[cell->reuseIdentifier()].push_back(cell);
    }
    visible_ = std::move(keep);
}

// The counts must be refreshed before retile, which walks them. Retile runs on every pass, whether
// or not a reload is due.
void UICollectionView::layoutSubviews() {
    runtime::sendSuper<void()>(UIScrollView::runtimeClass(), this, "layoutSubviews"_sel);
    if (needsReload_) rebuild();
    retile();
}

// Finds cells that are currently placed; an item out of view, or a path of another type, gives
// null.
Id UICollectionView::cellForItemAtIndexPath(const Id &path) const {
    auto p = runtime::cast<QFIndexPath>(path);
    if (!p) return nullptr;
    auto it = visible_.find({p->section(), p->item()});
    return it == visible_.end() ? nullptr : it->second;
}

// The cells come in order of section and then item, since the map is sorted by that pair.
Id UICollectionView::visibleCells() const {
    std::vector<Id> out;
    for (auto &[key, cell] : visible_) out.push_back(cell);
    return arrayOf(std::move(out));
}

// Searches by identity, so a recycled cell has no index path.
Id UICollectionView::indexPathForCell(const Id &cell) const {
    for (auto &[key, c] : visible_)
        if (c == cell) return std::make_shared<QFIndexPath>(key.first, key.second);
    return nullptr;
}

void UICollectionView::scrollToItemAtIndexPathAtScrollPositionAnimated(const Id &path, uint64_t position, bool animated) {
    auto p = runtime::cast<QFIndexPath>(path);
    if (!p) return;
    // A pending reload is carried out first, so the range check and the frame use the new counts.
    if (needsReload_) rebuild();
    if (p->section() < 0 || p->section() >= numberOfSections() || p->item() < 0 ||
        p->item() >= numberOfItemsInSection(p->section()))
        return;
    CGRect frame = _frameForItem(p->section(), p->item());
    CGPoint offset = contentOffset();
    // The left flag wins if both are set. For the right one, an item ending at 500 in bounds 320
    // wide gives an offset of 180.
    if (position & UICollectionViewScrollPositionLeft) offset.x = frame.origin.x;
    else if (position & UICollectionViewScrollPositionRight) offset.x = CGRectGetMaxX(frame) - bounds().size.width;
    // Within the content, as a scroll view keeps it.
    CGFloat maxX = std::max<CGFloat>(contentSize().width - bounds().size.width, 0);
    offset.x = std::clamp<CGFloat>(offset.x, 0, maxX);
    setContentOffsetAnimated(offset, animated);
    setNeedsLayout();
}

}  // namespace platform::ui
