/*
 * Draws a pass as a view and as an image, with helpers around that for layout settings, colours,
 * cropping, PNG output, a transit table and pass assertions. Setting a description or a pass on
 * TTKPassView just marks it as changed; layoutSubviews of the standard view then rebuilds the
 * subviews from that state and places them, and drawRect paints the face behind them.
 * TTKRenderPassSurface drives the same steps by hand: measure, set the frame, update, lay out,
 * draw. The compact setting, the effective bounds and the assertion count are shared by the whole
 * process.
 */
#include "platform/passes/pass_views.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/ui/inspection.h"

namespace platform::passes {

using runtime::send;
using runtime::sendSuper;
using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {

std::atomic<bool> &cachingSwitch() {
    static std::atomic<bool> on{true};
    return on;
}

std::atomic<int64_t> &heldAssertions() {
    static std::atomic<int64_t> count{0};
    return count;
}

std::shared_ptr<UIColor> colorOf(const std::optional<TTKColor> &c, const std::shared_ptr<UIColor> &fallback) {
    return c ? UIColor::colorWithRedGreenBlueAlpha(c->red, c->green, c->blue, c->alpha) : fallback;
}

std::shared_ptr<UILabel> makeLabel(CGFloat size) {
    auto l = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    l->setFont(UIFont::systemFontOfSize(size));
    return l;
}

// Three states in one atomic: -1 leaves the choice to the device, 0 forces the regular layout, 1
// forces the compact one.
std::atomic<int> &compactOverride() {
    static std::atomic<int> v{-1};
    return v;
}

}  // namespace

bool TTKUIShouldUseCompactLayout() {
    // Read once into a local, so both tests below see the same value even if another thread
    // changes the setting in between.
    const int forced = compactOverride();
    if (forced >= 0) return forced == 1;
    return ui::deviceVariant() == 0;
}

void TTKUISetShouldUseCompactLayout(bool compact) { compactOverride() = compact ? 1 : 0; }
void TTKUIResetShouldUseCompactLayout() { compactOverride() = -1; }

namespace {
std::mutex gBoundsMutex;
// A rectangle without area means that no bounds are set, so setting an empty one brings the
// screen's own bounds back.
CGRect gEffectiveBounds{};
}  // namespace

void _TTKUISetEffectiveMainScreenBounds(CGRect bounds) {
    std::lock_guard lock(gBoundsMutex);
    gEffectiveBounds = bounds;
}

CGRect TTKUIEffectiveMainScreenBounds() {
    {
        // The lock covers just the copy of the rectangle and is released before the screen is
        // asked.
        std::lock_guard lock(gBoundsMutex);
        if (gEffectiveBounds.size.width > 0 && gEffectiveBounds.size.height > 0) return gEffectiveBounds;
    }
    return UIScreen::mainScreen()->bounds();
}

std::shared_ptr<UIColor> TTKUIOpaqueColorFlatteningAlphaChannel(const std::shared_ptr<UIColor> &color) {
    if (!color) return nullptr;
    return UIColor::colorWithRedGreenBlueAlpha(color->red(), color->green(), color->blue(), 1);
}

std::shared_ptr<UIImage> TTKImageFromPNGData(const Value::Bytes &png) {
    return UIImage::imageWithPNGDataScaleName(png, 1, "pass-image");
}

std::shared_ptr<UIImage> TTKLogoImageForPassDescription(const TTKPassDescription &description) {
    if (description.logoImage().empty()) return nullptr;
    return TTKImageFromPNGData(description.logoImage());
}

// Finds the smallest box around the pixels that are not fully transparent and copies it into a new
// surface. An image in another pixel format comes back unchanged, and one with nothing visible
// gives null.
std::shared_ptr<UIImage> TTKCreateImageByCroppingTransparentPadding(const std::shared_ptr<UIImage> &image, CGFloat scale) {
    if (!image || !image->surface()) return nullptr;
    cairo_surface_t *source = image->surface();
    // Cairo may still hold drawing back; the flush brings it into the pixel memory read below.
    cairo_surface_flush(source);
    if (cairo_image_surface_get_format(source) != CAIRO_FORMAT_ARGB32) return image;
    const int w = cairo_image_surface_get_width(source), h = cairo_image_surface_get_height(source);
    const int stride = cairo_image_surface_get_stride(source);
    const unsigned char *data = cairo_image_surface_get_data(source);
    if (!data || w <= 0 || h <= 0) return nullptr;
    // The box starts inside out, so the first visible pixel sets all four edges. If right is still
    // -1 after the scan, there was no such pixel.
    int left = w, right = -1, top = h, bottom = -1;
    for (int y = 0; y < h; ++y) {
        const auto *row = reinterpret_cast<const uint32_t *>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < w; ++x)
            if (row[x] >> 24) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    }
    if (right < 0) return nullptr;
    // Both edges belong to the box, hence the + 1: visible columns 3 to 7 make a width of 5, and
    // the source is then shifted by -3 so that column 3 lands on 0.
    cairo_surface_t *cropped = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, right - left + 1, bottom - top + 1);
    cairo_t *cr = cairo_create(cropped);
    cairo_set_source_surface(cr, source, -left, -top);
    cairo_paint(cr);
    cairo_destroy(cr);
    auto out = UIImage::imageWithSurface(cropped, scale, image->name());
    // Gives up the reference the create call returned, after the image has been made from the
    // surface.
    cairo_surface_destroy(cropped);
    return out;
}

