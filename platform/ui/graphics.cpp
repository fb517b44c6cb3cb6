/*
 * Draws colours, text, images and paths with cairo and pango, and keeps the fonts, attributed
 * strings and drawing contexts they need. Shapes and images go to the current context, the top of
 * a per-thread stack: setting a colour stores it there as fill or stroke, and paths and rectangles
 * read it back when they paint. Text takes another route: an attributed string and its options
 * become a pango layout under one process-wide lock, which is measured through a cache or shown on
 * a cairo context the caller passes in. The content size category, and the bundle path with its
 * image cache, are also process-wide, each group behind its own mutex. An image context must be
 * begun before an image is taken from it, and ended afterwards on the same thread.
 */
#include "platform/ui/graphics.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <unordered_map>

#include "platform/base/format.h"
#include "platform/ui/screen_sizes.h"

#ifndef CORVEL_UI_FONT_DIR
#error "the build names the pinned font package's folder"
#endif

// The font and text libraries keep caches for the life of the process and
// free them only at a shutdown the toolkit never reaches; the leak checker
// is told they are not the toolkit's.
extern "C" const char *__lsan_default_suppressions() {
    // The leak checker matches each entry as a substring of the names in a leak's stack, so memory
    // the toolkit itself allocates through one of these libraries goes unreported too.
    return "leak:libfontconfig.so\nleak:libpango\nleak:libharfbuzz.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libcairo.so\nleak:libfreetype.so\n";
}

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;

// ---- colours ----

PLATFORM_RUNTIME_REGISTER(UIColor) {
    // The strings are selectors, with one colon for each argument of the bound function: four here
    // for red, green, blue and alpha. Callers that go by selector depend on the spelling, and the
    // compiler does not check it.
    c.classMethod<&UIColor::colorWithRedGreenBlueAlpha>("colorWithRed:green:blue:alpha:");
    c.classMethod<&UIColor::colorWithWhiteAlpha>("colorWithWhite:alpha:");
    c.classMethod<&UIColor::blackColor>("blackColor");
    c.classMethod<&UIColor::whiteColor>("whiteColor");
    c.classMethod<&UIColor::clearColor>("clearColor");
    c.classMethod<&UIColor::redColor>("redColor");
    c.classMethod<&UIColor::greenColor>("greenColor");
    c.classMethod<&UIColor::blueColor>("blueColor");
    c.classMethod<&UIColor::yellowColor>("yellowColor");
    c.classMethod<&UIColor::orangeColor>("orangeColor");
    c.classMethod<&UIColor::grayColor>("grayColor");
    c.classMethod<&UIColor::lightGrayColor>("lightGrayColor");
    c.classMethod<&UIColor::darkGrayColor>("darkGrayColor");
    c.classMethod<&UIColor::systemGreenColor>("systemGreenColor");
    c.classMethod<&UIColor::systemRedColor>("systemRedColor");
    c.classMethod<&UIColor::systemOrangeColor>("systemOrangeColor");
    c.classMethod<&UIColor::systemGrayColor>("systemGrayColor");
    c.classMethod<&UIColor::systemBlueColor>("systemBlueColor");
    c.method<&UIColor::colorWithAlphaComponent>("colorWithAlphaComponent:");
    c.method<&UIColor::_colorBlendedWithColor>("_colorBlendedWithColor:");
    c.method<&UIColor::set>("set");
    c.method<&UIColor::setFill>("setFill");
    c.method<&UIColor::setStroke>("setStroke");
}

std::shared_ptr<UIColor> UIColor::colorWithRedGreenBlueAlpha(CGFloat r, CGFloat g, CGFloat b, CGFloat a) {
    return std::make_shared<UIColor>(r, g, b, a);
}
std::shared_ptr<UIColor> UIColor::colorWithWhiteAlpha(CGFloat w, CGFloat a) { return std::make_shared<UIColor>(w, w, w, a); }

// Each named colour is made once, on first use, and every call returns that same object. The
// shared pointer is itself allocated and never freed, so the colour can still be asked for while
// the process exits. The last argument is the name that description prints in place of the hex
// form.
#define UI_NAMED_COLOR(fn, r, g, b, a, n)                                                   \
    std::shared_ptr<UIColor> UIColor::fn() {                                                \
        static auto *c = new std::shared_ptr<UIColor>(std::make_shared<UIColor>(r, g, b, a, n)); \
        return *c;                                                                          \
    }
UI_NAMED_COLOR(blackColor, 0, 0, 0, 1, "black")
UI_NAMED_COLOR(whiteColor, 1, 1, 1, 1, "white")
UI_NAMED_COLOR(clearColor, 0, 0, 0, 0, "clear")
UI_NAMED_COLOR(redColor, 1, 0, 0, 1, "red")
UI_NAMED_COLOR(greenColor, 0, 1, 0, 1, "green")
UI_NAMED_COLOR(blueColor, 0, 0, 1, 1, "blue")
UI_NAMED_COLOR(yellowColor, 1, 1, 0, 1, "yellow")
UI_NAMED_COLOR(orangeColor, 1, 0.5f, 0, 1, "orange")
UI_NAMED_COLOR(grayColor, 0.5f, 0.5f, 0.5f, 1, "gray")
UI_NAMED_COLOR(lightGrayColor, 2.0f / 3, 2.0f / 3, 2.0f / 3, 1, "lightGray")
UI_NAMED_COLOR(darkGrayColor, 1.0f / 3, 1.0f / 3, 1.0f / 3, 1, "darkGray")
UI_NAMED_COLOR(systemGreenColor, 0.0157f, 0.871f, 0.443f, 1, "systemGreen")
UI_NAMED_COLOR(systemRedColor, 1, 0.231f, 0.188f, 1, "systemRed")
UI_NAMED_COLOR(systemOrangeColor, 1, 0.584f, 0, 1, "systemOrange")
UI_NAMED_COLOR(systemGrayColor, 0.557f, 0.557f, 0.576f, 1, "systemGray")
UI_NAMED_COLOR(systemBlueColor, 0.0f, 0.478f, 1, 1, "systemBlue")
#undef UI_NAMED_COLOR

std::shared_ptr<UIColor> UIColor::colorWithAlphaComponent(CGFloat a) const {
    // No name is handed to the new colour, since a faded red is no longer the named one.
    return std::make_shared<UIColor>(r_, g_, b_, a);
}

void UIColor::set() const {
    setFill();
    setStroke();
}
void UIColor::setFill() const {
    // The context holds on to the colour until another replaces it. With no current context the
    // call does nothing, and nothing is remembered for a context pushed later.
    if (CGContextRef c = UIGraphicsGetCurrentContext()) c->fill = selfOf(this);
}
void UIColor::setStroke() const {
    if (CGContextRef c = UIGraphicsGetCurrentContext()) c->stroke = selfOf(this);
}

// Lays the given colour over this one and returns a colour with its components not multiplied by
// alpha. Half-transparent black over opaque white: ta is 0.5, a is 0.5 + 1 * 0.5 = 1, and each
// channel is (0 * 0.5 + 1 * 1 * 0.5) / 1 = 0.5, an opaque mid grey.
std::shared_ptr<UIColor> UIColor::_colorBlendedWithColor(const std::shared_ptr<UIColor> &over) const {
    if (!over) return colorWithRedGreenBlueAlpha(r_, g_, b_, a_);
    const CGFloat ta = over->a_, a = ta + a_ * (1 - ta);
    // Two fully clear colours give a total alpha of 0, which mix would divide by.
    if (!(a > 0)) return colorWithRedGreenBlueAlpha(0, 0, 0, 0);
    auto mix = [&](CGFloat top, CGFloat bottom) { return (top * ta + bottom * a_ * (1 - ta)) / a; };
    return colorWithRedGreenBlueAlpha(mix(over->r_, r_), mix(over->g_, g_), mix(over->b_, b_), a);
}

// Red, green, blue, then alpha, each clamped to 0..1 and rounded to a byte. The system orange has
// green 0.584, and 0.584 * 255 = 148.9 rounds to 149, so it reads #FF9500FF.
std::string UIColor::hexString() const {
    auto byte = [](CGFloat v) { return static_cast<unsigned>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
    return platform::format("#%02X%02X%02X%02X", byte(r_), byte(g_), byte(b_), byte(a_));
}

std::string UIColor::description() const { return name_.empty() ? hexString() : name_; }

// Equality is that of the eight hex digits: names do not count, components outside 0..1 compare as
// clamped, and differences too small to change a byte are ignored. Gray 0.5 and gray 128/255 both
// give 80 and are equal.
bool UIColor::isEqual(const QFObject &other) const {
    auto *o = dynamic_cast<const UIColor *>(&other);
    return o && o->hexString() == hexString();
}

// ---- dynamic type ----

namespace {

// A content size category and the factor it applies to sizes given for the Large category, whose
// own factor is 1.
struct CategoryScale {
    const char *name;
    CGFloat scale;
};
constexpr CategoryScale kCategories[] = {
    {UIContentSizeCategoryExtraSmall, 0.82f}, {UIContentSizeCategorySmall, 0.88f},
    {UIContentSizeCategoryMedium, 0.94f},     {UIContentSizeCategoryLarge, 1.0f},
    {UIContentSizeCategoryExtraLarge, 1.12f}, {UIContentSizeCategoryExtraExtraLarge, 1.24f},
    {UIContentSizeCategoryExtraExtraExtraLarge, 1.35f},
    {UIContentSizeCategoryAccessibilityMedium, 1.65f}, {UIContentSizeCategoryAccessibilityLarge, 1.94f},
    {UIContentSizeCategoryAccessibilityExtraLarge, 2.35f}, {UIContentSizeCategoryAccessibilityExtraExtraLarge, 2.76f},
    {UIContentSizeCategoryAccessibilityExtraExtraExtraLarge, 3.12f},
};

// Allocated and never destroyed, so code that runs during exit can still lock it. The other
// mutexes and stores here are made the same way.
std::mutex &categoryMutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}
// Read and written only with categoryMutex held; starts at Large, where text styles have their
// base sizes.
std::string &categoryStore() {
    static auto *s = new std::string(UIContentSizeCategoryLarge);
    return *s;
}

struct StyleBase {
    const char *style;
    CGFloat size;
    CGFloat weight;
};
// The wrist sizes of the text styles at the Large category.
constexpr StyleBase kStyles[] = {
    {UIFontTextStyleTitle1, 22, UIFontWeightRegular},     {UIFontTextStyleTitle2, 19, UIFontWeightRegular},
    {UIFontTextStyleTitle3, 17, UIFontWeightRegular},     {UIFontTextStyleHeadline, 16, UIFontWeightSemibold},
    {UIFontTextStyleBody, 16, UIFontWeightRegular},       {UIFontTextStyleCallout, 15, UIFontWeightRegular},
    {UIFontTextStyleSubheadline, 15, UIFontWeightRegular}, {UIFontTextStyleFootnote, 13, UIFontWeightRegular},
    {UIFontTextStyleCaption1, 14, UIFontWeightRegular},   {UIFontTextStyleCaption2, 13, UIFontWeightRegular},
};

// Null for a style not in the table; the descriptor code then falls back to the body style.
const StyleBase *styleBase(const std::string &style) {
    for (const StyleBase &s : kStyles)
        if (style == s.style) return &s;
    return nullptr;
}

}  // namespace

