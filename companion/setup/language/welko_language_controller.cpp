/*
 * Lists the languages to pick from, and provides the screens that confirm and announce a language
 * change. buildTable fills the ordered codes and their names, which the table callbacks read; a
 * tapped row goes to selectLanguage, which sets the platform locale and then tells the delegate.
 * The confirmation buttons reach KWLanguageChangeController, which dismisses the screen and, on
 * acceptance, calls the setup flow. The setting-language screen calls the flow once it has been
 * presented. Methods are registered under selector names because the runtime and the buttons find
 * them that way.
 */
#include "companion/setup/language/welko_language_controller.h"

#include <cmath>
#include <set>

#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/app/setup_log.h"
#include "companion/setup/app/setup_utilities.h"
#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/language/kw_language_utility.h"
#include "companion/setup/language/welko_location_controller.h"
#include "platform/dispatch/queue.h"
#include "platform/locale/international.h"
#include "platform/locale/locale_preferences.h"
#include "platform/prefs/prefs.h"
#include "platform/setuplink/setup_link_functions.h"
#include "platform/setupsupport/setup_support.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using runtime::respondsToSelector;
using runtime::send;

namespace {

// For the log: "en" and "fr" give "(en, fr)", an empty list gives "()".
std::string join(const std::vector<std::string> &list) {
    std::string out = "(";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i];
    return out + ")";
}

// A parenthesised part in fullwidth brackets goes to a line of its own.
std::string breakBeforeFullwidthParenthesis(const std::string &name) {
    // Three bytes in UTF-8. Comparing at byte positions is fine, since the lead byte EF cannot
    // occur inside another character, so a match starts on a character boundary. "中文（台灣）" becomes
    // "中文", a line break, then "（台灣）".
    static const std::string paren = "\xEF\xBC\x88";  // U+FF08
    std::string out;
    for (size_t i = 0; i < name.size();) {
        if (name.compare(i, paren.size(), paren) == 0) {
            out += "\n" + paren;
            i += paren.size();
        } else {
            out += name[i++];
        }
    }
    return out;
}

// The look of a language's row: its font and white text on clear.
void styleLanguageCell(const std::shared_ptr<UITableViewCell> &cell, const std::string &code) {
    if (!cell) return;
    // KWFontForLanguage may give no font for a code; the system font of the same size then stands
    // in.
    auto font = KWFontForLanguage(code, KWVariant(16.5f, 15));
    cell->textLabel()->setFont(font ? font : UIFont::systemFontOfSize(KWVariant(16.5f, 15)));
    cell->textLabel()->setTextColor(UIColor::whiteColor());
    // Zero means no line limit, which the names broken in two by breakBeforeFullwidthParenthesis
    // need.
    cell->textLabel()->setNumberOfLines(0);
    cell->setBackgroundColor(UIColor::clearColor());
    cell->contentView()->setBackgroundColor(UIColor::clearColor());
}

