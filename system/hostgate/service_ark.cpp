#include "system/hostgate/service_ark.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/devservices/devservices.h"
#include "platform/keystore/key_bag.h"
#include "platform/prefs/prefs.h"
#include "system/hostgate/data_ark.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/hostgated.h"
#include "system/hostgate/lockconn.h"
#include "system/hostgate/session.h"

namespace sys {

using platform::Value;

namespace {

std::atomic<uint64_t> gNextInstance{0};
std::mutex gEnvLock;
service_start_environment gEnv;

service_start_environment environment() {
    std::lock_guard lock(gEnvLock);
    service_start_environment env = gEnv;
    if (!env.unlockedSinceBoot) env.unlockedSinceBoot = [] { return platform::keystore::deviceHasBeenUnlockedSinceBoot(); };
    if (!env.handOver)
        env.handOver = [](const std::string &service, int socket, const Value &info) {
            platform::Error error;
            if (platform::devservices::handOver(service, socket, info, &error)) return true;
            LOCKLOG("Could not spawn the %s service agent:%s ", service, error.description());
            return false;
        };
    return env;
}

struct BuiltIn {
    const char *name, *label, *nbxName, *userName;
    bool proxy;
};

// Null label or service name: the same as the name.
constexpr BuiltIn kBuiltIn[] = {
    {"com.ovrin.os_trace_relay", "com.ovrin.syslog_relay", "com.ovrin.os_trace_relay", "mobile", true},
    {"com.ovrin.pairedrelayd", nullptr, nullptr, "mobile", true},
    {"com.ovrin.packagepiped", nullptr, nullptr, "mobile", true},
    {"com.ovrin.dirport", "com.ovrin.dirport", "com.ovrin.dirportd", "mobile", false},
    {"com.ovrin.provagent", nullptr, nullptr, nullptr, false},
    {"com.ovrin.mobile.file_relay", nullptr, nullptr, nullptr, false},
    {"com.ovrin.mobile.house_arrest", nullptr, nullptr, "mobile", false},
    {"com.ovrin.mobile.installation_proxy", nullptr, nullptr, "mobile", true},
    {"com.ovrin.mobile.insecure_notification_proxy", nullptr, nullptr, "mobile", true},
    {"com.ovrin.mobile.mobile_image_mounter", "com.ovrin.mobile.storage_mounter_proxy",
     "com.ovrin.mobile.storage_mounter_proxy", nullptr, true},
    {"com.ovrin.mobile.notification_proxy", nullptr, nullptr, "mobile", true},
    {"com.ovrin.syslog_relay", nullptr, nullptr, "mobile", true},
    {"com.ovrin.crashreportmover", nullptr, "com.ovrin.crash_mover", nullptr, true},
    {"com.ovrin.crashreportcopymobile", nullptr, nullptr, "mobile", true},
    {"com.ovrin.mobile.diagnostics_relay", nullptr, "", nullptr, false},
    {"com.ovrin.synclane", nullptr, nullptr, "mobile", false},
    {"com.ovrin.synclane2", nullptr, nullptr, "mobile", false},
    {"com.ovrin.gatedeckservice", nullptr, nullptr, "mobile", false},
    {"com.ovrin.gatedeckservice_v2", nullptr, nullptr, "mobile", false},
    {"com.ovrin.mobile.assertion_agent", nullptr, nullptr, "mobile", false},
};

Value builtInMap() {
    Value map = Value::dictionary();
    for (const BuiltIn &b : kBuiltIn) {
        Value e = Value::dictionary();
        e.set("Label", Value(b.label ? b.label : b.name));
        if (!b.nbxName)
            e.set("NBXServiceName", Value(b.name));
        else if (*b.nbxName)
            e.set("NBXServiceName", Value(b.nbxName));
        else
            e.set("ProgramArguments", Value(Value::Array{Value("/usr/libexec/mobile_diagnostics_relay")}));
        if (b.userName) e.set("UserName", Value(b.userName));
        e.set("AllowByProxy", Value(b.proxy));
        if (std::strcmp(b.name, "com.ovrin.mobile.house_arrest") == 0) {
            e.set("MultipleInstances", Value(true));
            e.set("InstanceLimit", Value(int64_t{5}));
        }
        map.set(b.name, e);
    }
    return map;
}

bool flag(const Value &entry, const char *key) {
    const Value *v = entry.get(key);
    return v && v->isBool() && v->boolValue();
}

Value debugValue(const char *key) { return platform::prefs::copyValue(kHostgatePrefsDomain, key); }

std::optional<std::string> peerAddress(int socket, int *family) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    *family = AF_UNSPEC;
    if (::getpeername(socket, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    *family = ss.ss_family;
    if (ss.ss_family == AF_INET &&
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr, text, sizeof text))
        return std::string(text);
    if (ss.ss_family == AF_INET6 &&
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr, text, sizeof text))
        return std::string(text);
    return std::nullopt;
}

// Waits for the host on the service's port, hands the connection over and,
// for a limited service, keeps the instance until that connection ends.
void serveStartedService(std::shared_ptr<service_ark> ark, std::string service, int listener, Value info,
                         std::optional<uint64_t> instance, service_start_environment env) {
    auto release = [&] {
        if (instance) service_ark_remove_instance(ark.get(), *instance);
    };
    struct pollfd p {listener, POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, env.acceptTimeoutMs);
    while (rc < 0 && errno == EINTR);
    int host = rc > 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    if (host < 0) {
        LOCKLOG("The host never connected to %s", service);
        return release();
    }
    if (!env.handOver(service, host, info)) {
        LOCKLOG("Could not spawn NBX service agent for %s", service);
        ::close(host);
        return release();
    }
    LOCKLOG_VERBOSE("service %s started", service);
    if (instance) {
        struct pollfd w {host, POLLRDHUP, 0};
        while (::poll(&w, 1, -1) < 0 && errno == EINTR) {
        }
    }
    ::close(host);
    release();
}

}  // namespace

