// corvel-vpnd: the VPN host. It loads the VPN plug-in bundle from
// "/System/Library/VPNPlugins" (VpnKexPlugin), finds its Plugin_VPNTunnel…
// entry points, and drives one tunnel per configuration through them: it
// offers the host services (statuses, entities, credential requests,
// environment event answers, virtual interfaces "utun<N>") as the tunnel
// agent of each tunnel, and records what the plug-in tells it. The IKE engine is the platform's simulation; the
// control scripts its gateway and the host names the tunnel resolves.
//
//   corvel-vpnd                                serves "com.ovrin.corvel-vpnd.control"
//   corvel-vpnd add <name> <server> [<remote id>] [<user>]
//   corvel-vpnd connect|disconnect|dispose <name>
//   corvel-vpnd event <name> <1..9>
//   corvel-vpnd answer <name> <password>|cancel
//   corvel-vpnd status <name>
//   corvel-vpnd dns <host name> <4|6> <address>|error
//
// Control requests ({"request": …}): "add" {name, protocol: {ServerAddress,
// RemoteIdentifier, Username, UseExtendedAuthentication, WakeForRekey,
// DisableRedirect, DeadPeerDetectionRate, AuthenticationMethod, Prompt (ask
// for credentials through corvel-alertd, not the control)}}, "connect",
// "disconnect", "dispose", "event" {type, data}, "answer" {status, answer},
// "status" (statuses, entities, credential requests, event answers, the
// tunnel agent's messages),
// "gateway" {settings} and "notify" {code, data, child}, "seen", "dns"
// {hostname, family, addresses, error, delay}, "network" {network: the
// interfaces and paths of platform/urlload/network_paths.h; none: the
// kernel's}, which what corvel-networkd publishes replaces. Peers need the
// entitlement
// "com.ovrin.corvel-vpnd.control".

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/dnssd/addr_info.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/daemon_frame.h"
#include "platform/netext/ike.h"
#include "platform/netext/protocol.h"
#include "platform/netext/vpn_tunnel.h"
#include "platform/paths/paths.h"
#include "platform/urlload/network_paths.h"
#include "platform/urlload/published_paths.h"

namespace {

using platform::Error;
using platform::Value;
namespace netext = platform::netext;

constexpr const char *kControlService = "com.ovrin.corvel-vpnd.control";
constexpr const char *kControlEntitlement = "com.ovrin.corvel-vpnd.control";
constexpr const char *kPluginFolder = "/System/Library/VPNPlugins";
constexpr const char *kPluginBundle = "VpnKexPlugin.bundle";
// What one tunnel's record keeps of what the plug-in said.
constexpr size_t kMaxRecorded = 256;

struct Plugin {
    bool (*init)(netext::VPNTunnelRef, const Value *, void **) = nullptr;
    void (*connect)(netext::VPNTunnelRef, void *, const Value *) = nullptr;
    void (*disconnect)(netext::VPNTunnelRef, void *) = nullptr;
    void (*authenticateComplete)(netext::VPNTunnelRef, void *, int, const Value *) = nullptr;
    void (*environmentEvent)(netext::VPNTunnelRef, void *, int, const Value *) = nullptr;
    void (*dispose)(netext::VPNTunnelRef, void *) = nullptr;
    // The plug-in's own credential prompt, when it carries one.
    bool (*prompt)(netext::VPNTunnelRef, const Value *) = nullptr;
    void (*cancelPrompts)() = nullptr;
};

struct Tunnel {
    std::string name;
    netext::_VPNTunnel record;
    void *pluginData = nullptr;
    platform::Bytes configuration;
    // Ask the user through the alert service, else keep requests for the control.
    bool prompts = false;
    // Guarded by Host::mutex.
    Value::Array statuses, entities, authRequests, eventAnswers;
    // The agent's messages, by selector.
    Value::Array messages;
    int clears = 0;
    // A credential request the control has yet to answer: an answer to no
    // request would start the tunnel before its server was even resolved.
    bool awaitingAnswer = false;
    // A prompt of this tunnel is on screen: its answer is for the connect
    // that asked, and goes once the tunnel has disconnected.
    bool promptShown = false;
};

void keep(Value::Array &list, Value v) {
    if (list.size() >= kMaxRecorded) list.erase(list.begin());
    list.push_back(std::move(v));
}

class Host {
  public:
    explicit Host(Plugin plugin, const platform::log::Handle &log) : plugin_(plugin), log_(log) {}

