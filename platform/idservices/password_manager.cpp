/*
 * Answers requests for an account's password or token from the keychain, or after asking the user
 * in an alert. A request makes its identifier at once and does the slow work on the global queue,
 * then posts the completion to the manager's own queue. The two kinds of prompt share one path and
 * differ only in the function that turns the typed text into an answer. Passwords and tokens use
 * the same account name and are told apart by the item service.
 */
#include "platform/idservices/password_manager.h"

#include "platform/alert/alert.h"
#include "platform/base/format.h"
#include "platform/idservices/keychain_items.h"
#include "platform/value/value.h"

namespace platform::idservices {

namespace {

// For service "chat" and user "ana" the account is "chat/ana"; readers and writers must build it
// the same way or stored items are not found.
std::string itemAccount(const std::string &service, const std::string &username) { return service + "/" + username; }

std::optional<std::string> readText(const char *itemService, const std::string &service, const std::string &username) {
    auto secret = detail::readSecret(itemService, itemAccount(service, username));
    if (!secret) return std::nullopt;
    return std::string(secret->begin(), secret->end());
}

bool storeText(const char *itemService, const std::string &service, const std::string &username,
               const std::string &text, Error *error) {
    return detail::storeSecret(itemService, itemAccount(service, username), Bytes(text.begin(), text.end()), error);
}

// Echoes the request in the answer; the flags stay false and the secret absent until the caller of
// this fills them in.
IDSPasswordAnswer baseAnswer(const std::string &requestID, const std::string &username, const std::string &service) {
    IDSPasswordAnswer answer;
    answer.requestID = requestID;
    answer.username = username;
    answer.service = service;
    answer.outServiceID = service;
    answer.outSelfID = username;
    return answer;
}

void post(const std::shared_ptr<dispatch::Queue> &queue, IDSPasswordManager::Completion completion,
          IDSPasswordAnswer answer) {
    // An empty completion is skipped here, since calling an empty std::function would throw on the
    // queue.
    if (completion) queue->async([completion, answer = std::move(answer)] { completion(answer); });
}

// The identifier is written out before any work is queued, so the caller's variable is set even if
// the completion runs before the request returns.
std::string newRequestID(std::string *out) {
    std::string id = Value::Uuid::random().string();
    if (out) *out = id;
    return id;
}

using TypedToAnswer = std::function<IDSPasswordAnswer(IDSPasswordAnswer, std::optional<std::string>)>;

// Shows the prompt and answers once the user has; a prompt that cannot be
// shown answers as cancelled.
void showPrompt(const std::shared_ptr<dispatch::Queue> &queue, const alert::AlertContent &content,
                const std::string &id, const std::string &username, const std::string &service,
                const TypedToAnswer &typedToAnswer, const IDSPasswordManager::Completion &completion) {
    Error error;
    auto shown = alert::UserAlert::post(content, &error);
    if (!shown) {
        auto answer = baseAnswer(id, username, service);
        answer.wasCancelled = true;
        post(queue, completion, std::move(answer));
        return;
    }
    // The alert stays alive until it has answered.
    auto holder = std::make_shared<std::shared_ptr<alert::UserAlert>>(shown);
    // The handler runs on the global queue because typedToAnswer may read or write the keychain;
    // only the completion goes to the manager's queue.
    shown->setResponseHandler(dispatch::Queue::global(), [queue, holder, id, username, service, typedToAnswer,
                                                          completion](alert::Response response) {
        auto answer = baseAnswer(id, username, service);
        // Absent means the user did not press the default button; an empty string means the button
        // was pressed with no text given. The typedToAnswer functions depend on this difference.
        std::optional<std::string> typed;
        if (response == alert::kResponseDefault) {
            auto values = (*holder)->textValues();
            typed = values.empty() ? std::string() : values.front();
        } else if (response == alert::kResponseOther) {
            answer.forgotPasswordClicked = true;
        } else {
            answer.wasCancelled = true;
        }
        // The handler holds the holder and the holder holds the alert, so letting go here ends
        // that hold even if the alert keeps its handler. The text has to be read before this.
        holder->reset();
        post(queue, completion, typedToAnswer(std::move(answer), std::move(typed)));
    });
}

}  // namespace

std::shared_ptr<IDSPasswordManager> IDSPasswordManager::sharedInstance() {
    // Made on first use, once, even when several threads ask together. Its completions need the
    // main queue to run, so a caller that blocks the main thread waiting for one would not get it.
    static const auto instance = std::make_shared<IDSPasswordManager>(dispatch::Queue::main());
    return instance;
}

IDSPasswordManager::IDSPasswordManager(std::shared_ptr<dispatch::Queue> queue) : queue_(std::move(queue)) {}

// Gives subclasses the same way of answering as the requests here: on the manager's queue, and not
// at all for an empty completion.
void IDSPasswordManager::finish(Completion completion, IDSPasswordAnswer answer) const {
    post(queue_, std::move(completion), std::move(answer));
}

void IDSPasswordManager::fetchPasswordForProfileIDUsernameServiceOutRequestIDCompletionBlock(
    const std::string &, const std::string &username, const std::string &service, std::string *outRequestID,
    Completion completion) {
    const std::string id = newRequestID(outRequestID);
    // The keychain is asked off the caller's queue.
    auto queue = queue_;
    // The queue is captured instead of the manager, so the work can finish after the manager is
    // gone.
    dispatch::Queue::global()->async([queue, id, username, service, completion] {
        auto answer = baseAnswer(id, username, service);
        // The profile identifier plays no part in the lookup. With no stored password the answer
        // still comes, with no secret and no flag set.
        answer.passwordOrToken = readText(kIDSPasswordItemService, service, username);
        post(queue, completion, std::move(answer));
    });
}

void IDSPasswordManager::fetchAuthTokenForProfileIDUsernameServiceOutRequestIDCompletionBlock(
    const std::string &, const std::string &username, const std::string &service, std::string *outRequestID,
    Completion completion) {
    const std::string id = newRequestID(outRequestID);
    auto queue = queue_;
    dispatch::Queue::global()->async([queue, id, username, service, completion] {
        auto answer = baseAnswer(id, username, service);
        answer.passwordOrToken = readText(kIDSAuthTokenItemService, service, username);
        post(queue, completion, std::move(answer));
    });
}

void IDSPasswordManager::prompt(const std::string &, const std::string &username, const std::string &service,
                                bool badPassword, bool showForgotPassword, std::string *outRequestID,
                                std::function<IDSPasswordAnswer(IDSPasswordAnswer, std::optional<std::string>)> typedToAnswer,
                                Completion completion) {
    // Made on the caller's thread, before the prompt is queued, as the pointer to the caller's
    // variable must not be used after the request returns.
    const std::string id = newRequestID(outRequestID);
    alert::AlertContent content;
    // The flag changes the heading only; the fields and buttons are the same either way.
    content.header = badPassword ? "Incorrect Password" : "Password Required";
    content.message = platform::format("Enter the password for “%s” (%s).", username, service);
    content.defaultButton = "OK";
    content.alternateButton = "Cancel";
    if (showForgotPassword) content.otherButton = "Forgot Password?";
    content.textFieldTitles = {"Password"};
    // The 0 is the index of the one text field, which makes the password field a secure one.
    content.flags = alert::alertSecureTextFieldFlag(0);
    auto queue = queue_;
    // Posting waits for the alert service: off the caller's queue.
    dispatch::Queue::global()->async([queue, content, id, username, service, typedToAnswer, completion] {
        showPrompt(queue, content, id, username, service, typedToAnswer, completion);
    });
}

void IDSPasswordManager::
    requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPasswordOutRequestIDCompletionBlock(
        const std::string &username, const std::string &service, bool badPassword, bool showForgotPassword,
        bool shouldRememberPassword, std::string *outRequestID, Completion completion) {
    prompt({}, username, service, badPassword, showForgotPassword, outRequestID,
           [username, service, shouldRememberPassword](IDSPasswordAnswer answer, std::optional<std::string> typed) {
               // Cancelled or forgotten: the flags are already set, so the answer goes on
               // unchanged and nothing is stored.
               if (!typed) return answer;
               // Stored before the text is moved into the answer below. A refusal by the keychain
               // shows only as wasSavedInKeychain being false; the password typed is still given.
               if (shouldRememberPassword)
                   answer.wasSavedInKeychain = storeText(kIDSPasswordItemService, service, username, *typed, nullptr);
               answer.passwordOrToken = std::move(typed);
               return answer;
           },
           std::move(completion));
}

void IDSPasswordManager::requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPasswordOutRequestIDCompletionBlock(
    const std::string &profileID, const std::string &username, const std::string &service, bool badPassword,
    bool showForgotPassword, std::string *outRequestID, Completion completion) {
    prompt(profileID, username, service, badPassword, showForgotPassword, outRequestID,
           [username, service](IDSPasswordAnswer answer, std::optional<std::string> typed) {
               if (!typed) return answer;
               auto stored = readText(kIDSPasswordItemService, service, username);
               // The token is read only after the typed text equals the stored password.
               // Otherwise, or when either item is missing, the answer carries no token and no
               // flag that says why.
               if (stored && *stored == *typed) answer.passwordOrToken = readText(kIDSAuthTokenItemService, service, username);
               return answer;
           },
           std::move(completion));
}

bool setPassword(const std::string &service, const std::string &username, const std::string &password, Error *error) {
    return storeText(kIDSPasswordItemService, service, username, password, error);
}

bool setAuthToken(const std::string &service, const std::string &username, const std::string &token, Error *error) {
    return storeText(kIDSAuthTokenItemService, service, username, token, error);
}

}  // namespace platform::idservices
