/*
 * Draws the phone screens' small pictures as vector paths, and hands out the fonts, greys and size
 * constraints that go with them. Each image method passes a name, a canvas size in points and a
 * drawing closure to glyph(), which runs the closure on the first request for that name and
 * returns the kept image afterwards. The closures share helpers such as handset() and line(), and
 * rely on glyph() to have set up the context and the colour. The cache is shared by all callers,
 * and a mutex guards it.
 */
#include "platform/phoneui/theme.h"

#include <cmath>
#include <functional>
#include <map>
#include <mutex>

#include "platform/phoneui/services.h"

namespace platform::phoneui {

using namespace platform::ui;

namespace {

// Each glyph is drawn white on clear at the screen's scale, once.
std::shared_ptr<UIImage> glyph(const std::string &name, CGSize size, const std::function<void()> &draw) {
    // Held through the lookup and the drawing, so two threads asking for one name cannot both draw
    // it. The mutex is not recursive: a draw closure must not ask for another glyph, or it would
    // wait on itself.
    static std::mutex mutex;
    // Allocated and not deleted, so no destructor runs at exit while another static object may
    // still ask for an image.
    static auto *cache = new std::map<std::string, std::shared_ptr<UIImage>>;
    std::lock_guard lock(mutex);
    // The name alone is the key. On a hit size and draw are ignored, so two pictures that differ
    // in anything need two names; sharing one would return whichever was drawn first.
    if (auto it = cache->find(name); it != cache->end()) return it->second;
    // False asks for a context that is not opaque, which leaves the undrawn parts clear. Sizes and
    // coordinates are in points; the screen scale sets how many pixels each one gets.
    UIGraphicsBeginImageContextWithOptions(size, false, kScreenScale);
    // Sets the fill and stroke colours together, so the closures call fill() or stroke() without
    // choosing one.
    UIColor::whiteColor()->set();
    draw();
    // The image has to be taken before the context ends, since ending it pops it off the stack.
    // Each begin needs its end, or later drawing would land in this context.
    auto drawn = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    auto image = drawn ? UIImage::imageWithSurface(drawn->surface(), drawn->scale(), name) : nullptr;
    (*cache)[name] = image;
    return image;
}

constexpr CGSize kMenu{28, 28};

void handset(CGRect r, bool down) {
    // A handset: a thick arc with rounded ends.
    auto path = UIBezierPath::bezierPath();
    const CGPoint c{r.origin.x + r.size.width / 2, r.origin.y + r.size.height * (down ? 0.75f : 0.6f)};
    const CGFloat radius = r.size.width * 0.38f;
    path->addArcWithCenterRadiusStartAngleEndAngleClockwise(c, radius, float(M_PI) * 1.1f, float(M_PI) * 1.9f, true);
    path->setLineWidth(r.size.width * 0.16f);
    path->stroke();
}

}  // namespace

std::shared_ptr<UIImage> TPHTheme::pagePickerRemoteInCallImage() {
    return glyph("TPHPagePickerRemoteInCall", kMenu, [] { handset(CGRectMake(2, 4, 24, 22), false); });
}

std::shared_ptr<UIImage> TPHTheme::pagePickerFavoritesImage() {
    return glyph("TPHPagePickerFavorites", kMenu, [] {
        auto star = UIBezierPath::bezierPath();
        // Ten points 36 degrees apart, starting straight up, alternate between radius 12 and 5: i
        // = 0 gives the tip (14, 3), i = 1 the notch near (16.9, 11). The centre sits at y 15, not
        // 14, since the lower tips reach only about 9.7 below it while the top one reaches 12
        // above.
        for (int i = 0; i < 10; ++i) {
            const double angle = -M_PI / 2 + i * M_PI / 5;
            const double radius = i % 2 ? 5.0 : 12.0;
            const CGPoint p{float(14 + radius * std::cos(angle)), float(15 + radius * std::sin(angle))};
            if (i == 0) star->moveToPoint(p);
            else star->addLineToPoint(p);
        }
        star->closePath();
        star->fill();
    });
}

std::shared_ptr<UIImage> TPHTheme::pagePickerRecentsImage() {
    return glyph("TPHPagePickerRecents", kMenu, [] {
        auto face = UIBezierPath::bezierPathWithOvalInRect(CGRectMake(3, 3, 22, 22));
        face->setLineWidth(2.5f);
        face->stroke();
        auto hands = UIBezierPath::bezierPath();
        hands->moveToPoint(CGPointMake(14, 7));
        hands->addLineToPoint(CGPointMake(14, 14));
        hands->addLineToPoint(CGPointMake(19, 17));
        hands->setLineWidth(2.5f);
        hands->stroke();
    });
}

std::shared_ptr<UIImage> TPHTheme::pagePickerContactsImage() {
    return glyph("TPHPagePickerContacts", kMenu, [] {
        UIBezierPath::bezierPathWithOvalInRect(CGRectMake(9, 3, 10, 10))->fill();
        auto body = UIBezierPath::bezierPath();
        // The arc runs from π over the top to 0, so the shoulders peak at y 16, three points under
        // the head; closing the path adds the flat base at y 26.
        body->addArcWithCenterRadiusStartAngleEndAngleClockwise(CGPointMake(14, 26), 10, float(M_PI), 0, true);
        body->closePath();
        body->fill();
    });
}

std::shared_ptr<UIImage> TPHTheme::pagePickerKeypadImage() {
    return glyph("TPHPagePickerKeypad", kMenu, [] {
        // Three full rows and a last row with the middle column only make ten dots. Steps of 8
        // across and 7 down end the last ones at x 25 and y 27, inside the 28-point canvas.
        for (int row = 0; row < 4; ++row)
            for (int column = 0; column < 3; ++column)
                if (row < 3 || column == 1)
                    UIBezierPath::bezierPathWithOvalInRect(CGRectMake(4 + column * 8, 1 + row * 7, 5, 5))->fill();
    });
}

std::shared_ptr<UIImage> TPHTheme::pagePickerVoicemailImage() {
    return glyph("TPHPagePickerVoicemail", kMenu, [] {
        for (CGFloat x : {2.0f, 16.0f}) {
            auto reel = UIBezierPath::bezierPathWithOvalInRect(CGRectMake(x, 9, 10, 10));
            reel->setLineWidth(2.5f);
            reel->stroke();
        }
        auto tape = UIBezierPath::bezierPath();
        // The reels are centred on x 7 and 21 and their ovals end at y 19, so the tape meets both
        // at their lowest points.
        tape->moveToPoint(CGPointMake(7, 19));
        tape->addLineToPoint(CGPointMake(21, 19));
        tape->setLineWidth(2.5f);
        tape->stroke();
    });
}

std::shared_ptr<UIImage> TPHTheme::endCallImage() {
    return glyph("TPHEndCall", CGSizeMake(30, 30), [] { handset(CGRectMake(2, 2, 26, 26), true); });
}

std::shared_ptr<UIImage> TPHTheme::answerCallImage() {
    return glyph("TPHAnswerCall", CGSizeMake(30, 30), [] { handset(CGRectMake(2, 4, 26, 24), false); });
}

std::shared_ptr<UIImage> TPHTheme::quickLookImage() {
    return glyph("TPHQuickLook", CGSizeMake(24, 24), [] { handset(CGRectMake(2, 3, 20, 18), false); });
}

std::shared_ptr<UIImage> TPHTheme::longLookImage() {
    return glyph("TPHLongLook", CGSizeMake(36, 36), [] { handset(CGRectMake(3, 5, 30, 26), false); });
}

std::shared_ptr<UIImage> TPHTheme::grabberImage() {
    return glyph("TPHGrabber", CGSizeMake(30, 8), [] {
        UIBezierPath::bezierPathWithRoundedRectCornerRadius(CGRectMake(2, 2, 26, 4), 2)->fill();
    });
}

namespace {

constexpr CGSize kKeyGlyph{18, 18};

void line(CGPoint from, CGPoint to, CGFloat width) {
    auto path = UIBezierPath::bezierPath();
    path->moveToPoint(from);
    path->addLineToPoint(to);
    path->setLineWidth(width);
    path->stroke();
}

}  // namespace

std::shared_ptr<UIImage> TPHTheme::keypadDeleteGlyphImage() {
    return glyph("TPHKeypadDelete", CGSizeMake(24, 16), [] {
        // A left-pointing tag around a cross.
        auto tag = UIBezierPath::bezierPath();
        tag->moveToPoint(CGPointMake(1, 8));
        tag->addLineToPoint(CGPointMake(8, 1));
        tag->addLineToPoint(CGPointMake(23, 1));
        tag->addLineToPoint(CGPointMake(23, 15));
        tag->addLineToPoint(CGPointMake(8, 15));
        tag->closePath();
        tag->setLineWidth(1.5f);
        tag->stroke();
        line(CGPointMake(11, 5), CGPointMake(18, 11), 2);
        line(CGPointMake(18, 5), CGPointMake(11, 11), 2);
    });
}

std::shared_ptr<UIImage> TPHTheme::recentCallGlyphImageForVideoOutgoing(bool video, bool outgoing) {
    auto arrow = [](CGFloat x) {
        line(CGPointMake(x + 1, 16), CGPointMake(x + 12, 5), 2);
        line(CGPointMake(x + 5, 4), CGPointMake(x + 13, 4), 2);
        line(CGPointMake(x + 13, 4), CGPointMake(x + 13, 12), 2);
    };
    auto camera = [](CGFloat x) {
        UIBezierPath::bezierPathWithRect(CGRectMake(x + 1, 5, 11, 10))->fill();
        auto lens = UIBezierPath::bezierPath();
        lens->moveToPoint(CGPointMake(x + 12, 10));
        lens->addLineToPoint(CGPointMake(x + 17, 6));
        lens->addLineToPoint(CGPointMake(x + 17, 14));
        lens->closePath();
        lens->fill();
    };
    // Both flags are tested together first, as the single tests below would also match that case.
    // The arrow takes x 1 to 13 and the camera, shifted by 16, x 17 to 33 of the 34-point canvas.
    // Each combination has its own name because the cache looks at nothing else.
    if (video && outgoing)
        return glyph("TPHRecentOutgoingVideo", CGSizeMake(34, 17), [=] {
            arrow(0);
            camera(16);
        });
    if (video) return glyph("TPHRecentVideo", CGSizeMake(18, 17), [=] { camera(0); });
    if (outgoing) return glyph("TPHRecentOutgoing", CGSizeMake(17, 17), [=] { arrow(0); });
    // An incoming call without video has no mark, so callers must expect null.
    return nullptr;
}

std::shared_ptr<UIImage> TPHTheme::keypadPlusGlyphImage() {
    return glyph("TPHKeypadPlus", kKeyGlyph, [] {
        line(CGPointMake(9, 2), CGPointMake(9, 16), 2.5f);
        line(CGPointMake(2, 9), CGPointMake(16, 9), 2.5f);
    });
}

std::shared_ptr<UIImage> TPHTheme::keypadStarGlyphImage() {
    return glyph("TPHKeypadStar", kKeyGlyph, [] {
        // Three strokes through the centre (9, 9), 60 degrees apart, show as six arms of length 7.
        for (int i = 0; i < 3; ++i) {
            const double angle = M_PI / 2 + i * M_PI / 3;
            const CGFloat dx = float(7 * std::cos(angle)), dy = float(7 * std::sin(angle));
            line(CGPointMake(9 - dx, 9 - dy), CGPointMake(9 + dx, 9 + dy), 2.5f);
        }
    });
}

std::shared_ptr<UIImage> TPHTheme::keypadOctothorpeGlyphImage() {
    return glyph("TPHKeypadOctothorpe", kKeyGlyph, [] {
        line(CGPointMake(7, 2), CGPointMake(5, 16), 2);
        line(CGPointMake(13, 2), CGPointMake(11, 16), 2);
        line(CGPointMake(2, 6.5f), CGPointMake(16, 6.5f), 2);
        line(CGPointMake(2, 11.5f), CGPointMake(16, 11.5f), 2);
    });
}

std::shared_ptr<UIImage> TPHTheme::keypadDialGlyphImage() {
    return glyph("TPHKeypadDial", CGSizeMake(24, 24), [] { handset(CGRectMake(1, 3, 22, 20), false); });
}

// Weight comes first here but size first in the UIFont call. Both are CGFloat, so swapped
// arguments would still compile.
std::shared_ptr<UIFont> TPHTheme::systemFontWithWeightOfSize(CGFloat weight, CGFloat size) {
    return UIFont::systemFontOfSizeWeight(size, weight);
}

std::shared_ptr<UIImage> TPHTheme::voicemailPlayImage() {
    return glyph("TPHVoicemailPlay", CGSize{12, 14}, [] {
        auto p = UIBezierPath::bezierPath();
        p->moveToPoint(CGPointMake(0, 0));
        p->addLineToPoint(CGPointMake(12, 7));
        p->addLineToPoint(CGPointMake(0, 14));
        p->closePath();
        p->fill();
    });
}

std::shared_ptr<UIImage> TPHTheme::voicemailPauseImage() {
    // The canvas matches the play glyph's, so one can replace the other without a change of size.
    return glyph("TPHVoicemailPause", CGSize{12, 14}, [] {
        UIBezierPath::bezierPathWithRect(CGRectMake(0, 0, 4, 14))->fill();
        UIBezierPath::bezierPathWithRect(CGRectMake(8, 0, 4, 14))->fill();
    });
}

namespace {

// A circling arrow with "5" inside, turning back or forward.
void jumpGlyph(bool forward) {
    auto arc = UIBezierPath::bezierPathWithOvalInRect(CGRectMake(2, 2, 16, 16));
    arc->setLineWidth(2);
    arc->stroke();
    auto head = UIBezierPath::bezierPath();
    const CGFloat x = forward ? 14 : 6;
    head->moveToPoint(CGPointMake(x - 3, 0));
    head->addLineToPoint(CGPointMake(x + 3, 2));
    head->addLineToPoint(CGPointMake(x - 3, 5));
    head->closePath();
    head->fill();
}

}  // namespace

std::shared_ptr<UIImage> TPHTheme::voicemailJumpBackImage() {
    return glyph("TPHVoicemailJumpBack", CGSize{20, 20}, [] { jumpGlyph(false); });
}

std::shared_ptr<UIImage> TPHTheme::voicemailJumpForwardImage() {
    return glyph("TPHVoicemailJumpForward", CGSize{20, 20}, [] { jumpGlyph(true); });
}

std::shared_ptr<UIImage> TPHTheme::voicemailPhoneImage() {
    return glyph("TPHVoicemailPhone", CGSize{28, 28}, [] { handset(CGRectMake(2, 4, 24, 22), false); });
}

std::shared_ptr<UIImage> TPHTheme::voicemailTrashImage() {
    return glyph("TPHVoicemailTrash", CGSize{24, 28}, [] {
        UIBezierPath::bezierPathWithRect(CGRectMake(2, 4, 20, 3))->fill();
        auto can = UIBezierPath::bezierPathWithRect(CGRectMake(5, 9, 14, 17));
        can->setLineWidth(2);
        can->stroke();
    });
}

std::shared_ptr<UIImage> TPHTheme::voicemailNoVisualVoicemailPhoneImage() {
    return glyph("TPHVoicemailNoVisualVoicemailPhone", CGSize{40, 64}, [] {
        auto body = UIBezierPath::bezierPathWithRoundedRectCornerRadius(CGRectMake(4, 2, 32, 60), 6);
        body->setLineWidth(2.5f);
        body->stroke();
        UIBezierPath::bezierPathWithOvalInRect(CGRectMake(17, 53, 6, 6))->fill();
    });
}

std::shared_ptr<UIFont> TPHTheme::mediumFontOfSize(CGFloat size) {
    return UIFont::systemFontOfSizeWeight(size, UIFontWeightMedium);
}

std::shared_ptr<UIFont> TPHTheme::fontWithMonospaceDigitsOfSizeWeight(CGFloat size, CGFloat weight) {
    return UIFont::monospacedDigitSystemFontOfSizeWeight(size, weight);
}

std::vector<std::shared_ptr<UILayoutConstraint>> TPHTheme::sizeConstraintsOnView(CGSize size,
                                                                                const std::shared_ptr<UIView> &view) {
    std::vector<std::shared_ptr<UILayoutConstraint>> out;
    // A null view yields an empty list, so callers cannot count on two entries.
    if (!view) return out;
    for (auto [attribute, length] : {std::pair<int64_t, CGFloat>{UILayoutAttributeWidth, size.width},
                                     std::pair<int64_t, CGFloat>{UILayoutAttributeHeight, size.height}}) {
        // With no second item and no second attribute, the constraint measures the view's side
        // against length alone. Width comes before height in the result, and both are already
        // active.
        auto c = UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
            view, attribute, 0, nullptr, UILayoutAttributeNotAnAttribute, 1, length);
        c->setActive(true);
        out.push_back(std::move(c));
    }
    return out;
}

std::shared_ptr<UIColor> TPHTheme::systemLightGreyColor() { return UIColor::colorWithWhiteAlpha(0.6f, 1); }

std::shared_ptr<UIColor> TPHTheme::systemDarkGreyColor() { return UIColor::colorWithWhiteAlpha(0.2f, 1); }

// TPHCall::statusString() formats through the same function, so durations read alike in both
// places.
std::string TPHTheme::formattedStringForSeconds(double seconds) { return TPHFormattedStringForSeconds(seconds); }

}  // namespace platform::phoneui