    Value handle(const std::shared_ptr<platform::ipc::Connection> &peer, const Value &message) {
        Value reply = platform::ipc::createReply(message);
        if (reply.isNull()) return reply;
        if (!peer->hasEntitlement(kControlEntitlement)) {
            reply.set("error", "not entitled");
            return reply;
        }
        const std::string request = message.get("request") ? message.get("request")->stringValue() : "";
        const std::string name = message.get("name") ? message.get("name")->stringValue() : "";
        if (request == "add") return add(std::move(reply), name, message.get("protocol"));
        if (request == "gateway") return gateway(std::move(reply), message.get("settings"));
        if (request == "notify") {
            const bool sent = netext::IKEGateway::shared().notify(
                static_cast<uint32_t>(message.get("code") ? message.get("code")->intValue() : 0),
                message.get("data") ? *message.get("data") : Value(),
                message.get("child") && message.get("child")->boolValue());
            if (!sent) reply.set("error", "no IKE session");
            return reply;
        }
        if (request == "seen") {
            const auto seen = netext::IKEGateway::shared().seen();
            reply.set("ikeConfig", seen.ikeConfig);
            reply.set("childConfig", seen.childConfig);
            reply.set("sessionsCreated", seen.sessionsCreated);
            reply.set("ikeRekeys", seen.ikeRekeys);
            reply.set("childRekeys", seen.childRekeys);
            return reply;
        }
        if (request == "dns") return dns(std::move(reply), message);
        if (request == "network") {
            // The interfaces and paths the plug-in sees; without one, the kernel's.
            const Value *network = message.get("network");
            if (!network) {
                platform::urlload::clearSimulatedNetwork();
                return reply;
            }
            auto simulated = platform::urlload::simulatedNetworkFromValue(*network);
            if (!simulated) reply.set("error", "not a network");
            else platform::urlload::setSimulatedNetwork(std::move(*simulated));
            return reply;
        }
        Tunnel *tunnel = find(name);
        if (!tunnel) {
            reply.set("error", "no such tunnel");
            return reply;
        }
        if (request == "connect") {
            Value ikev2 = Value::dictionary();
            ikev2.set("Configuration", tunnel->configuration);
            Value options = message.get("options") && message.get("options")->isDictionary() ? *message.get("options")
                                                                                             : Value::dictionary();
            options.set("IKEv2", std::move(ikev2));
            plugin_.connect(&tunnel->record, tunnel->pluginData, &options);
        } else if (request == "disconnect") {
            plugin_.disconnect(&tunnel->record, tunnel->pluginData);
        } else if (request == "dispose") {
            // Disposed first: a connect still running could post a prompt
            // after an earlier cancel, and its answer would reach the record
            // freed below.
            plugin_.dispose(&tunnel->record, tunnel->pluginData);
            if (tunnel->prompts) plugin_.cancelPrompts();
            std::lock_guard lock(mutex_);
            if (prompter_ == tunnel) prompter_ = nullptr;
            tunnels_.erase(name);
        } else if (request == "event") {
            const Value *type = message.get("type");
            if (!type || !type->asInt()) {
                reply.set("error", "no event type");
                return reply;
            }
            const Value *data = message.get("data");
            plugin_.environmentEvent(&tunnel->record, tunnel->pluginData, static_cast<int>(*type->asInt()), data);
        } else if (request == "answer") {
            {
                std::lock_guard lock(mutex_);
                if (!tunnel->awaitingAnswer) {
                    // A prompting tunnel's requests go to the user, never here:
                    // saying there is none would hide the one on screen.
                    reply.set("error", tunnel->prompts ? "the tunnel asks through the alert service "
                                                         "(corvel-alertd respond)"
                                                       : "no credential request to answer");
                    return reply;
                }
                tunnel->awaitingAnswer = false;
            }
            const Value *status = message.get("status");
            const Value *answer = message.get("answer");
            plugin_.authenticateComplete(&tunnel->record, tunnel->pluginData,
                                         status ? static_cast<int>(status->intValue()) : 1, answer);
        } else if (request == "status") {
            std::lock_guard lock(mutex_);
            reply.set("statuses", tunnel->statuses);
            reply.set("entities", tunnel->entities);
            reply.set("authRequests", tunnel->authRequests);
            reply.set("eventAnswers", tunnel->eventAnswers);
            reply.set("clears", tunnel->clears);
            reply.set("messages", tunnel->messages);
        } else {
            reply.set("error", "unknown request");
        }
        return reply;
    }

