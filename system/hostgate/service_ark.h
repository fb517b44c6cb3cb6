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
#include <string>

#include "platform/value/value.h"

namespace sys {

struct connection_context;

struct service_ark {
    std::mutex lock;
    std::shared_ptr<const platform::Value::Dictionary> map;
    std::map<uint64_t, std::string> instanceNames;
    std::map<std::string, int64_t> instanceCounts;
};

// The built-in table; never null.
std::shared_ptr<service_ark> service_ark_load();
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
    // How long a started service waits for its host to connect.
    int acceptTimeoutMs = 60000;
};
void service_start_set_environment(service_start_environment env);

void handle_start_service(connection_context *ctx, const platform::Value &message, const std::string *label);

}  // namespace sys