// Returns a copy made under the lock, so the caller's string stays whole if another thread sets
// the category.
std::string currentContentSizeCategory() {
    std::lock_guard lock(categoryMutex());
    return categoryStore();
}

void setContentSizeCategory(const std::string &category) {
    {
        // This lock ends with the inner block, before the notification is posted. An observer will
        // likely ask for the current category, and the mutex is not recursive, so posting under it
        // would deadlock.
        std::lock_guard lock(categoryMutex());
        // Setting the category it already has posts nothing, which spares observers a needless
        // layout.
        if (categoryStore() == category) return;
        categoryStore() = category;
    }
    QFNotificationCenter::defaultCenter()->postNotificationNameObject(UIContentSizeCategoryDidChangeNotification,
                                                                     nullptr);
}

// A category that is not in the table scales by 1, as Large does. setContentSizeCategory accepts
// such a name without checking it.
CGFloat contentSizeScale(const std::string &category) {
    for (const CategoryScale &c : kCategories)
        if (category == c.name) return c.scale;
    return 1.0f;
}

// ---- fonts ----

PLATFORM_RUNTIME_REGISTER(UIFontDescriptor) {
    c.classMethod<&UIFontDescriptor::preferredFontDescriptorWithTextStyle>("preferredFontDescriptorWithTextStyle:");
    c.method<&UIFontDescriptor::fontDescriptorByAddingAttributes>("fontDescriptorByAddingAttributes:");
    c.property<&UIFontDescriptor::fontAttributes>("fontAttributes");
    c.property<&UIFontDescriptor::pointSize>("pointSize");
}

// The size is fixed here from the category current at the call; a later category change does not
// alter a descriptor already made. An unknown style becomes the body style, in its recorded name
// as well as its size.
std::shared_ptr<UIFontDescriptor> UIFontDescriptor::preferredFontDescriptorWithTextStyle(const std::string &style) {
    auto d = std::make_shared<UIFontDescriptor>();
    const StyleBase *base = styleBase(style);
    d->textStyle_ = base ? style : std::string(UIFontTextStyleBody);
    base = base ? base : styleBase(UIFontTextStyleBody);
    // Rounds to the nearest half point. Title1 at the Medium category: 22 * 0.94 = 20.68, doubled
    // 41.36, rounded 41, halved 20.5.
    d->size_ = std::round(base->size * contentSizeScale(currentContentSizeCategory()) * 2) / 2;
    d->weight_ = base->weight;
    return d;
}

// Returns a changed copy and leaves this descriptor as it was. Only the feature settings are read
// from the dictionary; other keys have no effect, and something that is not a dictionary gives a
// plain copy.
std::shared_ptr<UIFontDescriptor> UIFontDescriptor::fontDescriptorByAddingAttributes(const Id &attributes) const {
    auto d = std::make_shared<UIFontDescriptor>(*this);
    auto dict = runtime::cast<runtime::QFDictionary>(attributes);
    if (!dict) return d;
    for (const Id &entry : objectsOf(dict->objectForKey(UIFontDescriptorFeatureSettingsAttribute))) {
        auto e = runtime::cast<runtime::QFDictionary>(entry);
        if (!e) continue;
        auto type = runtime::cast<runtime::QFNumber>(e->objectForKey(UIFontFeatureTypeIdentifierKey));
        auto sel = runtime::cast<runtime::QFNumber>(e->objectForKey(UIFontFeatureSelectorIdentifierKey));
        // An entry needs both its type and its selector as numbers; one that lacks either is
        // passed over and the rest still count.
        if (!type || !sel) continue;
        FontFeature f{type->integerValue(), sel->integerValue()};
        // A feature already present is not added twice. Order is kept, and it matters: fontName
        // lists the features in this order, and font equality compares that name.
        if (std::find(d->features_.begin(), d->features_.end(), f) == d->features_.end()) d->features_.push_back(f);
    }
    return d;
}

// Builds the same entry shape that fontDescriptorByAddingAttributes reads, so the features of one
// descriptor can be added to another. The size is always included, the features and text style
// only when there are some; weight, slant and monospacing are not reported.
Id UIFontDescriptor::fontAttributes() const {
    std::vector<Id> features;
    for (const FontFeature &f : features_) {
        runtime::QFDictionary::Entries e;
        e[UIFontFeatureTypeIdentifierKey] = std::make_shared<runtime::QFNumber>(f.type);
        e[UIFontFeatureSelectorIdentifierKey] = std::make_shared<runtime::QFNumber>(f.selector);
        features.push_back(std::make_shared<runtime::QFDictionary>(std::move(e)));
    }
    runtime::QFDictionary::Entries out;
    out["NSFontSizeAttribute"] = std::make_shared<runtime::QFNumber>(static_cast<double>(size_));
    if (!features.empty()) out[UIFontDescriptorFeatureSettingsAttribute] = std::make_shared<runtime::QFArray>(features);
    if (!textStyle_.empty()) out["NSCTFontUIUsageAttribute"] = std::make_shared<runtime::QFString>(textStyle_);
    return std::make_shared<runtime::QFDictionary>(std::move(out));
}

PLATFORM_RUNTIME_REGISTER(UIFont) {
    c.classMethod<&UIFont::systemFontOfSize>("systemFontOfSize:");
    c.classMethod<&UIFont::boldSystemFontOfSize>("boldSystemFontOfSize:");
    c.classMethod<&UIFont::systemFontOfSizeWeight>("systemFontOfSize:weight:");
    c.classMethod<&UIFont::monospacedDigitSystemFontOfSizeWeight>("monospacedDigitSystemFontOfSize:weight:");
    c.classMethod<&UIFont::preferredFontForTextStyle>("preferredFontForTextStyle:");
    c.classMethod<&UIFont::fontWithDescriptorSize>("fontWithDescriptor:size:");
    c.property<&UIFont::fontDescriptor>("fontDescriptor");
    c.method<&UIFont::fontWithSize>("fontWithSize:");
    c.property<&UIFont::pointSize>("pointSize");
    c.property<&UIFont::fontName>("fontName");
    c.property<&UIFont::familyName>("familyName");
    c.property<&UIFont::ascender>("ascender");
    c.property<&UIFont::capHeight>("capHeight");
    c.property<&UIFont::descender>("descender");
    c.property<&UIFont::lineHeight>("lineHeight");
    c.method<&UIFont::_scaledValueForValue>("_scaledValueForValue:");
}

// The base of the other system font makers. No text style is set, which is how
// _scaledValueForValue tells these fonts from those made for a text style. The size is stored as
// given; textFontSize bounds it when text is laid out.
std::shared_ptr<UIFont> UIFont::systemFontOfSizeWeight(CGFloat size, CGFloat weight) {
    auto f = std::make_shared<UIFont>();
    f->descriptor_.size_ = size;
    f->descriptor_.weight_ = weight;
    return f;
}
std::shared_ptr<UIFont> UIFont::systemFontOfSize(CGFloat size) { return systemFontOfSizeWeight(size, UIFontWeightRegular); }
std::shared_ptr<UIFont> UIFont::boldSystemFontOfSize(CGFloat size) { return systemFontOfSizeWeight(size, UIFontWeightBold); }
std::shared_ptr<UIFont> UIFont::monospacedDigitSystemFontOfSizeWeight(CGFloat size, CGFloat weight) {
    auto f = systemFontOfSizeWeight(size, weight);
    // The pair 6, 0 is the one featureText turns into "tnum", digits of equal width, so a changing
    // number does not shift the text around it.
    f->descriptor_.features_.push_back({6, 0});
    return f;
}
std::shared_ptr<UIFont> UIFont::preferredFontForTextStyle(const std::string &style) {
    // A size of 0 tells fontWithDescriptorSize to keep the size the descriptor worked out for the
    // current category.
    return fontWithDescriptorSize(UIFontDescriptor::preferredFontDescriptorWithTextStyle(style), 0);
}
// A size that is zero, negative or not a number keeps the descriptor's own. A null descriptor
// leaves the font with a default one.
std::shared_ptr<UIFont> UIFont::fontWithDescriptorSize(const std::shared_ptr<UIFontDescriptor> &d, CGFloat size) {
    auto f = std::make_shared<UIFont>();
    if (d) f->descriptor_ = *d;
    if (size > 0) f->descriptor_.size_ = size;
    return f;
}

std::shared_ptr<UIFontDescriptor> UIFont::fontDescriptor() const { return std::make_shared<UIFontDescriptor>(descriptor_); }

// Everything but the size is carried over, the text style included. Here the size is taken
// literally: 0 does not mean "keep", as it does in fontWithDescriptorSize.
std::shared_ptr<UIFont> UIFont::fontWithSize(CGFloat size) const {
    auto f = std::make_shared<UIFont>(*this);
    f->descriptor_.size_ = size;
    return f;
}

