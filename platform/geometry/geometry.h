#pragma once
// Screen geometry in points: 32-bit float points, sizes, rectangles, edge
// insets and affine transforms, with the functions the toolkit and the
// accessibility runtime share. Each type crosses a dynamic send by value
// under its type encoding ("{CGRect={CGPoint=ff}{CGSize=ff}}").
//
// Rectangles follow the usual rules: a rectangle with a negative width or
// height is standardised before use; the null rectangle (infinite origin)
// is what intersecting disjoint rectangles gives.

#include <cmath>
#include <string>
#include <string_view>

namespace platform::geometry {

using CGFloat = float;

struct CGPoint {
    static constexpr const char *kRuntimeEncoding = "{CGPoint=ff}";
    CGFloat x = 0, y = 0;
    bool operator==(const CGPoint &) const = default;
};

struct CGSize {
    static constexpr const char *kRuntimeEncoding = "{CGSize=ff}";
    CGFloat width = 0, height = 0;
    bool operator==(const CGSize &) const = default;
};

struct CGRect {
    static constexpr const char *kRuntimeEncoding = "{CGRect={CGPoint=ff}{CGSize=ff}}";
    CGPoint origin;
    CGSize size;
    bool operator==(const CGRect &) const = default;
};

struct UIEdgeInsets {
    static constexpr const char *kRuntimeEncoding = "{UIEdgeInsets=ffff}";
    CGFloat top = 0, left = 0, bottom = 0, right = 0;
    bool operator==(const UIEdgeInsets &) const = default;
};

// [a b 0; c d 0; tx ty 1]: x' = a x + c y + tx, y' = b x + d y + ty.
struct CGAffineTransform {
    static constexpr const char *kRuntimeEncoding = "{CGAffineTransform=ffffff}";
    CGFloat a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    bool operator==(const CGAffineTransform &) const = default;
};

// An in-out point argument (a scroll view's target content offset).
struct CGPointPointer {
    static constexpr const char *kRuntimeEncoding = "^{CGPoint=ff}";
    CGPoint *pointer = nullptr;
};

enum CGRectEdge : int { CGRectMinXEdge = 0, CGRectMinYEdge = 1, CGRectMaxXEdge = 2, CGRectMaxYEdge = 3 };

inline constexpr CGPoint CGPointZero{};
inline constexpr CGSize CGSizeZero{};
inline constexpr CGRect CGRectZero{};
inline constexpr UIEdgeInsets UIEdgeInsetsZero{};
inline constexpr CGAffineTransform CGAffineTransformIdentity{};
extern const CGRect CGRectNull;

inline CGPoint CGPointMake(CGFloat x, CGFloat y) { return {x, y}; }
inline CGSize CGSizeMake(CGFloat w, CGFloat h) { return {w, h}; }
inline CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat w, CGFloat h) { return {{x, y}, {w, h}}; }
inline UIEdgeInsets UIEdgeInsetsMake(CGFloat top, CGFloat left, CGFloat bottom, CGFloat right) {
    return {top, left, bottom, right};
}

CGRect CGRectStandardize(CGRect r);
CGFloat CGRectGetMinX(CGRect r);
CGFloat CGRectGetMinY(CGRect r);
CGFloat CGRectGetMaxX(CGRect r);
CGFloat CGRectGetMaxY(CGRect r);
CGFloat CGRectGetMidX(CGRect r);
CGFloat CGRectGetMidY(CGRect r);
inline CGFloat CGRectGetWidth(CGRect r) { return std::fabs(r.size.width); }
inline CGFloat CGRectGetHeight(CGRect r) { return std::fabs(r.size.height); }
bool CGRectIsNull(CGRect r);
// Null, or zero width or height.
bool CGRectIsEmpty(CGRect r);
bool CGRectContainsPoint(CGRect r, CGPoint p);  // min edges in, max edges out
bool CGRectContainsRect(CGRect outer, CGRect inner);
bool CGRectIntersectsRect(CGRect a, CGRect b);
CGRect CGRectIntersection(CGRect a, CGRect b);
CGRect CGRectUnion(CGRect a, CGRect b);
CGRect CGRectInset(CGRect r, CGFloat dx, CGFloat dy);
CGRect CGRectOffset(CGRect r, CGFloat dx, CGFloat dy);
CGRect CGRectIntegral(CGRect r);
// Cuts `amount` off the edge into *slice; the rest goes to *remainder.
void CGRectDivide(CGRect r, CGRect *slice, CGRect *remainder, CGFloat amount, CGRectEdge edge);
CGRect UIEdgeInsetsInsetRect(CGRect r, UIEdgeInsets insets);

CGAffineTransform CGAffineTransformMakeTranslation(CGFloat tx, CGFloat ty);
CGAffineTransform CGAffineTransformMakeScale(CGFloat sx, CGFloat sy);
CGAffineTransform CGAffineTransformMakeRotation(CGFloat radians);
// t1 then t2.
CGAffineTransform CGAffineTransformConcat(CGAffineTransform t1, CGAffineTransform t2);
CGAffineTransform CGAffineTransformTranslate(CGAffineTransform t, CGFloat tx, CGFloat ty);
CGAffineTransform CGAffineTransformScale(CGAffineTransform t, CGFloat sx, CGFloat sy);
CGAffineTransform CGAffineTransformRotate(CGAffineTransform t, CGFloat radians);
// The transform itself when it cannot be inverted.
CGAffineTransform CGAffineTransformInvert(CGAffineTransform t);
bool CGAffineTransformIsIdentity(CGAffineTransform t);
CGPoint CGPointApplyAffineTransform(CGPoint p, CGAffineTransform t);
CGSize CGSizeApplyAffineTransform(CGSize s, CGAffineTransform t);
// The bounding box of the transformed corners.
CGRect CGRectApplyAffineTransform(CGRect r, CGAffineTransform t);

// Rounded to the nearest pixel at scale (0: the main screen's scale).
CGFloat UIRoundToScale(CGFloat value, CGFloat scale);

// The text form rectangles and points travel in: "{{x, y}, {w, h}}" and
// "{x, y}". Text that does not parse reads as zero.
std::string QFStringFromCGRect(CGRect r);
std::string QFStringFromCGPoint(CGPoint p);
std::string QFStringFromCGSize(CGSize s);
CGRect CGRectFromString(std::string_view text);
CGPoint CGPointFromString(std::string_view text);

// Numbers as the screen dump prints them: at most two decimals, no
// trailing zeros, no "-0".
std::string formatCoordinate(double value);
std::string describeRect(CGRect r);  // "(x, y, w, h)"

}  // namespace platform::geometry
