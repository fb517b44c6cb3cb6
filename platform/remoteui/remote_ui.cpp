/*
 * Finds players through the players' service, keeps control sessions with them and shows both on
 * screen. The browser's replies and events end in _setPlayers, whose notification makes the
 * discovery screen read the list again. Choosing a row makes a session and pushes its screen,
 * which connects once it appears; session requests travel back through the browser's _request. An
 * offline browser holds a fixed list and answers every request with success, so the demo runs
 * through the same screens. Replies and notifications arrive on the main queue, and their blocks
 * hold their owners weakly.
 */
#include "platform/remoteui/remote_ui.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

#include "platform/base/format.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"

namespace platform::remoteui {

using namespace runtime::literals;
using runtime::send;
using runtime::sendSuper;
using namespace platform::ui;

namespace {

// Allocated once and never freed, so that code running during static destruction can still log.
const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.platform.remoteui", "ui");
    return *h;
}

// The slot itself is never freed, so the shared browser is not torn down by static destruction at
// exit.
std::shared_ptr<TRUServiceBrowser> &sharedBrowserStore() {
    static auto *b = new std::shared_ptr<TRUServiceBrowser>;
    return *b;
}

}  // namespace

// ---- services and sessions ----

PLATFORM_RUNTIME_REGISTER(TRURemoteService) {
    c.property<&TRURemoteService::identifier>("identifier");
    c.property<&TRURemoteService::name>("name");
    c.property<&TRURemoteService::isAvailable>("available", "isAvailable");
}

std::string TRURemoteService::description() const {
    return platform::format("<TRURemoteService %s \"%s\"%s>", player_.identifier, player_.name,
                            player_.available ? "" : " unavailable");
}

PLATFORM_RUNTIME_REGISTER(TRUControlSession) {
    c.property<&TRUControlSession::service>("service");
    c.property<&TRUControlSession::isConnected>("connected", "isConnected");
    c.method<&TRUControlSession::connectWithCompletion>("connectWithCompletion:");
    c.method<&TRUControlSession::sendTouchMoveWithDirectionRepeatCount>("sendTouchMoveWithDirection:repeatCount:");
}

// Gives null if either part is missing. The session does not keep the browser alive, so each later
// use has to lock it and cope with its absence.
std::shared_ptr<TRUControlSession> TRUControlSession::sessionWithServiceBrowser(
    const std::shared_ptr<TRURemoteService> &service, const std::shared_ptr<TRUServiceBrowser> &browser) {
    if (!service || !browser) return nullptr;
    auto session = std::make_shared<TRUControlSession>();
    session->service_ = service;
    session->browser_ = browser;
    return session;
}

// The session counts as not connected from here until the answer comes, also when it was connected
// before. The completion runs even if the session is gone by then, as it is captured apart from
// the weak reference.
void TRUControlSession::connectWithCompletion(const std::function<void(bool)> &completion) {
    connected_ = false;
    auto browser = browser_.lock();
    std::weak_ptr<TRUControlSession> weak = selfOf(this);
    auto done = [weak, completion](bool ok) {
        if (auto self = weak.lock()) self->connected_ = ok;
        if (completion) completion(ok);
    };
    if (!browser) {
        // Answers through the queue and not directly, so that the completion runs after this
        // method has returned, as it does when there is a browser.
        dispatch::Queue::main()->async([done] { done(false); });
        return;
    }
    const std::string identifier = service_->identifier();
    browser->_request(Value(Value::Dictionary{{"command", Value("connect")}, {"player", Value(identifier)}}),
                      [done, identifier](const Value &answer) {
                          const Value *status = answer.get("status");
                          // Success needs an explicit status of 0; an answer without a status,
                          // such as an error event, counts as a refusal.
                          const bool ok = status && status->intValue(1) == 0;
                          if (!ok)
                              logger().error("Cannot connect to %s: %s", identifier,
                                             ipc::isErrorEvent(answer) ? ipc::errorDescription(answer)
                                                                       : answer.get("reason") ? answer.get("reason")->stringValue()
                                                                                              : std::string("refused"));
                          done(ok);
                      });
}

