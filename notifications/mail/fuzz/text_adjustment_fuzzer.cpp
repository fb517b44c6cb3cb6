// The message text adjustment over arbitrary texts, runs and quote levels:
// each input byte pair is a run (a length and a quote level, or no style),
// the rest of the input the text they split. The result must hold the
// header lines and never crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "notifications/mail/tmbc_notification_content_view.h"
#include "platform/mailkit/mail_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace ui = platform::ui;
    namespace mk = platform::mailkit;
    if (size < 1) return 0;
    const size_t runCount = std::min<size_t>(data[0] % 16, (size - 1) / 2);
    const uint8_t *runs = data + 1;
    const std::string text(reinterpret_cast<const char *>(data + 1 + 2 * runCount), size - 1 - 2 * runCount);
    auto message = std::make_shared<ui::QFMutableAttributedString>();
    size_t at = 0;
    for (size_t i = 0; i <= runCount && at <= text.size(); ++i) {
        const size_t length = i < runCount ? std::min<size_t>(runs[2 * i], text.size() - at) : text.size() - at;
        std::map<std::string, platform::runtime::Id> attributes;
        const uint8_t level = i < runCount ? runs[2 * i + 1] : 0;
        if (level != 0xFF) {
            auto style = mk::TMKParagraphStyle::defaultParagraphStyle();
            style->quoteLevel = level % 4;
            attributes[ui::QFParagraphStyleAttributeName] = style;
        }
        message->appendAttributedString(std::make_shared<ui::QFAttributedString>(text.substr(at, length), attributes));
        at += length;
    }
    auto view = std::make_shared<notifications::TMBCNotificationContentView>();
    view->setMessageFrom("a@b");
    view->setMessageSubject("S");
    view->messageContentViewAdjustedAttributedString(nullptr, *message);
    const std::string out = message->string();
    if (out.rfind("a@b\nS\n", 0) != 0) std::abort();
    size_t covered = 0;
    for (const auto &run : message->runs()) {
        if (run.start != covered) std::abort();
        covered += run.length;
    }
    if (covered != out.size()) std::abort();
    return 0;
}