    void disposeAll() {
        std::map<std::string, std::unique_ptr<Tunnel>> tunnels;
        {
            std::lock_guard lock(mutex_);
            tunnels.swap(tunnels_);
            prompter_ = nullptr;
        }
        for (auto &[name, tunnel] : tunnels) plugin_.dispose(&tunnel->record, tunnel->pluginData);
        if (plugin_.cancelPrompts) plugin_.cancelPrompts();
    }

  private:
    Tunnel *find(const std::string &name) {
        std::lock_guard lock(mutex_);
        auto it = tunnels_.find(name);
        return it == tunnels_.end() ? nullptr : it->second.get();
    }

    Value add(Value reply, const std::string &name, const Value *settings) {
        if (name.empty() || !settings || !settings->isDictionary()) {
            reply.set("error", "a tunnel needs a name and a protocol");
            return reply;
        }
        if (find(name)) {
            reply.set("error", "a tunnel of that name exists");
            return reply;
        }
        auto protocol = std::make_shared<netext::JXVPNProtocolIKEv2>();
        auto text = [&](const char *key) { return settings->get(key) ? settings->get(key)->stringValue() : ""; };
        auto number = [&](const char *key, int64_t def) {
            return settings->get(key) ? settings->get(key)->intValue(def) : def;
        };
        auto flag = [&](const char *key) { return settings->get(key) && settings->get(key)->boolValue(); };
        protocol->serverAddress = text("ServerAddress");
        protocol->remoteIdentifier = text("RemoteIdentifier");
        protocol->username = text("Username");
        protocol->useExtendedAuthentication = flag("UseExtendedAuthentication");
        protocol->wakeForRekey = flag("WakeForRekey");
        protocol->disableRedirect = flag("DisableRedirect");
        protocol->deadPeerDetectionRate = static_cast<int32_t>(number("DeadPeerDetectionRate", 0));
        protocol->authenticationMethod = static_cast<int32_t>(number("AuthenticationMethod", 2));
        if (protocol->serverAddress.empty()) {
            reply.set("error", "no server address");
            return reply;
        }
        auto archived = protocol->archive();
        if (!archived) {
            reply.set("error", "the configuration cannot be archived");
            return reply;
        }
        auto tunnel = std::make_unique<Tunnel>();
        tunnel->name = name;
        tunnel->configuration = std::move(*archived);
        tunnel->prompts = flag("Prompt") && plugin_.prompt;
        installServices(*tunnel);
        Value label = name;
        if (!plugin_.init(&tunnel->record, &label, &tunnel->pluginData)) {
            reply.set("error", "the plug-in refused the tunnel");
            return reply;
        }
        tunnel->record.pluginData = tunnel->pluginData;
        log_.notice("Added tunnel %s to %s", name, protocol->serverAddress);
        std::lock_guard lock(mutex_);
        tunnels_[name] = std::move(tunnel);
        return reply;
    }

    // The host's tunnel agent: each host service of a tunnel is a message
    // to it, written down in the tunnel's record of messages.
    class Agent : public netext::VPNTunnelAgent {
      public:
        Agent(Host &host, Tunnel &tunnel) : host_(host), tunnel_(tunnel) {}

        void sendStatusWithDisconnectError(int status, int64_t code) override {
            Value entry = Value::dictionary();
            entry.set("status", status);
            if (code) entry.set("code", code);
            host_.log_.notice("Tunnel %s status %d%s", tunnel_.name, status,
                              code ? " error " + std::to_string(code) : std::string());
            bool withdraw = false;
            {
                std::lock_guard lock(host_.mutex_);
                note("sendStatus:withDisconnectError:");
                keep(tunnel_.statuses, std::move(entry));
                if (status == netext::kVPNTunnelStatusDisconnected) {
                    tunnel_.awaitingAnswer = false;
                    withdraw = tunnel_.promptShown && host_.prompter_ == &tunnel_;
                    tunnel_.promptShown = false;
                }
            }
            // Outside the lock: withdrawing waits for an answer being delivered.
            if (withdraw && host_.plugin_.cancelPrompts) host_.plugin_.cancelPrompts();
        }
        void sendClearConfiguration() override {
            std::lock_guard lock(host_.mutex_);
            note("sendClearConfiguration");
            ++tunnel_.clears;
        }
        bool sendSetConfigurationEntities(const Value &entities) override {
            std::lock_guard lock(host_.mutex_);
            note("sendSetConfigurationEntities:");
            keep(tunnel_.entities, entities);
            return true;
        }
        void sendEnvironmentEventComplete(int result) override {
            std::lock_guard lock(host_.mutex_);
            note("sendEnvironmentEventComplete:");
            keep(tunnel_.eventAnswers, result);
        }
        bool sendVirtualInterfaceRequestWithTypeMaxPendingPacketsCompletionHandler(
            int, uint64_t, netext::VirtualInterfaceHandler handler) override {
            {
                std::lock_guard lock(host_.mutex_);
                note("sendVirtualInterfaceRequestWithType:maxPendingPackets:completionHandler:");
            }
            const std::string name = "utun" + std::to_string(host_.nextInterface_++);
            // Handed over later, as an interface comes up.
            host_.interfaceQueue_->async(
                [handler, name] { handler(std::make_shared<netext::VirtualInterface>(name)); });
            return true;
        }
        Value copyConfigurationName() override { return Value(tunnel_.name); }
        bool builtInPlugin() override { return true; }

