/*
 * Turns each request message into a call on a compiler library opened with dlopen, and turns the
 * library's callback into a reply. A host is created with its watchdog timer parked far ahead.
 * Handling a message makes the compiler context on first use, admits a plug-in if one is named,
 * arms the timer, builds and parks the timer again. The context and the library's entry points
 * have no lock, so messages must be handled on the host's own serial queue. The client's name does
 * have one, because the timer's handler reads it from the global queue.
 */
#include "system/services/shaderbuildhost/shader_build_host.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <thread>

#include "platform/base/format.h"
#include "platform/codesign/code_signature.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/exit_reason.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"

namespace sys {

namespace {

using platform::Value;

// Allocated once and not freed, so logging still works while other statics are being destroyed at
// exit.
const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.ShaderBuildHost", "service");
    return *h;
}

// Reads an integer of either signedness: a signed 5 gives 5, while -1, a string or a missing key
// gives nullopt, which handleMessage turns into 0.
std::optional<uint64_t> unsignedOf(const Value &message, const char *key) {
    const Value *v = message.get(key);
    if (!v) return std::nullopt;
    if (v->isUInt()) return v->uintValue();
    if (v->isInt() && v->intValue() >= 0) return static_cast<uint64_t>(v->intValue());
    return std::nullopt;
}

// "Forever": far enough that no compile waits for it.
constexpr std::chrono::hours kForever{24 * 365 * 100};

// Where reply_closure's answer goes while the build runs.
struct ReplyContext {
    // The struct sits on handleMessage's stack and reaches replyClosure as a bare pointer, so it
    // is valid only until handleMessage returns.
    std::function<void(Value)> send;
    bool sent = false;
};

void replyClosure(void *context, int32_t error, const void *data, size_t length, const char *message) {
    auto *r = static_cast<ReplyContext *>(context);
    if (r->sent) return;  // one answer per request
    r->sent = true;
    Value reply = Value::dictionary();
    // Widening through int64_t extends the sign: 2 stays 2, and -1 is sent as 0xffffffffffffffff.
    reply.set("error", Value(static_cast<uint64_t>(static_cast<int64_t>(error))));
    if (error == 0) {
        const auto *bytes = static_cast<const uint8_t *>(data);
        // A null pointer gives an empty "reply" whatever length says, so no arithmetic is done on
        // null.
        reply.set("reply", Value(Value::Bytes(bytes, bytes + (bytes ? length : 0))));
    } else if (message) {
        reply.set("errorMessage", Value(std::string(message)));
    }
    r->send(std::move(reply));
}

}  // namespace

// Each symbol is looked up on its own, so a library that lacks one leaves just that pointer null.
// Callers test the pointer they need before using it.
CompilerPluginInterface CompilerPluginInterface::load(const std::string &path) {
    CompilerPluginInterface i;
    i.library = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!i.library) {
        logger().error("cannot load the shader compiler %@: %@", path, std::string(::dlerror()));
        return i;
    }
    i.create = reinterpret_cast<QDRCodeGenServiceCreateFunction>(::dlsym(i.library, "QDRCodeGenServiceCreate"));
    i.destroy = reinterpret_cast<QDRCodeGenServiceDestroyFunction>(::dlsym(i.library, "QDRCodeGenServiceDestroy"));
    i.buildRequest =
        reinterpret_cast<QDRCodeGenServiceBuildRequestFunction>(::dlsym(i.library, "QDRCodeGenServiceBuildRequest"));
    i.setPluginPath =
        reinterpret_cast<QDRCodeGenServiceSetPluginPathFunction>(::dlsym(i.library, "QDRCodeGenServiceSetPluginPath"));
    return i;
}

// With a default of 700 s, a setting of 30 gives 30 s, 5000 gives 700 s and 0.01 gives 100 ms.
// Zero, a negative or non-finite number, or a value that is not a number gives 700 s.
std::chrono::nanoseconds watchdogTime(const char *domain, std::chrono::nanoseconds defaultTime) {
    const Value v = platform::prefs::copyValue(domain, kWatchdogSecondsKey);
    double seconds = -1;
    if (v.isReal()) seconds = v.realValue();
    else if (v.isInt()) seconds = static_cast<double>(v.intValue());
    if (!std::isfinite(seconds) || seconds <= 0) return defaultTime;
    // The cap is applied while the value is still a double, because a huge setting would overflow
    // the nanosecond count if it were converted first.
    const auto asked = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(
        std::min(seconds, std::chrono::duration<double>(defaultTime).count())));
    return std::max<std::chrono::nanoseconds>(asked, std::chrono::milliseconds(100));
}