std::string localized(const std::string &key, const std::string &language) {
    return setupsupport::KWLocalizedStringFromTableInBundleForLanguage(key, "Localizable", mainBundlePath(), language);
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(KWLanguageTableViewCell) { c.method<&KWLanguageTableViewCell::layoutSubviews>("layoutSubviews"); }

void KWLanguageTableViewCell::layoutSubviews() {
    // The superclass goes first, because its own layout would otherwise overwrite the label frame
    // set below.
    runtime::sendSuper<void()>(KUICTableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
    auto label = textLabel();
    label->setLineBreakMode(QFLineBreakByWordWrapping);
    const CGFloat p = KWVariant(13, 10), w = bounds().size.width - 2 * p;
    // The label is centred in the height less 5 points, so it sits slightly above the true middle.
    // With a padding of 13, a cell of 156 by 51.5 and text 20 high, the width is 156 - 26 = 130
    // and the top is floor((51.5 - 5 - 20) * 0.5) = 13.
    const CGFloat t = label->sizeThatFits(CGSizeMake(w, 0)).height;
    label->setFrame(CGRectMake(p, std::floor((bounds().size.height - 5 - t) * 0.5f), w, t));
}

PLATFORM_RUNTIME_REGISTER(WelkoLanguageController) {
    c.conformsTo("WelkoController");
    c.method<&WelkoLanguageController::init>("init");
    c.method<&WelkoLanguageController::initInFakeMode>("initInFakeMode:");
    c.method<&WelkoLanguageController::configureTableView>("configureTableView:");
    c.method<&WelkoLanguageController::buildTable>("buildTable");
    c.method<&WelkoLanguageController::startOver>("startOver");
    c.method<&WelkoLanguageController::reset>("reset");
    // The same selector name on the class side leads to resetClass, which removes a stored
    // preference; the instance "reset" above clears the lists in memory.
    c.classMethod<&WelkoLanguageController::resetClass>("reset");
    c.method<&WelkoLanguageController::switchToRealMode>("switchToRealMode");
    c.method<&WelkoLanguageController::selectLanguage>("selectLanguage:");
    c.method<&WelkoLanguageController::crownPressed>("crownPressed");
    c.method<&WelkoLanguageController::countryScanComplete>("countryScanComplete");
    c.method<&WelkoLanguageController::setDelegate>("setDelegate:");
    c.method<&WelkoLanguageController::selectedLanguage>("selectedLanguage");
    c.method<&WelkoLanguageController::setSelectedLanguage>("setSelectedLanguage:");
    c.classMethod<&WelkoLanguageController::controllerNeedsToRun>("controllerNeedsToRun");
    c.method<&WelkoLanguageController::controllerAllowsNavigatingBack>("controllerAllowsNavigatingBack");
    c.method<&WelkoLanguageController::numberOfSectionsInTableView>("numberOfSectionsInTableView:");
    c.method<&WelkoLanguageController::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&WelkoLanguageController::tableViewHeightForRowAtIndexPath>("tableView:heightForRowAtIndexPath:");
    c.method<&WelkoLanguageController::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.method<&WelkoLanguageController::tableViewDidSelectRowAtIndexPath>("tableView:didSelectRowAtIndexPath:");
    c.method<&WelkoLanguageController::viewWillAppear>("viewWillAppear:");
    c.method<&WelkoLanguageController::viewDidDisappear>("viewDidDisappear:");
}

Id WelkoLanguageController::init() {
    // The superclass must have run before the list is built. If it has created no table view yet,
    // buildTable skips the reload and the attributes are left unset.
    Id self = runtime::sendSuper<Id()>(WelkoTableViewController::runtimeClass(), this, "init"_sel);
    buildTable();
    _setupTableViewAttributes();
    return self;
}

Id WelkoLanguageController::initInFakeMode(bool fakeMode) {
    // Known before the list is built, which puts the running language first.
    startedInFakeMode_ = fakeMode;
    Id self = init();
    KWSetupLog("Setup Assistant Language: initializing with fake mode = %@", std::string(fakeMode ? "Yes" : "No"));
    return self;
}

void WelkoLanguageController::_setupTableViewAttributes() {
    if (tableView_) configureTableView(tableView_);
}

void WelkoLanguageController::configureTableView(const Id &table) {
    auto t = runtime::cast<UITableView>(table);
    if (!t) return;
    t->setShowsHorizontalScrollIndicator(false);
    t->setSeparatorStyle(0);
    // The dequeue in tableViewCellForRowAtIndexPath relies on this registration; a table without
    // it cannot supply cells for kLanguageCellID.
    t->registerClassForCellReuseIdentifier(KWLanguageTableViewCell::runtimeClass(), kLanguageCellID);
}

// Empties the contents but leaves builtTable_, startedInFakeMode_ and shouldShowSubmitRadix_ as
// they are, so a following buildTable still counts as a rebuild and keeps the mode. The selected
// language is lost as well.
void WelkoLanguageController::reset() {
    selectedLanguage_.clear();
    languageCodes_.clear();
    languageStrings_.clear();
    cellCache_.clear();
}

void WelkoLanguageController::resetClass() {
    prefs::removeValue(kPairingGuideDomain, kRebootingForLanguageChangeKey);
    prefs::synchronize(kPairingGuideDomain);
}

// Puts the codes in order of likelihood: in fake mode the device's current language, then the
// guessed languages, then the remaining base languages. With base languages en, fr, de and guesses
// that reduce to de and fr, the rows are de, fr, en.
void WelkoLanguageController::buildTable() {
    if (builtTable_) {
        KWSetupLog("Setup Assistant Language: Re-building table");
        reset();
    }
    const auto base = locale::baseSystemLanguages();
    const std::string current = locale::deviceLanguageIdentifier();
    for (const auto &code : base) {
        // A language without a display name is shown by its code.
        std::string name = locale::displayNameForLanguage(code);
        languageStrings_[code] = breakBeforeFullwidthParenthesis(name.empty() ? code : name);
    }
    std::vector<std::string> order;
    std::set<std::string> seen;
    auto add = [&](const std::string &code) {
        // The first insertion decides the place: a language both guessed and in the base list
        // keeps its earlier, guessed position, and empty codes are dropped.
        if (!code.empty() && seen.insert(code).second) order.push_back(code);
    };
    if (startedInFakeMode_ && !current.empty()) add(locale::baseLanguageIdentifier(current));
    const auto guessed = WelkoLocationController::sharedWelkoLocationController()->guessedLanguages();
    // Guesses may not have arrived yet; the base languages alone then follow.
    if (guessed)
        for (const auto &language : *guessed) add(locale::baseLanguageIdentifier(language));
    for (const auto &code : base) add(code);
    if (setuplink::KWIsInternalInstall() && shouldShowSubmitRadix_) {
        languageStrings_[kSubmitRadixLanguage] = kSubmitRadixLanguage;
        // Goes in front of whatever was ranked first, so it is inserted directly instead of
        // through add, which appends.
        order.insert(order.begin(), kSubmitRadixLanguage);
    }
    // Must be in place before reloadData, since the row count and the cells are taken from this
    // list.
    languageCodes_ = std::move(order);
    KWSetupLog("Setup Assistant Language: built table with previous fake mode = %@, candidate current language = %@, "
               "suggested languages = %@",
               std::string(startedInFakeMode_ ? "Yes" : "No"), current, guessed ? join(*guessed) : std::string("(null)"));
    if (tableView_) tableView_->reloadData();
    // Cells made for the former list are dropped; the next viewWillAppear queues new ones.
    cellCache_.clear();
    builtTable_ = true;
}

// A code without an entry gives an empty string, and the lookup adds nothing to the map.
std::string WelkoLanguageController::languageStringForCode(const std::string &code) const {
    auto it = languageStrings_.find(code);
    return it == languageStrings_.end() ? std::string() : it->second;
}

// Combines the picked language with the first guessed country, if there is one. With "fr" and the
// countries CH, FR the region used is CH; with no guess the identifier stays "fr".
void WelkoLanguageController::selectLanguage(const std::string &code) {
    const auto &countries = WelkoLocationController::sharedWelkoLocationController()->guessedCountries();
    const std::string country = countries && !countries->empty() ? countries->front() : std::string();
    selectedLanguage_ = KWLanguageUtility::languageCodeWithRegionFromLanguageCodeAndCountryCode(code, country);
    KWSetupLog("Setting language %@ with language+region: %@", code, selectedLanguage_);
    // The locale is set before the delegate hears of the choice, so whatever it starts next
    // already runs with the new language. The selection is stored by then too and can be read back
    // from the controller passed along.
    KWLanguageUtility::setLocaleAfterLanguageChange(selectedLanguage_);
    if (delegate_ && respondsToSelector(delegate_, "welkoControllerDone:"_sel))
        send<void(Id)>(delegate_, "welkoControllerDone:"_sel, shared_from_this());
}

// On internal installs each press flips the extra row on or off; buildTable reads the flag when it
// next runs. Elsewhere a press has no effect.
void WelkoLanguageController::crownPressed() {
    if (!setuplink::KWIsInternalInstall()) return;
    shouldShowSubmitRadix_ = !shouldShowSubmitRadix_;
    startOver();
}

CGFloat WelkoLanguageController::tableViewHeightForRowAtIndexPath(const Id &, const Id &) { return KWVariant(51.5f, 49); }

Id WelkoLanguageController::tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath) {
    auto t = runtime::cast<UITableView>(table);
    auto path = runtime::cast<QFIndexPath>(indexPath);
    // Checked before indexing, because the table may still ask for a row of a longer, earlier
    // list.
    if (!t || !path || path->row() < 0 || size_t(path->row()) >= languageCodes_.size()) return nullptr;
    const std::string &code = languageCodes_[size_t(path->row())];
    auto cell = runtime::cast<UITableViewCell>(t->dequeueReusableCellWithIdentifierForIndexPath(kLanguageCellID, indexPath));
    // Applied on each dequeue, since a recycled cell still carries the font of the language it
    // showed before.
    styleLanguageCell(cell, code);
    if (cell) cell->textLabel()->setText(languageStringForCode(code));
    return cell;
}

void WelkoLanguageController::tableViewDidSelectRowAtIndexPath(const Id &table, const Id &indexPath) {
    auto t = runtime::cast<UITableView>(table);
    auto path = runtime::cast<QFIndexPath>(indexPath);
    // The highlight is removed even if the row turns out to be out of range and nothing gets
    // selected.
    if (t) t->deselectRowAtIndexPathAnimated(indexPath, true);
    if (path && path->row() >= 0 && size_t(path->row()) < languageCodes_.size()) selectLanguage(languageCodes_[size_t(path->row())]);
}

// Builds a standalone cell with the same look and text as a row, without dequeuing from the table,
// so it can be made before the table asks for anything.
Id WelkoLanguageController::cellForLanguageCode(const std::string &code) {
    auto cell = make<UITableViewCell>(UITableViewCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel, int64_t(0), std::string());
    styleLanguageCell(cell, code);
    cell->textLabel()->setText(languageStringForCode(code));
    cell->textLabel()->setTextColor(UIColor::whiteColor());
    return cell;
}

// Queues one block per language instead of building the cells in one go, so the main queue can
// serve other work in between. Each block owns a copy of its code and thus survives a rebuild of
// languageCodes_.
void WelkoLanguageController::generateLanguageCellCache() {
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    for (const auto &code : languageCodes_) {
        dispatch::Queue::main()->async([weak, code] {
            auto self = runtime::cast<WelkoLanguageController>(weak.lock());
            // The controller may be gone by the time the block runs, or an earlier appearance may
            // already have made this cell.
            if (!self || self->cellCache_.count(code)) return;
            auto cell = runtime::cast<UITableViewCell>(self->cellForLanguageCode(code));
            self->cellCache_[code] = cell;
            if (cell) cell->textLabel()->sizeThatFits(CGSizeMake(1e6f, 1e6f));
        });
    }
}

void WelkoLanguageController::viewWillAppear(bool) {
    generateLanguageCellCache();
    auto nav = runtime::cast<UINavigationController>(navigationController());
    // The strip is as wide as the navigation bar, or as the view when there is no bar.
    const CGFloat width = nav && nav->navigationBar() ? nav->navigationBar()->bounds().size.width : view()->bounds().size.width;
    maskView_ = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, KWImageWithColor(UIColor::blackColor()));
    maskView_->setFrame(CGRectMake(0, 0, width, 28));
    // Laid over the table as a sibling, not a subview, so it stays put while the rows scroll
    // beneath its 28 points.
    if (tableView_ && tableView_->superview()) tableView_->superview()->insertSubviewAboveSubview(maskView_, tableView_);
}

