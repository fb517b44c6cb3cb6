// NVRAM snapshots of any shape (a property list of the fuzzer's bytes):
// the checkpoints read from them are strings, and nothing crashes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "software/update/nvram_store.h"
#include "software/update/update_checkpoints.h"

using namespace software::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The initialiser of a static local runs on the first input only, so the in-memory store is in
    // place before any checkpoint call and later inputs share it.
    static const bool installed = [] {
        platform::log::setStderrEnabled(false);
        set_nvram_store(std::make_shared<MemoryNvramStore>());
        return true;
    }();
    (void)installed;
    auto parsed = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!parsed || !parsed->asDictionary()) return 0;
    const platform::Value::Dictionary &snapshot = *parsed->asDictionary();
    auto info = UMEventCheckpoint::sharedInstance().checkpointNvramInfo(&snapshot);
    // No result is an accepted answer, but a result that is present must hold at least one entry,
    // each a string.
    if (info) {
        if (info->empty()) __builtin_trap();
        for (const auto &[key, value] : *info)
            if (!value.isString()) __builtin_trap();
    }
    // A missing key is passed on as a null pointer, so both the absent and the oddly typed value
    // are exercised.
    for (const char *key : {"stavel-nvram-session", "stavel-nvram-sequence"}) {
        auto it = snapshot.find(key);
        (void)checkpoint_number(it == snapshot.end() ? nullptr : &it->second);
    }
    return 0;
}
