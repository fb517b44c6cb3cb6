#pragma once
// How C++ types cross a dynamic send. Each type a method takes or returns
// maps to one runtime type with a type encoding:
//
//   bool "B"; 8/16/32/64-bit integers "c" "C" "s" "S" "i" "I" "q" "Q" (by
//   size and signedness, so long and long long meet); enums as their
//   underlying integer; float "f"; double "d"; void "v";
//   std::shared_ptr<T> of any runtime object: an object "@" (a checked cast
//   gives null when the object is not a T); std::string, std::string_view and
//   const char *: a string, also "@" (the string object the runtime boxes it
//   into); Class *: "#"; std::function<...>: a closure "@?";
//   a struct with `static constexpr const char *kRuntimeEncoding` (for
//   example "{CGRect={CGPoint=ff}{CGSize=ff}}"): that encoding, by value.
//
// A method's signature is its result type and then one type per argument.
// A send reaches a method only when the two agree exactly; otherwise it gives
// a zero result, so a guessed signature never calls through a wrong type.
//
// Extended encodings also spell out a closure's own types: "@?<vB>" is a
// closure taking a bool. Methods whose arguments are numbers, bools, enums,
// objects, strings and encoded structs (trivially copyable), optionally
// ending with a closure of such arguments that returns nothing, can also be
// called with their arguments boxed (Signature::boxedInvoke), which is how
// calls arriving from another process reach them.

#include <any>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/runtime/object.h"
#include "platform/runtime/selector.h"

namespace platform::runtime {

// The signature of a method; interned, so equal signatures are one pointer.
struct Signature {
    // Calls a method that takes no argument and boxes its result (what
    // value-for-key does); null for methods with arguments or no result.
    using BoxedCall = Id (*)(void (*imp)(), QFObject *self, Sel cmd);
    // The reply of a trailing closure, its arguments boxed.
    using BoxedReply = std::function<void(std::vector<Id> results)>;
    // Calls a method with one box per argument: a QFNumber for a number or
    // bool, a QFString for a string, a QFValue for a struct, the object
    // itself (or null); the slot of a trailing closure is ignored and the
    // closure passed calls reply. False, without a call, when a box does not
    // fit its argument. Null for signatures it cannot serve.
    using BoxedInvoke = bool (*)(void (*imp)(), QFObject *self, Sel cmd, const std::vector<Id> &arguments,
                                 const BoxedReply &reply);

    std::string key;                 // exact runtime types, arguments included
    std::vector<std::string> types;  // encodings: the result, then each argument
    BoxedCall boxedCall = nullptr;
    std::vector<std::string> extendedTypes;  // the same, closures with their own types
    BoxedInvoke boxedInvoke = nullptr;

