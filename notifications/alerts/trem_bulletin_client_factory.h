#pragma once
// TaskAlertView: the long look of reminder alerts. It keeps the host's
// standard page and adds two buttons, snooze and mark as completed, each
// answering the reminder through the bulletin's own action, and a hand-off
// that lets the paired phone open the reminder's list.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/long_look.h"
#include "platform/ui/ui.h"

namespace notifications {

using platform::Value;
using platform::runtime::Id;
namespace bb = platform::bulletin;

inline constexpr const char *kTREMMarkCompletedActionIdentifier = "CALNBulletinMarkCompletedAction";
inline constexpr const char *kTREMSnoozeActionContextKey = "CALNDefaultReminderSnoozeActionKey";
inline constexpr const char *kTREMHandoffActivityType = "com.ovrin.reminders.continuity.list_selection";
// Where a bulletin's context lists its supplementary actions (layout 0):
// an array of {"identifier", "title"}.
inline constexpr const char *kTREMSupplementaryActionsContextKey = "supplementaryActions";
inline constexpr const char *kTREMRemindersSection = "com.ovrin.reminders";

// One of a bulletin's supplementary actions.
struct TREMBulletinAction {
    std::string identifier;
    std::string title;
};

class TREMBulletinClientFactory : public platform::shell::WUISBulletinClientFactory {
  public:
    PLATFORM_RUNTIME_CLASS(TREMBulletinClientFactory, platform::shell::WUISBulletinClientFactory)
    Id initWithBulletins(const std::vector<bb::BBBulletinRequest> &bulletins) override;
    std::vector<std::string> sectionIDsSupported() override { return {kTREMRemindersSection}; }
    std::optional<TREMBulletinAction> _findMarkCompletedAction(const bb::BBBulletinRequest &bulletin) const;
    std::optional<TREMBulletinAction> _findSnoozeAction(const bb::BBBulletinRequest &bulletin) const;
    // The host's standard page: no view of its own.
    Id clientViewController() const { return nullptr; }
    const std::vector<std::shared_ptr<platform::ui::KUICActionItem>> &actionItems() const { return actionItems_; }
    std::optional<Value> userActivity() override { return userActivity_; }
    Id shortCutAction() const { return nullptr; }
    void _handleSnooze(const Id &sender);
    void _handleCompleted(const Id &sender);

    // The host's action menu.
    std::vector<std::string> actionMenuPresentation() override;
    void performActionMenuItem(const std::string &identifier) override;

    // Where a response goes (the notification server's respond, unless a
    // test takes it): publisher bulletin ID and action identifier.
    using Responder = std::function<bool(const std::string &bulletinID, const std::string &actionID)>;
    static void _setResponderForTesting(Responder responder);

  private:
    void respond(const std::optional<TREMBulletinAction> &action);
    std::vector<std::shared_ptr<platform::ui::KUICActionItem>> actionItems_;
    std::vector<std::string> itemActionIDs_;
    std::optional<Value> userActivity_;
    std::optional<TREMBulletinAction> snoozeBulletinAction_, completedBulletinAction_;
    std::optional<bb::BBBulletinRequest> bulletin_;
};

// The supplementary actions a bulletin's context lists (bounded; malformed
// entries skipped).
std::vector<TREMBulletinAction> supplementaryActionsOfBulletin(const bb::BBBulletinRequest &bulletin);

}  // namespace notifications
