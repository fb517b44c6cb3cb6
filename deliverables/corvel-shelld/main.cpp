// corvel-shelld: the shell's application states and launches across
// processes (platform/shell/app_states.h has the protocol). Apps report
// their own states; a test or a person drives the rest.
//
//   corvel-shelld                          serves "com.ovrin.corvel-shelld"
//   corvel-shelld set <bundle ID> <state> [pid]
//                                          sets an app's state as the user would
//   corvel-shelld launches                 prints the launches asked for (app or address,
//                                          with the address and annotation it opens with)
//   corvel-shelld complication <bundle ID> on|off
//                                          whether the app's complication is on the face
//   corvel-shelld lock | unlock            locks or unlocks the device
//   corvel-shelld battery <usage s> <standby s> [trusted] [partial]
//                                          sets what the battery-usage query answers
//   corvel-shelld shutdowns                prints the shutdowns asked for
//   corvel-shelld trigger <name> [key[:type]=value ...]
//                                          sends a UI trigger to its provider and
//                                          prints its answer (type: string, the
//                                          default, int, real, bool, or date:
//                                          seconds since 1970, "now" or "+N"
//                                          seconds from now)
//   corvel-shelld triggers                 prints the UI triggers registered
//   corvel-shelld dump                     prints the screen's text dump
//   corvel-shelld png <file>               writes the screen as a PNG file
//   corvel-shelld button <mask> <event>    a hardware button event (1 the crown,
//                                          2 the side button; event 2 a press)
//   corvel-shelld swipe | dnd              a swipe down on the alert, the
//                                          do-not-disturb gesture over it
//   corvel-shelld tap <x> <y>              a tap at the screen point
//   corvel-shelld dock | undock            puts the device on its stand, takes it off
//   corvel-shelld longlook present [--attachment <file>] <bulletin file>...
//                                          shows the bulletin (a property list of a
//                                          bulletin dictionary) in the long look,
//                                          or several that came together in one
//                                          look; prints "coalesced" or "shown".
//                                          The attachment file's bytes go to the
//                                          look's factory beside one bulletin
//   corvel-shelld longlook dump            prints the text dump of the page's view
//   corvel-shelld longlook perform <action> [--reply TEXT]
//                                          picks the action menu's item; TEXT is
//                                          typed when it asks for text input
//   corvel-shelld longlook state           prints the long look shown: "none", or
//                                          its factory, bulletin count, page kind
//                                          and title, its action menu (and its
//                                          dismiss text), hand-off and custom info
//   corvel-shelld longlook dismiss [reason] dismisses it (reason 1 by default)
//   corvel-shelld center show <bulletin file> [app name]
//                                          the bulletin's notification-centre cell:
//                                          its factory, reuse identifier, height,
//                                          app name, colours and body view
//   corvel-shelld alert present <name> [--message T] [--reason T] [--code C]
//                          [--user U] [--latitude D] [--longitude D]
//                                          shows the remote alert installed as
//                                          /System/Library/RemoteAlerts/<name>.bundle
//                                          with a second-factor prompt context
//   corvel-shelld alert state              prints "none", or "shown <w>x<h>" once its
//                                          content has told its preferred size
//   corvel-shelld alert dump | png <file> | type <text> | delete
//                                          the alert's screen, as dump, png and tap do
//   corvel-shelld alert dismiss            ends the alert's program
//   corvel-shelld placeholder <bundle ID> [resume]
//                                          what a cold launch (or a resume) of the
//                                          app shows first: "<image> <w>x<h>", or
//                                          "none"
//
// The shell's plug-ins (bundles in /System/Library/ShellPlugins under the
// data root) and the long look's content plug-ins (/System/Library/
// LongLookPlugins) run in its process, on its main thread. The long look
// follows corvel-bulletind: a bulletin it adds for a section a content
// plug-in takes is presented, and taken down again when withdrawn.
//
// It stops on SIGTERM or SIGINT.

#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/authkit/prompt_context.h"
#include "platform/base/parse_number.h"
#include "platform/bulletin/bulletin.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/launch/daemon_frame.h"
#include "platform/shell/app_states.h"
#include "platform/shell/scene_workspace.h"
#include "platform/shell/complication_service.h"
#include "platform/shell/long_look.h"
#include "platform/shell/notification_center.h"
#include "platform/shell/plugin_host.h"
#include "platform/shell/remote_alert_host.h"
#include "platform/shell/remote_context.h"
#include "platform/shell/scene_workspace.h"
#include "platform/shell/shell_server.h"
#include "platform/shell/ui_control.h"
#include "platform/shell/ui_trigger.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace shell = platform::shell;

