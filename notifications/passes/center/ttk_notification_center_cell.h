#pragma once
// PassCenterView's cells in the notification centre: a relevant pass that
// is not a transit pass gets a cell in the pass's own colours, whose body
// shows the pass's logo above the bulletin's message; every other bulletin
// of the passes sections keeps the host's standard cell.

#include <memory>
#include <string>
#include <vector>

#include "platform/bundle/bundle.h"
#include "platform/passes/pass_views.h"
#include "platform/shell/notification_center.h"

namespace notifications {

inline constexpr const char *kTTKNotificationCenterReuseIdentifier = "com.ovrin.TTKNotificationCenterUI";

// The body's figures, in points, once per process by the layout the passes
// UI framework reports then.
struct TTKNotificationCenterCellMetrics {
    platform::ui::CGFloat maximumLogoWidth, maximumLogoHeight, topMargin, logoBottomToBaseline, bottomMargin,
        fontSize;
    static const TTKNotificationCenterCellMetrics &shared();
    static TTKNotificationCenterCellMetrics forLayout(bool compact);
};

class TTKNotificationCenterCellContentView : public platform::ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TTKNotificationCenterCellContentView, platform::ui::UIView)
    platform::runtime::Id initWithBulletinPassDescription(
        const platform::bulletin::BBBulletinRequest &bulletin,
        const std::shared_ptr<platform::passes::TTKPassDescription> &passDescription);
    const platform::bulletin::BBBulletinRequest &bulletin() const { return bulletin_; }
    const std::shared_ptr<platform::passes::TTKPassDescription> &passDescription() const { return description_; }
    const std::shared_ptr<platform::ui::UIImageView> &logoImageView() const { return logo_; }
    const std::shared_ptr<platform::ui::UILabel> &descriptionLabel() const { return label_; }
    // The figures the view lays out by (the process's unless a test sets its own).
    void _setMetrics(const TTKNotificationCenterCellMetrics &m) { metrics_ = m; }
    // The logo's size in the box; nothing for an image without area.
    std::optional<platform::ui::CGSize> _logoSize() const;
    void layoutSubviews();
    platform::ui::CGSize sizeThatFits(platform::ui::CGSize size) const;

  private:
    platform::ui::CGFloat ascender() const;
    platform::bulletin::BBBulletinRequest bulletin_;
    std::shared_ptr<platform::passes::TTKPassDescription> description_;
    std::shared_ptr<platform::ui::UIImageView> logo_;
    std::shared_ptr<platform::ui::UILabel> label_;
    TTKNotificationCenterCellMetrics metrics_{};
};

class TTKNotificationCenterCellFactory : public platform::runtime::QFObject,
                                         public platform::shell::WUISNotificationCenterCellFactory {
  public:
    PLATFORM_RUNTIME_CLASS(TTKNotificationCenterCellFactory, platform::runtime::QFObject)
    std::vector<std::string> supportedSectionIDs() override;
    bool willProvideCellForBulletin(const platform::bulletin::BBBulletinRequest &bulletin) override;
    std::string reuseIdentifierForBulletin(const platform::bulletin::BBBulletinRequest &) override {
        return kTTKNotificationCenterReuseIdentifier;
    }
    std::shared_ptr<platform::shell::WUISNotificationCenterCell> newCellForBulletin(
        const platform::bulletin::BBBulletinRequest &bulletin) override;
    void configureCellWithBulletinAppNameIcon(const std::shared_ptr<platform::shell::WUISNotificationCenterCell> &cell,
                                              const platform::bulletin::BBBulletinRequest &bulletin,
                                              const std::string &appName,
                                              const std::shared_ptr<platform::ui::UIImage> &icon) override;
    platform::ui::CGFloat heightForCellDisplayingBulletin(const platform::bulletin::BBBulletinRequest &bulletin) override;
    std::shared_ptr<platform::passes::TTKPassDescription> _passDescriptionForBulletin(
        const platform::bulletin::BBBulletinRequest &bulletin) const;
    const std::shared_ptr<platform::shell::WUISNotificationCenterCell> &sizingCell() const { return sizingCell_; }

    // The passes sections' display name ("STUBFOLD" of the bundle's table
    // "General"); the texts come from the bundle the class was loaded from,
    // or this one.
    std::string sectionDisplayName() const;
    static void _setBundle(std::shared_ptr<platform::bundle::Bundle> bundle);

  private:
    std::shared_ptr<platform::shell::WUISNotificationCenterCell> sizingCell_;
};

}  // namespace notifications
