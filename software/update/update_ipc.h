#pragma once
// What osrefreshd and osrefreshcleaner share on their IPC services: the
// command dictionaries and their dispatch, the replies, errors as they cross
// IPC ("Code", "Domain", "UserInfo", nested), and the one logging routine.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/format.h"
#include "platform/ipc/connection.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software::update {

using platform::Error;
using platform::Value;
using Connection = platform::ipc::Connection;

inline constexpr const char *kUpdateErrorDomain = "DiroziDurevivoDeraziErrorDomain";
inline constexpr const char *kTargetUpdateKey = "target_update";
inline constexpr const char *kUpdateLogSubsystem = "com.ovrin.DiroziDurevivoDerazi";

// Codes of the update error domain.
enum : int64_t {
    kUpdateErrorInternal = 7,
    kUpdateErrorBadRequest = 9,
    kUpdateErrorAsset = 10,
    kUpdateErrorAllocation = 14,
    kUpdateErrorNoSpace = 20,
    kUpdateErrorCleanup = 23,
    kUpdateErrorTrustCache = 27,
    kUpdateErrorPanic = 1104,
    kUpdateErrorCrash = 1105,
    kUpdateErrorOther = 1106,
};

// Writes one "%08x %s: %@" line (thread, empty function name, message) to
// the structured log; with copy, also to the restore log when one is open.
void log_update_text(bool copy, std::string message);
template <class... A>
void log_update_message(bool copy, std::string_view fmt, const A &...args) {
    log_update_text(copy, platform::format(fmt, args...));
}
// Where copied lines go (the restore log); none by default.
void set_update_log_copier(std::function<void(const std::string &line)> copier);

// A new error: details start from a copy of `details`, then hold the text,
// the underlying error and the target-update value. Logs the error.
Error make_update_error_text(const std::string &domain, int64_t code, const Error *underlying,
                             const Value *targetUpdate, const Value::Dictionary *details, std::string text);
template <class... A>
Error make_update_error(const std::string &domain, int64_t code, const Error *underlying, const Value *targetUpdate,
                        const Value::Dictionary *details, std::string_view fmt, const A &...args) {
    return make_update_error_text(domain, code, underlying, targetUpdate, details, platform::format(fmt, args...));
}

// {"Code", "Domain", "UserInfo" (when there are details, with the underlying
// error marshalled in turn)}.
std::optional<Value> marshal_update_error(const Error &error);
// Logs and gives none for anything that is not a complete marshalled error.
std::optional<Error> unmarshal_update_error(const Value &marshalled);

using UpdateCommandHandler =
    std::function<void(const std::shared_ptr<Connection> &connection, const Value &request, const Value &parameters)>;

struct UpdateCommand {
    const char *name;            // matched as a prefix of "Command"
    UpdateCommandHandler handler;
    const char *entitlement;     // a boolean the caller must hold true, or null
};

// Runs the first entry whose name begins the request's "Command", inside a
// process transaction; answers 9 (as a new message) to unknown commands and
// callers without the entry's entitlement. A request without a command is
// dropped.
void dispatch_update_command(const std::shared_ptr<Connection> &connection, const Value &request,
                             const UpdateCommand *table, size_t count);
// True when the caller holds the entitlement with the boolean value true.
bool update_client_has_entitlement(const Connection &connection, const std::string &name);

// "Error" with the marshalled error under "ErrorInfo"; a reply to the
// request, or a new message when there is none. With submit, the restore
// log is submitted afterwards.
void send_update_error(const std::shared_ptr<Connection> &connection, const Value *request, const Error *error,
                       bool submit);
// "Complete" with "Results" when given.
void send_update_results(const std::shared_ptr<Connection> &connection, const Value *request, const Value *results);
// "Callback" with "CallbackStatus", always a new message.
void send_update_callback(const std::shared_ptr<Connection> &connection, const Value &status);

// What a failed command's error report runs (restore-log submission: the
// error, the log path, the mount point "/"); none by default.
void set_update_error_submitter(std::function<void(const Error &error)> submitter);

// A synchronous reply: true for "Complete" (results) and "Callback" (its
// status; a "StallError" in it comes out unmarshalled in the copy), false
// with the error otherwise.
bool read_update_reply(const Value &reply, Value *results, Value *callbackStatus, std::optional<Error> *error);

}  // namespace software::update
