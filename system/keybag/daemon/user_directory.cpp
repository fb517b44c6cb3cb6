#include "system/keybag/daemon/user_directory.h"

#include <string>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/launch/check_in.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/daemon/user_session_table.h"

namespace sys {
namespace {

namespace ipc = platform::ipc;

constexpr size_t kMaxNameLength = 254;

// On the service's queue. Never destroyed: queries of peers still connected
// are answered on that queue while the process exits.
std::vector<Value> &database() {
    static auto *entries = new std::vector<Value>;
    return *entries;
}

const Value *entryWithUID(int64_t uid) {
    for (const Value &e : database())
        if (e.get(kMKBUserSessionIDKey) && e.get(kMKBUserSessionIDKey)->asInt() == uid) return &e;
    return nullptr;
}

const Value *entryWithName(const std::string &name) {
    for (const Value &e : database())
        if (UserSessionString(e, kMKBUserSessionShortNameKey) == name) return &e;
    return nullptr;
}

// 501 and "mobile" stand for the kernel's foreground user.
const Value *entryForUID(int64_t uid) { return entryWithUID(uid == kMobileUID ? kernelForegroundUID() : uid); }

Value userFields(const Value &entry) {
    std::string name = UserSessionString(entry, kMKBUserSessionShortNameKey).value_or("");
    if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
    Value reply = Value::dictionary();
    reply.set("pw_uid", Value(int64_t{UserSessionInt(entry, kMKBUserSessionIDKey)}));
    reply.set("pw_gid", Value(int64_t{UserSessionInt(entry, kMKBUserSessionGroupIDKey)}));
    reply.set("pw_dir", Value(UserSessionString(entry, kMKBUserSessionLibinfoHomeDirKey).value_or("")));
    reply.set("pw_name", Value(std::move(name)));
    reply.set("pw_shell", Value("/bin/bash"));
    reply.set("pw_passwd", Value("*"));
    return reply;
}

Value groupFields(const Value &entry) {
    const std::string name = UserSessionString(entry, kMKBUserSessionShortNameKey).value_or("");
    Value reply = Value::dictionary();
    reply.set("gr_gid", Value(int64_t{UserSessionInt(entry, kMKBUserSessionGroupIDKey)}));
    reply.set("gr_name", Value(name));
    reply.set("gr_members", Value(Value::Array{Value(name)}));
    return reply;
}

Value systemUsersGroup() {
    Value::Array members{Value("mobile"), Value("_ifccd"), Value("_networkd"), Value("_wireless")};
    for (const Value &e : database()) members.emplace_back(UserSessionString(e, kMKBUserSessionShortNameKey).value_or(""));
    Value reply = Value::dictionary();
    reply.set("gr_gid", Value(int64_t{kSystemUsersGID}));
    reply.set("gr_name", Value(kSystemUsersGroupName));
    reply.set("gr_members", Value(std::move(members)));
    return reply;
}

std::shared_ptr<platform::launch::ServiceListener> &listener() {
    static std::shared_ptr<platform::launch::ServiceListener> l;
    return l;
}

}  // namespace

void addpasswd_entry(Value &session) {
    if (!UserSessionString(session, kMKBUserSessionLibinfoHomeDirKey)) {
        const int32_t uid = UserSessionInt(session, kMKBUserSessionIDKey);
        session.set(kMKBUserSessionLibinfoHomeDirKey, Value("/var/euser" + std::to_string(uid - kMobileUID)));
    }
    Value entry = Value::dictionary();
    for (const char *key : {kMKBUserSessionIDKey, kMKBUserSessionGroupIDKey, kMKBUserSessionLibinfoHomeDirKey,
                            kMKBUserSessionShortNameKey})
        if (const Value *v = session.get(key)) entry.set(key, *v);
    KBQueues::shared().userDirectory->sync([&] { database().push_back(std::move(entry)); });
}

void removepasswd_entry(int32_t uid) {
    KBQueues::shared().userDirectory->sync([uid] {
        auto &entries = database();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->get(kMKBUserSessionIDKey) && it->get(kMKBUserSessionIDKey)->asInt() == uid) {
                entries.erase(it);
                return;
            }
        }
    });
}

void resetUserDirectory() {
    KBQueues::shared().userDirectory->sync([] { database().clear(); });
}

Value handleLibinfoQuery(const Value &query) {
    Value empty = Value::dictionary();
    const Value *type = query.get("reqtype");
    const Value *q = query.get("query");
    if (!type || !type->isString()) return empty;
    const std::string &reqtype = *type->asString();
    const std::string name = q && q->isString() ? *q->asString() : std::string();
    const bool numeric = q && !q->isBool() && q->asInt().has_value();
    const int64_t number = numeric ? *q->asInt() : 0;

    if (reqtype == "available") {
        empty.set("available", Value(true));
        return empty;
    }
    if (reqtype == "username") {
        if (!q || !q->isString()) return empty;
        const Value *e = name == "mobile" ? entryWithUID(kernelForegroundUID()) : entryWithName(name);
        return e ? userFields(*e) : empty;
    }
    if (reqtype == "uid") {
        if (!numeric) return empty;
        const Value *e = entryForUID(number);
        return e ? userFields(*e) : empty;
    }
    if (reqtype == "gid") {
        if (!numeric) return empty;
        if (number == kSystemUsersGID) return systemUsersGroup();
        const Value *e = entryForUID(number);
        return e ? groupFields(*e) : empty;
    }
    if (reqtype == "groupname") {
        if (!q || !q->isString()) return empty;
        if (name == kSystemUsersGroupName) return systemUsersGroup();
        const Value *e = name == "mobile" ? entryWithUID(kernelForegroundUID()) : entryWithName(name);
        return e ? groupFields(*e) : empty;
    }
    if (reqtype == "grouplist") {
        if (!q || !q->isString()) return empty;
        const Value *e = name == "mobile" ? entryWithUID(kernelForegroundUID()) : entryWithName(name);
        if (!e) return empty;
        empty.set("grouplist", Value(Value::Array{Value(int64_t{UserSessionInt(*e, kMKBUserSessionGroupIDKey)}),
                                                  Value(int64_t{kSystemUsersGID})}));
        return empty;
    }
    return empty;
}

bool startLibinfoUserService() {
    platform::Error error;
    auto queue = KBQueues::shared().userDirectory;
    auto l = platform::launch::ServiceListener::create(kLibinfoServiceName, queue, &error);
    if (!l) {
        KBLog(__func__, "cannot listen on %s: %@", kLibinfoServiceName, error);
        return false;
    }
    l->setEventHandler([queue](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        auto peer = event.peer;
        peer->setTargetQueue(queue);
        std::weak_ptr<ipc::Connection> weakPeer = peer;
        peer->setEventHandler([weakPeer](const Value &message) {
            if (ipc::isErrorEvent(message) || !message.isDictionary()) return;
            auto p = weakPeer.lock();
            if (!p) return;
            Value reply = ipc::createReply(message);
            if (reply.isNull()) return;
            Value answer = handleLibinfoQuery(message);
            if (auto *d = answer.asDictionary())
                for (auto &[k, v] : *d) reply.set(k, v);
            p->send(reply);
        });
        peer->activate();
    });
    l->activate();
    listener() = l;
    return true;
}

void stopLibinfoUserService() {
    if (listener()) listener()->cancel();
    listener().reset();
}

}  // namespace sys
