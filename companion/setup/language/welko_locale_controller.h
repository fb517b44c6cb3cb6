#pragma once
// The region list: first the countries guessed from the Wi-Fi scan, then
// every other allowed country, both sorted by name in the chosen language.
// A choice sets the region and reports the screen done. Before a restart
// for a language change the screen saves a picture of itself; after it,
// made in fake mode, it shows the picture until switchToRealMode puts the
// live table back at the saved scroll position.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "companion/setup/language/welko_table_view_controller.h"

namespace companion {

inline constexpr const char *kLocaleCellID = "KWLocaleCellID";
inline constexpr const char *kScreenshotTag = "All";
// The saved picture: a PNG in the app's own folder under the data root,
// read back only from there and only up to this size.
inline constexpr const char *kLocaleScreenshotFolder = "/var/mobile/Library/Caches/com.ovrin.PairingGuide";
inline constexpr size_t kMaxLocaleScreenshotSize = 8 << 20;

struct WFFLocaleCountry {
    std::string name, code;
    bool operator==(const WFFLocaleCountry &o) const { return code == o.code; }
    std::string description() const { return code + ": " + name; }
    // Names compared in the locale, digit runs by value.
    static std::function<bool(const WFFLocaleCountry &, const WFFLocaleCountry &)> comparatorForLocale(
        const std::string &localeIdentifier);
};

class WFFLocaleDataSource {
  public:
    static std::shared_ptr<WFFLocaleDataSource> newWithLanguage(const std::string &language);
    const std::string &language() const { return language_; }
    // Ignored when empty or unchanged; otherwise the names are made again.
    void setLanguage(const std::string &language);
    void reloadData();
    size_t numberOfRecommendedLocales() const { return suggestedCountries_.size(); }
    size_t numberOfOtherLocales() const { return moreCountries_.size(); }
    const WFFLocaleCountry *recommendedLocaleAtIndex(size_t i) const;
    const WFFLocaleCountry *otherLocaleAtIndex(size_t i) const;
    int reloads() const { return reloads_; }

  private:
    std::string language_;
    std::vector<WFFLocaleCountry> suggestedCountries_, moreCountries_;
    int reloads_ = 0;
};

class KWLayoutCache {
  public:
    virtual ~KWLayoutCache() = default;
    virtual bool layoutCacheSizeFromText(platform::ui::CGSize *size, const std::string &text) = 0;
    virtual void layoutCacheSetSizeForText(platform::ui::CGSize size, const std::string &text) = 0;
};

class KWLocaleTableViewCell : public platform::ui::KUICTableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(KWLocaleTableViewCell, platform::ui::KUICTableViewCell)
    void setLanguage(const std::string &language);
    void setLocaleName(const std::string &name);
    std::string localeName() const { return localeName_; }
    void setLayoutCache(KWLayoutCache *cache) { layoutCache_ = cache; }
    void layoutSubviews();

  private:
    std::string localeName_, language_;
    KWLayoutCache *layoutCache_ = nullptr;  // the screen, which outlives its cells' layout
};

class WelkoLocaleController : public WelkoTableViewController, public KWLayoutCache {
  public:
    PLATFORM_RUNTIME_CLASS(WelkoLocaleController, WelkoTableViewController)
    Id initInFakeMode(bool fakeMode);
    Id init() { return initInFakeMode(false); }
    void loadView();
    std::shared_ptr<WFFLocaleDataSource> localeDataSource();
    void setDelegate(const Id &d) { delegate_ = d; }
    std::string language() const { return language_; }
    void setLanguage(const std::string &language) { language_ = language; }
    std::string selectedLanguage() const { return selectedLanguage_; }
    bool fakeMode() const { return fakeMode_; }
    platform::ui::CGFloat savedScrollPoint() const { return savedScrollPoint_; }

    int64_t numberOfSectionsInTableView(const Id &) { return 2; }
    int64_t tableViewNumberOfRowsInSection(const Id &, int64_t section);
    const WFFLocaleCountry *countryAtIndexPath(const Id &indexPath);
    Id tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath);
    Id newLocaleCellForIndexPath(const Id &indexPath);
    void configureLocaleCellForIndexPath(const Id &cell, const Id &indexPath);
    std::string tableViewTitleForHeaderInSection(const Id &, int64_t section);
    platform::ui::CGFloat tableViewHeightForHeaderInSection(const Id &, int64_t section);
    void tableViewWillDisplayHeaderViewForSection(const Id &, const Id &view, int64_t);
    platform::ui::CGFloat tableViewHeightForRowAtIndexPath(const Id &table, const Id &indexPath);
    void tableViewDidSelectRowAtIndexPath(const Id &table, const Id &indexPath);

    bool layoutCacheSizeFromText(platform::ui::CGSize *size, const std::string &text) override;
    void layoutCacheSetSizeForText(platform::ui::CGSize size, const std::string &text) override;

    void selectCountry(const WFFLocaleCountry &country);
    // The picture's path for the tag; empty when there is no folder, or
    // when it must exist and does not.
    static std::string localeScreenshotCachePath(bool mustExist, const std::string &tag);
    void takeScreenshots();
    bool takeScreenshot(const std::shared_ptr<platform::ui::UIView> &view, const std::string &tag);
    bool restoreScreenshot(const std::string &tag);
    void switchToRealMode();
    void controllerWasPopped();
    static bool controllerNeedsToRun() { return true; }
    bool controllerAllowsNavigatingBack() { return true; }
    const std::vector<std::shared_ptr<platform::ui::UIView>> &fakeViews() const { return fakeViews_; }

    void viewWillAppear(bool animated);
    void viewWillDisappear(bool animated);
    void viewDidDisappear(bool animated);

  private:
    bool fakeMode_ = false;
    std::vector<std::shared_ptr<platform::ui::UIView>> fakeViews_;
    platform::ui::CGFloat savedScrollPoint_ = 0;
    std::shared_ptr<platform::ui::UIImageView> maskView_;
    // The spinner a choice put in the bar, and the item it went on: only that
    // is taken away when the screen leaves, never the next screen's own button.
    std::weak_ptr<platform::ui::UINavigationItem> spinnerHolder_;
    std::weak_ptr<platform::ui::UIBarButtonItem> spinnerItem_;
    std::map<std::string, platform::ui::CGSize> cellSizeCache_;
    std::weak_ptr<platform::runtime::QFObject> delegate_;
    std::string language_, selectedLanguage_;
    std::shared_ptr<WFFLocaleDataSource> localeDataSource_;
};

void KWRegisterLocaleClasses();

}  // namespace companion
