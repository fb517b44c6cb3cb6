/*
 * Converts points of a view's bounds to anchor fractions and shifts the layer's position to match,
 * which the alignment function builds on.
 */
#include "media/AlbumViewerApp/view_geometry.h"

#include "platform/ui/layer.h"

namespace media {

using platform::ui::CGFloat;

namespace {

CGFloat unit(CGFloat at, CGFloat extent) { return extent == 0 ? CGFloat(0.5) : at / extent; }

}  // namespace

CGPoint anchorPointFromPoint(const UIView &view, CGPoint point) {
    const auto size = view.bounds().size;
    return {unit(point.x, size.width), unit(point.y, size.height)};
}

void setAbsoluteAnchorPoint(UIView &view, CGPoint point) {
    auto layer = view.layer();
    // The old anchor and position are read before either is set, because the shift is measured
    // from them.
    const CGPoint anchor = anchorPointFromPoint(view, point), old = layer->anchorPoint();
    const auto size = view.bounds().size;
    const CGPoint position = layer->position();
    layer->setAnchorPoint(anchor);
    layer->setPosition({position.x + (anchor.x - old.x) * size.width, position.y + (anchor.y - old.y) * size.height});
}

void alignLocalPointWithSuperviewPoint(UIView &view, CGPoint local, CGPoint superviewPoint) {
    // The anchor comes first: the centre places whichever point the anchor marks.
    setAbsoluteAnchorPoint(view, local);
    view.setCenter(superviewPoint);
}

}  // namespace media
