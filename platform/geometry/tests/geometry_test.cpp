/*
 * Checks the geometry functions against small numbers that can be worked out by hand: rectangles,
 * transforms, the text form and the dump format. Exact comparisons are used where floats hold the
 * results exactly, and tolerant ones where division or a rotation rounds.
 */
#include "platform/geometry/geometry.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace platform::geometry;

namespace {

TEST(Geometry, RectanglesStandardiseIntersectAndDivide) {
    CGRect flipped = CGRectMake(10, 10, -4, -6);
    EXPECT_EQ(CGRectStandardize(flipped), CGRectMake(6, 4, 4, 6));
    // The max edge of a flipped rect is the origin it was given.
    EXPECT_EQ(CGRectGetMaxX(flipped), 10);

    // A gap of 4 on both axes leaves nothing shared, not even an edge.
    EXPECT_TRUE(CGRectIsNull(CGRectIntersection(CGRectMake(0, 0, 1, 1), CGRectMake(5, 5, 1, 1))));
    EXPECT_EQ(CGRectIntersection(CGRectMake(0, 0, 10, 10), CGRectMake(5, 5, 10, 10)), CGRectMake(5, 5, 5, 5));
    EXPECT_EQ(CGRectUnion(CGRectNull, CGRectMake(1, 2, 3, 4)), CGRectMake(1, 2, 3, 4));
    // Rects meet only where they share an area.
    const float inf = INFINITY;
    struct Meeting {
        CGRect a, b;
        bool meet;
    };
    for (const Meeting &m : {Meeting{CGRectMake(0, 0, 10, 10), CGRectMake(5, 5, 10, 10), true},
                             Meeting{CGRectMake(0, 0, 10, 10), CGRectMake(10, 0, 10, 10), false},  // edges touch
                             Meeting{CGRectMake(10, 10, -4, -4), CGRectMake(5, 5, 2, 2), true},   // flipped
                             Meeting{CGRectMake(0, 0, 0, 10), CGRectMake(0, 0, 10, 10), false},   // no width
                             Meeting{CGRectNull, CGRectMake(0, 0, 10, 10), false},
                             Meeting{CGRectMake(0, 0, inf, inf), CGRectMake(5, 5, 1, 1), true}}) {
        EXPECT_EQ(CGRectIntersectsRect(m.a, m.b), m.meet) << m.a.origin.x << " " << m.b.origin.x;
        // Asked both ways round, since the answer must not depend on the order of the arguments.
        EXPECT_EQ(CGRectIntersectsRect(m.b, m.a), m.meet);
    }
    // Max edges are outside.
    EXPECT_TRUE(CGRectContainsPoint(CGRectMake(0, 0, 10, 10), CGPointMake(0, 9.99f)));
    EXPECT_FALSE(CGRectContainsPoint(CGRectMake(0, 0, 10, 10), CGPointMake(10, 5)));
    // Taking 3 from both sides of a width of 4 would leave -2.
    EXPECT_TRUE(CGRectIsNull(CGRectInset(CGRectMake(0, 0, 4, 4), 3, 0)));

    // The status bar cut off the top of the screen.
    CGRect slice, rest;
    // Of the height of 195, 19 goes to the slice, and 176 is left starting at y 19.
    CGRectDivide(CGRectMake(0, 0, 156, 195), &slice, &rest, 19, CGRectMinYEdge);
    EXPECT_EQ(slice, CGRectMake(0, 0, 156, 19));
    EXPECT_EQ(rest, CGRectMake(0, 19, 156, 176));
    // More is asked for than there is, so the amount is held at 10 and the slice starts at 10 - 10
    // = 0.
    CGRectDivide(CGRectMake(0, 0, 10, 10), &slice, &rest, 30, CGRectMaxXEdge);
    EXPECT_EQ(slice, CGRectMake(0, 0, 10, 10));
    EXPECT_EQ(rest.size.width, 0);
}

TEST(Geometry, TransformsComposeAndInvert) {
    CGAffineTransform t = CGAffineTransformConcat(CGAffineTransformMakeScale(2, 3),
                                                  CGAffineTransformMakeTranslation(10, 20));
    // The scale acts first: 1 * 2 + 10 = 12 and 1 * 3 + 20 = 23.
    EXPECT_EQ(CGPointApplyAffineTransform(CGPointMake(1, 1), t), CGPointMake(12, 23));
    CGPoint back = CGPointApplyAffineTransform(CGPointMake(12, 23), CGAffineTransformInvert(t));
    // The inverse divides by the determinant 6, so thirds appear and the result may be off by a
    // rounding step.
    EXPECT_FLOAT_EQ(back.x, 1);
    EXPECT_FLOAT_EQ(back.y, 1);
    CGRect box = CGRectApplyAffineTransform(CGRectMake(-1, -1, 2, 2), CGAffineTransformMakeRotation(M_PI / 4));
    // The corners lie √2 from the centre, and after an eighth of a turn they point along the axes,
    // making the box 2√2 wide.
    EXPECT_NEAR(box.size.width, 2 * std::sqrt(2.0), 1e-5);
    // A singular transform is its own "inverse".
    CGAffineTransform flat = CGAffineTransformMakeScale(0, 1);
    EXPECT_EQ(CGAffineTransformInvert(flat), flat);
}

TEST(Geometry, RectangleTextRoundTripsAndBadTextIsZero) {
    CGRect r = CGRectMake(1.5f, -2, 30, 40.25f);
    EXPECT_EQ(QFStringFromCGRect(r), "{{1.5, -2}, {30, 40.25}}");
    // Exact equality holds because each number here fits in the six significant digits that are
    // printed.
    EXPECT_EQ(CGRectFromString(QFStringFromCGRect(r)), r);
    struct Case {
        // In turn: no numbers, three numbers, a letter where a number belongs, and five numbers.
        const char *text;
    } bad[] = {{""}, {"{{1, 2}, {3}}"}, {"{{a, 2}, {3, 4}}"}, {"{{1, 2}, {3, 4, 5}}"}};
    for (const Case &c : bad) EXPECT_EQ(CGRectFromString(c.text), CGRectZero) << c.text;
    EXPECT_EQ(CGPointFromString("{3, 4}"), CGPointMake(3, 4));
}

TEST(Geometry, DumpNumbersAreShortAndStable) {
    EXPECT_EQ(formatCoordinate(10), "10");
    EXPECT_EQ(formatCoordinate(2.5), "2.5");
    EXPECT_EQ(formatCoordinate(1.0 / 3), "0.33");
    // Rounds to "-0.00", which must lose its sign as well as its zeros.
    EXPECT_EQ(formatCoordinate(-0.001), "0");
    EXPECT_EQ(describeRect(CGRectMake(0, 19.5f, 156, 0.126f)), "(0, 19.5, 156, 0.13)");
    // 20.6 pixels round to 21, which is 10.5 points.
    EXPECT_EQ(UIRoundToScale(10.3f, 2), 10.5f);
}

}  // namespace
