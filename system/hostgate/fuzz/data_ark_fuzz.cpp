// The value store's loader on any file contents.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "system/hostgate/data_ark.h"
#include "system/hostgate/hostgate_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = (sys::hostgate_set_log_to_disk(false), true);
    (void)once;
    static std::string path = [] {
        std::string p = "/tmp/hostgate_data_ark_fuzz." + std::to_string(::getpid());
        std::atexit([] { ::unlink(("/tmp/hostgate_data_ark_fuzz." + std::to_string(::getpid())).c_str()); });
        return p;
    }();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    sys::data_ark *store = sys::data_ark_load(path);
    std::string dom = "d";
    sys::data_ark_copy_value(store, &dom, nullptr);
    sys::data_ark_copy_value(store, nullptr, nullptr);
    sys::data_ark_free(store);
    return 0;
}