    // The encodings run together: "B@" for a boolean result and one object.
    std::string typeEncoding() const;
    std::string description() const { return typeEncoding(); }
};

namespace detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct SharedPtrTraits : std::false_type {};
template <class T>
struct SharedPtrTraits<std::shared_ptr<T>> : std::true_type {
    using Element = T;
};
template <class T>
struct WeakPtrTraits : std::false_type {};
template <class T>
struct WeakPtrTraits<std::weak_ptr<T>> : std::true_type {
    using Element = T;
};
template <class T>
struct FunctionTraits : std::false_type {};
template <class R, class... A>
struct FunctionTraits<std::function<R(A...)>> : std::true_type {};

template <class T>
concept ObjectPointer =
    SharedPtrTraits<T>::value && std::is_base_of_v<QFObject, typename SharedPtrTraits<T>::Element>;
template <class T>
concept WeakObjectPointer =
    WeakPtrTraits<T>::value && std::is_base_of_v<QFObject, typename WeakPtrTraits<T>::Element>;
template <class T>
concept StringLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                     std::is_same_v<T, const char *> || std::is_same_v<T, char *>;
template <class T>
concept Closure = FunctionTraits<T>::value;
template <class T>
concept EncodedStruct = std::is_class_v<T> && requires {
    { T::kRuntimeEncoding } -> std::convertible_to<const char *>;
};

template <size_t N, bool Signed>
struct IntOfSize;
template <> struct IntOfSize<1, true> { using type = int8_t; };
template <> struct IntOfSize<1, false> { using type = uint8_t; };
template <> struct IntOfSize<2, true> { using type = int16_t; };
template <> struct IntOfSize<2, false> { using type = uint16_t; };
template <> struct IntOfSize<4, true> { using type = int32_t; };
template <> struct IntOfSize<4, false> { using type = uint32_t; };
template <> struct IntOfSize<8, true> { using type = int64_t; };
template <> struct IntOfSize<8, false> { using type = uint64_t; };

template <class T>
constexpr auto abiTypeOf() {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_void_v<D>) {
        return std::type_identity<void>{};
    } else if constexpr (std::is_same_v<D, bool>) {
        return std::type_identity<bool>{};
    } else if constexpr (std::is_enum_v<D>) {
        return abiTypeOf<std::underlying_type_t<D>>();
    } else if constexpr (std::is_integral_v<D>) {
        return std::type_identity<typename IntOfSize<sizeof(D), std::is_signed_v<D>>::type>{};
    } else if constexpr (std::is_same_v<D, float> || std::is_same_v<D, double>) {
        return std::type_identity<D>{};
    } else if constexpr (ObjectPointer<D> || std::is_null_pointer_v<D>) {
        return std::type_identity<Id>{};
    } else if constexpr (StringLike<D>) {
        return std::type_identity<std::string>{};
    } else if constexpr (std::is_same_v<D, Class *> || std::is_same_v<D, const Class *>) {
        return std::type_identity<Class *>{};
    } else if constexpr (Closure<D> || EncodedStruct<D>) {
        return std::type_identity<D>{};
    } else {
        static_assert(kAlwaysFalse<D>,
                      "type cannot cross a dynamic send: use a number, bool, enum, object "
                      "(std::shared_ptr), string, Class *, std::function or a struct with "
                      "kRuntimeEncoding");
    }
}

}  // namespace detail

// The runtime type a C++ type travels as, and how it is passed.
template <class T>
using AbiType = typename decltype(detail::abiTypeOf<T>())::type;
template <class T>
using AbiArg = std::conditional_t<std::is_arithmetic_v<AbiType<T>> || std::is_pointer_v<AbiType<T>>,
                                  AbiType<T>, const AbiType<T> &>;

