#pragma once
// The ID services' password manager: the password and authentication token
// of an account (a service and user name), kept in the keychain, fetched
// as they are or asked of the user through the alert service. Every
// completion runs once, on the manager's queue.
//
// Nothing here logs a password or a token.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"

namespace platform::idservices {

// The keychain access group of the ID services' items.
inline constexpr const char *kIDServicesAccessGroup = "com.ovrin.idservices";
inline constexpr const char *kIDSPasswordItemService = "com.ovrin.idservices.password";
inline constexpr const char *kIDSAuthTokenItemService = "com.ovrin.idservices.auth-token";

struct IDSPasswordAnswer {
    std::string requestID, username, service;
    // The service and the user's own identifier as the account knows them.
    std::string outServiceID, outSelfID;
    std::optional<std::string> passwordOrToken;
    bool wasCancelled = false, wasSavedInKeychain = false, forgotPasswordClicked = false;
};

class IDSPasswordManager {
  public:
    using Completion = std::function<void(const IDSPasswordAnswer &)>;

    // The process's manager, answering on the main queue.
    static std::shared_ptr<IDSPasswordManager> sharedInstance();
    explicit IDSPasswordManager(std::shared_ptr<dispatch::Queue> queue);
    virtual ~IDSPasswordManager() = default;

    // The stored password (none when there is none).
    virtual void fetchPasswordForProfileIDUsernameServiceOutRequestIDCompletionBlock(const std::string &profileID,
                                                                                    const std::string &username,
                                                                                    const std::string &service,
                                                                                    std::string *outRequestID,
                                                                                    Completion completion);
    virtual void fetchAuthTokenForProfileIDUsernameServiceOutRequestIDCompletionBlock(const std::string &profileID,
                                                                                     const std::string &username,
                                                                                     const std::string &service,
                                                                                     std::string *outRequestID,
                                                                                     Completion completion);
    // Asks the user for the password (a secure field; "Forgot Password?"
    // as a third button when asked); a password typed is kept in the
    // keychain when shouldRememberPassword.
    virtual void requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPasswordOutRequestIDCompletionBlock(
        const std::string &username, const std::string &service, bool badPassword, bool showForgotPassword,
        bool shouldRememberPassword, std::string *outRequestID, Completion completion);
    // Asks the user to sign in again; once the user does, the account's
    // token. No token server runs here: the answer is the stored token,
    // given only when the password typed is the account's stored one.
    virtual void requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPasswordOutRequestIDCompletionBlock(
        const std::string &profileID, const std::string &username, const std::string &service, bool badPassword,
        bool showForgotPassword, std::string *outRequestID, Completion completion);

  protected:
    void finish(Completion completion, IDSPasswordAnswer answer) const;
    std::shared_ptr<dispatch::Queue> queue_;

  private:
    void prompt(const std::string &profileID, const std::string &username, const std::string &service,
                bool badPassword, bool showForgotPassword, std::string *outRequestID,
                std::function<IDSPasswordAnswer(IDSPasswordAnswer, std::optional<std::string> typed)> typedToAnswer,
                Completion completion);
};

// The control's side: stores or replaces a password or token; false (with
// error) when the keychain refuses.
bool setPassword(const std::string &service, const std::string &username, const std::string &password,
                 Error *error = nullptr);
bool setAuthToken(const std::string &service, const std::string &username, const std::string &token,
                  Error *error = nullptr);

}  // namespace platform::idservices
