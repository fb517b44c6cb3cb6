#pragma once
// The voicemail list: callrelayd's voicemails newest first, a row each
// with the caller, the length and the date, and a blue dot while unread;
// an empty store shows the empty-state view. Every count and row is asked
// of the service; a change push reloads the list.

#include <memory>
#include <string>

#include "apps/phone/app/recents.h"
#include "apps/phone/voicemail/voicemail_db_proxy.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

inline constexpr const char *kVoicemailCellReuseIdentifier = "kVoicemailCellReuseIdentifier";

class QPHVoicemailTableViewCell : public KUICTableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(QPHVoicemailTableViewCell, KUICTableViewCell)
    Id initWithStyleReuseIdentifier(int64_t style, const std::string &identifier);
    ~QPHVoicemailTableViewCell() override;
    void layoutSubviews();

    std::string contact() const { return _contactLabel->text(); }
    void setContact(const std::string &contact);
    void setTime(const std::shared_ptr<platform::runtime::QFDate> &time);
    void setDuration(double seconds);
    bool read() const { return _read; }
    void setRead(bool read);
    void adjustConstraintsForFont();

    // The row's height for the current text size.
    static CGFloat rowHeight();
    static std::shared_ptr<UIFont> _cellFontWithTextStyle(const std::string &style);

  private:
    std::shared_ptr<UILabel> _contactLabel, _durationLabel;
    std::shared_ptr<TPHDateLabel> _dateLabel;
    std::shared_ptr<UIView> _readCircle;
    bool _read = false;
    // The three vertical spacings, scaled with the text size.
    CGFloat contactBaseline_ = 0, durationBaseline_ = 0, contentBottom_ = 0;
    uint64_t fontObserver_ = 0;
};

class QPHVoicemailTableViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(QPHVoicemailTableViewController, UIViewController)
    Id init();
    ~QPHVoicemailTableViewController() override;
    void loadView();
    std::shared_ptr<KUICTableView> viewAsKUICTableView();
    std::shared_ptr<KUICContentUnavailableView> contentUnavailableView() const { return _contentUnavailableView; }

    int64_t tableViewNumberOfRowsInSection(const Id &tableView, int64_t section);
    Id tableViewCellForRowAtIndexPath(const Id &tableView, const Id &indexPath);
    void tableViewDidSelectRowAtIndexPath(const Id &tableView, const Id &indexPath);
    int64_t tableViewEditingStyleForRowAtIndexPath(const Id &, const Id &) { return 1; }
    void dbChangeNotification();
    void _updateNoContentViewIfNecessary();

  private:
    std::shared_ptr<KUICContentUnavailableView> _contentUnavailableView;
    uint64_t observer_ = 0;
};

}  // namespace apps
