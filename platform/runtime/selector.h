#pragma once
// Selectors: method names such as "setCount:animated:", interned so that one
// name is one pointer for the life of the process. "count"_sel interns its
// spelling once, at first use, and is what hot call sites write.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::runtime {

struct Selector {
    std::string name;
    uint32_t hash = 0;           // spreads selectors over a method cache
    uint32_t argumentCount = 0;  // the colons in the name
};
using Sel = const Selector *;

// Interns name. Blanks are dropped, so "reloadData: completion:" is the
// selector reloadData:completion:.
Sel selector(std::string_view name);
// The selector when some code has already named it, else null (no method can
// exist for a name that was never interned). Never grows the table.
Sel findSelector(std::string_view name);

namespace detail {
template <size_t N>
struct SelectorText {
    char text[N];
    constexpr SelectorText(const char (&s)[N]) {  // NOLINT(google-explicit-constructor)
        for (size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};
}  // namespace detail

inline namespace literals {
template <detail::SelectorText S>
[[gnu::always_inline]] inline Sel operator""_sel() {
    static const Sel s = selector(std::string_view(S.text, sizeof(S.text) - 1));
    return s;
}
}  // namespace literals

}  // namespace platform::runtime
