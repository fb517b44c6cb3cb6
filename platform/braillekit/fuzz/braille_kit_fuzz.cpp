// Any text, codes included, through the kit both ways: never a crash, and
// the output always within its capacity.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/braillekit/braille_kit.h"
#include "tests/support/fuzz_folder.h"

using namespace platform::braillekit;

namespace {

struct Tables {
    BRLTRN_HANDLE forward = nullptr, backward = nullptr;
};

// The table files are written once into a folder removed as soon as the
// tables are read.
Tables &tables() {
    // The initializer runs once, on the first input. The Tables is never freed, so both handles
    // last for the whole run, and the folder goes away only when the lambda returns, after both
    // creates.
    static Tables *t = [] {
        auto *made = new Tables;
        const corvel::testing::FuzzFolder folder("braillekit-fuzz");
        const std::string &base = folder.path();
        auto path = [&](const char *name, const char *text) {
            std::ofstream(base + "/" + name) << text;
            // Widens char by char, which is right for ASCII paths only.
            return std::u32string(base.begin(), base.end()) + U"/" + std::u32string(name, name + std::char_traits<char>::length(name));
        };
        const auto f = path("f.btb", "direction forward\ngrade1 en-us-g1.ctb\ngrade2 en-us-g2.ctb\n");
        const auto b = path("b.btb", "direction backward\ngrade1 en-us-g1.ctb\ngrade2 en-us-g2.ctb\n");
        const auto s = path("t.sct", "display en-us-brf.dis\n");
        const auto c = path("chitab.txt", "");
        auto w = [](const std::u32string &p) { return reinterpret_cast<const BRLTRN_WCHAR *>(p.c_str()); };
        // A failed create aborts, since no input could be tried without the tables.
        if (BRLTRN_CreateW(w(f), w(s), &made->forward, 0, w(c)) != 0) std::abort();
        if (BRLTRN_CreateW(w(b), w(s), &made->backward, 0, w(c)) != 0) std::abort();
        return made;
    }();
    return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 2048) return 0;
    const bool backward = data[0] & 1;
    // From 1 (data[1] = 0) to 4081 (data[1] = 255), so it is never zero and fits 16 bits.
    const uint16_t capacity = static_cast<uint16_t>(data[1] * 16 + 1);
    std::vector<BRLTRN_WCHAR> input;
    // Two bytes make one unit, low byte first; an odd last byte is dropped. Size 3 gives an empty
    // text.
    for (size_t i = 2; i + 1 < size; i += 2) {
        BRLTRN_WCHAR c = static_cast<BRLTRN_WCHAR>(data[i] | (data[i + 1] << 8));
        // A zero would end the text early, so it becomes a space.
        if (c == 0) c = ' ';
        input.push_back(c);
    }
    input.push_back(0);
    // The one extra unit is a marker that any write past the capacity would change.
    std::vector<BRLTRN_WCHAR> output(capacity + 1u, 0xFFFFFFFFu);
    uint16_t position = 0;
    // Half the size, terminator included, stays within the text: 1 unit asks for position 0, 11
    // units for 5.
    const int status = BRLTRN_TranslateString(backward ? tables().backward : tables().forward, input.data(),
                                              output.data(), capacity, static_cast<uint16_t>(input.size() / 2),
                                              &position);
    if (output[capacity] != 0xFFFFFFFFu) std::abort();
    if (status == 0) {
        size_t n = 0;
        while (n < capacity && output[n] != 0) ++n;
        // Success promises a terminator within the capacity and a position no further than that
        // terminator.
        if (n == capacity || position > n) std::abort();
    }
    return 0;
}
