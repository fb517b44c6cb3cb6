/*
 * Keeps a copy of the platform's city list, with one flat record per city in the same order, and
 * tells its clients after reloads, minute ticks, significant time changes and locale changes. A
 * preferences notification reaches the listener, which checks on a later turn of the main queue
 * that the cities were modified and then runs its observers' blocks; the manager's block reloads
 * the list. Records and list are brought up to date before clients are told, so a client can read
 * them from its callback. Nothing here takes a lock, and the deferred work runs on the main queue.
 */
#include "apps/clock/worldclock/city_list_manager.h"

#include <algorithm>

#include "apps/clock/shared/logging.h"
#include "apps/clock/worldclock/performance_test_plist.h"
#include "platform/notify/center.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"

namespace apps {

using namespace platform::ui;
using namespace platform::runtime::literals;
namespace worldclock = platform::worldclock;

// The preference is read on each call and nothing is cached here; false is the fallback.
bool TWCPerformanceTestingEnabled() {
    return platform::prefs::copyValue(kCityClocksAppDomain, kPerformanceTestingEnabledKey).boolValue(false);
}

// ---- the observer ----

PLATFORM_RUNTIME_REGISTER(TTAWorldClockPreferencesListenerObserver) {}

Id TTAWorldClockPreferencesListenerObserver::initWithQueueBlock(std::shared_ptr<platform::dispatch::Queue> queue,
                                                               Block block) {
    _queue = std::move(queue);
    _block = std::move(block);
    return shared_from_this();
}

// Blocks compare by pointer, not by what they do: two observers are equal only if they share one
// queue and the very same block object. Wrapping the same lambda twice gives two unequal
// observers.
bool TTAWorldClockPreferencesListenerObserver::isEqual(const QFObject &other) const {
    if (this == &other) return true;
    auto *o = dynamic_cast<const TTAWorldClockPreferencesListenerObserver *>(&other);
    return o && o->_queue == _queue && o->_block == _block;
}

// ---- the listener ----

PLATFORM_RUNTIME_REGISTER(TTAWorldCitiesChangedListener) {
    c.classMethod<&TTAWorldCitiesChangedListener::sharedListener>("sharedListener");
    c.method<&TTAWorldCitiesChangedListener::activate>("activate");
    c.method<&TTAWorldCitiesChangedListener::deactivate>("deactivate");
    c.method<&TTAWorldCitiesChangedListener::_notifyPrefsChanged>("_notifyPrefsChanged");
}

// The pointer is allocated once and never freed, so the listener outlives static destruction and a
// manager destroyed late can still call removeObserver on it.
std::shared_ptr<TTAWorldCitiesChangedListener> TTAWorldCitiesChangedListener::sharedListener() {
    static auto *listener =
        new std::shared_ptr<TTAWorldCitiesChangedListener>(std::make_shared<TTAWorldCitiesChangedListener>());
    return *listener;
}

// Registers a block, to run on the given queue, or directly inside _notifyPrefsChanged if the
// queue is null. A null or empty block is refused with nullptr. The first observer also starts the
// system registration.
std::shared_ptr<TTAWorldClockPreferencesListenerObserver> TTAWorldCitiesChangedListener::addObserverOnQueueUsingBlock(
    std::shared_ptr<platform::dispatch::Queue> queue, TTAWorldClockPreferencesListenerObserver::Block block) {
    if (!block || !*block) {
        TTALogForCategory(TTALoggingCategoryCityClocksApp).debug("Attempt to set nil block on %@ ", objectClass()->name());
        return nullptr;
    }
    // The observer must be owned by a shared_ptr before its init runs, because init calls
    // shared_from_this.
    auto observer = std::make_shared<TTAWorldClockPreferencesListenerObserver>();
    observer->initWithQueueBlock(std::move(queue), std::move(block));
    // A duplicate is not stored, yet the caller still gets an observer equal to the stored one.
    // Adding the same queue and block twice leaves one entry, and removing through either returned
    // observer takes that entry away.
    bool known = std::any_of(_observers.begin(), _observers.end(), [&](const auto &o) { return o->isEqual(*observer); });
    if (!known) {
        _observers.push_back(observer);
        if (!_active) activate();
    }
    return observer;
}

// Matches by isEqual, not by address. Null and unknown observers are ignored, and removing the
// last one cancels the system registration.
void TTAWorldCitiesChangedListener::removeObserver(const std::shared_ptr<TTAWorldClockPreferencesListenerObserver> &observer) {
    if (!observer) return;
    auto it = std::find_if(_observers.begin(), _observers.end(), [&](const auto &o) { return o->isEqual(*observer); });
    if (it == _observers.end()) return;
    _observers.erase(it);
    if (_observers.empty()) deactivate();
}

void TTAWorldCitiesChangedListener::activate() {
    _active = true;
    // A token of zero or more means already registered; registering again would overwrite it and
    // leave the first registration impossible to cancel.
    if (_token >= 0) return;
    std::weak_ptr<TTAWorldCitiesChangedListener> weak =
        std::static_pointer_cast<TTAWorldCitiesChangedListener>(shared_from_this());
    uint32_t status = platform::notify::registerDispatch(worldclock::kPreferencesChangedNotification, &_token,
                                                         platform::dispatch::Queue::main(), [weak](int) {
                                                             if (auto self = weak.lock()) self->_handleNotification();
                                                         });
    if (status != platform::notify::kStatusOK) {
        // Back to -1, the mark for no registration, so deactivate cancels nothing and another call
        // to activate tries again.
        _token = -1;
        TTALogForCategory(TTALoggingCategoryCityClocksApp)
            .error("Could not listen for %s (%u)", worldclock::kPreferencesChangedNotification, status);
    }
}

void TTAWorldCitiesChangedListener::deactivate() {
    _active = false;
    if (_token >= 0) platform::notify::cancel(_token);
    _token = -1;
}

void TTAWorldCitiesChangedListener::_handleNotification() {
    if (TWCPerformanceTestingEnabled()) TWCRecordPerformanceTestEntry("cityAdded", "");
    std::weak_ptr<TTAWorldCitiesChangedListener> weak =
        std::static_pointer_cast<TTAWorldCitiesChangedListener>(shared_from_this());
    // The check runs on a later turn of the main queue, so the listener may be deactivated in
    // between; _notifyPrefsChanged tests _active again for that reason.
    platform::dispatch::Queue::main()->async([weak] {
        if (auto self = weak.lock()) self->_notifyPrefsChanged();
    });
}

void TTAWorldCitiesChangedListener::_notifyPrefsChanged() {
    if (!_active) return;
    auto manager = worldclock::WorldClockManager::sharedManager();
    // The notification covers preferences in general, so observers are left alone unless the
    // cities were modified. The platform list is loaded before any block runs.
    if (!manager->checkIfCitiesModified()) return;
    manager->loadCities();
    // A closure may remove observers: walk a copy.
    auto observers = _observers;
    for (const auto &o : observers) {
        // The block is shared, so the queued call keeps it alive by itself. It can therefore still
        // run after its observer was removed.
        auto block = o->block();
        if (o->queue()) o->queue()->async([block] { (*block)(); });
        else (*block)();
    }
}

// ---- the manager ----

namespace {
// Returns a reference, so that sharedInstance can fill the slot and the testing reset can empty
// it.
std::shared_ptr<TWCCityListManager> &sharedSlot() {
    static auto *slot = new std::shared_ptr<TWCCityListManager>();
    return *slot;
}
}  // namespace

PLATFORM_RUNTIME_REGISTER(TWCCityListManager) {
    // The notification center reaches the handlers through these names, so each must match the
    // string passed in init, including the trailing colon on handlers that take an argument.
    c.classMethod<&TWCCityListManager::sharedInstance>("sharedInstance");
    c.method<&TWCCityListManager::init>("init");
    c.method<&TWCCityListManager::reloadCities>("reloadCities");
    c.method<&TWCCityListManager::significantTimeChange>("significantTimeChange:");
    c.method<&TWCCityListManager::localeChange>("localeChange:");
    c.method<&TWCCityListManager::_foregrounded>("_foregrounded:");
    c.method<&TWCCityListManager::_timeUpdate>("_timeUpdate:");
    c.method<&TWCCityListManager::_testingWorldCitiesChanged>("_testingWorldCitiesChanged");
}

std::shared_ptr<TWCCityListManager> TWCCityListManager::sharedInstance() {
    auto &slot = sharedSlot();
    // The slot is filled only once make has returned, so code run from init must not call
    // sharedInstance: it would find the slot empty and start a second manager.
    if (!slot) slot = make<TWCCityListManager>(TWCCityListManager::runtimeClass(), "init"_sel);
    return slot;
}

void TWCCityListManager::_resetSharedInstanceForTesting() { sharedSlot().reset(); }

Id TWCCityListManager::init() {
    Id self = shared_from_this();
    // Fills the list before any notification or timer can arrive. A new manager has no clients
    // yet, so this reload tells nobody.
    reloadCities();
    auto center = QFNotificationCenter::defaultCenter();
    center->addObserverSelectorNameObject(self, "significantTimeChange:", UIApplicationSignificantTimeChangeNotification,
                                          nullptr);
    center->addObserverSelectorNameObject(self, "localeChange:", QFCurrentLocaleDidChangeNotification, nullptr);
    center->addObserverSelectorNameObject(self, "_foregrounded:", UIApplicationWillEnterForegroundNotification, nullptr);

    // The listener and the timer keep these closures, so they capture the manager weakly; a strong
    // capture would keep it from ever being destroyed.
    std::weak_ptr<TWCCityListManager> weak = std::static_pointer_cast<TWCCityListManager>(self);
    auto block = std::make_shared<const std::function<void()>>([weak] {
        auto manager = weak.lock();
        if (!manager) return;
        if (TWCPerformanceTestingEnabled()) manager->_testingWorldCitiesChanged();
        else manager->reloadCities();
    });
    worldCitiesChangedObserver =
        TTAWorldCitiesChangedListener::sharedListener()->addObserverOnQueueUsingBlock(platform::dispatch::Queue::main(), block);
    updateToken = platform::complication::DSTClockTimer::sharedInstance()->startMinuteUpdatesWithHandlerIdentificationLog(
        [weak](double date) {
            if (auto manager = weak.lock()) manager->_timeUpdate(date);
        },
        [] { return std::string("TWCCityListManager"); });
    return self;
}

TWCCityListManager::~TWCCityListManager() {
    platform::notify::Center::defaultCenter().removeObservers(this);
    // Undoes what init set up. Removing a null observer does nothing, and removing the listener's
    // last one also stops its system registration.
    TTAWorldCitiesChangedListener::sharedListener()->removeObserver(worldCitiesChangedObserver);
    if (updateToken) platform::complication::DSTClockTimer::sharedInstance()->stopMinuteUpdatesForToken(updateToken);
}

// Clients are held weakly, and a new one is called back before this returns, so it must be ready
// for citiesReloadedDidMutateIsEmpty when it registers. A null or already registered client gets
// no callback.
void TWCCityListManager::addClient(const Client &client) {
    if (!client) return;
    // Expired entries must go first, or the size test below would count them: with one dead entry
    // and one new client the size is 1, and the list is reloaded.
    _clients.erase(std::remove_if(_clients.begin(), _clients.end(), [](const auto &w) { return w.expired(); }),
                   _clients.end());
    for (const auto &w : _clients)
        if (w.lock() == client) return;
    _clients.push_back(client);
    if (_clients.size() == 1) {
        reloadCities();
        return;
    }
    // The manager's own list: the platform's may be ahead of it (or set up
    // before the default city was).
    client->citiesReloadedDidMutateIsEmpty(true, _cities.empty());
}

// Takes a raw pointer and only compares it, never reads through it. Expired entries are dropped in
// the same pass.
void TWCCityListManager::removeClient(const TWCCityListManagerClientProtocol *client) {
    _clients.erase(std::remove_if(_clients.begin(), _clients.end(),
                                  [&](const auto &w) {
                                      auto c = w.lock();
                                      return !c || c.get() == client;
                                  }),
                   _clients.end());
}

size_t TWCCityListManager::_clientCount() const {
    return static_cast<size_t>(std::count_if(_clients.begin(), _clients.end(), [](const auto &w) { return !w.expired(); }));
}

// Because a copy is walked, a client removed during the round is still told, and one added during
// it is not told by this round.
void TWCCityListManager::notifyAllClients(const std::function<void(TWCCityListManagerClientProtocol &)> &tell) {
    // A client told may free another (the pager, when the list pops back):
    // tell a copy, holding each until all were told.
    std::vector<Client> clients;
    for (const auto &w : _clients)
        if (auto c = w.lock()) clients.push_back(std::move(c));
    for (const auto &c : clients) tell(*c);
}

void TWCCityListManager::reloadCities() {
    bool exists = false;
    // The call fills exists, which && reads only afterwards; the flag must be both present and
    // true.
    const bool setUp = worldclock::WorldClockManager::defaultCityAdded(&exists) && exists;
    // A shown list whose default city is no longer set up (the flag turned
    // off, or lost with a damaged preference file) goes, as an emptied one
    // does, so its rows do not stay with times that no longer tick.
    bool mutated = !setUp && _hasCities && !_cities.empty();
    if (setUp) {
        auto platformManager = worldclock::WorldClockManager::sharedManager();
        platformManager->loadCities();
        const auto &fresh = platformManager->cityList();
        // Order counts: A, B against B, A is a change. The size test must come before std::equal,
        // which reads as many elements of _cities as fresh has.
        mutated = !_hasCities || fresh.size() != _cities.size() ||
                  !std::equal(fresh.begin(), fresh.end(), _cities.begin(),
                              [](const auto &a, const auto &b) { return a->isEqual(*b); });
        if (!fresh.empty()) {
            if (mutated) {
                _cities = fresh;
                _hasCities = true;
                // Records of cities that stay are reused. Going from A, B to B, C keeps B's
                // record, makes one for C and drops A's with the pool.
                std::vector<std::shared_ptr<WorldClockFlatCity>> pool = std::move(_flatCities);
                _flatCities.clear();
                for (const auto &city : _cities) {
                    auto it = std::find_if(pool.begin(), pool.end(),
                                           [&](const auto &record) { return record->city()->isEqual(*city); });
                    if (it != pool.end()) {
                        _flatCities.push_back(*it);
                        // A used record leaves the pool, so two equal cities never share one.
                        pool.erase(it);
                    } else {
                        _flatCities.push_back(WorldClockFlatCity::flatCityWithCity(city));
                    }
                }
            }
            notifyAllClients([&](TWCCityListManagerClientProtocol &c) { c.citiesReloadedDidMutateIsEmpty(mutated, false); });
            return;
        }
    }
    // Reached when the default city is not set up or the loaded list is empty. Everything is
    // cleared before clients are told.
    _cities.clear();
    _hasCities = false;
    _flatCities.clear();
    notifyAllClients([&](TWCCityListManagerClientProtocol &c) { c.citiesReloadedDidMutateIsEmpty(mutated, true); });
}

// Gives the position of the first equal city, or kNotFound for null or an absent one. The same
// index fits _flatCities.
uint64_t TWCCityListManager::indexOfCity(const std::shared_ptr<WorldClockCity> &city) const {
    if (!city) return kNotFound;
    for (size_t i = 0; i < _cities.size(); ++i)
        if (_cities[i]->isEqual(*city)) return i;
    return kNotFound;
}

void TWCCityListManager::_timeUpdate(double date) {
    for (const auto &record : _flatCities) record->timeChanged(date);
    notifyAllClients([](TWCCityListManagerClientProtocol &c) { c.citiesDidHandleTimeUpdate(); });
}

void TWCCityListManager::significantTimeChange(const Id &) {
    std::weak_ptr<TWCCityListManager> weak = std::static_pointer_cast<TWCCityListManager>(shared_from_this());
    // Deferred to the main queue; if the manager is gone by then, nothing happens.
    platform::dispatch::Queue::main()->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        for (const auto &record : self->_flatCities) record->timeChangedNow();
        self->notifyAllClients([](TWCCityListManagerClientProtocol &c) { c.citiesDidHandleSignificantTimeChange(); });
    });
}

void TWCCityListManager::localeChange(const Id &) {
    std::weak_ptr<TWCCityListManager> weak = std::static_pointer_cast<TWCCityListManager>(shared_from_this());
    platform::dispatch::Queue::main()->async([weak] {
        if (auto self = weak.lock()) self->_refreshFormattedStrings();
    });
}

void TWCCityListManager::_refreshFormattedStrings() {
    for (const auto &record : _flatCities) record->localeChanged();
    notifyAllClients([](TWCCityListManagerClientProtocol &c) { c.citiesDidHandleLocaleChange(); });
}

void TWCCityListManager::_foregrounded(const Id &) { reloadCities(); }

void TWCCityListManager::_testingWorldCitiesChanged() {
    reloadCities();
    // Recorded after the reload has returned, when the clients have already been told, and names
    // the cityAdded entry that _handleNotification records.
    TWCRecordPerformanceTestEntry("cityDisplayed", "cityAdded");
}

}  // namespace apps
