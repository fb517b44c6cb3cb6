#pragma once
// ShaderBuildHost: GPU programs compiled out of process with the platform's
// shader-compiler library, loaded at the first message. Every connection is
// served, all on one serial queue, so requests compile one at a time under
// one hang watchdog (700 s; setting "WatchdogSeconds" of kShaderBuildHostDomain
// may shorten it) that ends the process with a reason naming the client.
//
// Request: "pluginPath"? (a device path), "targetData"?, "requestType",
// "threadPriority" (0: compile on the queue; else on a thread of its own at
// that fixed priority, clamped to kMinCompileThreadPriority …
// kMaxCompileThreadPriority, joined before the next request), "data",
// "client_name"?. Reply: "error" (0 success), "reply" (data) on success,
// "errorMessage" when the compiler gave one.
//
// A client's plug-in path loads code into this process, so only a plug-in
// that lies (once links are followed) in the compiler plug-ins folder and
// carries a valid signature is handed to the library; any other answers
// error 2, as one the library cannot load.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/gpucompiler/gpucompiler.h"
#include "platform/ipc/connection.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kShaderBuildHostServiceName = "com.ovrin.ShaderBuildHost";
inline constexpr const char *kShaderBuildHostDomain = "com.ovrin.ShaderBuildHost";
inline constexpr const char *kWatchdogSecondsKey = "WatchdogSeconds";
inline constexpr std::chrono::seconds kShaderBuildHostWatchdog{700};
inline constexpr uint32_t kMinCompileThreadPriority = 1;
inline constexpr uint32_t kMaxCompileThreadPriority = 47;
inline constexpr uint32_t kHangReasonNamespace = 21;
inline constexpr uint64_t kHangReasonCode = 2;
inline constexpr int32_t kCouldNotLoadPluginError = 2;

// The library's handle and entry points; all empty when it cannot be loaded.
struct CompilerPluginInterface {
    void *library = nullptr;
    QDRCodeGenServiceCreateFunction create = nullptr;
    QDRCodeGenServiceDestroyFunction destroy = nullptr;
    QDRCodeGenServiceBuildRequestFunction buildRequest = nullptr;
    QDRCodeGenServiceSetPluginPathFunction setPluginPath = nullptr;

    // Lazy binding, local symbols.
    static CompilerPluginInterface load(const std::string &path);
};

// The watchdog's wait: the setting, never longer than the default.
std::chrono::nanoseconds watchdogTime(const char *domain, std::chrono::nanoseconds defaultTime);

class ShaderBuildHost : public std::enable_shared_from_this<ShaderBuildHost> {
  public:
    struct Options {
        // The library to load at the first message; the platform's when empty.
        std::string libraryPath;
        // Called on the global queue when a compile hangs; by default logs
        // the fault and ends the process with the hang reason.
        std::function<void(const std::string &client)> hung;
        // Whether plug-ins must be signed (tests of the library alone turn it off).
        bool requireSignedPlugins = true;
    };
    static std::shared_ptr<ShaderBuildHost> create(Options options);
    ~ShaderBuildHost();

    // The queue every connection targets.
    const std::shared_ptr<platform::dispatch::Queue> &queue() const { return queue_; }
    // One message, on the queue: the reply goes to send (perhaps before
    // this returns). Error events are ignored.
    void handleMessage(const platform::Value &message, const std::function<void(platform::Value)> &send);
    void handlePeerMessage(const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &message);

    // The plug-in's canonical path on this machine when it may be loaded;
    // empty (with the reason logged) otherwise.
    std::string admittedPluginPath(const std::string &pluginPath) const;

  private:
    explicit ShaderBuildHost(Options options);
    void makeContext();
    void armWatchdog(const std::string &client);
    void disarmWatchdog();

    Options options_;
    const std::shared_ptr<platform::dispatch::Queue> queue_;
    std::shared_ptr<platform::dispatch::TimerSource> watchdog_;
    std::chrono::nanoseconds watchdogTime_;
    mutable std::mutex clientMutex_;
    std::string client_;  // the request being served
    // QDRConnectionCtx: made at the first message, on the queue.
    bool contextMade_ = false;
    CompilerPluginInterface interface_;
    QDRCodeGenService *service_ = nullptr;
};

}  // namespace sys
