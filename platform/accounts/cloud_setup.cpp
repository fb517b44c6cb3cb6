#include "platform/accounts/cloud_setup.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include "platform/accounts/account_store.h"
#include "platform/authkit/authentication.h"
#include "platform/authkit/authkit.h"
#include "platform/authkit/identity_request.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/secret_file.h"
#include "platform/paths/paths.h"

namespace platform::accounts {

namespace {

constexpr auto kRegistrationTimeout = std::chrono::seconds(60);

struct RegistrationSettings {
    std::mutex mutex;
    std::optional<std::string> url;
};

RegistrationSettings &registrationSettings() {
    static auto *s = new RegistrationSettings;
    return *s;
}

std::optional<std::string> textEntry(const Value &d, const char *key) {
    const Value *v = d.get(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->stringValue();
}

std::string trim(std::string s) {
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
    s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
    return s;
}

// Where one cookie of a folded Set-Cookie field ends: at a comma followed
// by a "name=" without spaces (a date's comma is followed by a day).
std::vector<std::string> splitSetCookie(const std::string &field) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != ',') continue;
        size_t j = i + 1;
        while (j < field.size() && field[j] == ' ') ++j;
        size_t eq = field.find('=', j), semi = field.find(';', j), space = field.find(' ', j);
        if (eq != std::string::npos && eq > j && eq < semi && (space == std::string::npos || space > eq)) {
            parts.push_back(field.substr(start, i - start));
            start = j;
        }
    }
    parts.push_back(field.substr(start));
    return parts;
}

std::string hostOf(const std::optional<std::string> &url) {
    if (!url) return {};
    size_t scheme = url->find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url->find_first_of(":/?#", start);
    return url->substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::optional<std::string> registrationURL() {
    {
        std::lock_guard lock(registrationSettings().mutex);
        if (registrationSettings().url) return registrationSettings().url;
    }
    return authkit::identityServerURL("RegistrationURL");
}

}  // namespace

std::optional<CloudRegistrationResponse> CloudRegistrationResponse::fromValue(const Value &value) {
    const Value *status = value.isDictionary() ? value.get("status") : nullptr;
    if (!status || !status->asInt()) return std::nullopt;
    CloudRegistrationResponse r;
    r.qsaAction = textEntry(value, "qsa-action");
    r.qsaData = textEntry(value, "qsa-data");
    if (*status->asInt() != 0) {
        Value::Dictionary info{{kErrorDetailProtocolError, Value(*status->asInt())}};
        if (auto message = textEntry(value, "status-message")) info[Error::kDescriptionKey] = Value(*message);
        r.error = Error(kCloudSetupErrorDomain, *status->asInt(), std::move(info));
    }
    return r;
}

void setCloudRegistrationURLForTesting(std::optional<std::string> url) {
    std::lock_guard lock(registrationSettings().mutex);
    registrationSettings().url = std::move(url);
}

void registerCloudAccountWithQSA(const AccountStore &, const Account &account, const Value::Dictionary &cookieHeaders,
                                 CloudRegistrationCompletion completion) {
    const auto address = registrationURL();
    if (!address) {
        std::thread([completion] {
            completion(std::nullopt, Error::make(kCloudSetupErrorDomain, kCloudSetupErrorNoServer,
                                                 "No cloud setup server is configured"));
        }).detach();
        return;
    }
    Value::Dictionary body{{"account-name", Value(account.username)},
                           {"client-info", Value(authkit::serverFacingClientInfo())}};
    if (account.credential && account.credential->password) body["password"] = Value(*account.credential->password);
    if (account.personID) body["qvid"] = Value(*account.personID);
    urlload::HTTPHeaderFields headers;
    for (const auto &[name, value] : cookieHeaders)
        if (value.isString()) headers.set(name, value.stringValue());
    const std::string host = hostOf(address);
    authkit::postIdentityRequest(
        *address, Value(std::move(body)), headers, kRegistrationTimeout,
        [completion, host](std::optional<Value> answer, std::optional<urlload::URLResponse> response,
                           const Error &error) {
            if (response)
                if (auto setCookie = response->valueForHTTPHeaderField("Set-Cookie"))
                    CookieStore::shared().setCookiesFromHeader(*setCookie, host);
            auto parsed = answer ? CloudRegistrationResponse::fromValue(*answer) : std::nullopt;
            if (parsed && parsed->error) return completion(std::nullopt, *parsed->error);
            if (!error.domain().empty()) return completion(std::nullopt, error);
            if (!parsed)
                return completion(std::nullopt, Error::make(kCloudSetupErrorDomain, kCloudSetupErrorBadAnswer,
                                                            "The cloud setup server's answer is malformed"));
            completion(std::move(parsed), Error());
        });
}

