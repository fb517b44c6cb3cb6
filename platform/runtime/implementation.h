#pragma once
// Method bodies and how they are replaced.
//
// A body is a C++ member function of a registered class, or a plain function
// whose first parameter is the receiver (QFObject *self). The runtime wraps
// each in a small thunk that converts arguments (type_encoding.h), so the
// table holds one function pointer per selector.
//
// replaceMethod gives a class its own body for a selector and answers what
// the class did before (its own earlier body, or what it inherited), which a
// replacement calls to reach the original. installMethodsOfClass does that
// for every instance method of a second class.

#include <atomic>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/runtime/class.h"
#include "platform/runtime/object.h"
#include "platform/runtime/type_encoding.h"

namespace platform::runtime {

namespace detail {

struct ObjectAccess {
    static ObjectExtras *extras(const QFObject *object) {
        return object->extras_.load(std::memory_order_acquire);
    }
    static ObjectExtras *ensureExtras(const QFObject *object);
};

bool hasObservers(const ObjectExtras *extras);

// Tells observers of the property a setter sets, around the set.
class ChangeNotice {
  public:
    ChangeNotice(QFObject *object, Sel setter);
    ~ChangeNotice();
    ChangeNotice(const ChangeNotice &) = delete;
    ChangeNotice &operator=(const ChangeNotice &) = delete;

  private:
    QFObject *object_;
    std::string key_;
};

template <auto M, class C, class R, class... P>
AbiType<R> memberThunk(QFObject *self, Sel, AbiArg<P>... args) {
    C *object = static_cast<C *>(self);
    if constexpr (std::is_void_v<R>) (object->*M)(fromAbiArg<P>(args)...);
    else return toAbiResult<R>((object->*M)(fromAbiArg<P>(args)...));
}

template <auto F, class R, class... P>
AbiType<R> functionThunk(QFObject *self, Sel, AbiArg<P>... args) {
    if constexpr (std::is_void_v<R>) F(self, fromAbiArg<P>(args)...);
    else return toAbiResult<R>(F(self, fromAbiArg<P>(args)...));
}

template <auto F, class R, class... P>
AbiType<R> staticThunk(Class *, Sel, AbiArg<P>... args) {
    if constexpr (std::is_void_v<R>) F(fromAbiArg<P>(args)...);
    else return toAbiResult<R>(F(fromAbiArg<P>(args)...));
}

template <auto F, class R, class... P>
AbiType<R> classFunctionThunk(Class *cls, Sel, AbiArg<P>... args) {
    if constexpr (std::is_void_v<R>) F(cls, fromAbiArg<P>(args)...);
    else return toAbiResult<R>(F(cls, fromAbiArg<P>(args)...));
}

template <auto M, class C, class P>
void setterThunk(QFObject *self, Sel cmd, AbiArg<P> value) {
    C *object = static_cast<C *>(self);
    if (const ObjectExtras *extras = ObjectAccess::extras(self); extras && hasObservers(extras))
        [[unlikely]] {
        ChangeNotice notice(self, cmd);
        (object->*M)(fromAbiArg<P>(value));
        return;
    }
    (object->*M)(fromAbiArg<P>(value));
}

template <class F>
void (*erase(F f))() {
    return reinterpret_cast<void (*)()>(f);
}

// Member functions, const or not (noexcept ones deduce through the
// function pointer conversion).
template <auto M, class C, class R, class... P>
MethodDraft memberDraft(R (C::*)(P...)) {
    return {nullptr, signatureOf<R, P...>(), erase(&memberThunk<M, C, R, P...>), true};
}
template <auto M, class C, class R, class... P>
MethodDraft memberDraft(R (C::*)(P...) const) {
    return {nullptr, signatureOf<R, P...>(), erase(&memberThunk<M, C, R, P...>), true};
}

template <auto F, class R, class... P>
MethodDraft functionDraft(R (*)(QFObject *, P...)) {
    return {nullptr, signatureOf<R, P...>(), erase(&functionThunk<F, R, P...>), false};
}

template <class... P>
struct FirstIsClass : std::false_type {};
template <class... P>
struct FirstIsClass<Class *, P...> : std::true_type {};

template <auto F, class R, class... P>
MethodDraft classDraft(R (*)(P...)) {
    if constexpr (FirstIsClass<P...>::value) {
        return []<class First, class... Rest>(R (*)(First, Rest...)) {
            return MethodDraft{nullptr, signatureOf<R, Rest...>(),
                               erase(&classFunctionThunk<F, R, Rest...>), false};
        }(F);
    } else {
        return {nullptr, signatureOf<R, P...>(), erase(&staticThunk<F, R, P...>), false};
    }
}

template <auto F>
MethodDraft instanceDraft() {
    if constexpr (std::is_member_function_pointer_v<decltype(F)>) return memberDraft<F>(F);
    else return functionDraft<F>(F);
}

template <class F>
struct MemberOwner;
template <class C, class T>
struct MemberOwner<T C::*> {
    using type = C;
};

}  // namespace detail

// A body that can be given to a class with replaceMethod.
class Implementation {
  public:
    // A member function of a registered class (given only to that class or
    // its subclasses), or a function R f(QFObject *self, A...) (any class).
    template <auto F>
    static Implementation ofInstanceMethod() {
        detail::MethodDraft d = detail::instanceDraft<F>();
        Class *(*boundTo)() = nullptr;
        if constexpr (std::is_member_function_pointer_v<decltype(F)>) {
            using C = typename detail::MemberOwner<decltype(F)>::type;
            static_assert(std::is_same_v<typename C::RuntimeSelf, C>,
                          "the member function's class must be registered with the runtime");
            boundTo = &C::runtimeClass;
        }
        return Implementation(d.signature, d.imp, boundTo, false);
    }
    // A static member function or plain function; one whose first parameter
    // is Class * receives the class it was sent to.
    template <auto F>
    static Implementation ofClassMethod() {
        detail::MethodDraft d = detail::classDraft<F>(F);
        return Implementation(d.signature, d.imp, nullptr, true);
    }

