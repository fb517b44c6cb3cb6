#pragma once
// How a C++ class declares itself to the runtime: one line in the class and
// one block beside its code.
//
//   class Thermostat : public platform::runtime::QFObject {
//     public:
//       PLATFORM_RUNTIME_CLASS(Thermostat, platform::runtime::QFObject)
//       int target() const;
//       void setTarget(int target);
//       bool adjustByAnimated(int delta, bool animated);
//     private:
//       std::shared_ptr<Label> label_;
//   };
//
//   PLATFORM_RUNTIME_REGISTER(Thermostat) {
//       c.property<&Thermostat::target, &Thermostat::setTarget>("target");
//       c.method<&Thermostat::adjustByAnimated>("adjustBy:animated:");
//       c.ivar<&Thermostat::label_>("_label");
//       c.conformsTo("ThermostatControl");
//   }
//
// The class is registered when its code is loaded (program start, or a
// bundle's shared object being opened), so it is found by name at once. Its
// runtime name is the C++ name without namespaces; PLATFORM_RUNTIME_CLASS_NAMED
// gives another. A default-constructible class can be instantiated by name.

#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "platform/base/assert.h"
#include "platform/runtime/class.h"
#include "platform/runtime/implementation.h"
#include "platform/runtime/object.h"
#include "platform/runtime/selector.h"
#include "platform/runtime/type_encoding.h"

namespace platform::runtime {

namespace detail {

Class *stringClass();  // QFString, the class strings box into

template <class F>
struct ResultOf;
template <class C, class R, class... P>
struct ResultOf<R (C::*)(P...)> {
    using type = R;
};
template <class C, class R, class... P>
struct ResultOf<R (C::*)(P...) const> {
    using type = R;
};
template <class R, class... P>
struct ResultOf<R (*)(QFObject *, P...)> {
    using type = R;
};

// How a member of type M is described: the class of an object (null for
// "any object"), or the type encoding.
struct TypeDescription {
    std::string encoding;
    Class *(*objectClass)() = nullptr;
    bool isObject = false;
};

template <class M>
TypeDescription describeType() {
    using D = std::remove_cvref_t<M>;
    if constexpr (ObjectPointer<D> || WeakObjectPointer<D>) {
        using E = std::remove_cv_t<typename std::conditional_t<ObjectPointer<D>, SharedPtrTraits<D>,
                                                               WeakPtrTraits<D>>::Element>;
        if constexpr (std::is_same_v<E, QFObject>) return TypeDescription{std::string(1, '@'), nullptr, true};
        else return TypeDescription{std::string(1, '@'), &E::runtimeClass, true};
    } else if constexpr (std::is_same_v<D, std::string>) {
        return TypeDescription{std::string(1, '@'), &stringClass, true};
    } else {
        return TypeDescription{abiEncoding<AbiType<D>>(), nullptr, false};
    }
}

template <class M>
Id boxMember(const M &value) {
    if constexpr (WeakObjectPointer<M>) return Id(value.lock());
    else if constexpr (ObjectPointer<M>) return Id(value);
    else return boxAbi<AbiType<M>>(toAbiResult<M>(value));
}

template <auto S, class C, class P>
MethodDraft setterDraft(void (C::*)(P)) {
    return {nullptr, signatureOf<void, P>(), erase(&setterThunk<S, C, P>), true};
}

template <class T>
Id makeInstance() {
    return std::make_shared<T>();
}

inline std::string runtimeName(std::string_view cppName) {
    size_t colons = cppName.rfind("::");
    return std::string(colons == std::string_view::npos ? cppName : cppName.substr(colons + 2));
}

}  // namespace detail

template <class T>
class ClassBuilder {
  public:
    explicit ClassBuilder(detail::ClassDraft &draft) : draft_(draft) {}

    // An instance method: a member function of T (or of a base of T), or a
    // function R f(QFObject *self, A...) (the form a class whose methods are
    // installed on other classes uses).
    template <auto F>
    ClassBuilder &method(std::string_view name) {
        if constexpr (std::is_member_function_pointer_v<decltype(F)>) {
            static_assert(std::is_base_of_v<typename detail::MemberOwner<decltype(F)>::type, T>,
                          "a member function of another class");
        }
        add(draft_.instanceMethods, name, detail::instanceDraft<F>());
        return *this;
    }

