#pragma once
// User alerts: a plain alert (header, message, up to three buttons) that a
// program puts before the user and whose answer it waits for. The alerts
// are shown by the alert service corvel-alertd ("com.ovrin.corvel-alertd");
// on this platform nobody sees a screen, so the service writes each alert
// to its log and a test, or a person with `corvel-alertd respond`, answers
// it through the service's control requests.
//
// Who may do what (entitlements of the peer):
//   kPostEntitlement     post alerts and cancel its own
//   kRespondEntitlement  list the alerts shown and answer them
//
// Protocol (IPC dictionaries, the operation under "requestType"):
//   "post"    {"alertID", "header", "message", "defaultButton",
//              "alternateButton"?, "otherButton"?, "topMost", "dismissOnLock",
//              "dismissOnUnlock", "icon", "timeout" (seconds, 0 none),
//              "launchOnDefault"? (a bundle ID the shell opens, unlocking
//              the device, when the default button is chosen), "level"?
//              ("plain" or "caution"), "options"? (a dictionary)}
//             → reply {"posted": true} or {"posted": false, "reason"}; the
//             answer comes later on the same connection as
//             {"alertID", "response", "values"?} (a Response, and the
//             text typed into a prompt's "textFieldTitles" fields)
//   "cancel"  {"alertID"}: the poster's own alert ends with kResponseCancel
//   "list"    → reply {"alerts": [the post dictionaries, each with "pid"]}
//   "respond" {"alertID", "response", "values"?} → reply {"result": bool}; the
//             answer is a 32-bit word whose low two bits are the button (a
//             Response) and whose other bits are passed on as given; for a
//             passcode request {"alertID", "passcode" (data)}, checked
//             with the key store
// An alert ends when it is answered, cancelled, timed out (kResponseCancel)
// or when its poster's connection goes away.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::alert {

inline constexpr const char *kServiceName = "com.ovrin.corvel-alertd";
inline constexpr const char *kPostEntitlement = "com.ovrin.corvel-alertd.post";
inline constexpr const char *kRespondEntitlement = "com.ovrin.corvel-alertd.respond";
inline constexpr const char *kErrorDomain = "com.ovrin.platform.alert";
enum ErrorCode : int64_t {
    kErrorUnavailable = 1,  // the service cannot be reached or did not answer
    kErrorRefused = 2,      // the service would not take the request
};

// No button is drawn as the default one, so a reflex tap answers nothing.
inline constexpr uint32_t kAlertFlagNoDefaultButton = 0x20;

// The low two bits of an answer.
enum Response : uint32_t {
    kResponseDefault = 0,    // the default button
    kResponseAlternate = 1,  // the alternate button
    kResponseOther = 2,      // the third button
    kResponseCancel = 3,     // cancelled, timed out, or the service went away
};

// How the alert is drawn: a plain alert, or a caution notice.
inline constexpr const char *kAlertLevelPlain = "plain";
inline constexpr const char *kAlertLevelCaution = "caution";
// A request for the device passcode (the device-owner policy, 2): the user
// types it, the service checks it with the key store and answers
// kResponseAlternate when it opened the device bag, kResponseDefault when it
// did not. Only respondWithPasscode answers one.
inline constexpr const char *kAlertLevelPasscode = "passcode";
inline constexpr int kPasscodePolicyDeviceOwner = 2;

struct AlertContent {
    std::string header;
    std::string message;
    std::string defaultButton;
    std::optional<std::string> alternateButton;
    std::optional<std::string> otherButton;
    bool topMost = false;
    bool dismissOnLock = true;
    bool dismissOnUnlock = false;
    std::string icon;  // a name the shell knows, or empty
    double timeoutSeconds = 0;  // 0: until answered
    // The app the shell opens when the user chooses the default button.
    std::optional<std::string> launchOnDefault;
    std::string level = kAlertLevelPlain;
    // The poster's presentation options, shown with the alert as given
    // (e.g. "WHLSUserNotificationNeverDeny").
    Value::Dictionary options;
    uint32_t flags = 0;  // kAlertFlag…
    // The bundle the texts were taken from (a file URL), or empty.
    std::string localizationURL;
    // A prompt's text fields, their titles and the values they start with;
    // flag bit 16 + i makes field i secure (its text not shown).
    std::vector<std::string> textFieldTitles;
    std::vector<std::string> textFieldValues;
};

