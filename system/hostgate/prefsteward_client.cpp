#include "system/hostgate/prefsteward_client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/value/plist.h"
#include "system/hostgate/hostgate_log.h"

namespace sys {

using platform::Value;

namespace {

std::atomic<int64_t> gTimeoutMs{30000};

// How often a wait for prefsteward looks whether the daemon was asked to stop.
constexpr std::chrono::milliseconds kStopLook{50};

std::mutex &stopCheckLock() {
    static auto *m = new std::mutex;
    return *m;
}
std::function<bool()> &stopCheck() {
    static auto *check = new std::function<bool()>;
    return *check;
}
bool stopping() {
    std::function<bool()> check;
    {
        std::lock_guard lock(stopCheckLock());
        check = stopCheck();
    }
    return check && check();
}

// The reply to one request, or nothing once the time is up or a stop came.
std::optional<Value> awaitReply(platform::ipc::Connection &conn, const Value &message) {
    struct Pending {
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<Value> reply;
    };
    auto pending = std::make_shared<Pending>();
    conn.sendWithReply(message, nullptr, [pending](Value reply) {
        std::lock_guard lock(pending->mutex);
        pending->reply = std::move(reply);
        pending->arrived.notify_all();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gTimeoutMs.load());
    std::unique_lock lock(pending->mutex);
    while (!pending->reply) {
        if (stopping()) {
            LOCKLOG("stopping - no wait for prefsteward");
            return std::nullopt;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        pending->arrived.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kStopLook));
    }
    return std::move(pending->reply);
}

Value request(const char *operation) {
    Value r = Value::dictionary();
    r.set("Operation", Value(operation));
    return r;
}

// Runs one operation; the reply, or nothing (logged) when there is none.
std::optional<Value> run(const Value &req) {
    auto reply = fetch_me_brains(req);
    if (!reply) {
        LOCKLOG("Could not get a response from the prefsteward");
        return std::nullopt;
    }
    return reply;
}

bool replyFailed(const Value &reply, bool silentMissing) {
    const Value *err = reply.get("Error");
    if (!err) return false;
    if (!(silentMissing && err->stringValue() == "MissingPreferenceValue"))
        LOCKLOG("prefsteward returned an error: %s", err->description());
    return true;
}

}  // namespace

void prefsteward_set_timeout(std::chrono::milliseconds timeout) { gTimeoutMs = timeout.count(); }

void prefsteward_set_stop_check(std::function<bool()> check) {
    std::lock_guard lock(stopCheckLock());
    stopCheck() = std::move(check);
}

std::optional<Value> fetch_me_brains(const Value &req) {
    if (stopping()) {
        LOCKLOG("stopping - prefsteward not asked");
        return std::nullopt;
    }
    auto conn = platform::ipc::Connection::createForService(kPrefstewardService, nullptr);
    if (!conn) {
        LOCKLOG("Could not connect to prefsteward");
        return std::nullopt;
    }
    conn->setEventHandler([](const Value &) {});
    conn->activate();
    std::optional<Value> out;
    auto data = platform::plist::serialize(req, platform::plist::Format::Binary);
    if (!data) {
        LOCKLOG("CFPropertyListCreateXMLData failed");
    } else {
        Value message = Value::dictionary();
        message.set(kPrefstewardMessageKey, Value(std::move(*data)));
        auto reply = awaitReply(*conn, message);
        const Value *body = reply ? reply->get(kPrefstewardReplyKey) : nullptr;
        if (!reply || reply->get(platform::ipc::kErrorKey)) {
            LOCKLOG("nbx_connection_send_message_with_reply_sync failed");
        } else if (!body || !body->isData()) {
            LOCKLOG("nbx_dictionary_get_value failed");
        } else {
            auto parsed = platform::plist::parse(*body->asData());
            if (!parsed || !parsed->isDictionary())
                LOCKLOG("copy_dict_from_nbx_data failed");
            else
                out = std::move(*parsed);
        }
    }
    conn->cancel();
    return out;
}

int prefsteward_set_preference(const std::string *key, const Value &value, const std::string *domain) {
    Value req = request("SetPreference");
    if (key) req.set("PreferenceKey", Value(*key));
    if (!value.isNull()) req.set("PreferenceValue", value);
    if (domain) req.set("PreferenceApplicationID", Value(*domain));
    auto reply = run(req);
    if (!reply || replyFailed(*reply, false)) return -1;
    return 0;
}

std::optional<Value> prefsteward_copy_preference_answered(const std::string &key, const std::string *domain,
                                                          bool *answered) {
    Value req = request("CopyPreference");
    req.set("PreferenceKey", Value(key));
    if (domain) req.set("PreferenceApplicationID", Value(*domain));
    auto reply = run(req);
    if (answered) *answered = reply.has_value();
    if (!reply || replyFailed(*reply, true)) return std::nullopt;
    const Value *v = reply->get("PreferenceValue");
    if (!v) {
        LOCKLOG("Could not extract preference value from response");
        return std::nullopt;
    }
    return *v;
}

std::optional<Value> prefsteward_copy_preference(const std::string &key, const std::string *domain) {
    return prefsteward_copy_preference_answered(key, domain, nullptr);
}

int prefsteward_remove_preference(const std::string &key, const std::string &domain) {
    Value req = request("RemovePreference");
    req.set("PreferenceKey", Value(key));
    req.set("PreferenceApplicationID", Value(domain));
    auto reply = run(req);
    if (!reply || replyFailed(*reply, false)) return -1;
    return 0;
}

int prefsteward_remove_preference_domain(const std::string &domain) {
    Value req = request("RemovePreferenceDomain");
    req.set("PreferenceApplicationID", Value(domain));
    auto reply = run(req);
    if (!reply || replyFailed(*reply, false)) return -1;
    return 0;
}

std::optional<Value> prefsteward_copy_preference_domain(const std::string &domain, bool *answered) {
    Value req = request("CopyPreferenceDomain");
    req.set("PreferenceApplicationID", Value(domain));
    auto reply = run(req);
    if (answered) *answered = reply.has_value();
    if (!reply || replyFailed(*reply, true)) return std::nullopt;
    const Value *v = reply->get("PreferenceValue");
    if (!v || !v->isDictionary()) {
        LOCKLOG("Could not extract preference value from response");
        return std::nullopt;
    }
    return *v;
}

}  // namespace sys
