/*
 * Turns country codes heard over Wi-Fi into a guessed country list, and that list into languages
 * to offer first. create stores the weak self_ and then runs init, which takes a fresh enough
 * guess from the defaults or else starts a scan. The scan's answer reaches _scanComplete, which
 * maps, filters and counts the codes, sets guessedCountries_, saves it, tells observers and the
 * setup flow, and lets go of the Wi-Fi client. guessedLanguages works from guessedCountries_ at
 * the time of the call, so it gives none until a guess is there. Alias table, valid codes and
 * system languages are loaded on first need and then kept in the controller.
 */
#include "companion/setup/language/welko_location_controller.h"

#include <algorithm>
#include <map>

#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/app/setup_log.h"
#include "companion/setup/app/setup_utilities.h"
#include "companion/setup/flow/setup_controller.h"
#include "platform/bundle/bundle.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/locale/international.h"
#include "platform/locale/locale.h"
#include "platform/notify/center.h"
#include "platform/setuplink/setup_link_functions.h"
#include "platform/setuplink/trestlo_performance_monitor.h"
#include "platform/ui/application.h"
#include "platform/value/plist.h"

namespace companion {

using namespace platform;

namespace {

std::shared_ptr<WelkoLocationController> &shared() {
    // The holder is allocated and not freed, so a controller still in it at exit is not destroyed
    // during static teardown.
    static auto *instance = new std::shared_ptr<WelkoLocationController>;
    return *instance;
}

std::string join(const std::vector<std::string> &list) {
    std::string out = "(";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i];
    return out + ")";
}

// "(null)" tells a missing list from an empty one, which join writes as "()".
std::string joinOptional(const std::optional<std::vector<std::string>> &list) {
    return list ? join(*list) : std::string("(null)");
}

bool contains(const std::vector<std::string> &list, const std::string &item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The codes an alias entry stands for: the entry's strings, or the entry alone.
Countries aliasCodes(const Value &entry) {
    // An entry of another type, or an array without strings, gives an empty list, and
    // _checkForAliases then removes the code without a replacement.
    Countries out;
    if (const auto *array = entry.asArray()) {
        for (const Value &v : *array)
            if (v.isString()) out.push_back(*v.asString());
    } else if (entry.isString()) {
        out.push_back(*entry.asString());
    }
    return out;
}

}  // namespace

std::shared_ptr<WelkoLocationController> WelkoLocationController::sharedWelkoLocationController() {
    auto &instance = shared();
    // The first call may start a scan, since create runs init. The shared place stays empty until
    // create returns, so code reached from init must not call this function, or it would make a
    // second controller.
    if (!instance) instance = create();
    return instance;
}

void WelkoLocationController::_setSharedWelkoLocationController(std::shared_ptr<WelkoLocationController> controller) {
    shared() = std::move(controller);
}

std::shared_ptr<WelkoLocationController> WelkoLocationController::create() {
    std::shared_ptr<WelkoLocationController> c(new WelkoLocationController);
    // Must come before init: the scan callback copies self_, and an empty one would make it drop
    // the result.
    c->self_ = c;
    c->init();
    return c;
}

WelkoLocationController::~WelkoLocationController() {
    // client_ is still set here when a scan was not closed; the client is taken off the queue
    // before the last member reference goes.
    if (client_) client_->unschedule();
}

void WelkoLocationController::init() {
    guessedCountries_ = _countriesFromDefaults();
    // _countriesFromDefaults gives none rather than an empty list, so having a value is enough to
    // skip the scan.
    if (!guessedCountries_) _startWifiScan();
}

std::optional<Countries> WelkoLocationController::_countriesFromDefaults() {
    const Value stored = WelkoPreferencesController::welkoPreferences().dictionaryForKey(kGuessedCountryKey);
    std::optional<Countries> countries;
    if (const Value *list = stored.get("countries"); list && list->isArray()) {
        countries.emplace();
        for (const Value &v : *list->asArray())
            if (v.isString()) countries->push_back(*v.asString());
    }
    std::optional<Value::Date> at;
    if (const Value *date = stored.get("at")) at = date->asDate();
    if (setuplink::KWIsInternalInstall()) {
        const Value forced = KWUserDefaultValue(kForceCountryForLanguageKey);
        // The forced code replaces just the list; the stored date still has to pass the age test
        // below.
        if (forced.isString()) {
            KWSetupLog("ForceCountryForLanguage %@", *forced.asString());
            countries = Countries{*forced.asString()};
        }
    }
    const double now = dispatch::currentDateSinceReferenceDate();
    auto flow = SetupController::currentSetupController();
    KWSetupLog("Setup Assistant Location: stored in defaults: countries = '%@' at = %@ now = %@ fake mode? %s",
               joinOptional(countries), at ? Value(*at).description() : std::string("(null)"),
               Value(Value::Date{now}).description(), flow && flow->startedInFakeMode() ? "Y" : "N");
    std::optional<Countries> result;
    // Both ends of the window count. With now at 10000 and a maximum age of 7200, a date of 2800
    // is accepted and 2799 is too old. A date of 10001 is refused as well, so a clock set back
    // does not keep a guess alive beyond its time.
    if (at && countries && !countries->empty() && at->secondsSinceReference >= now - kGuessedCountryMaximumAge &&
        at->secondsSinceReference <= now)
        result = countries;
    KWSetupLog("Setup Assistant Location: countries from defaults = '%@'", joinOptional(result));
    return result;
}

void WelkoLocationController::_setGuessedCountryDefault(const Countries &countries) {
    // Key names and clock must match what _countriesFromDefaults reads, or the guess is not found
    // or its age comes out wrong.
    Value::Array list(countries.begin(), countries.end());
    KWSetUserDefault(kGuessedCountryKey, Value(Value::Dictionary{
                                             {"countries", Value(std::move(list))},
                                             {"at", Value(Value::Date{dispatch::currentDateSinceReferenceDate()})},
                                         }));
}

void WelkoLocationController::_startWifiScan() {
    // The start mark is paired with the end mark in _closeWifiConnection, so the failure exits
    // below go through that method too.
    setuplink::KWTrestloResponsePerformanceMonitor::sharedMonitor().markStartOfActivityAtTime(
        kWiFiLanguageScanActivity, dispatch::currentDateSinceReferenceDate());
    client_.reset();
    device_.clear();
    client_ = wifi::Client::create(wifi::kClientTypeNormal);
    if (!client_) {
        KWSetupLog("Setup Assistant Location: WiFiManagerClientCreate failed");
    } else {
        client_->scheduleWithQueue(dispatch::Queue::main());
        const auto devices = client_->devices();
        if (devices.empty()) KWSetupLog("Setup Assistant Location: no WiFi devices found");
        if (!devices.empty() && !devices.front().empty()) {
            device_ = devices.front();
            KWSetupLog("Setup Assistant Location: started wifi scan");
        } else {
            KWSetupLog("Setup Assistant Location: could not get wifi device");
        }
    }
    // Covers a missing client as well as a missing device, because device_ was cleared above and
    // is filled only when both exist.
    if (device_.empty()) {
        _closeWifiConnection();
        return;
    }
    // A weak pointer keeps a pending scan from holding the controller alive. Once locked in the
    // callback, it does hold it until _scanComplete returns, even if an observer replaces the
    // shared instance meanwhile.
    std::weak_ptr<WelkoLocationController> weak = self_;
    const int result = client_->scanAsync(device_, Value::dictionary(), [weak](const std::vector<wifi::Network> &networks, int error) {
        KWSetupLog("Setup Assistant Location: Wifi scan raw results: %d candidates, Error? %d", int(networks.size()), error);
        if (auto self = weak.lock()) self->_scanComplete(networks, error != 0);
    });
    if (result != 0) {
        KWSetupLog("Setup Assistant Location: Wifi scan failed with error %d", result);
        _closeWifiConnection();
    }
}

void WelkoLocationController::_scanComplete(const std::vector<wifi::Network> &networks, bool error) {
    if (guessedCountries_) return;
    if (error) {
        _closeWifiConnection();
        return;
    }
    if (!networks.empty()) {
        Countries codes;
        for (const auto &network : networks) {
            uint8_t buffer[8] = {};
            const size_t length = wifi::copyCountryCode(network, buffer, sizeof buffer);
            // Shorter codes cast no vote and longer ones are cut to two bytes, so "USI" and "US "
            // both count for US.
            if (length >= 2) codes.emplace_back(reinterpret_cast<const char *>(buffer), 2);
        }
        // Aliases are resolved before counting, so votes for an alias and for its target add up,
        // and an alias for two codes gives a vote to each.
        codes = _checkForAliasesOrInvalid(codes);
        // Counted in the order the codes first came.
        std::vector<std::pair<std::string, size_t>> counts;
        for (const auto &code : codes) {
            auto it = std::find_if(counts.begin(), counts.end(), [&](const auto &c) { return c.first == code; });
            if (it == counts.end())
                counts.emplace_back(code, 1);
            else
                ++it->second;
        }
        size_t max = 0;
        for (const auto &[code, count] : counts) {
            KWSetupLog("Setup Assistant Location: Wifi scan found %lu APs for '%@'", (unsigned long)count, code);
            max = std::max(max, count);
        }
        // Ties are kept. DE, FR, DE, FR, AT counts as 2, 2, 1, so the guess is DE and FR in that
        // order. With no valid code the counts are empty, and neither guessedCountries_ nor the
        // defaults are touched.
        Countries guess;
        for (const auto &[code, count] : counts)
            if (count == max) guess.push_back(code);
        if (!guess.empty()) {
            KWSetupLog("Setup Assistant Location: Wifi scan guessed countries: '%@'", join(guess));
            guessedCountries_ = guess;
            _setGuessedCountryDefault(guess);
        } else {
            KWSetupLog("No valid countries in Wifi scan.");
        }
    }
    // Sent after guessedCountries_ is set, so a listener can ask for guessedLanguages at once. A
    // scan that found nothing is announced too; one that ended in an error is not.
    notify::Center::defaultCenter().post(WelkoLocationGuessedLanguagesChangedNotifications);
    if (auto flow = SetupController::currentSetupController()) flow->countryScanUpdate();
    _closeWifiConnection();
}

void WelkoLocationController::_closeWifiConnection() {
    setuplink::KWTrestloResponsePerformanceMonitor::sharedMonitor().markEndOfActivityAtTime(
        kWiFiLanguageScanActivity, dispatch::currentDateSinceReferenceDate());
    if (client_) client_->unschedule();
    client_.reset();
    device_.clear();
}

const Value &WelkoLocationController::aliasDict() {
    if (!aliasDict_) {
        // Set to an empty dictionary first, so a missing or unreadable resource counts as no
        // aliases and is not looked for again.
        aliasDict_ = Value::dictionary();
        auto bundle = bundle::Bundle::bundleWithPath(ui::mainBundlePath());
        const std::string path = bundle ? bundle->pathForResourceOfType("CountryAlias", "plist") : std::string();
        if (!path.empty())
            if (auto value = plist::readFile(path); value && value->isDictionary()) aliasDict_ = std::move(*value);
    }
    return *aliasDict_;
}

Countries *WelkoLocationController::_checkForAliases(Countries *codes) {
    if (!codes) return nullptr;
    const Value *map = aliasDict().get("countryAlias");
    if (!map || !map->isDictionary()) return codes;
    size_t i = 0;
    while (i < codes->size()) {
        const Value *entry = map->get((*codes)[i]);
        if (!entry) {
            ++i;
            continue;
        }
        Countries replacement = aliasCodes(*entry);
        // Logged before the erase, which removes the code being named.
        KWSetupLog("Setup Assistant Location: Found country '%@', but this is an alias for '%@'", (*codes)[i],
                   entry->isString() ? *entry->asString() : join(replacement));
        codes->erase(codes->begin() + std::ptrdiff_t(i));
        codes->insert(codes->begin() + std::ptrdiff_t(i), replacement.begin(), replacement.end());
        // Steps past the inserted codes, so they are not looked up again and an alias naming
        // itself cannot loop. If AA stands for BB and CC, the list AA, DD becomes BB, CC, DD and i
        // moves from 0 to 2, at DD.
        i += replacement.size();
    }
    return codes;
}

Countries WelkoLocationController::_checkForAliasesOrInvalid(const Countries &codes) {
    if (!validCountries_) {
        validCountries_.emplace();
        for (const auto &identifier : locale::availableLocaleIdentifiers()) {
            const auto parts = locale::componentsFromLocaleIdentifier(identifier);
            auto it = parts.find(locale::kLocaleCountryCode);
            if (it != parts.end() && it->second.isString()) validCountries_->insert(*it->second.asString());
        }
    }
    // Mapping comes before the validity test, so a code that no locale uses still counts if its
    // alias leads to one that does. The caller's list stays as it was.
    Countries mapped = codes;
    _checkForAliases(&mapped);
    Countries out;
    for (const auto &code : mapped) {
        if (validCountries_->count(code))
            out.push_back(code);
        else
            KWSetupLog("Setup Assistant Location: Found country '%@', but this is not a valid country code, ignoring", code);
    }
    return out;
}

std::optional<std::vector<std::string>> WelkoLocationController::guessedLanguages() {
    // None means no country is guessed; an empty list means the countries are known but no system
    // language matched.
    if (!guessedCountries_ || guessedCountries_->empty()) return std::nullopt;
    if (!systemLanguages_) systemLanguages_ = locale::systemLanguages();
    const auto &system = *systemLanguages_;
    std::vector<std::vector<std::string>> perCountry;
    for (const auto &country : *guessedCountries_) {
        std::vector<std::string> list;
        const auto preferred = locale::preferredLanguagesForRegion(country);
        std::string region = country;
        // The cast matters: toupper is undefined for a negative char.
        for (char &c : region) c = char(std::toupper(static_cast<unsigned char>(c)));
        // Walked from least to most preferred, so the best language ends up at the back, where the
        // merge can pop it cheaply. For each one the regional form is tried first, then its parent
        // locale, then the bare language; without a match it is left out.
        for (auto it = preferred.rbegin(); it != preferred.rend(); ++it) {
            const std::string combined = *it + "-" + region;
            if (contains(system, combined)) {
                list.push_back(combined);
            } else if (auto parent = locale::parentLocaleIdentifier(combined); parent && contains(system, *parent)) {
                list.push_back(*parent);
            } else if (contains(system, *it)) {
                list.push_back(*it);
            }
        }
        KWSetupLog("Setup Assistant Location: Languages (in reverse order) for country %@ = %@", country, join(list));
        perCountry.push_back(std::move(list));
    }
    std::vector<std::string> result;
    // Takes one language from each country per round. With de, en for the first and de-CH, fr for
    // the second, the result is de, de-CH, en, fr. A duplicate is skipped but still uses up that
    // country's turn, and a round that finds the lists empty ends the loop.
    for (bool took = true; took;) {
        took = false;
        for (auto &list : perCountry) {
            if (list.empty()) continue;
            took = true;
            if (!contains(result, list.back())) result.push_back(list.back());
            list.pop_back();
        }
    }
    KWSetupLog("Setup Assistant Location: Languages for countries %@ = %@", join(*guessedCountries_), join(result));
    // Keeps the first answer, even an empty one, while later calls may return something else after
    // the countries change.
    if (!firstGuessedLanguages_) firstGuessedLanguages_ = result;
    return result;
}

}  // namespace companion
