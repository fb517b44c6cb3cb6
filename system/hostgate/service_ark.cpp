#include "system/hostgate/service_ark.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fts.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/codesign/code_identity.h"
#include "platform/devservices/devservices.h"
#include "platform/launch/job_control.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/volume/disk_images.h"
#include "platform/keystore/key_bag.h"
#include "platform/prefs/prefs.h"
#include "system/hostgate/data_ark.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/hostgated.h"
#include "system/hostgate/lockconn.h"
#include "system/hostgate/pair_records.h"
#include "system/hostgate/pairing_dates.h"
#include "system/hostgate/session.h"

namespace sys {

using platform::Value;
using platform::Bytes;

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
    if (!env.submitJob)
        env.submitJob = [](const Value &job, platform::Error *error) { return platform::launch::submitJob(job, error); };
    if (!env.withdrawService)
        env.withdrawService = [](const std::string &service) {
            platform::Error error;
            const int status = platform::launch::withdrawOneShotService(service, &error);
            if (status < 0) LOCKLOG("Could not withdraw %s: %s", service, error.description());
        };
    if (!env.serviceInstance)
        env.serviceInstance = [](const std::string &service, const Value::Uuid &instance) {
            platform::Error error;
            auto name = platform::launch::serviceInstance(service, instance, &error);
            if (!name) LOCKLOG("No instance of %s: %s", service, error.description());
            return name;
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
                         std::optional<uint64_t> instance, bool oneShot, service_start_environment env) {
    // A one-shot job or instance nobody reached would hold its service in
    // the launcher for ever.
    auto release = [&] {
        if (instance) service_ark_remove_instance(ark.get(), *instance);
        if (oneShot) env.withdrawService(service);
    };
    // The port listens on every address: only a connection from the address
    // of the host that asked is its host's; others are turned away.
    const Value *asking = info.get("HostIP");
    const std::optional<std::string> expected =
        asking && asking->isString() ? std::optional<std::string>(asking->stringValue()) : std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(env.acceptTimeoutMs);
    int host = -1;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        struct pollfd p {listener, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        host = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (host < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;
        }
        int family = AF_UNSPEC;
        const auto from = peerAddress(host, &family);
        if (!expected || from == expected) break;
        LOCKLOG("Refusing a connection to %s from %s", service, from ? *from : std::string("an unknown address"));
        ::close(host);
        host = -1;
    }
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
    oneShot = false;  // the launcher ends it with its run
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
    Value devices = platform::volume::copyStorageDevices();
    for (const Value &device : devices.asArray() ? *devices.asArray() : Value::Array{}) {
        const Value *type = device.get(platform::volume::kDeviceTypeKey);
        const Value *mount = device.get(platform::volume::kMountPathKey);
        if (type && type->stringValue() == platform::volume::kDeviceTypeDiskImage && mount && mount->isString())
            load_agents_for_mount(ark.get(), mount->stringValue());
    }
    return ark;
}

bool service_agent_program_validates(const Value &entry) {
    const Value *args = entry.get("ProgramArguments");
    const Value *program = args && args->asArray() && !args->asArray()->empty() ? &args->asArray()->front()
                                                                                : entry.get("Program");
    if (!program || !program->isString()) return false;
    const std::string path = program->stringValue();
    if (path.empty() || path.front() != '/') return false;
    for (const auto &part : std::filesystem::path(path))
        if (part == "..") return false;
    return platform::codesign::codeIdentityOfExecutable(platform::paths::resolve(path)).isValidlySigned();
}

int load_agents_for_mount(service_ark *ark, const std::string &mountPath) {
    LOCKLOG("Loading images for mount %s.", mountPath);
    const std::string devicePath = mountPath + kServiceAgentsFolder;
    if (devicePath.size() >= 1024) {
        LOCKLOG("Path too long: %s%s", mountPath, kServiceAgentsFolder);
        return 0;
    }
    // Agents run as the system's own services: only from an image whose
    // signature was verified, and only programs whose signatures validate.
    auto image = platform::volume::diskImageAtMountPath(mountPath);
    if (!image || !image->signatureVerified) {
        LOCKLOG("%s is not a verified disk image; its agents are not loaded", mountPath);
        return 0;
    }
    const std::string folder = platform::paths::resolve(devicePath);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) LOCKLOG("Failed to stat %s: %d (%s)", folder, errno, std::strerror(errno));
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        LOCKLOG("%s is not a directory, ignoring", folder);
        return 0;
    }
    char *roots[] = {const_cast<char *>(folder.c_str()), nullptr};
    FTS *walk = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    if (!walk) {
        LOCKLOG("fts_open failed: %d (%s)", errno, std::strerror(errno));
        return 0;
    }
    int added = 0;
    while (FTSENT *e = ::fts_read(walk)) {
        if (e->fts_info != FTS_F) continue;
        const std::string path = e->fts_path;
        if (path.size() < 6 || path.compare(path.size() - 6, 6, ".plist") != 0) continue;
        auto plist = platform::plist::readFile(path);
        if (!plist || !plist->isDictionary()) {
            LOCKLOG("Failed to load %s.", path);
            continue;
        }
        const Value *label = plist->get("Label");
        if (!label || !label->isString() || label->stringValue().empty()) {
            LOCKLOG("%s did not contain a label.", path);
            continue;
        }
        const std::string onImage = devicePath + path.substr(folder.size());
        auto fixed = platform::volume::copyFixedPlistForImage(onImage, *plist);
        if (!fixed) {
            LOCKLOG("Failed to copy/fix %s.", path);
            continue;
        }
        if (!service_agent_program_validates(*fixed)) {
            LOCKLOG("%s: the program of %s is not validly signed, ignoring", path, label->stringValue());
            continue;
        }
        if (!service_ark_add_entry(ark, label->stringValue(), *fixed)) continue;
        {
            std::lock_guard lock(ark->lock);
            ark->imageAgents.insert(label->stringValue());
        }
        ++added;
    }
    ::fts_close(walk);
    return added;
}