// Flag bit of a secure text field.
constexpr uint32_t alertSecureTextFieldFlag(size_t field) { return field < 16 ? 1u << (16 + field) : 0; }

class UserAlert : public std::enable_shared_from_this<UserAlert> {
  public:
    using ResponseHandler = std::function<void(Response)>;

    // Shows the alert; null (with error) when the service cannot or will not.
    static std::shared_ptr<UserAlert> post(const AlertContent &content, Error *error = nullptr);
    ~UserAlert();

    const std::string &identifier() const { return id_; }
    const AlertContent &content() const { return content_; }

    // Blocks until the alert ends and returns how it ended.
    Response waitForResponse();
    // The same without blocking: the handler runs once, on the queue, when
    // the alert ends (at once when it has ended already).
    void setResponseHandler(std::shared_ptr<dispatch::Queue> queue, ResponseHandler handler);
    // Takes the alert away; it ends with kResponseCancel. Idempotent.
    void cancel();
    // The response once the alert has ended.
    std::optional<Response> response() const;
    // The whole answer word once the alert has ended (its low two bits are
    // response()).
    std::optional<uint32_t> answer() const;
    // What the user typed into the text fields, in field order, once the
    // alert has ended; empty for an alert without fields.
    std::vector<std::string> textValues() const;

    struct Private {};
    UserAlert(Private, AlertContent content, std::string id);

  private:
    void finish(uint32_t answer, std::vector<std::string> values = {});

    const AlertContent content_;
    const std::string id_;
    std::shared_ptr<ipc::Connection> connection_;
    mutable std::mutex mutex_;
    // Signalled once when the alert ends; a waiting pool worker counts as
    // blocked, so the pool starts others meanwhile.
    dispatch::Semaphore ended_{0};
    std::optional<Response> response_;
    uint32_t answer_ = kResponseCancel;
    std::vector<std::string> values_;
    std::shared_ptr<dispatch::Queue> handlerQueue_;
    ResponseHandler handler_;
};

// --- The control side (tests, the control tool) ---

// One alert the service shows.
struct ShownAlert {
    std::string identifier;
    AlertContent content;
    int64_t posterPid = 0;
};

// The alerts shown now, oldest first; empty (with error) when the service
// cannot be asked.
std::vector<ShownAlert> shownAlerts(Error *error = nullptr);
// Answers an alert as the user would; false when it is not shown (or the
// caller may not answer). The answer may carry bits above the button's.
bool respond(const std::string &identifier, uint32_t answer, Error *error = nullptr);
// The same with what is typed into a prompt's text fields, in field order
// (no more values than the alert has fields).
bool respondWithValues(const std::string &identifier, uint32_t answer, const std::vector<std::string> &values,
                       Error *error = nullptr);

// Types the passcode into a shown passcode request; false when it is not
// shown (or the caller may not answer). Whether the passcode was right is
// the poster's answer.
bool respondWithPasscode(const std::string &identifier, const Bytes &passcode, Error *error = nullptr);

// Asks the user for the device passcode, with reason; true once the key
// store accepted what the user typed, false when it did not, when the
// request was cancelled or when timeoutSeconds passed.
bool requestDevicePasscode(const std::string &reason, double timeoutSeconds, Error *error = nullptr);

// The dictionary form of "post" and "list", and back.
Value alertContentToValue(const AlertContent &content);
AlertContent alertContentFromValue(const Value &value);

}  // namespace platform::alert
