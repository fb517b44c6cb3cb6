/*
 * Works out rectangles, affine transforms and their text forms with functions that take and return
 * values; the one shared object is the constant null rectangle. Functions such as union, inset and
 * integral first deal with a null input, then standardise, so the arithmetic after that can count
 * on finite origins and sizes that are not negative. Translate, scale and rotate helpers build a
 * small matrix and pass it through CGAffineTransformConcat, where argument order decides which
 * step a point meets first. Text goes out through short number formats and comes back through one
 * scanner that checks numbers, not layout.
 */
#include "platform/geometry/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

namespace platform::geometry {

// Each value is a constant expression, so the rect is ready before any other file's dynamic
// initialisers run.
const CGRect CGRectNull{{std::numeric_limits<CGFloat>::infinity(), std::numeric_limits<CGFloat>::infinity()},
                        {0, 0}};

CGRect CGRectStandardize(CGRect r) {
    if (r.size.width < 0) {
        // The origin moves while the width is still negative; flipping the sign first would push
        // it the wrong way. A width of -4 at x 10 becomes x 6 with width 4.
        r.origin.x += r.size.width;
        r.size.width = -r.size.width;
    }
    if (r.size.height < 0) {
        r.origin.y += r.size.height;
        r.size.height = -r.size.height;
    }
    return r;
}

CGFloat CGRectGetMinX(CGRect r) { return CGRectStandardize(r).origin.x; }
CGFloat CGRectGetMinY(CGRect r) { return CGRectStandardize(r).origin.y; }
CGFloat CGRectGetMaxX(CGRect r) {
    r = CGRectStandardize(r);
    return r.origin.x + r.size.width;
}
CGFloat CGRectGetMaxY(CGRect r) {
    r = CGRectStandardize(r);
    return r.origin.y + r.size.height;
}
CGFloat CGRectGetMidX(CGRect r) {
    r = CGRectStandardize(r);
    return r.origin.x + r.size.width / 2;
}
CGFloat CGRectGetMidY(CGRect r) {
    r = CGRectStandardize(r);
    return r.origin.y + r.size.height / 2;
}

// One infinite coordinate of either sign is enough. An infinite size does not make a rect null, so
// an unbounded rect with a finite origin still takes part in intersections.
bool CGRectIsNull(CGRect r) { return std::isinf(r.origin.x) || std::isinf(r.origin.y); }
// The raw size is tested, and a negative one is not empty, since it standardises to a real area.
bool CGRectIsEmpty(CGRect r) { return CGRectIsNull(r) || r.size.width == 0 || r.size.height == 0; }

bool CGRectContainsPoint(CGRect r, CGPoint p) {
    if (CGRectIsNull(r)) return false;
    r = CGRectStandardize(r);
    // Half-open ranges give a point on the edge shared by two adjoining rects to just one of them.
    // A NaN coordinate fails the comparisons and is outside.
    return p.x >= r.origin.x && p.x < r.origin.x + r.size.width && p.y >= r.origin.y &&
           p.y < r.origin.y + r.size.height;
}

bool CGRectContainsRect(CGRect outer, CGRect inner) {
    if (CGRectIsNull(outer) || CGRectIsNull(inner)) return false;
    outer = CGRectStandardize(outer);
    inner = CGRectStandardize(inner);
    // Edges are inclusive here, so a rect contains itself, and an empty rect lying on the outer
    // max edge counts as contained although CGRectContainsPoint refuses that same point.
    return inner.origin.x >= outer.origin.x && inner.origin.y >= outer.origin.y &&
           CGRectGetMaxX(inner) <= CGRectGetMaxX(outer) && CGRectGetMaxY(inner) <= CGRectGetMaxY(outer);
}

namespace {

// The edges of a rect that is not null, whichever way its size points.
struct Edges {
    CGFloat x0, y0, x1, y1;
};

Edges edgesOf(CGRect r) {
    r = CGRectStandardize(r);
    return {r.origin.x, r.origin.y, r.origin.x + r.size.width, r.origin.y + r.size.height};
}

}  // namespace

CGRect CGRectIntersection(CGRect a, CGRect b) {
    if (CGRectIsNull(a) || CGRectIsNull(b)) return CGRectNull;
    const Edges p = edgesOf(a), q = edgesOf(b);
    CGFloat x0 = std::max(p.x0, q.x0), y0 = std::max(p.y0, q.y0);
    CGFloat x1 = std::min(p.x1, q.x1), y1 = std::min(p.y1, q.y1);
    // The strict test lets touching rects through: (0, 0, 10, 10) and (10, 0, 10, 10) give a rect
    // of zero width at x 10, which is empty but not null.
    if (x1 < x0 || y1 < y0) return CGRectNull;
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

// Asked for every tile or view at every scroll step: the edges alone, with
// no rect made.
bool CGRectIntersectsRect(CGRect a, CGRect b) {
    if (CGRectIsNull(a) || CGRectIsNull(b)) return false;
    const Edges p = edgesOf(a), q = edgesOf(b);
    CGFloat x0 = std::max(p.x0, q.x0), y0 = std::max(p.y0, q.y0);
    CGFloat x1 = std::min(p.x1, q.x1), y1 = std::min(p.y1, q.y1);
    // Both origins are finite by now, yet standardising an infinite negative width puts an edge at
    // minus infinity, so the overlap's own origin still has to be tested as CGRectIsNull would.
    if (x1 < x0 || y1 < y0 || std::isinf(x0) || std::isinf(y0)) return false;
    // A shared edge gives a difference of 0 and does not count, unlike in CGRectIntersection,
    // which returns an empty rect for it.
    return x1 - x0 > 0 && y1 - y0 > 0;
}

CGRect CGRectUnion(CGRect a, CGRect b) {
    // Null is the neutral element, so a running union can start from it. A rect of zero size is
    // not skipped: its origin still stretches the result.
    if (CGRectIsNull(a)) return CGRectStandardize(b);
    if (CGRectIsNull(b)) return CGRectStandardize(a);
    a = CGRectStandardize(a);
    b = CGRectStandardize(b);
    CGFloat x0 = std::min(a.origin.x, b.origin.x), y0 = std::min(a.origin.y, b.origin.y);
    CGFloat x1 = std::max(CGRectGetMaxX(a), CGRectGetMaxX(b)), y1 = std::max(CGRectGetMaxY(a), CGRectGetMaxY(b));
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

CGRect CGRectInset(CGRect r, CGFloat dx, CGFloat dy) {
    if (CGRectIsNull(r)) return r;
    r = CGRectStandardize(r);
    r.origin.x += dx;
    r.origin.y += dy;
    r.size.width -= 2 * dx;
    r.size.height -= 2 * dy;
    // This must be caught before the rect is returned, or the next function would standardise the
    // negative size into a flipped rect. Width 4 inset by 3 leaves -2 and gives null; inset by 2
    // it leaves an empty rect.
    if (r.size.width < 0 || r.size.height < 0) return CGRectNull;
    return r;
}

CGRect CGRectOffset(CGRect r, CGFloat dx, CGFloat dy) {
    if (CGRectIsNull(r)) return r;
    r = CGRectStandardize(r);
    r.origin.x += dx;
    r.origin.y += dy;
    return r;
}

CGRect CGRectIntegral(CGRect r) {
    if (CGRectIsNull(r)) return r;
    r = CGRectStandardize(r);
    // The two edges are rounded outward separately. For x 0.5 and width 1 they become 0 and 2;
    // rounding the width alone would give 1 and miss the part beyond x 1.
    CGFloat x0 = std::floor(r.origin.x), y0 = std::floor(r.origin.y);
    CGFloat x1 = std::ceil(CGRectGetMaxX(r)), y1 = std::ceil(CGRectGetMaxY(r));
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

void CGRectDivide(CGRect r, CGRect *slice, CGRect *remainder, CGFloat amount, CGRectEdge edge) {
    r = CGRectStandardize(r);
    CGRect s = r, rest = r;
    bool horizontal = edge == CGRectMinXEdge || edge == CGRectMaxXEdge;
    CGFloat extent = horizontal ? r.size.width : r.size.height;
    // Standardising made the extent at least 0, as clamp needs its bounds in order. Asking for 30
    // of a width of 10 takes the whole rect and leaves an empty remainder; a negative amount gives
    // an empty slice.
    amount = std::clamp(amount, CGFloat(0), extent);
    switch (edge) {
        case CGRectMinXEdge:
            s.size.width = amount;
            rest.origin.x += amount;
            rest.size.width -= amount;
            break;
        case CGRectMaxXEdge:
            // The slice starts `amount` before the max edge, and the remainder keeps its origin
            // and only gets shorter.
            s.origin.x = CGRectGetMaxX(r) - amount;
            s.size.width = amount;
            rest.size.width -= amount;
            break;
        case CGRectMinYEdge:
            s.size.height = amount;
            rest.origin.y += amount;
            rest.size.height -= amount;
            break;
        case CGRectMaxYEdge:
            s.origin.y = CGRectGetMaxY(r) - amount;
            s.size.height = amount;
            rest.size.height -= amount;
            break;
    }
    // Either output may be null when the caller wants one part. Both are computed from the copy
    // first, so an output may also be the variable passed in as r.
    if (slice) *slice = s;
    if (remainder) *remainder = rest;
}

CGRect UIEdgeInsetsInsetRect(CGRect r, UIEdgeInsets in) {
    // The size is used as given, without standardising. Negative insets make the rect grow.
    r.origin.x += in.left;
    r.origin.y += in.top;
    r.size.width -= in.left + in.right;
    r.size.height -= in.top + in.bottom;
    return r;
}

CGAffineTransform CGAffineTransformMakeTranslation(CGFloat tx, CGFloat ty) { return {1, 0, 0, 1, tx, ty}; }
CGAffineTransform CGAffineTransformMakeScale(CGFloat sx, CGFloat sy) { return {sx, 0, 0, sy, 0, 0}; }
// The angle is in radians. A quarter turn takes (1, 0) to about (0, 1), from the +x axis towards
// +y.
CGAffineTransform CGAffineTransformMakeRotation(CGFloat angle) {
    CGFloat c = std::cos(angle), s = std::sin(angle);
    return {c, s, -s, c, 0, 0};
}

CGAffineTransform CGAffineTransformConcat(CGAffineTransform t1, CGAffineTransform t2) {
    // The product of t1 and t2 for row vectors, so a point meets t1 first. Scaling by (2, 3) and
    // then moving by (10, 20) takes (1, 1) to (12, 23); with the arguments swapped it would land
    // on (22, 63).
    return {t1.a * t2.a + t1.b * t2.c,        t1.a * t2.b + t1.b * t2.d,
            t1.c * t2.a + t1.d * t2.c,        t1.c * t2.b + t1.d * t2.d,
            t1.tx * t2.a + t1.ty * t2.c + t2.tx, t1.tx * t2.b + t1.ty * t2.d + t2.ty};
}

CGAffineTransform CGAffineTransformTranslate(CGAffineTransform t, CGFloat tx, CGFloat ty) {
    // The new step goes in front of t, so t also acts on the offset: on a scale of 2, a
    // translation of 5 takes x 1 to 12, not 7. Scale and rotate below follow the same order.
    return CGAffineTransformConcat(CGAffineTransformMakeTranslation(tx, ty), t);
}
CGAffineTransform CGAffineTransformScale(CGAffineTransform t, CGFloat sx, CGFloat sy) {
    return CGAffineTransformConcat(CGAffineTransformMakeScale(sx, sy), t);
}
CGAffineTransform CGAffineTransformRotate(CGAffineTransform t, CGFloat angle) {
    return CGAffineTransformConcat(CGAffineTransformMakeRotation(angle), t);
}

CGAffineTransform CGAffineTransformInvert(CGAffineTransform t) {
    CGFloat det = t.a * t.d - t.b * t.c;
    // Only an exact zero is refused, so callers that need a true inverse must allow for getting t
    // back unchanged.
    if (det == 0) return t;
    return {t.d / det, -t.b / det, -t.c / det, t.a / det, (t.c * t.ty - t.d * t.tx) / det,
            (t.b * t.tx - t.a * t.ty) / det};
}

// The comparison is exact: a full turn made by CGAffineTransformMakeRotation keeps a tiny sine and
// is not the identity.
bool CGAffineTransformIsIdentity(CGAffineTransform t) { return t == CGAffineTransformIdentity; }

CGPoint CGPointApplyAffineTransform(CGPoint p, CGAffineTransform t) {
    return {t.a * p.x + t.c * p.y + t.tx, t.b * p.x + t.d * p.y + t.ty};
}

CGSize CGSizeApplyAffineTransform(CGSize s, CGAffineTransform t) {
    // A size has no position, so tx and ty are left out. A mirroring scale gives a negative size.
    return {t.a * s.width + t.c * s.height, t.b * s.width + t.d * s.height};
}

CGRect CGRectApplyAffineTransform(CGRect r, CGAffineTransform t) {
    if (CGRectIsNull(r)) return r;
    r = CGRectStandardize(r);
    CGPoint corners[4] = {r.origin, {CGRectGetMaxX(r), r.origin.y}, {r.origin.x, CGRectGetMaxY(r)},
                          {CGRectGetMaxX(r), CGRectGetMaxY(r)}};
    CGPoint p[4];
    // Cleared by any infinite or NaN corner, for which the plain min and max below would not treat
    // infinite corners as the union does.
    bool finite = true;
    for (int i = 0; i < 4; ++i) {
        p[i] = CGPointApplyAffineTransform(corners[i], t);
        finite = finite && std::isfinite(p[i].x) && std::isfinite(p[i].y);
    }
    if (finite) {
        // The bounding box of the corners, folded as the union below folds
        // them (layers ask for their frames on every layout and scroll step).
        CGFloat x0 = p[0].x, y0 = p[0].y, x1 = p[0].x, y1 = p[0].y;
        for (int i = 1; i < 4; ++i) {
            x0 = std::min(x0, p[i].x);
            y0 = std::min(y0, p[i].y);
            x1 = std::max(x1, p[i].x);
            y1 = std::max(y1, p[i].y);
        }
        return CGRectMake(x0, y0, x1 - x0, y1 - y0);
    }
    CGRect out = CGRectNull;
    // A corner with an infinite coordinate makes a null rect, which the union passes over; if all
    // four are like that, the result stays null.
    for (CGPoint c : p) out = CGRectUnion(out, CGRectMake(c.x, c.y, 0, 0));
    return out;
}

CGFloat UIRoundToScale(CGFloat value, CGFloat scale) {
    if (scale <= 0) scale = 2;
    // Halves round away from zero. At scale 2, 10.3 becomes 20.6, then 21, then 10.5.
    return std::round(value * scale) / scale;
}

std::string formatCoordinate(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    std::string s(buf);
    while (!s.empty() && s.back() == '0') s.pop_back();
    // The zeros go before the point, which stops them: "10.00" becomes "10." and then "10",
    // keeping the zero that belongs to the number.
    if (!s.empty() && s.back() == '.') s.pop_back();
    // A small negative such as -0.001 prints as "-0.00" and has been cut to "-0" by now.
    if (s == "-0") s = "0";
    return s;
}

std::string describeRect(CGRect r) {
    return "(" + formatCoordinate(r.origin.x) + ", " + formatCoordinate(r.origin.y) + ", " +
           formatCoordinate(r.size.width) + ", " + formatCoordinate(r.size.height) + ")";
}

namespace {

std::string number(CGFloat v) {
    char buf[64];
    // Six significant digits: 40.25 survives a round trip, while a value that needs more digits
    // comes back rounded.
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    return buf;
}

// The numbers of a braced text, in order; empty when it is not all braces,
// commas, blanks and numbers.
std::vector<CGFloat> numbersIn(std::string_view text) {
    std::vector<CGFloat> out;
    // strtod needs a terminated string, which a view does not promise.
    std::string s(text);
    const char *p = s.c_str();
    while (*p) {
        // Separators are skipped in any mix, so "1 2 3 4" reads the same as "{{1, 2}, {3, 4}}";
        // the callers check nothing but the count.
        if (*p == '{' || *p == '}' || *p == ',' || *p == ' ') {
            ++p;
            continue;
        }
        char *end = nullptr;
        double v = std::strtod(p, &end);
        // Nothing was consumed, so the character can't start a number. The whole text is dropped,
        // including numbers already read.
        if (end == p) return {};
        out.push_back(static_cast<CGFloat>(v));
        p = end;
    }
    return out;
}

}  // namespace

std::string QFStringFromCGPoint(CGPoint p) { return "{" + number(p.x) + ", " + number(p.y) + "}"; }
std::string QFStringFromCGSize(CGSize s) { return "{" + number(s.width) + ", " + number(s.height) + "}"; }
std::string QFStringFromCGRect(CGRect r) {
    return "{" + QFStringFromCGPoint(r.origin) + ", " + QFStringFromCGSize(r.size) + "}";
}

CGRect CGRectFromString(std::string_view text) {
    std::vector<CGFloat> n = numbersIn(text);
    // Too few and too many numbers both read as zero, and the check keeps the indexing below in
    // range.
    if (n.size() != 4) return CGRectZero;
    return CGRectMake(n[0], n[1], n[2], n[3]);
}

CGPoint CGPointFromString(std::string_view text) {
    std::vector<CGFloat> n = numbersIn(text);
    if (n.size() != 2) return CGPointZero;
    return {n[0], n[1]};
}

}  // namespace platform::geometry