CookieStore &CookieStore::shared() {
    static auto *store = new CookieStore;
    return *store;
}

void CookieStore::setCookiesFromHeader(const std::string &setCookie, const std::string &host) {
    std::lock_guard lock(mutex_);
    for (const std::string &part : splitSetCookie(setCookie)) {
        const std::string pair = part.substr(0, part.find(';'));
        const size_t eq = pair.find('=');
        if (eq == std::string::npos) continue;
        Cookie c{trim(pair.substr(0, eq)), trim(pair.substr(eq + 1)), host};
        if (c.name.empty()) continue;
        std::erase_if(cookies_, [&](const Cookie &k) { return k.name == c.name && k.domain == c.domain; });
        if (!c.value.empty()) cookies_.push_back(std::move(c));
    }
}

std::vector<Cookie> CookieStore::cookies() const {
    std::lock_guard lock(mutex_);
    return cookies_;
}

std::vector<Cookie> CookieStore::cloudCookies() const {
    const std::string host = hostOf(registrationURL());
    std::vector<Cookie> out;
    std::lock_guard lock(mutex_);
    for (const auto &c : cookies_)
        if (!host.empty() && c.domain == host) out.push_back(c);
    return out;
}

void CookieStore::removeAllCookies() {
    std::lock_guard lock(mutex_);
    cookies_.clear();
}

Value::Dictionary CookieStore::requestHeaderFieldsWithCookies(const std::vector<Cookie> &cookies) {
    std::string line;
    for (const auto &c : cookies) line += (line.empty() ? "" : "; ") + c.name + "=" + c.value;
    if (line.empty()) return {};
    return {{"Cookie", Value(line)}};
}

std::string DeviceProvisioning::path() const {
    return paths::resolve(kProvisioningFolder) + "/" + crypto::hexDigest(crypto::DigestAlgorithm::kSHA256,
                                                                       crypto::ByteView(reinterpret_cast<const uint8_t *>(dsid_.data()), dsid_.size()));
}

bool DeviceProvisioning::isProvisioned() const {
    std::error_code ec;
    return !dsid_.empty() && std::filesystem::exists(path(), ec);
}

int DeviceProvisioning::provisionDeviceWithData(const Bytes &data) {
    if (data.empty() || dsid_.empty()) return kProvisioningErrorNoData;
    if (!crypto::prepareSecretFolder(paths::resolve(kProvisioningFolder)) || !crypto::writeSecretFile(path(), data))
        return kProvisioningErrorStore;
    return 0;
}

int DeviceProvisioning::synchronizeProvisioningWithData(const Bytes &data) {
    if (data.empty() || dsid_.empty()) return kProvisioningErrorNoData;
    if (!isProvisioned()) return kProvisioningErrorNotProvisioned;
    return crypto::writeSecretFile(path(), data) ? 0 : kProvisioningErrorStore;
}

int DeviceProvisioning::eraseProvisioning() {
    if (dsid_.empty()) return kProvisioningErrorNoData;
    std::error_code ec;
    std::filesystem::remove(path(), ec);
    return ec ? kProvisioningErrorStore : 0;
}

Value::Dictionary DeviceProvisioning::provisioningInformation() const {
    Value::Dictionary info{{"qvid", Value(dsid_)}};
    if (auto data = isProvisioned() ? crypto::readSecretFile(path()) : std::nullopt)
        info["provisioning-digest"] = Value(crypto::hexDigest(crypto::DigestAlgorithm::kSHA256, data->view()));
    return info;
}

}  // namespace platform::accounts
