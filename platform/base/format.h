#pragma once
// printf-style formatting that is type-safe: every argument is captured with
// its type, so a mismatched conversion prints a marker instead of reading
// garbage. "%@" prints an object's description(): anything with a
// description() member, by reference, pointer or shared_ptr (null prints
// "(null)"). Length modifiers (h, l, ll, z, q, ...) are accepted and ignored,
// since the argument's own type is known.

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

template <class T>
concept Describable = requires(const T &t) {
    { t.description() } -> std::convertible_to<std::string>;
};

class FormatArg {
  public:
    enum class Kind { Signed, Unsigned, Double, String, Pointer, Object };

    template <std::integral T>
    FormatArg(T v) {  // NOLINT(google-explicit-constructor)
        if constexpr (std::is_same_v<T, bool>) {
            kind_ = Kind::Signed;
            i_ = v ? 1 : 0;
        } else if constexpr (std::is_signed_v<T>) {
            kind_ = Kind::Signed;
            i_ = v;
        } else {
            kind_ = Kind::Unsigned;
            u_ = v;
        }
    }
    template <std::floating_point T>
    FormatArg(T v) : kind_(Kind::Double), d_(static_cast<double>(v)) {}  // NOLINT
    template <class E>
        requires std::is_enum_v<E>
    FormatArg(E v) : FormatArg(static_cast<std::underlying_type_t<E>>(v)) {}  // NOLINT
    FormatArg(const char *s) : kind_(Kind::String), s_(s ? s : "(null)") {}  // NOLINT
    FormatArg(char *s) : FormatArg(static_cast<const char *>(s)) {}          // NOLINT
    FormatArg(const std::string &s) : kind_(Kind::String), s_(s) {}          // NOLINT
    FormatArg(std::string_view s) : kind_(Kind::String), s_(s) {}            // NOLINT
    FormatArg(std::nullptr_t) : kind_(Kind::Pointer), p_(nullptr) {}        // NOLINT

    template <Describable T>
    FormatArg(const T &o) : kind_(Kind::Object), p_(&o), describe_(&describeRef<T>) {}  // NOLINT
    template <Describable T>
    FormatArg(const T *o) : kind_(Kind::Object), p_(o), describe_(&describeRef<T>) {}  // NOLINT
    template <Describable T>
    FormatArg(T *o) : FormatArg(static_cast<const T *>(o)) {}  // NOLINT
    template <Describable T>
    FormatArg(const std::shared_ptr<T> &o)  // NOLINT
        : kind_(Kind::Object), p_(o.get()), describe_(&describeRef<T>) {}

    template <class T>
        requires(!Describable<T> && !std::is_same_v<std::remove_cv_t<T>, char>)
    FormatArg(T *p) : kind_(Kind::Pointer), p_(p) {}  // NOLINT

    Kind kind() const { return kind_; }
    int64_t asSigned() const { return i_; }
    uint64_t asUnsigned() const { return u_; }
    double asDouble() const { return d_; }
    std::string_view asString() const { return s_; }
    const void *asPointer() const { return p_; }
    // The description of an object argument ("(null)" for a null one).
    std::string describe() const { return p_ ? describe_(p_) : std::string("(null)"); }

  private:
    template <class T>
    static std::string describeRef(const void *p) {
        return static_cast<const T *>(p)->description();
    }

    Kind kind_;
    union {
        int64_t i_;
        uint64_t u_;
        double d_;
    };
    std::string_view s_;
    const void *p_ = nullptr;
    std::string (*describe_)(const void *) = nullptr;
};

// Formats with the arguments already captured.
std::string formatArgs(std::string_view fmt, std::span<const FormatArg> args);

template <class... A>
std::string format(std::string_view fmt, const A &...args) {
    if constexpr (sizeof...(A) == 0) {
        return formatArgs(fmt, {});
    } else {
        const FormatArg captured[] = {FormatArg(args)...};
        return formatArgs(fmt, captured);
    }
}

}  // namespace platform
