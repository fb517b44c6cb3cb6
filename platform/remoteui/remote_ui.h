#pragma once
// The remote UI framework: finding the media players on the local network
// and driving one. The service browser lists the players the players'
// service (remote_players.h) knows, as TRURemoteService objects; the
// discovery screen shows them in section 0 of its table, and a tap on an
// available one opens a control session on a control session screen pushed
// on the navigation stack. The store-demo discovery screen lists the
// devices of the demo property list instead, with sessions that reach no
// network.
//
// Notifications, on the default centre, on the main queue:
//   TRUDiscoveryViewControllerDidUpdateAvailableServices  the discovery
//       screen's table was reloaded with the browser's services (object:
//       the screen)
//   TRUControlSessionViewControllerDidAppear  a control session screen
//       appeared, or came back after a reconnect (object: the screen)

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/remoteui/remote_players.h"
#include "platform/ui/ui.h"

namespace platform::remoteui {

using ui::CGFloat;
using ui::Class;
using ui::Id;
using ui::QFObject;

inline constexpr const char *TRUDiscoveryViewControllerDidUpdateAvailableServices =
    "TRUDiscoveryViewControllerDidUpdateAvailableServices";
inline constexpr const char *TRUControlSessionViewControllerDidAppear = "TRUControlSessionViewControllerDidAppear";
// The browser's own, when its list changed (object: the browser).
inline constexpr const char *TRUServiceBrowserDidUpdateServicesNotification =
    "TRUServiceBrowserDidUpdateServicesNotification";

class TRURemoteService : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TRURemoteService, QFObject)
    TRURemoteService() = default;
    explicit TRURemoteService(RemotePlayer player) : player_(std::move(player)) {}
    std::string identifier() const { return player_.identifier; }
    std::string name() const { return player_.name; }
    bool isAvailable() const { return player_.available; }
    const RemotePlayer &player() const { return player_; }
    std::string description() const override;

  private:
    RemotePlayer player_;
};

class TRUServiceBrowser;

// One player driven from the wrist. Commands go out in order on the
// browser's connection; the session keeps what it sent ("touchMove 1 0").
class TRUControlSession : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TRUControlSession, QFObject)
    static std::shared_ptr<TRUControlSession> sessionWithServiceBrowser(const std::shared_ptr<TRURemoteService> &service,
                                                                        const std::shared_ptr<TRUServiceBrowser> &browser);
    std::shared_ptr<TRURemoteService> service() const { return service_; }
    bool isConnected() const { return connected_; }
    // Connects (again); the completion runs on the main queue with whether
    // the player took it.
    void connectWithCompletion(const std::function<void(bool)> &completion);
    void sendTouchMoveWithDirectionRepeatCount(int64_t direction, int64_t repeatCount);
    const std::vector<std::string> &_sentCommands() const { return sent_; }
    std::shared_ptr<TRUServiceBrowser> _serviceBrowser() const { return browser_.lock(); }
    // The browser's list changed: a player no longer in it, or no longer
    // available, takes no commands, so the session is no longer connected.
    // Answers whether that ended the connection.
    bool _servicesChanged();

  private:
    std::shared_ptr<TRURemoteService> service_;
    std::weak_ptr<TRUServiceBrowser> browser_;
    std::vector<std::string> sent_;
    bool connected_ = false;
};

// The players on the network. Main-queue object; its connection's events
// hop to the main queue. Without the service it tries again, waiting a
// little longer each time (at most kMaxRetryDelay).
class TRUServiceBrowser : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TRUServiceBrowser, QFObject)
    static constexpr std::chrono::milliseconds kFirstRetryDelay{250}, kMaxRetryDelay{4000};

    // The process's browser over the players' service (made on first use,
    // unless a test set another).
    static std::shared_ptr<TRUServiceBrowser> sharedBrowser();
    static void _setSharedBrowser(const std::shared_ptr<TRUServiceBrowser> &browser);
    // A browser that reaches no network: its players are set (the demo,
    // tests), and its sessions connect at once.
    static std::shared_ptr<TRUServiceBrowser> offlineBrowserWithPlayers(const std::vector<RemotePlayer> &players);
    ~TRUServiceBrowser() override;

    void start();
    bool isOffline() const { return offline_; }
    const std::vector<std::shared_ptr<TRURemoteService>> &services() const { return services_; }
    // The list changes (on the main queue): the browser's notification follows.
    void _setPlayers(const std::vector<RemotePlayer> &players);

    // For sessions: a request to the service, the answer on the main queue
    // (an error event when there is no service). Offline, status 0 at once.
    void _request(const Value &request, const std::function<void(const Value &)> &answer);

  private:
    void browse();
    void retryLater();
    std::vector<std::shared_ptr<TRURemoteService>> services_;
    std::shared_ptr<ipc::Connection> connection_;
    std::chrono::milliseconds retryDelay_ = kFirstRetryDelay;
    bool offline_ = false, started_ = false, browsing_ = false;
};

