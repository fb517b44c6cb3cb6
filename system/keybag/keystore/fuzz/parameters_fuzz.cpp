// The key store's replies as the key bag code reads them: every reader of
// an encoded dictionary, the device state record and a merge into a list.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "system/keybag/keystore/keystore_client.h"
#include "system/keybag/keystore/parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace sys;
    const uint8_t *end = data + size;
    pdict_iterate(data, end, [](const uint8_t *, const uint8_t *, const uint8_t *, void *) { return 1; }, nullptr);
    const pdict_key keys[] = {pdict_key_named("sert"), pdict_key_named("ses"), pdict_key_named("sls"),
                              pdict_key_named("p"), pdict_key_named("gp")};
    const uint8_t *values[5];
    bool duplicate = false;
    pdict_lookup_keys(data, end, keys, values, 5, &duplicate);
    int64_t i = 0;
    pdict_get_int(keys[1], data, end, &i);
    pdict_get_bool(keys[3], data, end);
    const uint8_t *bytes = nullptr;
    size_t n = 0;
    pdict_get_data(keys[0], data, end, &bytes, &n);
    oks_device_state state;
    oks_decode_device_state(data, size, &state);
    uint8_t options[8];
    pdict_options_decode(data, end, options);

    pdict_list list;
    if (pdict_merge(&list, data, end) == 0) {
        uint8_t fixed[16];
        pdict_get_fixed(&list, "sert", fixed, sizeof fixed);
        pdict_get_int_from_list(&list, keys[4], &i);
        uint8_t *encoded = nullptr;
        size_t length = 0;
        if (pdict_encode(&list, &encoded, &length) == 0) pdict_free_encoding(encoded, length);
    }
    pdict_free(&list);
    static FILE *sink = std::fopen("/dev/null", "w");
    pdict_dump(data, end, sink);
    return 0;
}