// The timer is made after the host because its handler needs a weak pointer to it. A strong one
// would form a cycle, host to timer to handler to host, and the destructor would not run.
std::shared_ptr<ShaderBuildHost> ShaderBuildHost::create(Options options) {
    auto self = std::shared_ptr<ShaderBuildHost>(new ShaderBuildHost(std::move(options)));
    std::weak_ptr<ShaderBuildHost> weak = self;
    self->watchdog_ = platform::dispatch::TimerSource::create(platform::dispatch::Queue::global(), [weak] {
        auto host = weak.lock();
        if (!host) return;
        host->watchdog_->cancel();
        std::string client;
        {
            // The name is copied so that the lock is released before hung runs, which may log or
            // end the process.
            std::lock_guard lock(host->clientMutex_);
            client = host->client_;
        }
        host->options_.hung(client);
    });
    self->watchdog_->schedule(kForever);
    self->watchdog_->resume();
    return self;
}

// The watchdog time is read once here, so a changed setting takes effect with the next host that
// is created. Filling in hung lets the timer's handler call it without a test.
ShaderBuildHost::ShaderBuildHost(Options options)
    : options_(std::move(options)),
      queue_(platform::dispatch::Queue::createSerial("com.ovrin.ShaderBuildHost.requests")),
      watchdogTime_(watchdogTime(kShaderBuildHostDomain, kShaderBuildHostWatchdog)) {
    if (options_.libraryPath.empty()) options_.libraryPath = platform::gpucompiler::shaderCompilerLibraryPath();
    if (!options_.hung)
        options_.hung = [](const std::string &client) {
            logger().fault("compiler service hung while serving %s", client);
            platform::launch::exitWithReason(kHangReasonNamespace, kHangReasonCode,
                                             "Compiler service plugin hung while serving " + client);
        };
}

ShaderBuildHost::~ShaderBuildHost() {
    if (watchdog_) watchdog_->cancel();
    if (service_ && interface_.destroy) interface_.destroy(service_);
}

// The flag is set before loading, so a failed load is not tried again: later messages find the
// entry points null.
void ShaderBuildHost::makeContext() {
    if (contextMade_) return;
    contextMade_ = true;
    interface_ = CompilerPluginInterface::load(options_.libraryPath);
    if (interface_.create) service_ = interface_.create();
}

// The name is stored before the timer is scheduled, so that a firing reports this request's client
// and not the previous one.
void ShaderBuildHost::armWatchdog(const std::string &client) {
    {
        std::lock_guard lock(clientMutex_);
        client_ = client;
    }
    watchdog_->schedule(watchdogTime_);
}

// Rescheduled rather than cancelled, because the same timer serves the next request.
void ShaderBuildHost::disarmWatchdog() { watchdog_->schedule(kForever); }

// Both paths are made canonical before they are compared as text. For a folder /r/plugins,
// /r/plugins/a.so passes, /r/plugins-x/a.so fails the separator test, and /r/plugins itself fails
// the size test.
std::string ShaderBuildHost::admittedPluginPath(const std::string &pluginPath) const {
    std::error_code ec;
    const auto folder = std::filesystem::canonical(platform::paths::resolve(platform::gpucompiler::kCompilerPluginsFolder), ec);
    if (ec) {
        logger().error("no compiler plugins folder for %@", pluginPath);
        return {};
    }
    const auto file = std::filesystem::canonical(platform::paths::resolve(pluginPath), ec);
    // A file that does not exist becomes an empty string here and is refused by the size test
    // below.
    const std::string f = ec ? std::string() : file.string(), root = folder.string();
    // The size test must come first: it is what keeps f[root.size()] in range.
    if (f.size() <= root.size() || f.compare(0, root.size(), root) != 0 || f[root.size()] != '/' ||
        !std::filesystem::is_regular_file(file, ec)) {
        logger().error("refusing compiler plugin %@: not in %@", pluginPath,
                       std::string(platform::gpucompiler::kCompilerPluginsFolder));
        return {};
    }
    // The resolved path is checked and also returned, so the library is given that path and not
    // the name the client sent.
    if (options_.requireSignedPlugins) {
        Value::Dictionary info;
        const auto status = platform::codesign::VordlValidateSignatureAndCopyInfo(f, {}, &info);
        if (status != platform::codesign::kVordlSuccess) {
            logger().error("refusing compiler plugin %@: %@", pluginPath,
                           platform::codesign::VordlCopyErrorString(status));
            return {};
        }
    }
    return f;
}

