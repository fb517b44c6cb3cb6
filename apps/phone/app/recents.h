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

// The app's date and time label: the toolkit's, with the time designator
// in the label's own font.
class TPHDateLabel : public UIDateLabel {
  public:
    PLATFORM_RUNTIME_CLASS(TPHDateLabel, UIDateLabel)
    Id initWithFrame(CGRect frame);
    std::shared_ptr<UIFont> timeDesignatorFont() const;
};

// One recent call in three lines: the caller (red for a missed call), a
// second line with a glyph before it for an outgoing or video call, and
// the time; placed by constraints whose spacing follows the text size.
// A row that cannot call back is dimmed.
class TPHRecentTableViewCell : public KUICTableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(TPHRecentTableViewCell, KUICTableViewCell)
    Id initWithStyleReuseIdentifier(int64_t style, const std::string &identifier);
    ~TPHRecentTableViewCell() override;
    void layoutSubviews();
    void updateConstraints();

    bool red() const { return _red; }
    void setRed(bool red);
    bool isOutgoing() const { return _outgoing; }
    bool outgoing() const { return _outgoing; }
    void setOutgoing(bool outgoing);
    bool isVideo() const { return _video; }
    bool video() const { return _video; }
    void setVideo(bool video);
    bool needsUpdateGlyph() const { return _needsUpdateGlyph; }
    void setNeedsUpdateGlyph(bool needs);
    std::string name() const { return _name; }
    void setName(const std::string &name);
    std::string label() const { return _label; }
    void setLabel(const std::string &label);
    std::string time() const { return _timeLabel->text(); }
    // Seconds since 1970 (the history's dates); none clears it.
    void setTime(std::optional<double> date);
    void setUserInteractionEnabled(bool enabled);
    // The history's rows: dimmed when they cannot call back.
    void setCellUserInteractionEnabled(bool enabled) {
        platform::runtime::send<void(bool)>(this, platform::runtime::selector("setUserInteractionEnabled:"), enabled);
    }
    static void _setUserInteractionEnabledForLabel(bool enabled, const std::shared_ptr<UILabel> &label);
    static std::shared_ptr<UIFont> _cellFontWithTextStyle(const std::string &style);
    static std::shared_ptr<UIColor> _footnoteColor();
    void adjustConstraintsForFont();
    // The content's height at the current text size: the name's baseline,
    // two lines and the space under the time.
    static CGFloat contentHeight();
    std::string accessibilityLabel() const;
    std::shared_ptr<UIImageView> glyphImageView() const { return _glyphImageView; }
    const std::shared_ptr<UILabel> &nameLabel() const { return _nameLabel; }
    const std::shared_ptr<UILabel> &labelLabel() const { return _labelLabel; }
    const std::shared_ptr<TPHDateLabel> &timeLabel() const { return _timeLabel; }

  private:
    void _createConstraints();
    std::shared_ptr<UILabel> _nameLabel, _labelLabel;
    std::shared_ptr<TPHDateLabel> _timeLabel;
    std::shared_ptr<UILayoutConstraint> _nameLabelBaselineConstraint, _labelLabelBaselineConstraint,
        _timeLabelBaselineConstraint, _contentViewBottomConstraint;
    std::vector<std::shared_ptr<UILayoutConstraint>> _outgoingGlyphConstraints, _noOutgoingGlyphConstraints;
    bool _red = false, _outgoing = false, _video = false, _needsUpdateGlyph = false;
    std::string _name, _label;
    std::shared_ptr<UIImageView> _glyphImageView;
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
    // Rows as tall as the cell's fonts need.
    CGFloat tableViewHeightForRowAtIndexPath(const Id &tableView, const Id &indexPath);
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
