#pragma once
// Colours, fonts, images, paths and attributed text, and the one engine
// that measures and draws text (pango over cairo, with the fonts of the
// build's pinned font package only, so a screen measures and renders the
// same on every machine).

#include <cairo.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry/geometry.h"
#include "platform/ui/foundation.h"

namespace platform::ui {

using namespace platform::geometry;

class UIColor : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UIColor, QFObject)
    UIColor() = default;
    UIColor(CGFloat r, CGFloat g, CGFloat b, CGFloat a, std::string name = {})
        : r_(r), g_(g), b_(b), a_(a), name_(std::move(name)) {}

    static std::shared_ptr<UIColor> colorWithRedGreenBlueAlpha(CGFloat r, CGFloat g, CGFloat b, CGFloat a);
    static std::shared_ptr<UIColor> colorWithWhiteAlpha(CGFloat white, CGFloat a);
    static std::shared_ptr<UIColor> blackColor();
    static std::shared_ptr<UIColor> whiteColor();
    static std::shared_ptr<UIColor> clearColor();
    static std::shared_ptr<UIColor> redColor();
    static std::shared_ptr<UIColor> greenColor();
    static std::shared_ptr<UIColor> blueColor();
    static std::shared_ptr<UIColor> yellowColor();
    static std::shared_ptr<UIColor> orangeColor();
    static std::shared_ptr<UIColor> grayColor();
    static std::shared_ptr<UIColor> lightGrayColor();
    static std::shared_ptr<UIColor> darkGrayColor();
    static std::shared_ptr<UIColor> systemGreenColor();
    static std::shared_ptr<UIColor> systemRedColor();
    static std::shared_ptr<UIColor> systemOrangeColor();
    static std::shared_ptr<UIColor> systemGrayColor();
    static std::shared_ptr<UIColor> systemBlueColor();

    std::shared_ptr<UIColor> colorWithAlphaComponent(CGFloat a) const;
    // The colour seen when `over` is laid on this one (source over).
    std::shared_ptr<UIColor> _colorBlendedWithColor(const std::shared_ptr<UIColor> &over) const;
    CGFloat red() const { return r_; }
    CGFloat green() const { return g_; }
    CGFloat blue() const { return b_; }
    CGFloat alpha() const { return a_; }
    // As the current context's fill and stroke colour.
    void set() const;
    void setFill() const;
    void setStroke() const;

    // "#RRGGBBAA"
    std::string hexString() const;
    std::string description() const override;
    bool isEqual(const QFObject &other) const override;

  private:
    CGFloat r_ = 0, g_ = 0, b_ = 0, a_ = 1;
    std::string name_;
};

// Text styles and the user's text size (dynamic type).
inline constexpr const char *UIFontTextStyleTitle1 = "UICTFontTextStyleTitle1";
inline constexpr const char *UIFontTextStyleTitle2 = "UICTFontTextStyleTitle2";
inline constexpr const char *UIFontTextStyleTitle3 = "UICTFontTextStyleTitle3";
inline constexpr const char *UIFontTextStyleHeadline = "UICTFontTextStyleHeadline";
inline constexpr const char *UIFontTextStyleBody = "UICTFontTextStyleBody";
inline constexpr const char *UIFontTextStyleCallout = "UICTFontTextStyleCallout";
inline constexpr const char *UIFontTextStyleSubheadline = "UICTFontTextStyleSubhead";
inline constexpr const char *UIFontTextStyleFootnote = "UICTFontTextStyleFootnote";
inline constexpr const char *UIFontTextStyleCaption1 = "UICTFontTextStyleCaption1";
inline constexpr const char *UIFontTextStyleCaption2 = "UICTFontTextStyleCaption2";

