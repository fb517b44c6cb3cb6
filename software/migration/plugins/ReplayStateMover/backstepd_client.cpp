/*
 * Sends one command to the daemon's service and turns its replies into a status code, with plain
 * functions on top for the single commands. perform_command opens a Transport of its own for the
 * exchange, sends a dictionary and loops over the replies until one of them settles the outcome.
 * The connection's event handler fills a locked queue that the calling thread empties, so the call
 * blocks while it waits. The wrappers then read the "Results" value, which is filled in only when
 * the exchange completes.
 */
#include "software/migration/plugins/ReplayStateMover/backstepd_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"

namespace software {

const char *const RDErrorDomain = "RDErrorDomain";
int32_t isMigratorRun = 0;
int32_t migrationSemaphore = 0;

namespace {

using platform::Value;
namespace ipc = platform::ipc;

constexpr int kPriorityError = 3;
constexpr int kPriorityDebug = 7;

// Replies of one exchange, in order, as the connection delivers them.
class Transport {
  public:
    static std::unique_ptr<Transport> open(const char *service) {
        auto t = std::make_unique<Transport>();
        t->connection_ = ipc::Connection::createForService(service, nullptr);
        if (!t->connection_) return nullptr;
        // The handler holds the inbox, not the Transport, so an event delivered after the
        // Transport is gone still has a live queue to land in. It is installed here, before
        // resume() activates the connection.
        auto inbox = t->inbox_;
        t->connection_->setEventHandler([inbox](const Value &event) {
            std::lock_guard lock(inbox->mutex);
            inbox->events.push_back(event);
            inbox->arrived.notify_all();
        });
        return t;
    }
    ~Transport() {
        // Also runs on the Transport that open() gives up when no connection could be created,
        // hence the null check.
        if (connection_) connection_->cancel();
    }
    void resume() { connection_->activate(); }
    bool send(const Value &message) { return connection_->send(message); }
    // None when nothing (or only the connection's end) arrives in time.
    std::optional<Value> receive(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(inbox_->mutex);
        // An event already queued is returned without waiting, and the predicate keeps a spurious
        // wake-up from ending the wait early. Replies queued ahead of an error event are still
        // handed out first, one a call.
        if (!inbox_->arrived.wait_for(lock, timeout, [&] { return !inbox_->events.empty(); })) return std::nullopt;
        Value event = std::move(inbox_->events.front());
        inbox_->events.pop_front();
        if (ipc::isErrorEvent(event)) return std::nullopt;
        return event;
    }