// The name doubles as the font's identity, because isEqual compares it, so whatever must tell two
// fonts apart has to appear in it.
std::string UIFont::fontName() const {
    const CGFloat w = descriptor_.weight_;
    // Heavy weights are tested from the heaviest down and light ones from the lightest up, so each
    // weight gets the most extreme name it reaches. A weight between Light and Medium gets no
    // suffix.
    const char *weight = w >= UIFontWeightHeavy ? "-Heavy"
                         : w >= UIFontWeightBold ? "-Bold"
                         : w >= UIFontWeightSemibold ? "-Semibold"
                         : w >= UIFontWeightMedium ? "-Medium"
                         : w <= UIFontWeightThin ? "-Thin"
                         : w <= UIFontWeightLight ? "-Light"
                                                  : "";
    std::string name = std::string(descriptor_.monospaced_ ? "Mono" : "System") + weight +
                       (descriptor_.italic_ ? "-Italic" : "") + " " + geometry::formatCoordinate(descriptor_.size_);
    // Features follow the size as type:selector, so a bold font with equal-width digits starts
    // with System-Bold, then its size, then +6:0.
    for (const FontFeature &f : descriptor_.features_) name += platform::format(" +%lld:%lld", (long long)f.type, (long long)f.selector);
    return name;
}

// Weights that share a suffix compare equal, and the text style is not compared: a text style's
// font equals a system font with the same size, weight name, slant and features.
bool UIFont::isEqual(const QFObject &other) const {
    auto *o = dynamic_cast<const UIFont *>(&other);
    return o && o->fontName() == fontName();
}

// Scales a length, such as a spacing, along with text. Only a font with a text style scales; for
// others the value comes back unchanged. At AccessibilityMedium, 10 becomes 16.5. The category is
// read at the call, not when the font was made.
CGFloat UIFont::_scaledValueForValue(CGFloat value) const {
    if (descriptor_.textStyle_.empty()) return value;
    return value * contentSizeScale(currentContentSizeCategory());
}

// ---- the text engine ----

namespace {

// Guards the shared pango context, every layout made from it and both measure caches. The public
// functions take it once and the helpers below expect it held; it is not recursive, so a helper
// must not call back into measureText or a font's ascender.
std::mutex &textMutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}

// describe asks for just the two families these files hold, DejaVu Sans and DejaVu Sans Mono; a
// family added there needs its files here.
const char *const kPinnedFiles[] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf",
                                    "DejaVuSans-BoldOblique.ttf", "DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf"};

// Only the pinned package's files, whatever else the machine has.
PangoContext *textContext() {
    // Built on first use and kept for the whole process, since layouts and cached measures depend
    // on this one font set-up.
    static PangoContext *context = [] {
        // A newly created configuration is empty, whereas the library's default one would bring in
        // the machine's fonts and make text sizes differ between machines.
        FcConfig *config = FcConfigCreate();
        for (const char *file : kPinnedFiles) {
            std::string path = std::string(CORVEL_UI_FONT_DIR) + "/" + file;
            FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8 *>(path.c_str()));
        }
        // The FreeType kind is asked for by name because the cast below needs a fontconfig-based
        // map, which the platform's default need not be.
        PangoFontMap *map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
        // The font map has taken its own reference, so this drops only the one made here.
        FcConfigDestroy(config);
        PangoContext *ctx = pango_font_map_create_context(map);
        cairo_font_options_t *options = cairo_font_options_create();
        // With hinting off for shapes and metrics, and glyph positions not rounded below, advances
        // stay fractional and grow evenly with size. A text measured at scale 1 then still fits
        // when it is drawn at the screen's scale.
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(ctx, options);
        cairo_font_options_destroy(options);
        pango_context_set_round_glyph_positions(ctx, FALSE);
        return ctx;
    }();
    return context;
}

// A font's size as the text library is given it: at least half a point (a
// size that is no number too), at most far past any screen. The font
// library cannot make a font some hundred thousand points high, and once it
// has failed to, the face draws no text of any size in this process again;
// past the library's integer units the size would wrap to a negative one.
double textFontSize(CGFloat size) {
    constexpr double kLargest = 16384;
    // A comparison with NaN is false, so it lands on 0.5. The upper bound times PANGO_SCALE is
    // 16384 * 1024 = 16,777,216, well inside an int.
    return size >= 0.5f ? std::min<double>(size, kLargest) : 0.5;
}

// The pinned fonts have only a normal and a bold face, so every weight from Semibold up draws bold
// and every other draws normal. appendFont spells out the same test for the cache key, and the two
// must change together.
bool textFontIsBold(const UIFontDescriptor &d) { return d.weight_ >= UIFontWeightSemibold; }

// The caller frees the result with pango_font_description_free.
PangoFontDescription *describe(const UIFont &font) {
    const UIFontDescriptor &d = font.descriptor();
    PangoFontDescription *desc = pango_font_description_new();
    pango_font_description_set_family(desc, d.monospaced_ ? "DejaVu Sans Mono" : "DejaVu Sans");
    pango_font_description_set_weight(desc, textFontIsBold(d) ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(desc, d.italic_ ? PANGO_STYLE_OBLIQUE : PANGO_STYLE_NORMAL);
    // An absolute size is taken without a conversion by screen resolution, so one point is one
    // unit of the cairo context: 16 points are 16 * 1024 = 16384 pango units.
    pango_font_description_set_absolute_size(desc, textFontSize(d.size_) * PANGO_SCALE);
    return desc;
}

// Gives the font's features as OpenType tags joined by commas, for example "tnum,smcp". Pairs
// without a tag here are left out of the layout, though they still show in the font's name.
std::string featureText(const UIFont &font) {
    std::string out;
    for (const FontFeature &f : font.descriptor().features_) {
        const char *tag = f.type == 6 && f.selector == 0     ? "tnum"
                          : f.type == 37 && f.selector == 1 ? "smcp"
                          : f.type == 38 && f.selector == 1 ? "c2sc"
                                                            : nullptr;
        if (!tag) continue;
        if (!out.empty()) out += ",";
        out += tag;
    }
    return out;
}

// Used for text whose options carry no font. makeLayout and measureKey both fall back to it, so
// the key describes the font really used.
std::shared_ptr<UIFont> defaultFont() {
    static auto *f = new std::shared_ptr<UIFont>(UIFont::systemFontOfSize(17));
    return *f;
}

// Pango takes colours as 16-bit channels: 0.5 * 65535 = 32767.5 rounds to 32768, and values
// outside 0..1 are clamped first.
guint16 channel(CGFloat v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535)); }

// The text library draws none of a text that is not UTF-8 past its first
// fault: each byte of a broken sequence (a NUL too) shows as "?", so every
// byte offset, and with it every attribute's range, stays where it was.
std::string drawableText(std::string s, size_t firstFault) {
    // Each pass overwrites one byte and validates from the next, so the loop moves on at least one
    // byte and ends. For the bytes 'a', FF, 'b' the fault is at 1, the rest is valid, and the
    // result is "a?b". A three-byte character cut after two bytes gives two marks, because its
    // second byte is a fault of its own.
    size_t at = firstFault;
    while (at < s.size()) {
        s[at++] = '?';
        const char *fault = nullptr;
        if (g_utf8_validate(s.data() + at, static_cast<gssize>(s.size() - at), &fault)) break;
        at = static_cast<size_t>(fault - s.data());
    }
    return s;
}

// The longest length the text library's units hold, in points.
constexpr double kLongestLength = std::numeric_limits<int>::max() / double(PANGO_SCALE);

// Points as the text library's units, kept within what they hold; a length
// that is not a number is none.
int pangoUnits(double points) {
    // NaN is caught first because clamp would pass it on and its conversion to int is undefined.
    // 10.5 points are 10.5 * 1024 = 10752 units.
    if (std::isnan(points)) return 0;
    return static_cast<int>(std::clamp(points, -kLongestLength, kLongestLength) * PANGO_SCALE);
}