void WelkoLanguageController::viewDidDisappear(bool) {
    // Undoes viewWillAppear, which makes a new strip for the next appearance.
    if (maskView_) maskView_->removeFromSuperview();
    maskView_.reset();
    navigationItem()->setRightBarButtonItem(nullptr);
}

// ---- the confirmation ----

PLATFORM_RUNTIME_REGISTER(KWLanguageChoiceConfirmationViewController) {
    c.method<&KWLanguageChoiceConfirmationViewController::initWithLanguage>("initWithLanguage:");
    c.method<&KWLanguageChoiceConfirmationViewController::viewDidLoad>("viewDidLoad");
    c.method<&KWLanguageChoiceConfirmationViewController::viewWillLayoutSubviews>("viewWillLayoutSubviews");
    // The two buttons name these actions as strings, so the registered names must match those
    // passed to button() exactly.
    c.method<&KWLanguageChoiceConfirmationViewController::accept>("accept:");
    c.method<&KWLanguageChoiceConfirmationViewController::reject>("reject:");
}

Id KWLanguageChoiceConfirmationViewController::initWithLanguage(const std::string &language) {
    Id self = send<Id>(this, "init"_sel);
    language_ = language;
    titleLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    // The question is worded in the language under consideration, not in the current one.
    titleLabel_->setText(localized("SET_LANGUAGE_CONFIRMATION", language));
    auto font = KWFontForLanguage(language, 15);
    titleLabel_->setFont(font ? font : UIFont::systemFontOfSize(16.5f));
    titleLabel_->setTextColor(UIColor::whiteColor());
    titleLabel_->setBackgroundColor(UIColor::clearColor());
    titleLabel_->setTextAlignment(1);
    titleLabel_->setNumberOfLines(0);
    titleLabel_->setLineBreakMode(QFLineBreakByWordWrapping);
    // Shared recipe for both buttons: a missing picture leaves the button without an image but
    // still wired to its action.
    auto button = [&](const char *image, const char *action) {
        auto b = UIButton::buttonWithType(UIButtonTypeCustom);
        auto picture = UIImage::imageNamed(image);
        if (picture) b->setImageForState(picture->imageWithRenderingMode(2), 0);
        b->setTintColor(UIColor::whiteColor());
        b->addTargetActionForControlEvents(shared_from_this(), action, 1 << 6);
        return b;
    };
    acceptButton_ = button("lang-accept", "accept:");
    rejectButton_ = button("lang-reject", "reject:");
    return self;
}

