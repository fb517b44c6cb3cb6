/*
 * Turns a bulletin into a laid-out notification-centre cell and reports what came out. The host
 * asks its registered factories in order. The first one whose sections hold the bulletin's section
 * decides, and if it gives no cell the host builds its own from the standard body view. Either way
 * the cell ends up at screen width, with its height measured before its frame is set. The cell
 * paints the header and body bands itself, while the app name and body are subviews placed over
 * them. The control function at the end runs this path for a request and describes the cell in its
 * reply.
 */
#include "platform/shell/notification_center.h"

#include <algorithm>

#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/log/log.h"

namespace platform::shell {

using runtime::send;
using runtime::sendSuper;
using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {

// The handle is made on the first call and never deleted, so logging still works while the
// process's statics are being torn down.
const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.shell", "notification-center");
    return *h;
}

// The frame starts empty because the owning view sets it in layoutSubviews. Zero lines means no
// line limit, so long text wraps; a one-line label must set that itself.
std::shared_ptr<UILabel> label(CGFloat size) {
    auto l = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    l->setFont(UIFont::systemFontOfSize(size));
    l->setNumberOfLines(0);
    return l;
}

CGFloat screenWidth() { return UIScreen::mainScreen()->bounds().size.width; }

}  // namespace

// ---- the standard body ----

PLATFORM_RUNTIME_REGISTER(WUISNotificationCenterCellContentView) {
    // The cell and the host measure views by sending "sizeThatFits:", so these selector names must
    // stay in step with the ones sent.
    c.method<&WUISNotificationCenterCellContentView::initWithFrame>("initWithFrame:");
    c.method<&WUISNotificationCenterCellContentView::sizeThatFits>("sizeThatFits:");
    c.method<&WUISNotificationCenterCellContentView::layoutSubviews>("layoutSubviews");
}

// The superclass initialiser runs first, then both labels are made. The setters and getters below
// use the labels without a null check, so they may be called only after this.
Id WUISNotificationCenterCellContentView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    title_ = label(15);
    body_ = label(14);
    title_->setTextColor(UIColor::whiteColor());
    body_->setTextColor(UIColor::whiteColor());
    addSubview(title_);
    addSubview(body_);
    return self;
}

void WUISNotificationCenterCellContentView::setTitle(const std::string &t) {
    title_->setText(t);
    setNeedsLayout();
}
void WUISNotificationCenterCellContentView::setBody(const std::string &b) {
    body_->setText(b);
    setNeedsLayout();
}
// One colour serves both labels, which is why bodyColor() can read it back from the body label
// alone.
void WUISNotificationCenterCellContentView::setBodyColor(const std::shared_ptr<UIColor> &c) {
    title_->setTextColor(c);
    body_->setTextColor(c);
}
std::string WUISNotificationCenterCellContentView::title() const { return title_->text(); }
std::string WUISNotificationCenterCellContentView::body() const { return body_->text(); }
std::shared_ptr<UIColor> WUISNotificationCenterCellContentView::bodyColor() const { return body_->textColor(); }

// Adds the heights of the non-empty labels between a top and a bottom margin. A title 18 high and
// a body 34 high give 52 plus twice kMargin; with both empty only the margins remain. The offered
// height is ignored and the width is returned unchanged.
CGSize WUISNotificationCenterCellContentView::sizeThatFits(CGSize size) const {
    const CGFloat w = std::max<CGFloat>(0, size.width - 2 * kMargin);
    CGFloat h = kMargin;
    if (!title_->text().empty()) h += title_->sizeThatFits({w, 0}).height;
    if (!body_->text().empty()) h += body_->sizeThatFits({w, 0}).height;
    return {size.width, h + kMargin};
}

// Repeats the arithmetic of sizeThatFits: same text width, same order, same skipping of empty
// labels. Change both together, or the text will no longer fit the measured height. An empty title
// gets height zero, so the body moves up to the top margin.
void WUISNotificationCenterCellContentView::layoutSubviews() {
    sendSuper<void>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    const CGFloat w = std::max<CGFloat>(0, bounds().size.width - 2 * kMargin);
    CGFloat y = kMargin;
    const CGSize t = title_->text().empty() ? CGSize{} : title_->sizeThatFits({w, 0});
    title_->setFrame({{kMargin, y}, {w, t.height}});
    y += t.height;
    const CGSize b = body_->text().empty() ? CGSize{} : body_->sizeThatFits({w, 0});
    body_->setFrame({{kMargin, y}, {w, b.height}});
}

