// Any sequence of key input, deletions and stored values on the code field:
// a full field takes no more keys, and every place shows one character or
// the empty glyph.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "accounts/plugins/prompts/qk_code_entry_view.h"
#include "platform/dispatch/clock.h"
#include "platform/ui/ui.h"

using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {

struct Field {
    std::unique_ptr<platform::dispatch::TestClock> clock = platform::dispatch::TestClock::install();
    std::shared_ptr<accounts::QKCodeEntryView> view;
    Field() {
        view = make<accounts::QKCodeEntryView>(accounts::QKCodeEntryView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Field *field = new Field;
    auto &view = *field->view;
    view.setStringValue("");
    size_t at = 0;
    while (at < size) {
        const uint8_t op = data[at++];
        const size_t length = std::min<size_t>(op >> 2, size - at);
        std::string text(reinterpret_cast<const char *>(data) + at, length);
        at += length;
        const std::string before = view.stringValue();
        switch (op & 3) {
            case 0:
                view.insertText(text);
                if (accounts::QKCodeEntryView::characterCount(before) >= accounts::kCodeLength &&
                    view.stringValue() != before)
                    std::abort();
                break;
            case 1: view.deleteBackward(); break;
            case 2: view.setStringValue(text); break;
            default: field->clock->advance(std::chrono::milliseconds(600)); break;
        }
        for (const auto &label : view.generatorFields())
            if (label->text().empty()) std::abort();
    }
    // Let any pending report go before the next input.
    field->clock->advance(std::chrono::seconds(2));
    return 0;
}