// Adds the views without frames; viewWillLayoutSubviews places them, so they follow later size
// changes.
void KWLanguageChoiceConfirmationViewController::viewDidLoad() {
    view()->setBackgroundColor(UIColor::blackColor());
    view()->addSubview(titleLabel_);
    view()->addSubview(acceptButton_);
    view()->addSubview(rejectButton_);
}

void KWLanguageChoiceConfirmationViewController::viewWillLayoutSubviews() {
    const CGRect f = view()->frame();
    titleLabel_->setFrame(CGRectMake(0, 0, f.size.width, f.size.height - 32));
    // In a frame of 156 by 195 the title takes the upper 163 points and the buttons start at y =
    // 163, at x = 0 and x = 156 - 54 = 102.
    const CGFloat y = f.size.height - 32, right = f.size.width - 54;
    const bool rtl = locale::isRightToLeftLanguage(language_);
    // Reject is on the left and accept on the right, swapped for a right-to-left language. The
    // language asked about decides this, not the one the system runs in.
    rejectButton_->setFrame(CGRectMake(rtl ? right : 0, y, 54, 32));
    acceptButton_->setFrame(CGRectMake(rtl ? 0 : right, y, 54, 32));
}

void KWLanguageChoiceConfirmationViewController::accept(const Id &) {
    // The reference back is weak, because the change controller owns this screen and a strong one
    // would keep both alive. If that controller has gone, the tap does nothing.
    if (auto d = changeDelegate_.lock()) d->acceptLanguageChange();
}

