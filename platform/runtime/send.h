#pragma once
// Dynamic send: a method found by selector on the receiver's class when the
// call is made, through the class's method cache.
//
//   send<int>(object, "count"_sel)                    result given, arguments deduced
//   send<void(uint32_t, bool)>(object, "setLevel:animated:"_sel, 3, true)
//                                                     the whole signature given
//   send<Id>(cls, "sharedInstance"_sel)               a class method
//
// The arguments' C++ types (type_encoding.h) must agree with the method's
// signature. A null receiver, a missing method or a method of another
// signature gives a zero result: 0, false, null, "", an empty closure, a
// value-initialised struct.

#include <type_traits>
#include <utility>

#include "platform/runtime/class.h"
#include "platform/runtime/implementation.h"
#include "platform/runtime/object.h"
#include "platform/runtime/selector.h"
#include "platform/runtime/type_encoding.h"

namespace platform::runtime {

namespace detail {

void reportSignatureMismatch(const Class *cls, Sel sel, const Signature *sent, const Method *method,
                             bool classSide);

template <class Shape>
struct Send;

template <class R, class... P>
struct Send<R(P...)> {
    static_assert(!std::is_reference_v<R>, "a dynamic send returns a value; ask for the type, not a reference");
    using Result = R;
    using InstanceImp = AbiType<R> (*)(QFObject *, Sel, AbiArg<P>...);
    using ClassImp = AbiType<R> (*)(Class *, Sel, AbiArg<P>...);

    // The hot path stays inline at the call site: class, cache probe,
    // signature check, call. Everything unusual goes out of line.
    template <class... A>
    [[gnu::always_inline]] static R toInstance(QFObject *self, Sel sel, A &&...args) {
        if (self == nullptr || sel == nullptr) [[unlikely]] return zeroResult<R>();
        return invoke(lookupInstanceMethod(self->objectClass(), sel), self, sel, std::forward<A>(args)...);
    }

    template <class... A>
    [[gnu::always_inline]] static R invoke(const Method *m, QFObject *self, Sel sel, A &&...args) {
        if (m->signature == kSignature<R, P...>) [[likely]] return call(m, self, sel, std::forward<A>(args)...);
        return invokeChecked(m, self, sel, std::forward<A>(args)...);
    }

    template <class... A>
    static R toClass(Class *cls, Sel sel, A &&...args) {
        if (cls == nullptr || sel == nullptr) [[unlikely]] return zeroResult<R>();
        return invokeClass(lookupClassMethod(cls, sel), cls, sel, std::forward<A>(args)...);
    }

    template <class... A>
    static R invokeClass(const Method *m, Class *cls, Sel sel, A &&...args) {
        if (m->signature != kSignature<R, P...> && m->signature != signatureOf<R, P...>()) [[unlikely]] {
            if (m->imp) reportSignatureMismatch(cls, sel, signatureOf<R, P...>(), m, true);
            return zeroResult<R>();
        }
        auto imp = reinterpret_cast<ClassImp>(m->imp);
        if constexpr (std::is_void_v<R>) imp(cls, sel, toAbiArg<P>(std::forward<A>(args))...);
        else return fromAbiResult<R>(imp(cls, sel, toAbiArg<P>(std::forward<A>(args))...));
    }

  private:
    template <class... A>
    static R call(const Method *m, QFObject *self, Sel sel, A &&...args) {
        auto imp = reinterpret_cast<InstanceImp>(m->imp);
        if constexpr (std::is_void_v<R>) imp(self, sel, toAbiArg<P>(std::forward<A>(args))...);
        else return fromAbiResult<R>(imp(self, sel, toAbiArg<P>(std::forward<A>(args))...));
    }

    // No method (the marker), a signature not interned yet (during static
    // initialisation), or another signature.
    template <class... A>
    [[gnu::noinline]] static R invokeChecked(const Method *m, QFObject *self, Sel sel, A &&...args) {
        if (m->signature == signatureOf<R, P...>()) return call(m, self, sel, std::forward<A>(args)...);
        if (m->imp) reportSignatureMismatch(self->objectClass(), sel, signatureOf<R, P...>(), m, false);
        return zeroResult<R>();
    }
};

// A result type alone means the arguments' own (decayed) types.
template <class Shape, class... A>
struct ShapeOf {
    using type = Shape(std::decay_t<A>...);
};
template <class R, class... P, class... A>
struct ShapeOf<R(P...), A...> {
    using type = R(P...);
};
template <class Shape, class... A>
using SendFor = Send<typename ShapeOf<Shape, A...>::type>;

}  // namespace detail

template <class Shape = void, class... A>
[[gnu::always_inline]] inline auto send(QFObject *receiver, Sel sel, A &&...args) {
    return detail::SendFor<Shape, A...>::toInstance(receiver, sel, std::forward<A>(args)...);
}
template <class Shape = void, class T, class... A>
    requires std::is_base_of_v<QFObject, T>
[[gnu::always_inline]] inline auto send(const std::shared_ptr<T> &receiver, Sel sel, A &&...args) {
    return detail::SendFor<Shape, A...>::toInstance(receiver.get(), sel, std::forward<A>(args)...);
}
template <class Shape = void, class... A>
auto send(Class *receiver, Sel sel, A &&...args) {
    return detail::SendFor<Shape, A...>::toClass(receiver, sel, std::forward<A>(args)...);
}

inline bool respondsToSelector(const QFObject *object, Sel sel) {
    return object && sel && detail::lookupInstanceMethod(object->objectClass(), sel)->exists();
}
inline bool respondsToSelector(const Id &object, Sel sel) { return respondsToSelector(object.get(), sel); }

// A send that starts the look-up at `from` (a superclass of the receiver's
// class): how a subclass's body reaches the method it overrides, including
// one a bundle gave that superclass later.
template <class Shape = void, class... A>
auto sendSuper(Class *from, QFObject *self, Sel sel, A &&...args) {
    using S = detail::SendFor<Shape, A...>;
    if (self == nullptr || sel == nullptr || from == nullptr) return detail::zeroResult<typename S::Result>();
    return S::invoke(detail::lookupInstanceMethod(from, sel), self, sel, std::forward<A>(args)...);
}

// Calls what a replacement replaced (PreviousImplementation::resolve).
template <class Shape = void, class... A>
auto callPrevious(const PreviousImplementation &previous, QFObject *self, A &&...args) {
    using S = detail::SendFor<Shape, A...>;
    if (self == nullptr) return detail::zeroResult<typename S::Result>();
    return S::invoke(previous.resolve(), self, previous.selector(), std::forward<A>(args)...);
}
template <class Shape = void, class... A>
auto callPrevious(const PreviousImplementation &previous, Class *cls, A &&...args) {
    using S = detail::SendFor<Shape, A...>;
    if (cls == nullptr) return detail::zeroResult<typename S::Result>();
    return S::invokeClass(previous.resolve(), cls, previous.selector(), std::forward<A>(args)...);
}

// From a body that installMethodsOfClass copied from `installedFrom`: calls
// the method that body replaced on the receiver's class (the class's own
// earlier body, or what it inherits).
template <class Shape = void, class... A>
auto callPrevious(QFObject *self, Class *installedFrom, Sel sel, A &&...args) {
    using S = detail::SendFor<Shape, A...>;
    if (self == nullptr || sel == nullptr) return detail::zeroResult<typename S::Result>();
    return S::invoke(detail::previousForInstalled(self, installedFrom, sel), self, sel,
                     std::forward<A>(args)...);
}

}  // namespace platform::runtime
