#include "system/services/prefsteward/prefsteward.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "platform/accessibility/accessibility_settings.h"
#include "platform/analytics/diagnostic_submission.h"
#include "platform/devservices/devservices_constants.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/lifecycle.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

namespace sys {

using platform::Value;
namespace ds = platform::devservices;
namespace prefs = platform::prefs;

void stewardlog(const char *function, const std::string &message) {
    char line[2048];
    int n = std::snprintf(line, sizeof line, "%08x %s: %s", static_cast<unsigned>(::syscall(SYS_gettid)),
                          function ? function : "", message.c_str());
    if (n < 0) {
        platform::log::syslog(platform::log::kPriorityError, "CFStringGetCString error in stewardlog");
        return;
    }
    platform::log::syslog(platform::log::kPriorityDebug, "%s", std::string(line));
}

namespace {

template <class... A>
void slog(const char *function, std::string_view fmt, const A &...args) {
    stewardlog(function, platform::format(fmt, args...));
}

// A set or a removal the store did not take.
constexpr const char *kPreferenceNotWritten = "PreferenceNotWritten";

Value errorResult(const char *code) {
    Value r = Value::dictionary();
    r.set("Error", Value(code));
    return r;
}

const std::string *stringFor(const Value &request, const char *key) {
    const Value *v = request.get(key);
    return v ? v->asString() : nullptr;
}

Value setPreference(const Value &request) {
    const std::string *key = stringFor(request, "PreferenceKey");
    if (!key) return errorResult("MissingPreferenceKey");
    const Value *value = request.get("PreferenceValue");
    if (!value) return errorResult("MissingPreferenceValue");
    const std::string *domain = stringFor(request, "PreferenceApplicationID");
    if (!domain) return errorResult("MissingPreferenceApplicationID");
    if (*domain == ds::kHostgateAccessibilityDomainKey) {
        platform::accessibility::_AXSAccessibilitySetMelistoPreference(*key, *value);
    } else {
        platform::Error error;
        const bool stored = prefs::setValue(*domain, *key, *value, &error);
        prefs::synchronize(*domain);
        // The caller counts an answer without an error as stored.
        if (!stored) {
            slog("handle_request", "failed to set %@ in %@: %@", *key, *domain, error.description());
            return errorResult(kPreferenceNotWritten);
        }
    }
    return Value::dictionary();
}

Value copyPreference(const Value &request) {
    const std::string *key = stringFor(request, "PreferenceKey");
    if (!key) return errorResult("MissingPreferenceKey");
    const std::string *domain = stringFor(request, "PreferenceApplicationID");
    Value value;
    if (domain && *domain == ds::kHostgateAccessibilityDomainKey) {
        value = platform::accessibility::_AXSAccessibilityCopyMelistoPreference(*key);
    } else if (domain && *domain == ds::kHostgateMobileDeviceCrashCopyDomainKey &&
               *key == ds::kHostgateMobileDeviceCrashCopyKey) {
        value = Value(platform::analytics::DiagnosticLogSubmissionEnabled());
    } else {
        prefs::synchronize(kPrefstewardAnyApplication);
        value = prefs::copyValue(domain ? *domain : std::string(kPrefstewardAnyApplication), *key);
    }
    if (value.isNull()) return errorResult("MissingPreferenceValue");
    Value r = Value::dictionary();
    r.set("PreferenceValue", std::move(value));
    return r;
}

Value copyPreferenceDomain(const Value &request) {
    const std::string *domain = stringFor(request, "PreferenceApplicationID");
    if (!domain) return errorResult("MissingPreferenceApplicationID");
    prefs::synchronize(kPrefstewardAnyApplication);
    prefs::synchronize(*domain);
    platform::Error error;
    auto all = prefs::copyAll(*domain, &error);
    if (!error.domain().empty()) return errorResult("MissingPreferenceValue");
    Value r = Value::dictionary();
    r.set("PreferenceValue", Value(std::move(all)));
    return r;
}

Value removePreference(const Value &request) {
    const std::string *key = stringFor(request, "PreferenceKey");
    if (!key) return errorResult("MissingPreferenceKey");
    const std::string *domain = stringFor(request, "PreferenceApplicationID");
    if (!domain) return errorResult("MissingPreferenceApplicationID");
    platform::Error error;
    const bool removed = prefs::removeValue(*domain, *key, &error);
    prefs::synchronize(*domain);
    if (!removed) {
        slog("handle_request", "failed to remove %@ from %@: %@", *key, *domain, error.description());
        return errorResult(kPreferenceNotWritten);
    }
    return Value::dictionary();
}

Value removePreferenceDomain(const Value &request) {
    const std::string *domain = stringFor(request, "PreferenceApplicationID");
    if (!domain) return errorResult("MissingPreferenceApplicationID");
    platform::Error error;
    auto all = prefs::copyAll(*domain, &error);
    if (error.domain().empty()) {
        for (const auto &entry : all) {
            prefs::removeValue(*domain, entry.first);
            prefs::synchronize(*domain);
        }
    }
    return Value::dictionary();
}

}  // namespace

Value handle_request(const Value &request) {
    const std::string *operation = stringFor(request, "Operation");
    if (!operation) {
        slog("handle_request", "invalid request: %@", request.description());
        return errorResult("MissingOperation");
    }
    if (*operation == "SetPreference") return setPreference(request);
    if (*operation == "CopyPreference") return copyPreference(request);
    if (*operation == "CopyPreferenceDomain") return copyPreferenceDomain(request);
    if (*operation == "RemovePreference") return removePreference(request);
    if (*operation == "RemovePreferenceDomain") return removePreferenceDomain(request);
    slog("handle_request", "Unknown operation: %@", *operation);
    return errorResult("UnknownOperation");
}

std::optional<platform::Bytes> prefsteward_reply_bytes(const Value &message) {
    const Value *data = message.get(kPrefstewardMessage);
    if (!data || !data->isData()) {
        slog("connection_handler", "message missing value for key: %s", std::string(kPrefstewardMessage));
        return std::nullopt;
    }
    platform::Error parseError;
    auto request = platform::plist::parse(*data->asData(), &parseError);
    if (!request || !request->isDictionary()) {
        slog("connection_handler", "failed to convert data to dictionary: %@", parseError.description());
        return std::nullopt;
    }
    Value result = handle_request(*request);
    platform::Error serializeError;
    auto bytes = platform::plist::serialize(result, platform::plist::Format::Binary, &serializeError);
    if (!bytes) {
        slog("connection_handler", "failed to serialize data: %@", serializeError.description());
        return std::nullopt;
    }
    return bytes;
}

std::string prefsteward_client_description(const platform::ipc::PeerIdentity &peer) {
    std::string name = peer.executable;
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (name.size() > 255) name.resize(255);
    return name + "<" + std::to_string(peer.pid()) + ">";
}

namespace {

void serveConnection(const std::shared_ptr<platform::ipc::Connection> &connection, const std::string &client) {
    std::weak_ptr<platform::ipc::Connection> weak = connection;
    connection->setEventHandler([weak, client](const Value &event) {
        if (platform::ipc::isErrorEvent(event)) {
            if (event == platform::ipc::kErrorConnectionInvalid)
                slog("main_block_invoke", "connection closed: %@", client);
            return;
        }
        if (!event.isDictionary()) return;
        platform::dispatch::Queue::global()->async([weak, event] {
            auto conn = weak.lock();
            if (!conn) return;
            platform::ipc::Transaction transaction;
            auto bytes = prefsteward_reply_bytes(event);
            if (!bytes) {
                slog("connection_handler", "no reply from the request");
                conn->cancel();
                return;
            }
            Value reply = platform::ipc::createReply(event);
            reply.set(kPrefstewardReply, Value(std::move(*bytes)));
            conn->send(reply);
        });
    });
    connection->activate();
}

}  // namespace

void prefsteward_serve(const std::shared_ptr<platform::ipc::Listener> &listener) {
    listener->setEventHandler([](const platform::ipc::ListenerEvent &event) {
        if (!event.peer) {
            if (event.error == platform::ipc::kErrorConnectionInvalid)
                slog("main_block_invoke", "nbx connection is invalid, verify mach service name is set in nbx plist.");
            return;
        }
        std::string client = prefsteward_client_description(event.peer->peer());
        slog("main_block_invoke", "new nbx connection: %@", client);
        Value entitled = event.peer->entitlement(kPrefstewardEntitlement);
        if (!entitled.isBool() && !entitled.isNumber()) {
            slog("main_block_invoke", "SecTaskCopyValueForEntitlement failed: %@", entitled.description());
            event.peer->cancel();
            return;
        }
        if (!(entitled.isBool() ? entitled.boolValue() : entitled.realValue() != 0)) {
            slog("main_block_invoke", "ignoring connection from unentitled client: %@", client);
            event.peer->cancel();
            return;
        }
        serveConnection(event.peer, client);
    });
    listener->activate();
}

}  // namespace sys
