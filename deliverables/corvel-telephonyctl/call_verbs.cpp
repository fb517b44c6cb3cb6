// corvel-telephonyctl's call verbs: it plays the network and the paired
// phone for the telephony service.
//
//   corvel-telephonyctl ring <number> [<name>] [options]
//                                  a call rings (on the phone unless --local);
//                                  prints its ID
//   corvel-telephonyctl place <number> [<name>] [options]
//                                  an outgoing call; prints its ID
//       options: --local (on this device), --video, --relay (the wrist may pull it),
//                --conference
//   corvel-telephonyctl connect|hold <ID>
//   corvel-telephonyctl end <ID> [<disconnected reason>]
//   corvel-telephonyctl set <ID> hold-music|relay|conference|hosted on|off
//   corvel-telephonyctl set <ID> name <name>
//   corvel-telephonyctl calls      the calls, as a property list
//   corvel-telephonyctl log        what clients dialled, disconnected and pulled, the
//                                  dialer's tones
//   corvel-telephonyctl country home|network <code>|none
//                                  the country numbers are formatted for
//
// Exits 1 on failure, 2 on bad use.

#include "deliverables/corvel-telephonyctl/call_verbs.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/parse_number.h"
#include "platform/ipc/peer_set.h"
#include "platform/prefs/prefs.h"
#include "platform/telephony/formatted_number.h"
#include "platform/telephony/call_service.h"
#include "platform/value/plist.h"

namespace {

using platform::Value;
namespace telephony = platform::telephony;

Value ask(const Value &request) {
    Value reply = platform::ipc::requestOnce("corvel-telephonyctl", telephony::kTelephonyServiceName, request);
    if (reply.isNull()) return reply;
    if (const Value *e = reply.get("Error")) {
        std::fprintf(stderr, "corvel-telephonyctl: %s\n", e->stringValue().c_str());
        return Value();
    }
    return reply;
}

int print(const Value &value) {
    platform::Error error;
    auto xml = platform::plist::serialize(value, platform::plist::Format::Xml, &error);
    if (!xml) return 1;
    std::fwrite(xml->data(), 1, xml->size(), stdout);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: corvel-telephonyctl ring|place <number> [<name>] [--local] [--video] [--relay] "
                 "[--conference]\n"
                 "       corvel-telephonyctl connect|hold <ID> | end <ID> [<reason>]\n"
                 "       corvel-telephonyctl set <ID> hold-music|relay|conference|hosted on|off | set <ID> name <name>\n"
                 "       corvel-telephonyctl calls | log\n"
                 "       corvel-telephonyctl country home|network <two-letter code>|none\n");
    return 2;
}

Value operation(const char *name) {
    Value request = Value::dictionary();
    request.set("Operation", name);
    return request;
}

int newCall(const std::vector<std::string> &args) {
    Value request = operation(args[0] == "ring" ? "Ring" : "Place");
    std::vector<std::string> words;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--local") request.set("OnPairedDevice", false);
        else if (a == "--video") request.set("Service", int(telephony::kTUCallServiceVideo));
        else if (a == "--relay") request.set("SupportsRelay", true);
        else if (a == "--conference") request.set("Conferenced", true);
        else if (a.rfind("--", 0) == 0) return usage();
        else words.push_back(a);
    }
    // A call placed goes to a number; one that rings may come from a withheld one.
    if (words.empty() || words.size() > 2 || (args[0] == "place" && words[0].empty())) return usage();
    telephony::TUHandle handle{telephony::TUHandle::kPhoneNumber, words[0]};
    request.set("Handle", handle.toValue());
    if (words.size() == 2) request.set("Name", words[1]);
    Value reply = ask(request);
    if (reply.isNull() || !reply.get("Call")) return 1;
    std::printf("%s\n", reply.get("Call")->get("ID")->stringValue().c_str());
    return 0;
}

}  // namespace

bool isCallVerb(const std::string &word) {
    return word == "ring" || word == "place" || word == "connect" || word == "hold" || word == "end" ||
           word == "set" || word == "calls" || word == "log" || word == "country";
}

int callVerbsMain(const std::vector<std::string> &args) {
    if (args.empty()) return usage();
    const std::string &verb = args[0];
    if (verb == "ring" || verb == "place") return newCall(args);
    if ((verb == "calls" || verb == "log") && args.size() == 1) {
        Value reply = ask(operation(verb == "calls" ? "Calls" : "Log"));
        return reply.isNull() ? 1 : print(reply);
    }
    if ((verb == "connect" || verb == "hold") && args.size() == 2) {
        Value request = operation(verb == "connect" ? "Connect" : "Hold");
        request.set("ID", args[1]);
        return ask(request).isNull() ? 1 : 0;
    }
    if (verb == "end" && (args.size() == 2 || args.size() == 3)) {
        Value request = operation("End");
        request.set("ID", args[1]);
        if (args.size() == 3) {
            // An empty word is no reason, not reason 0.
            const auto reason = platform::parseInteger(args[2], 0, 1000);
            if (!reason) return usage();
            request.set("DisconnectedReason", *reason);
        }
        return ask(request).isNull() ? 1 : 0;
    }
    if (verb == "country" && args.size() == 3 && (args[1] == "home" || args[1] == "network")) {
        const char *key = args[1] == "home" ? telephony::kHomeCountryCodeKey : telephony::kNetworkCountryCodeKey;
        Value value;
        if (args[2] != "none") {
            auto code = telephony::normalizedCountryCode(args[2]);
            if (!code) return usage();
            value = Value(*code);
        }
        platform::Error error;
        if (!platform::prefs::setValue(telephony::kTelephonyCountryDomain, key, value, &error)) {
            std::fprintf(stderr, "corvel-telephonyctl: %s\n", error.localizedDescription().c_str());
            return 1;
        }
        return 0;
    }
    if (verb == "set" && args.size() == 4) {
        Value request = operation("Set");
        request.set("ID", args[1]);
        const std::string &key = args[2];
        if (key == "name") {
            request.set("Name", args[3]);
        } else {
            if (args[3] != "on" && args[3] != "off") return usage();
            const bool on = args[3] == "on";
            if (key == "hold-music") request.set("WantsHoldMusic", on);
            else if (key == "relay") request.set("SupportsRelay", on);
            else if (key == "conference") request.set("Conferenced", on);
            else if (key == "hosted") request.set("Hosted", on);
            else return usage();
        }
        return ask(request).isNull() ? 1 : 0;
    }
    return usage();
}