namespace {

bool number(const std::string &text, unsigned long max, unsigned long *out) {
    const auto v = platform::parseUnsigned(text, 0, max);
    if (v) *out = *v;
    return v.has_value();
}

int set(const platform::launch::DaemonFrame::Arguments &a) {
    unsigned long state = 0, pid = 0;
    if (!number(a[1], 32, &state) || (a.size() == 3 && !number(a[2], INT32_MAX, &pid))) {
        std::fprintf(stderr, "corvel-shelld: the state is 0, 1, 2, 4, 8 or 32; the pid a number\n");
        return 2;
    }
    platform::Error error;
    if (shell::setApplicationState({a[0], static_cast<uint32_t>(state), static_cast<int32_t>(pid)}, &error)) return 0;
    std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
    return 1;
}

int launches() {
    platform::Error error;
    auto list = shell::launches(&error);
    if (!error.domain().empty()) {
        std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    for (const auto &l : list) {
        std::printf("%s%s%s  for pid %lld", (l.bundleID.empty() ? l.url : l.bundleID).c_str(),
                    l.options.activateSuspended ? " (background)" : "", l.options.unlockDevice ? " (unlock)" : "",
                    static_cast<long long>(l.requesterPid));
        if (!l.options.payloadURL.empty()) std::printf("  url %s", l.options.payloadURL.c_str());
        if (l.options.payloadAnnotation) std::printf("  annotation %s", l.options.payloadAnnotation->description().c_str());
        std::printf("\n");
    }
    return 0;
}

int lock(bool locked) {
    platform::Error error;
    if (shell::setDeviceLocked(locked, &error)) return 0;
    std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
    return 1;
}

int battery(const platform::launch::DaemonFrame::Arguments &a) {
    shell::BatteryUsage usage;
    // No battery lasts past what a float holds.
    const auto usageTime = platform::parseReal(a[0], 0, FLT_MAX), standbyTime = platform::parseReal(a[1], 0, FLT_MAX);
    bool ok = usageTime && standbyTime;
    usage.usageTime = static_cast<float>(usageTime.value_or(0));
    usage.standbyTime = static_cast<float>(standbyTime.value_or(0));
    for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == "trusted") usage.trusted = true;
        else if (a[i] == "partial") usage.partiallyCharged = true;
        else ok = false;
    }
    if (!ok) {
        std::fprintf(stderr, "corvel-shelld: battery <usage seconds> <standby seconds> [trusted] [partial]\n");
        return 2;
    }
    platform::Error error;
    if (shell::setBatteryUsage(usage, &error)) return 0;
    std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
    return 1;
}

int shutdowns() {
    platform::Error error;
    auto list = shell::shutdowns(&error);
    if (!error.domain().empty()) {
        std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    for (const auto &s : list)
        std::printf("%s (reboot type %lld) for pid %lld\n", s.options.reason.c_str(),
                    static_cast<long long>(s.options.rebootType), static_cast<long long>(s.requesterPid));
    return 0;
}

// One "key[:type]=value" word into the dictionary; false for bad use.
bool triggerEntry(const std::string &word, platform::Value *dictionary) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    std::string key = word.substr(0, eq), type = "string";
    const std::string text = word.substr(eq + 1);
    if (const size_t colon = key.find(':'); colon != std::string::npos) {
        type = key.substr(colon + 1);
        key = key.substr(0, colon);
        if (key.empty()) return false;
    }
    if (type == "string") {
        dictionary->set(key, text);
    } else if (type == "int") {
        const auto n = platform::parseInteger(text);
        if (!n) return false;
        dictionary->set(key, *n);
    } else if (type == "real") {
        const auto d = platform::parseReal(text);
        if (!d) return false;
        dictionary->set(key, *d);
    } else if (type == "bool") {
        if (text != "1" && text != "0" && text != "true" && text != "false") return false;
        dictionary->set(key, text == "1" || text == "true");
    } else if (type == "date") {
        const double now = platform::clock::absoluteTime() + platform::Value::Date::kUnixOffset;
        double t = now;
        if (text != "now") {
            const bool relative = !text.empty() && text[0] == '+';
            const auto d = platform::parseReal(std::string_view(text).substr(relative ? 1 : 0));
            if (!d) return false;
            t = relative ? now + *d : *d;
        }
        dictionary->set(key, platform::Value::Date::fromUnixTime(t));
    } else {
        return false;
    }
    return true;
}