    // A class method: a static member function or plain function; one whose
    // first parameter is Class * receives the class it was sent to.
    template <auto F>
    ClassBuilder &classMethod(std::string_view name) {
        add(draft_.classMethods, name, detail::classDraft<F>(F));
        return *this;
    }

    // An instance variable: a data member of T (or of a base of T). An
    // object variable may be typed by a protocol its values conform to
    // (a delegate or data source): its type then reads "<Protocol>".
    template <auto P>
    ClassBuilder &ivar(std::string_view name, std::string_view protocol = {}) {
        using Owner = typename detail::MemberOwner<decltype(P)>::type;
        using M = std::remove_cvref_t<decltype(std::declval<Owner &>().*P)>;
        static_assert(std::is_base_of_v<Owner, T>, "a data member of another class");
        auto ivar = std::make_unique<Ivar>();
        ivar->name = std::string(name);
        ivar->storageType = &typeid(M);
        ivar->storage = [](QFObject *object) -> void * {
            return const_cast<M *>(&(static_cast<T *>(object)->*P));
        };
        ivar->boxedValue = [](QFObject *object) -> Id {
            return detail::boxMember<M>(static_cast<T *>(object)->*P);
        };
        ivar->isWeak = detail::WeakObjectPointer<M>;
        detail::TypeDescription type = detail::describeType<M>();
        ivar->encoding = std::move(type.encoding);
        ivar->objectClass = type.objectClass;
        ivar->isObject = type.isObject;
        if (type.isObject) ivar->protocol = std::string(protocol);
        draft_.ivars.push_back(std::move(ivar));
        return *this;
    }

    // A declared property with its getter (named like the property unless a
    // getter name is given, "isPurgeable" for "purgeable") and, unless
    // read-only, its setter "setName:". Setting it through the runtime tells
    // its observers (key_value.h).
    template <auto G, auto S = nullptr>
    ClassBuilder &property(std::string_view name, std::string_view getterName = {}) {
        std::string getter(getterName.empty() ? name : getterName);
        method<G>(getter);
        auto property = std::make_unique<Property>();
        property->name = std::string(name);
        property->getter = selector(getter);
        detail::TypeDescription type = detail::describeType<typename detail::ResultOf<decltype(G)>::type>();
        property->encoding = std::move(type.encoding);
        property->objectClass = type.objectClass;
        if constexpr (!std::is_null_pointer_v<decltype(S)>) {
            static_assert(std::is_base_of_v<typename detail::MemberOwner<decltype(S)>::type, T>,
                          "a setter of another class");
            std::string setter = "set" + std::string(name) + ":";
            setter[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(setter[3])));
            add(draft_.instanceMethods, setter, detail::setterDraft<S>(S));
            property->setter = selector(setter);
        }
        draft_.properties.push_back(std::move(property));
        return *this;
    }

    ClassBuilder &conformsTo(std::string_view protocol) {
        draft_.protocols.emplace_back(protocol);
        return *this;
    }

  private:
    void add(std::vector<detail::MethodDraft> &list, std::string_view name, detail::MethodDraft d) {
        d.sel = selector(name);
        // One colon per argument: a name that disagrees is a programming error.
        PLATFORM_ASSERT(d.sel->argumentCount + 1 == d.signature->types.size());
        list.push_back(d);
    }

    detail::ClassDraft &draft_;
};

// A protocol: methods by selector, required or optional, instance or class.
class ProtocolBuilder {
  public:
    ProtocolBuilder &inherits(std::string_view protocol) {
        inherited.emplace_back(protocol);
        return *this;
    }
    // types: the encodings of the result and each argument run together
    // ("B@"), or empty.
    ProtocolBuilder &instanceMethod(std::string_view name, Requirement requirement = Requirement::Required,
                                    std::string_view types = {}) {
        methods.push_back({selector(name), requirement == Requirement::Required, true, std::string(types)});
        return *this;
    }
    ProtocolBuilder &classMethod(std::string_view name, Requirement requirement = Requirement::Required,
                                 std::string_view types = {}) {
        methods.push_back({selector(name), requirement == Requirement::Required, false, std::string(types)});
        return *this;
    }