// Returns true only for the call that takes the session from connected to not connected, so its
// screen changes its text once. A browser that is gone counts as an unreachable player. Nothing
// here connects again when the player comes back; that takes a new connectWithCompletion.
bool TRUControlSession::_servicesChanged() {
    if (!connected_) return false;
    auto browser = browser_.lock();
    const std::string identifier = service_->identifier();
    // Compares identifiers and not objects, because _setPlayers makes a new service object when a
    // player's name or availability changes.
    const bool reachable = browser && std::any_of(browser->services().begin(), browser->services().end(), [&](const auto &s) {
        return s->identifier() == identifier && s->isAvailable();
    });
    if (reachable) return false;
    connected_ = false;
    logger().notice("%s is no longer available; its session is not connected", identifier);
    return true;
}

// Records the move before looking for the browser, so sent_ also holds moves that were not sent:
// direction 2 with count 3 gives "touchMove 2 3". The caller gets no result; a refusal is only
// logged.
void TRUControlSession::sendTouchMoveWithDirectionRepeatCount(int64_t direction, int64_t repeatCount) {
    sent_.push_back(platform::format("touchMove %lld %lld", static_cast<long long>(direction),
                                     static_cast<long long>(repeatCount)));
    auto browser = browser_.lock();
    if (!browser) return;
    const std::string identifier = service_->identifier();
    browser->_request(Value(Value::Dictionary{{"command", Value("touchMove")},
                                              {"player", Value(identifier)},
                                              {"direction", Value(direction)},
                                              {"repeatCount", Value(repeatCount)}}),
                      [identifier](const Value &answer) {
                          const Value *status = answer.get("status");
                          if (!status || status->intValue(1) != 0)
                              logger().error("%s did not take a touch move", identifier);
                      });
}

// ---- the browser ----

PLATFORM_RUNTIME_REGISTER(TRUServiceBrowser) {
    c.classMethod<&TRUServiceBrowser::sharedBrowser>("sharedBrowser");
    c.method<&TRUServiceBrowser::start>("start");
}

// Creates the browser on first use but does not start it; whoever shows its services calls
// start().
std::shared_ptr<TRUServiceBrowser> TRUServiceBrowser::sharedBrowser() {
    auto &store = sharedBrowserStore();
    if (!store) store = std::make_shared<TRUServiceBrowser>();
    return store;
}

// The old browser is held in a local while the slot changes, so it can still be compared and its
// connection cancelled. Setting the same browser again leaves its connection alone, and setting
// null makes the next sharedBrowser() create a new one.
void TRUServiceBrowser::_setSharedBrowser(const std::shared_ptr<TRUServiceBrowser> &browser) {
    auto old = sharedBrowserStore();
    sharedBrowserStore() = browser;
    if (old && old != browser && old->connection_) old->connection_->cancel();
}

// The list is filled in directly, without a notification, so a screen has to read services()
// itself once. The offline flag keeps start() from browsing and makes _request answer without a
// connection.
std::shared_ptr<TRUServiceBrowser> TRUServiceBrowser::offlineBrowserWithPlayers(const std::vector<RemotePlayer> &players) {
    auto browser = std::make_shared<TRUServiceBrowser>();
    browser->offline_ = true;
    for (const auto &p : players) browser->services_.push_back(std::make_shared<TRURemoteService>(p));
    return browser;
}

TRUServiceBrowser::~TRUServiceBrowser() {
    if (connection_) connection_->cancel();
}

// Acts once, however many screens call it. Later attempts after a lost service therefore go to
// browse() directly, since start() would return at once.
void TRUServiceBrowser::start() {
    if (started_) return;
    started_ = true;
    if (offline_) return;
    browse();
}