void KWLanguageChoiceConfirmationViewController::reject(const Id &) {
    if (auto d = changeDelegate_.lock()) d->rejectLanguageChange();
}

PLATFORM_RUNTIME_REGISTER(KWLanguageChangeController) {
    c.method<&KWLanguageChangeController::initWithLanguage>("initWithLanguage:");
    c.method<&KWLanguageChangeController::acceptLanguageChange>("acceptLanguageChange");
    c.method<&KWLanguageChangeController::rejectLanguageChange>("rejectLanguageChange");
}

Id KWLanguageChangeController::initWithLanguage(const std::string &language) {
    // The confirmation screen has to exist first, as it becomes the root of the navigation
    // controller initialised next.
    choiceController_ = make<KWLanguageChoiceConfirmationViewController>(KWLanguageChoiceConfirmationViewController::runtimeClass(),
                                                                         "initWithLanguage:"_sel, language);
    Id self = send<Id(std::shared_ptr<UIViewController>)>(this, "initWithRootViewController:"_sel,
                                                          std::static_pointer_cast<UIViewController>(choiceController_));
    choiceController_->setChangeDelegate(std::static_pointer_cast<KWLanguageChangeController>(shared_from_this()));
    return self;
}

void KWLanguageChangeController::acceptLanguageChange() {
    auto presenter = runtime::cast<UIViewController>(presentingViewController());
    if (!presenter) return;
    // The flow is told in the completion, once the dismissal has finished, so it can present its
    // next screen without colliding with this one. Without a presenter there is nothing to dismiss
    // and the flow is not called.
    presenter->dismissViewControllerAnimatedCompletion(true, [] {
        if (auto flow = SetupController::currentSetupController()) flow->_languageControllerAlertDone();
    });
}

