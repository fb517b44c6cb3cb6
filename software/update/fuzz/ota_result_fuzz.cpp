// A recorded "ota-result" of any text always gives an error of the update
// domain's or a named domain, never a success unless it says so.

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/log/log.h"
#include "software/update/last_update_result.h"
#include "software/update/update_ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::log::setStderrEnabled(false);
    const std::string text(reinterpret_cast<const char *>(data), size);
    platform::Value file(platform::Value::Dictionary{{"ota-result", platform::Value(text)}});
    auto error = software::update::last_update_error_from_result(file);
    if (bool(error) == (::strcasecmp(text.c_str(), "success") == 0 && text.find('\0') == std::string::npos))
        __builtin_trap();
    if (error) (void)software::update::marshal_update_error(*error);
    return 0;
}
