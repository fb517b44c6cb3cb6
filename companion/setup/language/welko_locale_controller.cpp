/*
 * Builds the country list of setup, sorted in the chosen language, and turns a tapped country into
 * a language with region plus a committed locale. Table queries go through a data source that is
 * brought to the current language on each access; cells measure themselves while laying out and
 * store their height in the controller's cache, which the row height query reads. Around a
 * restart, takeScreenshots saves a picture of the screen with its scroll offset, loadView shows
 * that picture in place of the table in fake mode, and switchToRealMode puts the live table back.
 */
#include "companion/setup/language/welko_locale_controller.h"

#include <cairo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/app/setup_log.h"
#include "companion/setup/app/setup_utilities.h"
#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/language/kw_language_utility.h"
#include "companion/setup/language/welko_location_controller.h"
#include "platform/base/assert.h"
#include "platform/runtime/boxes.h"
#include "platform/dispatch/queue.h"
#include "platform/locale/international.h"
#include "platform/locale/locale_preferences.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/setupsupport/setup_support.h"
#include "platform/ui/inspection.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using runtime::respondsToSelector;
using runtime::send;

namespace {

constexpr const char *kLanguageAttributeName = "NSLanguage";

// Tag and part are simply appended, so tag "A" with part "X" gives "SetupScreenshotBackupAX".
// Saving, restoring and clearing must build their keys here, or stale values stay behind.
std::string screenshotKey(const std::string &tag, const char *part) { return "SetupScreenshotBackup" + tag + part; }

// For the log only. It keeps a missing list apart from an empty one: no list gives "(null)", an
// empty list "()", and two entries "(US, CA)".
std::string join(const std::optional<std::vector<std::string>> &list) {
    if (!list) return "(null)";
    std::string out = "(";
    for (size_t i = 0; i < list->size(); ++i) out += (i ? ", " : "") + (*list)[i];
    return out + ")";
}

// Renders the layer off screen in pixels: a frame 320 points wide at scale 2 gives an image 640
// wide. An empty result means there was no picture, which takeScreenshot checks before writing.
std::vector<uint8_t> layerPNG(const std::shared_ptr<CALayer> &layer, CGFloat scale) {
    std::vector<uint8_t> bytes;
    const CGRect frame = layer->frame();
    const int w = int(std::lround(frame.size.width * scale)), h = int(std::lround(frame.size.height * scale));
    if (w <= 0 || h <= 0) return bytes;
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t *cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    // Moves the frame's origin to the corner of the image. The scale is already set, so this shift
    // is in points: an origin y of 64 at scale 2 moves the drawing up 128 pixels.
    cairo_translate(cr, -frame.origin.x, -frame.origin.y);
    renderLayerTree(cr, layer, scale);
    cairo_destroy(cr);
    // Finishes pending drawing before the pixels are read for encoding.
    cairo_surface_flush(surface);
    cairo_surface_write_to_png_stream(
        surface,
        [](void *closure, const unsigned char *data, unsigned int length) {
            // Cairo hands over the PNG in pieces, so each one is appended to the vector passed as
            // the closure.
            auto *out = static_cast<std::vector<uint8_t> *>(closure);
            out->insert(out->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    cairo_surface_destroy(surface);
    return bytes;
}

// The file's bytes, when it is a regular file reached without a link and
// no larger than the bound.
std::optional<std::vector<uint8_t>> readBounded(const std::string &path, size_t bound) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::vector<uint8_t>> out;
    // Checks the open descriptor rather than the path, so the file that is checked is the same one
    // that is read. The sign test comes before the cast, since a negative size would turn into a
    // huge size_t.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 && size_t(st.st_size) <= bound) {
        std::vector<uint8_t> bytes(size_t(st.st_size));
        size_t got = 0;
        // A read may return fewer bytes than asked for, so it repeats until the buffer is full. An
        // error, or a file that got shorter since fstat, ends the loop early.
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) break;
            got += size_t(n);
        }
        // Only a complete read counts; a partial one returns nullopt, not a cut-off buffer.
        if (got == bytes.size()) out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

// Decodes a PNG from memory and returns null when it can't be decoded. The scale turns pixels back
// into points, so it should match the one the picture was rendered with.
std::shared_ptr<UIImage> imageFromPNG(const std::vector<uint8_t> &bytes, CGFloat scale) {
    struct Source {
        const std::vector<uint8_t> &bytes;
        size_t at = 0;
    } source{bytes};
    cairo_surface_t *surface = cairo_image_surface_create_from_png_stream(
        [](void *closure, unsigned char *data, unsigned int length) {
            auto *s = static_cast<Source *>(closure);
            // The position never passes the end, so the subtraction can't wrap. Asking for more
            // than is left is reported as a read error, which makes cairo give up on a truncated
            // picture.
            if (s->bytes.size() - s->at < length) return CAIRO_STATUS_READ_ERROR;
            std::copy_n(s->bytes.data() + s->at, length, data);
            s->at += length;
            return CAIRO_STATUS_SUCCESS;
        },
        &source);
    std::shared_ptr<UIImage> image;
    // On failure cairo returns a surface in an error state rather than null, so the status has to
    // be tested, and the surface is destroyed in both cases.
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) image = UIImage::imageWithSurface(surface, scale, "languagesPaneBackup");
    cairo_surface_destroy(surface);
    return image;
}

}  // namespace