// browsing_ stays true from the moment a browse is sent until the service is lost, not just until
// the reply, because the peer goes on sending "players" events after it. A call in that time does
// nothing. An existing connection is used again; a new one is made only if there is none.
void TRUServiceBrowser::browse() {
    if (browsing_) return;
    if (!connection_) {
        Error error;
        connection_ = ipc::Connection::createForService(kRemotePlayersService, dispatch::Queue::main(), &error);
        if (!connection_) {
            logger().error("Cannot browse for players: %s", error.description());
            return;
        }
        std::weak_ptr<TRUServiceBrowser> weak = std::static_pointer_cast<TRUServiceBrowser>(shared_from_this());
        std::weak_ptr<ipc::Connection> weakConnection = connection_;
        connection_->setEventHandler([weak, weakConnection](const Value &event) {
            auto self = weak.lock();
            // Events of a connection that has since been replaced are dropped, so they cannot
            // reset the state of its successor.
            if (!self || self->connection_ != weakConnection.lock()) return;
            if (event == ipc::kErrorConnectionInvalid || event == ipc::kErrorConnectionInterrupted) {
                // No service (yet), or it went away: look again in a while,
                // unless the failed browse has already asked for that.
                if (event == ipc::kErrorConnectionInvalid) self->connection_ = nullptr;
                // Reading and clearing the flag in one step lets only the first report of a loss
                // set a timer; the failed reply below tests the same flag.
                const bool wasBrowsing = std::exchange(self->browsing_, false);
                if (wasBrowsing) self->retryLater();
                return;
            }
            // Other error events change neither the list nor the browsing state.
            if (ipc::isErrorEvent(event)) return;
            const Value *name = event.get("event");
            if (name && name->stringValue() == "players" && event.get("players"))
                self->_setPlayers(playersFromValue(*event.get("players")));
        });
        connection_->activate();
    }
    // Set before sending, so that a loss reported by the event handler finds the flag up and asks
    // for another try.
    browsing_ = true;
    std::weak_ptr<TRUServiceBrowser> weak = std::static_pointer_cast<TRUServiceBrowser>(shared_from_this());
    std::weak_ptr<ipc::Connection> asked = connection_;
    connection_->sendWithReply(Value(Value::Dictionary{{"command", Value("browse")}}), dispatch::Queue::main(),
                               [weak, asked](const Value &reply) {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   const Value *players = reply.get("players");
                                   if (ipc::isErrorEvent(reply)) {
                                       // A service that went away and is not back yet fails the
                                       // browse without an event of the connection's own: look
                                       // again in a while, once for both.
                                       if (self->connection_ && self->connection_ == asked.lock() && self->browsing_) {
                                           self->browsing_ = false;
                                           self->retryLater();
                                       }
                                       return;
                                   }
                                   if (!players) {
                                       logger().error("The players' service would not list them");
                                       return;
                                   }
                                   // The delay goes back to its first value only when a list has
                                   // really arrived, so a service that keeps failing is asked less
                                   // and less often.
                                   self->retryDelay_ = kFirstRetryDelay;
                                   self->_setPlayers(playersFromValue(*players));
                               });
}

// Waits the current delay and doubles the next one up to kMaxRetryDelay: d, 2d, 4d and so on. The
// timer holds the browser weakly, so a pending try does not keep it alive.
void TRUServiceBrowser::retryLater() {
    const auto delay = retryDelay_;
    retryDelay_ = std::min(retryDelay_ * 2, kMaxRetryDelay);
    std::weak_ptr<TRUServiceBrowser> weak = std::static_pointer_cast<TRUServiceBrowser>(shared_from_this());
    dispatch::Queue::main()->after(delay, [weak] {
        if (auto self = weak.lock()) self->browse();
    });
}

