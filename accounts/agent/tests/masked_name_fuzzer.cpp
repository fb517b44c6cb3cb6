/*
 * Feeds arbitrary bytes, empty input included, to the account name masking and traps if the masked
 * text comes back empty.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "accounts/agent/agent_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string name(reinterpret_cast<const char *>(data), size);
    std::string masked = accounts::__OvrinIDRedactedAccountName(name);
    if (masked.empty()) __builtin_trap();
    return 0;
}
