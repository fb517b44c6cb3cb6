#include "platform/launch/launch_description.h"

#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "platform/base/format.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/event_stream.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/value/plist.h"

namespace platform::launch {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.launch", "description");
    return h;
}

Error invalid(std::string why) { return Error::make(kErrorDomain, kErrorInvalidDescription, std::move(why)); }

bool stringList(const Value *value, std::vector<std::string> &out) {
    if (!value) return true;
    const Value::Array *array = value->asArray();
    if (!array) return false;
    for (const Value &v : *array) {
        const std::string *s = v.asString();
        if (!s || s->empty()) return false;
        out.push_back(*s);
    }
    return true;
}

}  // namespace

std::string LaunchDescription::description() const { return format("<launch %s: %s>", label, program); }

std::optional<LaunchDescription> launchDescriptionFromValue(const Value &value, Error *error) {
    auto fail = [&](std::string why) {
        setError(error, invalid(std::move(why)));
        return std::nullopt;
    };
    if (!value.isDictionary()) return fail("not a dictionary");
    LaunchDescription d;
    const Value *label = value.get("Label");
    if (!label || !label->asString() || label->asString()->empty()) return fail("no Label");
    d.label = *label->asString();
    const Value *program = value.get("Program");
    if (!program || !program->asString() || program->asString()->empty() || (*program->asString())[0] != '/')
        return fail(d.label + ": Program must be an absolute path");
    d.program = *program->asString();
    if (!stringList(value.get("ProgramArguments"), d.programArguments))
        return fail(d.label + ": ProgramArguments must be an array of strings");
    if (d.programArguments.empty()) d.programArguments.push_back(d.program);
    if (const Value *services = value.get("Services")) {
        const Value::Dictionary *dict = services->asDictionary();
        if (!dict) return fail(d.label + ": Services must be a dictionary");
        for (const auto &[name, enabled] : *dict) {
            if (!ipc::isValidServiceName(name)) return fail(d.label + ": invalid service name " + name);
            if (enabled.asBool().value_or(false)) d.services.push_back(name);
        }
    }
    if (const Value *sockets = value.get("Sockets")) {
        const Value::Dictionary *dict = sockets->asDictionary();
        if (!dict) return fail(d.label + ": Sockets must be a dictionary");
        for (const auto &[name, entry] : *dict) {
            if (!ipc::isValidServiceName(name)) return fail(d.label + ": invalid socket name " + name);
            NamedSocket ns;
            ns.name = name;
            const Value *path = entry.get("SockPathName");
            const Value *port = entry.get("SockServiceName");
            if (path && path->asString() && path->asString()->starts_with("/")) {
                ns.family = AF_UNIX;
                ns.path = *path->asString();
                if (const Value *type = entry.get("SockType")) {
                    if (type->stringValue() != "seqpacket" && type->stringValue() != "stream")
                        return fail(d.label + ": socket " + name + " has an unknown SockType");
                    ns.seqpacket = type->stringValue() == "seqpacket";
                }
            } else if (port) {
                std::optional<int64_t> number = port->asInt();
                if (const std::string *text = port->asString())
                    if (!text->empty() && text->size() <= 5 && text->find_first_not_of("0123456789") == std::string::npos)
                        number = std::stoll(*text);
                const Value *family = entry.get("SockFamily");
                std::string f = family ? family->stringValue() : "IPv4";
                if (!number || *number < 0 || *number > 65535 || (f != "IPv4" && f != "IPv6"))
                    return fail(d.label + ": socket " + name + " needs a port and the family IPv4 or IPv6");
                ns.family = f == "IPv4" ? AF_INET : AF_INET6;
                ns.port = static_cast<int>(*number);
            } else {
                return fail(d.label + ": socket " + name + " needs SockPathName or SockServiceName");
            }
            d.sockets.push_back(std::move(ns));
        }
    }
    if (const Value *events = value.get("LaunchEvents"); events && events->isDictionary()) {
        for (const auto &[stream, named] : *events->asDictionary()) {
            if (!named.isDictionary()) return fail(d.label + ": " + stream + " must map event names to dictionaries");
            if (!isKnownEventStream(stream)) {
                // A provider's stream: the descriptors are the provider's to read.
                if (stream.empty() || stream.size() > kMaxEventNameLength || !notify::isValidName(stream))
                    return fail(d.label + ": invalid launch event stream " + stream);
                for (const auto &[name, descriptor] : *named.asDictionary()) {
                    if (name.empty() || name.size() > kMaxEventNameLength || !descriptor.isDictionary())
                        return fail(d.label + ": launch event " + name + " of " + stream + " needs a descriptor dictionary");
                    d.providerEvents.push_back({stream, name, descriptor});
                }
                continue;
            }
            for (const auto &[name, matching] : *named.asDictionary()) {
                const Value *notification = matching.get("Notification");
                if (name.empty() || name.size() > kMaxEventNameLength || !notification || !notification->isString() ||
                    !notify::isValidName(notification->stringValue()) ||
                    notification->stringValue().size() > kMaxEventNameLength)
                    return fail(d.label + ": launch event " + name + " needs a valid Notification");
                d.streamEvents.push_back({stream, name, notification->stringValue()});
            }
        }
    } else if (!stringList(events, d.launchEvents)) {
        return fail(d.label + ": LaunchEvents must be an array of names or a dictionary of streams");
    }
    for (const std::string &name : d.launchEvents)
        if (!notify::isValidName(name)) return fail(d.label + ": invalid launch event " + name);
    if (!d.providerEvents.empty() && !notify::isValidName(providerLaunchEventName(d.label)))
        return fail(d.label + ": a label that cannot name its provider events");
    for (auto [key, field] : {std::pair{"RunAtLoad", &d.runAtLoad}, std::pair{"KeepAlive", &d.keepAlive},
                              std::pair{"Sandboxed", &d.sandboxed}, std::pair{"BootCheck", &d.bootCheck}}) {
        if (const Value *flag = value.get(key)) {
            if (!flag->asBool()) return fail(d.label + ": " + key + " must be a boolean");
            *field = *flag->asBool();
        }
    }
    if (d.bootCheck && !d.runAtLoad) return fail(d.label + ": a BootCheck runs at load (RunAtLoad)");
    if (const Value *idle = value.get("IdleTimeOut")) {
        std::optional<double> seconds = idle->asReal();
        if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds > 86400.0)
            return fail(d.label + ": IdleTimeOut must be 0 to 86400 seconds");
        d.idleTimeOut = std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000.0));
    }
    if (const Value *throttle = value.get("ThrottleInterval")) {
        std::optional<double> seconds = throttle->asReal();
        if (!seconds || !std::isfinite(*seconds) || *seconds < 0.001 || *seconds > 86400.0)
            return fail(d.label + ": ThrottleInterval must be above 0 and at most 86400 seconds");
        d.throttleInterval = std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000.0));
    }
    return d;
}