    std::vector<std::string> inherited;
    std::vector<Protocol::MethodDescription> methods;
};

namespace detail {

Class *commitClass(ClassDraft &&draft);

template <class T>
Class *registerClass() {
    static_assert(std::is_same_v<typename T::RuntimeSelf, T>, "PLATFORM_RUNTIME_CLASS missing");
    using Super = typename T::RuntimeSuper;
    ClassDraft draft;
    draft.name = runtimeName(T::kRuntimeClassName);
    if constexpr (!std::is_void_v<Super>) {
        static_assert(std::is_base_of_v<Super, T>, "the runtime superclass must be a C++ base");
        draft.superclass = Super::runtimeClass();
    }
    if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>)
        draft.factory = &makeInstance<T>;
    ClassBuilder<T> builder(draft);
    T::runtimeSetup(builder);
    return commitClass(std::move(draft));
}

// Keeps the class where objectClass() reads it without a call.
inline Class *publishClass(std::atomic<Class *> &slot, Class *cls) {
    slot.store(cls, std::memory_order_release);
    return cls;
}

// Registers a protocol; a second protocol of the same name is refused (logged).
bool registerProtocol(std::string_view name, void (*setup)(ProtocolBuilder &));

}  // namespace detail
}  // namespace platform::runtime

#define PLATFORM_RUNTIME_CONCAT2(a, b) a##b
#define PLATFORM_RUNTIME_CONCAT(a, b) PLATFORM_RUNTIME_CONCAT2(a, b)

// In the class body, in a public section.
#define PLATFORM_RUNTIME_CLASS_NAMED(Self, Base, Name)                           \
    using RuntimeSelf = Self;                                                    \
    using RuntimeSuper = Base;                                                   \
    static constexpr const char *kRuntimeClassName = Name;                       \
    static ::platform::runtime::Class *runtimeClass();                           \
    static void runtimeSetup(::platform::runtime::ClassBuilder<Self> &c);        \
    static inline std::atomic<::platform::runtime::Class *> runtimeClassSlot{};  \
    ::platform::runtime::Class *objectClass() const override {                   \
        ::platform::runtime::Class *cls = runtimeClassSlot.load(std::memory_order_relaxed); \
        return cls ? cls : runtimeClass();                                       \
    }
#define PLATFORM_RUNTIME_CLASS(Self, Base) PLATFORM_RUNTIME_CLASS_NAMED(Self, Base, #Self)

// Beside the class's code, followed by the registration block.
#define PLATFORM_RUNTIME_REGISTER(Self)                                                        \
    ::platform::runtime::Class *Self::runtimeClass() {                                         \
        static ::platform::runtime::Class *const cls = ::platform::runtime::detail::publishClass(  \
            Self::runtimeClassSlot, ::platform::runtime::detail::registerClass<Self>());          \
        return cls;                                                                            \
    }                                                                                          \
    [[maybe_unused]] static ::platform::runtime::Class *const PLATFORM_RUNTIME_CONCAT(         \
        kRuntimeRegistered, __LINE__) = Self::runtimeClass();                                  \
    void Self::runtimeSetup([[maybe_unused]] ::platform::runtime::ClassBuilder<Self> &c)

// At namespace scope in one source file, followed by the protocol's block
// (ProtocolBuilder &p).
#define PLATFORM_RUNTIME_PROTOCOL(Name)                                                          \
    static void PLATFORM_RUNTIME_CONCAT(runtimeProtocolSetup, __LINE__)(                         \
        ::platform::runtime::ProtocolBuilder &);                                                 \
    [[maybe_unused]] static const bool PLATFORM_RUNTIME_CONCAT(kRuntimeProtocolRegistered,       \
                                                               __LINE__) =                       \
        ::platform::runtime::detail::registerProtocol(                                           \
            Name, &PLATFORM_RUNTIME_CONCAT(runtimeProtocolSetup, __LINE__));                     \
    static void PLATFORM_RUNTIME_CONCAT(runtimeProtocolSetup, __LINE__)(                         \
        [[maybe_unused]] ::platform::runtime::ProtocolBuilder & p)
