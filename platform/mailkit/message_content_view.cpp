/*
 * Shows a message body in a scroll view, stacking the header spacer, the text and the footer from
 * top to bottom. New content is rendered into attributed text, offered to the delegate for
 * changes, put in the text view and then laid out. Whatever alters a height ends in layoutContent,
 * which places the parts and updates the content size, the crown's range and the delegate when
 * that size changes. The crown's offset is turned back into a scroll offset.
 */
#include "platform/mailkit/message_content_view.h"

#include <algorithm>
#include <map>

#include "platform/dispatch/queue.h"

namespace platform::mailkit {

using runtime::sendSuper;
using namespace runtime::literals;

// Makes these methods reachable by selector; without an entry here, a message sent by name would
// not arrive at this class's version.
PLATFORM_RUNTIME_REGISTER(TMKMessageContentView) {
    c.method<&TMKMessageContentView::initWithFrame>("initWithFrame:");
    c.method<&TMKMessageContentView::initWithFrameHeaderSpacerView>("initWithFrame:headerSpacerView:");
    c.method<&TMKMessageContentView::crownInputSequencer>("crownInputSequencer");
    c.method<&TMKMessageContentView::crownInputSequencerOffsetDidChange>("crownInputSequencerOffsetDidChange:");
    c.method<&TMKMessageContentView::layoutSubviews>("layoutSubviews");
}

// Handles one line at a time, counting and dropping its leading markers. For "> > Hi\nYes", the
// first line has level 2, indent 16 and text "Hi\n"; the second has level 0, no indent and text
// "Yes".
std::shared_ptr<ui::QFMutableAttributedString> renderMessageText(const std::string &body) {
    auto out = std::make_shared<ui::QFMutableAttributedString>();
    auto font = preferredFontForTextStyle(ui::UIFontTextStyleBody);
    auto color = ui::UIColor::whiteColor();
    // Consecutive paragraphs of one level share one style, so they make one run.
    std::map<int64_t, std::shared_ptr<TMKParagraphStyle>> styles;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find('\n', at);
        // The newline stays with its paragraph, and end is always past at, so the loop moves on
        // even over blank lines.
        end = end == std::string::npos ? body.size() : end + 1;
        size_t i = at;
        int64_t level = 0;
        while (i < end && body[i] == '>') {
            ++level;
            ++i;
            // Takes off one space per marker, so any further spaces stay as part of the text.
            if (i < end && body[i] == ' ') ++i;
        }
        // A reference into the map: the first line of a level finds null here, and the style it
        // creates is then stored for later lines.
        auto &style = styles[level];
        if (!style) {
            style = TMKParagraphStyle::defaultParagraphStyle();
            style->quoteLevel = level;
            style->firstLineHeadIndent = style->headIndent = 8 * static_cast<ui::CGFloat>(level);
        }
        out->appendAttributedString(std::make_shared<ui::QFAttributedString>(
            body.substr(i, end - i), std::map<std::string, Id>{{ui::QFFontAttributeName, font},
                                                               {ui::QFForegroundColorAttributeName, color},
                                                               {ui::QFParagraphStyleAttributeName, style}}));
        at = end;
    }
    return out;
}

Id TMKMessageContentView::initWithFrame(ui::CGRect frame) { return initWithFrameHeaderSpacerView(frame, nullptr); }