inline constexpr const char *UIContentSizeCategoryExtraSmall = "UICTContentSizeCategoryXS";
inline constexpr const char *UIContentSizeCategorySmall = "UICTContentSizeCategoryS";
inline constexpr const char *UIContentSizeCategoryMedium = "UICTContentSizeCategoryM";
inline constexpr const char *UIContentSizeCategoryLarge = "UICTContentSizeCategoryL";
inline constexpr const char *UIContentSizeCategoryExtraLarge = "UICTContentSizeCategoryXL";
inline constexpr const char *UIContentSizeCategoryExtraExtraLarge = "UICTContentSizeCategoryXXL";
inline constexpr const char *UIContentSizeCategoryExtraExtraExtraLarge = "UICTContentSizeCategoryXXXL";
// The accessibility sizes, larger still, in order.
inline constexpr const char *UIContentSizeCategoryAccessibilityMedium = "UICTContentSizeCategoryAccessibilityM";
inline constexpr const char *UIContentSizeCategoryAccessibilityLarge = "UICTContentSizeCategoryAccessibilityL";
inline constexpr const char *UIContentSizeCategoryAccessibilityExtraLarge = "UICTContentSizeCategoryAccessibilityXL";
inline constexpr const char *UIContentSizeCategoryAccessibilityExtraExtraLarge = "UICTContentSizeCategoryAccessibilityXXL";
inline constexpr const char *UIContentSizeCategoryAccessibilityExtraExtraExtraLarge =
    "UICTContentSizeCategoryAccessibilityXXXL";
inline constexpr const char *UIContentSizeCategoryDidChangeNotification = "UIContentSizeCategoryDidChangeNotification";
// The user's text size; setting another posts the change notification.
std::string currentContentSizeCategory();
void setContentSizeCategory(const std::string &category);
// The multiplier of a category against Large (1.0); unknown ones are 1.0.
CGFloat contentSizeScale(const std::string &category);

// Font weights, as fractions (-1 thinnest, 0 regular, 1 heaviest).
inline constexpr CGFloat UIFontWeightUltraLight = -0.8f;
inline constexpr CGFloat UIFontWeightThin = -0.6f;
inline constexpr CGFloat UIFontWeightLight = -0.4f;
inline constexpr CGFloat UIFontWeightRegular = 0;
inline constexpr CGFloat UIFontWeightMedium = 0.23f;
inline constexpr CGFloat UIFontWeightSemibold = 0.3f;
inline constexpr CGFloat UIFontWeightBold = 0.4f;
inline constexpr CGFloat UIFontWeightHeavy = 0.56f;

// Font descriptor attributes.
inline constexpr const char *UIFontDescriptorFeatureSettingsAttribute = "NSCTFontFeatureSettingsAttribute";
inline constexpr const char *UIFontFeatureTypeIdentifierKey = "CTFeatureTypeIdentifier";
inline constexpr const char *UIFontFeatureSelectorIdentifierKey = "CTFeatureSelectorIdentifier";

struct FontFeature {
    int64_t type = 0, selector = 0;
    bool operator==(const FontFeature &) const = default;
};

class UIFontDescriptor : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UIFontDescriptor, QFObject)
    static std::shared_ptr<UIFontDescriptor> preferredFontDescriptorWithTextStyle(const std::string &style);
    // Feature settings under UIFontDescriptorFeatureSettingsAttribute (an
    // array of dictionaries of type and selector numbers) are added to
    // those the descriptor has.
    std::shared_ptr<UIFontDescriptor> fontDescriptorByAddingAttributes(const Id &attributes) const;
    Id fontAttributes() const;
    CGFloat pointSize() const { return size_; }

    CGFloat size_ = 0;
    CGFloat weight_ = 0;
    bool italic_ = false;
    bool monospaced_ = false;  // fixed-pitch family, not only digits
    std::string textStyle_;
    std::vector<FontFeature> features_;
};