namespace {
// Cairo hands over the PNG in pieces, so each call appends to the bytes behind closure.
cairo_status_t appendBytes(void *closure, const unsigned char *data, unsigned int length) {
    auto *out = static_cast<Value::Bytes *>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}
}  // namespace

Value::Bytes TTKPNGFromSurface(cairo_surface_t *surface) {
    Value::Bytes out;
    // A write that fails midway may have left some bytes; they are cleared, so an empty result
    // stands for failure.
    if (!surface || cairo_surface_write_to_png_stream(surface, appendBytes, &out) != CAIRO_STATUS_SUCCESS) out.clear();
    return out;
}

// Returns a new surface at two pixels per point, which the caller must destroy, or null when the
// width or the fitted height is not positive or is past the image bound.
cairo_surface_t *TTKRenderPassSurface(const TTKPassDescription &description, const std::shared_ptr<TTKPass> &pass,
                                      std::optional<CGFloat> width, std::optional<CGFloat> height,
                                      std::optional<bool> compact) {
    constexpr CGFloat kScale = 2;
    const CGRect screen = UIScreen::mainScreen()->bounds();
    const CGFloat w = width.value_or(screen.size.width);
    if (!(w > 0) || w > kTTKImageSideMax / kScale) return nullptr;
    // The height is only the bounds the layout reads; the view takes the
    // screen's height and then its own.
    _TTKUISetEffectiveMainScreenBounds({{0, 0}, {w, height.value_or(screen.size.height)}});
    // The override outlives the call, so a call without a choice resets it rather than inheriting
    // the one before.
    if (compact) TTKUISetShouldUseCompactLayout(*compact);
    else TTKUIResetShouldUseCompactLayout();
    auto view = TTKPassView::viewForPassDescriptionWithFrame(std::make_shared<TTKPassDescription>(description),
                                                             {{0, 0}, {w, screen.size.height}});
    // The barcode takes part in the height when there is a pass with one and the full pass is
    // shown, so both are set before measuring.
    view->setPass(pass);
    view->setShowFullPass(true);
    const CGSize fitted = send<CGSize(CGSize)>(view, "sizeThatFits:"_sel, CGSize{w, 0});
    const CGFloat ph = fitted.height;
    if (!(ph > 0) || ph > kTTKImageSideMax / kScale) return nullptr;
    // The frame comes before the update and the layout, because layoutSubviews places the subviews
    // by the view's bounds.
    view->setFrame({{0, 0}, {w, ph}});
    view->updateUIIfNeeded();
    view->layoutIfNeeded();
    // Rounded up so that a part of a pixel at the edge is not cut off: a width of 100.3 points
    // needs 201 pixels, not 200.
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::ceil(w * kScale)),
                                                          static_cast<int>(std::ceil(ph * kScale)));
    cairo_t *cr = cairo_create(surface);
    // From here on drawing is in points.
    cairo_scale(cr, kScale, kScale);
    ui::renderLayerTree(cr, view->layer(), kScale);
    // The barcode once more over it, without smoothing, so a scanner reads
    // sharp bars; its layer is placed at its frame in the pass view.
    if (auto barcode = runtime::respondsToSelector(view, "barcodeView"_sel) ? send<Id>(view, "barcodeView"_sel) : nullptr)
        if (auto barcodeView = runtime::cast<UIView>(barcode)) {
            // Save and restore keep the switched-off smoothing to the barcode.
            cairo_save(cr);
            cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
            ui::renderLayerTree(cr, barcodeView->layer(), kScale);
            cairo_restore(cr);
        }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

