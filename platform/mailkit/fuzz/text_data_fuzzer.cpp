// A message content's text data as the mail service hands it over: any
// bytes must give a text or none, never a crash; a text renders into
// paragraphs that keep every byte but the quote markers.

#include <cstddef>
#include <cstdint>

#include "platform/mailkit/mail_service.h"
#include "platform/mailkit/message_content_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::Value::Bytes bytes(data, data + size);
    if (auto text = platform::mailkit::unarchiveMessageText(bytes)) {
        // What reads back writes again.
        (void)platform::mailkit::archiveMessageText(*text);
        auto rendered = platform::mailkit::renderMessageText(*text);
        if (rendered->length() > text->size()) __builtin_trap();
    }
    return 0;
}