// A layout in points; width 0 for none. The caller holds the text lock.
PangoLayout *makeLayout(const QFAttributedString &text, const TextLayoutOptions &o, CGFloat width) {
    // A width past what the text library counts (an endless one) is none.
    if (!(width < kLongestLength)) width = 0;
    // The returned layout carries one reference, which the caller drops with g_object_unref.
    PangoLayout *layout = pango_layout_new(textContext());
    const std::string &given = text.string();
    const char *fault = nullptr;
    const bool valid = g_utf8_validate(given.data(), static_cast<gssize>(given.size()), &fault);
    const std::string repaired = valid ? std::string() : drawableText(given, static_cast<size_t>(fault - given.data()));
    // Valid text is used in place and only broken text is copied. Both strings live until pango
    // has taken its own copy in the next call.
    const std::string &s = valid ? given : repaired;
    pango_layout_set_text(layout, s.data(), static_cast<int>(s.size()));
    std::shared_ptr<UIFont> baseFont = o.font ? o.font : defaultFont();
    PangoFontDescription *base = describe(*baseFont);
    pango_layout_set_font_description(layout, base);
    pango_font_description_free(base);

    PangoAttrList *attrs = pango_attr_list_new();
    // Pango would otherwise show a hyphen wherever it breaks inside a word. This attribute covers
    // the whole text; a run that hyphenates inserts its own later, which wins over it for that
    // run.
    pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
    std::shared_ptr<QFParagraphStyle> paragraph;
    auto runs = text.runs();
    // Text without runs is treated as one run without attributes, so that the base font and colour
    // still reach it.
    if (runs.empty()) runs.push_back({0, s.size(), {}});
    for (const auto &run : runs) {
        // Runs count in bytes, as pango's attribute indexes do, so no conversion is needed. The
        // list takes over each attribute inserted, which is why none is freed here.
        auto apply = [&](PangoAttribute *a) {
            a->start_index = static_cast<guint>(run.start);
            a->end_index = static_cast<guint>(run.start + run.length);
            pango_attr_list_insert(attrs, a);
        };
        auto font = baseFont;
        // A value under the font key that is not a UIFont is ignored and the run keeps the base
        // font. Colour and kerning treat a wrong type the same way.
        if (auto it = run.attributes.find(QFFontAttributeName); it != run.attributes.end())
            if (auto f = runtime::cast<UIFont>(it->second)) font = f;
        PangoFontDescription *desc = describe(*font);
        apply(pango_attr_font_desc_new(desc));
        pango_font_description_free(desc);
        std::string features = featureText(*font);
        if (!features.empty()) apply(pango_attr_font_features_new(features.c_str()));
        auto color = o.color ? o.color : UIColor::blackColor();
        if (auto it = run.attributes.find(QFForegroundColorAttributeName); it != run.attributes.end())
            if (auto c = runtime::cast<UIColor>(it->second)) color = c;
        apply(pango_attr_foreground_new(channel(color->red()), channel(color->green()), channel(color->blue())));
        // Pango's foreground colour has no alpha, so a colour's transparency travels as a second
        // attribute over the same range.
        apply(pango_attr_foreground_alpha_new(channel(color->alpha())));
        if (auto it = run.attributes.find(QFKernAttributeName); it != run.attributes.end())
            if (auto k = runtime::cast<runtime::QFNumber>(it->second))
                apply(pango_attr_letter_spacing_new(pangoUnits(k->doubleValue())));
        // The first paragraph style found in any run governs the whole layout, because pango sets
        // alignment and line spacing per layout. It stays set for later runs, so hyphenation holds
        // from that run to the end of the text.
        if (!paragraph)
            if (auto it = run.attributes.find(QFParagraphStyleAttributeName); it != run.attributes.end())
                paragraph = runtime::cast<QFParagraphStyle>(it->second);
        if (paragraph && paragraph->hyphenationFactor > 0) apply(pango_attr_insert_hyphens_new(TRUE));
    }
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);

    // A paragraph style replaces the options' alignment and line break mode outright, even where
    // it holds only default values.
    int64_t alignment = paragraph ? paragraph->alignment : o.alignment;
    int64_t lineBreak = paragraph ? paragraph->lineBreakMode : o.lineBreakMode;
    if (paragraph && paragraph->lineHeightMultiple > 0) pango_layout_set_line_spacing(layout, paragraph->lineHeightMultiple);
    if (paragraph && paragraph->lineSpacing > 0) pango_layout_set_spacing(layout, pangoUnits(paragraph->lineSpacing));
    // Natural alignment follows the reading direction in the options and not the script of the
    // text.
    if (alignment == QFTextAlignmentNatural) alignment = o.rightToLeft ? QFTextAlignmentRight : QFTextAlignmentLeft;
    pango_layout_set_alignment(layout, alignment == QFTextAlignmentCenter  ? PANGO_ALIGN_CENTER
                                       : alignment == QFTextAlignmentRight ? PANGO_ALIGN_RIGHT
                                                                           : PANGO_ALIGN_LEFT);
    // Justified text was given left alignment just above, which is what its last line shows.
    pango_layout_set_justify(layout, alignment == QFTextAlignmentJustified);
    bool singleLine = o.numberOfLines == 1;
    // Only here does text wrap. A numberOfLines of 0 wraps without a limit; above 1 it also gets a
    // height.
    if (width > 0 && !singleLine) {
        pango_layout_set_width(layout, pangoUnits(width));
        // WORD_CHAR breaks between words but splits a word that is wider than the whole line, so
        // no line runs past the width.
        pango_layout_set_wrap(layout, lineBreak == QFLineBreakByCharWrapping ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
        if (o.numberOfLines > 1) {
            // More lines than the text library counts are more than any text has.
            const int64_t lines = std::min<int64_t>(o.numberOfLines, std::numeric_limits<int>::max());
            // Pango reads a negative height as a count of lines per paragraph, so 3 is passed as
            // -3. The count takes effect only together with the ellipsizing set next.
            pango_layout_set_height(layout, -static_cast<int>(lines));
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        }
    } else if (width > 0 && singleLine) {
        // Line breaks in the text are then shown in the line instead of starting a new one.
        pango_layout_set_single_paragraph_mode(layout, TRUE);
        PangoEllipsizeMode e = lineBreak == QFLineBreakByTruncatingHead     ? PANGO_ELLIPSIZE_START
                               : lineBreak == QFLineBreakByTruncatingMiddle ? PANGO_ELLIPSIZE_MIDDLE
                               : lineBreak == QFLineBreakByTruncatingTail   ? PANGO_ELLIPSIZE_END
                                                                            : PANGO_ELLIPSIZE_NONE;
        // The width is set only when the line is to be truncated. Under any other mode a width
        // would make pango wrap the text, so the line keeps its natural length.
        if (e != PANGO_ELLIPSIZE_NONE) {
            pango_layout_set_width(layout, pangoUnits(width));
            pango_layout_set_ellipsize(layout, e);
        }
    } else if (singleLine) {
        pango_layout_set_single_paragraph_mode(layout, TRUE);
    }
    return layout;
}

// Whole points up from the layout's logical size, so sizes stay stable.
CGSize logicalSize(PangoLayout *layout) {
    // The size is rounded up to the next half point: 10.2 points double to 20.4, go up to 21 and
    // halve to 10.5. Rounding up keeps a box of this size from being narrower than its text.
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    auto up = [](int v) { return std::ceil(static_cast<CGFloat>(v) / PANGO_SCALE * 2) / 2; };
    return {up(logical.width), up(logical.height)};
}

// Adds the value's raw memory to the key. It suits numbers, flags and enums; a type with padding
// or pointers would make equal values give different keys.
template <typename T>
void appendBytes(std::string &key, const T &value) {
    key.append(reinterpret_cast<const char *>(&value), sizeof value);
}

void appendFont(std::string &key, const UIFont &font) {
    const UIFontDescriptor &d = font.descriptor();
    appendBytes(key, std::max(d.size_, 0.5f));
    // The three face choices are packed into one byte: a bold italic is 2 | 4 = 6.
    appendBytes(key, char((d.monospaced_ ? 1 : 0) | (d.weight_ >= UIFontWeightSemibold ? 2 : 0) | (d.italic_ ? 4 : 0)));
    const std::string features = featureText(font);
    // The length goes before the text, so that the end of one field and the start of the next
    // cannot be read another way and make two different fonts share a key.
    appendBytes(key, features.size());
    key += features;
}

// What decides a measure: everything makeLayout gives pango but the colours,
// which neither shape nor break text. It must follow makeLayout.
std::string measureKey(const QFAttributedString &text, const TextLayoutOptions &o, CGFloat width) {
    // Any new input that makeLayout lets affect size or line breaks has to be added here, or the
    // cache will return the measure of a different text.
    std::string key;
    const std::string &s = text.string();
    key.reserve(64 + s.size() + 48 * text.runs().size());
    appendBytes(key, width);
    appendBytes(key, o.alignment);
    appendBytes(key, o.lineBreakMode);
    appendBytes(key, o.numberOfLines);
    appendBytes(key, o.rightToLeft);
    appendBytes(key, s.size());
    key += s;
    const std::shared_ptr<UIFont> &baseFont = o.font ? o.font : defaultFont();
    appendFont(key, *baseFont);
    // A plain pointer is enough for this and for the run's font: the run's attribute map keeps
    // both objects alive while the key is built.
    const QFParagraphStyle *paragraph = nullptr;
    appendBytes(key, text.runs().size());
    for (const auto &run : text.runs()) {
        appendBytes(key, run.start);
        appendBytes(key, run.length);
        const UIFont *font = baseFont.get();
        if (auto it = run.attributes.find(QFFontAttributeName); it != run.attributes.end())
            if (auto f = runtime::cast<UIFont>(it->second)) font = f.get();
        appendFont(key, *font);
        double kern = 0;
        if (auto it = run.attributes.find(QFKernAttributeName); it != run.attributes.end())
            if (auto k = runtime::cast<runtime::QFNumber>(it->second)) kern = k->doubleValue();
        appendBytes(key, kern);
        if (!paragraph)
            if (auto it = run.attributes.find(QFParagraphStyleAttributeName); it != run.attributes.end())
                if (auto p = runtime::cast<QFParagraphStyle>(it->second)) paragraph = p.get();
        // Written for each run and not once at the end, because hyphenation starts only at the run
        // where the paragraph style first appears.
        appendBytes(key, paragraph && paragraph->hyphenationFactor > 0);
    }
    // Says whether the four paragraph fields follow, so a text without a paragraph style cannot
    // match one that has it.
    appendBytes(key, paragraph != nullptr);
    if (paragraph) {
        appendBytes(key, paragraph->alignment);
        appendBytes(key, paragraph->lineBreakMode);
        appendBytes(key, paragraph->lineHeightMultiple);
        appendBytes(key, paragraph->lineSpacing);
    }
    return key;
}

// A text's size and baseline, in points, as pango lays it out.
struct Measure {
    CGSize size;
    CGFloat baseline = 0;     // the first line's, from the top
    CGFloat firstLine = 0;    // the first line box's height
};

// Measures by their key. Layout passes measure the same texts again and
// again, and each measure shapes the text anew. Under textMutex; never
// destroyed, as text may be measured while exiting.
struct MeasureCache {
    // The cache holds at most this many measures. Until then order simply grows; afterwards it is
    // used as a ring, and next is the slot to give up.
    static constexpr size_t kKept = 4096;
    std::unordered_map<std::string, Measure> measures;
    std::vector<std::string> order;  // a ring of the keys, oldest at next
    size_t next = 0;
};

// The text's measure within the width (0: unlimited). The caller holds
// the text lock.
Measure measure(const QFAttributedString &text, const TextLayoutOptions &options, CGFloat width) {
    static auto *cache = new MeasureCache;
    std::string key = measureKey(text, options, width);
    // A hit is answered without building a layout. It does not renew the entry, so entries leave
    // in the order they came in, however often they are used.
    if (auto it = cache->measures.find(key); it != cache->measures.end()) return it->second;
    PangoLayout *layout = makeLayout(text, options, width);
    PangoRectangle first{};
    // If there were no first line, its extents would stay zero and so would firstLine.
    if (PangoLayoutLine *line = pango_layout_get_line_readonly(layout, 0))
        pango_layout_line_get_extents(line, nullptr, &first);
    // The size and the first line's height go up to half points, while the baseline keeps its
    // exact value.
    const Measure m{logicalSize(layout), static_cast<CGFloat>(pango_layout_get_baseline(layout)) / PANGO_SCALE,
                    std::ceil(static_cast<CGFloat>(first.height) / PANGO_SCALE * 2) / 2};
    g_object_unref(layout);
    if (cache->order.size() < MeasureCache::kKept) {
        cache->order.push_back(key);
    } else {
        // The old key must be erased from the map before its slot is overwritten. Keys enter the
        // ring only after a miss, so each stands in it once and the erased entry is the one that
        // slot put there. After slot 4095, next returns to 0.
        cache->measures.erase(cache->order[cache->next]);
        cache->order[cache->next] = key;
        cache->next = (cache->next + 1) % MeasureCache::kKept;
    }
    // The key is moved last, because the ring has just taken a copy of it.
    cache->measures.emplace(std::move(key), m);
    return m;
}

}  // namespace