void mounted_image_callback(service_ark *ark, const Value &userInfo) {
    if (!userInfo.isDictionary()) {
        LOCKLOG("No user info in notification.");
        return;
    }
    const Value *mount = userInfo.get(platform::volume::kDiskImageMountPathKey);
    if (!mount || !mount->isString()) {
        LOCKLOG("Missing mount path in notification.");
        return;
    }
    load_agents_for_mount(ark, mount->stringValue());
    hostgate_post_notification(kNewServiceAvailableNotification);
}

std::optional<std::string> register_jobwarden_job(const std::string &name, const Value &entry) {
    if (name.empty()) {
        LOCKLOG("bad service string");
        return std::nullopt;
    }
    if (!entry.isDictionary()) {
        LOCKLOG("bad service info");
        return std::nullopt;
    }
    const Value *args = entry.get("ProgramArguments");
    if (!args || !args->asArray() || args->asArray()->empty()) {
        LOCKLOG("No ProgramArguments for %s", name);
        return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const std::string label = platform::format(
        "hostgate.%llu.%s",
        static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()), name);
    Value job = Value::dictionary();
    job.set("Label", Value(label));
    job.set("MachServices", Value(Value::Dictionary{{label, Value(true)}}));
    job.set("EnvironmentVariables", Value(Value::Dictionary{{"HOSTGATE_MACH_SERVICE", Value(label)}}));
    job.set("POSIXSpawnType", Value("Interactive"));
    job.set("RunAtLoad", Value(false));
    job.set("KeepAlive", Value(false));
    job.set("LaunchOnlyOnce", Value(true));
    job.set("ProgramArguments", *args);
    if (const Value *user = entry.get("UserName"); user && user->isString()) job.set("UserName", *user);
    platform::Error error;
    const int status = environment().submitJob(job, &error);
    if (status != 0) {
        LOCKLOG("SMJobSubmit failed for %s: %s", name,
                status < 0 ? error.description() : std::string(std::strerror(status)));
        return std::nullopt;
    }
    return label;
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
    std::optional<Bytes> escrowSecret;
    Bytes escrowBag;
    if (needsSession) {
        if (ctx->sessionID.empty()) {
            LOCKLOG("The connection is not within a session. We cannot start services");
            return fail("SessionInactive");
        }
        if (!ctx->pairRecord) {
            LOCKLOG("Weird. Missing the pair record.");
            return fail("MissingPairRecord");
        }
        const Value *host = ctx->pairRecord->get("HostID");
        if (const Value *bag = message.get("EscrowBag"); bag && bag->isData() && host && host->isString()) {
            bool lockedOut = false;
            escrowSecret = copy_escrow_key(*host->asString(), &lockedOut);
            if (!escrowSecret && lockedOut) {
                LOCKLOG("Escrow unlock unavailable because user has not unlocked device since boot.");
                return fail("EscrowLocked");
            }
            if (!escrowSecret) {
                LOCKLOG("No secret for %s", *host->asString());
                return fail("PasswordProtected");
            }
            escrowBag = *bag->asData();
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
    if (escrowSecret) {
        info.set("EscrowSecret", Value(*escrowSecret));
        info.set("EscrowBag", Value(escrowBag));
        std::string unlockError;
        if (!unlock_with_escrow(nullptr, *escrowSecret, escrowBag, &unlockError)) return fail(unlockError.c_str());
    }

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
    bool imageAgent;
    {
        std::lock_guard lock(ark->lock);
        imageAgent = ark->imageAgents.count(service) > 0;
    }
    // The image's file may have changed since it was loaded.
    if (imageAgent && !service_agent_program_validates(*entry)) {
        LOCKLOG("The program of %s is no longer validly signed", service);
        return releaseAndFail("InvalidService");
    }
    std::string nbxName;
    bool oneShot = false;
    if (const Value *nbx = entry->get("NBXServiceName"); nbx && nbx->isString()) {
        nbxName = nbx->stringValue();
    } else if (auto label = register_jobwarden_job(service, *entry)) {
        nbxName = *label;
        oneShot = true;
    } else {
        LOCKLOG("Could not register service agent with jobwarden");
        return releaseAndFail("InvalidService");
    }
    if (flag(*entry, "MultipleInstances")) {
        auto fresh = env.serviceInstance(nbxName, Value::Uuid::random());
        if (!fresh) {
            LOCKLOG("Could not spawn NBX service agent for %s", service);
            // The job submitted for it would hold its service for ever.
            if (oneShot) env.withdrawService(nbxName);
            return releaseAndFail("InvalidService");
        }
        nbxName = *fresh;
        oneShot = true;
    }
    int port = 0;
    int listener = create_inet_sock(&port, family == AF_INET6 ? AF_INET6 : AF_INET);
    if (listener < 0) {
        LOCKLOG("Could not create a socket for the host to connect to");
        if (oneShot) env.withdrawService(nbxName);
        return releaseAndFail("CheckinSetupFailed");
    }
    std::thread(serveStartedService, ark, nbxName, listener, info, instance, oneShot, env).detach();
    reply.set("Port", Value(static_cast<int64_t>(port)));
    if (withTLS) reply.set("EnableServiceSSL", Value(true));
    send_response(&ctx->conn, std::move(reply));
}

}  // namespace sys