// The text view must exist before layoutContent runs, since that uses it without a null check. The
// spacer may be null.
Id TMKMessageContentView::initWithFrameHeaderSpacerView(ui::CGRect frame, const std::shared_ptr<ui::UIView> &spacer) {
    Id self = sendSuper<Id(ui::CGRect)>(ui::UIScrollView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    if (!self) return nullptr;
    setCrownInputScrollDirection(2);
    spacer_ = spacer;
    if (spacer_) addSubview(spacer_);
    textView_ = ui::make<ui::UITextView>(ui::UITextView::runtimeClass(), "initWithFrame:"_sel, ui::CGRectZero);
    textView_->setEditable(false);
    textView_->setSelectable(false);
    textView_->setBackgroundColor(ui::UIColor::clearColor());
    textView_->setTextColor(ui::UIColor::whiteColor());
    textView_->setFont(preferredFontForTextStyle(ui::UIFontTextStyleBody));
    textView_->setTextContainerInset({0, 0, 0, 0});
    addSubview(textView_);
    layoutContent();
    return self;
}

void TMKMessageContentView::setExtraTextContainerInsets(ui::UIEdgeInsets insets) {
    textView_->setTextContainerInset(insets);
    layoutContent();
}

// The delegate is fetched afresh for each call because it is held weakly and a callback may change
// it. During the first callback content() still returns the old body; from the adjustment on it
// returns the new one.
void TMKMessageContentView::setContent(const TMKDisplayedContent &content) {
    if (auto d = messageContentViewDelegate()) d->messageContentViewWillStartLoading(this);
    content_ = content;
    hasContent_ = true;
    downloadFailure_ = false;
    auto text = renderMessageText(content.text);
    if (auto d = messageContentViewDelegate()) d->messageContentViewAdjustedAttributedString(this, *text);
    textView_->setAttributedText(text);
    layoutContent();
    if (auto d = messageContentViewDelegate()) d->messageContentViewDidStopLoading(this);
    std::weak_ptr<ui::UIView> weak = std::static_pointer_cast<ui::UIView>(shared_from_this());
    // Holds the view weakly, so a view released before the block runs is not kept alive and posts
    // nothing.
    dispatch::Queue::main()->async([weak] {
        if (auto self = weak.lock())
            ui::QFNotificationCenter::defaultCenter()->postNotificationNameObject(kTMKMessageContentRenderedNotification,
                                                                                  self);
    });
}

// Keeps the message identifier but marks the text as not real, so contentBeingDisplayed() turns
// false. The delegate gets no loading or adjustment calls here; the next setContent clears the
// failure flag.
void TMKMessageContentView::notifyContentDownloadFailure() {
    content_ = {content_.messageId, localizedString("CONTENT_DOWNLOAD_FAILED"), false};
    hasContent_ = true;
    downloadFailure_ = true;
    auto text = renderMessageText(content_.text);
    textView_->setAttributedText(text);
    layoutContent();
}

// Identifiers are kept in order of arrival, repeated ones included.
void TMKMessageContentView::notifyImageAttachmentLoadedForContentId(const std::string &contentId) {
    attachments_.push_back(contentId);
    setNeedsLayout();
}

void TMKMessageContentView::setFooterView(const std::shared_ptr<ui::UIView> &footer) {
    if (footer_ == footer) {
        // The same footer may have changed its height, so the content is still laid out again.
        layoutContent();
        return;
    }
    // A footer that has moved to another parent is no longer this view's to remove.
    if (footer_ && footer_->superview().get() == this) footer_->removeFromSuperview();
    footer_ = footer;
    if (footer_) addSubview(footer_);
    layoutContent();
}

ui::CGFloat TMKMessageContentView::textContentHeight() const {
    const ui::CGRect f = textView_->frame();
    return f.origin.y + f.size.height;
}

// With width 200, a spacer of 40, text of 300 and a footer of 50, the text starts at 40, the
// footer at 340, and the content size is 200 by 390.
void TMKMessageContentView::layoutContent() {
    const ui::CGFloat width = bounds().size.width;
    ui::CGFloat y = 0;
    if (spacer_) {
        const ui::CGRect s = spacer_->frame();
        spacer_->setFrame(ui::CGRectMake(0, 0, width, s.size.height));
        y = s.size.height;
    }
    const ui::CGSize fits = textView_->sizeThatFits({width, 0});
    textView_->setFrame(ui::CGRectMake(0, y, width, fits.height));
    y += fits.height;
    // A footer taken elsewhere (a dismissal moves it out) is left where it is.
    if (footer_ && footer_->superview().get() == this) {
        const ui::CGRect f = footer_->frame();
        // The footer keeps its own x and size; only its y follows the text.
        footer_->setFrame(ui::CGRectMake(f.origin.x, y, f.size.width, f.size.height));
        y += f.size.height;
    }
    const ui::CGSize size{width, y};
    // Besides sparing needless calls, this ends recursion: the size is stored before the delegate
    // is told, so a delegate that causes another layout at the same size stops here.
    if (size.width == contentSize().width && size.height == contentSize().height) return;
    setContentSize(size);
    // Content shorter than the view must not give the crown a negative end, hence the floor of 0.
    if (crown_) crown_->setEnd(std::max<double>(0, maximumContentOffset().y));
    if (auto d = messageContentViewDelegate()) d->messageContentViewContentSizeDidChange(this);
}

void TMKMessageContentView::layoutSubviews() {
    sendSuper<void()>(ui::UIScrollView::runtimeClass(), this, "layoutSubviews"_sel);
    layoutContent();
}

// Created on first use, then brought up to date with the current range and position on each call.
std::shared_ptr<ui::KUICCrownInputSequencer> TMKMessageContentView::crownInputSequencer() {
    if (!crown_) {
        crown_ = std::make_shared<ui::KUICCrownInputSequencer>();
        crown_->setDelegate(shared_from_this());
        crown_->setStart(0);
    }
    // A drag may have moved the content since the last turn.
    crown_->setEnd(std::max<double>(0, maximumContentOffset().y));
    crown_->setOffset(contentOffset().y);
    return crown_;
}

void TMKMessageContentView::crownInputSequencerOffsetDidChange(const Id &) {
    if (!crown_ || !isScrollEnabled()) return;
    // Sent by selector so that the object's registered method handles it; x is kept, as the crown
    // moves only y.
    runtime::send<void(ui::CGPoint)>(this, "setContentOffset:"_sel,
                                     ui::CGPoint{contentOffset().x, static_cast<ui::CGFloat>(crown_->offset())});
}

}  // namespace platform::mailkit