  private:
    struct Inbox {
        std::mutex mutex;
        std::condition_variable arrived;
        std::deque<Value> events;
    };
    std::shared_ptr<ipc::Connection> connection_;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

// A setting of ages waits a century: converted as it stands it would leave
// the clock's range.
std::chrono::nanoseconds replyTimeout() {
    const Value v = platform::prefs::copyValue(kReplayStateMoverDomain, kBackstepdReplyTimeoutKey);
    // Absent, non-numeric, zero, negative and NaN settings all fail the test for > 0 and give the
    // default of 60 seconds; a setting of 0.02 waits 20 ms.
    const double seconds = v.isReal() ? v.realValue() : v.isNumber() ? static_cast<double>(v.intValue()) : -1;
    return platform::dispatch::waitOfSeconds(seconds > 0 ? seconds : kBackstepdDefaultReplyTimeout);
}

std::string programName() {
    char path[1024];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    // readlink adds no terminating zero, so the length it returns bounds the string. Without a
    // slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
    const std::string full(path, static_cast<size_t>(n));
    return full.substr(full.rfind('/') + 1);
}

}  // namespace

Value create_dict() { return Value(Value::Dictionary{}); }

const Value *_getData(const Value &dictionary, const char *key) {
    const Value *v = key ? dictionary.get(key) : nullptr;
    return v && v->isData() ? v : nullptr;
}

namespace {

// A number as a signed 32-bit integer (its low bits); -1 for anything else.
int32_t int32Of(const Value *v) {
    if (!v || !v->isNumber()) return -1;
    if (v->isReal()) {
        const double d = v->realValue();
        // The bounds are open because the cast drops the fraction: -2147483648.9 still becomes
        // -2147483648, while 2147483648.0 no longer fits. Written as a negated range, the test
        // turns NaN away too, before a cast that would be undefined.
        if (!(d > -2147483649.0 && d < 2147483648.0)) return -1;
        return static_cast<int32_t>(d);
    }
    // Goes through unsigned so that dropping the high bits is well defined: 4294967301 (2^32 + 5)
    // gives 5, and 4294967295 gives -1, the same answer as for no number.
    const uint64_t bits = v->isInt() ? static_cast<uint64_t>(v->intValue()) : v->uintValue();
    return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

}  // namespace

int32_t _getInt(const Value &dictionary, const char *key) { return int32Of(key ? dictionary.get(key) : nullptr); }

int32_t perform_command(const char *command, Value *result, RDCommandCallback callback, void *context,
                        std::initializer_list<RDCommandArgument> arguments) {
    auto transport = Transport::open(kBackstepdServiceName);
    if (!transport) {
        platform::log::syslog(kPriorityError, "Could not create transport connection");
        return kBackstepdError;
    }
    transport->resume();
    Value request = create_dict();
    if (!request.isDictionary()) {
        platform::log::Handle("com.ovrin.ReplayStateMover", "console").fault("Out of Memory!!! Dying!...so...cold....");
        std::exit(-1);
    }
    if (command) request.set("Command", Value(command));
    for (const RDCommandArgument &a : arguments) {
        // A null key ends the list even if more pairs follow, whereas a null value drops just its
        // own pair. The default argument is such an end pair, so a command without arguments sends
        // "Command" alone.
        if (!a.key) break;
        if (a.value) request.set(a.key, *a.value);
    }
    if (!transport->send(request)) {
        platform::log::syslog(kPriorityError, "Could not send request through transport");
        return kBackstepdError;
    }
    const auto timeout = replyTimeout();
    for (;;) {
        // The time-out starts anew for every reply and does not bound the whole exchange: at 60
        // seconds, three "Callback" replies and a "Complete" may take almost 240.
        std::optional<Value> reply = transport->receive(timeout);
        if (!reply) {
            platform::log::syslog(kPriorityError, "Could not receive response from proxy");
            return kBackstepdError;
        }
        const Value *status = reply->get("IPCStatus");
        if (!status || !status->isString()) {
            platform::log::syslog(kPriorityError, "Status missing from response");
            return kBackstepdError;
        }
        const std::string &s = status->stringValue();
        if (s == "Complete") {
            if (result) {
                // A "Complete" without "Results" overwrites the caller's value with null, which
                // backstepdGetStatus reports as failed and int32Of turns into -1. On the other
                // outcomes this function leaves the value untouched.
                const Value *r = reply->get("Results");
                *result = r ? *r : Value();
            }
            return kBackstepdComplete;
        }
        if (s == "Failed") {
            platform::log::syslog(kPriorityError, "Failed Status from Server");
            return kBackstepdFailed;
        }
        if (s == "Callback") {
            // The callback gets the caller's own result pointer, not the reply's contents, and
            // runs on the calling thread between two waits.
            if (callback) callback(result, context);
            continue;
        }
        if (s == "Error") {
            platform::log::syslog(kPriorityError, "Error from server");
            return kBackstepdError;
        }
        if (s == "PermFail") {
            platform::log::syslog(kPriorityError, "Entitlement check failed in backstepd for  program(%d): %s",
                                  static_cast<int>(::getpid()), programName());
            return kBackstepdPermFail;
        }
        platform::log::syslog(kPriorityError, "Unrecognized return status");
        return kBackstepdError;
    }
}

int32_t backstepdMigrateFS() {
    platform::log::syslog(kPriorityDebug, "Starting ReplayStateMover");
    struct stat st;
    int32_t value = 0;
    // Any failure of stat counts as no work file and answers 0 without contacting the daemon, the
    // same value as a migration whose result is 0.
    if (::stat(platform::paths::resolve(kBackstepdWorkFile).c_str(), &st) != 0) {
        platform::log::syslog(kPriorityDebug, "Backstepd not running as workfile does not exist, exiting");
        return 0;
    }
    Value result;
    const int32_t status = perform_command("MigrateAB", &result, nullptr, nullptr);
    if (status == kBackstepdComplete) {
        // A "Complete" without a number answers -1.
        value = int32Of(&result);
    } else {
        value = status;
    }
    platform::log::syslog(kPriorityDebug, "Ending ReplayStateMover:%d", value);
    return value;
}

int32_t backstepdGetStatus(RDStatusPair *out) {
    Value result;
    const int32_t status = perform_command("GetStatus", &result, nullptr, nullptr);
    if (status != kBackstepdComplete) return status;
    if (result.isNull()) return kBackstepdFailed;
    // A result that is neither null nor data still counts as complete but leaves *out as it was,
    // as does a null out; callers see whether data arrived by looking at out->data.
    if (result.isData() && out) {
        out->data = std::move(result);
        out->status = 0;
    }
    return kBackstepdComplete;
}

int32_t backstepdSetStatus(uint64_t value) {
    // The same bits, as a signed 64-bit number.
    const Value number(static_cast<int64_t>(value));
    Value result;
    const int32_t status =
        perform_command("SetStatus", &result, nullptr, nullptr, {{"UINT64Value", &number}, {nullptr, nullptr}});
    if (status != kBackstepdComplete) return status;
    return int32Of(&result);
}

}  // namespace software