// ---- countries and the data source ----

std::function<bool(const WFFLocaleCountry &, const WFFLocaleCountry &)> WFFLocaleCountry::comparatorForLocale(
    const std::string &localeIdentifier) {
    // Held by shared pointer because std::function copies its target and the sort may copy the
    // function; all copies then use one comparator. An empty locale sorts as English.
    auto comparator = std::make_shared<locale::NameComparator>(localeIdentifier.empty() ? std::string("en") : localeIdentifier, true);
    return [comparator](const WFFLocaleCountry &a, const WFFLocaleCountry &b) { return comparator->compare(a.name, b.name) < 0; };
}

// An empty language is ignored by setLanguage, so a source made with one starts with both lists
// empty.
std::shared_ptr<WFFLocaleDataSource> WFFLocaleDataSource::newWithLanguage(const std::string &language) {
    auto source = std::make_shared<WFFLocaleDataSource>();
    source->setLanguage(language);
    return source;
}

void WFFLocaleDataSource::setLanguage(const std::string &language) {
    // Returning early for the same language makes this cheap enough to call on each table query;
    // without it, every row asked for would rebuild and sort both lists.
    if (language.empty() || language == language_) return;
    language_ = language;
    reloadData();
}

void WFFLocaleDataSource::reloadData() {
    ++reloads_;
    const auto &guessed = WelkoLocationController::sharedWelkoLocationController()->guessedCountries();
    KWSetupLog("Setup Assistant Locale: initializing with countries = %@", join(guessed));
    // Both lists are rebuilt from nothing, so pointers handed out earlier by the two index
    // accessors are no longer valid after this.
    suggestedCountries_.clear();
    moreCountries_.clear();
    const auto restricted = locale::restrictedCountryCodes();
    for (const auto &code : locale::isoCountryCodes()) {
        if (std::find(restricted.begin(), restricted.end(), code) != restricted.end()) continue;
        std::string name = locale::displayNameForRegion(code, language_, locale::kCapitalizationListItem);
        // A region without a display name in this language would be a blank row, so it is left
        // out.
        if (name.empty()) continue;
        // Each remaining code lands in exactly one list. With US and CA guessed, those two go to
        // the suggestions and the rest to the others; with no guess, all go to the others.
        const bool suggested = guessed && std::find(guessed->begin(), guessed->end(), code) != guessed->end();
        (suggested ? suggestedCountries_ : moreCountries_).push_back({std::move(name), code});
    }
    auto less = WFFLocaleCountry::comparatorForLocale(language_);
    // Sorting is by displayed name, so the order of the guesses is lost: US, CA in English is
    // shown as Canada, United States. Equal names keep the order of the ISO list.
    std::stable_sort(moreCountries_.begin(), moreCountries_.end(), less);
    std::stable_sort(suggestedCountries_.begin(), suggestedCountries_.end(), less);
}

