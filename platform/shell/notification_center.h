#pragma once
// The shell's notification centre: the list of delivered notifications.
// Each bulletin is a cell: a header strip (app name and icon on the header
// colour) over a body. Cell plug-ins (bundles in kNotificationCenterPluginsFolder)
// give a factory class for sections it names (supportedSectionIDs); a
// factory that will provide a cell for a bulletin makes and configures it,
// otherwise the host's standard cell shows the bulletin's subtitle and message.
//
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bulletin/bulletin.h"
#include "platform/ui/ui.h"

namespace platform::shell {

// A device path, resolved under the data root.
inline constexpr const char *kNotificationCenterPluginsFolder = "/System/Library/NotificationCenterPlugins";

// The host's standard body: a title over a body text in the body colour.
class WUISNotificationCenterCellContentView : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(WUISNotificationCenterCellContentView, ui::UIView)
    static constexpr ui::CGFloat kMargin = 8;
    ui::Id initWithFrame(ui::CGRect frame);
    void setTitle(const std::string &title);
    void setBody(const std::string &body);
    void setBodyColor(const std::shared_ptr<ui::UIColor> &color);
    std::string title() const;
    std::string body() const;
    std::shared_ptr<ui::UIColor> bodyColor() const;
    ui::CGSize sizeThatFits(ui::CGSize size) const;
    void layoutSubviews();

  private:
    std::shared_ptr<ui::UILabel> title_, body_;
};

// A cell of the list: style 0 is the only one.
class WUISNotificationCenterCell : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(WUISNotificationCenterCell, ui::UIView)
    static constexpr ui::CGFloat kHeaderHeight = 24;
    ui::Id initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier);
    const std::string &reuseIdentifier() const { return reuseIdentifier_; }
    int64_t style() const { return style_; }
    std::shared_ptr<ui::UIColor> headerBackgroundColor() const { return header_; }
    void setHeaderBackgroundColor(const std::shared_ptr<ui::UIColor> &c);
    std::shared_ptr<ui::UIColor> appNameTextColor() const { return appNameColor_; }
    void setAppNameTextColor(const std::shared_ptr<ui::UIColor> &c);
    std::shared_ptr<ui::UIColor> bodyBackgroundColor() const { return body_; }
    void setBodyBackgroundColor(const std::shared_ptr<ui::UIColor> &c);
    std::string appName() const;
    void setAppName(const std::string &name);
    std::shared_ptr<ui::UIImage> icon() const { return icon_; }
    void setIcon(const std::shared_ptr<ui::UIImage> &icon) { icon_ = icon; }
    std::shared_ptr<ui::UIView> bodyView() const { return bodyView_; }
    void setBodyView(const std::shared_ptr<ui::UIView> &view);
    // The width given, the header plus the body's fitted height.
    ui::CGSize sizeThatFits(ui::CGSize size) const;
    void layoutSubviews();
    void drawRect(ui::CGRect rect);

  private:
    std::string reuseIdentifier_;
    int64_t style_ = 0;
    std::shared_ptr<ui::UIColor> header_, appNameColor_, body_;
    std::shared_ptr<ui::UIImage> icon_;
    std::shared_ptr<ui::UILabel> appName_;
    std::shared_ptr<ui::UIView> bodyView_;
};

// The cell-factory protocol a plug-in's principal class answers.
class WUISNotificationCenterCellFactory {
  public:
    virtual ~WUISNotificationCenterCellFactory() = default;
    virtual std::vector<std::string> supportedSectionIDs() = 0;
    virtual bool willProvideCellForBulletin(const bulletin::BBBulletinRequest &bulletin) = 0;
    virtual std::string reuseIdentifierForBulletin(const bulletin::BBBulletinRequest &bulletin) = 0;
    // The caller owns the new cell.
    virtual std::shared_ptr<WUISNotificationCenterCell> newCellForBulletin(
        const bulletin::BBBulletinRequest &bulletin) = 0;
    // Optional: the defaults give the cell's fitted height at the screen's
    // width, and leave the cell as it is.
    virtual ui::CGFloat heightForCellDisplayingBulletin(const bulletin::BBBulletinRequest &bulletin);
    virtual void configureCellWithBulletinAppNameIcon(const std::shared_ptr<WUISNotificationCenterCell> &,
                                                      const bulletin::BBBulletinRequest &, const std::string &,
                                                      const std::shared_ptr<ui::UIImage> &) {}
    virtual std::shared_ptr<void> delegate() const { return delegate_.lock(); }
    virtual void setDelegate(const std::shared_ptr<void> &d) { delegate_ = d; }

  private:
    std::weak_ptr<void> delegate_;
};

class WUISNotificationCenterHost {
  public:
    // The shell's own centre, made on first use.
    static WUISNotificationCenterHost &sharedHost();
    // Loads every "*.bundle" of folder (a device path) whose principal class
    // is a cell factory; the bundles loaded.
    std::vector<std::string> loadPluginsFromFolder(const std::string &folder = kNotificationCenterPluginsFolder);
    void addFactory(const std::shared_ptr<WUISNotificationCenterCellFactory> &factory);
    void _reset();

    struct Shown {
        std::shared_ptr<WUISNotificationCenterCell> cell;
        ui::CGFloat height = 0;
        // The factory's class name, or empty for the host's standard cell.
        std::string factory;
    };
    // The cell the list shows for the bulletin, laid out at the screen's width.
    Shown cellForBulletin(const bulletin::BBBulletinRequest &bulletin, const std::string &appName,
                          const std::shared_ptr<ui::UIImage> &icon);

  private:
    std::vector<std::shared_ptr<WUISNotificationCenterCellFactory>> factories_;
};

// The shell's "center" UI action on the shared host (main queue):
//   {"verb": "show", "bulletin": a bulletin dictionary, "appName"?} →
//   {"result", "factory", "reuseIdentifier", "height", "appName",
//    "headerBackgroundColor", "bodyBackgroundColor", "appNameTextColor"
//    ("#rrggbbaa"), "body": the body view's class}
void performNotificationCenterControl(const Value &request, const std::function<void(Value reply)> &done);

}  // namespace platform::shell