      private:
        // Under the host's mutex.
        void note(const char *message) { keep(tunnel_.messages, message); }
        Host &host_;
        Tunnel &tunnel_;
    };

    void installServices(Tunnel &tunnel) {
        Tunnel *t = &tunnel;
        auto agent = std::make_shared<Agent>(*this, tunnel);
        tunnel.record.agent = agent;
        auto &s = tunnel.record.services;
        s.setStatus = [agent](int status, const Error *error) {
            agent->sendStatusWithDisconnectError(status, error ? error->code() : 0);
        };
        s.log = [this, t](int level, const std::string &message) {
            if (level == netext::kVPNLogFailure) log_.error("%s: %s", t->name, message);
            else if (level == netext::kVPNLogDebug) log_.debug("%s: %s", t->name, message);
            else log_.info("%s: %s", t->name, message);
        };
        s.authenticate = [this, t](const Value &request) {
            {
                std::lock_guard lock(mutex_);
                keep(t->authRequests, request);
                if (!t->prompts) t->awaitingAnswer = true;
                else {
                    // The one prompt on screen is this tunnel's now.
                    t->promptShown = true;
                    prompter_ = t;
                }
            }
            return !t->prompts || plugin_.prompt(&t->record, &request);
        };
        tunnel.record.authenticateComplete = [this, t](int status, const Value &answer) {
            {
                std::lock_guard lock(mutex_);
                if (!t->promptShown) {
                    log_.notice("Tunnel %s: dropped the answer to a prompt of a connect that has ended", t->name);
                    return;
                }
                t->promptShown = false;
            }
            plugin_.authenticateComplete(&t->record, t->pluginData, status, &answer);
        };
        s.clearConfiguration = [agent] {
            agent->sendClearConfiguration();
            return true;
        };
        s.setConfigurationEntities = [agent](const Value &entities) {
            return agent->sendSetConfigurationEntities(entities);
        };
        s.environmentEventComplete = [agent](int result) { agent->sendEnvironmentEventComplete(result); };
        s.openVirtualInterface = [agent](int type, uint64_t maxPending, netext::VirtualInterfaceHandler handler) {
            return agent->sendVirtualInterfaceRequestWithTypeMaxPendingPacketsCompletionHandler(type, maxPending,
                                                                                                std::move(handler));
        };
    }

    Value gateway(Value reply, const Value *settings) {
        if (!settings || !settings->isDictionary()) {
            reply.set("error", "no settings");
            return reply;
        }
        netext::IKEGateway::Settings s = netext::IKEGateway::shared().settings();
        auto strings = [](const Value *list) {
            std::vector<std::string> out;
            if (list && list->asArray())
                for (const Value &v : *list->asArray())
                    if (v.asString()) out.push_back(*v.asString());
            return out;
        };
        auto outcomes = [](const Value *list) {
            std::deque<bool> out;
            if (list && list->asArray())
                for (const Value &v : *list->asArray()) out.push_back(v.boolValue(true));
            return out;
        };
        if (const Value *v = settings->get("acceptedEncryption")) s.acceptedEncryption = strings(v);
        if (const Value *v = settings->get("acceptedRemoteIdentifiers")) s.acceptedRemoteIdentifiers = strings(v);
        if (const Value *v = settings->get("autoConnect")) s.autoConnect = v->boolValue(true);
        if (const Value *v = settings->get("ikeAttributes"); v && v->isArray()) s.ikeAttributes = *v;
        if (const Value *v = settings->get("childConfiguration"); v && v->isDictionary()) s.childConfiguration = *v;
        if (const Value *v = settings->get("mobile")) s.mobile = v->boolValue();
        if (const Value *v = settings->get("deadPeerOutcomes")) s.deadPeerOutcomes = outcomes(v);
        if (const Value *v = settings->get("mobikeOutcomes")) s.mobikeOutcomes = outcomes(v);
        netext::IKEGateway::shared().setSettings(std::move(s));
        return reply;
    }