// Returns null past the end. The pointer leads into the vector itself, so use it or copy from it
// before the next reload.
const WFFLocaleCountry *WFFLocaleDataSource::recommendedLocaleAtIndex(size_t i) const {
    return i < suggestedCountries_.size() ? &suggestedCountries_[i] : nullptr;
}

const WFFLocaleCountry *WFFLocaleDataSource::otherLocaleAtIndex(size_t i) const {
    return i < moreCountries_.size() ? &moreCountries_[i] : nullptr;
}

// ---- the cell ----

PLATFORM_RUNTIME_REGISTER(KWLocaleTableViewCell) { c.method<&KWLocaleTableViewCell::layoutSubviews>("layoutSubviews"); }

void KWLocaleTableViewCell::setLanguage(const std::string &language) {
    if (language == language_) return;
    language_ = language;
    setNeedsLayout();
}

// Unlike the language, the name is not compared first, so a reused cell is laid out again even for
// the same name.
void KWLocaleTableViewCell::setLocaleName(const std::string &name) {
    localeName_ = name;
    setNeedsLayout();
}

// Lays out the label and, as a side effect, reports the height the row needs. The controller's row
// height query depends on that report, so a change to the geometry here changes the table's row
// heights.
void KWLocaleTableViewCell::layoutSubviews() {
    // Goes first so that the colours and the label frame set below replace whatever the base class
    // chose.
    runtime::sendSuper<void()>(KUICTableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
    setBackgroundColor(UIColor::clearColor());
    contentView()->setBackgroundColor(UIColor::clearColor());
    setSelectedBackgroundView(nullptr);
    const CGFloat size = KWVariant(16.5f, 15);
    // Uses the font meant for the list's language, and the system font when there is no language
    // or no font for it.
    std::shared_ptr<UIFont> font = language_.empty() ? nullptr : KWFontForLanguage(language_, size);
    if (!font) font = UIFont::systemFontOfSize(size);
    auto style = std::make_shared<QFParagraphStyle>();
    style->setHyphenationFactor(0.6f);
    style->setAlignment(1);
    style->setLineBreakMode(QFLineBreakByWordWrapping);
    auto text = std::make_shared<QFAttributedString>(
        localeName_, std::map<std::string, Id>{{QFParagraphStyleAttributeName, style},
                                               {QFForegroundColorAttributeName, UIColor::whiteColor()},
                                               {QFFontAttributeName, font},
                                               {kLanguageAttributeName, std::make_shared<runtime::QFString>(language_)}});
    auto label = textLabel();
    label->setNumberOfLines(0);
    label->setAttributedText(text);
    // The label gets the cell's width less the padding on both sides: with padding 10, a cell 320
    // wide leaves 300 for the text. The cell's bounds must therefore be right before layout.
    const CGFloat p = KWVariant(13, 10), w = bounds().size.width - 2 * p;
    const CGFloat t = label->sizeThatFits(CGSizeMake(w, 0)).height;
    // Long names grow the row, short ones get the minimum. With a minimum of 49, text 20 high
    // gives a row of 49 and a top of floor((49 - 5 - 20) / 2) = 12; text 60 high gives a row of 70
    // and a top of 2.
    const CGFloat h = std::max(t + 10, KWVariant(51.5f, 49));
    label->setFrame(CGRectMake(p, std::floor((h - 5 - t) * 0.5f), w, t));
    // Stores the full row size under the name, not the index path, so the entry survives a change
    // in row order.
    if (layoutCache_) layoutCache_->layoutCacheSetSizeForText(CGSizeMake(bounds().size.width, h), localeName_);
}

// ---- the screen ----

PLATFORM_RUNTIME_REGISTER(WelkoLocaleController) {
    // Ties selector names to the methods, so calls made by selector, such as those of the table
    // view, find them. Each string must match its selector exactly, colons included.
    c.conformsTo("WelkoController");
    c.method<&WelkoLocaleController::init>("init");
    c.method<&WelkoLocaleController::initInFakeMode>("initInFakeMode:");
    c.method<&WelkoLocaleController::loadView>("loadView");
    c.method<&WelkoLocaleController::setDelegate>("setDelegate:");
    c.method<&WelkoLocaleController::setLanguage>("setLanguage:");
    c.method<&WelkoLocaleController::selectedLanguage>("selectedLanguage");
    c.method<&WelkoLocaleController::numberOfSectionsInTableView>("numberOfSectionsInTableView:");
    c.method<&WelkoLocaleController::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&WelkoLocaleController::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.method<&WelkoLocaleController::tableViewTitleForHeaderInSection>("tableView:titleForHeaderInSection:");
    c.method<&WelkoLocaleController::tableViewHeightForHeaderInSection>("tableView:heightForHeaderInSection:");
    c.method<&WelkoLocaleController::tableViewWillDisplayHeaderViewForSection>("tableView:willDisplayHeaderView:forSection:");
    c.method<&WelkoLocaleController::tableViewHeightForRowAtIndexPath>("tableView:heightForRowAtIndexPath:");
    c.method<&WelkoLocaleController::tableViewDidSelectRowAtIndexPath>("tableView:didSelectRowAtIndexPath:");
    c.method<&WelkoLocaleController::takeScreenshots>("takeScreenshots");
    c.method<&WelkoLocaleController::switchToRealMode>("switchToRealMode");
    c.method<&WelkoLocaleController::controllerWasPopped>("controllerWasPopped");
    c.classMethod<&WelkoLocaleController::controllerNeedsToRun>("controllerNeedsToRun");
    c.method<&WelkoLocaleController::controllerAllowsNavigatingBack>("controllerAllowsNavigatingBack");
    c.method<&WelkoLocaleController::viewWillAppear>("viewWillAppear:");
    c.method<&WelkoLocaleController::viewWillDisappear>("viewWillDisappear:");
    c.method<&WelkoLocaleController::viewDidDisappear>("viewDidDisappear:");
}

// Starts with the user's first preferred language, or an empty one when there is none.
Id WelkoLocaleController::initInFakeMode(bool fakeMode) {
    Id self = runtime::sendSuper<Id()>(WelkoTableViewController::runtimeClass(), this, "init"_sel);
    fakeMode_ = fakeMode;
    const auto preferred = locale::preferredLanguages();
    language_ = preferred.empty() ? std::string() : preferred.front();
    cellSizeCache_.clear();
    KWSetupLog("Setup Assistant Locale: initializing with fake mode = %@", std::string(fakeMode ? "Yes" : "No"));
    return self;
}

void WelkoLocaleController::loadView() {
    runtime::sendSuper<void()>(WelkoTableViewController::runtimeClass(), this, "loadView"_sel);
    tableView_->registerClassForCellReuseIdentifier(KWLocaleTableViewCell::runtimeClass(), kLocaleCellID);
    // The table leaves the view but stays in tableView_, ready for switchToRealMode. The restored
    // picture takes its place; if nothing can be restored, the view stays without either until
    // then.
    if (fakeMode_) {
        tableView_->removeFromSuperview();
        restoreScreenshot(kScreenshotTag);
    }
}

// Created on first use and given the current language on every call, so a changed language_ takes
// effect at the next table query without a separate reload of the source.
std::shared_ptr<WFFLocaleDataSource> WelkoLocaleController::localeDataSource() {
    if (!localeDataSource_)
        localeDataSource_ = WFFLocaleDataSource::newWithLanguage(language_);
    else
        localeDataSource_->setLanguage(language_);
    return localeDataSource_;
}

// Section 0 holds the suggested countries and section 1 the others. countryAtIndexPath uses the
// same numbering, and the two must stay in step.
int64_t WelkoLocaleController::tableViewNumberOfRowsInSection(const Id &, int64_t section) {
    if (section == 0) return int64_t(localeDataSource()->numberOfRecommendedLocales());
    if (section == 1) return int64_t(localeDataSource()->numberOfOtherLocales());
    return 0;
}

const WFFLocaleCountry *WelkoLocaleController::countryAtIndexPath(const Id &indexPath) {
    auto path = runtime::cast<QFIndexPath>(indexPath);
    // A negative row is refused before the cast to size_t; rows past the end come back as null
    // from the source.
    if (!path || path->row() < 0) return nullptr;
    auto source = localeDataSource();
    if (path->section() == 0) return source->recommendedLocaleAtIndex(size_t(path->row()));
    if (path->section() == 1) return source->otherLocaleAtIndex(size_t(path->row()));
    return nullptr;
}

Id WelkoLocaleController::tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath) {
    auto t = runtime::cast<UITableView>(table);
    if (!t) return nullptr;
    Id cell = t->dequeueReusableCellWithIdentifierForIndexPath(kLocaleCellID, indexPath);
    configureLocaleCellForIndexPath(cell, indexPath);
    return cell;
}

