#pragma once
// Reading members by key, observing them, and keeping objects on objects.
//
// valueForKey reads, in this order: a method of that name that takes no
// argument (a property's getter included), a declared property of that name,
// an instance variable of that name, and one named "_" + key (a QFDictionary
// answers with its entry for the key instead). The result is
// boxed: numbers and booleans into QFNumber, strings into QFString, structs
// and closures into QFValue; objects come as they are (a weak variable as
// its object, or null once that is gone). A missing member, a null object or
// a key path through a missing member gives null; nothing ever throws.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "platform/runtime/class.h"
#include "platform/runtime/object.h"

namespace platform::runtime {

Id valueForKey(QFObject *object, std::string_view key);
inline Id valueForKey(const Id &object, std::string_view key) { return valueForKey(object.get(), key); }
// "a.b.c": valueForKey of each component on the result of the one before.
Id valueForKeyPath(QFObject *object, std::string_view keyPath);
inline Id valueForKeyPath(const Id &object, std::string_view keyPath) {
    return valueForKeyPath(object.get(), keyPath);
}

// The storage of an instance variable of exactly type T, or null when the
// object's class has no such variable or it is of another type.
void *ivarStorage(QFObject *object, std::string_view name, const std::type_info &type);
template <class T>
T *ivarStorage(QFObject *object, std::string_view name) {
    return static_cast<T *>(ivarStorage(object, name, typeid(T)));
}

// ---- key-value observation ----

struct KeyValueChange {
    Id oldValue;  // null for the initial call
    Id newValue;
    bool isInitial = false;
};

enum ObservingOptions : unsigned {
    kObservingDefault = 0,
    kObservingInitial = 1,  // call the observer at once with the current value
};

// An observation lasts until it is invalidated or destroyed, or until the
// object goes away. It holds the object weakly.
class Observation {
  public:
    Observation(std::weak_ptr<QFObject> object, uint64_t token) : object_(std::move(object)), token_(token) {}
    ~Observation() { invalidate(); }
    Observation(const Observation &) = delete;
    Observation &operator=(const Observation &) = delete;

    void invalidate();

  private:
    std::weak_ptr<QFObject> object_;
    uint64_t token_;
};

// Calls observer, on the thread that makes the change, whenever the key's
// value changes: when its property is set through the runtime (a send of the
// setter), or between willChangeValueForKey and didChangeValueForKey. Null
// when object is null.
std::unique_ptr<Observation> observeValueForKey(const Id &object, std::string key, unsigned options,
                                                std::function<void(const KeyValueChange &)> observer);
// For code that changes a value without the runtime's setter.
void willChangeValueForKey(QFObject *object, std::string_view key);
void didChangeValueForKey(QFObject *object, std::string_view key);

// ---- associated objects ----

enum class Association { Strong, Weak };

// Keeps value on object under a private address (the address of a static of
// the caller's); a null value removes it. Strong values are released when the
// object goes away; weak ones do not keep their value alive.
void setAssociatedObject(QFObject *object, const void *key, Id value,
                         Association association = Association::Strong);
// Null when unset, or when a weak value has gone away.
Id associatedObject(const QFObject *object, const void *key);

}  // namespace platform::runtime
