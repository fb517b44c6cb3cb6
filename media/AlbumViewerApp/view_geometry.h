#pragma once
// View geometry the photos app works with: anchor points given as points of
// the view's bounds, moved without moving the view.

#include "platform/ui/view.h"

namespace media {

using platform::ui::CGPoint;
using platform::ui::UIView;

// (x / width, y / height); an axis of no extent gives the middle (0.5).
CGPoint anchorPointFromPoint(const UIView &view, CGPoint point);
// The layer's anchor point set from the point, its position moved by
// (new anchor - old anchor) x size so the view stays where it is.
void setAbsoluteAnchorPoint(UIView &view, CGPoint point);
// The anchor at the local point, and the view's centre at the superview point.
void alignLocalPointWithSuperviewPoint(UIView &view, CGPoint local, CGPoint superviewPoint);

}  // namespace media