// Makes a cell without the table's reuse queue, for measuring before any row is on screen.
Id WelkoLocaleController::newLocaleCellForIndexPath(const Id &indexPath) {
    Id cell = make<KWLocaleTableViewCell>(KWLocaleTableViewCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel, int64_t(0),
                                          std::string(kLocaleCellID));
    configureLocaleCellForIndexPath(cell, indexPath);
    return cell;
}

void WelkoLocaleController::configureLocaleCellForIndexPath(const Id &cell, const Id &indexPath) {
    auto c = runtime::cast<KWLocaleTableViewCell>(cell);
    if (!c) return;
    // The cache is set before the name, so that the layout the name triggers can report its height
    // to this controller.
    c->setLayoutCache(this);
    c->setLanguage(language_);
    const WFFLocaleCountry *country = countryAtIndexPath(indexPath);
    // An index path without a country clears the name, so a reused cell doesn't go on showing its
    // previous one.
    c->setLocaleName(country ? country->name : std::string());
}

std::string WelkoLocaleController::tableViewTitleForHeaderInSection(const Id &, int64_t section) {
    if (section != 0) return {};
    // Looked up in the list's language, which may differ from the one the app is running in.
    return setupsupport::KWLocalizedStringFromTableInBundleForLanguage("SELECT_COUNTRY_OR_REGION", "Localizable", mainBundlePath(),
                                                                       language_);
}

