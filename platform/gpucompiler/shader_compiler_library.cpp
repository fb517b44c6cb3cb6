// The shader-compiler library: its code-generation service and plug-ins.
// Loaded by path; it links nothing of the platform.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpucompiler/gpucompiler.h"

// The loaded plug-ins of one service. A plug-in's number is its index in the list, and entries are
// only ever appended, so a number stays good until the service is destroyed.
struct QDRCodeGenService {
    std::mutex mutex;
    struct Plugin {
        void *handle;
        std::string name;
    };
    std::vector<Plugin> plugins;
};

namespace {

std::string hex(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

[[noreturn]] void hang() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) QDRCodeGenService *QDRCodeGenServiceCreate() { return new QDRCodeGenService; }

__attribute__((visibility("default"))) void QDRCodeGenServiceDestroy(QDRCodeGenService *service) {
    if (!service) return;
    // Each entry holds one dlopen reference, given back here. No build may still be running on the
    // service.
    for (auto &p : service->plugins) dlclose(p.handle);
    delete service;
}

__attribute__((visibility("default"))) int32_t QDRCodeGenServiceSetPluginPath(QDRCodeGenService *service,
                                                                              const char *path, const void *targetData,
                                                                              size_t targetLength) {
    if (!service || !path) return -1;
    // RTLD_NOW makes a plug-in with unresolved functions fail here and not in the middle of a
    // build; RTLD_LOCAL keeps the plug-ins' identically named symbols apart.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return -1;
    auto name = reinterpret_cast<const char *(*)()>(dlsym(handle, platform::gpucompiler::kQDRPluginNameSymbol));
    if (!name || !name()) {
        dlclose(handle);
        return -1;
    }
    std::string label = name();
    // The target data becomes part of the name, so one library set up for two targets gets two
    // numbers, and the output shows which was used.
    if (targetData && targetLength) label += "+" + hex(platform::gpucompiler::fnv1a(targetData, targetLength));
    std::lock_guard lock(service->mutex);
    // dlopen returns the same handle for a library that is already loaded, so handle and label
    // together identify a repeat.
    for (size_t i = 0; i < service->plugins.size(); ++i)
        if (service->plugins[i].handle == handle && service->plugins[i].name == label) {
            dlclose(handle);  // loaded already: one reference is enough
            return static_cast<int32_t>(i);
        }
    service->plugins.push_back({handle, label});
    return static_cast<int32_t>(service->plugins.size() - 1);
}

__attribute__((visibility("default"))) void QDRCodeGenServiceBuildRequest(QDRCodeGenService *service, int32_t plugin,
                                                                          uint32_t requestType, const void *data,
                                                                          size_t length, void *context,
                                                                          QDRCodeGenReplyFunction reply) {
    if (!reply) return;
    std::string compiler = "builtin";
    // The built-in compiler needs no service, so a null service is accepted with -1.
    if (plugin != -1) {
        if (!service) return reply(context, 3, nullptr, 0, "no such compiler plugin");
        std::lock_guard lock(service->mutex);
        if (plugin < 0 || static_cast<size_t>(plugin) >= service->plugins.size())
            return reply(context, 3, nullptr, 0, "no such compiler plugin");
        // Copied under the lock, since another thread adding a plug-in may move the entries. The
        // lock ends with this block, so a request that hangs does not hold up the others.
        compiler = service->plugins[static_cast<size_t>(plugin)].name;
    }
    const std::string body(static_cast<const char *>(data ? data : ""), data ? length : 0);
    if (body == "hang") hang();
    // The message points into the local body and lasts only as long as the reply call.
    if (body.rfind("error:", 0) == 0) return reply(context, 1, nullptr, 0, body.c_str() + 6);
    const std::string out = compiler + ":" + std::to_string(requestType) + ":" +
                            hex(platform::gpucompiler::fnv1a(body.data(), body.size()));
    // The output is local too: the receiver must copy what it wants to keep before it returns.
    reply(context, 0, out.data(), out.size(), nullptr);
}

}  // extern "C"
