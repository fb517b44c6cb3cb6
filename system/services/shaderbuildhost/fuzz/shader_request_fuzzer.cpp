// What reaches the compile services from a client: a wire value handled as
// one ShaderBuildHost request (first byte even) or one GpuShaderBuildHost
// request (odd), with the real compiler libraries, in a data root of its own
// that is removed at exit. The compilers' "hang" script is left out: it
// hangs by design and the watchdog ends the process.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "system/services/gpushaderbuildhost/gpu_shader_build_host.h"
#include "system/services/shaderbuildhost/shader_build_host.h"
#include "tests/support/fuzz_folder.h"

namespace {

struct Hosts {
    std::shared_ptr<sys::ShaderBuildHost> shader;
    std::shared_ptr<sys::GpuShaderBuildHost> gpu;
};

// Never destroyed: their queues may still be winding down at exit.
Hosts &hosts() {
    static auto *h = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot root("shaderhost-fuzz");
        return new Hosts{sys::ShaderBuildHost::create({}), sys::GpuShaderBuildHost::create({})};
    }();
    return *h;
}

bool scriptsAHang(const platform::Value &message, const char *key) {
    const platform::Value *v = message.get(key);
    if (!v || !v->isData()) return false;
    return std::string(v->asData()->begin(), v->asData()->end()) == "hang";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Hosts &h = hosts();
    if (size < 1) return 0;
    auto decoded = platform::ipc::wire::decodeValue({data + 1, size - 1}, {});
    if (!decoded) return 0;
    if (scriptsAHang(*decoded, "data") || scriptsAHang(*decoded, "bitcode")) return 0;
    const platform::Value message = *decoded;
    if (data[0] % 2 == 0) {
        int replies = 0;
        h.shader->queue()->sync([&] { h.shader->handleMessage(message, [&](platform::Value) { ++replies; }); });
        if (replies > 1) std::abort();
    } else {
        h.gpu->queue()->sync([&] { (void)h.gpu->handleMessage(message); });
    }
    return 0;
}