class TRUNavigationController : public ui::KUICNavigationController {
  public:
    PLATFORM_RUNTIME_CLASS(TRUNavigationController, ui::KUICNavigationController)
};

// A row of the discovery table; it keeps the service it shows.
class TRUDiscoveryCell : public ui::KUICTableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(TRUDiscoveryCell, ui::KUICTableViewCell)
    std::shared_ptr<TRURemoteService> service() const { return service_; }
    void setService(const std::shared_ptr<TRURemoteService> &service);

  private:
    std::shared_ptr<TRURemoteService> service_;
};

// The list of players, those available first (each part in the browser's
// order). While none is available it says so, and the status bar's network
// activity indicator shows that it is still looking.
class TRUDiscoveryViewController : public ui::KUICTableViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TRUDiscoveryViewController, ui::KUICTableViewController)
    Id init();
    ~TRUDiscoveryViewController() override;
    void viewDidLoad();
    void viewDidAppear(bool animated);
    void viewWillDisappear(bool animated);
    int64_t numberOfSectionsInTableView(const Id &) const { return 1; }
    int64_t tableViewNumberOfRowsInSection(const Id &table, int64_t section) const;
    Id tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath);
    CGFloat tableViewHeightForRowAtIndexPath(const Id &, const Id &) const { return 52; }
    void tableViewDidSelectRowAtIndexPath(const Id &table, const Id &indexPath);
    // The firm press's Edit: the table goes into editing, or out of it.
    void _handleOrbEdit(const Id &sender);
    // The snapshot delegate's call: the list as it is.
    void prepareForSnapshotCompletion(bool, const std::function<void(Id)> &completion);
    // The browser the screen lists (the process's unless made with another).
    virtual std::shared_ptr<TRUServiceBrowser> serviceBrowser() const;
    std::shared_ptr<ui::KUICContentUnavailableView> _emptyView() const { return empty_; }
    const std::vector<std::shared_ptr<TRURemoteService>> &_listedServices() const { return rows_; }

  protected:
    void servicesChanged();
    void showSearching();
    std::shared_ptr<TRUServiceBrowser> browser_;
    std::vector<std::shared_ptr<TRURemoteService>> rows_;
    std::shared_ptr<ui::KUICContentUnavailableView> empty_;
    Id observer_;
    bool shown_ = false;
};

// The store's demo: the devices of the demo property list, always there.
// The list is {"Devices": [{"Name": text, "Identifier": text?}, …]}; see
// TRUDemoPlayersFromPlist for what is taken.
class TRUDemoPlist : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TRUDemoPlist, QFObject)
    static constexpr size_t kMaxFileSize = 64 * 1024;
    // Null when the file is missing, not a regular file, too large or not a
    // property-list dictionary.
    static std::shared_ptr<TRUDemoPlist> demoPlistWithContentsOfFile(const std::string &path);
    static std::shared_ptr<TRUDemoPlist> demoPlistWithData(std::span<const uint8_t> bytes);
    const Value &value() const { return value_; }

  private:
    Value value_;
};

// The devices of a demo list, each available: at most kMaxRemotePlayers,
// names valid, identifiers "demo-<n>" where none (or an invalid one) is
// given, the first of each identifier.
std::vector<RemotePlayer> TRUDemoPlayersFromPlist(const Value &plist);

class TRUDemoDiscoveryViewController : public TRUDiscoveryViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TRUDemoDiscoveryViewController, TRUDiscoveryViewController)
    Id initWithDemoPlist(const Id &plist);
    std::shared_ptr<TRUServiceBrowser> serviceBrowser() const override { return demoBrowser_; }

  private:
    std::shared_ptr<TRUServiceBrowser> demoBrowser_;
};

// The screen of one session: the player's name and its touch surface. It
// says "Not Connected" once the player leaves the browser's list or is no
// longer available.
class TRUControlSessionViewController : public ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TRUControlSessionViewController, ui::UIViewController)
    ~TRUControlSessionViewController() override;
    Id initWithControlSession(const std::shared_ptr<TRUControlSession> &session);
    void loadView();
    void viewDidAppear(bool animated);
    std::shared_ptr<TRUControlSession> controlSession() const { return session_; }
    // Connects the session again; the screen then comes back (zoomed in
    // from a little smaller when asked) and says it appeared.
    void _reconnectWithZoom(bool zoom);
    void layoutViews();

  private:
    void showConnected(bool connected);
    std::shared_ptr<TRUControlSession> session_;
    std::shared_ptr<ui::UILabel> name_, state_;
    std::shared_ptr<ui::UIView> pad_;
    Id observer_;
};

}  // namespace platform::remoteui
