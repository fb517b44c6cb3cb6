/*
 * Decides from a store-bag profile whether, and how, reporting over HTTPS is allowed for the
 * current client. updateBackendState picks an entry of the profile's "clients" list by client name
 * and service, then passes it through consent, country, device, filter and sampling checks to
 * reach a state that updateState stores. Along the way it fills in the post URLs, filters,
 * thresholds and event lists, which the accessors hand out as copies. These settings share
 * _configMutex, which the helpers take themselves, so a caller must not already hold it. User
 * information must be set first, unless requireUserInfo is off.
 */
#include "diagnostics/reporting/https_post_backend.h"

#include <cmath>

#include "diagnostics/reporting/reporting_utilities.h"
#include "diagnostics/reporting/storebag.h"
#include "platform/locale/locale.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/prefs/prefs.h"
#include "platform/rtcreporting/rtcreporting.h"

namespace diagnostics {

namespace rtc = platform::rtcreporting;

namespace {

const platform::log::Handle &log() { return reportingLog(); }

// Folds ASCII letters only and ignores the process locale; the bytes of other UTF-8 characters
// compare as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// An empty needle is found in any haystack, so an empty list element matches every string.
bool containsIgnoringCase(const std::string &haystack, const std::string &needle) {
    if (needle.size() > haystack.size()) return false;
    for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        size_t j = 0;
        while (j < needle.size() && lower(haystack[i + j]) == lower(needle[j])) ++j;
        if (j == needle.size()) return true;
    }
    return false;
}

// The whitelist flag settles the cases with nothing to compare. A list that is absent, not an
// array or empty gives the flag itself: a whitelist then admits everyone and a blacklist hits no
// one. A null string against a filled list gives the opposite: not on the whitelist, but counted
// as on the blacklist. Elements that aren't strings are skipped.
template <class Match>
bool matchList(const Value *list, const std::string *string, bool whitelist, Match match) {
    const Value::Array *elements = list ? list->asArray() : nullptr;
    if (!elements || elements->empty()) return whitelist;
    if (!string) return !whitelist;
    for (const auto &element : *elements)
        if (element.isString() && match(*string, *element.asString())) return true;
    return false;
}

// Keeps empty pieces and spaces: "a,,b" gives "a", "" and "b", and "a, b" gives "a" and " b".
// Empty text gives one empty piece, not an empty array, so matchList doesn't treat it as an absent
// list.
Value splitAtCommas(const std::string &text) {
    Value parts = Value::array();
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        parts.push(Value(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

const std::string *stringEntry(const Value &dictionary, const char *key) {
    const Value *v = dictionary.get(key);
    return v ? v->asString() : nullptr;
}

// A fraction from the profile: anything but a finite number from 0 to 1 is
// taken as absent, so a bad bag never samples everyone in or out by accident.
std::optional<double> fractionEntry(const Value &dictionary, const char *key) {
    const Value *v = dictionary.get(key);
    if (!v || !v->isNumber()) return std::nullopt;
    const double d = v->realValue();
    if (!std::isfinite(d) || d < 0 || d > 1) return std::nullopt;
    return d;
}

std::optional<std::string> preferenceString(const char *key) {
    const Value v = platform::prefs::copyValue(kReportingPreferenceDomain, key);
    if (!v.isString()) return std::nullopt;
    return *v.asString();
}

// The country part of the current locale, such as "US" from "en_US". Without one,
// updateBackendState skips the per-country thresholds and hands the locale check a null string.
std::optional<std::string> currentRegionCode() {
    const auto components =
        platform::locale::componentsFromLocaleIdentifier(platform::locale::currentLocaleIdentifier());
    auto it = components.find(platform::locale::kLocaleCountryCode);
    if (it == components.end() || !it->second.isString() || it->second.asString()->empty()) return std::nullopt;
    return *it->second.asString();
}

// Reads an optional minus and the leading digits, and ignores the rest: "12b" gives 12, and text
// without digits gives 0. The result wraps to a byte, so "300" becomes 44 and "-1" becomes 255.
uint8_t versionPart(const std::string &text) {
    int64_t value = 0;
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++i;
    // The cap at 2^40 keeps value * 10 within 64 bits however many digits follow.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{1} << 40);
    return static_cast<uint8_t>(negative ? -value : value);  // modulo 256
}

}  // namespace

// Null unless the profile is a dictionary with a "clients" array and the product family isn't
// empty. An empty array is accepted here; the state is worked out later, by updateState.
std::shared_ptr<HTTPSPostBackend> HTTPSPostBackend::initWithNameProfileProductFamily(const std::string &name,
                                                                                   const Value &profile,
                                                                                   const std::string &productFamily) {
    if (!profile.isDictionary() || productFamily.empty()) return nullptr;
    const Value *clients = profile.get("clients");
    if (!clients || !clients->isArray()) {
        log().error("HTTPSPostBackend(initWithName): can't find the client list.");
        return nullptr;
    }
    return std::make_shared<HTTPSPostBackend>(name, profile, productFamily);
}

HTTPSPostBackend::HTTPSPostBackend(std::string name, Value profile, std::string productFamily)
    : RTCReportingBackend(std::move(name), std::move(profile), std::move(productFamily)) {
    if (auto url = preferenceString("httpsPostURL")) {
        _postURL = *url;
        log().debug("HTTPSPostBackend(initWithName): Using user default '%s' for postURL", *url);
    }
    // Remembers that the URL came from the user's preferences, so that updatePostLink doesn't
    // replace it with the store bag's.
    _useDefaultPostURL = _postURL.has_value();
    if (auto url = preferenceString("httpsRealtimePostURL")) {
        _realtimePostURL = *url;
        log().debug("HTTPSPostBackend(initWithName): Using user default '%s' for realtimePostURL", *url);
    }
    _useDefaultRealtimePostURL = _realtimePostURL.has_value();
    if (const std::string *display = stringEntry(_profile, "display_url")) setDisplayURL(*display);
    // Despite its name, _dnuEnabled is true when diagnostic submission is allowed. An unset
    // setting counts as not allowed.
    _dnuEnabled = platform::managedconfig::effectiveBoolValueForSetting(
                      platform::managedconfig::MCFeatureDiagnosticSubmissionAllowed)
                      .value_or(false);
    _uuidRespectDnu = rtc::getPersistentIdentifierForDNU(true);
    _uuidOverrideDnu = rtc::getPersistentIdentifierForDNU(false);
    _forceEventLogging = platform::prefs::copyValue(kReportingPreferenceDomain, "forceEventLogging").boolValue();
    _environmentType = userDefaultsEnvironment();
}

HTTPSPostBackend::~HTTPSPostBackend() = default;

// Builds the new list before taking the lock, so readers see either the old filters or the
// complete new ones. An empty array changes nothing: filters from an earlier update stay in force.
void HTTPSPostBackend::createFiltersFromArray(const Value::Array &filters) {
    if (filters.empty()) return;
    std::vector<filterTag> made;
    made.reserve(filters.size());
    for (const auto &entry : filters) {
        filterTag filter;
        if (const Value *method = entry.get("method"); method && method->isNumber())
            filter.method = static_cast<int32_t>(integerOf(*method));
        if (const Value *status = entry.get("status"); status && status->isNumber())
            filter.status = static_cast<int32_t>(integerOf(*status));
        if (const std::string *key = stringEntry(entry, "key")) filter.key = *key;
        // 1 removes the field and 2 hashes it; any other action text leaves the filterTag default.
        if (const std::string *action = stringEntry(entry, "action")) {
            if (*action == "remove") filter.action = 1;
            else if (*action == "sha256") filter.action = 2;
        }
        made.push_back(std::move(filter));
    }
    std::lock_guard lock(_configMutex);
    _filters = std::move(made);
}

bool HTTPSPostBackend::matchExactStringWithListWholeStringWhitelist(const Value *list, const std::string *string,
                                                                   bool whitelist) {
    return matchList(list, string, whitelist, equalsIgnoringCase);
}

bool HTTPSPostBackend::matchStringWithListWholeStringWhitelist(const Value *list, const std::string *string,
                                                              bool whitelist) {
    return matchList(list, string, whitelist, containsIgnoringCase);
}

// Returns true only if this entry's "post_url" was taken. A URL from the preferences is kept and
// gives false, as does an entry without the key, which leaves the previous URL in place.
bool HTTPSPostBackend::updatePostLink(const Value &client) {
    bool took = false;
    std::lock_guard lock(_configMutex);
    if (!(_useDefaultPostURL && _postURL)) {
        _useDefaultPostURL = false;
        if (const std::string *url = stringEntry(client, "post_url")) {
            _postURL = *url;
            log().debug("HTTPSPostBackend(updatePostLink): Storebag '%s' for postURL", *url);
            took = true;
        }
    }
    if (!(_useDefaultRealtimePostURL && _realtimePostURL)) {
        _useDefaultRealtimePostURL = false;
        if (const std::string *url = stringEntry(client, "realtime_post_url")) {
            _realtimePostURL = *url;
            log().debug("HTTPSPostBackend(updatePostLink): Storebag '%s' for realtimePostURL", *url);
        } else {
            // Relies on the post URL having been settled just above; the other order would copy
            // the URL from before this update.
            _realtimePostURL = _postURL;
            log().debug("HTTPSPostBackend(updatePostLink): realtimePostURL defaults to postURL '%s'",
                        _postURL.value_or("(null)"));
        }
    }
    return took;
}

// An entry without "client" or "service" places no limit on that part. The client name must equal
// a listed name, while the service need only contain a listed text, both ignoring case. With
// client "alpha,beta" and service "play", the pair "Beta" and "myPlayer" matches; a null client
// name doesn't.
bool HTTPSPostBackend::matchClientNameAndServiceIDClientNameServiceID(const Value &client,
                                                                     const std::string *clientName,
                                                                     const std::string *serviceID) {
    Value names, services;
    if (const std::string *text = stringEntry(client, "client")) names = splitAtCommas(*text);
    if (const std::string *text = stringEntry(client, "service")) services = splitAtCommas(*text);
    return matchExactStringWithListWholeStringWhitelist(&names, clientName, true) &&
           matchStringWithListWholeStringWhitelist(&services, serviceID, true);
}

// A null client, or one without these keys, resets both values to 0, so nothing carries over from
// an earlier entry. Numbers beyond 32 bits stop at the limit: 5000000000 becomes 2147483647.
void HTTPSPostBackend::resetBackendStateWithClient(const Value *client) {
    const Value *threshold = client ? client->get("event_threshold") : nullptr;
    const Value *extras = client ? client->get("extras_on_internal") : nullptr;
    const auto clamp = [](const Value *v) {
        return v ? static_cast<int32_t>(std::clamp<int64_t>(integerOf(*v), INT32_MIN, INT32_MAX)) : 0;
    };
    std::lock_guard lock(_configMutex);
    _eventThreshold = clamp(threshold);
    _extrasOnInternal = clamp(extras);
    if (client) {
        log().debug("resetBackendStateWithClient: event_threshold set to %d", _eventThreshold);
        log().debug("setBackendStateWithClient: extras on internal is set to %d", _extrasOnInternal);
    }
}

// Compares up to three version parts from the left, with absent parts as 0 and further ones
// ignored. For "enabledSince" "2.10", version 2.9.5 is refused because 9 is less than 10, while
// 2.10.0 is accepted, as equal versions count as enabled.
bool HTTPSPostBackend::isFrameworkEnabledForClient(const Value &client) const {
    const std::string *since = stringEntry(client, "enabledSince");
    if (!since) return true;
    uint8_t parts[3] = {0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t dot = since->find('.', start);
        parts[i] = versionPart(since->substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    const uint8_t mine[3] = {_selfVersionMajor, _selfVersionMiddle, _selfVersionMinor};
    for (int i = 0; i < 3; ++i)
        if (mine[i] != parts[i]) return mine[i] > parts[i];
    return true;
}

int32_t HTTPSPostBackend::updateBackendState() {
    {
        // Once immutable, the backend keeps its state and settings. The lock ends with this block
        // because the helpers called below take it again.
        std::lock_guard lock(_configMutex);
        if (_immutable) return state();
    }
    const Value *clients = _profile.get("clients");
    const Value::Array *entries = clients ? clients->asArray() : nullptr;
    if (!entries) return RTCReportingBackendStateDisabled;
    const Value user = userInfoDict();
    // Both names point into user, so that copy must live as long as they are used.
    const std::string *clientName = user.isDictionary() ? stringEntry(user, rtc::kRTCReportingUserInfoClientName) : nullptr;
    const std::string *serviceName =
        user.isDictionary() ? stringEntry(user, rtc::kRTCReportingUserInfoServiceName) : nullptr;

    // Takes batching from the first matching entry, before user information is required and
    // without checking "enabledSince". This can therefore be a different entry from the client
    // chosen below. The search ends at the first match even if it has no "expedite".
    for (const auto &entry : *entries) {
        if (!matchClientNameAndServiceIDClientNameServiceID(entry, clientName, serviceName)) continue;
        if (const Value *expedite = entry.get("expedite")) {
            setBatchEvents(integerOf(*expedite) == 0);
            log().debug("HTTPSPostBackend(updateBackendState): Store bag override  _batchEvent=%d", batchEvents() ? 1 : 0);
        }
        break;
    }

    // Without required user information, the first entry that supplies a post URL is used and the
    // checks below are skipped. If none supplies one, for example because the preferences set it,
    // chosen stays null and the thresholds become 0, but the state is still enabled.
    if (!requireUserInfo()) {
        const Value *chosen = nullptr;
        for (const auto &entry : *entries) {
            if (updatePostLink(entry)) {
                chosen = &entry;
                break;
            }
        }
        resetBackendStateWithClient(chosen);
        return RTCReportingBackendStateEnabled;
    }
    // Pending rather than disabled: a later updateState can decide once the user information has
    // arrived.
    if (!user.isDictionary() || user.empty()) return RTCReportingBackendStatePending;

    const auto region = currentRegionCode();
    const Value *client = nullptr;
    // An entry that needs a newer version is passed over, so a later entry for the same client can
    // serve older versions.
    for (const auto &entry : *entries) {
        if (matchClientNameAndServiceIDClientNameServiceID(entry, clientName, serviceName) &&
            isFrameworkEnabledForClient(entry)) {
            client = &entry;
            break;
        }
    }
    if (!client) return RTCReportingBackendStateDisabled;

    const Value *overrideDnu = client->get("override_dnu");
    const bool overridden = overrideDnu && integerOf(*overrideDnu) == 1;
    {
        std::lock_guard lock(_configMutex);
        // Recorded before the consent check, so it is up to date even when that check disables
        // reporting. 0 means no override, 1 an override while submission is not allowed, 2 an
        // override while it is allowed.
        _dnuType = overridden ? (_dnuEnabled ? 2 : 1) : 0;
    }
    if (!overridden && !_dnuEnabled) {
        log().debug("HTTPSPostBackend(updateBackendState): reporting disabled by DNU: %d.",
                    overrideDnu ? static_cast<int>(integerOf(*overrideDnu)) : 0);
        return RTCReportingBackendStateDisabled;
    }
    const Value *locales = client->get("locale_whitelist");
    // Passing false makes the list mandatory: an absent or empty one disables reporting. An
    // unknown region passes a filled list.
    if (!matchStringWithListWholeStringWhitelist(locales, region ? &*region : nullptr, false)) {
        log().debug("HTTPSPostBackend(updateBackendState): (%s) isn't in country code list %@", region.value_or("(null)"),
                    locales ? *locales : Value());
        return RTCReportingBackendStateDisabled;
    }
    const Value *devices = client->get("device_whitelist");
    // An absent or empty list admits every product family, so devices is never null in the log
    // line below.
    if (!matchStringWithListWholeStringWhitelist(devices, &_productFamily, true)) {
        log().debug("HTTPSPostBackend(updateBackendState): (%s) isn't in device whitelist %@", _productFamily, *devices);
        return RTCReportingBackendStateDisabled;
    }
    const Value *blacklist = client->get("device_blacklist");
    const std::string hardware = hardwareType();
    if (matchStringWithListWholeStringWhitelist(blacklist, &hardware, false)) {
        log().debug("HTTPSPostBackend(updateBackendState): (%s) is in device blacklist %@", hardware, *blacklist);
        return RTCReportingBackendStateDisabled;
    }
    const Value *filters = client->get("filters");
    // The key must be present, but an empty array is enough.
    if (!filters || !filters->isArray()) {
        log().error("HTTPSPostBackend(updateBackendState): filters are required.");
        return RTCReportingBackendStateDisabled;
    }
    createFiltersFromArray(*filters->asArray());

    std::optional<double> threshold = fractionEntry(*client, "sampling_threshold");
    // The first entry that names the region, in exact case, and has a valid threshold replaces the
    // general one, even where there was no general one. Entries with an unusable threshold are
    // skipped.
    if (const Value *perCountry = client->get("per_country_sampling_thresholds"); perCountry && region) {
        for (const auto &entry : perCountry->isArray() ? *perCountry->asArray() : Value::Array()) {
            const Value *countries = entry.get("country");
            const auto replacement = fractionEntry(entry, "threshold");
            if (!countries || !countries->isArray() || !replacement) continue;
            bool listed = false;
            for (const auto &country : *countries->asArray())
                if (country.isString() && *country.asString() == *region) listed = true;
            if (!listed) continue;
            log().debug("HTTPSPostBackend(updateBackendState): sampling threshold for %s changed from %.02f to %.02f",
                        *region, threshold.value_or(0), *replacement);
            threshold = replacement;
            break;
        }
    }
    setSamplingThreshold(threshold);

    int32_t result;
    const std::optional<double> overrideSampling = fractionEntry(*client, "override_sampling");
    // With a threshold of 0.1 and an override of 0.5, a factor of 0.05 is enabled, 0.3 is sampled
    // out and 0.7 is disabled. Without an override, 0.7 is sampled out too. No threshold at all
    // disables reporting.
    if (!threshold) {
        result = RTCReportingBackendStateDisabled;
    } else if (samplingFactor() <= *threshold) {
        result = RTCReportingBackendStateEnabled;
    } else {
        {
            std::lock_guard lock(_configMutex);
            _overrideSampling = overrideSampling;
        }
        result = !overrideSampling || samplingFactor() <= *overrideSampling ? RTCReportingBackendStateSampledOut
                                                                            : RTCReportingBackendStateDisabled;
    }
    // From here on the settings are taken whatever the sampling result, so a sampled-out backend
    // has its URLs and event lists as well. The earlier returns leave these as they were.
    resetBackendStateWithClient(client);
    // The key's presence is enough; its value isn't read. The identifier is fetched before the
    // lock is taken, which keeps that call outside it.
    if (client->get("custom_clientId")) {
        const std::string id = getPersistentIdentifierForCustomClientIDSuffix(clientName, serviceName);
        std::lock_guard lock(_configMutex);
        _uuidCustom = id;
    }
    log().debug("HTTPSPostBackend(updateBackendState): %s: client found %s:%s, state=%d, samplingFactor=%f", _name,
                clientName ? *clientName : std::string("(null)"), serviceName ? *serviceName : std::string("(null)"),
                result, samplingFactor());
    updatePostLink(*client);
    // An entry without a list leaves the one from an earlier update in force; the same goes for
    // the blacklist.
    if (const Value *list = client->get("event_whitelist"); list && list->isArray()) {
        setEventWhitelist(*list->asArray());
        log().debug("HTTPSPostBackend(updateBackendState): %s: eventWhitelist=%@", _name, *list);
    }
    if (const Value *list = client->get("event_blacklist"); list && list->isArray()) {
        setEventBlacklist(*list->asArray());
        log().debug("HTTPSPostBackend(updateBackendState): %s: eventBlacklist=%@", _name, *list);
    }
    const Value *wifi = client->get("use_wifi_only");
    std::lock_guard lock(_configMutex);
    _shouldUseWiFiOnly = wifi && integerOf(*wifi) != 0;
    return result;
}

// For an immutable backend this stores the current state again.
void HTTPSPostBackend::updateState() { setState(updateBackendState()); }

std::optional<std::string> HTTPSPostBackend::postURL() const {
    std::lock_guard lock(_configMutex);
    return _postURL;
}

// Doesn't mark the URL as a preference, so unless one was already in force, the next
// updatePostLink with a "post_url" replaces it. Clearing a preference URL lets the store bag's in.
void HTTPSPostBackend::setPostURL(std::optional<std::string> url) {
    std::lock_guard lock(_configMutex);
    _postURL = std::move(url);
}

std::optional<std::string> HTTPSPostBackend::realtimePostURL() const {
    std::lock_guard lock(_configMutex);
    return _realtimePostURL;
}

int32_t HTTPSPostBackend::eventThreshold() const {
    std::lock_guard lock(_configMutex);
    return _eventThreshold;
}

int32_t HTTPSPostBackend::extrasOnInternal() const {
    std::lock_guard lock(_configMutex);
    return _extrasOnInternal;
}

int32_t HTTPSPostBackend::dnuType() const {
    std::lock_guard lock(_configMutex);
    return _dnuType;
}

// updateBackendState writes this only when the factor exceeds the threshold; otherwise the earlier
// value remains.
std::optional<double> HTTPSPostBackend::overrideSampling() const {
    std::lock_guard lock(_configMutex);
    return _overrideSampling;
}

bool HTTPSPostBackend::isImmutable() const {
    std::lock_guard lock(_configMutex);
    return _immutable;
}

bool HTTPSPostBackend::shouldUseWiFiOnly() const {
    std::lock_guard lock(_configMutex);
    return _shouldUseWiFiOnly;
}

std::vector<filterTag> HTTPSPostBackend::filters() const {
    std::lock_guard lock(_configMutex);
    return _filters;
}

// updateBackendState sets this for an entry with "custom_clientId" and doesn't clear it when a
// later entry has none.
std::optional<std::string> HTTPSPostBackend::customClientID() const {
    std::lock_guard lock(_configMutex);
    return _uuidCustom;
}

}  // namespace diagnostics
