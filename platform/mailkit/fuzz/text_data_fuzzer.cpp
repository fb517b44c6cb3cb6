// A message content's text data as the mail service hands it over: any
// bytes must give a text or none, never a crash.

#include <cstddef>
#include <cstdint>

#include "platform/mailkit/mail_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::Value::Bytes bytes(data, data + size);
    if (auto text = platform::mailkit::unarchiveMessageText(bytes)) {
        // What reads back writes again.
        (void)platform::mailkit::archiveMessageText(*text);
    }
    return 0;
}