// ---- the cell ----

PLATFORM_RUNTIME_REGISTER(WUISNotificationCenterCell) {
    c.method<&WUISNotificationCenterCell::initWithStyleReuseIdentifier>("initWithStyle:reuseIdentifier:");
    c.method<&WUISNotificationCenterCell::sizeThatFits>("sizeThatFits:");
    c.method<&WUISNotificationCenterCell::layoutSubviews>("layoutSubviews");
    c.method<&WUISNotificationCenterCell::drawRect>("drawRect:");
    c.property<&WUISNotificationCenterCell::headerBackgroundColor, &WUISNotificationCenterCell::setHeaderBackgroundColor>(
        "headerBackgroundColor");
    c.property<&WUISNotificationCenterCell::appNameTextColor, &WUISNotificationCenterCell::setAppNameTextColor>(
        "appNameTextColor");
    c.property<&WUISNotificationCenterCell::bodyBackgroundColor, &WUISNotificationCenterCell::setBodyBackgroundColor>(
        "bodyBackgroundColor");
}

// Initialises through the superclass's "initWithFrame:" with an empty frame, since the real one
// comes only when the cell is shown.
Id WUISNotificationCenterCell::initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, CGRect{});
    style_ = style;
    reuseIdentifier_ = reuseIdentifier;
    appName_ = label(13);
    // The header has a fixed height, so the name must not wrap.
    appName_->setNumberOfLines(1);
    addSubview(appName_);
    return self;
}

// The colour is used only in drawRect, so a change needs a redraw, not a new layout.
void WUISNotificationCenterCell::setHeaderBackgroundColor(const std::shared_ptr<UIColor> &c) {
    header_ = c;
    setNeedsDisplay();
}
// The label draws the name, so the colour goes straight to it and the cell itself needs no redraw.
void WUISNotificationCenterCell::setAppNameTextColor(const std::shared_ptr<UIColor> &c) {
    appNameColor_ = c;
    appName_->setTextColor(c);
}
void WUISNotificationCenterCell::setBodyBackgroundColor(const std::shared_ptr<UIColor> &c) {
    body_ = c;
    setNeedsDisplay();
}
std::string WUISNotificationCenterCell::appName() const { return appName_->text(); }
void WUISNotificationCenterCell::setAppName(const std::string &name) { appName_->setText(name); }

void WUISNotificationCenterCell::setBodyView(const std::shared_ptr<UIView> &view) {
    // Setting the same view again leaves the hierarchy untouched. A null view just takes the old
    // body away.
    if (view == bodyView_) return;
    if (bodyView_) bodyView_->removeFromSuperview();
    bodyView_ = view;
    if (bodyView_) addSubview(bodyView_);
    setNeedsLayout();
}

// A width of zero or less falls back to the screen's width; the offered height is ignored. A body
// 60 high gives kHeaderHeight + 60, and no body gives the header alone.
CGSize WUISNotificationCenterCell::sizeThatFits(CGSize size) const {
    const CGFloat w = size.width > 0 ? size.width : screenWidth();
    CGFloat h = kHeaderHeight;
    if (bodyView_) h += send<CGSize(CGSize)>(bodyView_, "sizeThatFits:"_sel, CGSize{w, 0}).height;
    return {w, h};
}

void WUISNotificationCenterCell::layoutSubviews() {
    sendSuper<void>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    const CGFloat w = bounds().size.width;
    // The icon is a square 6 less than the header's height. Without one, the name runs from 6 to w
    // - 6: in a cell 200 wide, from 6 to 194. This must agree with the icon's rectangle in
    // drawRect.
    const CGFloat iconSide = icon_ ? kHeaderHeight - 6 : 0;
    appName_->setFrame({{6 + iconSide + (icon_ ? 4 : 0), 0}, {std::max<CGFloat>(0, w - 12 - iconSide), kHeaderHeight}});
    if (bodyView_) {
        bodyView_->setFrame({{0, kHeaderHeight}, {w, std::max<CGFloat>(0, bounds().size.height - kHeaderHeight)}});
        // Lays the body's own subviews out in the same pass, so they match the new frame at once.
        bodyView_->layoutIfNeeded();
    }
}

