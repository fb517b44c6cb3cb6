#pragma once
// The Recents page: the call history's first 100 recent calls, newest
// first, a row per call with its caller, a second line and the time;
// missed calls red, outgoing and video calls with a glyph, rows that cannot
// be called back dimmed. A tap calls the caller back. The page reloads when
// the history or the video-call availability changes. The history's manager
// is warmed up on a background queue at launch and shared by every page.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/callhistory/ch_manager.h"
#include "platform/telephony/call.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;
using platform::callhistory::CHRecentCall;

inline constexpr size_t kTPHMaxRecentCalls = 100;

// One recent call: name, label and time, the direction and video glyphs,
// and the red of a missed call.
class TPHRecentTableViewCell : public KUICTableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(TPHRecentTableViewCell, KUICTableViewCell)
    Id initWithStyleReuseIdentifier(int64_t style, const std::string &identifier);
    void layoutSubviews();

    bool red() const { return red_; }
    void setRed(bool red);
    bool outgoing() const { return outgoingFlag_; }
    void setOutgoing(bool outgoing);
    bool video() const { return video_; }
    void setVideo(bool video);
    std::string name() const { return _nameLabel->text(); }
    void setName(const std::string &name) { _nameLabel->setText(name); }
    std::string label() const { return _labelLabel->text(); }
    void setLabel(const std::string &label) { _labelLabel->setText(label); }
    std::string time() const { return _timeLabel->text(); }
    // Seconds since 1970 (the history's dates); none leaves it empty.
    void setTime(std::optional<double> date);
    void setCellUserInteractionEnabled(bool enabled);

  private:
    std::shared_ptr<UILabel> _outgoing, _nameLabel, _labelLabel, _timeLabel;
    bool red_ = false, outgoingFlag_ = false, video_ = false;
};

class TPHRecentViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TPHRecentViewController, UIViewController)
    Id init();
    ~TPHRecentViewController() override;
    void loadView();
    void viewDidAppear(bool animated);

    static void warmUpRecentCallHistory();
    static platform::callhistory::CHManager *sharedCallHistoryManager();
    static std::string _cellIdentifierForVideoOutgoing(bool video, bool outgoing);
    static uint32_t _enabledCallTypes();
    static std::string _nameForRecentCall(const CHRecentCall &call);
    static std::string _labelForRecentCall(const CHRecentCall &call);
    static int _callServiceForRecentType(uint32_t type);
    static platform::telephony::TUHandle _handleForRecentCall(const CHRecentCall &call);
    // The translated "RECENTS_MORE_THAN_ONE_CALLER" with the name and the
    // count; a translation whose conversions are not two objects gives the
    // name alone.
    static std::string _formatMoreThanOneCaller(const std::string &format, const std::string &name, uint32_t count);

    std::shared_ptr<KUICTableView> viewAsKUICTableView();
    const std::vector<std::shared_ptr<CHRecentCall>> &_recentCalls();
    void _updateNoContentViewIfNecessary();
    void _reloadDueToNotification(const std::string &name);
    std::shared_ptr<KUICContentUnavailableView> contentUnavailableView() const { return _contentUnavailableView; }

    int64_t tableViewNumberOfRowsInSection(const Id &tableView, int64_t section);
    Id tableViewCellForRowAtIndexPath(const Id &tableView, const Id &indexPath);
    bool tableViewShouldHighlightRowAtIndexPath(const Id &tableView, const Id &indexPath);
    Id tableViewWillSelectRowAtIndexPath(const Id &tableView, const Id &indexPath);
    void tableViewDidSelectRowAtIndexPath(const Id &tableView, const Id &indexPath);
    int64_t tableViewEditingStyleForRowAtIndexPath(const Id &, const Id &) { return 1; }

  private:
    std::shared_ptr<CHRecentCall> recordAt(const Id &indexPath);

    std::optional<std::vector<std::shared_ptr<CHRecentCall>>> recentCalls_;
    std::shared_ptr<KUICContentUnavailableView> _contentUnavailableView;
    std::vector<uint64_t> observers_;
};

}  // namespace apps