// Closes the question and nothing more: the flow gets no call, so the current language stays.
void KWLanguageChangeController::rejectLanguageChange() {
    if (auto presenter = runtime::cast<UIViewController>(presentingViewController()))
        presenter->dismissViewControllerAnimatedCompletion(true, nullptr);
}

// ---- the setting-language screen ----

PLATFORM_RUNTIME_REGISTER(KWSettingLanguageViewController) {
    c.method<&KWSettingLanguageViewController::initWithLanguage>("initWithLanguage:");
    c.method<&KWSettingLanguageViewController::viewDidLoad>("viewDidLoad");
    c.method<&KWSettingLanguageViewController::presentChangingAlertOn>("presentChangingAlertOn:");
}

Id KWSettingLanguageViewController::initWithLanguage(const std::string &language) {
    Id self = send<Id>(this, "init"_sel);
    titleLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    // As in the confirmation, the text is in the language being set.
    titleLabel_->setText(localized("SETTING_LANGUAGE", language));
    auto font = KWFontForLanguage(language, 13);
    titleLabel_->setFont(font ? font : UIFont::systemFontOfSize(11));
    titleLabel_->setTextColor(UIColor::grayColor());
    titleLabel_->setBackgroundColor(UIColor::clearColor());
    titleLabel_->setTextAlignment(1);
    titleLabel_->setNumberOfLines(0);
    titleLabel_->setLineBreakMode(QFLineBreakByWordWrapping);
    return self;
}

void KWSettingLanguageViewController::viewDidLoad() {
    view()->setBackgroundColor(UIColor::blackColor());
    const CGRect b = view()->bounds();
    // Measured at full width and centred vertically: text 31 high in a view of 195 starts at
    // floor(164 * 0.5) = 82. This is worked out once, at load.
    const CGFloat h = titleLabel_->sizeThatFits(CGSizeMake(b.size.width, 0)).height;
    titleLabel_->setFrame(CGRectMake(0, std::floor((b.size.height - h) * 0.5f), b.size.width, h));
    view()->addSubview(titleLabel_);
}

void KWSettingLanguageViewController::presentChangingAlertOn(const Id &navigationController) {
    auto nav = runtime::cast<UIViewController>(navigationController);
    if (!nav) return;
    // The flow goes on when the presentation has completed, so the message is on screen before the
    // language change proceeds. The flow is looked up at that moment, and if none is left nothing
    // further happens.
    nav->presentViewControllerAnimatedCompletion(std::static_pointer_cast<UIViewController>(shared_from_this()), true, [] {
        if (auto flow = SetupController::currentSetupController()) flow->_languageChangeAlertDone();
    });
}

// Calling runtimeClass() for the list is the whole effect. A class added to this family belongs in
// the list as well.
void KWRegisterLanguageClasses() {
    for (runtime::Class *cls : {WelkoLanguageController::runtimeClass(), KWLanguageTableViewCell::runtimeClass(),
                                KWLanguageChangeController::runtimeClass(), KWLanguageChoiceConfirmationViewController::runtimeClass(),
                                KWSettingLanguageViewController::runtimeClass()})
        (void)cls;
}

}  // namespace companion