class UIFont : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UIFont, QFObject)
    static std::shared_ptr<UIFont> systemFontOfSize(CGFloat size);
    static std::shared_ptr<UIFont> boldSystemFontOfSize(CGFloat size);
    static std::shared_ptr<UIFont> systemFontOfSizeWeight(CGFloat size, CGFloat weight);
    static std::shared_ptr<UIFont> monospacedDigitSystemFontOfSizeWeight(CGFloat size, CGFloat weight);
    static std::shared_ptr<UIFont> preferredFontForTextStyle(const std::string &style);
    // Size 0 keeps the descriptor's own size.
    static std::shared_ptr<UIFont> fontWithDescriptorSize(const std::shared_ptr<UIFontDescriptor> &d, CGFloat size);

    std::shared_ptr<UIFontDescriptor> fontDescriptor() const;
    std::shared_ptr<UIFont> fontWithSize(CGFloat size) const;
    CGFloat pointSize() const { return descriptor_.size_; }
    std::string fontName() const;  // "System-Semibold 15"
    std::string familyName() const { return "System"; }
    CGFloat ascender() const;
    CGFloat descender() const;  // negative
    // The height of capital letters above the baseline (the pinned font's
    // measure: 0.729 of the point size).
    CGFloat capHeight() const { return pointSize() * 0.729f; }
    CGFloat lineHeight() const;
    // A length that follows the user's text size the way this font does.
    CGFloat _scaledValueForValue(CGFloat value) const;

    const UIFontDescriptor &descriptor() const { return descriptor_; }
    std::string description() const override { return fontName(); }
    bool isEqual(const QFObject &other) const override;

    UIFontDescriptor descriptor_;
};

class UIImage : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UIImage, QFObject)
    ~UIImage() override;

    // "name" from the main bundle (name@2x.png, then name.png), drawn at
    // its scale; null when absent. Images are cached by name.
    static std::shared_ptr<UIImage> imageNamed(const std::string &name);
    static std::shared_ptr<UIImage> imageWithContentsOfFile(const std::string &path);
    // A copy of the pixels (the surface is referenced, not copied).
    static std::shared_ptr<UIImage> imageWithSurface(cairo_surface_t *surface, CGFloat scale, std::string name);
    // PNG bytes decoded at the scale; null for bytes that are no PNG or an
    // image past kMaxDecodedImageSide a side or kMaxDecodedImagePixels in
    // all (checked before decoding).
    static constexpr int64_t kMaxDecodedImageSide = 4096;
    static constexpr int64_t kMaxDecodedImagePixels = 4 * 1024 * 1024;
    static std::shared_ptr<UIImage> imageWithPNGDataScaleName(const std::vector<uint8_t> &png, CGFloat scale,
                                                              std::string name);

    CGSize size() const;  // points
    CGFloat scale() const { return scale_; }
    // 0 automatic, 1 always original, 2 always template (tinted).
    int64_t renderingMode() const { return renderingMode_; }
    std::shared_ptr<UIImage> imageWithRenderingMode(int64_t mode) const;
    std::shared_ptr<UIImage> imageFlippedForRightToLeftLayoutDirection() const;
    // The same shape in one colour: every pixel the colour, at the image's
    // own alpha (times the colour's). Null without a colour.
    std::shared_ptr<UIImage> _flatImageWithColor(const std::shared_ptr<UIColor> &color) const;
    bool flipsForRightToLeftLayoutDirection() const { return flipsRTL_; }
    void drawInRect(CGRect rect) const;
    std::string name() const { return name_; }
    cairo_surface_t *surface() const { return surface_; }
    std::string description() const override;

  private:
    cairo_surface_t *surface_ = nullptr;
    CGFloat scale_ = 1;
    int64_t renderingMode_ = 0;
    bool flipsRTL_ = false;
    std::string name_;
};

// The folder images and strings come from (the app's main bundle).
void setMainBundlePath(std::string path);
std::string mainBundlePath();

