#include "platform/backstep/backstep.h"

#include <sys/stat.h>

#include <unistd.h>

#include <fstream>

#include "platform/base/numeric.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

namespace platform::backstep {

namespace {

const log::Handle &serverLog() {
    static auto *h = new log::Handle("com.ovrin.corvel-backstepd", "main");
    return *h;
}

Value reply(const char *status) { return Value(Value::Dictionary{{"IPCStatus", Value(status)}}); }

Value complete(Value results) {
    Value r = reply("Complete");
    r.set("Results", std::move(results));
    return r;
}

}  // namespace

State readState() {
    State s;
    auto v = plist::readFile(paths::resolve(kStateFile));
    if (!v || !v->isDictionary()) return s;
    if (const Value *status = v->get("Status"); status && status->isNumber())
        s.status = status->isInt() ? static_cast<uint64_t>(status->intValue()) : status->uintValue();
    if (const Value *m = v->get("Migrations"); m && m->isNumber()) s.migrations = m->intValue();
    return s;
}

bool writeState(const State &state) {
    const std::string path = paths::resolve(kStateFile);
    if (!paths::makeDirectories(path.substr(0, path.rfind('/')), 0755)) return false;
    const Value v(Value::Dictionary{{"Status", Value(static_cast<int64_t>(state.status))},
                                    {"Migrations", Value(state.migrations)}});
    return plist::writeFileAtomically(path, v, plist::Format::Xml);
}

bool makeWork() {
    const std::string path = paths::resolve(kWorkFile);
    if (!paths::makeDirectories(path.substr(0, path.rfind('/')), 0755)) return false;
    std::ofstream out(path);
    return static_cast<bool>(out);
}

std::vector<Value> answer(const Value &request, bool entitled) {
    if (!entitled) return {reply("PermFail")};
    std::vector<Value> replies;
    const Value callbacks = prefs::copyValue(kControlDomain, kCallbacksKey);
    for (int64_t i = 0, n = callbacks.intValue(0); i < n && i < 100; ++i) replies.push_back(reply("Callback"));
    const Value instead = prefs::copyValue(kControlDomain, kReplyKey);
    if (instead.isString() && instead.stringValue() != "Complete") {
        replies.push_back(reply(instead.stringValue().c_str()));
        return replies;
    }
    const Value *command = request.get("Command");
    const std::string name = command && command->isString() ? command->stringValue() : "";
    State state = readState();
    if (name == "MigrateAB") {
        struct stat st;
        const std::string work = paths::resolve(kWorkFile);
        if (::lstat(work.c_str(), &st) == 0) {
            // A count read back from the file may already sit at the end of its range.
            state.migrations = saturatingAdd(state.migrations, 1);
            if (!writeState(state) || ::unlink(work.c_str()) != 0) {
                replies.push_back(reply("Failed"));
                return replies;
            }
            serverLog().notice("Migrated the saved state (%lld)", static_cast<long long>(state.migrations));
        }
        replies.push_back(complete(Value(int64_t(0))));
    } else if (name == "GetStatus") {
        Value::Bytes bytes(8);
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(state.status >> (8 * (7 - i)));
        replies.push_back(complete(Value(std::move(bytes))));
    } else if (name == "SetStatus") {
        const Value *v = request.get("UINT64Value");
        if (!v || !(v->isInt() || v->isUInt())) {
            replies.push_back(reply("Error"));
            return replies;
        }
        state.status = v->isInt() ? static_cast<uint64_t>(v->intValue()) : v->uintValue();
        replies.push_back(writeState(state) ? complete(Value(int64_t(0))) : reply("Failed"));
    } else {
        replies.push_back(reply("Error"));
    }
    return replies;
}

std::shared_ptr<Server> Server::createWithListener(std::shared_ptr<ipc::Listener> listener) {
    if (!listener) return nullptr;
    auto server = std::make_shared<Server>();
    server->listener_ = listener;
    server->peers_ = ipc::PeerSet::serve(
        *listener, listener->queue(), [](const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
            if (!message.isDictionary()) return;
            const bool entitled = peer->hasEntitlement(kClientEntitlement);
            if (!entitled)
                serverLog().error("Refused pid %d: missing entitlement '%s'", static_cast<int>(peer->peer().pid()),
                                  kClientEntitlement);
            for (const Value &r : answer(message, entitled)) peer->send(r);
        });
    listener->activate();
    return server;
}

void Server::cancel() {
    if (peers_) peers_->end();
    if (listener_) listener_->cancel();
}

}  // namespace platform::backstep
