#pragma once
// What the daemon's fuzz targets set up once per process: a data root of
// their own (removed at exit), no log output and no time records, the test
// clock (delayed work runs only when an input moves it) and the simulated
// kernel under the time code.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/value/value.h"
#include "system/time/common/diagnostics.h"
#include "system/time/common/tm_kernel.h"
#include "system/time/common/tm_simulated_kernel.h"

namespace sys::fuzzing {

// `name` tells the root's folder apart from other targets'.
inline std::shared_ptr<TMSimulatedKernel> setUpDaemonFuzzProcess(const std::string &name) {
    static std::string folder;
    folder = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (!mkdtemp(folder.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(folder); });
    setenv("CORVEL_ROOT", folder.c_str(), 1);
    setenv("CORVEL_RUNTIME_DIR", (folder + "/run").c_str(), 1);
    platform::log::setStderrEnabled(false);
    TMSetRecordSink([](const platform::Value::Dictionary &) {});
    platform::dispatch::TestClock::install().release();
    auto kernel = std::make_shared<TMSimulatedKernel>();
    TMCommonSetKernel(kernel);
    return kernel;
}

}  // namespace sys::fuzzing
