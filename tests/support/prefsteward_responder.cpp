/*
 * Answers preference requests that arrive over IPC. Each message carries a property list as data;
 * the peer handler unpacks it, answer() carries out the named operation through platform::prefs,
 * and the result goes back as a binary property list, with failures told by an "Error" string. The
 * handlers share a request counter with the object that owns the listener and do not refer to the
 * object itself.
 */
#include "tests/support/prefsteward_responder.h"

#include "platform/ipc/connection.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

namespace corvel::testing {

using platform::Value;

namespace {

Value errorReply(const char *error) {
    Value r = Value::dictionary();
    r.set("Error", Value(error));
    return r;
}

// Checks run in a fixed order and the first missing part names the error: a SetPreference with a
// key but neither value nor domain gets MissingPreferenceValue. Success with nothing to return is
// an empty dictionary.
Value answer(const Value &req) {
    const Value *op = req.get("Operation");
    if (!op) return errorReply("MissingOperation");
    const std::string operation = op->stringValue();
    const Value *key = req.get("PreferenceKey");
    const Value *domain = req.get("PreferenceApplicationID");
    const Value *value = req.get("PreferenceValue");
    bool hasKey = key && key->isString();
    bool hasDomain = domain && domain->isString();
    Value ok = Value::dictionary();
    if (operation == "SetPreference") {
        if (!hasKey) return errorReply("MissingPreferenceKey");
        if (!value) return errorReply("MissingPreferenceValue");
        if (!hasDomain) return errorReply("MissingPreferenceApplicationID");
        platform::prefs::setValue(*domain->asString(), *key->asString(), *value);
        return ok;
    }
    if (operation == "CopyPreference") {
        if (!hasKey) return errorReply("MissingPreferenceKey");
        // Only this operation falls back to the global domain; the others refuse a request that
        // has no domain string.
        std::string d = hasDomain ? *domain->asString() : PrefstewardResponder::kGlobalDomain;
        platform::prefs::synchronize(d);
        Value v = platform::prefs::copyValue(d, *key->asString());
        if (v.isNull()) return errorReply("MissingPreferenceValue");
        ok.set("PreferenceValue", v);
        return ok;
    }
    if (operation == "CopyPreferenceDomain") {
        if (!hasDomain) return errorReply("MissingPreferenceApplicationID");
        platform::prefs::synchronize(*domain->asString());
        auto all = platform::prefs::copyAll(*domain->asString());
        // A domain with no values is reported as an error, not as an empty dictionary.
        if (all.empty()) return errorReply("MissingPreferenceValue");
        ok.set("PreferenceValue", Value(std::move(all)));
        return ok;
    }
    if (operation == "RemovePreference") {
        if (!hasKey) return errorReply("MissingPreferenceKey");
        if (!hasDomain) return errorReply("MissingPreferenceApplicationID");
        platform::prefs::removeValue(*domain->asString(), *key->asString());
        return ok;
    }
    if (operation == "RemovePreferenceDomain") {
        if (!hasDomain) return errorReply("MissingPreferenceApplicationID");
        // Removes key by key; a domain with nothing in it still succeeds.
        for (const auto &[k, v] : platform::prefs::copyAll(*domain->asString()))
            platform::prefs::removeValue(*domain->asString(), k);
        return ok;
    }
    return errorReply("UnknownOperation");
}

}  // namespace

PrefstewardResponder::PrefstewardResponder() {
    listener_ = platform::ipc::Listener::create("com.ovrin.mobile.prefsteward", nullptr);
    if (!listener_) return;
    auto counter = requests_;
    listener_->setEventHandler([counter](const platform::ipc::ListenerEvent &event) {
        if (!event.peer) return;
        // Weak, as the connection holds this handler: a strong pointer in it would keep the
        // connection alive through itself.
        std::weak_ptr<platform::ipc::Connection> weak = event.peer;
        event.peer->setEventHandler([counter, weak](const Value &message) {
            auto conn = weak.lock();
            if (!conn || !message.isDictionary() || message.get(platform::ipc::kErrorKey)) return;
            (*counter)++;
            // The request is already counted here: a peer without the entitlement raises the
            // counter but gets no reply.
            if (!conn->hasEntitlement("com.ovrin.private.prefsteward")) return;
            const Value *data = message.get("PREFSTEWARD_MESSAGE");
            Value reply = platform::ipc::createReply(message);
            // Stands as the answer when the data is absent, does not parse or is not a dictionary,
            // so such a request still gets a reply.
            Value body = errorReply("MissingOperation");
            if (data && data->isData()) {
                auto req = platform::plist::parse(*data->asData());
                if (req && req->isDictionary()) body = answer(*req);
            }
            auto bytes = platform::plist::serialize(body, platform::plist::Format::Binary);
            if (bytes) reply.set("PREFSTEWARD_REPLY", Value(std::move(*bytes)));
            conn->send(reply);
        });
        event.peer->activate();
    });
    listener_->activate();
}

PrefstewardResponder::~PrefstewardResponder() {
    if (listener_) listener_->cancel();
}

}  // namespace corvel::testing