// Order and number come from the new list; the old one serves only to find objects to keep. It has
// to stay whole during the loop, hence the separate vector. The comparison covers identifier, name
// and availability, so a player that became unavailable gets a new object.
void TRUServiceBrowser::_setPlayers(const std::vector<RemotePlayer> &players) {
    std::vector<std::shared_ptr<TRURemoteService>> services;
    for (const auto &p : players) {
        // The same player, unchanged, stays the same object.
        auto it = std::find_if(services_.begin(), services_.end(), [&](const auto &s) { return s->player() == p; });
        services.push_back(it != services_.end() ? *it : std::make_shared<TRURemoteService>(p));
    }
    services_ = std::move(services);
    // Posted for every list received, even one equal to the last. The browser is the
    // notification's object, which lets observers listen to one browser alone.
    QFNotificationCenter::defaultCenter()->postNotificationNameObject(TRUServiceBrowserDidUpdateServicesNotification,
                                                                      shared_from_this());
}

// Every path answers through the main queue, so callers need not expect their block to run before
// this returns. Offline the reply is status 0, which a session takes as connected. Without a
// connection it is the invalid-connection error, so callers handle it like any other failed
// request.
void TRUServiceBrowser::_request(const Value &request, const std::function<void(const Value &)> &answer) {
    if (offline_ || !connection_) {
        const Value reply = offline_ ? Value(Value::Dictionary{{"status", Value(int64_t{0})}})
                                     : ipc::kErrorConnectionInvalid.value();
        dispatch::Queue::main()->async([answer, reply] {
            if (answer) answer(reply);
        });
        return;
    }
    connection_->sendWithReply(request, dispatch::Queue::main(), [answer](const Value &reply) {
        if (answer) answer(reply);
    });
}

// ---- screens ----

PLATFORM_RUNTIME_REGISTER(TRUNavigationController) {}

PLATFORM_RUNTIME_REGISTER(TRUDiscoveryCell) {
    c.property<&TRUDiscoveryCell::service, &TRUDiscoveryCell::setService>("service");
}

// Cells are reused, so each property is set in both cases: a cell that showed an unavailable
// player must lose its grey text and its "Unavailable" when it gets an available one. A null
// service blanks the cell.
void TRUDiscoveryCell::setService(const std::shared_ptr<TRURemoteService> &service) {
    service_ = service;
    textLabel()->setText(service ? service->name() : "");
    textLabel()->setTextColor(service && service->isAvailable() ? UIColor::whiteColor() : UIColor::grayColor());
    if (auto detail = detailTextLabel()) detail->setText(service && !service->isAvailable() ? "Unavailable" : "");
    setNeedsLayout();
}

PLATFORM_RUNTIME_REGISTER(TRUDiscoveryViewController) {
    c.method<&TRUDiscoveryViewController::init>("init");
    c.method<&TRUDiscoveryViewController::viewDidLoad>("viewDidLoad");
    c.method<&TRUDiscoveryViewController::viewDidAppear>("viewDidAppear:");
    c.method<&TRUDiscoveryViewController::viewWillDisappear>("viewWillDisappear:");
    c.method<&TRUDiscoveryViewController::numberOfSectionsInTableView>("numberOfSectionsInTableView:");
    c.method<&TRUDiscoveryViewController::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&TRUDiscoveryViewController::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.method<&TRUDiscoveryViewController::tableViewHeightForRowAtIndexPath>("tableView:heightForRowAtIndexPath:");
    c.method<&TRUDiscoveryViewController::tableViewDidSelectRowAtIndexPath>("tableView:didSelectRowAtIndexPath:");
    c.method<&TRUDiscoveryViewController::_handleOrbEdit>("_handleOrbEdit:");
    c.method<&TRUDiscoveryViewController::prepareForSnapshotCompletion>("prepareForSnapshot:completion:");
}

Id TRUDiscoveryViewController::init() {
    Id self = sendSuper<Id()>(KUICTableViewController::runtimeClass(), this, "init"_sel);
    setTitle("Remote");
    return self;
}

TRUDiscoveryViewController::~TRUDiscoveryViewController() {
    if (observer_) QFNotificationCenter::defaultCenter()->removeObserver(observer_);
}

