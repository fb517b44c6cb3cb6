#pragma once
// Classes, methods, instance variables, properties and protocols of the
// object runtime, found by name at run time.
//
// A class is registered once (registration.h) and lives as long as the
// process. Its method tables are keyed by selector and may change later
// (replaceMethod, installMethodsOfClass); every class keeps a cache of the
// methods it has been sent, and any change to any table clears every cache,
// so a replacement is seen at once by every caller, subclasses included.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/runtime/object.h"
#include "platform/runtime/selector.h"
#include "platform/runtime/type_encoding.h"

namespace platform::runtime {

class Protocol;

// One implementation of one selector. Records never change and live as long
// as the process; a replacement makes a new record that remembers the one it
// replaced.
struct Method {
    Sel sel = nullptr;
    const Signature *signature = nullptr;  // null: the class has no such method
    void (*imp)() = nullptr;
    Class *origin = nullptr;           // the class whose registration supplied imp
    Class *boundTo = nullptr;          // imp casts its receiver to this class's C++ type
    const Method *previous = nullptr;  // the class's own method that this one replaced

    bool exists() const { return imp != nullptr; }
    // The encodings of the result and of each argument ("B", "@").
    const std::vector<std::string> &types() const;
};

// An instance variable: a member of the C++ class, reachable by name.
struct Ivar {
    std::string name;
    std::string encoding;                  // of non-object variables
    Class *(*objectClass)() = nullptr;     // object variables typed by a class
    bool isObject = false;
    bool isWeak = false;
    std::string protocol;                  // object variables typed only by a protocol
    const std::type_info *storageType = nullptr;
    void *(*storage)(QFObject *object) = nullptr;
    Id (*boxedValue)(QFObject *object) = nullptr;
    Class *owner = nullptr;

    // The class name of an object variable ("UILabel", "QFString" for a
    // string), "<Protocol>" for one typed by a protocol, "@" for one typed
    // only as an object, else the type encoding.
    std::string typeEncoding() const;
};

// A declared property: a getter and, unless read-only, a setter.
struct Property {
    std::string name;
    std::string encoding;
    Class *(*objectClass)() = nullptr;
    Sel getter = nullptr;
    Sel setter = nullptr;  // null when read-only
    Class *owner = nullptr;

    bool isReadOnly() const { return setter == nullptr; }
    std::string typeEncoding() const;  // as Ivar::typeEncoding
};

enum class Requirement { Required, Optional };

class Protocol {
  public:
    struct MethodDescription {
        Sel sel = nullptr;
        bool isRequired = true;
        bool isInstanceMethod = true;
        std::string types;  // may be empty when the protocol does not say
    };

    Protocol(std::string name, std::vector<std::string> inherited,
             std::vector<MethodDescription> methods)
        : name_(std::move(name)), inherited_(std::move(inherited)), methods_(std::move(methods)) {}

    const std::string &name() const { return name_; }
    const std::vector<std::string> &inheritedProtocols() const { return inherited_; }
    const std::vector<MethodDescription> &methods() const { return methods_; }
    // Own or inherited; null when the protocol does not declare it.
    const MethodDescription *methodDescription(Sel sel, bool isInstanceMethod) const;
    // True for its own name and every protocol it inherits.
    bool conformsToProtocol(std::string_view name) const;
    std::string description() const { return name_; }

  private:
    std::string name_;
    std::vector<std::string> inherited_;
    std::vector<MethodDescription> methods_;
};

namespace detail {

// A per-class cache from selector to method: open addressing over a
// power-of-two array. Lookups take no lock; writers hold the runtime's lock.
// Arrays only grow and are never freed while a reader may hold one; the
// array is published before the mask that covers it, so a reader that sees a
// mask always indexes an array at least that large.
class MethodCache {
  public:
    MethodCache();

    const Method *find(Sel sel) const noexcept {
        const uint32_t mask = mask_.load(std::memory_order_acquire);
        const std::atomic<const Method *> *slots = slots_.load(std::memory_order_acquire);
        uint32_t i = sel->hash & mask;
        for (uint32_t n = 0; n <= mask; ++n) {
            const Method *m = slots[i].load(std::memory_order_acquire);
            if (m == nullptr) return nullptr;
            if (m->sel == sel) return m;
            i = (i + 1) & mask;
        }
        return nullptr;
    }
    void insert(const Method *method);
    void clear();

  private:
    using Slots = std::unique_ptr<std::atomic<const Method *>[]>;

