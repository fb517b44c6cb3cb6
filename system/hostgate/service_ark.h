#pragma once
// The services table: the services a host may start, their rules
// (connection type, proxying, instance limits), and StartService, which
// gives the host a port and hands the connection it makes there to the
// service with its check-in information.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace sys {

struct connection_context;

struct service_ark {
    std::mutex lock;
    std::shared_ptr<const platform::Value::Dictionary> map;
    std::map<uint64_t, std::string> instanceNames;
    std::map<std::string, int64_t> instanceCounts;
    // Entries that came from mounted images: their programs' signatures are
    // checked again at every start.
    std::set<std::string> imageAgents;
};

inline constexpr const char *kServiceAgentsFolder = "/Library/Hostgate/ServiceAgents";
inline constexpr const char *kNewServiceAvailableNotification = "com.ovrin.mobile.new_service_available";

// The built-in table and the agents of every mounted image; never null.
std::shared_ptr<service_ark> service_ark_load();
// Adds the agents of the image mounted at a device path: only a verified
// image's, and only those whose programs' signatures validate. The number
// added.
int load_agents_for_mount(service_ark *ark, const std::string &mountPath);
// The storage service's notification of a mounted image (its user info).
void mounted_image_callback(service_ark *ark, const platform::Value &userInfo);
// Whether an entry's program ("ProgramArguments" first, else "Program") is
// a plain absolute device path whose signature validates.
bool service_agent_program_validates(const platform::Value &entry);
std::optional<platform::Value> service_ark_copy_entry(service_ark *ark, const std::string &name);
bool service_ark_add_entry(service_ark *ark, const std::string &name, const platform::Value &entry);
// 1 and a new instance when one more stays within the limit (0: none), else 0.
int service_ark_add_instance(service_ark *ark, const std::string &name, int64_t limit, uint64_t *instance);
void service_ark_remove_instance(service_ark *ark, uint64_t instance);
int64_t service_ark_instance_count(service_ark *ark, const std::string &name);

// What service starts depend on; tests replace parts of it.
struct service_start_environment {
    std::function<bool()> unlockedSinceBoot;
    // Delivers the host's connected socket (the caller keeps its copy).
    std::function<bool(const std::string &service, int socket, const platform::Value &info)> handOver;
    // Submits a one-shot launcher job (job_control.h); the launcher's status.
    std::function<int(const platform::Value &job, platform::Error *error)> submitJob;
    // The IPC service's fresh instance for an identifier (job_control.h):
    // the name to hand the host's connection to, or empty.
    std::function<std::optional<std::string>(const std::string &service, const platform::Value::Uuid &instance)>
        serviceInstance;
    // Gives up a one-shot job or instance the host never reached.
    std::function<void(const std::string &service)> withdrawService;
    // How long a started service waits for its host to connect.
    int acceptTimeoutMs = 60000;
};
void service_start_set_environment(service_start_environment env);

// Submits the launcher job of an entry without an IPC service: its label
// (then the service's name), or empty when it was not taken.
std::optional<std::string> register_jobwarden_job(const std::string &name, const platform::Value &entry);

void handle_start_service(connection_context *ctx, const platform::Value &message, const std::string *label);

}  // namespace sys
