#pragma once
// The voicemail long look: the playback controls in their notification
// form on one platter and the transcript on a second below it, in a
// column that scrolls inside the host's long look; the controls' size
// changes go on to the host.

#include <memory>

#include "apps/phone/voicemail/playback_controls.h"
#include "platform/shell/bulletin_client.h"
#include "platform/shell/platter.h"
#include "platform/ui/ui.h"

namespace telephony {

using namespace platform::ui;

class TPHVoicemailLongLookTranscriptView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TPHVoicemailLongLookTranscriptView, UIView)
    Id initWithTranscriptString(const std::shared_ptr<QFAttributedString> &transcript);
    std::shared_ptr<UILabel> transcriptTitleLabel() const { return _transcriptTitleLabel; }
    std::shared_ptr<UILabel> transcriptLabel() const { return _transcriptLabel; }
    void layoutSubviews();
    // The height the view takes at the width.
    CGFloat heightForWidth(CGFloat width) const;
    CGFloat preferredTranscriptWidth() const { return preferredWidth_; }
    void setPreferredTranscriptWidth(CGFloat w) { preferredWidth_ = w; }

  private:
    std::shared_ptr<UILabel> _transcriptTitleLabel, _transcriptLabel;
    CGFloat preferredWidth_ = 0;
};

class TPHVoicemailLongLookView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TPHVoicemailLongLookView, UIView)
    Id initWithPlaybackControlsViewTranscriptString(const std::shared_ptr<UIView> &controls,
                                                    const std::shared_ptr<QFAttributedString> &transcript);
    CGSize sizeThatFits(CGSize size);
    void layoutSubviews();
    std::shared_ptr<UIView> mainView() const { return _mainView; }
    std::shared_ptr<platform::shell::WUISAlertPlatterView> mainPlatterBackgroundView() const { return _mainPlatterBackgroundView; }
    std::shared_ptr<TPHVoicemailLongLookTranscriptView> transcriptView() const { return _transcriptView; }
    std::shared_ptr<platform::shell::WUISAlertPlatterView> transcriptPlatterBackgroundView() const {
        return _transcriptPlatterBackgroundView;
    }
    // The controls' height, as their page gives it (0 before).
    std::function<CGFloat()> mainHeight;

  private:
    std::shared_ptr<UIView> _mainView;
    std::shared_ptr<platform::shell::WUISAlertPlatterView> _mainPlatterBackgroundView, _transcriptPlatterBackgroundView;
    std::shared_ptr<TPHVoicemailLongLookTranscriptView> _transcriptView;
};

class TPHVoicemailLongLookViewController : public platform::shell::WUISBulletinClientViewController,
                                           public apps::TPHVoicemailPlaybackControlsViewControllerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(TPHVoicemailLongLookViewController, platform::shell::WUISBulletinClientViewController)
    static std::shared_ptr<TPHVoicemailLongLookViewController> create(
        const std::shared_ptr<platform::telephony::TPHVoicemail> &voicemail,
        const std::shared_ptr<QFAttributedString> &transcript);
    void loadView();
    void viewDidAppear(bool animated);
    bool wantsHeaderBlur() const { return true; }
    std::shared_ptr<UIView> headerBlurContentView();
    std::shared_ptr<TPHVoicemailLongLookView> voicemailLongLookView() const { return _voicemailLongLookView; }
    std::shared_ptr<apps::TPHVoicemailPlaybackControlsViewController> playbackControls() const {
        return _voicemailPlaybackControlsViewController;
    }
    void voicemailPlaybackControlsViewControllerPreferredSizeChangedScrollToContent(
        apps::TPHVoicemailPlaybackControlsViewController &controls, bool scrollToContent) override;

  private:
    std::shared_ptr<platform::telephony::TPHVoicemail> _voicemail;
    std::shared_ptr<QFAttributedString> _voicemailTranscript;
    std::shared_ptr<apps::TPHVoicemailPlaybackControlsViewController> _voicemailPlaybackControlsViewController;
    std::shared_ptr<TPHVoicemailLongLookView> _voicemailLongLookView;
};

}  // namespace telephony
