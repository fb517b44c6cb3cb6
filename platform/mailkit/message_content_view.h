#pragma once
// The mail kit's message content view: a scroll view that shows a message's
// body as attributed text (paragraphs carry the kit's paragraph style with
// their quote level, from the body's ">" markers) below a header spacer and
// above a footer view, and that the crown scrolls. Its delegate may adjust
// the text before it is shown. Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "platform/mailkit/mail_kit.h"
#include "platform/ui/ui.h"

namespace platform::mailkit {

using runtime::Id;

class TMKMessageContentView;

// Posted on the main queue after a content was rendered; the object is the view.
inline constexpr const char *kTMKMessageContentRenderedNotification = "TMKMessageContentViewDidRenderContentNotification";

// What the view tells its delegate; every operation is optional.
class TMKMessageContentViewDelegate {
  public:
    virtual ~TMKMessageContentViewDelegate() = default;
    // The rendered text, changed in place before it is shown.
    virtual void messageContentViewAdjustedAttributedString(TMKMessageContentView *, ui::QFMutableAttributedString &) {}
    virtual void messageContentViewContentSizeDidChange(TMKMessageContentView *) {}
    virtual void messageContentViewWillStartLoading(TMKMessageContentView *) {}
    virtual void messageContentViewDidStopLoading(TMKMessageContentView *) {}
};

// A body as the view shows it: its text, and whether it is the message's
// real content (a fallback snippet or a failure text is not).
struct TMKDisplayedContent {
    std::string messageId;
    std::string text;
    bool real = true;
};

// The body's text as attributed text: one paragraph style per quote level
// (the ">" markers at a line's start, each with the space after it, are
// taken off), the kit's body font, white.
std::shared_ptr<ui::QFMutableAttributedString> renderMessageText(const std::string &body);

class TMKMessageContentView : public ui::UIScrollView {
  public:
    PLATFORM_RUNTIME_CLASS(TMKMessageContentView, ui::UIScrollView)
    Id initWithFrame(ui::CGRect frame);
    // The spacer stays at the top of the content, above the text.
    Id initWithFrameHeaderSpacerView(ui::CGRect frame, const std::shared_ptr<ui::UIView> &spacer);

    std::shared_ptr<TMKMessageContentViewDelegate> messageContentViewDelegate() const { return contentDelegate_.lock(); }
    void setMessageContentViewDelegate(const std::shared_ptr<TMKMessageContentViewDelegate> &d) { contentDelegate_ = d; }

    // Around the text, within the content.
    ui::UIEdgeInsets extraTextContainerInsets() const { return textView_->textContainerInset(); }
    void setExtraTextContainerInsets(ui::UIEdgeInsets insets);

    // Rendered, adjusted by the delegate and shown; the rendered
    // notification follows on the main queue.
    void setContent(const TMKDisplayedContent &content);
    const TMKDisplayedContent &content() const { return content_; }
    bool hasContent() const { return hasContent_; }
    bool contentBeingDisplayed() const { return hasContent_ && content_.real; }
    // The kit's failure text in place of the body.
    void notifyContentDownloadFailure();
    bool showsContentDownloadFailure() const { return downloadFailure_; }
    void notifyImageAttachmentLoadedForContentId(const std::string &contentId);
    const std::vector<std::string> &loadedAttachments() const { return attachments_; }

    // Below the text, scrolling with it.
    std::shared_ptr<ui::UIView> footerView() const { return footer_; }
    void setFooterView(const std::shared_ptr<ui::UIView> &footer);
    std::shared_ptr<ui::UIView> headerSpacerView() const { return spacer_; }
    std::shared_ptr<ui::UITextView> textView() const { return textView_; }
    // The text shown, after the delegate's adjustment.
    std::string text() const { return textView_->text(); }
    // The height of the spacer and the text with its insets, without the footer.
    ui::CGFloat textContentHeight() const;

    // The crown moves the content between its top and bottom.
    std::shared_ptr<ui::KUICCrownInputSequencer> crownInputSequencer();
    void crownInputSequencerOffsetDidChange(const Id &sequencer);

    void layoutSubviews();

  private:
    void layoutContent();
    std::weak_ptr<TMKMessageContentViewDelegate> contentDelegate_;
    std::shared_ptr<ui::UIView> spacer_, footer_;
    std::shared_ptr<ui::UITextView> textView_;
    std::shared_ptr<ui::KUICCrownInputSequencer> crown_;
    TMKDisplayedContent content_;
    bool hasContent_ = false, downloadFailure_ = false;
    std::vector<std::string> attachments_;
};

}  // namespace platform::mailkit