namespace detail {

template <class I>
constexpr char integerCode() {
    if constexpr (std::is_same_v<I, bool>) return 'B';
    else if constexpr (std::is_same_v<I, int8_t>) return 'c';
    else if constexpr (std::is_same_v<I, uint8_t>) return 'C';
    else if constexpr (std::is_same_v<I, int16_t>) return 's';
    else if constexpr (std::is_same_v<I, uint16_t>) return 'S';
    else if constexpr (std::is_same_v<I, int32_t>) return 'i';
    else if constexpr (std::is_same_v<I, uint32_t>) return 'I';
    else if constexpr (std::is_same_v<I, int64_t>) return 'q';
    else if constexpr (std::is_same_v<I, uint64_t>) return 'Q';
    else if constexpr (std::is_same_v<I, float>) return 'f';
    else if constexpr (std::is_same_v<I, double>) return 'd';
    else static_assert(kAlwaysFalse<I>);
}

template <class R, class... P>
std::string signatureKey();

// A is already a runtime type (AbiType<...>).
template <class A>
std::string abiKey() {
    if constexpr (std::is_void_v<A>) return "v";
    else if constexpr (std::is_arithmetic_v<A>) return std::string(1, integerCode<A>());
    else if constexpr (std::is_same_v<A, Id>) return "@";
    else if constexpr (std::is_same_v<A, std::string>) return "*";
    else if constexpr (std::is_same_v<A, Class *>) return "#";
    else if constexpr (Closure<A>) {
        return []<class R, class... P>(std::function<R(P...)> *) {
            return "?" + signatureKey<R, P...>();
        }(static_cast<A *>(nullptr));
    } else {
        return std::string(A::kRuntimeEncoding) + "/" + std::to_string(sizeof(A)) + "/" +
               std::to_string(alignof(A));
    }
}

template <class A>
std::string abiEncoding() {
    if constexpr (std::is_same_v<A, std::string>) return "@";
    else if constexpr (Closure<A>) return "@?";
    else if constexpr (EncodedStruct<A>) return A::kRuntimeEncoding;
    else return abiKey<A>();
}

template <class A>
std::string abiExtendedEncoding() {
    if constexpr (Closure<A>) {
        return []<class R, class... P>(std::function<R(P...)> *) {
            std::string e = "@?<" + abiEncoding<AbiType<R>>();
            ((e += abiEncoding<AbiType<P>>()), ...);
            return e + ">";
        }(static_cast<A *>(nullptr));
    } else {
        return abiEncoding<A>();
    }
}

// The extended encodings of a function type: result, then each argument.
template <class R, class... P>
std::string extendedTypesOf() {
    std::string s = abiExtendedEncoding<AbiType<R>>();
    ((s += abiExtendedEncoding<AbiType<P>>()), ...);
    return s;
}

template <class R, class... P>
std::string signatureKey() {
    std::string key = abiKey<AbiType<R>>() + "(";
    ((key += abiKey<AbiType<P>>(), key += ","), ...);
    key += ")";
    return key;
}

// Boxing a result into an object (value-for-key).
Id boxBool(bool value);
Id boxSigned(int64_t value, char encoding);
Id boxUnsigned(uint64_t value, char encoding);
Id boxReal(double value, char encoding);
Id boxString(const std::string &value);
Id boxAny(std::any value, const std::string &encoding);
// A struct, with a copy of its bytes so that it can be read without its type.
Id boxStruct(std::any value, const std::string &encoding, const void *bytes, size_t size);

// The other way (boxed invocation). False when the box is not of the kind.
bool unboxBool(const Id &box, bool &out);
bool unboxSigned(const Id &box, int64_t &out);
bool unboxUnsigned(const Id &box, uint64_t &out);
bool unboxReal(const Id &box, double &out);
// A real past float's range is held at its end: converting it is undefined.
bool unboxFloat(const Id &box, float &out);
bool unboxString(const Id &box, std::string &out);
// A QFValue's value, or its bytes when it was made from them (null otherwise).
const std::any *unboxAny(const Id &box);
const std::vector<uint8_t> *unboxBytes(const Id &box, const std::string &encoding);

template <class A>
Id boxAbi(const A &value) {
    if constexpr (std::is_same_v<A, bool>) return boxBool(value);
    else if constexpr (std::is_floating_point_v<A>) return boxReal(value, integerCode<A>());
    else if constexpr (std::is_integral_v<A> && std::is_signed_v<A>) return boxSigned(value, integerCode<A>());
    else if constexpr (std::is_integral_v<A>) return boxUnsigned(value, integerCode<A>());
    else if constexpr (std::is_same_v<A, Id>) return value;
    else if constexpr (std::is_same_v<A, std::string>) return boxString(value);
    else if constexpr (std::is_same_v<A, Class *>) return nullptr;
    else if constexpr (EncodedStruct<A> && std::is_trivially_copyable_v<A>)
        return boxStruct(std::any(value), abiEncoding<A>(), &value, sizeof(A));
    else return boxAny(std::any(value), abiEncoding<A>());
}

template <class A>
Id boxedCall(void (*imp)(), QFObject *self, Sel cmd) {
    return boxAbi<A>(reinterpret_cast<A (*)(QFObject *, Sel)>(imp)(self, cmd));
}

template <class R, class... P>
constexpr Signature::BoxedCall boxedCallFor() {
    if constexpr (sizeof...(P) == 0 && !std::is_void_v<AbiType<R>>) return &boxedCall<AbiType<R>>;
    else return nullptr;
}

// ---- conversions between C++ types and runtime types ----

// A caller's argument a, declared as P, as the runtime type of P.
template <class P, class A>
decltype(auto) toAbiArg(A &&a) {
    using T = AbiType<P>;
    using D = std::remove_cvref_t<A>;
    using PD = std::remove_cvref_t<P>;
    if constexpr (std::is_same_v<D, T> && (std::is_arithmetic_v<T> || std::is_pointer_v<T>)) {
        return static_cast<T>(a);
    } else if constexpr (std::is_same_v<D, T>) {
        return static_cast<const T &>(a);
    } else if constexpr (StringLike<PD>) {
        if constexpr (std::is_pointer_v<D>) return std::string(a ? a : "");
        else return std::string(std::string_view(a));
    } else if constexpr (std::is_arithmetic_v<T> || std::is_pointer_v<T>) {
        return static_cast<T>(static_cast<PD>(a));
    } else {
        return T(PD(std::forward<A>(a)));
    }
}

// A runtime value as what a method declared P takes.
template <class P>
decltype(auto) fromAbiArg(AbiArg<P> a) {
    using D = std::remove_cvref_t<P>;
    static_assert(!std::is_lvalue_reference_v<P> || std::is_const_v<std::remove_reference_t<P>>,
                  "a method taking a non-const reference cannot be sent dynamically");
    if constexpr (std::is_same_v<D, AbiType<P>>) {
        return a;
    } else if constexpr (ObjectPointer<D>) {
        using E = typename SharedPtrTraits<D>::Element;
        return std::dynamic_pointer_cast<E>(a);
    } else if constexpr (std::is_same_v<D, std::string_view>) {
        return std::string_view(a);
    } else if constexpr (std::is_same_v<D, const char *>) {
        return a.c_str();
    } else {
        static_assert(!std::is_same_v<D, char *>, "take const char * or a std::string");
        return static_cast<D>(a);
    }
}

// What a method returned, as the runtime type.
template <class R, class V>
AbiType<R> toAbiResult(V &&v) {
    using D = std::remove_cvref_t<R>;
    using T = AbiType<R>;
    if constexpr (std::is_same_v<D, T>) return std::forward<V>(v);
    else if constexpr (StringLike<D> && std::is_pointer_v<D>) return std::string(v ? v : "");
    else if constexpr (StringLike<D>) return std::string(v);
    else if constexpr (std::is_arithmetic_v<T> || std::is_pointer_v<T>) return static_cast<T>(v);
    else return T(std::forward<V>(v));
}

// A runtime result as the caller's type R.
template <class R>
R fromAbiResult(AbiType<R> &&v) {
    using D = std::remove_cvref_t<R>;
    static_assert((!std::is_same_v<D, std::string_view> && !std::is_pointer_v<D>) ||
                      std::is_same_v<D, Class *>,
                  "a dynamic send cannot return a view into a temporary; ask for std::string");
    if constexpr (std::is_same_v<D, AbiType<R>>) return std::move(v);
    else if constexpr (ObjectPointer<D>) return std::dynamic_pointer_cast<typename SharedPtrTraits<D>::Element>(v);
    else return static_cast<D>(v);
}

// ---- boxed invocation ----

template <class A>
constexpr bool kBoxableArgument = std::is_arithmetic_v<A> || std::is_same_v<A, Id> ||
                                  std::is_same_v<A, std::string> ||
                                  (EncodedStruct<A> && std::is_trivially_copyable_v<A>);

template <class A>
struct BoxableClosure : std::false_type {};
template <class... Q>
struct BoxableClosure<std::function<void(Q...)>>
    : std::bool_constant<(kBoxableArgument<AbiType<Q>> && ...)> {};

// Boxed invocation serves methods that return nothing and take boxable
// arguments, a closure only as the last.
template <class R, class... P>
constexpr bool boxedInvocable() {
    if constexpr (!std::is_void_v<AbiType<R>>) {
        return false;
    } else if constexpr (sizeof...(P) == 0) {
        return true;
    } else {
        constexpr bool closures[] = {Closure<AbiType<P>>...};
        constexpr bool fits[] = {(kBoxableArgument<AbiType<P>> || BoxableClosure<AbiType<P>>::value)...};
        for (size_t i = 0; i < sizeof...(P); ++i) {
            if (!fits[i]) return false;
            if (closures[i] && i + 1 != sizeof...(P)) return false;
        }
        return true;
    }
}

template <class A>
std::optional<A> unboxAbi(const Id &box, const Signature::BoxedReply &reply) {
    if constexpr (std::is_same_v<A, Id>) {
        return box;
    } else if constexpr (std::is_same_v<A, bool>) {
        bool v = false;
        if (!unboxBool(box, v)) return std::nullopt;
        return v;
    } else if constexpr (std::is_same_v<A, float>) {
        float v = 0;
        if (!unboxFloat(box, v)) return std::nullopt;
        return v;
    } else if constexpr (std::is_floating_point_v<A>) {
        double v = 0;
        if (!unboxReal(box, v)) return std::nullopt;
        return static_cast<A>(v);
    } else if constexpr (std::is_integral_v<A> && std::is_signed_v<A>) {
        int64_t v = 0;
        if (!unboxSigned(box, v)) return std::nullopt;
        return static_cast<A>(v);
    } else if constexpr (std::is_integral_v<A>) {
        uint64_t v = 0;
        if (!unboxUnsigned(box, v)) return std::nullopt;
        return static_cast<A>(v);
    } else if constexpr (std::is_same_v<A, std::string>) {
        std::string v;
        if (!unboxString(box, v)) return std::nullopt;
        return v;
    } else if constexpr (Closure<A>) {
        return []<class... Q>(std::function<void(Q...)> *, const Signature::BoxedReply &r) {
            return std::optional<A>(A([r](Q... q) { r({boxAbi<AbiType<Q>>(toAbiResult<Q>(q))...}); }));
        }(static_cast<A *>(nullptr), reply);
    } else {
        if (const std::any *any = unboxAny(box))
            if (const A *value = std::any_cast<A>(any)) return *value;
        const std::vector<uint8_t> *bytes = unboxBytes(box, abiEncoding<A>());
        if (!bytes || bytes->size() != sizeof(A)) return std::nullopt;
        A value;
        std::memcpy(static_cast<void *>(&value), bytes->data(), sizeof(A));
        return value;
    }
}

template <class R, class... P>
bool boxedInvoke(void (*imp)(), QFObject *self, Sel cmd, const std::vector<Id> &arguments,
                 const Signature::BoxedReply &reply) {
    if (arguments.size() != sizeof...(P)) return false;
    return [&]<size_t... I>(std::index_sequence<I...>) {
        std::tuple<std::optional<AbiType<P>>...> values{unboxAbi<AbiType<P>>(arguments[I], reply)...};
        if (!(std::get<I>(values).has_value() && ...)) return false;
        reinterpret_cast<void (*)(QFObject *, Sel, AbiArg<P>...)>(imp)(self, cmd, *std::get<I>(values)...);
        return true;
    }(std::index_sequence_for<P...>{});
}

template <class R, class... P>
constexpr Signature::BoxedInvoke boxedInvokeFor() {
    if constexpr (boxedInvocable<R, P...>()) return &boxedInvoke<R, P...>;
    else return nullptr;
}

const Signature *internSignature(std::string key, std::vector<std::string> types,
                                 Signature::BoxedCall boxedCall, std::vector<std::string> extendedTypes,
                                 Signature::BoxedInvoke boxedInvoke);

template <class R, class... P>
const Signature *signatureOf() {
    static const Signature *const s = internSignature(
        signatureKey<R, P...>(), {abiEncoding<AbiType<R>>(), abiEncoding<AbiType<P>>()...},
        boxedCallFor<R, P...>(), {abiExtendedEncoding<AbiType<R>>(), abiExtendedEncoding<AbiType<P>>()...},
        boxedInvokeFor<R, P...>());
    return s;
}

// The same, without a call on the send path: null only while static
// initialisation has not reached it yet (callers then ask signatureOf).
template <class R, class... P>
inline const Signature *const kSignature = signatureOf<R, P...>();

template <class R>
R zeroResult() {
    if constexpr (!std::is_void_v<R>) {
        static_assert(std::is_default_constructible_v<R>, "a send's result type needs a zero value");
        return R{};
    }
}

}  // namespace detail
}  // namespace platform::runtime