// A browser set beforehand wins, which is how the demo screen puts its own in place; the shared
// one is the fallback.
std::shared_ptr<TRUServiceBrowser> TRUDiscoveryViewController::serviceBrowser() const {
    return browser_ ? browser_ : TRUServiceBrowser::sharedBrowser();
}

// Fixes the browser for the life of the screen, so that replacing the shared one later does not
// move this screen to another list.
void TRUDiscoveryViewController::viewDidLoad() {
    browser_ = serviceBrowser();
    auto table = tableView();
    table->setBackgroundColor(UIColor::blackColor());
    table->setAccessibilityIdentifier("devices");
    empty_ = make<KUICContentUnavailableView>(KUICContentUnavailableView::runtimeClass(), "initWithFrame:"_sel,
                                              table->bounds());
    empty_->setTitle("No Devices");
    empty_->setMessage("Looking for devices on this network.");
    table->addSubview(empty_);
    std::weak_ptr<TRUDiscoveryViewController> weak = selfOf(this);
    // Observes before start(), so that no update can fall between the two. The token is kept for
    // the destructor, which removes the observer.
    observer_ = QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
        TRUServiceBrowserDidUpdateServicesNotification, browser_, dispatch::Queue::main(),
        [weak](const std::shared_ptr<QFNotification> &) {
            if (auto self = weak.lock()) self->servicesChanged();
        });
    browser_->start();
    // Needed even though updates are observed: an offline browser posts none on start, and a
    // shared one may have had its list before this screen came.
    servicesChanged();
}

// Works on its own copy of the list, so row numbers stay matched to what the table last loaded
// until the next call.
void TRUDiscoveryViewController::servicesChanged() {
    if (!isViewLoaded()) return;
    rows_ = browser_->services();
    // Available players come first and each group keeps its order: A (unavailable), B, C becomes
    // B, C, A. showSearching depends on this order.
    std::stable_partition(rows_.begin(), rows_.end(), [](const auto &s) { return s->isAvailable(); });
    tableView()->reloadData();
    showSearching();
    QFNotificationCenter::defaultCenter()->postNotificationNameObject(TRUDiscoveryViewControllerDidUpdateAvailableServices,
                                                                      shared_from_this());
}

void TRUDiscoveryViewController::showSearching() {
    // Since available players lead, looking at the first row is enough. The two signs differ: a
    // single unavailable player hides the "No Devices" text, while the activity indicator keeps
    // running until some player is available.
    const bool any = !rows_.empty() && rows_.front()->isAvailable();
    empty_->setHidden(!rows_.empty());
    // shown_ keeps a list update from turning the indicator on while another screen is in front.
    // An offline browser searches for nothing and leaves it alone.
    if (auto app = UIApplication::sharedApplication(); app && shown_ && !browser_->isOffline())
        app->setNetworkActivityIndicatorVisible(!any);
}

void TRUDiscoveryViewController::viewDidAppear(bool) {
    // Has to come before showSearching, which does not touch the indicator unless the screen is
    // shown.
    shown_ = true;
    showSearching();
    tableView()->becomeFirstResponder();
}

void TRUDiscoveryViewController::viewWillDisappear(bool) {
    // Cleared so that updates arriving from now on cannot turn the indicator back on after it is
    // switched off below.
    shown_ = false;
    if (auto app = UIApplication::sharedApplication(); app && !browser_->isOffline())
        app->setNetworkActivityIndicatorVisible(false);
    tableView()->resignFirstResponder();
}

int64_t TRUDiscoveryViewController::tableViewNumberOfRowsInSection(const Id &, int64_t section) const {
    return section == 0 ? static_cast<int64_t>(rows_.size()) : 0;
}