// ---- the pass view ----

PLATFORM_RUNTIME_REGISTER(TTKPassView) {
    c.property<&TTKPassView::showFullPass, &TTKPassView::setShowFullPass>("showFullPass");
    c.method<&TTKPassView::updateUIIfNeeded>("updateUIIfNeeded");
}

std::shared_ptr<TTKPassView> TTKPassView::viewForPassDescriptionWithFrame(
    const std::shared_ptr<TTKPassDescription> &description, CGRect frame) {
    // The one kind of view made here is the standard one. A null description is replaced by an
    // empty one, so the view has something to lay out.
    auto view = make<TTKStandardPassView>(TTKStandardPassView::runtimeClass(), "initWithFrame:"_sel, frame);
    view->setPassDescription(description ? description : std::make_shared<TTKPassDescription>());
    return view;
}

void TTKPassView::setCaching(bool caching) { cachingSwitch() = caching; }
bool TTKPassView::caching() { return cachingSwitch(); }

void TTKPassView::setPassDescription(const std::shared_ptr<TTKPassDescription> &d) {
    description_ = d;
    // Nothing is rebuilt here. The flag lets several changes in a row cost one rebuild in
    // updateUIIfNeeded.
    needsUpdate_ = true;
    setNeedsLayout();
    setNeedsDisplay();
}

void TTKPassView::setPass(const std::shared_ptr<TTKPass> &pass) {
    pass_ = pass;
    needsUpdate_ = true;
    setNeedsLayout();
    setNeedsDisplay();
}

void TTKPassView::setShowFullPass(bool show) {
    showFullPass_ = show;
    // A layout is enough here, since the rebuild inside it adds or removes the barcode. The flag
    // for updateUIIfNeeded is left as it is.
    setNeedsLayout();
}

void TTKPassView::updateUIIfNeeded() {
    if (!needsUpdate_) return;
    // Cleared before the work, so a call that comes back in during the layout returns at once.
    needsUpdate_ = false;
    // Sent as a message so that the layoutSubviews registered by the view's own class runs.
    send<void>(shared_from_this(), "layoutSubviews"_sel);
    setNeedsDisplay();
    // What it shows may have changed its height (a barcode came with the pass).
    const CGSize fitted = send<CGSize(CGSize)>(shared_from_this(), "sizeThatFits:"_sel, CGSize{bounds().size.width, 0});
    // The view does not resize itself. It tells the delegate the height it would like, and stays
    // quiet when that is the height it has.
    if (auto d = delegate(); d && fitted.height != bounds().size.height) d->passViewDidUpdateHeight(shared_from_this(), fitted.height);
}

void TTKPassView::passContentScrollingAnimationEndedWithOffset(CGPoint offset) {
    lastOffset_ = offset;
    dragging_ = false;
}

void TTKPassView::passContentScrolledToOffsetAnimated(CGPoint *offset, bool) {
    // The offset is passed by pointer but just read here; a null one leaves the last offset as it
    // was.
    if (!offset) return;
    lastOffset_ = *offset;
}

void TTKPassView::passContentScrollingBegan() { dragging_ = true; }

// ---- the standard face ----

PLATFORM_RUNTIME_REGISTER(TTKStandardPassView) {
    // These strings are what messages are matched by: updateUIIfNeeded sends layoutSubviews and
    // sizeThatFits:, and the renderer looks up barcodeView. A changed string would break those
    // calls without a compile error.
    c.method<&TTKStandardPassView::initWithFrame>("initWithFrame:");
    c.method<&TTKStandardPassView::sizeThatFits>("sizeThatFits:");
    c.method<&TTKStandardPassView::layoutSubviews>("layoutSubviews");
    c.method<&TTKStandardPassView::drawRect>("drawRect:");
    c.property<&TTKStandardPassView::barcodeYOffset>("barcodeYOffset");
    c.method<&TTKStandardPassView::barcodeView>("barcodeView");
}