std::string pinnedFontFamily() { return "DejaVu Sans"; }

CGSize measureText(const QFAttributedString &text, const TextLayoutOptions &options, CGFloat maxWidth) {
    // Empty text has no size at all, not even a line's height; a caller that wants the height of
    // an empty line has to ask the font.
    if (text.string().empty()) return CGSizeZero;
    std::lock_guard lock(textMutex());
    CGSize size = measure(text, options, maxWidth).size;
    // Rounding up, or a line that is not truncated, can go past the limit: 100.2 points of text
    // measure 100.5, which a maxWidth of 100.2 brings back to 100.2. A maxWidth of 0 or less sets
    // no limit.
    if (maxWidth > 0) size.width = std::min(size.width, maxWidth);
    return size;
}

void drawText(cairo_t *cr, const QFAttributedString &text, const TextLayoutOptions &options, CGRect rect) {
    if (text.string().empty() || rect.size.width <= 0) return;
    std::lock_guard lock(textMutex());
    PangoLayout *layout = makeLayout(text, options, rect.size.width);
    CGFloat x = rect.origin.x;
    if (options.numberOfLines == 1) {
        // One line is placed by hand: pango aligns only within a set width.
        PangoRectangle logical;
        pango_layout_get_extents(layout, nullptr, &logical);
        // The exact width, not the one rounded to half points, so that centred and right-aligned
        // lines do not sit slightly off.
        CGFloat w = static_cast<CGFloat>(logical.width) / PANGO_SCALE;
        int64_t a = options.alignment;
        const auto &runs = text.runs();
        if (!runs.empty())
            if (auto it = runs.front().attributes.find(QFParagraphStyleAttributeName); it != runs.front().attributes.end())
                if (auto p = runtime::cast<QFParagraphStyle>(it->second)) a = p->alignment;
        if (a == QFTextAlignmentNatural) a = options.rightToLeft ? QFTextAlignmentRight : QFTextAlignmentLeft;
        // A 40-point line centred in 100 points moves right by 30. A 140-point line moves by -20
        // and sticks out equally on both sides.
        if (a == QFTextAlignmentCenter) x += (rect.size.width - w) / 2;
        else if (a == QFTextAlignmentRight) x += rect.size.width - w;
        // The offset in x already does the aligning. A truncated line has a width set, and pango
        // would otherwise shift it a second time inside that width.
        pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
    }
    cairo_save(cr);
    cairo_move_to(cr, x, rect.origin.y);
    // The shared context takes on this target's matrix and options, and the layout must then be
    // told of the change before it is shown, or it would use glyph positions worked out for the
    // previous target.
    pango_cairo_update_context(cr, textContext());
    pango_layout_context_changed(layout);
    pango_cairo_show_layout(cr, layout);
    // The shared context measures for layout too: it must not keep the
    // drawing's scale, or font metrics read afterwards come out scaled.
    pango_context_set_matrix(textContext(), nullptr);
    cairo_restore(cr);
    g_object_unref(layout);
}

// The distance from the baseline down to the bottom of the first line's box: a box 19 points high
// with its baseline 15 points from the top gives 4.
CGFloat baselineOffsetFromBottom(const QFAttributedString &text, const TextLayoutOptions &options) {
    std::lock_guard lock(textMutex());
    // Empty text is measured as an "X" so that an empty label still lines up with its neighbours.
    // The width of 0 means no wrapping.
    const Measure m = measure(text.string().empty() ? QFAttributedString("X") : text, options, 0);
    // Its own line breaks make more lines: the first one's box is the one.
    return m.firstLine - m.baseline;
}

namespace {

struct FontMetrics {
    // Descent is kept as a negative number, the distance below the baseline, which is what
    // lineHeight counts on.
    CGFloat ascent = 0, descent = 0;
};

// A font's metrics by what decides them; asking pango shapes a sample text
// each time, and layouts ask for every label's baselines on every pass.
// Under textMutex; never destroyed, as text may be measured while exiting.
FontMetrics metricsFor(const UIFont &font) {
    // The caller holds the text lock. The key has textFontSize's bounded size, so every size of
    // half a point or less shares one entry.
    static auto *cache = new std::map<std::tuple<double, bool, bool, bool>, FontMetrics>();
    const auto &d = font.descriptor();
    // What the text library is given: a size or weight that is no number
    // would leave the keys without an order.
    const auto key = std::make_tuple(textFontSize(d.size_), textFontIsBold(d), d.italic_, d.monospaced_);
    if (auto it = cache->find(key); it != cache->end()) return it->second;
    PangoFontDescription *desc = describe(font);
    PangoFontMetrics *m = pango_context_get_metrics(textContext(), desc, nullptr);
    pango_font_description_free(desc);
    FontMetrics metrics{static_cast<CGFloat>(pango_font_metrics_get_ascent(m)) / PANGO_SCALE,
                        -static_cast<CGFloat>(pango_font_metrics_get_descent(m)) / PANGO_SCALE};
    pango_font_metrics_unref(m);
    // A full cache is emptied at once instead of dropping one entry; fonts in use are measured
    // again as needed. Metrics are returned by value, so clearing invalidates nothing a caller
    // holds.
    if (cache->size() >= 512) cache->clear();
    cache->emplace(key, metrics);
    return metrics;
}

}  // namespace

CGFloat UIFont::ascender() const {
    std::lock_guard lock(textMutex());
    return metricsFor(*this).ascent;
}

CGFloat UIFont::descender() const {
    std::lock_guard lock(textMutex());
    return metricsFor(*this).descent;
}

// The descender is negative, so subtracting it adds: 15 - (-4) = 19. Each call takes the text lock
// for itself, so this must not be called with that lock held.
CGFloat UIFont::lineHeight() const { return ascender() - descender(); }

// ---- attributed strings ----

PLATFORM_RUNTIME_REGISTER(QFParagraphStyle) {
    c.property<&QFParagraphStyle::getAlignment, &QFParagraphStyle::setAlignment>("alignment");
    c.property<&QFParagraphStyle::getLineBreakMode, &QFParagraphStyle::setLineBreakMode>("lineBreakMode");
    c.property<&QFParagraphStyle::getLineHeightMultiple, &QFParagraphStyle::setLineHeightMultiple>("lineHeightMultiple");
    c.property<&QFParagraphStyle::getParagraphSpacing, &QFParagraphStyle::setParagraphSpacing>("paragraphSpacing");
    c.property<&QFParagraphStyle::getHyphenationFactor, &QFParagraphStyle::setHyphenationFactor>("hyphenationFactor");
}

PLATFORM_RUNTIME_REGISTER(QFAttributedString) {
    c.property<&QFAttributedString::string>("string");
    c.property<&QFAttributedString::length>("length");
}
PLATFORM_RUNTIME_REGISTER(QFMutableAttributedString) {
    c.method<&QFMutableAttributedString::appendAttributedString>("appendAttributedString:");
}

// Sets up what the other methods keep: runs lie in order, do not overlap, cover the text by byte
// offsets and are never empty. Empty text therefore has no run, and its attributes are dropped.
QFAttributedString::QFAttributedString(std::string text, std::map<std::string, Id> attributes) : text_(std::move(text)) {
    if (!text_.empty()) runs_.push_back({0, text_.size(), std::move(attributes)});
}

// The index counts bytes. One at or past the end of the text gives an empty map.
std::map<std::string, Id> QFAttributedString::attributesAtIndex(size_t index) const {
    for (const Run &r : runs_)
        if (index >= r.start && index < r.start + r.length) return r.attributes;
    return {};
}

void QFAttributedString::appendAttributedString(const std::shared_ptr<QFAttributedString> &other) {
    if (!other) return;
    // Taken before the text grows: appending to a 5-byte text moves a run that starts at 0 to 5.
    size_t offset = text_.size();
    // A copy first: the text may be appended to itself.
    std::vector<Run> runs = other->runs_;
    text_ += other->text_;
    for (Run &r : runs) {
        r.start += offset;
        runs_.push_back(std::move(r));
    }
}

// Cuts the run that has this byte offset strictly inside it, so that a run boundary falls there. A
// run covering 0 to 10, split at 4, becomes 0 to 4 and 4 to 10, both with the same attributes. An
// offset already on a boundary, or past the end, changes nothing.
void QFAttributedString::split(size_t at) {
    for (size_t i = 0; i < runs_.size(); ++i) {
        Run &r = runs_[i];
        if (at > r.start && at < r.start + r.length) {
            Run tail = r;
            tail.start = at;
            tail.length = r.start + r.length - at;
            r.length = at - r.start;
            // The insertion may move the vector's storage and leave r dangling, so r is shortened
            // before it and the function returns right after.
            runs_.insert(runs_.begin() + static_cast<long>(i) + 1, std::move(tail));
            return;
        }
    }
}

void QFAttributedString::addAttributesRange(const std::map<std::string, Id> &attributes, size_t start, size_t length) {
    if (start >= text_.size()) return;
    // Subtracting from the size keeps a very large length from overflowing, as start + length
    // would.
    length = std::min(length, text_.size() - start);
    if (runs_.empty()) runs_.push_back({0, text_.size(), {}});
    // After these two cuts each run is wholly inside or wholly outside the range, so the loop
    // needs only a containment test. A range of 4 at offset 3 in a 10-byte run leaves runs of 3, 4
    // and 3 bytes and changes the middle one. Attributes of the same name are overwritten and the
    // others stay.
    split(start);
    split(start + length);
    for (Run &r : runs_)
        if (r.start >= start && r.start + r.length <= start + length)
            for (const auto &[k, v] : attributes) r.attributes[k] = v;
}