CGFloat WelkoLocaleController::tableViewHeightForHeaderInSection(const Id &, int64_t section) {
    // Section 1 has a height but no title, which leaves a gap of 17 points between the two lists.
    return section == 0 ? 13 : section == 1 ? 17 : 0;
}

void WelkoLocaleController::tableViewWillDisplayHeaderViewForSection(const Id &, const Id &view, int64_t) {
    if (auto header = runtime::cast<KUICTableHeaderFooterView>(view)) header->textLabel()->setTextAlignment(0);
}

// Answers from the cache when the name was measured before. Otherwise it lays out the sizing cell,
// whose layoutSubviews writes the size into the cache, and reads the cache again.
CGFloat WelkoLocaleController::tableViewHeightForRowAtIndexPath(const Id &, const Id &indexPath) {
    const WFFLocaleCountry *country = countryAtIndexPath(indexPath);
    const std::string name = country ? country->name : std::string();
    CGSize size;
    if (layoutCacheSizeFromText(&size, name)) return size.height;
    // One sizing cell for the whole process measures every name once.
    static auto *sizing = new std::shared_ptr<KWLocaleTableViewCell>;
    if (!*sizing) *sizing = runtime::cast<KWLocaleTableViewCell>(newLocaleCellForIndexPath(indexPath));
    auto cell = *sizing;
    // The width must be set before layout, because the text wraps to the cell's bounds. Rows are
    // taken to be as wide as the screen.
    cell->setFrame(CGRectMake(0, 0, UIScreen::mainScreen()->bounds().size.width, KWVariant(51.5f, 49)));
    configureLocaleCellForIndexPath(cell, indexPath);
    // Called directly, because the height is needed now and setNeedsLayout only marks the cell for
    // a later pass.
    cell->layoutSubviews();
    // The sizing cell outlives this controller, so it must not keep pointing at it.
    cell->setLayoutCache(nullptr);
    if (!layoutCacheSizeFromText(&size, name)) {
        const std::string message = platform::format("No size in cache for %@ after creating cell %p", name, (const void *)cell.get());
        platform::assertionFailed(__func__, "WelkoLocaleController", 318, message.c_str());
    }
    return size.height;
}