Id TTKStandardPassView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(TTKPassView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    // The face has rounded corners, and what lies outside them has to stay see-through.
    setOpaque(false);
    logo_ = makeLabel(15);
    logo_->setAccessibilityIdentifier("pass-logo-text");
    title_ = makeLabel(13);
    // Zero lines means as many as the text needs.
    title_->setNumberOfLines(0);
    title_->setAccessibilityIdentifier("pass-description");
    addSubview(logo_);
    addSubview(title_);
    return self;
}

void TTKStandardPassView::setShowNotificationNub(bool show) {
    nub_ = show;
    setNeedsLayout();
}

void TTKStandardPassView::setAddBufferAtBottomOfPass(bool add) {
    buffer_ = add;
    setNeedsLayout();
}

// Brings the subviews in line with the description and the pass. It runs on each layout, so it
// keeps the logo and barcode views it already has and adds or removes one just when the need for
// it changes.
void TTKStandardPassView::rebuild() {
    // The conditional yields a temporary, which the const reference keeps alive until the method
    // returns.
    const auto &d = description_ ? *description_ : TTKPassDescription();
    auto text = colorOf(d.foregroundColor(), UIColor::whiteColor());
    logo_->setText(d.logoText());
    logo_->setTextColor(text);
    title_->setText(d.localizedDescription());
    title_->setTextColor(text);
    auto logoImage = TTKLogoImageForPassDescription(d);
    if (logoImage && !logoImage_) {
        logoImage_ = make<UIImageView>(UIImageView::runtimeClass(), "initWithFrame:"_sel, CGRect{});
        logoImage_->setAccessibilityIdentifier("pass-logo");
        addSubview(logoImage_);
    } else if (!logoImage && logoImage_) {
        logoImage_->removeFromSuperview();
        logoImage_.reset();
    }
    if (logoImage_) logoImage_->setImage(logoImage);
    // The same three conditions as in sizeThatFits; if they differed, the barcode could show
    // without room for it, or leave a gap.
    const bool wantBarcode = pass_ && pass_->ttkHasBarcode() && showFullPass_;
    if (wantBarcode && !barcode_) {
        auto b = make<TTKBarcodeView>(TTKBarcodeView::runtimeClass(), "initWithFrame:"_sel, CGRect{});
        b->setBackgroundColor(UIColor::whiteColor());
        b->setAccessibilityIdentifier("pass-barcode");
        barcode_ = b;
        addSubview(barcode_);
    } else if (!wantBarcode && barcode_) {
        barcode_->removeFromSuperview();
        barcode_.reset();
    }
    // A barcode view is left at this point just when there is a pass, so pass_ can be used without
    // a test.
    if (auto b = std::dynamic_pointer_cast<TTKBarcodeView>(barcode_)) b->message = pass_->barcodeMessage();
}

CGSize TTKStandardPassView::sizeThatFits(CGSize size) const {
    // Adds up fixed parts from the state, not from the subviews, so the answer is right before the
    // first layout too. The height passed in is not looked at.
    CGFloat h = kHeaderHeight + kDescriptionHeight + kMargin;
    if (pass_ && pass_->ttkHasBarcode() && showFullPass_) h += kBarcodeSide + kMargin;
    if (nub_) h += kNubHeight;
    if (buffer_) h += kBottomBuffer;
    // A width of zero or less stands for the screen's width.
    const CGFloat w = size.width > 0 ? size.width : UIScreen::mainScreen()->bounds().size.width;
    return {w, h};
}

CGFloat TTKStandardPassView::barcodeYOffset() const {
    // The barcode view is made and placed during layout, so before the first layout this is 0 even
    // for a pass with a barcode.
    return barcode_ ? barcode_->frame().origin.y : 0;
}

