/*
 * Picks the store bag for a client type, fetches it, checks its signature and returns the section
 * for the configured reporting environment. Control runs from
 * fetchStorebagForEnvironmentAndClientType through fetchStorebagWithName, which blocks on one
 * HTTPS request, to storebagFromEnvelope, which parses the inner document once its signature
 * verifies. Results travel in the return value and in optional out parameters for age, version and
 * modification state, so an empty return means either failure or an unchanged bag, and notModified
 * tells the two apart. The requests share a single lazily created URL session guarded by a mutex.
 */
#include "diagnostics/reporting/storebag.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "diagnostics/reporting/reporting_utilities.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/key.h"
#include "platform/prefs/prefs.h"
#include "platform/rtcreporting/rtcreporting.h"
#include "platform/urlload/session.h"
#include "platform/value/plist.h"

namespace diagnostics {

namespace rtc = platform::rtcreporting;
namespace urlload = platform::urlload;

namespace {

// Base addresses without a trailing slash: fetchStorebagWithName appends a slash, the bag name and
// the version query.
constexpr const char *kInternalServer = "https://rtc-storebags.internal.ovrin.com/storebags/yelm";
constexpr const char *kProductionServer = "https://rtc-storebags.ovrin.com/bags/yelm";

const platform::log::Handle &log() { return reportingLog(); }

}  // namespace

// Several client types share one bag. Types 7, 11, 13 and 20 use the shared constant because
// fetchStorebagWithName compares against it to decide whether the built-in bag may stand in, so
// these are the types that get a fallback.
std::optional<std::string> storebagNameForClientType(int64_t clientType) {
    switch (clientType) {
    case 6: case 14: case 15: return "audio";
    case 7: case 11: case 13: case 20: return std::string(kConferencingStorebag);
    case 5: return "calling";
    case 8: return "messaging";
    case 9: return "video";
    case 10: return "camera";
    case 12: return "relay";
    case 16: return "sharing";
    case 17: return "screen";
    case 18: return "nearby";
    case 19: return "streaming";
    case 21: return "assistant";
    case 22: return "car";
    case 23: return "wrist";
    default: return std::nullopt;
    }
}

// The keys must match the top-level section names inside the bag. An environment outside 1 to 4
// has no section, which the caller reports as unknown.
std::optional<std::string> sectionKeyForEnvironment(int64_t environment) {
    switch (environment) {
    case 1: return "development";
    case 2: return "ovrin_internal";
    case 3: return "seed";
    case 4: return "release";
    default: return std::nullopt;
    }
}

// Reads the environment from preferences on each call, so a changed setting applies to the next
// lookup. Without a numeric setting the build decides: 2 for an internal build, 4 otherwise.
int64_t userDefaultsEnvironment() {
    const Value setting = platform::prefs::copyValue(kReportingPreferenceDomain, kEnvironmentTypeKey);
    int64_t environment;
    if (!setting.isNumber()) {
        environment = isInternalBuild() ? 2 : 4;
    } else {
        environment = integerOf(setting);
        if (environment < 0 || environment >= 5) {
            log().error("userDefaultsEnvironment: Invalid environment type %u", static_cast<uint32_t>(environment));
            // An out-of-range number such as 7 becomes 2 whatever the build, unlike a missing
            // setting, which depends on the build.
            environment = 2;
        }
    }
    log().notice("userDefaultsEnvironment: Environment type %u", static_cast<uint32_t>(environment));
    return environment;
}

// A missing, non-string or empty setting falls through silently to the built-in server; one that
// fails to parse or has another scheme is logged first.
std::string storebagServerURL() {
    const Value setting = platform::prefs::copyValue(kReportingPreferenceDomain, kStorebagURLKey);
    if (setting.isString() && !setting.asString()->empty()) {
        auto url = urlload::URL::fromString(*setting.asString());
        // Store bags configure where reports go: never over plain http.
        if (url && url->scheme() == "https") return *setting.asString();
        log().error("storebagServerURL: ignoring %s: store bags come over https only", *setting.asString());
    }
    return isInternalBuild() ? kInternalServer : kProductionServer;
}

// Checks the signature over the exact bag bytes. A key that does not parse, or that is not RSA,
// gives false before verification, because the algorithm below is fixed and applies to RSA keys
// only.
bool verifyStorebagSignature(const Bytes &publicKey, const Bytes &bag, const Bytes &signature) {
    auto key = platform::crypto::Key::fromDER(publicKey);
    if (!key || key->type() != platform::crypto::KeyType::kRSA) return false;
    return platform::crypto::verify(*key, platform::crypto::SignatureAlgorithm::kRSAPKCS1SHA1, bag, signature);
}

// Has the same shape as a fetched bag, so the section lookup treats both alike. There is no seed
// section: environment 3 reaches "release" through the lookup's own fallback. The refresh cycle of
// 3600 makes a caller's max age one hour.
Value fallbackStorebag() {
    const Value owd = Value(Value::Dictionary{{rtc::kRTCReportingBackendOWD, Value(Value::Dictionary{{"active", Value(true)}})}});
    return Value(Value::Dictionary{{"ovrin_internal", owd},
                                   {"development", owd},
                                   {"release", owd},
                                   {"version", Value("1.0.0-Palaverix-Fallback")},
                                   {"refresh_cycle", Value(int64_t{3600})}});
}

// Line breaks and spaces inside the text are dropped, and so are the original '=' signs, so
// padding is rebuilt from the count of kept characters. For example "QUI=" followed by a newline
// keeps "QUI", gains one '=' and decodes to the two bytes of "AB".
std::optional<Bytes> decodeLenientBase64(const std::string &text) {
    std::string kept;
    kept.reserve(text.size());
    for (char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/')
            kept.push_back(c);
    while (kept.size() % 4) kept.push_back('=');
    // Text with no usable character gives none rather than an empty byte string.
    if (kept.empty()) return std::nullopt;
    return platform::crypto::base64Decode(kept);
}

// Splits at '=' and at spaces, then takes the token after "max-age". "public, max-age=300" becomes
// "public,", "max-age" and "300", which gives 300. An empty header yields a single empty token and
// so the default.
int32_t maxAgeFromCacheControl(const std::string &header) {
    std::vector<std::string> tokens;
    std::string current;
    for (char c : header) {
        if (c == '=' || c == ' ') {
            tokens.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last token has no separator after it and would be lost without this push.
    tokens.push_back(current);
    // Stopping one short keeps the read of the following token within the vector.
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i] != "max-age") continue;
        // Parsing stops at the first character that is not a digit, so "300," still reads as 300,
        // and a token without digits reads as 0.
        const long long value = std::strtoll(tokens[i + 1].c_str(), nullptr, 10);
        // Clamped before narrowing: 99999999999 becomes INT32_MAX instead of wrapping.
        return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
    }
    return kStorebagDefaultMaxAge;
}

// The envelope is a property list with two base64 strings, "signature" and "bag". The signature
// covers the decoded bag bytes, and those same bytes are parsed afterwards, so what was verified
// is what is returned.
std::optional<Value> storebagFromEnvelope(const Bytes &body, const Bytes &publicKey) {
    platform::Error error;
    auto envelope = platform::plist::parse(body, &error);
    if (!envelope) {
        log().error("fetchStorebagWithName: propertyListWithData error %s", error.localizedDescription());
        return std::nullopt;
    }
    const Value *signature = envelope->get("signature");
    if (!signature) {
        log().error("fetchStorebagWithName: Signature is missing");
        return std::nullopt;
    }
    const Value *bagText = envelope->get("bag");
    if (!signature->isString() || !bagText || !bagText->isString()) return std::nullopt;
    auto signatureBytes = decodeLenientBase64(*signature->asString());
    auto bagBytes = decodeLenientBase64(*bagText->asString());
    // An empty key ends here, so a missing public key rejects the bag instead of skipping the
    // check.
    if (publicKey.empty() || !signatureBytes || !bagBytes) return std::nullopt;
    if (!verifyStorebagSignature(publicKey, *bagBytes, *signatureBytes)) {
        log().error("fetchStorebagWithName: Signature can not be verified, %p", static_cast<const void *>(publicKey.data()));
        return std::nullopt;
    }
    // Parsed only after verification; moving this up would run the parser on unverified bag
    // content. The result must be a dictionary because callers look up sections by key.
    auto bag = platform::plist::parse(*bagBytes);
    if (!bag || !bag->isDictionary()) return std::nullopt;
    return bag;
}

namespace {

// The session is created on first use under the mutex and then shared. The pointer to it is never
// deleted, so no destructor runs for it at process exit.
std::shared_ptr<urlload::URLSession> storebagURLSession() {
    static std::mutex mutex;
    static std::shared_ptr<urlload::URLSession> *session = nullptr;
    std::lock_guard lock(mutex);
    if (!session) {
        auto configuration = urlload::URLSessionConfiguration::defaultSessionConfiguration();
        configuration.sourceApplicationBundleIdentifier = "com.ovrin.system.diagnostics";
        // The scheme check in fetchStorebagWithName sees only the first address; this setting
        // covers the ones a redirect leads to.
        configuration.redirectsRequireHTTPS = true;
        session = new std::shared_ptr<urlload::URLSession>(urlload::URLSession::sessionWithConfiguration(configuration));
    }
    return *session;
}

}  // namespace

// Blocks the calling thread until the request completes. Each out pointer may be null.
// lastModified is read to make the request conditional and overwritten with the server's new
// value. notModified is only ever set to true here, so the caller must clear it beforehand.
std::optional<Value> fetchStorebagWithName(const std::string &name, int32_t *maxAge, bool *notModified,
                                           std::optional<std::string> *lastModified) {
    const std::string version = rtc::bundleVersion().value_or("8.0");
    const std::string address = platform::format("%s/%s?version=%s", storebagServerURL(), name, version);
    log().debug("fetchStorebagWithName: Storebag Server URL: %s", address);
    const bool conferencing = name == kConferencingStorebag;
    // Used for transport failures only. The conferencing bag is replaced by the built-in one;
    // others give none. A reply that arrives but fails the envelope checks does not come through
    // here and gets no fallback.
    auto fail = [&](const std::string &why) -> std::optional<Value> {
        log().notice("fetchStorebagWithName: Error resolving with lookup server %s, sendSynchronousRequest error %s",
                     address, why);
        if (!conferencing) return std::nullopt;
        log().notice("fetchStorebagWithName: Loading default storebag '%s'", name);
        return fallbackStorebag();
    };
    auto url = urlload::URL::fromString(address);
    if (!url || url->scheme() != "https") return fail("not an https address");
    urlload::URLRequest request(*url);
    // Bypasses the local URL cache, so freshness is decided by the If-Modified-Since exchange
    // below and the caller's own copy.
    request.setCachePolicy(urlload::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    request.setTimeoutInterval(kStorebagRequestTimeout);
    // Remembered because an empty reply counts as "unchanged" only if the request was conditional.
    const bool sentLastModified = lastModified && *lastModified;
    if (sentLastModified) {
        log().debug("fetchStorebagWithName: Adding 'Last-Modified: %s' to the header", **lastModified);
        request.setValueForHTTPHeaderField(**lastModified, "If-Modified-Since");
    }

    // These locals are captured by reference in the completion handler, so the function must not
    // return between starting the task and the handler finishing.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<Bytes> body;
    std::optional<urlload::URLResponse> response;
    std::optional<platform::Error> error;
    auto task = storebagURLSession()->dataTaskWithRequestCompletionHandler(
        request, [&](std::optional<Bytes> d, std::optional<urlload::URLResponse> r, std::optional<platform::Error> e) {
            // Notifying while the lock is held keeps the waiter from returning, and destroying the
            // condition variable, before notify_all is done.
            std::lock_guard lock(mutex);
            body = std::move(d), response = std::move(r), error = std::move(e), finished = true;
            done.notify_all();
        });
    if (!task) return fail("no session");
    // The whole transfer gets twice the request timeout, 30 seconds. The wait below has no limit
    // of its own and depends on the handler being called.
    task->setTimeoutIntervalForResource(kStorebagRequestTimeout * 2);
    task->resume();
    {
        std::unique_lock lock(mutex);
        // The predicate covers both a handler that ran before the wait began and spurious wakeups.
        done.wait(lock, [&] { return finished; });
    }
    if (error || !response) return fail(error ? error->localizedDescription() : std::string("no response"));

    // Set for every reply, including an unchanged one, so a cached bag gets a new lifetime as
    // well.
    if (maxAge) *maxAge = maxAgeFromCacheControl(response->valueForHTTPHeaderField("Cache-Control").value_or(""));
    if (lastModified) {
        if (auto header = response->valueForHTTPHeaderField("Last-Modified")) {
            // The status code is not consulted: an empty body together with a Last-Modified
            // header, in answer to a conditional request, means the caller's cached copy still
            // holds.
            if ((!body || body->empty()) && sentLastModified) {
                log().debug("fetchStorebagWithName: storebag content has not changed. using its cached version");
                if (notModified) *notModified = true;
                return std::nullopt;
            }
            *lastModified = *header;
            log().debug("fetchStorebagWithName: New 'Last-Modified: %s' received", *header);
        }
    }
    return storebagFromEnvelope(body.value_or(Bytes()), rtc::publicKeyData().value_or(Bytes()));
}

// Fetches the client type's bag and returns the section for the current environment, with the
// bag's version and lifetime in the out parameters. The environment is applied only after the
// fetch, since one bag carries the sections of several environments.
std::optional<Value> fetchStorebagForEnvironmentAndClientType(int64_t clientType, int32_t *maxAge,
                                                              std::optional<std::string> *version, bool *notModified,
                                                              std::optional<std::string> *lastModified) {
    auto name = storebagNameForClientType(clientType);
    if (!name) return std::nullopt;
    auto bag = fetchStorebagWithName(*name, maxAge, notModified, lastModified);
    if (!bag) {
        // An unchanged bag also comes back as none but is no failure, so it is not logged as an
        // error.
        if (!(notModified && *notModified))
            log().error("fetchStorebagForEnvironmentAndClientType: Could not fetch storebag for client type %d", clientType);
        return std::nullopt;
    }
    const int64_t environment = userDefaultsEnvironment();
    const auto key = sectionKeyForEnvironment(environment);
    const Value *section = key ? bag->get(*key) : nullptr;
    // A section of the wrong type is treated as missing, which lets the seed fallback below apply
    // to it too.
    if (section && !section->isDictionary()) section = nullptr;
    // Only seed may borrow the "release" section; any other environment without a section fails.
    if (!section && environment == 3) {
        log().error("fetchStorebagForEnvironmentAndClientType: Seed section is missing in the storebag.");
        section = bag->get("release");
        if (section && !section->isDictionary()) section = nullptr;
    }
    if (!section) {
        log().error("fetchStorebagForEnvironmentAndClientType: Could not find storebag for client type %d with %s environment",
                    clientType, key.value_or("unknown"));
        return std::nullopt;
    }
    if (version) {
        // A missing or non-string version clears the caller's value, so an older bag's version
        // does not linger.
        const Value *v = bag->get("version");
        *version = v && v->isString() ? std::optional<std::string>(*v->asString()) : std::nullopt;
    }
    // The bag's own cycle replaces the age taken from Cache-Control and is capped at one day: 3600
    // stays 3600, 604800 becomes 86400.
    if (const Value *cycle = bag->get("refresh_cycle"); cycle && cycle->isNumber()) {
        const int64_t seconds = integerOf(*cycle);
        if (maxAge) *maxAge = static_cast<int32_t>(std::clamp<int64_t>(seconds, INT32_MIN, kStorebagDefaultMaxAge));
        log().notice("fetchStorebagForEnvironmentAndClientType: Store bag override MaxAge=%d", maxAge ? *maxAge : 0);
    }
    return *section;
}

}  // namespace diagnostics
