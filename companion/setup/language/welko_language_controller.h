#pragma once
// The language list, the first choice of setup: the language the device
// ran in before a language-change restart, then the languages of the
// guessed countries, then every other base system language. A choice joins
// the language with the first guessed country and sets the locale at once.
// With it: the confirmation of a change of base language, and the screen
// shown while the app restarts in the new language.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "companion/setup/language/welko_table_view_controller.h"

namespace companion {

inline constexpr const char *kLanguageCellID = "KWLanguageCellID";
inline constexpr const char *kSubmitRadixLanguage = "Submit Radix";
inline constexpr const char *kRebootingForLanguageChangeKey = "KWRebootingForLanguageChange";

class KWLanguageTableViewCell : public platform::ui::KUICTableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(KWLanguageTableViewCell, platform::ui::KUICTableViewCell)
    void layoutSubviews();
};

class WelkoLanguageController : public WelkoTableViewController {
  public:
    PLATFORM_RUNTIME_CLASS(WelkoLanguageController, WelkoTableViewController)
    Id init();
    Id initInFakeMode(bool fakeMode);
    void _setupTableViewAttributes();
    void configureTableView(const Id &table);
    void buildTable();
    void startOver() { buildTable(); }
    void reset();
    // Removes the restart marker from the app's domain.
    static void resetClass();
    void switchToRealMode() { startedInFakeMode_ = false; }
    void selectLanguage(const std::string &code);
    void crownPressed();
    void countryScanComplete() {}
    void setDelegate(const Id &d) { delegate_ = d; }
    Id delegate() const { return delegate_; }
    std::string selectedLanguage() const { return selectedLanguage_; }
    void setSelectedLanguage(const std::string &l) { selectedLanguage_ = l; }
    bool startedInFakeMode() const { return startedInFakeMode_; }
    const std::vector<std::string> &languageCodes() const { return languageCodes_; }
    std::string languageStringForCode(const std::string &code) const;
    static bool controllerNeedsToRun() { return true; }
    bool controllerAllowsNavigatingBack() { return true; }

    int64_t numberOfSectionsInTableView(const Id &) { return 1; }
    int64_t tableViewNumberOfRowsInSection(const Id &, int64_t) { return int64_t(languageCodes_.size()); }
    platform::ui::CGFloat tableViewHeightForRowAtIndexPath(const Id &, const Id &);
    Id tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath);
    void tableViewDidSelectRowAtIndexPath(const Id &table, const Id &indexPath);
    Id cellForLanguageCode(const std::string &code);
    void generateLanguageCellCache();
    size_t cachedCells() const { return cellCache_.size(); }

    void viewWillAppear(bool animated);
    void viewDidDisappear(bool animated);
    std::shared_ptr<platform::ui::UIImageView> maskView() const { return maskView_; }

  private:
    std::map<std::string, std::string> languageStrings_;
    std::vector<std::string> languageCodes_;
    std::string selectedLanguage_;
    Id delegate_;
    bool startedInFakeMode_ = false, builtTable_ = false, shouldShowSubmitRadix_ = false;
    std::map<std::string, Id> cellCache_;
    std::shared_ptr<platform::ui::UIImageView> maskView_;
};

class KWLanguageChangeController;

// Asks whether to change to the language, in that language.
class KWLanguageChoiceConfirmationViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWLanguageChoiceConfirmationViewController, platform::ui::UIViewController)
    Id initWithLanguage(const std::string &language);
    void viewDidLoad();
    void viewWillLayoutSubviews();
    void accept(const Id &sender);
    void reject(const Id &sender);
    void setChangeDelegate(const std::shared_ptr<KWLanguageChangeController> &d) { changeDelegate_ = d; }
    std::shared_ptr<platform::ui::UIButton> acceptButton() const { return acceptButton_; }
    std::shared_ptr<platform::ui::UIButton> rejectButton() const { return rejectButton_; }
    std::shared_ptr<platform::ui::UILabel> titleLabel() const { return titleLabel_; }
    std::string language() const { return language_; }

  private:
    std::weak_ptr<KWLanguageChangeController> changeDelegate_;
    std::string language_;
    std::shared_ptr<platform::ui::UIButton> acceptButton_, rejectButton_;
    std::shared_ptr<platform::ui::UILabel> titleLabel_;
};

// The confirmation in a navigation controller of its own; accepting tells
// the flow (its _languageControllerAlertDone), rejecting leaves the list.
class KWLanguageChangeController : public platform::ui::UINavigationController {
  public:
    PLATFORM_RUNTIME_CLASS(KWLanguageChangeController, platform::ui::UINavigationController)
    Id initWithLanguage(const std::string &language);
    void acceptLanguageChange();
    void rejectLanguageChange();
    std::shared_ptr<KWLanguageChoiceConfirmationViewController> choiceController() const { return choiceController_; }

  private:
    std::shared_ptr<KWLanguageChoiceConfirmationViewController> choiceController_;
};

// Shown while the app restarts in the language.
class KWSettingLanguageViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWSettingLanguageViewController, platform::ui::UIViewController)
    Id initWithLanguage(const std::string &language);
    void viewDidLoad();
    // Presented on the navigation controller; once shown, the flow's
    // _languageChangeAlertDone runs.
    void presentChangingAlertOn(const Id &navigationController);
    std::shared_ptr<platform::ui::UILabel> titleLabel() const { return titleLabel_; }

  private:
    std::shared_ptr<platform::ui::UILabel> titleLabel_;
};

void KWRegisterLanguageClasses();

}  // namespace companion
