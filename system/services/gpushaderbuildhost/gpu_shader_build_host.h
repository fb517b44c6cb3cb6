#pragma once
// GpuShaderBuildHost: GPU programs compiled out of process with the GPU
// compiler core library. One compiler is made, from the first request's
// "compiler_options" and "architecture", and compiles every request's
// "state" and "bitcode". Every connection is served, all on one serial
// queue, under one hang watchdog (70 s; setting "WatchdogSeconds" of
// kGpuShaderBuildHostDomain may shorten it) that records the crash-report
// message "Compiler service plugin hung" and aborts.
// Reply: "error" (the build entry point's result, true or false) and
// "reply" (the compiler's output, perhaps empty).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/gpucompiler/gpucompiler.h"
#include "platform/ipc/connection.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kGpuShaderBuildHostServiceName = "com.ovrin.GpuShaderBuildHost";
inline constexpr const char *kGpuShaderBuildHostDomain = "com.ovrin.GpuShaderBuildHost";
inline constexpr std::chrono::seconds kGpuShaderBuildHostWatchdog{70};
inline constexpr const char *kGpuCompilerHangMessage = "Compiler service plugin hung";

class GpuShaderBuildHost : public std::enable_shared_from_this<GpuShaderBuildHost> {
  public:
    struct Options {
        std::string libraryPath;        // the platform's when empty
        std::function<void()> hung;     // on the global queue; by default the crash-report abort
    };
    static std::shared_ptr<GpuShaderBuildHost> create(Options options);
    ~GpuShaderBuildHost();

    const std::shared_ptr<platform::dispatch::Queue> &queue() const { return queue_; }
    // One message, on the queue; the reply (none for error events or when
    // the library is missing).
    std::optional<platform::Value> handleMessage(const platform::Value &message);
    void handlePeerMessage(const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &message);

  private:
    explicit GpuShaderBuildHost(Options options);
    void makeState(const platform::Value &message);

    Options options_;
    const std::shared_ptr<platform::dispatch::Queue> queue_;
    std::shared_ptr<platform::dispatch::TimerSource> watchdog_;
    std::chrono::nanoseconds watchdogTime_;
    // Made once, at the first message, on the queue.
    bool made_ = false;
    void *library_ = nullptr;
    GLCompilerCreateFunction create_ = nullptr;
    GLCompilerDeleteFunction delete_ = nullptr;
    GLCompilerBuildRequestFunction build_ = nullptr;
    GLCompilerReleaseReplyFunction release_ = nullptr;
    GLCompiler *compiler_ = nullptr;
    uint32_t architecture_ = 0;
};

}  // namespace sys