Id TRUDiscoveryViewController::tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath) {
    auto path = runtime::cast<QFIndexPath>(indexPath);
    auto t = runtime::cast<UITableView>(table);
    auto cell = runtime::cast<TRUDiscoveryCell>(t->dequeueReusableCellWithIdentifier("device"));
    if (!cell)
        cell = make<TRUDiscoveryCell>(TRUDiscoveryCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel,
                                      int64_t{3}, std::string("device"));  // with a subtitle
    // A missing path becomes row -1, and any row outside rows_ gives a blank cell instead of
    // reading past the list.
    const auto row = path ? path->row() : -1;
    cell->setService(row >= 0 && row < static_cast<int64_t>(rows_.size()) ? rows_[static_cast<size_t>(row)] : nullptr);
    return cell;
}

// Ignores paths that no longer fit rows_ and rows of unavailable players. The session made here is
// not connected yet; its screen does that in viewDidAppear.
void TRUDiscoveryViewController::tableViewDidSelectRowAtIndexPath(const Id &, const Id &indexPath) {
    auto path = runtime::cast<QFIndexPath>(indexPath);
    if (!path || path->section() != 0 || path->row() < 0 || path->row() >= static_cast<int64_t>(rows_.size())) return;
    auto service = rows_[static_cast<size_t>(path->row())];
    if (!service->isAvailable()) return;
    auto session = TRUControlSession::sessionWithServiceBrowser(service, browser_);
    auto screen = make<TRUControlSessionViewController>(TRUControlSessionViewController::runtimeClass(),
                                                        "initWithControlSession:"_sel, session);
    logger().notice("Connecting to %s", service->description());
    if (auto nav = runtime::cast<UINavigationController>(navigationController())) nav->pushViewControllerAnimated(screen, true);
}

void TRUDiscoveryViewController::_handleOrbEdit(const Id &) {
    auto table = tableView();
    table->setEditing(!table->isEditing());
    table->reloadData();
}

// Completes at once, with neither a stale date nor user info.
void TRUDiscoveryViewController::prepareForSnapshotCompletion(bool, const std::function<void(Id)> &completion) {
    if (completion)
        completion(KUICSnapshotContext::snapshotContextWithStaleDateUserInfoAtGlanceableUI(nullptr, nullptr, false));
}

// ---- the store's demo ----

PLATFORM_RUNTIME_REGISTER(TRUDemoPlist) {
    c.classMethod<&TRUDemoPlist::demoPlistWithContentsOfFile>("demoPlistWithContentsOfFile:");
}

// The size is checked before parsing, which bounds the work the parser can be given. Anything but
// a dictionary at the root gives null.
std::shared_ptr<TRUDemoPlist> TRUDemoPlist::demoPlistWithData(std::span<const uint8_t> bytes) {
    if (bytes.size() > kMaxFileSize) return nullptr;
    auto value = plist::parse(bytes);
    if (!value || !value->isDictionary()) return nullptr;
    auto out = std::make_shared<TRUDemoPlist>();
    out->value_ = std::move(*value);
    return out;
}

std::shared_ptr<TRUDemoPlist> TRUDemoPlist::demoPlistWithContentsOfFile(const std::string &path) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps the open
    // from waiting for a writer if the path is a FIFO, which the S_ISREG check then turns away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    std::vector<uint8_t> bytes;
    // Asks the open descriptor and not the path, so the file checked is the file that is read.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<uint64_t>(st.st_size) <= kMaxFileSize;
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        // A read may return fewer bytes than asked for, hence the loop. If the file shrank in the
        // meantime, got stays short of the size and the result is null; bytes added after the
        // fstat are not read.
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ok = got == bytes.size();
    }
    ::close(fd);
    return ok ? demoPlistWithData(bytes) : nullptr;
}

