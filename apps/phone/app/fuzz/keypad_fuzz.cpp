// The keypad's string under any mix of typing, previews, deletes and
// pasted text of any bytes: it never crashes, the display always shows the
// formatted form of the string, and a completed press adds exactly one
// character.
#include <cstdlib>
#include <string>

#include "apps/phone/app/keypad_view.h"
#include "platform/telephony/formatted_number.h"

namespace {

using platform::runtime::literals::operator""_sel;

std::shared_ptr<apps::TPHKeypadView> &keypad() {
    // Nothing runs the main loop here: no animations, whose timers would
    // pile up.
    static const bool still = [] {
        platform::ui::UIView::setAnimationsEnabled(false);
        return true;
    }();
    (void)still;
    static auto *k = new std::shared_ptr<apps::TPHKeypadView>(platform::ui::make<apps::TPHKeypadView>(
        apps::TPHKeypadView::runtimeClass(), "initWithFrame:asDialer:"_sel, platform::geometry::CGRectZero, true));
    return *k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto &k = keypad();
    // No tones: nothing here answers them.
    k->setSoundController(nullptr);
    k->setDialedNumber("");
    auto pad = k->numberPadView();
    size_t i = 0;
    auto take = [&](size_t n) {
        std::string chunk(reinterpret_cast<const char *>(data + i), std::min(n, size - i));
        i += chunk.size();
        return chunk;
    };
    while (i < size) {
        const uint8_t op = data[i++];
        const int32_t code = static_cast<int32_t>(op >> 3) - 4;  // -4 … 27: codes with and without strings
        const std::string before = k->dialedNumber().value_or("");
        switch (op & 7) {
            case 0: k->setDialedNumber(take(i < size ? data[i++] % 40 : 0)); break;
            case 1: k->addDialedString(take(i < size ? data[i++] % 8 : 0)); break;
            case 2: k->backspace(); break;
            case 3: {
                // A whole press: preview, its end, the selection.
                k->numberPadViewDidHighlightNumberPadCharacter(pad, code);
                k->numberPadViewDidUnhighlightNumberPadCharacter(pad, code);
                if (k->dialedNumber().value_or("") != before) std::abort();
                k->numberPadViewDidSelectNumberPadCharacter(pad, code);
                if (k->dialedNumber().value_or("") != before + apps::TPHKeypadView::stringForNumberPadCharacter(code))
                    std::abort();
                break;
            }
            case 4: k->numberPadViewDidHighlightNumberPadCharacter(pad, code); break;
            case 5: k->numberPadViewDidUnhighlightNumberPadCharacter(pad, code); break;
            case 6: k->scrollViewDidScrollToTop(k->_statusBarTapScrollView()); break;
            default: k->resetDialedString(); break;
        }
        const std::string now = k->dialedNumber().value_or("");
        if (now.size() > before.size() + 40) std::abort();
        const std::string country = platform::telephony::TUNetworkCountryCode().value_or(
            platform::telephony::TUHomeCountryCode());
        if (k->dialedNumbersLabel()->text() != platform::telephony::TUFormattedPhoneNumber(now, country)) std::abort();
    }
    return 0;
}
