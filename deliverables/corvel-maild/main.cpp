// corvel-maild: the wrist's mail service (platform/mailkit/mail_daemon.h),
// serving the mail kit's clients on "com.ovrin.corvel-maild".
//
//   corvel-maild add <file>          stores a message: the file is a property list
//                                    {"message": a message record, "account"?: its account}
//   corvel-maild content <id> <text> [--partial]
//                                    the message's content reaches the wrist
//   corvel-maild fail <id>           loading the message's content failed
//   corvel-maild update <id> <status>
//                                    the message's status (a bit set) changed
//   corvel-maild delete <id>         the message left the mailbox
//   corvel-maild show <id>           prints "status N" and "deleted yes|no"
//
// The verbs play the phone's mail as it reaches the wrist; they need
// "com.ovrin.corvel-maild.control". It stops on SIGTERM or SIGINT.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/base/parse_number.h"
#include "platform/ipc/peer_set.h"
#include "platform/launch/daemon_frame.h"
#include "platform/mailkit/mail_daemon.h"
#include "platform/value/plist.h"

namespace {

namespace mk = platform::mailkit;
using platform::Value;

int ask(Value request) {
    Value reply = platform::ipc::requestOnce("corvel-maild", mk::kMailServiceName, request);
    if (reply.isNull()) return 1;
    if (const Value *ok = reply.get("ok"); !ok || !ok->boolValue()) {
        std::fprintf(stderr, "corvel-maild: %s\n", reply.get("error") ? reply.get("error")->stringValue().c_str() : "refused");
        return 1;
    }
    if (const Value *m = reply.get("message")) {
        std::printf("status %llu\n", static_cast<unsigned long long>(m->get("status") ? m->get("status")->uintValue() : 0));
        std::printf("deleted %s\n", reply.get("deleted") && reply.get("deleted")->boolValue() ? "yes" : "no");
    }
    return 0;
}

Value op(const char *name, const std::string &id) {
    Value r = Value::dictionary();
    r.set("op", name);
    r.set("id", id);
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-maild");
    frame.addVerb("add", "<file>", 1, 1, [](const auto &a) {
        platform::Error error;
        auto file = platform::plist::readFile(a[0], &error);
        if (!file) {
            std::fprintf(stderr, "corvel-maild: %s: %s\n", a[0].c_str(), error.localizedDescription().c_str());
            return 1;
        }
        if (!file->get("message")) {
            std::fprintf(stderr, "corvel-maild: %s: no message record\n", a[0].c_str());
            return 1;
        }
        Value r = Value::dictionary();
        r.set("op", "add");
        r.set("message", *file->get("message"));
        if (const Value *account = file->get("account")) r.set("account", *account);
        return ask(r);
    });
    frame.addVerb("content", "<id> <text> [--partial]", 2, 3, [&frame](const auto &a) {
        if (a.size() == 3 && a[2] != "--partial") return frame.usage();
        Value r = op("content", a[0]);
        r.set("text", a[1]);
        r.set("partial", a.size() == 3);
        return ask(r);
    });
    frame.addVerb("fail", "<id>", 1, 1, [](const auto &a) { return ask(op("fail", a[0])); });
    frame.addVerb("update", "<id> <status>", 2, 2, [&frame](const auto &a) {
        const auto status = platform::parseUnsigned(a[1]);
        if (!status) return frame.usage();
        Value r = op("update", a[0]);
        r.set("status", *status);
        return ask(r);
    });
    frame.addVerb("delete", "<id>", 1, 1, [](const auto &a) { return ask(op("deleteMessage", a[0])); });
    frame.addVerb("show", "<id>", 1, 1, [](const auto &a) { return ask(op("show", a[0])); });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.corvel-maild");
        auto server = std::make_shared<mk::MailServer>();
        if (!daemon.serveRequests(mk::kMailServiceName, queue,
                                  [server](const auto &peer, const Value &message) { server->handle(peer, message); },
                                  error))
            return false;
        daemon.log().notice("The mail service is ready");
        return true;
    });
}