void TTKStandardPassView::layoutSubviews() {
    sendSuper<void>(TTKPassView::runtimeClass(), this, "layoutSubviews"_sel);
    // Must come before the frames are set, as it may make or drop the logo and barcode views
    // placed below.
    rebuild();
    const CGFloat w = bounds().size.width;
    CGFloat textX = kMargin;
    if (logoImage_ && logoImage_->image()) {
        // Fitted into the header's height and a third of its width, its
        // proportions kept; a logo without area takes no room.
        const CGSize size = logoImage_->image()->size();
        // The smaller factor wins. At a width of 150 the logo may take 50, so a 200 by 20 logo has
        // a width factor of 0.25 and shows as 50 by 5 if the height factor is not smaller still. A
        // small logo is scaled up by the same rule.
        const CGFloat fit = size.width > 0 && size.height > 0
                                ? std::min(kLogoHeight / size.height, std::max<CGFloat>(0, w / 3) / size.width)
                                : 0;
        const CGSize shown{size.width * fit, size.height * fit};
        logoImage_->setFrame({{kMargin, std::round((kHeaderHeight - shown.height) / 2)}, shown});
        // The text moves right of the logo by the width shown plus one margin.
        if (shown.width > 0) textX += shown.width + kMargin;
    }
    // On a very narrow view the subtraction would go below zero, so the width is held at 0.
    logo_->setFrame({{textX, 0}, {std::max<CGFloat>(0, w - textX - kMargin), kHeaderHeight}});
    title_->setFrame({{kMargin, kHeaderHeight}, {std::max<CGFloat>(0, w - 2 * kMargin), kDescriptionHeight}});
    if (barcode_)
        barcode_->setFrame({{std::round((w - kBarcodeSide) / 2), kHeaderHeight + kDescriptionHeight + kMargin},
                            {kBarcodeSide, kBarcodeSide}});
}

void TTKStandardPassView::drawRect(CGRect) {
    CGContextRef context = UIGraphicsGetCurrentContext();
    if (!context || !context->cr) return;
    CGRect b = bounds();
    // The bottom buffer belongs to the view but not to the face, so it is left unpainted.
    double w = b.size.width, h = b.size.height - (buffer_ ? kBottomBuffer : 0);
    if (!(w > 0) || !(h > 0)) return;
    const auto &d = description_ ? *description_ : TTKPassDescription();
    auto bg = colorOf(d.backgroundColor(), UIColor::darkGrayColor());
    // Held to half of each side so that opposite corners cannot overlap: on a face 20 wide the
    // radius is at most 10.
    const double r = std::min<double>({kCornerRadius, w / 2, h / 2});
    cairo_t *cr = context->cr;
    cairo_new_path(cr);
    // The corners run clockwise from the top left, and cairo joins each arc to the one before with
    // a straight edge.
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_arc(cr, w - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, w - r, h - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, h - r, r, M_PI / 2, M_PI);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, bg->red(), bg->green(), bg->blue(), bg->alpha());
    cairo_fill(cr);
    if (nub_) {
        // A small tab under the face: the notification's pull handle.
        cairo_set_source_rgba(cr, bg->red(), bg->green(), bg->blue(), bg->alpha() * 0.6);
        // Centred, 32 wide: on a face 200 wide it spans 84 to 116.
        cairo_rectangle(cr, w / 2 - 16, h - kNubHeight, 32, kNubHeight / 2);
        cairo_fill(cr);
    }
}

PLATFORM_RUNTIME_REGISTER(TTKBarcodeView) { c.method<&TTKBarcodeView::drawRect>("drawRect:"); }

void TTKBarcodeView::drawRect(CGRect) {
    CGContextRef context = UIGraphicsGetCurrentContext();
    // An empty message would make zero bars and a division by zero below.
    if (!context || !context->cr || message.empty()) return;
    const CGRect b = bounds();
    const double quiet = 6, width = b.size.width - 2 * quiet;
    if (!(width > 0)) return;
    // Eight bars per byte, one per bit; dark for a set bit.
    const size_t bits = std::min<size_t>(message.size() * 8, 512);
    const double bar = width / static_cast<double>(bits);
    cairo_t *cr = context->cr;
    cairo_set_source_rgb(cr, 0, 0, 0);
    // The highest bit of a byte comes first. The letter A is 01000001, so its second and eighth
    // bars are dark; alone on a view 112 wide, each bar is 100 / 8 = 12.5 wide.
    for (size_t i = 0; i < bits; ++i)
        if ((static_cast<unsigned char>(message[i / 8]) >> (7 - i % 8)) & 1)
            cairo_rectangle(cr, quiet + bar * static_cast<double>(i), quiet, bar, b.size.height - 2 * quiet);
    cairo_fill(cr);
}

