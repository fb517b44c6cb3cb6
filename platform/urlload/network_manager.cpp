/*
 * Follows two published system states and reports this process's tokens to the network service.
 * The constructor registers for the notifications and fills the cached atomics, so later questions
 * read memory instead of asking the notification system. The token methods change a set under
 * mutex_ and send the whole set when it really changed. The publish functions at the end write the
 * same two states that the manager reads.
 */
#include "platform/urlload/network_manager.h"

#include <atomic>
#include <memory>

#include "platform/ipc/connection.h"
#include "platform/notify/named.h"
#include "platform/urlload/network_conditions.h"
#include "platform/urlload/system_network.h"
#include "platform/value/value.h"

namespace platform::urlload {

namespace {

constexpr const char *kNetworkServiceName = "com.ovrin.corvel-networkd";

// The published states as last seen (0: not published).
std::atomic<uint64_t> cellularDataState{0};
std::atomic<uint64_t> linkQualityState{0};

void readInto(int token, std::atomic<uint64_t> *into) {
    uint64_t state = 0;
    // A failed read keeps the last known value.
    if (notify::getState(token, &state) == notify::kStatusOK) into->store(state);
}

bool publishState(const char *name, uint64_t state) {
    int token = 0;
    if (notify::registerCheck(name, &token) != notify::kStatusOK) return false;
    // The state is set before the post, so a listener woken by the post already reads the new
    // value.
    const bool ok = notify::setState(token, state) == notify::kStatusOK && notify::post(name) == notify::kStatusOK;
    notify::cancel(token);
    return ok;
}

}  // namespace

NetworkManager &NetworkManager::sharedInstance() {
    static auto *manager = new NetworkManager;  // tokens may change until the very end
    return *manager;
}

NetworkManager::NetworkManager() {
    followSystemNetwork();
    auto queue = dispatch::Queue::createSerial("com.ovrin.network.manager");
    int dataToken = 0, qualityToken = 0;
    const bool data = notify::registerDispatch(kSystemCellularDataName, &dataToken, queue,
                                               [](int token) { readInto(token, &cellularDataState); }) ==
                      notify::kStatusOK;
    const bool quality = notify::registerDispatch(kSystemLinkQualityName, &qualityToken, queue,
                                                  [](int token) { readInto(token, &linkQualityState); }) ==
                         notify::kStatusOK;
    // Reading after registering means a post in between is not missed. Running on the handlers'
    // serial queue keeps an older value from overwriting a newer one, and sync has the values
    // loaded before the constructor returns.
    queue->sync([=] {
        if (data) readInto(dataToken, &cellularDataState);
        if (quality) readInto(qualityToken, &linkQualityState);
    });
}

// Callers hold mutex_, so messages are handed over in the order of the changes. The connection is
// made once: if that fails, this and later updates are dropped while the local sets still change.
void NetworkManager::send(const char *kind, const std::set<std::string> &tokens) const {
    // One connection for the process; the stand-in keeps what it was told
    // last per process, so a lost update is mended by the next one.
    static const std::shared_ptr<ipc::Connection> connection = [] {
        auto c = ipc::Connection::createForService(kNetworkServiceName, nullptr);
        if (c) {
            c->setEventHandler([](const Value &) {});
            c->activate();
        }
        return c;
    }();
    if (!connection) return;
    Value list = Value::array();
    for (const auto &token : tokens) list.push(token);
    connection->send(Value::Dictionary{{"request", Value("tokens")}, {"kind", Value(kind)}, {"tokens", list}});
}

void NetworkManager::addFastDormancyDisableToken(const std::string &token) {
    std::lock_guard lock(mutex_);
    // Tokens are not counted: adding "a" twice sends one message, and a single removal drops it.
    if (dormancy_.insert(token).second) send("fastDormancy", dormancy_);
}

void NetworkManager::removeFastDormancyDisableToken(const std::string &token) {
    std::lock_guard lock(mutex_);
    // Removing a token that is not held sends nothing.
    if (dormancy_.erase(token)) send("fastDormancy", dormancy_);
}

void NetworkManager::addWiFiAutoAssociationClientToken(const std::string &token) {
    std::lock_guard lock(mutex_);
    if (association_.insert(token).second) send("wifiAssociation", association_);
}

void NetworkManager::removeWiFiAutoAssociationClientToken(const std::string &token) {
    std::lock_guard lock(mutex_);
    if (association_.erase(token)) send("wifiAssociation", association_);
}

// Returns a copy, so the caller can walk it without the lock.
std::set<std::string> NetworkManager::fastDormancyDisableTokens() const {
    std::lock_guard lock(mutex_);
    return dormancy_;
}

std::set<std::string> NetworkManager::wiFiAutoAssociationClientTokens() const {
    std::lock_guard lock(mutex_);
    return association_;
}

bool NetworkManager::isDataConnectionActive() const { return cellularDataState.load() == kSystemNetworkOn; }

int NetworkManager::linkQualityForInterfaceType(int type) const {
    const uint64_t state = linkQualityState.load();
    // Valid states run from 1 (quality -2) to 103 (quality 100); 0 means nothing was published.
    if (state == 0 || state > 103) return kLinkQualityNotMeasured;
    // The Wi-Fi switch alone decides which link is primary. With Wi-Fi on and state 53, the Wi-Fi
    // type gives 50 and the cellular type gives -2.
    const int primary = NetworkConditions::wifiEnabled() ? kNetworkInterfaceTypeWiFi : kNetworkInterfaceTypeCellular;
    if (type != primary) return kLinkQualityNotMeasured;
    // The cast to signed comes before the subtraction, since 2 - 3 in unsigned arithmetic would
    // wrap instead of giving -1.
    return static_cast<int>(static_cast<int64_t>(state) - 3);
}

bool publishSystemCellularData(bool active) {
    return publishState(kSystemCellularDataName, active ? kSystemNetworkOn : kSystemNetworkOff);
}

bool publishSystemLinkQuality(int64_t quality) {
    // Checked before the shift by 3: a quality of -3 would become state 0, which reads as not
    // published.
    if (quality < kLinkQualityNotMeasured || quality > 100) return false;
    return publishState(kSystemLinkQualityName, static_cast<uint64_t>(quality + 3));
}

}  // namespace platform::urlload
