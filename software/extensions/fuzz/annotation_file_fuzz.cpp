// Any bytes as the annotation store file: load it, change an annotation and
// save, and read back what was saved.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/log/log.h"
#include "software/extensions/exd_annotation_store.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string dir = [] {
        static const corvel::testing::FuzzRoot folder("corvel-extensions-fuzz");
        const std::string made_dir = folder.path();
        setenv("CORVEL_RUNTIME_DIR", (made_dir + "/run").c_str(), 1);
        platform::log::setStderrEnabled(false);
        return made_dir;
    }();
    std::string input = dir + "/input";
    std::string file = dir + "/store";
    if (std::FILE *f = std::fopen(input.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    // One store for every input: loading replaces its whole table.
    static software::EXDAnnotationStore store(dir + "/absent");
    store.setAnnotationsURL(file);
    platform::Error error;
    if (store.loadDbError(input, &error)) {
        store.setAnnotationForAnnotationKey(platform::Value::Dictionary{{"election", platform::Value(1)}}, "k");
        (void)store.loadDbError(file, &error);
    }
    return 0;
}