// ---- the transit table ----

PLATFORM_RUNTIME_REGISTER(TTKTransitDetailTableViewController) {
    c.method<&TTKTransitDetailTableViewController::initForNotificationCenterStyle>("initForNotificationCenterStyle:");
    c.method<&TTKTransitDetailTableViewController::didMoveToParentViewController>("didMoveToParentViewController:");
    c.method<&TTKTransitDetailTableViewController::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&TTKTransitDetailTableViewController::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
}

Id TTKTransitDetailTableViewController::initForNotificationCenterStyle(bool style) {
    Id self = sendSuper<Id>(UIViewController::runtimeClass(), this, "init"_sel);
    notificationCenterStyle_ = style;
    return self;
}

void TTKTransitDetailTableViewController::setPassDescription(const std::shared_ptr<TTKPassDescription> &d) {
    description_ = d;
    // Before the table exists there is nothing to reload; tableView loads the rows when it makes
    // it.
    if (table_) table_->reloadData();
}

// Empty texts are left out, while the en route row is there whenever a description is. That gives
// one to three rows, or none without a description.
std::vector<std::string> TTKTransitDetailTableViewController::rows() const {
    std::vector<std::string> out;
    if (!description_) return out;
    if (!description_->localizedDescription().empty()) out.push_back(description_->localizedDescription());
    if (!description_->logoText().empty()) out.push_back(description_->logoText());
    out.push_back(description_->isEnroute() ? "En route" : "Not en route");
    return out;
}

std::shared_ptr<UITableView> TTKTransitDetailTableViewController::tableView() {
    if (!table_) {
        table_ = make<UITableView>(UITableView::runtimeClass(), "initWithFrame:"_sel, CGRect{});
        table_->setRowHeight(kRowHeight);
        table_->setAccessibilityIdentifier("transit-details");
        // The data source is set before the reload, which asks it for the rows. shared_from_this
        // needs the controller to be held by a shared pointer already.
        table_->setDataSource(shared_from_this());
        table_->reloadData();
    }
    return table_;
}

int64_t TTKTransitDetailTableViewController::tableViewNumberOfRowsInSection(const Id &, int64_t) {
    // Counted from the same rows() the cells are filled from, so the two agree as long as the
    // description stays the same.
    return static_cast<int64_t>(rows().size());
}

Id TTKTransitDetailTableViewController::tableViewCellForRowAtIndexPath(const Id &, const Id &indexPath) {
    auto path = runtime::cast<QFIndexPath>(indexPath);
    const auto all = rows();
    auto cell = make<UITableViewCell>(UITableViewCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel,
                                      int64_t{0}, std::string("TransitDetail"));
    // A missing path or a row out of range gives a blank cell; the section is not looked at.
    if (path && path->row() >= 0 && path->row() < static_cast<int64_t>(all.size()))
        cell->textLabel()->setText(all[static_cast<size_t>(path->row())]);
    return cell;
}

// ---- continuity and assertions ----

TTKContinuityCoordinator &TTKContinuityCoordinator::sharedContinuityCoordinator() {
    // Made on first use and not deleted, so the reference stays good until the process ends.
    static auto *c = new TTKContinuityCoordinator();
    return *c;
}

std::optional<Value> TTKContinuityCoordinator::userActivityForPassWithUniqueID(const std::string &uniqueID) const {
    // Without an ID there is no pass to name, so no activity is made.
    if (uniqueID.empty()) return std::nullopt;
    return Value(Value::Dictionary{{"activityType", kTTKPassActivityType},
                                   {"userInfo", Value::Dictionary{{"uniqueID", uniqueID}}}});
}

TTKTransientPassAssertion::TTKTransientPassAssertion(std::string uniqueID) : uniqueID_(std::move(uniqueID)) {
    ++heldAssertions();
}

TTKTransientPassAssertion::~TTKTransientPassAssertion() { invalidate(); }

void TTKTransientPassAssertion::invalidate() {
    // The exchange lets just the first call lower the count, so an explicit invalidate followed by
    // the destructor counts once: of two held, one invalidated and then destroyed leaves 1.
    if (valid_.exchange(false)) --heldAssertions();
}

int64_t TTKTransientPassAssertion::heldCount() { return heldAssertions(); }

}  // namespace platform::passes