void ShaderBuildHost::handleMessage(const Value &message, const std::function<void(Value)> &send) {
    if (platform::ipc::isErrorEvent(message) || !message.isDictionary()) return;
    makeContext();
    ReplyContext reply{send, false};
    // A plug-in number of -1 reaches buildRequest only when no path was given, since a named
    // plug-in that yields -1 returns early.
    int32_t plugin = -1;
    if (const Value *path = message.get("pluginPath"); path && path->isString()) {
        const Value *target = message.get("targetData");
        const Value::Bytes *targetBytes = target && target->isData() ? target->asData() : nullptr;
        const std::string admitted = admittedPluginPath(path->stringValue());
        plugin = admitted.empty() || !interface_.setPluginPath
                     ? -1
                     : interface_.setPluginPath(service_, admitted.c_str(), targetBytes ? targetBytes->data() : nullptr,
                                                targetBytes ? targetBytes->size() : 0);
        if (plugin == -1) {
            const std::string text = platform::format("- Could not load compiler plugin at %s", path->stringValue());
            // A refusal goes through the compiler's own callback, so the client gets the usual
            // reply shape, here with error 2 and the text.
            replyClosure(&reply, kCouldNotLoadPluginError, nullptr, 0, text.c_str());
            return;
        }
    }
    const uint32_t requestType = static_cast<uint32_t>(unsignedOf(message, "requestType").value_or(0));
    const uint64_t asked = unsignedOf(message, "threadPriority").value_or(0);
    const Value *data = message.get("data");
    // A named empty value makes both arms of the conditional lvalues, so body refers to the
    // message's bytes without copying them.
    const Value::Bytes empty;
    const Value::Bytes &body = data && data->isData() ? *data->asData() : empty;
    const Value *name = message.get("client_name");
    const std::string client = name && name->isString() ? name->stringValue() : "(unknown client)";
    if (!interface_.buildRequest) {
        // The library's absence is the platform's configuration error.
        logger().error("no shader compiler to build for %@", client);
        return;
    }
    armWatchdog(client);
    auto build = [&] {
        interface_.buildRequest(service_, plugin, requestType, body.data(), body.size(), &reply, replyClosure);
    };
    if (asked == 0) {
        build();
    } else {
        // Clamped in 64 bits before narrowing: 1 << 40 becomes 47, whereas narrowing first would
        // turn it into 0.
        const int priority = static_cast<int>(
            std::clamp<uint64_t>(asked, kMinCompileThreadPriority, kMaxCompileThreadPriority));
        std::thread compiler([&] {
            sched_param param{};
            param.sched_priority = priority;
            // A refusal is not an error: the build goes ahead at the priority the thread already
            // has.
            if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
                logger().debug("compile thread keeps its priority (fixed priority %d refused)", priority);
            build();
        });
        // Waiting here holds the queue, which keeps compiles one at a time, and keeps alive the
        // locals the thread captured by reference.
        compiler.join();
    }
    disarmWatchdog();
}

// The answer's fields are copied into a reply tied to the client's message. When createReply gives
// null the answer is dropped. Dereferencing asDictionary relies on replyClosure, which always
// sends a dictionary.
void ShaderBuildHost::handlePeerMessage(const std::shared_ptr<platform::ipc::Connection> &peer, const Value &message) {
    handleMessage(message, [peer, message](Value answer) {
        Value reply = platform::ipc::createReply(message);
        if (reply.isNull()) return;
        for (const auto &[k, v] : *answer.asDictionary()) reply.set(k, v);
        peer->send(reply);
    });
}

}  // namespace sys