    std::atomic<uint32_t> mask_{0};
    std::atomic<std::atomic<const Method *> *> slots_{nullptr};
    uint32_t used_ = 0;
    std::vector<Slots> arrays_;  // the current one and every retired one
};

struct MethodDraft {
    Sel sel = nullptr;
    const Signature *signature = nullptr;
    void (*imp)() = nullptr;
    bool bound = false;  // a member-function body of the class being registered
};

// What a registration block collects before the class is published.
struct ClassDraft {
    std::string name;
    Class *superclass = nullptr;
    Id (*factory)() = nullptr;
    std::vector<MethodDraft> instanceMethods;
    std::vector<MethodDraft> classMethods;
    std::vector<std::unique_ptr<Ivar>> ivars;
    std::vector<std::unique_ptr<Property>> properties;
    std::vector<std::string> protocols;
};

Class *commitClass(ClassDraft &&draft);
const Method *lookupSlow(Class *cls, Sel sel, bool classSide);
struct ClassAccess;

}  // namespace detail

class Class {
  public:
    const std::string &name() const { return name_; }
    Class *superclass() const { return superclass_; }
    // True for the class itself and every class that derives from other.
    bool isSubclassOfClass(const Class *other) const;
    // Declared by the class or a superclass, directly or through protocol
    // inheritance.
    bool conformsToProtocol(std::string_view protocol) const;
    bool conformsToProtocol(const Protocol *protocol) const;
    const std::vector<std::string> &protocols() const { return protocols_; }

    bool canCreateInstances() const { return factory_ != nullptr; }
    // A new instance made with the C++ class's default constructor; null for
    // a class without one.
    Id createInstance() const;

    // The current method, own or inherited; null when there is none.
    const Method *instanceMethod(Sel sel) const;
    const Method *classMethod(Sel sel) const;
    bool instancesRespondToSelector(Sel sel) const { return instanceMethod(sel) != nullptr; }
    bool respondsToSelector(Sel sel) const { return classMethod(sel) != nullptr; }

    // Own or inherited; null when there is none.
    const Ivar *instanceVariable(std::string_view name) const;
    const Property *property(std::string_view name) const;
    const std::vector<std::unique_ptr<Ivar>> &ivars() const { return ivars_; }
    const std::vector<std::unique_ptr<Property>> &properties() const { return properties_; }

    // The image (loaded shared object) whose code registered the class; null
    // for the program itself.
    const void *image() const { return image_; }
    std::string description() const { return name_; }

  private:
    friend struct detail::ClassAccess;
    Class() = default;

    std::string name_;
    Class *superclass_ = nullptr;
    Id (*factory_)() = nullptr;
    const void *image_ = nullptr;
    std::vector<std::unique_ptr<Ivar>> ivars_;
    std::vector<std::unique_ptr<Property>> properties_;
    std::vector<std::string> protocols_;
    // Guarded by the runtime's lock.
    std::unordered_map<Sel, const Method *> ownInstanceMethods_;
    std::unordered_map<Sel, const Method *> ownClassMethods_;
    detail::MethodCache instanceCache_;
    detail::MethodCache classCache_;
};

namespace detail {
struct ClassAccess {
    static const MethodCache &instanceCache(const Class *c) { return c->instanceCache_; }
    static const MethodCache &classCache(const Class *c) { return c->classCache_; }
    // For the runtime's own code.
    static Class *create(ClassDraft &&draft, const void *image);
    static MethodCache &cache(Class *c, bool classSide);
    static std::unordered_map<Sel, const Method *> &ownMethods(Class *c, bool classSide);
};

// Never null: a class without the method gives a marker whose imp is null.
inline const Method *lookupInstanceMethod(Class *cls, Sel sel) {
    const Method *m = ClassAccess::instanceCache(cls).find(sel);
    return m ? m : lookupSlow(cls, sel, false);
}
inline const Method *lookupClassMethod(Class *cls, Sel sel) {
    const Method *m = ClassAccess::classCache(cls).find(sel);
    return m ? m : lookupSlow(cls, sel, true);
}
}  // namespace detail

// ---- finding classes and checking objects ----

// Null when no class of that name is registered.
Class *classFromString(std::string_view name);
// Null when no protocol of that name is registered.
Protocol *protocolFromString(std::string_view name);

bool isKindOfClass(const QFObject *object, const Class *cls);
inline bool isKindOfClass(const Id &object, const Class *cls) { return isKindOfClass(object.get(), cls); }
bool isMemberOfClass(const QFObject *object, const Class *cls);
// The object when it is null or of the class (or a subclass), else null; a
// non-null object of another class sets *mismatch.
Id castAsClass(const Id &object, const Class *cls, bool *mismatch = nullptr);
// Checked cast to a C++ class: null on a mismatch.
template <class T>
std::shared_ptr<T> cast(const Id &object) {
    return std::dynamic_pointer_cast<T>(object);
}
// Instances of cls answer every required instance method of the protocol
// (inherited protocols included).
bool instancesRespondToRequiredMethods(const Class *cls, const Protocol *protocol);

// Classes registered while a scope is open belong to that image: a bundle
// opens one around loading its shared object, whose static initialisers
// register its classes.
class ImageLoadScope {
  public:
    explicit ImageLoadScope(const void *image);
    ~ImageLoadScope();
    ImageLoadScope(const ImageLoadScope &) = delete;
    ImageLoadScope &operator=(const ImageLoadScope &) = delete;

  private:
    const void *previous_;
};

}  // namespace platform::runtime