    Value dns(Value reply, const Value &message) {
        const Value *host = message.get("hostname");
        const Value *family = message.get("family");
        if (!host || !host->asString() || !family || (family->intValue() != 4 && family->intValue() != 6)) {
            reply.set("error", "a host name and family 4 or 6");
            return reply;
        }
        platform::dnssd::ScriptedAnswer answer;
        if (const Value *list = message.get("addresses"); list && list->asArray())
            for (const Value &v : *list->asArray())
                if (v.asString()) answer.addresses.push_back(*v.asString());
        if (const Value *error = message.get("error")) answer.error = static_cast<int32_t>(error->intValue());
        if (const Value *delay = message.get("delay")) {
            // The answer waits on a timer counted in nanoseconds: a longer delay would overflow it.
            constexpr int64_t kLongestDelay = std::chrono::nanoseconds::max().count() / 1'000'000;
            if (delay->intValue() > kLongestDelay) {
                reply.set("error", "a delay longer than a timer holds");
                return reply;
            }
            answer.delay = std::chrono::milliseconds(delay->intValue());
        }
        platform::dnssd::setScriptedAnswer(*host->asString(), static_cast<int>(family->intValue()), answer);
        return reply;
    }

    Plugin plugin_;
    const platform::log::Handle &log_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Tunnel>> tunnels_;
    // The tunnel whose prompt was posted last: a new prompt replaces the one
    // shown, so only that tunnel's is on screen. Guarded by mutex_.
    const Tunnel *prompter_ = nullptr;
    std::atomic<int> nextInterface_{0};
    std::shared_ptr<platform::dispatch::Queue> interfaceQueue_ =
        platform::dispatch::Queue::createSerial("com.ovrin.corvel-vpnd.interfaces");
};

bool loadPlugin(Plugin *plugin, Error *error) {
    const std::string folder = platform::paths::resolve(kPluginFolder);
    platform::bundle::addAllowedDirectory(folder);
    auto bundle = platform::bundle::Bundle::bundleWithPath(folder + "/" + kPluginBundle, error);
    if (!bundle || !bundle->loadAndReturnError(error)) return false;
    plugin->init = bundle->functionNamed<bool(netext::VPNTunnelRef, const Value *, void **)>("Plugin_VPNTunnelInit");
    plugin->connect =
        bundle->functionNamed<void(netext::VPNTunnelRef, void *, const Value *)>("Plugin_VPNTunnelConnect");
    plugin->disconnect = bundle->functionNamed<void(netext::VPNTunnelRef, void *)>("Plugin_VPNTunnelDisconnect");
    plugin->authenticateComplete = bundle->functionNamed<void(netext::VPNTunnelRef, void *, int, const Value *)>(
        "Plugin_VPNTunnelAuthenticateComplete");
    plugin->environmentEvent = bundle->functionNamed<void(netext::VPNTunnelRef, void *, int, const Value *)>(
        "Plugin_VPNTunnelEnvironmentEvent");
    plugin->dispose = bundle->functionNamed<void(netext::VPNTunnelRef, void *)>("Plugin_VPNTunnelDispose");
    plugin->prompt = bundle->functionNamed<bool(netext::VPNTunnelRef, const Value *)>("JXVPNTunnelAuthenticate");
    plugin->cancelPrompts = bundle->functionNamed<void()>("JXVPNTunnelCancelNotifications");
    if (!plugin->init || !plugin->connect || !plugin->disconnect || !plugin->authenticateComplete ||
        !plugin->environmentEvent || !plugin->dispose) {
        if (error) *error = Error::make("com.ovrin.corvel-vpnd", 1, "the plug-in lacks an entry point");
        return false;
    }
    return true;
}

// A control verb: one request to the running daemon.
int ask(Value message, bool print = false) {
    auto conn = platform::ipc::Connection::createForService(kControlService, nullptr);
    if (!conn) {
        std::fprintf(stderr, "corvel-vpnd: the service cannot be named\n");
        return 1;
    }
    conn->setEventHandler([](const Value &) {});
    conn->activate();
    Value reply = conn->sendWithReplySync(message, std::chrono::seconds(10));
    conn->cancel();
    if (platform::ipc::isErrorEvent(reply) || !reply.isDictionary()) {
        std::fprintf(stderr, "corvel-vpnd: no answer\n");
        return 1;
    }
    if (const Value *error = reply.get("error")) {
        std::fprintf(stderr, "corvel-vpnd: %s\n", error->stringValue().c_str());
        return 1;
    }
    if (print) std::printf("%s\n", reply.description().c_str());
    return 0;
}

Value request(const char *name, const std::string &tunnel = {}) {
    Value m = Value::dictionary();
    m.set("request", name);
    if (!tunnel.empty()) m.set("name", tunnel);
    return m;
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-vpnd");
    frame.addVerb("add", "<name> <server> [<remote id>] [<user>]", 2, 4, [](const auto &a) {
        Value protocol = Value::dictionary();
        protocol.set("ServerAddress", a[1]);
        if (a.size() > 2) protocol.set("RemoteIdentifier", a[2]);
        if (a.size() > 3) {
            protocol.set("Username", a[3]);
            protocol.set("UseExtendedAuthentication", true);
            protocol.set("Prompt", true);
        }
        Value m = request("add", a[0]);
        m.set("protocol", protocol);
        return ask(m);
    });
    for (const char *verb : {"connect", "disconnect", "dispose"})
        frame.addVerb(verb, "<name>", 1, 1, [verb](const auto &a) { return ask(request(verb, a[0])); });
    frame.addVerb("status", "<name>", 1, 1, [](const auto &a) { return ask(request("status", a[0]), true); });
    frame.addVerb("event", "<name> <1..9>", 2, 2, [](const auto &a) {
        // The plug-in's environment events are types 1 to 9; bad use shows the verb's usage.
        if (a[1].size() != 1 || a[1][0] < '1' || a[1][0] > '9') return 2;
        Value m = request("event", a[0]);
        m.set("type", a[1][0] - '0');
        return ask(m);
    });
    frame.addVerb("answer", "<name> <password>|cancel", 2, 2, [](const auto &a) {
        Value m = request("answer", a[0]);
        m.set("status", a[1] == "cancel" ? 1 : 0);
        Value answer = Value::dictionary();
        if (a[1] != "cancel") answer.set("Password", a[1]);
        m.set("answer", answer);
        return ask(m);
    });
    frame.addVerb("dns", "<host name> <4|6> <address>|error", 3, 3, [](const auto &a) {
        // Only the two families; bad use shows the verb's usage.
        if (a[1] != "4" && a[1] != "6") return 2;
        // An address the family does not read would be dropped from the answer unsaid.
        unsigned char address[sizeof(struct in6_addr)];
        if (a[2] != "error" && inet_pton(a[1] == "4" ? AF_INET : AF_INET6, a[2].c_str(), address) != 1) return 2;
        Value m = request("dns");
        m.set("hostname", a[0]);
        m.set("family", a[1] == "4" ? 4 : 6);
        if (a[2] == "error") {
            m.set("error", static_cast<int64_t>(platform::dnssd::kDNSServiceErr_NoSuchRecord));
        } else {
            Value list = Value::array();
            list.push(a[2]);
            m.set("addresses", list);
        }
        return ask(m);
    });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, Error *error) {
        Plugin plugin;
        if (!loadPlugin(&plugin, error)) return false;
        // The plug-in's interfaces and paths are the ones corvel-networkd
        // publishes, when it publishes any.
        const platform::log::Handle log = daemon.log();
        platform::dispatch::Queue::global()->async([log] {
            if (platform::urlload::followPublishedNetwork()) log.notice("Following the network corvel-networkd publishes");
            else log.notice("corvel-networkd not reached; the kernel's network until it is");
        });
        auto host = std::make_shared<Host>(plugin, daemon.log());
        daemon.atStop([host] { host->disposeAll(); });
        const bool serving = daemon.serveRequests(
            kControlService, platform::dispatch::Queue::createSerial("com.ovrin.corvel-vpnd.control"),
            [host](const std::shared_ptr<platform::ipc::Connection> &peer, const Value &message) {
                Value reply = host->handle(peer, message);
                if (!reply.isNull()) peer->send(reply);
            },
            error);
        if (serving) daemon.log().notice("Serving with %s", kPluginBundle);
        return serving;
    });
}
