// GpuShaderBuildHost: GPU programs compiled out of process with the GPU
// compiler core library, started on demand by the launcher at a client's
// first connection. Every connection is served, one request at a time.

#include "platform/launch/daemon_frame.h"
#include "system/services/gpushaderbuildhost/gpu_shader_build_host.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("GpuShaderBuildHost");
    frame.setLogHandle("com.ovrin.GpuShaderBuildHost", "service");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto host = sys::GpuShaderBuildHost::create({});
        daemon.atStop([host] {});
        return daemon.serveRequests(sys::kGpuShaderBuildHostServiceName, host->queue(),
                                    [host](const auto &peer, const platform::Value &message) {
                                        host->handlePeerMessage(peer, message);
                                    },
                                    error);
    });
}
