#pragma once
// The two tiles that start a conversation in the messages app: the friend
// list's last tile, to all active friends, and the friend page's last tile,
// to that friend, with how long the friend has shared. Taps open nothing
// while demo data shows; each tap that opens the app adds to two counters.

#include <memory>
#include <optional>
#include <string>

#include "apps/activity/platform/activity_platform.h"

namespace apps {



inline constexpr const char *kFLMessageCounterKey = "com.ovrin.FitRingsApp.sharing.message";
inline constexpr const char *kFLMessageGroupCounterKey = "com.ovrin.FitRingsApp.sharing.message.group";
inline constexpr const char *kFLMessageSingleCounterKey = "com.ovrin.FitRingsApp.sharing.message.single";

class FLSendMessagesView : public VUZOTileView {
  public:
    PLATFORM_RUNTIME_CLASS(FLSendMessagesView, VUZOTileView)
    Id initWithFrame(CGRect frame);
    std::shared_ptr<ASFriendListSectionManager> friendListManager() const { return manager_; }
    void setFriendListManager(const std::shared_ptr<ASFriendListSectionManager> &m) { manager_ = m; }
    bool isDemoDataEnabled() const { return demo_; }
    void setIsDemoDataEnabled(bool demo) { demo_ = demo; }
    void layoutSubviews();
    // The tiled layout's easing does not move this tile.
    void setEasing(float) {}
    void _actionCellTapped(const Id &button);
    std::shared_ptr<KUICButton> messageButton() const { return button_; }

  private:
    std::shared_ptr<KUICButton> button_;
    std::shared_ptr<ASFriendListSectionManager> manager_;
    bool demo_ = false;
};

class FLFriendSharingInfoView : public VUZOTileView {
  public:
    PLATFORM_RUNTIME_CLASS(FLFriendSharingInfoView, VUZOTileView)
    // One button for every info tile of the process: the tile made last
    // holds it and alone hears its taps.
    static std::shared_ptr<KUICButton> _messageButton();
    static const std::map<std::string, Id> &_infoStrAttributes();
    static CGSize sizeThatFitsWithFriendForSize(const std::shared_ptr<ASFriend> &f, CGSize size);
    Id initWithFrame(CGRect frame);
    void setFriend(const std::shared_ptr<ASFriend> &f);
    void setDemoDataEnabled(bool demo) { demo_ = demo; }
    void layoutSubviews();
    void setEasing(float) {}
    void _actionCellTapped(const Id &button);
    void _openMessagesAppIfRequired();
    std::shared_ptr<UILabel> sharingLabel() const { return sharingLabel_; }

  private:
    std::shared_ptr<ASFriend> friend_;
    std::shared_ptr<UILabel> sharingLabel_;
    float infoTextPadding_ = 3;
    std::optional<std::string> infoTextStr_;
    bool demo_ = false;
};

}  // namespace apps
