#include "software/assets/v2/download_manager.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "platform/crypto/base64.h"
#include "platform/devicefacts/device_facts.h"
#include "software/assets/asset_report.h"
#include "software/assets/metadata_policy.h"
#include "software/assets/settings.h"

namespace software {

namespace ul = platform::urlload;
using nlohmann::json;

std::shared_ptr<DownloadManager> DownloadManager::create() {
    return std::shared_ptr<DownloadManager>(new DownloadManager());
}

DownloadManager::DownloadManager()
    : _splunkStateQueue(platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.daemon.splunk.state")),
      _splunkOperationQueue(platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.daemon.splunk.operations")),
      _operationQueue(platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.daemon.download.operations")),
      _downloadStateQueue(platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.daemon.download.state")) {}

std::string DownloadManager::mirelleRequestBody(const std::string &assetType, const std::string &sessionId,
                                                const std::string &nonce) const {
    namespace df = platform::devicefacts;
    const ASSettings settings = ASSettings::current();
    auto fact = [](const char *key) { return df::stringAnswer(key).value_or("Unknown"); };
    auto flag = [](const char *key) { return df::boolAnswer(key).value_or(false) ? "true" : "false"; };
    json body;
    body["AssetType"] = assetType;
    body["ClientVersion"] = "1";
    body["Nonce"] = nonce;
    body["SessionId"] = sessionId;
    const Value audience = _ASCopyPreferenceValue("FetchAssetAssetAudience");
    body["AssetAudience"] = audience.isString() ? *audience.asString()
                            : df::boolAnswer("InternalBuild").value_or(false) ? settings.internalAudience
                                                                              : settings.customerAudience;
    if (auto base = ASAssetMetadataUpdatePolicy::policy()->checkPreferencesForOverride(assetType)) body["BaseUrl"] = *base;
    body["BuildID"] = fact("BuildID");
    body["SystemImageID"] = fact("SystemImageID");
    body["UniqueChipID"] = "Unknown";
    body["SocChipId"] = "Unknown";
    body["SigningFuse"] = flag("SigningFuse");
    body["DeviceVariant"] = fact("DeviceVariant");
    body["InternalBuild"] = flag("InternalBuild");
    body["IsUIBuild"] = flag("IsUIBuild");
    body["ProductVersion"] = fact("ProductVersion");
    body["ProductBuildVersion"] = "Unknown";
    body["ProductUserBuildVersion"] = "Unknown";
    body["ProductName"] = fact("ProductName");
    if (verifier_.issuanceDate() != 0) {
        const time_t t = time_t(Value::Date{verifier_.issuanceDate()}.unixTime());
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        char day[16];
        std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
        body["CertIssuanceDay"] = day;
    }
    body["ClientData"] = json{{"DeviceAccessClient", "osrefreshd"}};
    return body.dump(4);
}

std::optional<URL> DownloadManager::verifyMirelleResponse(const std::string &text, const Value::Uuid &nonce,
                                                          int64_t *status, std::string *reason) {
    auto fail = [&](int64_t code, const char *why) -> std::optional<URL> {
        *status = code;
        *reason = why;
        return std::nullopt;
    };
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        const size_t dot = text.find('.', at);
        parts.push_back(text.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    if (parts.size() != 3) return fail(-1, "JWS parsing did not yield 3 elements");
    const Bytes header = _FetchAssetDataFromBase64URLString(parts[0]);
    if (header.empty()) return fail(-2, "headerData decoding base 64 failed");
    const Bytes payload = _FetchAssetDataFromBase64URLString(parts[1]);
    if (payload.empty()) return fail(-3, "responseData decoding base 64 failed");
    const Bytes signature = _FetchAssetDataFromBase64URLString(parts[2]);
    if (signature.empty()) return fail(-4, "signature decoding base 64 failed");

    json headerJson = json::parse(header.begin(), header.end(), nullptr, false);
    if (headerJson.is_discarded() || !headerJson.is_object()) return fail(-5, "Error in getting JSON from the header");
    FALOG(kASLogDebug, "headerJson: %@", headerJson.dump());
    const auto alg = headerJson.find("alg");
    const std::string algName = alg != headerJson.end() && alg->is_string() ? alg->get<std::string>() : "";
    if (headerJson.contains("x5c")) {
        FALOG(kASLogNotice, "Certs present, checking they are valid");
        if (!verifier_.determineAlg(algName)) return fail(-6, "invalid alg specified");
        const auto &x5c = headerJson["x5c"];
        if (!x5c.is_array()) return fail(-7, "certs were not an array");
        std::vector<Bytes> certificates;
        for (const auto &c : x5c) {
            if (!c.is_string()) continue;
            if (auto der = platform::crypto::base64Decode(c.get<std::string>())) certificates.push_back(*der);
        }
        if (!verifier_.verifyCerts(certificates)) return fail(-14, "could not verify the certificates");
    } else if (verifier_.leafPublicKey() && verifier_.keyAlg() != algName) {
        // The header names the algorithm the kept key was verified for, or none passes.
        return fail(-6, "invalid alg specified");
    }
    if (!verifier_.verifyResponse(payload, signature)) return fail(-8, "signature failed verification");
    json response = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (response.is_discarded() || !response.is_object()) return fail(-9, "could not get response JSON");
    FALOG(kASLogDebug, "responseJson: %@", response.dump());
    const auto n = response.find("Nonce");
    if (n == response.end() || n->is_null()) return fail(-10, "response contains nil nonce");
    const auto parsed = n->is_string() ? Value::Uuid::fromString(n->get<std::string>()) : std::nullopt;
    if (!parsed || *parsed != nonce) return fail(-11, "response contains nonce mismatch");
    const auto u = response.find("LegacyXmlUrl");
    if (u == response.end() || u->is_null()) return fail(-12, "Nil url returned");
    const auto url = u->is_string() ? URL::fromString(u->get<std::string>()) : std::nullopt;
    const bool http = url && url->scheme() == "http" && ASSettings::current().allowInsecureHTTP;
    if (!url || (url->scheme() != "https" && !http)) return fail(-13, "invalid url");
    *status = 200;
    reason->clear();
    FALOG(kASLogNotice, "Over riding url with url from mirelle: %@, %@", *url, nonce.string());
    return url;
}

void DownloadManager::getMirellePathToXmlSessionIdThen(const std::string &assetType, const std::string *sessionId,
                                                       std::function<void(std::optional<URL>)> callback) {
    FALOG(kASLogDebug, "In getMirellePathToXml");
    const Value live = _ASCopyPreferenceValue("EnableLiveAssetServer");
    if (live.isString() && *live.asString() == "off") {
        FALOG(kASLogNotice, "Skipping live asset redirect due to preferenes");
        callback(std::nullopt);
        return;
    }
    const ASSettings settings = ASSettings::current();
    const Value override = _ASCopyPreferenceValue("MirelleUrlOverride");
    std::optional<URL> server = override.isString() ? URL::fromString(*override.asString()) : std::nullopt;
    if (!server) server = URL::fromString(settings.signedResponseServerURL);
    const Value::Uuid nonce = Value::Uuid::random();
    const std::string session = sessionId ? *sessionId : Value::Uuid::random().string();
    const std::string body = mirelleRequestBody(assetType, session, nonce.string());
    FALOG(kASLogDebug, "Valid params being send to the server are: %@", body);

    auto self = shared_from_this();
    auto report = [self, assetType, session, nonce, server](int64_t status, const std::string &reason) {
        MirelleReport r{assetType, reason, platform::devicefacts::stringAnswer("ProductVersion").value_or("Unknown"),
                        session, nonce.string(), server ? server->absoluteString() : "", ""};
        r.statusCode = status;
        // A test aid: only internal builds let a setting replace the status.
        const Value test = _ASCopyPreferenceValue("SplunkHttpCode");
        if (test.isNumber() && platform::devicefacts::boolAnswer("InternalBuild").value_or(false))
            r.statusCode = test.intValue();
        const Value audience = _ASCopyPreferenceValue("FetchAssetAssetAudience");
        const ASSettings settings = ASSettings::current();
        r.assetAudience = audience.isString() ? *audience.asString()
                          : platform::devicefacts::boolAnswer("InternalBuild").value_or(false) ? settings.internalAudience
                                                                                                : settings.customerAudience;
        FALOG(kASLogDebug, "signed catalog request for %@: %lld %@", assetType, (long long)r.statusCode, reason);
        if (self->reportHandler_) self->reportHandler_(r);
        else self->checkSplunkStatus(r);
    };
    const bool schemeAllowed =
        server && (server->scheme() == "https" || (server->scheme() == "http" && settings.allowInsecureHTTP));
    if (!schemeAllowed) {
        report(0, "networking issue");
        callback(std::nullopt);
        return;
    }
    ul::URLRequest request(*server);
    request.setHTTPMethod("POST");
    request.setValueForHTTPHeaderField("application/json", "Content-Type");
    request.setValueForHTTPHeaderField("application/json", "Accept");
    request.setHTTPBody(Bytes(body.begin(), body.end()));
    auto urlSession = session_ ? session_
                               : ul::URLSession::sessionWithConfiguration(
                                     ul::URLSessionConfiguration::defaultSessionConfiguration());
    auto task = urlSession->dataTaskWithRequestCompletionHandler(
        request, [self, nonce, report, callback](std::optional<Bytes> data, std::optional<ul::URLResponse> response,
                                                 std::optional<Error>) {
            int64_t status = 0;
            std::string reason = "networking issue";
            std::optional<URL> result;
            if (response && response->statusCode() == 200) {
                const std::string text = data ? std::string(data->begin(), data->end()) : std::string();
                result = self->verifyMirelleResponse(text, nonce, &status, &reason);
            } else if (response) {
                status = response->statusCode();
            }
            FALOG(kASLogDebug, "Check splunk");
            report(status, reason);
            callback(result);
        });
    int64_t timeout = _ASPreferenceIntegerValue("MirelleTimeout");
    if (timeout < 0) timeout = 60;
    FALOG(kASLogDebug, "Setting mirelle time out to: %ld", long(timeout));
    task->setTimeoutIntervalForResource(double(timeout));
    task->resume();
}

}  // namespace software