// Repaints the whole cell whatever rectangle is asked for, and does nothing without a drawing
// context.
void WUISNotificationCenterCell::drawRect(CGRect) {
    CGContextRef context = UIGraphicsGetCurrentContext();
    if (!context || !context->cr) return;
    const CGRect b = bounds();
    cairo_t *cr = context->cr;
    auto fill = [&](const std::shared_ptr<UIColor> &c, double y, double h) {
        // An unset colour leaves its band unpainted. The height test also drops the body band when
        // the cell is no taller than its header.
        if (!c || !(h > 0)) return;
        cairo_set_source_rgba(cr, c->red(), c->green(), c->blue(), c->alpha());
        cairo_rectangle(cr, 0, y, b.size.width, h);
        cairo_fill(cr);
    };
    fill(header_, 0, kHeaderHeight);
    fill(body_, kHeaderHeight, b.size.height - kHeaderHeight);
    // Drawn after the header fill, which would otherwise cover it. Starting at y = 3 with a side
    // of kHeaderHeight - 6 leaves 3 above and below.
    if (icon_) icon_->drawInRect({{6, 3}, {kHeaderHeight - 6, kHeaderHeight - 6}});
}

// ---- factories and the host ----

CGFloat WUISNotificationCenterCellFactory::heightForCellDisplayingBulletin(const bulletin::BBBulletinRequest &bulletin) {
    // Measures a cell made just for this, not the one on show. No cell means height 0.
    auto cell = newCellForBulletin(bulletin);
    if (!cell) return 0;
    return send<CGSize(CGSize)>(cell, "sizeThatFits:"_sel, CGSize{screenWidth(), 0}).height;
}

WUISNotificationCenterHost &WUISNotificationCenterHost::sharedHost() {
    // Never destroyed: plug-in factories may outlive the process's statics.
    static auto *host = new WUISNotificationCenterHost();
    return *host;
}

std::vector<std::string> WUISNotificationCenterHost::loadPluginsFromFolder(const std::string &folder) {
    std::vector<std::string> loaded;
    for (const auto &b : bundle::loadBundlesInDeviceFolder(folder, logger())) {
        runtime::Class *cls = b->principalClass();
        // A plain instance: the factory needs no initialiser of its own.
        Id made = cls ? cls->createInstance() : nullptr;
        // A bundle without a principal class leaves a null object, and the cast of null is null,
        // so it is logged and skipped like a class of the wrong kind.
        auto factory = std::dynamic_pointer_cast<WUISNotificationCenterCellFactory>(made);
        if (!factory) {
            logger().error("The principal class of %@ is no notification-centre cell factory", b->bundlePath());
            continue;
        }
        addFactory(factory);
        loaded.push_back(b->bundleIdentifier());
        logger().notice("Loaded the notification-centre plug-in %@", b->bundleIdentifier());
    }
    return loaded;
}

void WUISNotificationCenterHost::addFactory(const std::shared_ptr<WUISNotificationCenterCellFactory> &factory) {
    // Order matters: when two factories support the same section, the one added first is asked.
    if (factory) factories_.push_back(factory);
}

void WUISNotificationCenterHost::_reset() { factories_.clear(); }