// Every player listed is available. Devices without a valid name are skipped, and the limit counts
// accepted players only.
std::vector<RemotePlayer> TRUDemoPlayersFromPlist(const Value &plist) {
    std::vector<RemotePlayer> out;
    const Value *devices = plist.get("Devices");
    if (!devices || !devices->asArray()) return out;
    std::set<std::string, std::less<>> seen;
    for (const Value &device : *devices->asArray()) {
        if (out.size() == kMaxRemotePlayers) break;
        const Value *name = device.get("Name");
        if (!name || !name->asString() || !isValidPlayerName(*name->asString())) continue;
        const Value *given = device.get("Identifier");
        // A missing or invalid identifier is replaced by one made from the position among accepted
        // players: the first gets "demo-1", even if bad entries came before it.
        std::string identifier = given && given->asString() && isValidPlayerIdentifier(*given->asString())
                                     ? *given->asString()
                                     : platform::format("demo-%zu", out.size() + 1);
        // The first device with an identifier is kept and later ones are dropped, made-up
        // identifiers included.
        if (!seen.insert(identifier).second) continue;
        out.push_back({std::move(identifier), *name->asString(), true});
    }
    return out;
}

PLATFORM_RUNTIME_REGISTER(TRUDemoDiscoveryViewController) {
    c.method<&TRUDemoDiscoveryViewController::initWithDemoPlist>("initWithDemoPlist:");
}

// A null argument, or an object of another class, gives an empty offline browser and not the
// shared one, so the demo does not reach the network. browser_ has to be set before the view
// loads, because viewDidLoad would otherwise pick the shared browser.
Id TRUDemoDiscoveryViewController::initWithDemoPlist(const Id &plist) {
    Id self = send<Id>(this, "init"_sel);
    auto demo = runtime::cast<TRUDemoPlist>(plist);
    demoBrowser_ = TRUServiceBrowser::offlineBrowserWithPlayers(demo ? TRUDemoPlayersFromPlist(demo->value())
                                                                     : std::vector<RemotePlayer>{});
    browser_ = demoBrowser_;
    setTitle("Remote Demo");
    return self;
}

// ---- a session's screen ----

PLATFORM_RUNTIME_REGISTER(TRUControlSessionViewController) {
    c.method<&TRUControlSessionViewController::initWithControlSession>("initWithControlSession:");
    c.method<&TRUControlSessionViewController::loadView>("loadView");
    c.method<&TRUControlSessionViewController::viewDidAppear>("viewDidAppear:");
    // Registered under UIKit's layout callback, so layoutViews runs whenever the view has laid out
    // its subviews.
    c.method<&TRUControlSessionViewController::layoutViews>("viewDidLayoutSubviews");
    c.property<&TRUControlSessionViewController::controlSession>("controlSession");
    c.method<&TRUControlSessionViewController::_reconnectWithZoom>("_reconnectWithZoom:");
}

TRUControlSessionViewController::~TRUControlSessionViewController() {
    if (observer_) QFNotificationCenter::defaultCenter()->removeObserver(observer_);
}

// Without a session the screen stays untitled and observes nothing. The observer is added only
// after session_ is set to a real session, which is why its block can use session_ unchecked.
Id TRUControlSessionViewController::initWithControlSession(const std::shared_ptr<TRUControlSession> &session) {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    session_ = session;
    if (!session) return self;
    setTitle(session->service()->name());
    if (auto browser = session->_serviceBrowser()) {
        std::weak_ptr<TRUControlSessionViewController> weak = selfOf(this);
        observer_ = QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
            TRUServiceBrowserDidUpdateServicesNotification, browser, dispatch::Queue::main(),
            [weak](const std::shared_ptr<QFNotification> &) {
                auto self = weak.lock();
                // The text changes only when the session reports that it has just lost its player;
                // other list updates leave it as it is.
                if (self && self->session_->_servicesChanged()) self->showConnected(false);
            });
    }
    return self;
}

