/*
 * Picks a time zone from the claims of several sources and hands it to a delegate. A claim enters
 * through setSourceTimeZone, is checked, has its zone worked out if it came from a mobile network,
 * and is stored under its source name. The sources are then tried in rule order, and the first
 * that yields a claim is the candidate. If the new claim had a part in it, the candidate is
 * reported or a network source is fetched instead. Stored claims, fetch flags and the last
 * candidate are shared by these steps; getSources saves them in the form the constructor reads.
 */
#include "system/time/daemon/time_zone_manager.h"

#include <algorithm>

#include "system/time/common/diagnostics.h"
#include "system/time/common/time_utilities.h"
#include "system/time/daemon/preferences.h"

namespace sys {

using platform::Value;

namespace {

std::string text(const Value &claim, const char *key) {
    const Value *v = claim.get(key);
    return v && v->asString() ? *v->asString() : std::string();
}

double number(const Value &claim, const char *key) {
    const Value *v = claim.get(key);
    return v ? v->asReal().value_or(0) : 0;
}

int64_t integer(const Value &claim, const char *key) {
    const Value *v = claim.get(key);
    return v ? v->asInt().value_or(0) : 0;
}

bool flag(const Value &claim, const char *key) {
    const Value *v = claim.get(key);
    if (!v) return false;
    if (auto b = v->asBool()) return *b;
    return v->asInt().value_or(0) != 0;
}

bool isOn(const Value &v, std::string_view key) {
    const Value *f = v.get(key);
    return f && f->boolValue();
}

}  // namespace

TimeZoneManager::TimeZoneManager(const Value &state, std::shared_ptr<TMMonotonicClock> clock)
    : TMSourceManager(std::move(clock)), networkTimeMap_(std::make_shared<TMNetworkTimeMap>(Value::dictionary())) {
    // The cache is outside input: a part of the wrong type counts as absent.
    if (const Value *a = state.get("SourceAvailability"); a && a->isDictionary()) availability_ = *a;
    if (const Value *f = state.get("SourceShouldFetch"); f && f->isDictionary()) shouldFetch_ = *f;
    if (const Value *s = state.get("Sources"); s && s->isDictionary()) sources_ = *s;
    if (const Value *l = state.get("LastTimeZone"); l && l->isDictionary()) lastTimeZone_ = *l;
}

// The map is dereferenced without a check elsewhere, so null becomes an empty map.
void TimeZoneManager::setNetworkTimeMap(std::shared_ptr<TMNetworkTimeMap> map) {
    networkTimeMap_ = map ? std::move(map) : std::make_shared<TMNetworkTimeMap>(Value::dictionary());
}

Value TimeZoneManager::getSources() const {
    Value state = Value::dictionary();
    state.set("Sources", sources_);
    state.set("SourceAvailability", availability_);
    state.set("SourceShouldFetch", shouldFetch_);
    // Null means that no candidate has been chosen yet, and the key is then left out.
    if (!lastTimeZone_.isNull()) state.set("LastTimeZone", lastTimeZone_);
    return state;
}

bool TimeZoneManager::isNetworkTimeZone(const Value &claim) {
    const std::string s = text(claim, "TMSource");
    return s == "NITZ" || s == "CDMA";
}

bool TimeZoneManager::isLocationTimeZone(const Value &claim) { return text(claim, "TMSource") == "Location"; }

// TMDstActive need only be present; flag() later reads a value that is neither boolean nor integer
// as false.
bool TimeZoneManager::isValidNetworkSource(const Value &claim) {
    const Value *offset = claim.get("TMTzOffset");
    const Value *mcc = claim.get("TMMcc");
    const Value *time = claim.get("TMCurrentTime");
    return offset && offset->asInt() && TMCommonIsValidTzOffset(*offset->asInt()) && claim.get("TMDstActive") &&
           mcc && mcc->asInt() && TMCommonIsValidMcc(*mcc->asInt()) && time && time->asReal() &&
           TMCommonIsPlausibleTime(*time->asReal());
}

bool TimeZoneManager::isValidSource(const Value &claim) {
    if (!claim.isDictionary() || text(claim, "TMSource").empty()) return false;
    const Value *rtc = claim.get("TMRtcTime");
    // Negating >= instead of testing < 0.5 also refuses NaN. A missing or non-numeric reading
    // counts as 0 and is refused too.
    if (!rtc || !(rtc->asReal().value_or(0) >= 0.5)) return false;
    // Network claims may lack a zone, since setSourceTimeZone derives it from offset, DST and
    // country.
    if (isNetworkTimeZone(claim)) return isValidNetworkSource(claim);
    const Value *zone = claim.get("TMTimeZone");
    return zone && zone->asString();
}

// Compares source names, not contents. A Location claim counts as used in a LocationAndNetwork
// candidate because that candidate carries the claim it was made from as a contribution.
bool TimeZoneManager::isTimeZoneUsedIn(const Value &claim, const Value &candidate) {
    const std::string source = text(claim, "TMSource");
    if (source == text(candidate, "TMSource")) return true;
    for (const char *key : {"TMNetworkContribution", "TMLocationContribution"})
        if (const Value *part = candidate.get(key); part && text(*part, "TMSource") == source) return true;
    return false;
}

bool TimeZoneManager::networkMatches(const std::string &zone, const Value &network) const {
    return networkTimeMap_->timeZoneMatchesOffsetDstMccTime(zone, integer(network, "TMTzOffset"),
                                                            flag(network, "TMDstActive"), integer(network, "TMMcc"),
                                                            number(network, "TMCurrentTime"));
}

void TimeZoneManager::setSourceTimeZone(const Value &given) {
    if (!isValidSource(given)) {
        TMTextLog().error("Ignoring an invalid time zone claim: %@", given);
        return;
    }
    auto delegate = delegate_.lock();
    if (!delegate) {
        TMTextLog().error("No delegate for time zone claim: %@", given);
        return;
    }
    Value claim = given;
    if (isNetworkTimeZone(claim)) {
        // A zone sent along with a network claim is discarded. If the map finds none, the claim is
        // still stored, but without a zone, and mostRecentNetworkSource passes over it.
        claim.remove("TMTimeZone");
        if (auto zone = networkTimeMap_->timeZoneFromOffsetDstMccTime(
                integer(claim, "TMTzOffset"), flag(claim, "TMDstActive"), integer(claim, "TMMcc"),
                number(claim, "TMCurrentTime")))
            claim.set("TMTimeZone", Value(*zone));
    } else if (isLocationTimeZone(claim) && !networkTimeMap_->timeZoneMatchesMcc(text(claim, "TMTimeZone"), mcc_)) {
        TMTextLog().notice("Dropping location time zone %@ outside country %d", text(claim, "TMTimeZone"), mcc_);
        return;
    }
    const std::string source = text(claim, "TMSource");
    // Replacing the whole entry drops the TMSourceReset mark an older claim may have had.
    sources_.set(source, claim);
    // A fresh claim arms one later fetch of its source; fetch() disarms it again.
    setShouldFetchForSource(true, source);
    setSourceAvailable(claim);

    Value network = mostRecentNetworkSource();
    Value candidate;
    for (const std::string &name : sortedRuleKeys()) {
        candidate = sourceIfAvailable(name);
        if (!candidate.isNull()) break;
    }
    // A claim that did not shape the winner changes nothing outside the store, so the delegate is
    // not told the same result again.
    if (candidate.isNull() || !isTimeZoneUsedIn(claim, candidate)) return;
    // With a usable network zone the candidate goes out at once. Without one, a stored NITZ or
    // CDMA claim that disagrees with it leads to a fetch in place of the report, NITZ being tried
    // first.
    if (!network.isNull()) delegate->sourceManagerDidComputeResult(*this, candidate);
    else if (shouldFetchSourceDueToTimeZone("NITZ", candidate)) fetch("NITZ");
    else if (shouldFetchSourceDueToTimeZone("CDMA", candidate)) fetch("CDMA");
    else delegate->sourceManagerDidComputeResult(*this, candidate);
    // Set after a fetch as well as after a report. While it is set, the MobileHostgate claim is no
    // longer offered.
    lastTimeZone_ = candidate;
}

// Claims are marked rather than erased: sourceIfAvailable skips them until their source sends a
// new one, yet shouldFetchSourceDueToTimeZone can still compare against them. Clearing the flags
// holds back fetches until a new claim arrives.
void TimeZoneManager::resetTimeZone(const Value &) {
    if (auto *claims = sources_.asDictionary())
        for (auto &[name, claim] : *claims)
            if (claim.isDictionary()) claim.set("TMSourceReset", Value(true));
    shouldFetch_ = Value::dictionary();
}

void TimeZoneManager::powerOn(const Value &) { shouldFetch_ = Value::dictionary(); }

bool TimeZoneManager::shouldFetchSource(const std::string &source) const { return isOn(shouldFetch_, source); }

void TimeZoneManager::setShouldFetchForSource(bool fetch, const std::string &source) {
    shouldFetch_.set(source, Value(fetch));
}

// True when the stored claim of the source contradicts the candidate's zone, provided the
// preference is on and the source is armed. Network claims are compared through the map, since
// several zones can fit one offset and country; others by zone name.
bool TimeZoneManager::shouldFetchSourceDueToTimeZone(const std::string &source, const Value &candidate) const {
    if (!prefs_ || !prefs_->shouldCorroborateTimeZones() || !shouldFetchSource(source)) return false;
    const Value *zone = candidate.get("TMTimeZone");
    const Value *stored = sources_.get(source);
    if (!zone || !zone->asString() || !stored || !stored->isDictionary()) return false;
    if (!isNetworkTimeZone(*stored)) return text(*stored, "TMTimeZone") != *zone->asString();
    return !networkMatches(*zone->asString(), *stored);
}

// One fetch disarms both NITZ and CDMA, so a single disagreement does not set off a fetch of each.
// The flags are cleared even if the delegate is gone.
void TimeZoneManager::fetch(const std::string &source) {
    if (auto delegate = delegate_.lock()) delegate->sourceManagerShouldFetch(*this, source);
    setShouldFetchForSource(false, source);
    if (source == "NITZ") setShouldFetchForSource(false, "CDMA");
    if (source == "CDMA") setShouldFetchForSource(false, "NITZ");
}

// A null Value means the source has nothing to offer. The first two names have their own rules and
// bypass the availability and reset checks made here.
Value TimeZoneManager::sourceIfAvailable(const std::string &name) {
    if (name == "Computed") return computedSourceIfAvailable();
    if (name == "MobileHostgate") return hostgateSourceIfAvailable();
    if (!isSourceAvailable(name)) return Value();
    const Value *claim = sources_.get(name);
    if (!claim || !claim->isDictionary() || isOn(*claim, "TMSourceReset")) return Value();
    return *claim;
}

// A starting value for when no candidate has been chosen; neither availability nor the reset mark
// is consulted.
Value TimeZoneManager::hostgateSourceIfAvailable() const {
    if (!lastTimeZone_.isNull()) return Value();
    const Value *claim = sources_.get("MobileHostgate");
    return claim && claim->isDictionary() ? *claim : Value();
}

Value TimeZoneManager::mostRecentNetworkSource() {
    Value nitz = sourceIfAvailable("NITZ"), cdma = sourceIfAvailable("CDMA");
    if (!nitz.isNull() && !nitz.get("TMTimeZone")) nitz = Value();
    if (!cdma.isNull() && !cdma.get("TMTimeZone")) cdma = Value();
    if (nitz.isNull()) return cdma;
    if (cdma.isNull()) return nitz;
    // The later RTC reading wins and a tie goes to NITZ: CDMA at 120 beats NITZ at 100, but not
    // NITZ at 120.
    return number(cdma, "TMRtcTime") > number(nitz, "TMRtcTime") ? cdma : nitz;
}

// Needs a network claim with a zone. A location zone that fits it is preferred, then an earlier
// combination that still fits, and last the network's own zone. A new combination is stored on the
// way, so evaluating the rules can change sources_.
Value TimeZoneManager::computedSourceIfAvailable() {
    Value network = mostRecentNetworkSource();
    if (network.isNull()) return Value();
    Value location = sourceIfAvailable("Location");
    Value combined = sourceIfAvailable("LocationAndNetwork");
    if (!location.isNull() && networkMatches(text(location, "TMTimeZone"), network)) {
        Value made = combinedSourceFromLocationAndNetwork(location, network);
        sources_.set("LocationAndNetwork", made);
        return made;
    }
    if (!combined.isNull() && networkMatches(text(combined, "TMTimeZone"), network)) return combined;
    return network;
}

Value TimeZoneManager::combinedSourceFromLocationAndNetwork(const Value &location, const Value &network) {
    if (location.isNull() || network.isNull()) return Value();
    return Value(Value::Dictionary{
        {"TMSource", Value("LocationAndNetwork")},
        {"TMTimeZone", Value(text(location, "TMTimeZone"))},
        {"TMRtcTime", Value(std::min(number(location, "TMRtcTime"), number(network, "TMRtcTime")))},
        {"TMLocationContribution", location},
        {"TMNetworkContribution", network},
    });
}

// Built on first use and then kept, so a later change to rules_ shows only once sortedRuleKeys_ is
// emptied. A rule without a numeric Order is left out, and its source is then not tried as a
// candidate.
const std::vector<std::string> &TimeZoneManager::sortedRuleKeys() {
    if (!sortedRuleKeys_) {
        std::vector<std::pair<double, std::string>> ordered;
        if (const auto *rules = rules_.asDictionary())
            for (const auto &[name, rule] : *rules)
                if (const Value *order = rule.get("Order"); order && order->asReal())
                    ordered.emplace_back(*order->asReal(), name);
        // Stable, so rules of equal Order keep the dictionary's sequence: A=2, B=1, C=2 becomes B,
        // A, C.
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        sortedRuleKeys_.emplace();
        for (auto &[order, name] : ordered) sortedRuleKeys_->push_back(name);
    }
    return *sortedRuleKeys_;
}

}  // namespace sys