void WelkoLocaleController::tableViewDidSelectRowAtIndexPath(const Id &, const Id &indexPath) {
    if (const WFFLocaleCountry *country = countryAtIndexPath(indexPath)) selectCountry(*country);
}

bool WelkoLocaleController::layoutCacheSizeFromText(CGSize *size, const std::string &text) {
    auto it = cellSizeCache_.find(text);
    // A miss sets the size to zero instead of leaving it uninitialised.
    if (size) *size = it == cellSizeCache_.end() ? CGSize{} : it->second;
    return it != cellSizeCache_.end();
}

void WelkoLocaleController::layoutCacheSetSizeForText(CGSize size, const std::string &text) { cellSizeCache_[text] = size; }

// Shows a spinner, blocks input, works out the language with region, then commits the locale in
// the background. The delegate hears welkoControllerDone: only once the commit has completed.
void WelkoLocaleController::selectCountry(const WFFLocaleCountry &country) {
    auto spinner = make<KUICActivityIndicatorView>(KUICActivityIndicatorView::runtimeClass(), "initWithActivityIndicatorStyle:"_sel,
                                                   int64_t(2));
    if (spinner) spinner->startAnimating();
    if (auto nav = runtime::cast<UINavigationController>(navigationController()))
        if (auto top = runtime::cast<UIViewController>(nav->topViewController())) {
            auto item = make<UIBarButtonItem>(UIBarButtonItem::runtimeClass(), "initWithCustomView:"_sel,
                                              std::static_pointer_cast<UIView>(spinner));
            top->navigationItem()->setRightBarButtonItem(item);
            // Remembers which item got the spinner, so that viewWillDisappear can take it away
            // even if another controller is on top by then.
            spinnerHolder_ = top->navigationItem();
            spinnerItem_ = item;
        }
    // Stops a second country being picked while the first is being committed. The completion turns
    // input on again.
    view()->setUserInteractionEnabled(false);
    // Copied because the reference leads into the data source's list, which a reload can empty
    // while the background work is still running.
    const std::string code = country.code;
    std::string lang = language_;
    if (lang.empty()) {
        const auto preferred = locale::preferredLanguages();
        lang = preferred.empty() ? std::string() : preferred.front();
    }
    selectedLanguage_ = KWLanguageUtility::languageCodeWithRegionFromLanguageCodeAndCountryCode(lang, code);
    const std::string selected = selectedLanguage_;
    // Weak, so the pending work doesn't keep a dismissed controller alive.
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    dispatch::Queue::global()->async([weak, code, lang, selected] {
        KWSetupLog("Setup Assistant Locale: languageCodeWithRegion '%@' countryCode '%@' selectedLanguage '%@'", lang, code, selected);
        KWLanguageUtility::setLocaleAfterRegionChangeWithCommitCompletion(code, [weak] {
            auto self = runtime::cast<WelkoLocaleController>(weak.lock());
            // Runs before the check on self, so the locale check happens even when the controller
            // is gone.
            SetupController::localeCheck(0);
            if (!self) return;
            self->view()->setUserInteractionEnabled(true);
            if (Id d = self->delegate_.lock(); d && respondsToSelector(d, "welkoControllerDone:"_sel))
                send<void(Id)>(d, "welkoControllerDone:"_sel, Id(self));
        });
    });
}