// The parts start with empty frames, as layoutViews computes them. All three are assigned before
// setView, so a loaded view means that name_, state_ and pad_ exist; layoutViews and showConnected
// rely on that.
void TRUControlSessionViewController::loadView() {
    auto view = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    view->setBackgroundColor(UIColor::blackColor());
    name_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    name_->setFont(UIFont::systemFontOfSizeWeight(16, UIFontWeightSemibold));
    name_->setTextColor(UIColor::whiteColor());
    name_->setText(session_ ? session_->service()->name() : "");
    state_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    state_->setFont(UIFont::systemFontOfSize(13));
    state_->setTextColor(UIColor::lightGrayColor());
    state_->setText("Connecting…");
    pad_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    pad_->setBackgroundColor(UIColor::colorWithWhiteAlpha(0.15f, 1));
    pad_->layer()->setCornerRadius(12);
    pad_->setAccessibilityIdentifier("touch surface");
    view->addSubview(name_);
    view->addSubview(state_);
    view->addSubview(pad_);
    setView(view);
}

// Stacks name, state and pad from the top with margins of 8. For a view of 162 by 197 with texts
// 20 and 16 high, w is 146, the state starts at 44 and the pad at 66, with a height of 197 - 66 -
// 8 = 123. Texts are cut to w, and a view too short for the pad gives it height 0.
void TRUControlSessionViewController::layoutViews() {
    if (!isViewLoaded()) return;
    CGRect b = view()->bounds();
    CGSize n = name_->sizeThatFits(CGSizeZero), s = state_->sizeThatFits(CGSizeZero);
    const CGFloat w = b.size.width - 16;
    send<void(CGRect)>(name_, "setFrame:"_sel, CGRectMake(8, 22, std::min(n.width, w), n.height));
    send<void(CGRect)>(state_, "setFrame:"_sel, CGRectMake(8, 24 + n.height, std::min(s.width, w), s.height));
    const CGFloat top = 30 + n.height + s.height;
    send<void(CGRect)>(pad_, "setFrame:"_sel, CGRectMake(8, top, w, std::max<CGFloat>(b.size.height - top - 8, 0)));
}

// Runs at each appearance, so coming back to a screen whose session is not connected tries again.
// The notification goes out at once and does not wait for the answer.
void TRUControlSessionViewController::viewDidAppear(bool) {
    if (session_ && !session_->isConnected()) {
        std::weak_ptr<TRUControlSessionViewController> weak = selfOf(this);
        session_->connectWithCompletion([weak](bool ok) {
            if (auto self = weak.lock()) self->showConnected(ok);
        });
    }
    QFNotificationCenter::defaultCenter()->postNotificationNameObject(TRUControlSessionViewControllerDidAppear,
                                                                      shared_from_this());
}

// Does nothing before the view is loaded, since state_ does not exist yet. The new text has
// another width and the label's frame is computed from it, so a layout is asked for.
void TRUControlSessionViewController::showConnected(bool connected) {
    if (!isViewLoaded()) return;
    state_->setText(connected ? "Connected" : "Not Connected");
    view()->setNeedsLayout();
}

// Connects afresh even if the session is connected, unlike viewDidAppear. The notification here is
// posted after the answer, whether it is a success or not.
void TRUControlSessionViewController::_reconnectWithZoom(bool zoom) {
    if (!session_) return;
    std::weak_ptr<TRUControlSessionViewController> weak = selfOf(this);
    if (isViewLoaded()) state_->setText("Connecting…");
    session_->connectWithCompletion([weak, zoom](bool ok) {
        auto self = weak.lock();
        if (!self) return;
        self->showConnected(ok);
        if (zoom && self->isViewLoaded()) {
            // Shrinks the view to 0.9 in one step, then lets it grow back to full size over a
            // quarter of a second. The animation block holds the screen strongly, so it stays
            // alive until the block is released.
            self->view()->setTransform(CGAffineTransformMakeScale(0.9f, 0.9f));
            UIView::animateWithDurationAnimations(0.25, [self] { self->view()->setTransform(CGAffineTransformIdentity); });
        }
        QFNotificationCenter::defaultCenter()->postNotificationNameObject(TRUControlSessionViewControllerDidAppear, self);
    });
}

}  // namespace platform::remoteui