// Measures at the origin with default font and word wrapping. Option bit 1 lets the text wrap over
// any number of lines inside the given width; without it the text is one line of unlimited width.
CGRect QFAttributedString::boundingRectWithSizeOptionsContext(CGSize size, int64_t options, const Id &) const {
    TextLayoutOptions layout;
    layout.lineBreakMode = QFLineBreakByWordWrapping;
    layout.numberOfLines = (options & 1) ? 0 : 1;
    // A width that is zero, negative, infinite or not a number counts as unlimited.
    CGFloat width = (options & 1) && size.width > 0 && std::isfinite(size.width) ? size.width : 0;
    CGSize measured = measureText(*this, layout, width);
    // Only the reported height is cut to the limit; the width is still that of the whole text.
    if ((options & 0x20) && size.height > 0 && measured.height > size.height) measured.height = size.height;
    return CGRectMake(0, 0, measured.width, measured.height);
}

// Replaces part of the text and rebuilds the runs in three groups: those before the range, the new
// ones, and those after it. The new runs count from the start of the new text. A range past the
// end is cut to fit, which turns it into an append.
void QFAttributedString::replaceRange(size_t start, size_t length, const std::string &text, std::vector<Run> runs) {
    start = std::min(start, text_.size());
    length = std::min(length, text_.size() - start);
    if (runs_.empty() && !text_.empty()) runs_.push_back({0, text_.size(), {}});
    // The cuts make sure no run straddles either end of the range, so whole runs can be kept or
    // dropped below. With length 0 both cuts are at one place and no run is dropped.
    split(start);
    split(start + length);
    const size_t end = start + length;
    std::vector<Run> out;
    out.reserve(runs_.size() + runs.size());
    size_t i = 0;
    for (; i < runs_.size() && runs_[i].start + runs_[i].length <= start; ++i) out.push_back(std::move(runs_[i]));
    while (i < runs_.size() && runs_[i].start < end) ++i;  // the replaced runs
    for (Run &r : runs) {
        // Empty runs are left out, so that every stored run covers at least one byte.
        if (r.length == 0) continue;
        r.start += start;
        out.push_back(std::move(r));
    }
    for (; i < runs_.size(); ++i) {
        // Later runs shift by the change in length. Replacing 4 bytes at 3 with 2 bytes moves a
        // run from 7 to 7 - 4 + 2 = 5. Subtracting first cannot go below zero, because these runs
        // start at or after the end of the range.
        runs_[i].start = runs_[i].start - length + text.size();
        out.push_back(std::move(runs_[i]));
    }
    runs_ = std::move(out);
    // The text changes last, since the offsets above are worked out against its old length and the
    // new text may come from this same string.
    text_.replace(start, length, text);
}

void QFMutableAttributedString::replaceCharactersInRangeWithString(size_t start, size_t length, const std::string &text) {
    start = std::min<size_t>(start, this->length());
    // New text takes the attributes of the first character it replaces. A pure insertion takes
    // those of the character before it, and one at the very start gets none.
    const auto attributes = length > 0 && start < this->length() ? attributesAtIndex(start)
                            : start > 0                          ? attributesAtIndex(start - 1)
                                                                 : std::map<std::string, Id>{};
    std::vector<Run> runs;
    if (!text.empty()) runs.push_back({0, text.size(), attributes});
    replaceRange(start, length, text, std::move(runs));
}

void QFMutableAttributedString::insertAttributedStringAtIndex(const std::shared_ptr<QFAttributedString> &other,
                                                              size_t index) {
    if (!other) return;
    // The inserted text keeps its own attributes instead of taking on its neighbours'. An index
    // past the end appends.
    replaceRange(index, 0, other->string(), other->runs());
}

void QFAttributedString::addAttributeValueRange(const std::string &name, const Id &value, size_t start, size_t length) {
    addAttributesRange({{name, value}}, start, length);
}

// ---- images ----

namespace {

// One lock for both the bundle path and the image cache, because a change of path also empties the
// cache and the two must agree.
std::mutex &bundleMutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}
std::string &bundlePathStore() {
    static auto *s = new std::string;
    return *s;
}
// The cache holds weak references, so it never keeps an image alive by itself. An entry whose
// image is gone stays until the name is loaded again or the path is set.
std::unordered_map<std::string, std::weak_ptr<UIImage>> &imageCache() {
    static auto *c = new std::unordered_map<std::string, std::weak_ptr<UIImage>>;
    return *c;
}

}  // namespace

void setMainBundlePath(std::string path) {
    std::lock_guard lock(bundleMutex());
    bundlePathStore() = std::move(path);
    // The same names may mean other files in the new folder. Images already handed out stay valid,
    // as their owners hold them.
    imageCache().clear();
}

std::string mainBundlePath() {
    std::lock_guard lock(bundleMutex());
    return bundlePathStore();
}

PLATFORM_RUNTIME_REGISTER(UIImage) {
    c.classMethod<&UIImage::imageNamed>("imageNamed:");
    c.classMethod<&UIImage::imageWithContentsOfFile>("imageWithContentsOfFile:");
    c.property<&UIImage::size>("size");
    c.property<&UIImage::scale>("scale");
    c.property<&UIImage::renderingMode>("renderingMode");
    c.method<&UIImage::imageWithRenderingMode>("imageWithRenderingMode:");
    c.method<&UIImage::imageFlippedForRightToLeftLayoutDirection>("imageFlippedForRightToLeftLayoutDirection");
    c.property<&UIImage::flipsForRightToLeftLayoutDirection>("flipsForRightToLeftLayoutDirection");
    c.method<&UIImage::drawInRect>("drawInRect:");
    c.method<&UIImage::_flatImageWithColor>("_flatImageWithColor:");
}

UIImage::~UIImage() {
    if (surface_) cairo_surface_destroy(surface_);
}

// Takes a reference of its own on the surface, so the caller still has to destroy the one it
// holds. A null surface gives no image, and a scale that is not above zero becomes 1.
std::shared_ptr<UIImage> UIImage::imageWithSurface(cairo_surface_t *surface, CGFloat scale, std::string name) {
    if (!surface) return nullptr;
    auto image = std::make_shared<UIImage>();
    image->surface_ = cairo_surface_reference(surface);
    image->scale_ = scale > 0 ? scale : 1;
    image->name_ = std::move(name);
    return image;
}

namespace {

// Only borrows the bytes, which must outlive the decoding.
struct PNGReader {
    const std::vector<uint8_t> *bytes;
    size_t at = 0;
};

cairo_status_t readPNG(void *closure, unsigned char *data, unsigned int length) {
    auto *r = static_cast<PNGReader *>(closure);
    // Comparing with what is left, instead of adding length to at, cannot overflow. A request that
    // is too long fails whole and copies nothing.
    if (length > r->bytes->size() - r->at) return CAIRO_STATUS_READ_ERROR;
    std::copy_n(r->bytes->data() + r->at, length, data);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
}

// The bytes 00 00 01 00 give 256. Each byte is widened first, because shifting a plain int by 24
// could run into its sign bit.
uint32_t bigEndian32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The bytes a PNG's header takes: the signature, then the header chunk.
constexpr size_t kPNGHeaderBytes = 33;

// Whether the header is a PNG's whose size may be decoded: the signature,
// then the header chunk first, with its width and height.
bool decodablePNGHeader(const uint8_t *p, size_t n) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The length is tested first, so the fixed offsets below it stay inside the data. After the
    // 8-byte signature come a 4-byte chunk length, the chunk's type at 12, the width at 16 and the
    // height at 20.
    if (n < kPNGHeaderBytes || !std::equal(kSignature, kSignature + 8, p) || std::string(p + 12, p + 16) != "IHDR")
        return false;
    // 64-bit values, so that the pixel count is not cut to 32 bits before it is compared with the
    // limit.
    const int64_t w = bigEndian32(p + 16), h = bigEndian32(p + 20);
    return w > 0 && h > 0 && w <= UIImage::kMaxDecodedImageSide && h <= UIImage::kMaxDecodedImageSide &&
           w * h <= UIImage::kMaxDecodedImagePixels;
}

// A file read through one descriptor: the header already read, then the rest.
struct PNGFileReader {
    int fd;
    uint8_t header[kPNGHeaderBytes];
    // Counts only the header bytes handed on so far; after those the descriptor's own position is
    // used.
    size_t at = 0;
};

cairo_status_t readPNGFile(void *closure, unsigned char *data, unsigned int length) {
    auto *r = static_cast<PNGFileReader *>(closure);
    while (length > 0) {
        // The header has already been read from the descriptor, so it is replayed from memory
        // before reading goes on. A first request for 40 bytes would take 33 from here and 7 from
        // the file.
        if (r->at < kPNGHeaderBytes) {
            const size_t n = std::min<size_t>(length, kPNGHeaderBytes - r->at);
            std::copy_n(r->header + r->at, n, data);
            r->at += n, data += n, length -= static_cast<unsigned>(n);
            continue;
        }
        const ssize_t n = ::read(r->fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        // The decoder asks for an exact number of bytes, so the end of the file before they are
        // all there is an error too.
        if (n <= 0) return CAIRO_STATUS_READ_ERROR;
        data += n, length -= static_cast<unsigned>(n);
    }
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::shared_ptr<UIImage> UIImage::imageWithPNGDataScaleName(const std::vector<uint8_t> &png, CGFloat scale,
                                                             std::string name) {
    // The claimed size is checked before decoding because the pixel memory follows from it and not
    // from the length of the data: a few bytes can claim a very large picture.
    if (!decodablePNGHeader(png.data(), png.size())) return nullptr;
    PNGReader reader{&png};
    cairo_surface_t *surface = cairo_image_surface_create_from_png_stream(readPNG, &reader);
    // On failure cairo returns a surface in an error state, not null, and it has to be destroyed
    // like any other.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    auto image = imageWithSurface(surface, scale, std::move(name));
    // The image holds its own reference by now, so this one is given up.
    cairo_surface_destroy(surface);
    return image;
}

std::shared_ptr<UIImage> UIImage::imageWithContentsOfFile(const std::string &path) {
    // A file may come from another program (an attachment): its header is
    // held to the sizes PNG bytes are, before anything is decoded, and the
    // file checked is the file read.
    PNGFileReader reader{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), {}};
    if (reader.fd < 0) return nullptr;
    // Opening without blocking keeps a named pipe with no writer from hanging the call. The check
    // on the open descriptor then lets only a regular file be read.
    struct stat st {};
    size_t got = 0;
    if (::fstat(reader.fd, &st) == 0 && S_ISREG(st.st_mode))
        while (got < kPNGHeaderBytes) {
            const ssize_t n = ::read(reader.fd, reader.header + got, kPNGHeaderBytes - got);
            if (n < 0 && errno == EINTR) continue;
            // A short file leaves got below 33, and one that is not regular leaves it at 0; the
            // header check refuses both.
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    if (!decodablePNGHeader(reader.header, got)) {
        ::close(reader.fd);
        return nullptr;
    }
    cairo_surface_t *s = cairo_image_surface_create_from_png_stream(readPNGFile, &reader);
    ::close(reader.fd);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    CGFloat scale = path.find("@2x.") != std::string::npos ? 2 : 1;
    // Without a slash find_last_of returns npos, and adding 1 wraps that to 0, so the whole path
    // is the name.
    std::string name = path.substr(path.find_last_of('/') + 1);
    auto image = imageWithSurface(s, scale, name.substr(0, name.find_first_of("@.")));
    cairo_surface_destroy(s);
    return image;
}

std::shared_ptr<UIImage> UIImage::imageNamed(const std::string &name) {
    // Names with a slash are refused, so a name can only mean a file directly in the bundle
    // folder.
    if (name.empty() || name.find('/') != std::string::npos) return nullptr;
    std::string folder;
    {
        // The lock is released before any file is read, so a slow load does not hold up other
        // threads. Two threads may then load the same name at once; each gets a working image and
        // the later one stays in the cache.
        std::lock_guard lock(bundleMutex());
        if (auto it = imageCache().find(name); it != imageCache().end())
            if (auto image = it->second.lock()) return image;
        folder = bundlePathStore();
    }
    if (folder.empty()) return nullptr;
    // "hand.png" names the same files as "hand".
    std::string base = name;
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".png") == 0) base.resize(base.size() - 4);
    std::shared_ptr<UIImage> image;
    // The double-scale file is preferred, and the plain one is used only if that cannot be loaded.
    for (const char *suffix : {"@2x.png", ".png"}) {
        image = imageWithContentsOfFile(folder + "/" + base + suffix);
        if (image) break;
    }
    if (!image) return nullptr;
    // The image takes the name that was asked for, extension included. The cache goes by that name
    // too, so "hand" and "hand.png" are separate entries.
    image->name_ = name;
    std::lock_guard lock(bundleMutex());
    imageCache()[name] = image;
    return image;
}

