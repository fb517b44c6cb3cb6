#include "tests/ui_sample/sample_app.h"

namespace sample {

using namespace platform::runtime::literals;
using platform::runtime::send;

PLATFORM_RUNTIME_REGISTER(SamplePlaceCell) {
    c.method<&SamplePlaceCell::initWithReuseIdentifier>("initWithReuseIdentifier:");
    c.method<&SamplePlaceCell::layoutSubviews>("layoutSubviews");
    c.ivar<&SamplePlaceCell::name_>("_nameLabel");
    c.ivar<&SamplePlaceCell::detail_>("_detailLabel");
}

Id SamplePlaceCell::initWithReuseIdentifier(const std::string &identifier) {
    Id self = platform::runtime::sendSuper<Id(std::string)>(KUICTableViewCell::runtimeClass(), this,
                                                              "initWithReuseIdentifier:"_sel, identifier);
    name_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    name_->setFont(UIFont::systemFontOfSizeWeight(16, UIFontWeightSemibold));
    name_->setTextColor(UIColor::whiteColor());
    detail_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    detail_->setFont(UIFont::preferredFontForTextStyle(UIFontTextStyleFootnote));
    detail_->setTextColor(UIColor::lightGrayColor());
    contentView()->addSubview(name_);
    contentView()->addSubview(detail_);
    setBackgroundColor(UIColor::colorWithWhiteAlpha(0.12f, 1));
    layer()->setCornerRadius(8);
    return self;
}

void SamplePlaceCell::layoutSubviews() {
    platform::runtime::sendSuper<void()>(KUICTableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
    CGRect b = bounds();
    CGSize n = name_->sizeThatFits(CGSizeZero), d = detail_->sizeThatFits(CGSizeZero);
    bool rtl = _shouldReverseLayoutDirection();
    CGFloat w = b.size.width - 16;
    n.width = std::min(n.width, w);
    d.width = std::min(d.width, w);
    send<void(CGRect)>(name_, "setFrame:"_sel, CGRectMake(rtl ? b.size.width - 8 - n.width : 8, 6, n.width, n.height));
    send<void(CGRect)>(detail_, "setFrame:"_sel,
                       CGRectMake(rtl ? b.size.width - 8 - d.width : 8, 8 + n.height, d.width, d.height));
}

PLATFORM_RUNTIME_REGISTER(SampleListController) {
    c.method<&SampleListController::init>("init");
    c.method<&SampleListController::loadView>("loadView");
    c.method<&SampleListController::viewDidAppear>("viewDidAppear:");
    c.method<&SampleListController::viewWillDisappear>("viewWillDisappear:");
    c.method<&SampleListController::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&SampleListController::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.method<&SampleListController::tableViewHeightForRowAtIndexPath>("tableView:heightForRowAtIndexPath:");
    c.method<&SampleListController::tableViewDidSelectRowAtIndexPath>("tableView:didSelectRowAtIndexPath:");
    c.method<&SampleListController::canProvideActionController>("canProvideActionController");
    c.method<&SampleListController::actionController>("actionController");
    c.method<&SampleListController::addPlace>("addPlace");
    c.ivar<&SampleListController::table_>("_tableView");
}

Id SampleListController::init() {
    Id self = platform::runtime::sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    places_ = {"Home", "Harbour", "Lighthouse", "Market", "Observatory", "Station"};
    setTitle("Places");
    return self;
}

void SampleListController::loadView() {
    auto self = selfOf(this);
    table_ = make<KUICTableView>(KUICTableView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    table_->setBackgroundColor(UIColor::blackColor());
    table_->setDelegate(self);
    table_->setDataSource(self);
    table_->setAccessibilityIdentifier("places");
    setView(table_);
}

void SampleListController::viewDidAppear(bool) { table_->becomeFirstResponder(); }
void SampleListController::viewWillDisappear(bool) { table_->resignFirstResponder(); }

int64_t SampleListController::tableViewNumberOfRowsInSection(const Id &, int64_t) const {
    return static_cast<int64_t>(places_.size());
}

namespace {
Class *cellClass = nullptr;
}

void SampleListController::setCellClass(Class *cls) { cellClass = cls; }

Id SampleListController::tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath) {
    auto t = platform::runtime::cast<KUICTableView>(table);
    auto path = platform::runtime::cast<QFIndexPath>(indexPath);
    auto cell = platform::runtime::cast<SamplePlaceCell>(t->dequeueReusableCellWithIdentifier("place"));
    if (!cell)
        cell = make<SamplePlaceCell>(cellClass ? cellClass : SamplePlaceCell::runtimeClass(), "initWithReuseIdentifier:"_sel,
                                     std::string("place"));
    const std::string &place = places_[static_cast<size_t>(path->row())];
    cell->nameLabel()->setText(place);
    cell->detailLabel()->setText(std::to_string(path->row() + 1) + " of " + std::to_string(places_.size()));
    return cell;
}

CGFloat SampleListController::tableViewHeightForRowAtIndexPath(const Id &, const Id &) const { return 50; }

void SampleListController::tableViewDidSelectRowAtIndexPath(const Id &, const Id &indexPath) {
    auto path = platform::runtime::cast<QFIndexPath>(indexPath);
    auto detail = make<SampleDetailController>(SampleDetailController::runtimeClass(), "initWithPlace:"_sel,
                                               places_[static_cast<size_t>(path->row())]);
    auto nav = platform::runtime::cast<UINavigationController>(navigationController());
    nav->pushViewControllerAnimated(detail, true);
}

Id SampleListController::actionController() {
    auto item = KUICActionItem::actionItemWithImageTitleTargetAction(nullptr, "Add Place", selfOf(this), "addPlace");
    return make<KUICActionController>(KUICActionController::runtimeClass(), "initWithActionItems:"_sel, arrayOf({item}));
}

void SampleListController::addPlace() {
    places_.push_back("Place " + std::to_string(places_.size() + 1));
    table_->reloadData();
}

PLATFORM_RUNTIME_REGISTER(SampleDetailController) {
    c.method<&SampleDetailController::initWithPlace>("initWithPlace:");
    c.method<&SampleDetailController::viewDidLoad>("viewDidLoad");
    c.method<&SampleDetailController::viewWillLayoutSubviews>("viewWillLayoutSubviews");
    c.method<&SampleDetailController::toggled>("toggled:");
    c.method<&SampleDetailController::done>("done:");
}

Id SampleDetailController::initWithPlace(const std::string &place) {
    Id self = send<Id>(this, "init"_sel);
    place_ = place;
    setTitle(place);
    return self;
}

void SampleDetailController::viewDidLoad() {
    auto self = selfOf(this);
    auto v = view();
    v->setBackgroundColor(UIColor::blackColor());
    title_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    title_->setText(place_);
    title_->setFont(UIFont::preferredFontForTextStyle(UIFontTextStyleHeadline));
    title_->setTextColor(UIColor::whiteColor());
    title_->setTextAlignment(QFTextAlignmentCenter);
    status_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    status_->setText("Alerts off");
    status_->setFont(UIFont::systemFontOfSize(14));
    status_->setTextColor(UIColor::lightGrayColor());
    switch_ = make<UISwitch>(UISwitch::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    switch_->setAccessibilityLabel("Alerts");
    switch_->addTargetActionForControlEvents(self, "toggled:", UIControlEventValueChanged);
    done_ = UIButton::buttonWithType(UIButtonTypeSystem);
    done_->setTitleForState("Done", UIControlStateNormal);
    done_->setBackgroundColor(UIColor::colorWithWhiteAlpha(0.2f, 1));
    done_->layer()->setCornerRadius(10);
    done_->addTargetActionForControlEvents(self, "done:", UIControlEventTouchUpInside);
    for (auto sub : std::vector<std::shared_ptr<UIView>>{title_, status_, switch_, done_}) v->addSubview(sub);
}

void SampleDetailController::viewWillLayoutSubviews() {
    CGRect b = view()->bounds();
    CGFloat w = b.size.width;
    title_->setFrame(CGRectMake(8, 24, w - 16, title_->sizeThatFits(CGSizeZero).height));
    status_->setFrame(CGRectMake(8, 64, w - 66, 26));
    switch_->setFrame(CGRectMake(w - 50, 64, 42, 26));
    done_->setFrame(CGRectMake(16, b.size.height - 48, w - 32, 36));
}

void SampleDetailController::toggled(const Id &) { status_->setText(switch_->isOn() ? "Alerts on" : "Alerts off"); }

void SampleDetailController::done(const Id &) {
    if (auto nav = platform::runtime::cast<UINavigationController>(navigationController())) nav->popViewControllerAnimated(true);
}

PLATFORM_RUNTIME_REGISTER(SampleAppDelegate) {
    c.method<&SampleAppDelegate::init>("init");
    c.method<&SampleAppDelegate::applicationDidFinishLaunchingWithOptions>("application:didFinishLaunchingWithOptions:");
    c.method<&SampleAppDelegate::applicationRunTestOptions>("application:runTest:options:");
    c.property<&SampleAppDelegate::window>("window");
    c.ivar<&SampleAppDelegate::window_>("_window");
}

bool SampleAppDelegate::applicationDidFinishLaunchingWithOptions(const Id &, const Id &) {
    window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window_->setBackgroundColor(UIColor::blackColor());
    auto list = make<SampleListController>(SampleListController::runtimeClass(), "init"_sel);
    nav_ = make<KUICNavigationController>(KUICNavigationController::runtimeClass(), "initWithRootViewController:"_sel,
                                          std::shared_ptr<UIViewController>(list));
    window_->setRootViewController(nav_);
    window_->makeKeyAndVisible();
    return true;
}

bool SampleAppDelegate::applicationRunTestOptions(const Id &application, const std::string &name, const Id &) {
    auto app = platform::runtime::cast<UIApplication>(application);
    if (name != "OpenHarbour") return false;
    app->startedTest(name);
    // Taps the second place, then comes back, each once the screen has settled.
    std::weak_ptr<SampleAppDelegate> weak = selfOf(this);
    platform::dispatch::Queue::main()->after(std::chrono::milliseconds(500), [weak, app, name] {
        if (!weak.lock()) return;
        input::tapText("Harbour");
        platform::dispatch::Queue::main()->after(std::chrono::seconds(1), [app, name] {
            input::tapText("Done");
            platform::dispatch::Queue::main()->after(std::chrono::seconds(1), [app, name] { app->finishedTest(name); });
        });
    });
    return true;
}

void registerSampleApp() {
    SamplePlaceCell::runtimeClass();
    SampleListController::runtimeClass();
    SampleDetailController::runtimeClass();
    SampleAppDelegate::runtimeClass();
}

}  // namespace sample
