/*
 * Loads the GPU compiler library on the first usable message and turns later messages into build
 * calls on the one compiler made then. handlePeerMessage passes a message to handleMessage, which
 * calls makeState, runs the build under the watchdog and returns a dictionary that
 * handlePeerMessage copies into the peer's reply. The made_ flag, the entry points and the
 * compiler are shared without a lock, so messages must be handled one at a time on queue().
 */
#include "system/services/gpushaderbuildhost/gpu_shader_build_host.h"

#include <dlfcn.h>

#include <cstdio>

#include "platform/base/process_state.h"
#include "platform/ipc/error_event.h"
#include "system/services/shaderbuildhost/shader_build_host.h"

namespace sys {

namespace {

using platform::Value;

const Value::Bytes &bytesOf(const Value &message, const char *key) {
    static const Value::Bytes empty;
    const Value *v = message.get(key);
    return v && v->isData() ? *v->asData() : empty;
}

}  // namespace

std::shared_ptr<GpuShaderBuildHost> GpuShaderBuildHost::create(Options options) {
    auto self = std::shared_ptr<GpuShaderBuildHost>(new GpuShaderBuildHost(std::move(options)));
    // The host owns the timer, so a strong pointer in the timer's handler would form a cycle and
    // the host would never be destroyed. It is also why the timer is made here and not in the
    // constructor, where no shared_ptr owns the host yet.
    std::weak_ptr<GpuShaderBuildHost> weak = self;
    self->watchdog_ = platform::dispatch::TimerSource::create(platform::dispatch::Queue::global(), [weak] {
        auto host = weak.lock();
        if (!host) return;
        host->watchdog_->cancel();
        host->options_.hung();
    });
    return self;
}

GpuShaderBuildHost::GpuShaderBuildHost(Options options)
    : options_(std::move(options)),
      queue_(platform::dispatch::Queue::createSerial("com.ovrin.GpuShaderBuildHost.requests")),
      watchdogTime_(watchdogTime(kGpuShaderBuildHostDomain, kGpuShaderBuildHostWatchdog)) {
    if (options_.libraryPath.empty()) options_.libraryPath = platform::gpucompiler::gpuCompilerLibraryPath();
    if (!options_.hung) options_.hung = [] { platform::process::crashWithReportMessage(kGpuCompilerHangMessage); };
}

GpuShaderBuildHost::~GpuShaderBuildHost() {
    if (watchdog_) watchdog_->cancel();
    if (compiler_ && delete_) delete_(compiler_);
}

void GpuShaderBuildHost::makeState(const Value &message) {
    if (made_) return;
    // Set before loading, so a failed dlopen is not tried again: later messages find build_ null
    // and get no answer.
    made_ = true;
    library_ = ::dlopen(options_.libraryPath.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!library_) {
        std::fprintf(stderr, "VRX: ERROR: %s\n", ::dlerror());
        return;
    }
    create_ = reinterpret_cast<GLCompilerCreateFunction>(::dlsym(library_, "GLCompilerCreate"));
    delete_ = reinterpret_cast<GLCompilerDeleteFunction>(::dlsym(library_, "GLCompilerDelete"));
    build_ = reinterpret_cast<GLCompilerBuildRequestFunction>(::dlsym(library_, "GLCompilerBuildRequest"));
    release_ = reinterpret_cast<GLCompilerReleaseReplyFunction>(::dlsym(library_, "GLCompilerReleaseReply"));
    const Value::Bytes &options = bytesOf(message, "compiler_options");
    // A signed value is widened and then cut to its low 32 bits, so -1 becomes 0xFFFFFFFF; a
    // missing or non-integer value gives 0.
    const Value *architecture = message.get("architecture");
    architecture_ = static_cast<uint32_t>(architecture && architecture->isUInt() ? architecture->uintValue()
                                          : architecture && architecture->isInt()  ? static_cast<uint64_t>(architecture->intValue())
                                                                                   : 0);
    if (create_) compiler_ = create_(options.data(), options.size(), architecture_);
}

std::optional<Value> GpuShaderBuildHost::handleMessage(const Value &message) {
    if (platform::ipc::isErrorEvent(message) || !message.isDictionary()) return std::nullopt;
    makeState(message);
    if (!build_ || !compiler_) return std::nullopt;
    const Value::Bytes &state = bytesOf(message, "state");
    const Value::Bytes &bitcode = bytesOf(message, "bitcode");
    // Armed after makeState, so the time limit covers the build call alone, and suspended as soon
    // as the call returns so that an idle host does not trip it.
    watchdog_->schedule(watchdogTime_);
    watchdog_->resume();
    const void *out = nullptr;
    size_t length = 0;
    const bool ok = build_(compiler_, state.data(), state.size(), bitcode.data(), bitcode.size(), architecture_, &out,
                           &length);
    watchdog_->suspend();
    const auto *bytes = static_cast<const uint8_t *>(out);
    Value reply = Value::dictionary();
    reply.set("error", Value(ok));
    // The output is copied before release_ runs, so the reply does not depend on the compiler's
    // buffer. A null output pointer gives an empty range whatever length says.
    reply.set("reply", Value(Value::Bytes(bytes, bytes + (bytes ? length : 0))));
    if (release_) release_(compiler_);
    return reply;
}

void GpuShaderBuildHost::handlePeerMessage(const std::shared_ptr<platform::ipc::Connection> &peer,
                                           const Value &message) {
    auto answer = handleMessage(message);
    if (!answer) return;
    Value reply = platform::ipc::createReply(message);
    // A null reply means there is nothing to send back; by then the build has already run.
    if (reply.isNull()) return;
    for (const auto &[k, v] : *answer->asDictionary()) reply.set(k, v);
    peer->send(reply);
}

}  // namespace sys