    const Signature *signature() const { return signature_; }
    void (*imp() const)() { return imp_; }
    Class *boundTo() const { return boundTo_ ? boundTo_() : nullptr; }
    bool isClassMethod() const { return classSide_; }

  private:
    Implementation(const Signature *signature, void (*imp)(), Class *(*boundTo)(), bool classSide)
        : signature_(signature), imp_(imp), boundTo_(boundTo), classSide_(classSide) {}

    const Signature *signature_;
    void (*imp_)();
    Class *(*boundTo_)();
    bool classSide_;
};

// What a class did for a selector before a replacement.
class PreviousImplementation {
  public:
    PreviousImplementation(Class *owner, Sel sel, const Method *own, bool classSide)
        : owner_(owner), sel_(sel), own_(own), classSide_(classSide) {}

    Class *owner() const { return owner_; }
    Sel selector() const { return sel_; }
    // The class's own earlier method (its own body, or one installed by an
    // earlier replacement); null when it inherited the selector.
    const Method *ownMethod() const { return own_; }
    bool isClassMethod() const { return classSide_; }
    // The method a call reaches now: the own earlier one, or else what the
    // owner inherits, looked up at the time of the call so that a later
    // change up the chain is seen. Never null (a marker when there is none).
    const Method *resolve() const;

  private:
    Class *owner_;
    Sel sel_;
    const Method *own_;
    bool classSide_;
};

// Gives cls its own body for sel. Empty, with an error logged, when the body's
// signature differs from the method cls has now, or when a member-function
// body does not belong to cls or one of its superclasses.
std::optional<PreviousImplementation> replaceMethod(Class *cls, Sel sel,
                                                     const Implementation &implementation);

// Replaces (or adds) on target every instance method of source, each keeping
// what target had before, which source's bodies reach with callPrevious. All
// or nothing: false, with an error logged and target unchanged, when a
// signature differs or a body is a member function of a class target is not
// a kind of. Installing the same source twice on one target changes nothing.
bool installMethodsOfClass(Class *source, Class *target);

namespace detail {
// The method that a body installed from `from` replaced on the receiver's
// class chain; a marker when there is none.
const Method *previousForInstalled(const QFObject *self, Class *from, Sel sel);
}  // namespace detail

}  // namespace platform::runtime