class UIBezierPath : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UIBezierPath, QFObject)
    static std::shared_ptr<UIBezierPath> bezierPath();
    static std::shared_ptr<UIBezierPath> bezierPathWithRect(CGRect r);
    static std::shared_ptr<UIBezierPath> bezierPathWithOvalInRect(CGRect r);
    static std::shared_ptr<UIBezierPath> bezierPathWithRoundedRectCornerRadius(CGRect r, CGFloat radius);
    void moveToPoint(CGPoint p);
    void addLineToPoint(CGPoint p);
    void addCurveToPointControlPoint1ControlPoint2(CGPoint p, CGPoint c1, CGPoint c2);
    void addArcWithCenterRadiusStartAngleEndAngleClockwise(CGPoint c, CGFloat r, CGFloat a0, CGFloat a1, bool cw);
    void closePath();
    void applyTransform(CGAffineTransform t);
    bool isEmpty() const { return elements_.empty(); }
    CGRect bounds() const;
    CGFloat lineWidth() const { return lineWidth_; }
    void setLineWidth(CGFloat w) { lineWidth_ = w; }
    int64_t lineCapStyle() const { return lineCap_; }   // 0 butt, 1 round, 2 square
    void setLineCapStyle(int64_t c) { lineCap_ = c; }
    int64_t lineJoinStyle() const { return lineJoin_; } // 0 miter, 1 round, 2 bevel
    void setLineJoinStyle(int64_t j) { lineJoin_ = j; }
    // Into the current graphics context.
    void fill() const;
    void stroke() const;
    void addClip() const;
    void appendTo(cairo_t *cr) const;

    struct Element {
        enum Kind { Move, Line, Curve, Close } kind;
        CGPoint p, c1, c2;
    };
    std::vector<Element> elements_;

  private:
    CGFloat lineWidth_ = 1;
    int64_t lineCap_ = 0, lineJoin_ = 0;
};

// A drawing context: cairo in points (the device scale applied).
struct CGContext {
    cairo_t *cr = nullptr;
    CGFloat scale = 1;
    std::shared_ptr<UIColor> fill, stroke;
};
using CGContextRef = CGContext *;
CGContextRef UIGraphicsGetCurrentContext();
void UIGraphicsPushContext(CGContextRef context);
void UIGraphicsPopContext();
// An offscreen image context; scale 0 is the main screen's.
void UIGraphicsBeginImageContextWithOptions(CGSize size, bool opaque, CGFloat scale);
std::shared_ptr<UIImage> UIGraphicsGetImageFromCurrentImageContext();
void UIGraphicsEndImageContext();
void UIRectFill(CGRect rect);

// ---- attributed text ----

enum QFTextAlignment : int64_t {
    QFTextAlignmentLeft = 0,
    QFTextAlignmentCenter = 1,
    QFTextAlignmentRight = 2,
    QFTextAlignmentJustified = 3,
    QFTextAlignmentNatural = 4,
};
enum QFLineBreakMode : int64_t {
    QFLineBreakByWordWrapping = 0,
    QFLineBreakByCharWrapping = 1,
    QFLineBreakByClipping = 2,
    QFLineBreakByTruncatingHead = 3,
    QFLineBreakByTruncatingTail = 4,
    QFLineBreakByTruncatingMiddle = 5,
};

inline constexpr const char *QFFontAttributeName = "NSFont";
inline constexpr const char *QFForegroundColorAttributeName = "NSColor";
inline constexpr const char *QFBackgroundColorAttributeName = "NSBackgroundColor";
inline constexpr const char *QFParagraphStyleAttributeName = "NSParagraphStyle";
inline constexpr const char *QFKernAttributeName = "NSKern";
// A link (a QFString address) and an underline (a QFNumber style, 1 single).
inline constexpr const char *QFLinkAttributeName = "NSLink";
inline constexpr const char *QFUnderlineStyleAttributeName = "NSUnderline";
inline constexpr int64_t QFUnderlineStyleSingle = 1;

