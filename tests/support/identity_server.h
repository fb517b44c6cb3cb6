#pragma once
// The maker's identity servers for tests, on the loopback HTTPS test server:
// authentication (a PET for a password; password-less with the paired
// phone's attestation or without it, as each user allows), the cloud setup
// service's two-factor registration (its refusal with cookies, its actions),
// and the login-delegates request and the sign-in (canned answers). Every
// request is recorded.
//
// Making it (under a test's data root) trusts the test authorities' root and
// writes the root's identity-servers settings (AuthenticationURL,
// RegistrationURL, LoginDelegatesURL, SigninURL) so every client finds it.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"
#include "tests/support/http_test_server.h"

namespace corvel::testing {

struct IdentityUser {
    std::string password;  // what a password authentication must send
    std::string pet = "pet-for-test";
    // What a password-less authentication gets: nothing, a PET, or only the
    // service tokens.
    enum class Silent { Refuse, PET, Tokens };
    Silent withCompanion = Silent::PET;  // when the phone's attestation comes along
    Silent withoutCompanion = Silent::Refuse;
    platform::Value::Dictionary serviceTokens;
    // Registration answers the invalid-two-factor-token error and sets these.
    bool twoFactorRequired = false;
    std::vector<std::string> setCookies;
    std::optional<std::string> qsaAction, qsaData;
};

class IdentityServer {
  public:
    IdentityServer();
    ~IdentityServer();
    bool listening() const { return http_ && http_->listening(); }

    void addUser(const std::string &username, IdentityUser user);
    // The login-delegates answer (default: status 0, no delegates).
    void setLoginDelegatesAnswer(platform::Value answer);
    // The sign-in answer (default: status -20101).
    void setSigninAnswer(platform::Value answer);

    // The decoded bodies of the requests to a path ("/authenticate",
    // "/register", "/login-delegates", "/signin").
    std::vector<platform::Value> bodies(const std::string &path) const;
    std::vector<HttpRequest> requests(const std::string &path) const;
    HttpTestServer &http() { return *http_; }

  private:
    HttpAnswer authenticate(const HttpRequest &request);
    HttpAnswer registration(const HttpRequest &request);

    std::unique_ptr<HttpTestServer> http_;
    mutable std::mutex mutex_;
    std::map<std::string, IdentityUser> users_;
    platform::Value loginDelegates_, signin_;
};

}  // namespace corvel::testing