int trigger(const platform::launch::DaemonFrame::Arguments &a) {
    platform::Value dictionary = platform::Value::dictionary();
    for (size_t i = 1; i < a.size(); ++i)
        if (!triggerEntry(a[i], &dictionary)) {
            std::fprintf(stderr, "corvel-shelld: bad trigger entry '%s': key[:string|int|real|bool|date]=value\n",
                         a[i].c_str());
            return 2;
        }
    platform::Error error;
    auto result = shell::sendUITrigger(a[0], dictionary, 0, &error);
    if (!result) {
        std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    std::printf("%s%s%s\n", result->success ? "success" : "failure", result->message.empty() ? "" : ": ",
                result->message.c_str());
    return result->success ? 0 : 1;
}

int triggers() {
    platform::Error error;
    auto list = shell::listUITriggers(&error);
    if (!list) {
        std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    for (const auto &[name, usage] : *list) std::printf("%s%s%s\n", name.c_str(), usage ? "\t" : "", usage ? usage->c_str() : "");
    return 0;
}

// `scene list | destroy <identifier> | actions <identifier|-> <action>...`
int scene(const std::vector<std::string> &a) {
    platform::Value::Dictionary request;
    if (a[0] == "list" && a.size() == 1) {
        request["requestType"] = platform::Value("sceneList");
    } else if (a[0] == "destroy" && a.size() == 2) {
        request = {{"requestType", platform::Value("sceneDestroy")}, {"identifier", platform::Value(a[1])}};
    } else if (a[0] == "actions" && a.size() >= 3) {
        platform::Value::Array actions(a.begin() + 2, a.end());
        request = {{"requestType", platform::Value("sceneActions")}, {"actions", platform::Value(std::move(actions))}};
        if (a[1] != "-") request["identifier"] = platform::Value(a[1]);
    } else {
        std::fprintf(stderr, "usage: corvel-shelld scene list | destroy <identifier> | actions <identifier|-> <action>...\n");
        return 2;
    }
    platform::Error error;
    auto reply = shell::sceneControl(std::move(request), &error);
    if (!reply) {
        std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    if (const platform::Value *scenes = reply->get("scenes"); scenes && scenes->asArray()) {
        for (const auto &s : *scenes->asArray()) std::printf("%s\n", s.description().c_str());
        return 0;
    }
    const platform::Value *result = reply->get("result");
    if (result && result->boolValue()) return 0;
    const platform::Value *reason = reply->get("reason");
    std::fprintf(stderr, "corvel-shelld: %s\n", reason && reason->asString() ? reason->asString()->c_str() : "refused");
    return 1;
}

// The shell's answer to a control request; null, with the reason on
// stderr, when it cannot be asked or answers an error.
platform::Value answeredUiControl(const platform::Value &request) {
    platform::Error error;
    platform::Value reply = shell::uiControl(request, &error);
    if (reply.isNull()) {
        std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
        return {};
    }
    if (const platform::Value *why = reply.get("error"); why && why->asString()) {
        std::fprintf(stderr, "corvel-shelld: %s\n", why->asString()->c_str());
        return {};
    }
    return reply;
}

// A rendering the shell gave, to a file; false, said on stderr, when it
// cannot be written.
bool writeImage(const std::string &file, const platform::Bytes &png) {
    if (platform::paths::writeFileWhole(file, std::string_view(reinterpret_cast<const char *>(png.data()), png.size())))
        return true;
    std::fprintf(stderr, "corvel-shelld: cannot write %s\n", file.c_str());
    return false;
}

int ui(platform::Value request, const char *action) {
    request.set("action", action);
    platform::Error error;
    platform::Value reply = shell::uiControl(request, &error);
    if (reply.isNull()) {
        std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    if (const platform::Value *dump = reply.get("dump"); dump && dump->asString()) std::fputs(dump->asString()->c_str(), stdout);
    if (const platform::Value *taker = reply.get("taker"); taker && taker->asString()) std::printf("%s\n", taker->asString()->c_str());
    return 0;
}

int placeholder(const platform::launch::DaemonFrame::Arguments &a) {
    if (a.size() == 2 && a[1] != "resume") return 2;
    platform::Value request = platform::Value::dictionary();
    request.set("action", "placeholder");
    request.set("bundleID", a[0]);
    request.set("resume", a.size() == 2);
    platform::Error error;
    platform::Value reply = shell::uiControl(request, &error);
    if (reply.isNull()) {
        std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    const platform::Value *image = reply.get("image");
    if (!image || !image->asString()) {
        std::printf("none\n");
        return 0;
    }
    const platform::Value *w = reply.get("width"), *h = reply.get("height");
    std::printf("%s %gx%g\n", image->asString()->c_str(), w ? w->realValue(0) : 0.0, h ? h->realValue(0) : 0.0);
    return 0;
}

int png(const std::string &file) {
    platform::Value request = platform::Value::dictionary();
    request.set("action", "png");
    platform::Error error;
    platform::Value reply = shell::uiControl(request, &error);
    const platform::Value *data = reply.isDictionary() ? reply.get("png") : nullptr;
    if (!data || !data->asData()) {
        std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    return writeImage(file, *data->asData()) ? 0 : 1;
}

// corvel-shelld context <identifier> <file>: a remote context's latest rendering.
int captureContext(const platform::launch::DaemonFrame::Arguments &a) {
    const auto parsed = platform::parseUnsigned(a[0], 1, UINT32_MAX - 1);
    if (!parsed) return 2;
    const unsigned long long id = *parsed;
    platform::Error error;
    auto capture = shell::captureRemoteContext(static_cast<uint32_t>(id), &error);
    if (!capture) {
        std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    if (capture->png.empty()) {
        std::fprintf(stderr, "corvel-shelld: context %llu has no rendering yet\n", id);
        return 1;
    }
    return writeImage(a[1], capture->png) ? 0 : 1;
}

// corvel-shelld center show <bulletin file> [app name]
int center(const platform::launch::DaemonFrame::Arguments &a) {
    if (a[0] != "show" || a.size() < 2 || a.size() > 3) return 2;
    platform::Error error;
    auto bulletin = platform::plist::readFile(a[1], &error);
    if (!bulletin) {
        std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    platform::Value r = platform::Value::dictionary();
    r.set("action", "center");
    r.set("verb", "show");
    r.set("bulletin", *bulletin);
    if (a.size() == 3) r.set("appName", a[2]);
    platform::Value reply = shell::uiControl(r, &error);
    if (!reply.isDictionary()) {
        std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    auto text = [&](const char *key) {
        const platform::Value *v = reply.get(key);
        return v && v->asString() && !v->asString()->empty() ? *v->asString() : std::string("-");
    };
    const platform::Value *height = reply.get("height");
    std::printf("factory=%s reuse=%s height=%g app=%s\n  header=%s body=%s text=%s view=%s\n", text("factory").c_str(),
                text("reuseIdentifier").c_str(), height ? height->realValue() : 0.0, text("appName").c_str(),
                text("headerBackgroundColor").c_str(), text("bodyBackgroundColor").c_str(),
                text("appNameTextColor").c_str(), text("body").c_str());
    return 0;
}

int longLook(const platform::launch::DaemonFrame::Arguments &a) {
    platform::Value r = platform::Value::dictionary();
    r.set("action", "longlook");
    r.set("verb", a[0]);
    if (a[0] == "present") {
        size_t first = 1;
        if (a.size() > 2 && a[1] == "--attachment") {
            const auto bytes = platform::paths::readFileWhole(a[2]);
            if (!bytes) {
                std::fprintf(stderr, "corvel-shelld: cannot read %s: %s\n", a[2].c_str(), std::strerror(errno));
                return 1;
            }
            r.set("attachment", platform::Bytes(bytes->begin(), bytes->end()));
            first = 3;
        }
        if (a.size() < first + 1 || (first == 3 && a.size() != 4)) return 2;
        platform::Value list = platform::Value::array();
        for (size_t i = first; i < a.size(); ++i) {
            platform::Error error;
            auto bulletin = platform::plist::readFile(a[i], &error);
            if (!bulletin) {
                std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
                return 1;
            }
            list.push(*bulletin);
        }
        if (a.size() == first + 1) r.set("bulletin", (*list.asArray())[0]);
        else r.set("bulletins", list);
    } else if (a[0] == "perform") {
        if (a.size() != 2 && !(a.size() == 4 && a[2] == "--reply")) return 2;
        r.set("item", a[1]);
        if (a.size() == 4) r.set("reply", a[3]);
    } else if (a[0] == "dismiss") {
        unsigned long reason = 1;
        if (a.size() > 2 || (a.size() == 2 && !number(a[1], INT32_MAX, &reason))) return 2;
        r.set("reason", static_cast<int64_t>(reason));
    } else if ((a[0] != "state" && a[0] != "dump") || a.size() != 1) {
        return 2;
    }
    platform::Value reply = answeredUiControl(r);
    if (reply.isNull()) return 1;
    auto text = [&](const char *key) {
        const platform::Value *v = reply.get(key);
        return v && v->asString() ? *v->asString() : std::string();
    };
    if (a[0] == "dump") {
        std::printf("%s", text("dump").c_str());
    } else if (a[0] == "present") {
        const platform::Value *c = reply.get("coalesced");
        std::printf("%s\n", c && c->boolValue() ? "coalesced" : "shown");
    } else if (a[0] == "state") {
        const platform::Value *presenting = reply.get("presenting");
        if (!presenting || !presenting->boolValue()) {
            std::printf("none\n");
        } else {
            const platform::Value *n = reply.get("bulletins");
            const platform::Value *info = reply.get("customInfo");
            std::printf("factory=%s bulletins=%lld kind=%s title=%s\n", text("factory").empty() ? "-" : text("factory").c_str(),
                        static_cast<long long>(n ? n->intValue() : 0), text("kind").empty() ? "-" : text("kind").c_str(),
                        text("title").c_str());
            std::string actions;
            if (const platform::Value *list = reply.get("actions"); list && list->asArray())
                for (const auto &action : *list->asArray())
                    if (action.asString()) actions += (actions.empty() ? "" : ",") + *action.asString();
            std::printf("  actions=%s activity=%s\n", actions.empty() ? "-" : actions.c_str(),
                        text("activityType").empty() ? "-" : text("activityType").c_str());
            if (!text("dismissText").empty()) std::printf("  dismiss=%s\n", text("dismissText").c_str());
            if (info && info->isDictionary())
                for (const auto &[key, value] : *info->asDictionary())
                    std::printf("  %s=%s\n", key.c_str(), value.asString() ? value.asString()->c_str() : value.description().c_str());
        }
    }
    return 0;
}

// corvel-shelld alert …: the request the daemon's "alert" control takes.
int alert(const platform::launch::DaemonFrame::Arguments &a) {
    platform::Value r = platform::Value::dictionary();
    r.set("action", "alert");
    const std::string &verb = a[0];
    if (verb == "present") {
        if (a.size() < 2 || a.size() % 2 != 0) return 2;
        r.set("verb", "present");
        r.set("name", a[1]);
        platform::Value context = platform::Value::dictionary();
        for (size_t i = 2; i + 1 < a.size(); i += 2) {
            static const char *const kOptions[] = {"--message", "--reason", "--code", "--user", "--latitude", "--longitude"};
            bool known = false;
            for (const char *o : kOptions) known |= a[i] == o;
            if (!known) return 2;
            if (a[i] == "--latitude" || a[i] == "--longitude") {
                const auto v = platform::parseReal(a[i + 1]);
                if (!v) return 2;
                context.set(a[i].substr(2), *v);
            } else {
                context.set(a[i].substr(2), a[i + 1]);
            }
        }
        r.set("context", context);
    } else if (verb == "state" || verb == "dismiss") {
        if (a.size() != 1) return 2;
        r.set("verb", verb);
    } else if (verb == "dump" || verb == "delete" || verb == "png" || verb == "type") {
        const bool takesArgument = verb == "png" || verb == "type";
        if (a.size() != (takesArgument ? 2u : 1u)) return 2;
        platform::Value inner = platform::Value::dictionary();
        inner.set("action", verb);
        if (verb == "type") inner.set("text", a[1]);
        r.set("verb", "ui");
        r.set("request", inner);
    } else {
        return 2;
    }
    platform::Value reply = answeredUiControl(r);
    if (reply.isNull()) return 1;
    if (const platform::Value *result = reply.get("result"); result && result->isBool() && !result->boolValue()) {
        std::fprintf(stderr, "corvel-shelld: the alert refused it\n");
        return 1;
    }
    if (verb == "state") {
        const platform::Value *presenting = reply.get("presenting");
        const platform::Value *w = reply.get("width"), *h = reply.get("height");
        if (!presenting || !presenting->boolValue()) std::printf("none\n");
        else if (w && h) std::printf("shown %gx%g\n", w->realValue(), h->realValue());
        else std::printf("starting\n");
    } else if (verb == "dump") {
        if (const platform::Value *d = reply.get("dump"); d && d->asString()) std::fputs(d->asString()->c_str(), stdout);
    } else if (verb == "png") {
        const platform::Value *data = reply.get("png");
        if (!data || !data->asData()) return 1;
        if (!writeImage(a[1], *data->asData())) return 1;
    }
    return 0;
}

// In the daemon, on the main queue: a present makes the prompt's context
// from the request; the rest is the host's.
void alertControl(const platform::Value &request, const std::function<void(platform::Value)> &done) {
    const platform::Value *verb = request.get("verb");
    if (!verb || !verb->asString() || *verb->asString() != "present") return shell::performRemoteAlertControl(request, done);
    platform::Value reply = platform::Value::dictionary();
    const platform::Value *name = request.get("name");
    auto program = name && name->asString() ? shell::WHLSRemoteAlertHost::programNamed(*name->asString()) : std::nullopt;
    if (!program) {
        reply.set("result", false);
        reply.set("error", "no remote alert of that name is installed");
        return done(reply);
    }
    auto context = std::make_shared<platform::authkit::AKSecondFactorPromptContext>();
    const platform::Value *given = request.get("context");
    auto text = [&](const char *key) -> std::optional<std::string> {
        const platform::Value *v = given ? given->get(key) : nullptr;
        if (v && v->asString()) return *v->asString();
        return std::nullopt;
    };
    auto number = [&](const char *key) -> std::optional<double> {
        const platform::Value *v = given ? given->get(key) : nullptr;
        if (v && v->isReal()) return v->realValue();
        return std::nullopt;
    };
    context->setMessage(text("message"));
    context->setInterpolatedReason(text("reason"));
    context->setGeneratedCode(text("code"));
    context->setUsername(text("user"));
    context->setLatitude(number("latitude"));
    context->setLongitude(number("longitude"));
    platform::Error error;
    const bool shown = shell::WHLSRemoteAlertHost::sharedHost()->presentProgramWithInputItems(
        *program, {platform::authkit::AKExtensionItemWithPromptContext(context)}, &error);
    reply.set("result", shown);
    if (!shown) reply.set("error", error.localizedDescription());
    done(reply);
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-shelld");
    frame.addVerb("set", "<bundle ID> <state> [pid]", 2, 3, [](const auto &a) { return set(a); });
    frame.addVerb("launches", "", 0, 0, [](const auto &) { return launches(); });
    frame.addVerb("complication", "<bundle ID> on|off", 2, 2, [](const auto &a) {
        if (a[1] != "on" && a[1] != "off") return 2;
        platform::Error error;
        if (shell::WHLSComplicationService::setComplicationActive(a[0], a[1] == "on", &error)) return 0;
        std::fprintf(stderr, "corvel-shelld: %s\n", error.localizedDescription().c_str());
        return 1;
    });
    frame.addVerb("lock", "", 0, 0, [](const auto &) { return lock(true); });
    frame.addVerb("unlock", "", 0, 0, [](const auto &) { return lock(false); });
    frame.addVerb("battery", "<usage s> <standby s> [trusted] [partial]", 2, 4, [](const auto &a) { return battery(a); });
    frame.addVerb("shutdowns", "", 0, 0, [](const auto &) { return shutdowns(); });
    frame.addVerb("trigger", "<name> [key[:type]=value ...]", 1, 64, [](const auto &a) { return trigger(a); });
    frame.addVerb("triggers", "", 0, 0, [](const auto &) { return triggers(); });
    frame.addVerb("scene", "list | destroy <identifier> | actions <identifier|-> <action>...", 1, 64,
                  [](const auto &a) { return scene(a); });
    frame.addVerb("dump", "", 0, 0, [](const auto &) { return ui(platform::Value::dictionary(), "dump"); });
    frame.addVerb("png", "<file>", 1, 1, [](const auto &a) { return png(a[0]); });
    frame.addVerb("button", "<mask> <event>", 2, 2, [](const auto &a) {
        unsigned long mask = 0, event = 0;
        if (!number(a[0], UINT32_MAX, &mask) || !number(a[1], UINT32_MAX, &event)) return 2;
        platform::Value r = platform::Value::dictionary();
        r.set("button", static_cast<int64_t>(mask));
        r.set("event", static_cast<int64_t>(event));
        return ui(r, "button");
    });
    frame.addVerb("swipe", "", 0, 0, [](const auto &) { return ui(platform::Value::dictionary(), "swipe"); });
    frame.addVerb("dnd", "", 0, 0, [](const auto &) { return ui(platform::Value::dictionary(), "dnd"); });
    frame.addVerb("tap", "<x> <y>", 2, 2, [](const auto &a) {
        const auto x = platform::parseReal(a[0]), y = platform::parseReal(a[1]);
        if (!x || !y) return 2;
        platform::Value r = platform::Value::dictionary();
        r.set("x", *x);
        r.set("y", *y);
        return ui(r, "tap");
    });
    frame.addVerb("dock", "", 0, 0, [](const auto &) { return ui(platform::Value::dictionary(), "dock"); });
    frame.addVerb("undock", "", 0, 0, [](const auto &) { return ui(platform::Value::dictionary(), "undock"); });
    frame.addVerb("placeholder", "<bundle ID> [resume]", 1, 2, [](const auto &a) { return placeholder(a); });
    frame.addVerb("context", "<identifier> <file>", 2, 2, [](const auto &a) { return captureContext(a); });
    frame.addVerb("alert", "present <name> [--message|--reason|--code|--user|--latitude|--longitude V]... | state | dump | png <file> | type <text> | delete | dismiss",
                  1, 14, [](const auto &a) { return alert(a); });
    frame.addVerb("center", "show <bulletin file> [app name]", 2, 3, [](const auto &a) { return center(a); });
    frame.addVerb("longlook", "present [--attachment <file>] <bulletin file>... | perform <action> [--reply <text>] | state | dump | dismiss [reason]", 1, 17,
                  [](const auto &a) { return longLook(a); });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(shell::kShellServiceName, "com.ovrin.corvel-shelld.apps", error);
        auto server = listener ? shell::ShellServer::createWithListener(listener->listener()) : nullptr;
        if (!server) return false;
        server->setUIControl([](const platform::Value &request, std::function<void(platform::Value)> done) {
            platform::dispatch::Queue::main()->async([request, done] {
                const platform::Value *action = request.get("action");
                if (action && action->asString() && *action->asString() == "longlook")
                    shell::performLongLookControl(request, done);
                else if (action && action->asString() && *action->asString() == "alert")
                    alertControl(request, done);
                else if (action && action->asString() && *action->asString() == "center")
                    shell::performNotificationCenterControl(request, done);
                else
                    shell::performUIControl(request, done);
            });
        });
        // The shell's own plug-ins register their triggers with it directly.
        shell::WHLSUITriggerRegistration::sharedInstance()->_setLocalHub(server->uiTriggerHub());
        auto plugins = std::make_shared<std::shared_ptr<shell::ShellPluginHost>>();
        platform::dispatch::Queue::main()->async([plugins, &daemon] {
            *plugins = shell::ShellPluginHost::loadFromFolder();
            // The notification server's do-not-disturb reaches the plug-ins'
            // observers. Registering asks the notification broker and can wait
            // seconds for one while the system winds down: never on the main
            // thread, which must stay free to take the stop.
            platform::dispatch::Queue::global()->async([] {
                platform::bulletin::BBObserver::_followServerOverrides(platform::dispatch::Queue::main());
            });
            const auto loaded = shell::WUISLongLookContentHost::sharedHost()->loadPluginsFromFolder();
            // The notification server's bulletins reach the long look once
            // its plug-ins are there to take them.
            shell::WUISLongLookContentHost::sharedHost()->followNotificationServer();
            daemon.log().notice("The long look is ready with %lu content plug-ins", static_cast<unsigned long>(loaded.size()));
            const auto cells = shell::WUISNotificationCenterHost::sharedHost().loadPluginsFromFolder();
            daemon.log().notice("The notification centre is ready with %lu cell plug-ins",
                                static_cast<unsigned long>(cells.size()));
        });
        daemon.atStop([server, plugins] {
            shell::WHLSRemoteAlertHost::sharedHost()->dismiss();
            shell::WHLSUITriggerRegistration::sharedInstance()->_setLocalHub(nullptr);
            plugins->reset();
            server->cancel();
        });
        return true;
    });
}