std::string WelkoLocaleController::localeScreenshotCachePath(bool mustExist, const std::string &tag) {
    const std::string folder = paths::resolve(kLocaleScreenshotFolder);
    if (folder.empty()) return {};
    const std::string path = folder + "/languagesPaneBackup" + tag + ".png";
    struct stat st {};
    if (mustExist && (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) return {};
    return path;
}

void WelkoLocaleController::takeScreenshots() { takeScreenshot(view(), kScreenshotTag); }

// Saves position, scroll offset and picture for restoreScreenshot; true means the picture was
// written. A null view clears the saved values instead and returns false.
bool WelkoLocaleController::takeScreenshot(const std::shared_ptr<UIView> &view, const std::string &tag) {
    const std::string path = localeScreenshotCachePath(false, tag);
    if (path.empty()) return false;
    bool result = false;
    if (view) {
        const CGRect frame = view->frame(), bounds = view->bounds();
        // The bounds origin is subtracted so that scrolled content is allowed for: a frame y of 0
        // with a bounds y of -64 is saved as 64.
        const CGFloat x = frame.origin.x - bounds.origin.x, y = frame.origin.y - bounds.origin.y;
        KWSetUserDefault(screenshotKey(tag, "Present"), Value(true));
        KWSetUserDefault(screenshotKey(tag, "X"), Value(double(x)));
        KWSetUserDefault(screenshotKey(tag, "Y"), Value(double(y)));
        KWSetUserDefault(screenshotKey(tag, "Scroll"), Value(double(tableView_ ? tableView_->contentOffset().y : 0)));
        KWSetupLog("Saving image %@ with frame %@", path,
                   platform::format("{{%g, %g}, {%g, %g}}", x, y, frame.size.width, frame.size.height));
        const auto png = layerPNG(view->layer(), UIScreen::mainScreen()->scale());
        // Into the app's own folder, whole or not at all, never through a link.
        const std::string folder = std::filesystem::path(path).parent_path();
        // With an error code the call doesn't throw; a folder that couldn't be made is caught by
        // the lstat below.
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        struct stat st {};
        if (!png.empty() && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            paths::writeFileWhole(path, std::string_view(reinterpret_cast<const char *>(png.data()), png.size()), 0600))
            result = true;
    } else {
        for (const char *part : {"Present", "X", "Y", "Scroll"}) prefs::removeValue(kPairingGuideDomain, screenshotKey(tag, part));
    }
    prefs::synchronize(kPairingGuideDomain);
    return result;
}

// Puts the saved picture at the bottom of the view and returns whether it did. Both the "Present"
// value and the file are needed.
bool WelkoLocaleController::restoreScreenshot(const std::string &tag) {
    const std::string path = localeScreenshotCachePath(true, tag);
    if (path.empty()) return false;
    bool result = false;
    if (KWUserDefaultBool(screenshotKey(tag, "Present"))) {
        const CGFloat x = CGFloat(KWUserDefaultValue(screenshotKey(tag, "X")).realValue());
        const CGFloat y = CGFloat(KWUserDefaultValue(screenshotKey(tag, "Y")).realValue());
        auto bytes = readBounded(path, kMaxLocaleScreenshotSize);
        auto image = bytes ? imageFromPNG(*bytes, UIScreen::mainScreen()->scale()) : nullptr;
        if (image) {
            const CGSize size = image->size();
            KWSetupLog("Loading image %@ with frame %@", path, platform::format("{{%g, %g}, {%g, %g}}", x, y, size.width, size.height));
            auto holder = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(x, y, size.width, size.height));
            auto imageView = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, image);
            holder->addSubview(imageView);
            view()->insertSubviewAtIndex(holder, 0);
            fakeViews_.push_back(holder);
            // Only kept here, since the table isn't in the view yet; switchToRealMode applies it.
            savedScrollPoint_ = CGFloat(KWUserDefaultValue(screenshotKey(tag, "Scroll")).realValue());
            result = true;
        }
    }
    // The values serve one restore only. They are removed even when decoding failed, so a bad
    // picture isn't tried again on the next launch.
    for (const char *part : {"Present", "X", "Y", "Scroll"}) prefs::removeValue(kPairingGuideDomain, screenshotKey(tag, part));
    prefs::synchronize(kPairingGuideDomain);
    return result;
}

