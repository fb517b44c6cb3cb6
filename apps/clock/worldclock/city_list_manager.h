#pragma once
// The world clock's one source of the user's cities: the platform's list,
// one flattened record per city kept fresh on minute ticks, time and locale
// changes, reloaded when the platform announces a change or the app comes
// to the foreground; and the process-wide listener that brings the
// platform's announcement in.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/clock/worldclock/flat_city.h"
#include "platform/dispatch/queue.h"

namespace apps {

// The app's standard defaults.
inline constexpr const char *kCityClocksAppDomain = "com.ovrin.CityClocksApp";
inline constexpr const char *kPerformanceTestingEnabledKey = "PerformanceTestingEnabled";

// What the manager tells its clients, on the main thread.
class TWCCityListManagerClientProtocol {
  public:
    virtual ~TWCCityListManagerClientProtocol() = default;
    virtual void citiesDidHandleTimeUpdate() = 0;
    virtual void citiesDidHandleSignificantTimeChange() = 0;
    virtual void citiesDidHandleLocaleChange() = 0;
    virtual void citiesReloadedDidMutateIsEmpty(bool mutated, bool isEmpty) = 0;
};

// One registration with the listener: a closure, run on its queue (or at
// once without one). Equal to another of the same queue and the very same
// closure object.
class TTAWorldClockPreferencesListenerObserver : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTAWorldClockPreferencesListenerObserver, QFObject)
    using Block = std::shared_ptr<const std::function<void()>>;
    Id initWithQueueBlock(std::shared_ptr<platform::dispatch::Queue> queue, Block block);
    std::shared_ptr<platform::dispatch::Queue> queue() const { return _queue; }
    Block block() const { return _block; }
    bool isEqual(const QFObject &other) const override;
    size_t hash() const { return std::hash<const void *>()(_queue.get()); }

  private:
    std::shared_ptr<platform::dispatch::Queue> _queue;
    Block _block;
};

class TTAWorldCitiesChangedListener : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTAWorldCitiesChangedListener, QFObject)
    static std::shared_ptr<TTAWorldCitiesChangedListener> sharedListener();
    // Null (logged) for an absent closure.
    std::shared_ptr<TTAWorldClockPreferencesListenerObserver> addObserverOnQueueUsingBlock(
        std::shared_ptr<platform::dispatch::Queue> queue, TTAWorldClockPreferencesListenerObserver::Block block);
    void removeObserver(const std::shared_ptr<TTAWorldClockPreferencesListenerObserver> &observer);
    void activate();
    void deactivate();
    bool active() const { return _active; }
    size_t _observerCount() const { return _observers.size(); }
    // The platform's announcement, as the notification handler hands it on.
    void _notifyPrefsChanged();
    void _handleNotification();

  private:
    std::vector<std::shared_ptr<TTAWorldClockPreferencesListenerObserver>> _observers;
    bool _active = false;
    int _token = -1;
};

class TWCCityListManager : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TWCCityListManager, QFObject)
    ~TWCCityListManager() override;
    static std::shared_ptr<TWCCityListManager> sharedInstance();
    // Drops the shared manager (tests); the next sharedInstance makes one.
    static void _resetSharedInstanceForTesting();
    Id init();

    using Client = std::shared_ptr<TWCCityListManagerClientProtocol>;
    void addClient(const Client &client);
    void removeClient(const TWCCityListManagerClientProtocol *client);
    void notifyAllClients(const std::function<void(TWCCityListManagerClientProtocol &)> &tell);
    size_t _clientCount() const;

    void reloadCities();
    // The not-found index for a city not listed.
    static constexpr uint64_t kNotFound = 0x7FFFFFFF;
    uint64_t indexOfCity(const std::shared_ptr<WorldClockCity> &city) const;
    bool isCityInList(const std::shared_ptr<WorldClockCity> &city) const { return indexOfCity(city) != kNotFound; }

    // Absent (empty) while the list is empty or not set up.
    const std::vector<std::shared_ptr<WorldClockCity>> &cities() const { return _cities; }
    bool hasCities() const { return _hasCities; }
    const std::vector<std::shared_ptr<WorldClockFlatCity>> &flatCities() const { return _flatCities; }

    void _timeUpdate(double date);
    void significantTimeChange(const Id &notification);
    void localeChange(const Id &notification);
    void _refreshFormattedStrings();
    void _foregrounded(const Id &notification);
    void _testingWorldCitiesChanged();

  private:
    std::vector<std::weak_ptr<TWCCityListManagerClientProtocol>> _clients;
    std::vector<std::shared_ptr<WorldClockCity>> _cities;
    bool _hasCities = false;
    std::vector<std::shared_ptr<WorldClockFlatCity>> _flatCities;
    std::shared_ptr<TTAWorldClockPreferencesListenerObserver> worldCitiesChangedObserver;
    int64_t updateToken = 0;
};

// Whether the app's standard defaults hold "PerformanceTestingEnabled".
bool TWCPerformanceTestingEnabled();

}  // namespace apps