void service_start_set_environment(service_start_environment env) {
    std::lock_guard lock(gEnvLock);
    gEnv = std::move(env);
}

std::shared_ptr<service_ark> service_ark_load() {
    auto ark = std::make_shared<service_ark>();
    Value map = builtInMap();
    ark->map = std::make_shared<const Value::Dictionary>(*map.asDictionary());
    return ark;
}

std::optional<Value> service_ark_copy_entry(service_ark *ark, const std::string &name) {
    std::lock_guard lock(ark->lock);
    auto it = ark->map->find(name);
    if (it == ark->map->end()) return std::nullopt;
    return it->second;
}

bool service_ark_add_entry(service_ark *ark, const std::string &name, const Value &entry) {
    std::lock_guard lock(ark->lock);
    if (ark->map->count(name)) {
        LOCKLOG("Overwriting service: %s not allowed", name);
        return false;
    }
    auto copy = std::make_shared<Value::Dictionary>(*ark->map);
    copy->emplace(name, entry);
    ark->map = std::move(copy);
    return true;
}

int service_ark_add_instance(service_ark *ark, const std::string &name, int64_t limit, uint64_t *instance) {
    std::lock_guard lock(ark->lock);
    int64_t &count = ark->instanceCounts[name];
    if (limit > 0 && count + 1 > limit) {
        if (count == 0) ark->instanceCounts.erase(name);
        return 0;
    }
    ++count;
    *instance = gNextInstance++;
    ark->instanceNames[*instance] = name;
    return 1;
}

void service_ark_remove_instance(service_ark *ark, uint64_t instance) {
    std::lock_guard lock(ark->lock);
    auto it = ark->instanceNames.find(instance);
    if (it == ark->instanceNames.end()) return;
    auto c = ark->instanceCounts.find(it->second);
    if (c != ark->instanceCounts.end() && --c->second <= 0) ark->instanceCounts.erase(c);
    ark->instanceNames.erase(it);
}

int64_t service_ark_instance_count(service_ark *ark, const std::string &name) {
    std::lock_guard lock(ark->lock);
    auto it = ark->instanceCounts.find(name);
    return it == ark->instanceCounts.end() ? 0 : it->second;
}