void WelkoLocaleController::switchToRealMode() {
    // Does nothing when the table is already in place, so repeated calls don't reload it or move
    // the user's scroll position.
    if (!tableView_ || tableView_->superview() == view()) return;
    for (auto &v : fakeViews_) v->removeFromSuperview();
    fakeViews_.clear();
    view()->insertSubviewAtIndex(tableView_, 0);
    // Comes before the offset is set, so that the table knows its rows when it is scrolled to
    // where the picture was taken.
    tableView_->reloadData();
    tableView_->setContentOffsetAnimated(CGPointMake(0, savedScrollPoint_), false);
}

void WelkoLocaleController::controllerWasPopped() { WelkoPreferencesController::welkoPreferences().removeObjectForKey("Locale"); }

void WelkoLocaleController::viewWillAppear(bool) {
    auto nav = runtime::cast<UINavigationController>(navigationController());
    // Takes the navigation bar's width, or the view's own when there is no bar.
    const CGFloat width = nav && nav->navigationBar() ? nav->navigationBar()->bounds().size.width : view()->bounds().size.width;
    maskView_ = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, KWImageWithColor(UIColor::blackColor()));
    maskView_->setFrame(CGRectMake(0, 0, width, 28));
    // Placed directly above the table, so rows scrolling through the top 28 points are hidden
    // behind it. A table without a superview gets no mask.
    if (tableView_ && tableView_->superview()) tableView_->superview()->insertSubviewAboveSubview(maskView_, tableView_);
}

void WelkoLocaleController::viewWillDisappear(bool animated) {
    runtime::sendSuper<void(bool)>(WelkoTableViewController::runtimeClass(), this, "viewWillDisappear:"_sel, animated);
    if (maskView_) maskView_->removeFromSuperview();
    maskView_.reset();
    auto holder = spinnerHolder_.lock();
    auto spinner = spinnerItem_.lock();
    // Removes the button only if it is still the spinner put there by selectCountry; an item set
    // since then by other code is left alone.
    if (holder && spinner && holder->rightBarButtonItem() == spinner) holder->setRightBarButtonItem(nullptr);
    spinnerHolder_.reset();
    spinnerItem_.reset();
}

void WelkoLocaleController::viewDidDisappear(bool) {
    if (!tableView_) return;
    // Clears the highlight once the screen is gone, so the list has no selected row when the user
    // comes back.
    if (Id selected = tableView_->indexPathForSelectedRow()) tableView_->deselectRowAtIndexPathAnimated(selected, true);
}

void KWRegisterLocaleClasses() {
    // The loop body is empty on purpose: what counts is the call to runtimeClass() on each class
    // while the list is built.
    for (runtime::Class *cls : {WelkoLocaleController::runtimeClass(), KWLocaleTableViewCell::runtimeClass()}) (void)cls;
}

}  // namespace companion