class QFParagraphStyle : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFParagraphStyle, QFObject)
    int64_t alignment = QFTextAlignmentNatural;
    int64_t lineBreakMode = QFLineBreakByWordWrapping;
    CGFloat lineHeightMultiple = 0;
    CGFloat lineSpacing = 0;
    CGFloat paragraphSpacing = 0;
    CGFloat hyphenationFactor = 0;

    int64_t getAlignment() const { return alignment; }
    void setAlignment(int64_t a) { alignment = a; }
    int64_t getLineBreakMode() const { return lineBreakMode; }
    void setLineBreakMode(int64_t m) { lineBreakMode = m; }
    CGFloat getLineHeightMultiple() const { return lineHeightMultiple; }
    void setLineHeightMultiple(CGFloat v) { lineHeightMultiple = v; }
    CGFloat getParagraphSpacing() const { return paragraphSpacing; }
    void setParagraphSpacing(CGFloat v) { paragraphSpacing = v; }
    CGFloat getHyphenationFactor() const { return hyphenationFactor; }
    void setHyphenationFactor(CGFloat v) { hyphenationFactor = v; }
};

// Text with attributes over ranges (UTF-8 byte ranges here).
class QFAttributedString : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFAttributedString, QFObject)
    QFAttributedString() = default;
    explicit QFAttributedString(std::string text, std::map<std::string, Id> attributes = {});

    struct Run {
        size_t start = 0, length = 0;
        std::map<std::string, Id> attributes;
    };

    std::string string() const { return text_; }
    uint64_t length() const { return text_.size(); }
    const std::vector<Run> &runs() const { return runs_; }
    // The attributes at a byte offset.
    std::map<std::string, Id> attributesAtIndex(size_t index) const;

    void appendAttributedString(const std::shared_ptr<QFAttributedString> &other);
    void addAttributeValueRange(const std::string &name, const Id &value, size_t start, size_t length);
    void addAttributesRange(const std::map<std::string, Id> &attributes, size_t start, size_t length);
    // The rectangle the text takes: wrapped within the width with option 1
    // (line-fragment origin), else one line; option 0x20 (truncating the
    // last visible line) keeps it within the height; option 2 (font leading)
    // is the engine's own line height. The context is accepted and unused.
    CGRect boundingRectWithSizeOptionsContext(CGSize size, int64_t options, const Id &context) const;

    std::string description() const override { return text_; }

  protected:
    // Puts text with its runs (starting at 0) in place of [start, start +
    // length), clamped to the text.
    void replaceRange(size_t start, size_t length, const std::string &text, std::vector<Run> runs);

  private:
    void split(size_t at);
    std::string text_;
    std::vector<Run> runs_;
};

class QFMutableAttributedString : public QFAttributedString {
  public:
    PLATFORM_RUNTIME_CLASS(QFMutableAttributedString, QFAttributedString)
    using QFAttributedString::QFAttributedString;
    // The new text takes the attributes of the first character replaced (of
    // the one before when nothing is replaced).
    void replaceCharactersInRangeWithString(size_t start, size_t length, const std::string &text);
    void insertAttributedStringAtIndex(const std::shared_ptr<QFAttributedString> &other, size_t index);
};

// ---- the text engine ----

struct TextLayoutOptions {
    std::shared_ptr<UIFont> font;          // for text without a font attribute
    std::shared_ptr<UIColor> color;        // for text without a colour attribute
    int64_t alignment = QFTextAlignmentNatural;
    int64_t lineBreakMode = QFLineBreakByTruncatingTail;
    int64_t numberOfLines = 1;             // 0: any number
    bool rightToLeft = false;
};

// The size the text takes within maxWidth (0: unlimited), in points.
CGSize measureText(const QFAttributedString &text, const TextLayoutOptions &options, CGFloat maxWidth);
// Draws the text into the rectangle (top-aligned) on cr, in points.
void drawText(cairo_t *cr, const QFAttributedString &text, const TextLayoutOptions &options, CGRect rect);
// The distance from the bottom of the text's first line box to its baseline.
CGFloat baselineOffsetFromBottom(const QFAttributedString &text, const TextLayoutOptions &options);
// The family the build pinned, for the record.
std::string pinnedFontFamily();

}  // namespace platform::ui