std::string providerLaunchEventName(const std::string &label) { return "com.ovrin.eventagent.launch." + label; }
std::string providerFireEventName(const std::string &label) { return "com.ovrin.eventagent.fire." + label; }
std::string providerEndedEventName(const std::string &label) { return "com.ovrin.eventagent.ended." + label; }

std::vector<LaunchDescription> loadLaunchDescriptions(const std::string &folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().extension() == ".plist") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    std::vector<LaunchDescription> out;
    std::set<std::string> labels, services;
    for (const std::string &file : files) {
        Error error;
        auto value = plist::readFile(file, &error);
        std::optional<LaunchDescription> d;
        if (value) d = launchDescriptionFromValue(*value, &error);
        if (!d) {
            logger().error("skipping %s: %s", file, error.localizedDescription());
            continue;
        }
        if (labels.count(d->label)) {
            logger().error("skipping %s: label %s is taken", file, d->label);
            continue;
        }
        bool clash = false;
        for (const std::string &s : d->services) clash |= services.count(s) > 0;
        if (clash) {
            logger().error("skipping %s: a service of %s belongs to another description", file, d->label);
            continue;
        }
        labels.insert(d->label);  // only a description loaded holds its label
        services.insert(d->services.begin(), d->services.end());
        out.push_back(std::move(*d));
    }
    return out;
}

}  // namespace platform::launch
