// The value store's loader on any file contents.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "system/hostgate/data_ark.h"
#include "system/hostgate/hostgate_log.h"
#include "tests/support/fuzz_folder.h"

// Writes each input to one property-list file, loads a store from it, then copies a whole domain
// and the whole store out before freeing it. The store is rebuilt for every input, so no values
// carry over.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = (sys::hostgate_set_log_to_disk(false), true);
    (void)once;
    static const std::string path = [] {
        static const corvel::testing::FuzzFolder folder("hostgate_data_ark_fuzz");
        return folder.path() + "/data_ark.plist";
    }();
    // Mode "wb" truncates, so a short input keeps no tail of a longer one before it.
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
