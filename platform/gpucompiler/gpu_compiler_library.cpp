// The GPU compiler core. Loaded by path; it links nothing of the platform.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/gpucompiler/gpucompiler.h"

struct GLCompiler {
    uint32_t architecture;
    uint64_t options;
    // Owns the bytes handed out by GLCompilerBuildRequest. The next build overwrites them, and no
    // lock guards them, so builds on one compiler must take turns.
    std::string reply;
};

namespace {

std::string hex(uint64_t value) {
    // Sixteen digits and the terminator; the zero padding keeps every digest the same width.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) GLCompiler *GLCompilerCreate(const void *options, size_t length,
                                                                    uint32_t architecture) {
    // Only a digest of the options is kept, so the caller may free them afterwards. Null options
    // count as empty whatever length is given.
    return new GLCompiler{architecture, platform::gpucompiler::fnv1a(options, options ? length : 0), {}};
}

__attribute__((visibility("default"))) void GLCompilerDelete(GLCompiler *compiler) { delete compiler; }

__attribute__((visibility("default"))) bool GLCompilerBuildRequest(GLCompiler *compiler, const void *state,
                                                                  size_t stateLength, const void *bitcode,
                                                                  size_t bitcodeLength, uint32_t architecture,
                                                                  const void **reply, size_t *replyLength) {
    // This false leaves the outputs untouched, unlike a failed compile, which also returns false
    // but hands back a message.
    if (!compiler || !reply || !replyLength) return false;
    // Null bitcode becomes an empty string, because a std::string can't be built from a null
    // pointer. Empty code compiles normally.
    const std::string code(static_cast<const char *>(bitcode ? bitcode : ""), bitcode ? bitcodeLength : 0);
    if (code == "hang")
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    bool ok = true;
    if (code.rfind("error:", 0) == 0) {
        // Drops the six characters of "error:" and keeps the rest as the message.
        compiler->reply = code.substr(6);
        ok = false;
    } else {
        // The compiler keeps the architecture and options it was made with.
        compiler->reply = "gpu:" + std::to_string(compiler->architecture) + ":" + hex(compiler->options) + ":" +
                          hex(platform::gpucompiler::fnv1a(state, state ? stateLength : 0)) + ":" +
                          hex(platform::gpucompiler::fnv1a(code.data(), code.size())) +
                          (architecture != compiler->architecture ? ":asked-" + std::to_string(architecture) : "");
    }
    *reply = compiler->reply.data();
    *replyLength = compiler->reply.size();
    return ok;
}

__attribute__((visibility("default"))) void GLCompilerReleaseReply(GLCompiler *compiler) {
    // Ends the life of the pointer given out earlier; the compiler itself can build again.
    if (compiler) compiler->reply.clear();
}

}  // extern "C"
