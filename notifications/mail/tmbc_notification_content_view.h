#pragma once
// The view of a mail notification's long look. For now it holds what the
// message text's adjustment needs: the sender and the subject.

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/ui.h"

namespace notifications {

class TMBCNotificationContentView : public platform::ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TMBCNotificationContentView, platform::ui::UIView)

    // Absent: the message names no sender ("NO_FROM" is shown); empty stays empty.
    const std::optional<std::string> &messageFrom() const { return messageFrom_; }
    void setMessageFrom(std::optional<std::string> from) { messageFrom_ = std::move(from); }
    // Absent: the message has none ("NO_SUBJECT" is shown); empty stays empty.
    const std::optional<std::string> &messageSubject() const { return messageSubject_; }
    void setMessageSubject(std::optional<std::string> subject) { messageSubject_ = std::move(subject); }
    bool resolveNames() const { return resolveNames_; }
    void setResolveNames(bool on) { resolveNames_ = on; }

    // The sender as shown: the address ("NO_FROM" when there is none).
    std::string _messageFromToDisplay() const;

    // The mail kit's message content view hands its rendered text here
    // before showing it: a quote block at the start that new text follows
    // becomes "...\n", one at the end that new text precedes "\n...", and the
    // sender and subject lines go in front.
    void messageContentViewAdjustedAttributedString(const platform::runtime::Id &messageContentView,
                                                    platform::ui::QFMutableAttributedString &text);

  private:
    std::optional<std::string> messageFrom_;
    std::optional<std::string> messageSubject_;
    bool resolveNames_ = false;
};

}  // namespace notifications