// Pixels divided by the scale: 80 pixels at scale 2 are 40 points.
CGSize UIImage::size() const {
    if (!surface_) return CGSizeZero;
    return {cairo_image_surface_get_width(surface_) / scale_, cairo_image_surface_get_height(surface_) / scale_};
}

// Returns a new image that shares the pixels, so the copy is cheap and an image held in the cache
// is not altered for its other users.
std::shared_ptr<UIImage> UIImage::imageWithRenderingMode(int64_t mode) const {
    auto copy = imageWithSurface(surface_, scale_, name_);
    if (!copy) return nullptr;
    copy->renderingMode_ = mode;
    copy->flipsRTL_ = flipsRTL_;
    return copy;
}

std::shared_ptr<UIImage> UIImage::imageFlippedForRightToLeftLayoutDirection() const {
    auto copy = imageWithRenderingMode(renderingMode_);
    if (copy) copy->flipsRTL_ = true;
    return copy;
}

// Paints the colour through the picture's alpha, so the shape and its soft edges stay while its
// own colours are lost. The colour's alpha multiplies the picture's. Null without a surface or a
// colour.
std::shared_ptr<UIImage> UIImage::_flatImageWithColor(const std::shared_ptr<UIColor> &color) const {
    if (!surface_ || !color) return nullptr;
    const int w = cairo_image_surface_get_width(surface_), h = cairo_image_surface_get_height(surface_);
    cairo_surface_t *flat = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t *cr = cairo_create(flat);
    cairo_set_source_rgba(cr, color->red(), color->green(), color->blue(), color->alpha());
    cairo_mask_surface(cr, surface_, 0, 0);
    cairo_destroy(cr);
    auto image = imageWithSurface(flat, scale_, name_);
    cairo_surface_destroy(flat);
    if (image) image->flipsRTL_ = flipsRTL_;
    return image;
}

void UIImage::drawInRect(CGRect rect) const {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c || !surface_ || !(rect.size.width > 0) || !(rect.size.height > 0)) return;
    CGSize s = size();
    // Scaled by no number, or past any, the context would draw nothing more.
    const double sx = rect.size.width / s.width / scale_, sy = rect.size.height / s.height / scale_;
    if (!std::isfinite(rect.origin.x) || !std::isfinite(rect.origin.y) || !std::isfinite(sx) || !std::isfinite(sy) ||
        !(sx > 0) || !(sy > 0))
        return;
    cairo_save(c->cr);
    cairo_translate(c->cr, rect.origin.x, rect.origin.y);
    cairo_scale(c->cr, sx, sy);
    cairo_set_source_surface(c->cr, surface_, 0, 0);
    // The filter belongs to the source pattern, so it can only be set once the surface has become
    // the source.
    cairo_pattern_set_filter(cairo_get_source(c->cr), CAIRO_FILTER_GOOD);
    cairo_paint(c->cr);
    cairo_restore(c->cr);
}

std::string UIImage::description() const {
    CGSize s = size();
    return platform::format("<UIImage %s %sx%s@%s>", name_.empty() ? "(drawn)" : name_,
                            geometry::formatCoordinate(s.width), geometry::formatCoordinate(s.height),
                            geometry::formatCoordinate(scale_));
}

// ---- paths ----

PLATFORM_RUNTIME_REGISTER(UIBezierPath) {
    c.classMethod<&UIBezierPath::bezierPath>("bezierPath");
    c.classMethod<&UIBezierPath::bezierPathWithRect>("bezierPathWithRect:");
    c.classMethod<&UIBezierPath::bezierPathWithOvalInRect>("bezierPathWithOvalInRect:");
    c.classMethod<&UIBezierPath::bezierPathWithRoundedRectCornerRadius>("bezierPathWithRoundedRect:cornerRadius:");
    c.method<&UIBezierPath::moveToPoint>("moveToPoint:");
    c.method<&UIBezierPath::addLineToPoint>("addLineToPoint:");
    c.method<&UIBezierPath::addCurveToPointControlPoint1ControlPoint2>("addCurveToPoint:controlPoint1:controlPoint2:");
    c.method<&UIBezierPath::addArcWithCenterRadiusStartAngleEndAngleClockwise>(
        "addArcWithCenter:radius:startAngle:endAngle:clockwise:");
    c.method<&UIBezierPath::closePath>("closePath");
    c.method<&UIBezierPath::applyTransform>("applyTransform:");
    c.property<&UIBezierPath::isEmpty>("empty", "isEmpty");
    c.property<&UIBezierPath::bounds>("bounds");
    c.property<&UIBezierPath::lineWidth, &UIBezierPath::setLineWidth>("lineWidth");
    c.property<&UIBezierPath::lineCapStyle, &UIBezierPath::setLineCapStyle>("lineCapStyle");
    c.property<&UIBezierPath::lineJoinStyle, &UIBezierPath::setLineJoinStyle>("lineJoinStyle");
    c.method<&UIBezierPath::fill>("fill");
    c.method<&UIBezierPath::stroke>("stroke");
    c.method<&UIBezierPath::addClip>("addClip");
}

std::shared_ptr<UIBezierPath> UIBezierPath::bezierPath() { return std::make_shared<UIBezierPath>(); }

std::shared_ptr<UIBezierPath> UIBezierPath::bezierPathWithRect(CGRect r) {
    auto p = bezierPath();
    // A rectangle with a negative width or height is first turned into the same area with positive
    // sides, so that its origin is a true corner and the outline runs in one direction.
    r = CGRectStandardize(r);
    p->moveToPoint(r.origin);
    p->addLineToPoint({CGRectGetMaxX(r), r.origin.y});
    p->addLineToPoint({CGRectGetMaxX(r), CGRectGetMaxY(r)});
    p->addLineToPoint({r.origin.x, CGRectGetMaxY(r)});
    p->closePath();
    return p;
}

std::shared_ptr<UIBezierPath> UIBezierPath::bezierPathWithOvalInRect(CGRect r) {
    // Four cubic quarters.
    auto p = bezierPath();
    r = CGRectStandardize(r);
    // The length of a curve's handles as a share of the radius, at which a cubic stays very close
    // to a quarter of an ellipse. A radius of 10 has handles about 5.52 long.
    const CGFloat k = 0.5522847f;
    CGFloat cx = CGRectGetMidX(r), cy = CGRectGetMidY(r), rx = r.size.width / 2, ry = r.size.height / 2;
    // Starts at the rightmost point and, with y growing downwards, passes the bottom, the left and
    // the top before it returns.
    p->moveToPoint({cx + rx, cy});
    p->addCurveToPointControlPoint1ControlPoint2({cx, cy + ry}, {cx + rx, cy + k * ry}, {cx + k * rx, cy + ry});
    p->addCurveToPointControlPoint1ControlPoint2({cx - rx, cy}, {cx - k * rx, cy + ry}, {cx - rx, cy + k * ry});
    p->addCurveToPointControlPoint1ControlPoint2({cx, cy - ry}, {cx - rx, cy - k * ry}, {cx - k * rx, cy - ry});
    p->addCurveToPointControlPoint1ControlPoint2({cx + rx, cy}, {cx + k * rx, cy - ry}, {cx + rx, cy - k * ry});
    p->closePath();
    return p;
}