void handle_start_service(connection_context *ctx, const Value &message, const std::string *label) {
    Value reply = create_response("StartService");
    auto fail = [&](const char *error) {
        set_response_error(true, "handle_start_service", reply, error);
        send_response(&ctx->conn, std::move(reply));
    };
    if (!message.isDictionary()) {
        LOCKLOG("The message is not a dictionary");
        return fail("MissingValue");
    }
    const Value *serviceV = message.get("Service");
    if (!serviceV || !serviceV->isString()) {
        LOCKLOG("%s did not specify a service to launch", label ? *label : std::string("Unknown client"));
        return fail("MissingService");
    }
    const std::string service = *serviceV->asString();
    bool usbOrProxy = ctx->type == CONN_TYPE_USB || ctx->type == CONN_TYPE_PROXY;
    bool needsSession = !(usbOrProxy && (service == "com.ovrin.mobile.insecure_notification_proxy" ||
                                         service == "com.ovrin.gatedeckservice_v2"));
    service_start_environment env = environment();
    if (!env.unlockedSinceBoot()) {
        LOCKLOG("not unlocked since boot");
        return fail("PasswordProtected");
    }
    reply.set("Service", Value(service));
    LOCKLOG_VERBOSE("%s attempting to spawn %s service", label ? *label : std::string("BOGUS"), service);
    bool withTLS = false;
    Value info = Value::dictionary();
    if (needsSession) {
        if (ctx->sessionID.empty()) {
            LOCKLOG("The connection is not within a session. We cannot start services");
            return fail("SessionInactive");
        }
        if (!ctx->pairRecord) {
            LOCKLOG("Weird. Missing the pair record.");
            return fail("MissingPairRecord");
        }
        if (!debugValue("ForceServiceSSL").isNull() || ctx->type == CONN_TYPE_WIFI) {
            std::string k = "DevicePrivateKey";
            auto key = data_ark_copy(&ctx->conn, ctx->valueStore, nullptr, &k);
            if (!key) {
                LOCKLOG("missing private key");
                return fail("MissingKey");
            }
            const Value *cert = ctx->pairRecord->get("DeviceCertificate");
            if (!cert) {
                LOCKLOG("Missing cert");
                return fail("MissingValue");
            }
            const Value *root = ctx->pairRecord->get("RootCertificate");
            if (!root) {
                LOCKLOG("Missing root cert");
                return fail("MissingValue");
            }
            info.set("DevicePrivateKey", *key);
            info.set("DeviceCertificate", *cert);
            info.set("HostRootCertificate", *root);
            withTLS = true;
        }
    }
    const Value *hostID = ctx->pairRecord ? ctx->pairRecord->get("HostID") : nullptr;
    info.set("HostID", hostID && hostID->isString() ? *hostID : Value("NULL"));
    int family = AF_UNSPEC;
    if (auto ip = peerAddress(lockconn_get_socket(&ctx->conn), &family)) info.set("HostIP", Value(*ip));
    if (label) {
        info.set("HostSideClientName", Value(*label));
        info.set(platform::devservices::kHostgateCheckinClientNameKey, Value(*label));
    }
    info.set("UseHostTracker", Value(ctx->type == CONN_TYPE_WIFI || !debugValue("ForceHeartbeat").isNull()));

    auto *shared = static_cast<std::shared_ptr<service_ark> *>(ctx->serviceTable);
    if (!shared || !*shared) {
        LOCKLOG("There is no service ark associated with this connection");
        return fail("InvalidService");
    }
    std::shared_ptr<service_ark> ark = *shared;
    auto entry = service_ark_copy_entry(ark.get(), service);
    if (!entry) {
        LOCKLOG("Could not look up service in the map");
        return fail("InvalidService");
    }
    if (flag(*entry, "USBOnlyService")) {
        if (ctx->type != CONN_TYPE_USB) {
            LOCKLOG("Service %s is only allowed to run over USB", service);
            return fail("ServiceProhibited");
        }
    } else if (ctx->type == CONN_TYPE_PROXY) {
        if (!flag(*entry, "AllowByProxy")) {
            LOCKLOG("Service %s must be proxyable", service);
            return fail("ServiceProhibited");
        }
    } else if (ctx->type != CONN_TYPE_USB) {
        LOCKLOG("Neither Proxied nor USB - prohibited");
        return fail("ServiceProhibited");
    }
    std::optional<uint64_t> instance;
    if (const Value *limitV = entry->get("InstanceLimit")) {
        if (!limitV->asInt()) {
            LOCKLOG("Invalid instance limit specified for %s", service);
            return fail("ServiceLimit");
        }
        uint64_t id = 0;
        if (!service_ark_add_instance(ark.get(), service, *limitV->asInt(), &id)) {
            LOCKLOG("Too many instances of service %s already running", service);
            return fail("ServiceLimit");
        }
        instance = id;
    }
    auto releaseAndFail = [&](const char *error) {
        if (instance) service_ark_remove_instance(ark.get(), *instance);
        fail(error);
    };
    const Value *nbx = entry->get("NBXServiceName");
    if (!nbx || !nbx->isString()) {
        // Programs started as one-shot launcher jobs are not served here.
        LOCKLOG("Could not register service agent with jobwarden");
        return releaseAndFail("InvalidService");
    }
    int port = 0;
    int listener = create_inet_sock(&port, family == AF_INET6 ? AF_INET6 : AF_INET);
    if (listener < 0) {
        LOCKLOG("Could not create a socket for the host to connect to");
        return releaseAndFail("CheckinSetupFailed");
    }
    std::thread(serveStartedService, ark, *nbx->asString(), listener, info, instance, env).detach();
    reply.set("Port", Value(static_cast<int64_t>(port)));
    if (withTLS) reply.set("EnableServiceSSL", Value(true));
    send_response(&ctx->conn, std::move(reply));
}

}  // namespace sys
