#include "tests/support/identity_server.h"

#include "platform/paths/paths.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"

namespace corvel::testing {

using platform::Value;
namespace authorities = platform::trust::testing;

namespace {

HttpAnswer plistAnswer(const Value &body) {
    HttpAnswer a;
    a.body = platform::plist::serialize(body, platform::plist::Format::Binary).value_or(platform::Bytes{});
    a.header("Content-Type", "application/x-plist");
    return a;
}

HttpAnswer status(int64_t code, const std::string &message) {
    return plistAnswer(Value(Value::Dictionary{{"status", Value(code)}, {"status-message", Value(message)}}));
}

std::string text(const Value &body, const char *key) {
    const Value *v = body.get(key);
    return v && v->isString() ? v->stringValue() : std::string();
}

}  // namespace

IdentityServer::IdentityServer()
    : loginDelegates_(Value::Dictionary{{"status", Value(int64_t(0))}}),
      signin_(Value::Dictionary{{"status", Value(int64_t(-20101))}, {"status-message", Value("No such user")}}) {
    authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder);
    auto options = corvel::testing::testAuthorityHttpsOptions();
    http_ = std::make_unique<HttpTestServer>(options);
    http_->route("/authenticate", [this](const HttpRequest &r) { return authenticate(r); });
    http_->route("/register", [this](const HttpRequest &r) { return registration(r); });
    http_->route("/login-delegates", [this](const HttpRequest &) {
        std::lock_guard lock(mutex_);
        return plistAnswer(loginDelegates_);
    });
    http_->route("/signin", [this](const HttpRequest &) {
        std::lock_guard lock(mutex_);
        return plistAnswer(signin_);
    });
    platform::plist::writeFileAtomically(
        platform::paths::resolve("/etc/corvel/identity-servers.plist"),
        Value(Value::Dictionary{{"AuthenticationURL", Value(http_->url("/authenticate"))},
                                {"RegistrationURL", Value(http_->url("/register"))},
                                {"LoginDelegatesURL", Value(http_->url("/login-delegates"))},
                                {"SigninURL", Value(http_->url("/signin"))}}),
        platform::plist::Format::Xml);
}

IdentityServer::~IdentityServer() { http_.reset(); }

void IdentityServer::addUser(const std::string &username, IdentityUser user) {
    std::lock_guard lock(mutex_);
    users_[username] = std::move(user);
}

void IdentityServer::setLoginDelegatesAnswer(Value answer) {
    std::lock_guard lock(mutex_);
    loginDelegates_ = std::move(answer);
}

void IdentityServer::setSigninAnswer(Value answer) {
    std::lock_guard lock(mutex_);
    signin_ = std::move(answer);
}

HttpAnswer IdentityServer::authenticate(const HttpRequest &request) {
    auto body = platform::plist::parse(request.body);
    if (!body || !body->isDictionary()) return HttpAnswer::text(400, "not a property list");
    std::lock_guard lock(mutex_);
    auto it = users_.find(text(*body, "username"));
    if (it == users_.end()) return status(-20101, "No such user");
    const IdentityUser &user = it->second;
    auto grant = [&](IdentityUser::Silent how) {
        Value::Dictionary answer{{"status", Value(int64_t(0))}};
        if (how == IdentityUser::Silent::PET) answer["pet"] = Value(user.pet);
        if (!user.serviceTokens.empty()) answer["service-tokens"] = Value(user.serviceTokens);
        return plistAnswer(Value(std::move(answer)));
    };
    if (body->get("password")) {
        if (text(*body, "password") != user.password) return status(-20101, "Wrong password");
        return grant(IdentityUser::Silent::PET);
    }
    const Value *attestation = body->get("companion-attestation");
    const bool attested = body->get("companion-device") && attestation && attestation->isData() &&
                          !attestation->asData()->empty();
    const IdentityUser::Silent how = attested ? user.withCompanion : user.withoutCompanion;
    if (how == IdentityUser::Silent::Refuse) return status(-20102, "No silent authentication for this device");
    return grant(how);
}

HttpAnswer IdentityServer::registration(const HttpRequest &request) {
    auto body = platform::plist::parse(request.body);
    if (!body || !body->isDictionary()) return HttpAnswer::text(400, "not a property list");
    std::lock_guard lock(mutex_);
    auto it = users_.find(text(*body, "account-name"));
    if (it == users_.end()) return status(-20101, "No such user");
    const IdentityUser &user = it->second;
    if (text(*body, "password") != user.pet) return status(-20101, "Not signed in");
    HttpAnswer answer;
    if (user.twoFactorRequired) {
        answer = status(-22406, "Two-factor verification is required");
    } else {
        Value::Dictionary d{{"status", Value(int64_t(0))}};
        if (user.qsaAction) d["qsa-action"] = Value(*user.qsaAction);
        if (user.qsaData) d["qsa-data"] = Value(*user.qsaData);
        answer = plistAnswer(Value(std::move(d)));
    }
    for (const auto &cookie : user.setCookies) answer.header("Set-Cookie", cookie);
    return answer;
}

std::vector<Value> IdentityServer::bodies(const std::string &path) const {
    std::vector<Value> out;
    for (const auto &r : requests(path))
        if (auto v = platform::plist::parse(r.body)) out.push_back(std::move(*v));
    return out;
}

std::vector<HttpRequest> IdentityServer::requests(const std::string &path) const {
    std::vector<HttpRequest> out;
    for (auto &r : http_->requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

}  // namespace corvel::testing