std::shared_ptr<UIBezierPath> UIBezierPath::bezierPathWithRoundedRectCornerRadius(CGRect r, CGFloat radius) {
    r = CGRectStandardize(r);
    // The radius is held to half the shorter side, or opposite corners would overlap: 15 asked for
    // on a 100 by 20 rectangle becomes 10, and its ends are half circles. The sides are not
    // negative after standardising, so the bounds given to clamp are in order.
    radius = std::clamp(radius, 0.0f, std::min(r.size.width, r.size.height) / 2);
    if (radius <= 0) return bezierPathWithRect(r);
    auto p = bezierPath();
    // Here k is already multiplied by the radius: the distance in points from a corner curve's end
    // to its control point.
    const CGFloat k = 0.5522847f * radius;
    CGFloat x0 = r.origin.x, y0 = r.origin.y, x1 = CGRectGetMaxX(r), y1 = CGRectGetMaxY(r);
    p->moveToPoint({x0 + radius, y0});
    p->addLineToPoint({x1 - radius, y0});
    p->addCurveToPointControlPoint1ControlPoint2({x1, y0 + radius}, {x1 - radius + k, y0}, {x1, y0 + radius - k});
    p->addLineToPoint({x1, y1 - radius});
    p->addCurveToPointControlPoint1ControlPoint2({x1 - radius, y1}, {x1, y1 - radius + k}, {x1 - radius + k, y1});
    p->addLineToPoint({x0 + radius, y1});
    p->addCurveToPointControlPoint1ControlPoint2({x0, y1 - radius}, {x0 + radius - k, y1}, {x0, y1 - radius + k});
    p->addLineToPoint({x0, y0 + radius});
    p->addCurveToPointControlPoint1ControlPoint2({x0 + radius, y0}, {x0, y0 + radius - k}, {x0 + radius - k, y0});
    p->closePath();
    return p;
}

// The path only records elements; nothing reaches cairo until appendTo replays them, so a path can
// be built without a context and drawn many times.
void UIBezierPath::moveToPoint(CGPoint p) { elements_.push_back({Element::Move, p, {}, {}}); }
void UIBezierPath::addLineToPoint(CGPoint p) { elements_.push_back({Element::Line, p, {}, {}}); }
void UIBezierPath::addCurveToPointControlPoint1ControlPoint2(CGPoint p, CGPoint c1, CGPoint c2) {
    elements_.push_back({Element::Curve, p, c1, c2});
}
void UIBezierPath::addArcWithCenterRadiusStartAngleEndAngleClockwise(CGPoint c, CGFloat r, CGFloat a0, CGFloat a1,
                                                                   bool clockwise) {
    // In flipped screen coordinates "clockwise" is cairo's increasing angle.
    const int steps = 16;
    CGFloat sweep = a1 - a0;
    // Adds one turn so that the sweep has the sign of the asked direction. Clockwise from 270 to
    // 90 degrees: 90 - 270 = -180, plus 360 gives 180.
    if (clockwise && sweep < 0) sweep += 2 * static_cast<CGFloat>(M_PI);
    if (!clockwise && sweep > 0) sweep -= 2 * static_cast<CGFloat>(M_PI);
    CGPoint start{c.x + r * std::cos(a0), c.y + r * std::sin(a0)};
    // On a path that already has elements the arc is joined to the last point by a straight line,
    // so a pie slice can start with a move to the centre.
    if (elements_.empty()) moveToPoint(start);
    else addLineToPoint(start);
    // The arc is stored as 16 straight chords, 22.5 degrees each for a full circle, and these are
    // ordinary lines to the rest of the class.
    for (int i = 1; i <= steps; ++i) {
        CGFloat a = a0 + sweep * i / steps;
        addLineToPoint({c.x + r * std::cos(a), c.y + r * std::sin(a)});
    }
}
void UIBezierPath::closePath() { elements_.push_back({Element::Close, {}, {}, {}}); }

// Changes the points recorded so far; those added later are not affected, and neither is the line
// width.
void UIBezierPath::applyTransform(CGAffineTransform t) {
    for (Element &e : elements_) {
        e.p = CGPointApplyAffineTransform(e.p, t);
        e.c1 = CGPointApplyAffineTransform(e.c1, t);
        e.c2 = CGPointApplyAffineTransform(e.c2, t);
    }
}

CGRect UIBezierPath::bounds() const {
    CGRect out = CGRectNull;
    for (const Element &e : elements_) {
        // A close element holds no point of its own, only zeros, which would stretch the box to
        // the origin.
        if (e.kind == Element::Close) continue;
        out = CGRectUnion(out, CGRectMake(e.p.x, e.p.y, 0, 0));
        // Control points are counted as if the curve went through them. The box surely contains
        // the curve but can be larger than it.
        if (e.kind == Element::Curve) {
            out = CGRectUnion(out, CGRectMake(e.c1.x, e.c1.y, 0, 0));
            out = CGRectUnion(out, CGRectMake(e.c2.x, e.c2.y, 0, 0));
        }
    }
    // A path without points gives a zero rectangle, so callers never see the null one used as the
    // starting value.
    return CGRectIsNull(out) ? CGRectZero : out;
}

// Adds to whatever path the context already has, so the callers below start a new one first. Cairo
// takes a curve's end point last, while the element keeps it first.
void UIBezierPath::appendTo(cairo_t *cr) const {
    for (const Element &e : elements_) {
        switch (e.kind) {
            case Element::Move: cairo_move_to(cr, e.p.x, e.p.y); break;
            case Element::Line: cairo_line_to(cr, e.p.x, e.p.y); break;
            case Element::Curve: cairo_curve_to(cr, e.c1.x, e.c1.y, e.c2.x, e.c2.y, e.p.x, e.p.y); break;
            case Element::Close: cairo_close_path(cr); break;
        }
    }
}

namespace {
// A context in which no colour has been set paints black.
void setSource(cairo_t *cr, const std::shared_ptr<UIColor> &c) {
    auto color = c ? c : UIColor::blackColor();
    cairo_set_source_rgba(cr, color->red(), color->green(), color->blue(), color->alpha());
}
}  // namespace

void UIBezierPath::fill() const {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c) return;
    // Drops any path left on the context, which would otherwise be painted along with this one.
    cairo_new_path(c->cr);
    appendTo(c->cr);
    setSource(c->cr, c->fill);
    cairo_fill(c->cr);
}

void UIBezierPath::stroke() const {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c) return;
    cairo_new_path(c->cr);
    appendTo(c->cr);
    setSource(c->cr, c->stroke);
    // The width is in the context's own units, so any scale on the context thickens the line with
    // the drawing.
    cairo_set_line_width(c->cr, lineWidth_);
    // Cap and join values other than 1 and 2 fall back to the butt cap and the mitre join.
    cairo_set_line_cap(c->cr, lineCap_ == 1 ? CAIRO_LINE_CAP_ROUND : lineCap_ == 2 ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(c->cr, lineJoin_ == 1 ? CAIRO_LINE_JOIN_ROUND : lineJoin_ == 2 ? CAIRO_LINE_JOIN_BEVEL : CAIRO_LINE_JOIN_MITER);
    cairo_stroke(c->cr);
}

// The new clip is the overlap of this path and the clip already in force, so repeated calls can
// only narrow it. It lasts until the cairo state saved before it is restored.
void UIBezierPath::addClip() const {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c) return;
    cairo_new_path(c->cr);
    appendTo(c->cr);
    cairo_clip(c->cr);
}

// ---- contexts ----

namespace {

// Held by unique_ptr so that its address stays the same when the vector grows, since contextStack
// points at the context inside it.
struct ImageContext {
    CGContext context;
    cairo_surface_t *surface = nullptr;
};

// Each thread has its own stack, so threads can draw into their own contexts at once, and a
// context pushed on one thread is not current on another. The stack does not own its entries.
thread_local std::vector<CGContextRef> contextStack;
thread_local std::vector<std::unique_ptr<ImageContext>> imageContexts;

}  // namespace

CGContextRef UIGraphicsGetCurrentContext() { return contextStack.empty() ? nullptr : contextStack.back(); }
// The caller keeps the context alive until it has been popped.
void UIGraphicsPushContext(CGContextRef context) { contextStack.push_back(context); }
void UIGraphicsPopContext() {
    if (!contextStack.empty()) contextStack.pop_back();
}

// The unnamed flag has no effect: the surface always has an alpha channel and starts fully clear.
// A scale that is zero, negative or not finite is replaced by the main screen's.
void UIGraphicsBeginImageContextWithOptions(CGSize size, bool, CGFloat scale) {
    if (!(scale > 0) || !std::isfinite(scale)) scale = mainScreenScale();
    auto ic = std::make_unique<ImageContext>();
    // A side of no length (or not a number) is one pixel; one past what a
    // surface holds makes one that draws nothing.
    auto pixels = [scale](CGFloat points) {
        // A fraction of a pixel gets a whole one, so the edge is not cut off: 10.2 points at scale
        // 2 are 20.4, which makes 21 pixels. NaN fails the comparison on the next line and gives
        // 1.
        const double side = std::ceil(double(points * scale));
        return side >= 1 ? static_cast<int>(std::min(side, double(std::numeric_limits<int>::max()))) : 1;
    };
    int w = pixels(size.width);
    int h = pixels(size.height);
    ic->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    ic->context.cr = cairo_create(ic->surface);
    // Callers draw in points from here on, and cairo turns them into pixels.
    cairo_scale(ic->context.cr, scale, scale);
    ic->context.scale = scale;
    UIGraphicsPushContext(&ic->context);
    imageContexts.push_back(std::move(ic));
}

// Reads the newest image context, even if another context has been pushed over it, and leaves it
// open. Null when none has been begun on this thread.
std::shared_ptr<UIImage> UIGraphicsGetImageFromCurrentImageContext() {
    if (imageContexts.empty()) return nullptr;
    ImageContext &ic = *imageContexts.back();
    cairo_surface_flush(ic.surface);
    int w = cairo_image_surface_get_width(ic.surface), h = cairo_image_surface_get_height(ic.surface);
    // The image gets its own copy of the pixels, so drawing on in the context does not change it
    // and ending the context does not take it away.
    cairo_surface_t *copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t *cr = cairo_create(copy);
    cairo_set_source_surface(cr, ic.surface, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    auto image = UIImage::imageWithSurface(copy, ic.context.scale, "");
    cairo_surface_destroy(copy);
    return image;
}

void UIGraphicsEndImageContext() {
    if (imageContexts.empty()) return;
    ImageContext &ic = *imageContexts.back();
    if (!contextStack.empty() && contextStack.back() == &ic.context) contextStack.pop_back();
    // Both are released before pop_back destroys the struct holding them, because its plain
    // pointers release nothing on their own.
    cairo_destroy(ic.context.cr);
    cairo_surface_destroy(ic.surface);
    imageContexts.pop_back();
}

// Paints with the context's fill colour over what is already there, so a colour that is partly
// clear lets the old pixels show through.
void UIRectFill(CGRect rect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c) return;
    cairo_rectangle(c->cr, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
    setSource(c->cr, c->fill);
    cairo_fill(c->cr);
}

}  // namespace platform::ui