WUISNotificationCenterHost::Shown WUISNotificationCenterHost::cellForBulletin(const bulletin::BBBulletinRequest &bulletin,
                                                                             const std::string &appName,
                                                                             const std::shared_ptr<UIImage> &icon) {
    Shown shown;
    for (const auto &f : factories_) {
        const auto sections = f->supportedSectionIDs();
        if (std::find(sections.begin(), sections.end(), bulletin.sectionID()) == sections.end()) continue;
        // Refusing the bulletin, or returning no cell, ends the search. Later factories for the
        // same section are not tried, and the host's own cell is used.
        if (!f->willProvideCellForBulletin(bulletin)) break;
        shown.cell = f->newCellForBulletin(bulletin);
        if (!shown.cell) break;
        f->configureCellWithBulletinAppNameIcon(shown.cell, bulletin, appName, icon);
        shown.height = f->heightForCellDisplayingBulletin(bulletin);
        // The class name is recorded only for a cell that a factory made, which tells it apart
        // from the host's own.
        if (auto *o = dynamic_cast<runtime::QFObject *>(f.get())) shown.factory = o->objectClass()->name();
        break;
    }
    if (!shown.cell) {
        // The host's own cell: black header, white name, the standard body.
        shown.cell = make<WUISNotificationCenterCell>(WUISNotificationCenterCell::runtimeClass(),
                                                      "initWithStyle:reuseIdentifier:"_sel, int64_t{0},
                                                      std::string("com.ovrin.shell.notification"));
        shown.cell->setHeaderBackgroundColor(UIColor::blackColor());
        shown.cell->setAppNameTextColor(UIColor::whiteColor());
        shown.cell->setAppName(appName);
        shown.cell->setIcon(icon);
        auto body = make<WUISNotificationCenterCellContentView>(WUISNotificationCenterCellContentView::runtimeClass(),
                                                                "initWithFrame:"_sel, CGRect{});
        // A bulletin's subtitle takes the heading line when there is one; otherwise its title
        // does.
        body->setTitle(bulletin.subtitle().value_or(bulletin.title()));
        body->setBody(bulletin.message());
        shown.cell->setBodyView(body);
        shown.height = send<CGSize(CGSize)>(shown.cell, "sizeThatFits:"_sel, CGSize{screenWidth(), 0}).height;
    }
    // The height must be known by now. Laying out at once lets the caller read or draw the cell as
    // soon as it is returned.
    shown.cell->setFrame({{0, 0}, {screenWidth(), shown.height}});
    shown.cell->layoutIfNeeded();
    return shown;
}

// Calls done once on every path, before returning. Failures carry "result" false and an "error"
// text.
void performNotificationCenterControl(const Value &request, const std::function<void(Value reply)> &done) {
    Value reply = Value::dictionary();
    const Value *verb = request.get("verb");
    if (!verb || verb->stringValue() != "show") {
        reply.set("result", false);
        reply.set("error", "unknown notification-centre verb");
        return done(reply);
    }
    const Value *entry = request.get("bulletin");
    Error error;
    // A missing bulletin and one that fails to decode both end in the same error reply.
    auto bulletin = entry ? bulletin::BBBulletinRequest::decode(*entry, &error) : std::nullopt;
    if (!bulletin) {
        reply.set("result", false);
        reply.set("error", "no bulletin dictionary: " + error.description());
        return done(reply);
    }
    const Value *appName = request.get("appName");
    // A missing or non-text app name is replaced by the section identifier. No icon is passed, so
    // the name starts at the left inset in the host's own cell.
    auto shown = WUISNotificationCenterHost::sharedHost().cellForBulletin(
        *bulletin, appName && appName->asString() ? *appName->asString() : bulletin->sectionID(), nullptr);
    // A colour that was never set is reported as "-".
    auto hex = [](const std::shared_ptr<UIColor> &c) { return c ? c->hexString() : std::string("-"); };
    reply.set("result", true);
    reply.set("factory", shown.factory);
    reply.set("reuseIdentifier", shown.cell->reuseIdentifier());
    reply.set("height", static_cast<double>(shown.height));
    reply.set("appName", shown.cell->appName());
    reply.set("headerBackgroundColor", hex(shown.cell->headerBackgroundColor()));
    reply.set("bodyBackgroundColor", hex(shown.cell->bodyBackgroundColor()));
    reply.set("appNameTextColor", hex(shown.cell->appNameTextColor()));
    reply.set("body", shown.cell->bodyView() ? std::string(shown.cell->bodyView()->objectClass()->name()) : std::string());
    done(reply);
}

}  // namespace platform::shell
