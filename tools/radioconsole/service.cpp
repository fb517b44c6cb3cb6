#include "tools/radioconsole/service.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/base/parse_number.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/timer.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "tools/radioconsole/device_identity.h"
#include "tools/radioconsole/firmware_registry.h"
#include "tools/radioconsole/interpreter.h"
#include "tools/radioconsole/transport.h"

namespace tools {
namespace {

using platform::Value;

// The string argument of the request, logging what is wrong with it.
const std::string *string_argument(const Value &request, const char *key) {
    const Value *args = request.get("kMsgArgs");
    const Value *value = args ? args->get(key) : nullptr;
    if (!value || value->isNull()) {
        tool_log().error("Could not find script param");
        return nullptr;
    }
    const std::string *text = value->asString();
    if (!text) {
        tool_log().error("Param is not a string");
        return nullptr;
    }
    return text;
}

Value::Dictionary run_external(const Value &request) {
    const std::string *script = string_argument(request, "script");
    if (!script) return {{"result", Value(int64_t{1})}};
    const int fd = open_in_script_folder(*script);
    if (fd < 0) {
        fprintf(stderr, "Unable to open file %s.\n", script->c_str());
        return {{"result", Value(int64_t{3})}};
    }
    return {{"result", Value(int64_t{run_script_fd(fd, script->c_str())})}};
}

Value::Dictionary run_builtin(const Value &request) {
    int64_t status = 1;
    if (const std::string *script = string_argument(request, "script")) {
        if (*script == "boot") status = run_sequence(1);
        else if (*script == "init") status = run_sequence(2);
        else if (*script == "deepsleep") status = run_sequence(3);
    }
    const std::string firmware = current_firmware_name();
    if (!firmware.empty() && platform::devicefacts::boolAnswer("InternalBuild").value_or(false))
        tool_log().notice("Firmware is %s", firmware.c_str());
    return {{"result", Value(status)},
            {"manufacturer", Value(int64_t{module_vendor()})},
            {"firmware", Value(firmware)}};
}

Value::Dictionary run_commands(const Value &request) {
    const std::string *command = string_argument(request, "command");
    if (!command) return {{"result", Value(int64_t{1})}};
    if (command->empty()) return {{"result", Value(int64_t{1})}};
    std::string output;
    int status = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = command->find('\n', start);
        std::string captured;
        status = execute_line(command->substr(start, end == std::string::npos ? std::string::npos : end - start),
                              &captured);
        if (!captured.empty()) output += captured + "\n";
        if (status != 0 || end == std::string::npos) break;
        start = end + 1;
    }
    Value::Dictionary reply{{"result", Value(int64_t{status})}};
    if (!output.empty()) reply["output"] = Value(output);
    return reply;
}

void handle_message(const std::shared_ptr<platform::ipc::Connection> &connection, const Value &message) {
    if (platform::ipc::isErrorEvent(message)) {
        if (!(message == platform::ipc::kErrorConnectionInvalid))
            tool_log().error("NBX connection error: %s", platform::ipc::errorDescription(message).c_str());
        return;
    }
    if (!connection->hasEntitlement(kClientEntitlement)) {
        if (connection->mayLogRefusal())
            tool_log().error("refusing %s: it lacks %s", connection->description().c_str(), kClientEntitlement);
        connection->cancel();
        return;
    }
    Value reply = platform::ipc::createReply(message);
    Value::Dictionary entries = handle_request_watched(message);
    if (reply.isNull()) return;
    for (auto &entry : entries) reply.set(entry.first, std::move(entry.second));
    connection->send(reply);
}

}  // namespace

int open_in_script_folder(const std::string &script) {
    std::string relative = script;
    const std::string prefix = std::string(kScriptFolder) + "/";
    errno = EACCES;
    if (relative.rfind(prefix, 0) == 0) relative = relative.substr(prefix.size());
    else if (!relative.empty() && relative[0] == '/') return -1;
    int dir = open(platform::paths::resolve(kScriptFolder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
    size_t start = 0;
    for (;;) {
        const size_t slash = relative.find('/', start);
        const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") {
            close(dir);
            errno = EACCES;
            return -1;
        }
        const bool last = slash == std::string::npos;
        const int next = openat(dir, part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
        close(dir);
        if (next < 0 || last) return next;
        dir = next;
        start = slash + 1;
    }
}

int open_command_file(const char *path) {
    if (serving()) return open_in_script_folder(path);
    // The tool's own folder lies under the data root.
    const std::string prefix = std::string(kScriptFolder) + "/";
    if (strncmp(path, prefix.c_str(), prefix.size()) == 0)
        return open(platform::paths::resolve(path).c_str(), O_RDONLY | O_CLOEXEC);
    return open(path, O_RDONLY | O_CLOEXEC);
}

Value::Dictionary handle_request(const Value &request) {
    const Value *id = request.get("kMsgId");
    const std::string *name = id ? id->asString() : nullptr;
    if (name && *name == "RunExternalScript") return run_external(request);
    if (name && *name == "RunBuiltinScript") return run_builtin(request);
    if (name && *name == "RunCommand") return run_commands(request);
    return {{"result", Value(int64_t{1})}};
}

std::chrono::nanoseconds request_watchdog() {
    const char *env = std::getenv("CORVEL_RADIOCONSOLE_WATCHDOG_SECONDS");
    if (!env || !*env) return kRequestWatchdog;
    const auto seconds = platform::parseReal(env, 0.001, 86400);
    if (!seconds) return kRequestWatchdog;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*seconds));
}

Value::Dictionary handle_request_watched(const Value &request) {
    // The watchdog has a queue of its own since the caller's may be blocked
    // in a UART read.
    static const auto watchdogQueue = platform::dispatch::Queue::createSerial("com.ovrin.RadioConsole.watchdog");
    auto watchdog = platform::dispatch::TimerSource::create(watchdogQueue, [] {
        tool_log().error("RadioConsole timed out! Exiting...");
        _exit(1);
    });
    watchdog->schedule(request_watchdog(), std::nullopt, std::chrono::seconds(1));
    watchdog->resume();
    Value::Dictionary entries = handle_request(request);
    watchdog->cancel();
    return entries;
}

int serve_requests() {
    platform::Error error;
    auto main = platform::dispatch::Queue::main();
    auto listener = platform::launch::ServiceListener::create(kServiceName, main, &error);
    if (!listener) {
        tool_log().error("NBX server error: %s", error.description().c_str());
        return 4;
    }
    listener->setEventHandler([main](const platform::ipc::ListenerEvent &event) {
        if (!event.peer) {
            if (platform::ipc::isErrorEvent(event.error))
                tool_log().error("NBX server error: %s", platform::ipc::errorDescription(event.error).c_str());
            else
                tool_log().error("Unexpected NBX server event: %s", event.error.description().c_str());
            return;
        }
        std::weak_ptr<platform::ipc::Connection> weak = event.peer;
        event.peer->setTargetQueue(main);
        event.peer->setEventHandler([weak](const Value &message) {
            if (auto connection = weak.lock()) handle_message(connection, message);
        });
        event.peer->activate();
    });
    listener->activate();
    tool_log().notice("Serving %s", kServiceName);
    platform::dispatch::RunLoop::main().run();
    return 0;
}

}  // namespace tools
