/*
 * Resolves a string key to a boxed value through an object's runtime class, and builds change
 * notification and associated objects on top of that. Observers, pending old values and
 * associations live in the object's ObjectExtras, and its one mutex covers them. A change runs as
 * a pair: willChangeValueForKey stores the old value, didChangeValueForKey takes it back, reads
 * the new one and calls the observers. Getters and observer callbacks run with that mutex
 * released, since either may come back to the same object.
 */
#include "platform/runtime/key_value.h"

#include <algorithm>
#include <cctype>

#include "platform/runtime/boxes.h"
#include "platform/runtime/internal.h"
#include "platform/runtime/send.h"

namespace platform::runtime {
namespace {

// A method of that name taking no argument, boxed; null when there is none.
Id callGetter(QFObject *object, Class *cls, Sel sel) {
    if (sel == nullptr) return nullptr;
    const Method *m = detail::lookupInstanceMethod(cls, sel);
    // Lookup reports a missing method through exists(), not through a null pointer. A signature
    // without a boxedCall cannot be called this way and also reads as null.
    if (!m->exists() || m->signature->boxedCall == nullptr) return nullptr;
    return m->signature->boxedCall(m->imp, object, sel);
}

Id readMember(QFObject *object, std::string_view key, bool &found) {
    found = true;
    // Comes before any method lookup, so the key "description" reads the dictionary's entry and
    // not the method of that name.
    if (auto *dictionary = dynamic_cast<const QFDictionary *>(object)) return dictionary->objectForKey(key);
    Class *cls = object->objectClass();
    // A method that takes arguments does not end the search; the key goes on to properties and
    // variables.
    if (Sel sel = findSelector(key); sel && cls->instanceMethod(sel) && sel->argumentCount == 0)
        return callGetter(object, cls, sel);
    // Reached when the getter's name differs from the key, as with property "purgeable" and getter
    // "isPurgeable".
    if (const Property *property = cls->property(key)) return callGetter(object, cls, property->getter);
    if (const Ivar *ivar = cls->instanceVariable(key)) return ivar->boxedValue(object);
    // Key "label" finds the variable "_label"; a key that already starts with an underscore is not
    // given a second one.
    if (!key.starts_with('_')) {
        std::string underscored = "_" + std::string(key);
        if (const Ivar *ivar = cls->instanceVariable(underscored)) return ivar->boxedValue(object);
    }
    found = false;
    return nullptr;
}

// Starts at 1 because a token of 0 marks an Observation as already invalidated.
std::atomic<uint64_t> gNextToken{1};

// "setFooBar:" -> "fooBar", for a setter that is not a declared property's.
std::string keyOfSetterName(const std::string &name) {
    if (name.size() < 5 || !name.starts_with("set") || name.back() != ':') return name;
    // "setFooBar:" has 10 characters, so 6 are taken from index 3: "FooBar". The minimum of 5
    // leaves at least one letter for key[0].
    std::string key = name.substr(3, name.size() - 4);
    key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    return key;
}

// Declared properties are searched first, from the object's class upwards, because the name alone
// can mislead: "setURL:" would give "uRL" where the property is "URL".
std::string keyOfSetter(const QFObject *object, Sel setter) {
    for (const Class *c = object->objectClass(); c; c = c->superclass())
        for (const auto &property : c->properties())
            if (property->setter == setter) return property->name;
    return keyOfSetterName(setter->name);
}

}  // namespace

Id valueForKey(QFObject *object, std::string_view key) {
    if (object == nullptr || key.empty()) return nullptr;
    bool found = false;
    return readMember(object, key, found);
}

Id valueForKeyPath(QFObject *object, std::string_view keyPath) {
    Id current;
    QFObject *at = object;
    while (at) {
        size_t dot = keyPath.find('.');
        // For "a.b", dot is 1: "a" is read, two characters are dropped and "b" is read from the
        // result. Without a dot, substr takes the whole rest.
        current = valueForKey(at, keyPath.substr(0, dot));
        if (dot == std::string_view::npos) return current;
        keyPath.remove_prefix(dot + 1);
        at = current.get();
    }
    return nullptr;
}

void *ivarStorage(QFObject *object, std::string_view name, const std::type_info &type) {
    if (object == nullptr) return nullptr;
    const Ivar *ivar = object->objectClass()->instanceVariable(name);
    // The types must match exactly, since the template in the header casts the returned pointer
    // straight to T.
    if (ivar == nullptr || *ivar->storageType != type) return nullptr;
    return ivar->storage(object);
}

// ---- observation ----

void Observation::invalidate() {
    // Clearing the token first makes a second call do nothing, such as the destructor's after an
    // explicit invalidate.
    uint64_t token = std::exchange(token_, 0);
    if (token == 0) return;
    // Keeps the object, and so its extras, alive during the removal. Declared before the lock, it
    // is released after the mutex is unlocked, which matters if this was the last reference.
    Id object = object_.lock();
    if (!object) return;
    detail::ObjectExtras *extras = detail::ObjectAccess::extras(object.get());
    if (extras == nullptr) return;
    std::lock_guard lock(extras->mutex);
    auto &list = extras->observers;
    auto it = std::find_if(list.begin(), list.end(), [token](const auto &o) { return o.token == token; });
    if (it != list.end()) {
        list.erase(it);
        extras->observerCount.fetch_sub(1, std::memory_order_relaxed);
    }
}

std::unique_ptr<Observation> observeValueForKey(const Id &object, std::string key, unsigned options,
                                                std::function<void(const KeyValueChange &)> observer) {
    if (!object || !observer) return nullptr;
    auto callback = std::make_shared<const std::function<void(const KeyValueChange &)>>(std::move(observer));
    detail::ObjectExtras *extras = detail::ObjectAccess::ensureExtras(object.get());
    uint64_t token = gNextToken.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(extras->mutex);
        extras->observers.push_back({token, key, callback});
        extras->observerCount.fetch_add(1, std::memory_order_relaxed);
    }
    // The observer is already registered here, and its first call happens before the caller
    // receives the Observation.
    if (options & kObservingInitial) (*callback)(KeyValueChange{nullptr, valueForKey(object, key), true});
    return std::make_unique<Observation>(object, token);
}

namespace {
bool observesKey(detail::ObjectExtras *extras, std::string_view key) {
    std::lock_guard lock(extras->mutex);
    return std::any_of(extras->observers.begin(), extras->observers.end(),
                       [key](const auto &o) { return o.key == key; });
}
}  // namespace

void willChangeValueForKey(QFObject *object, std::string_view key) {
    if (object == nullptr) return;
    detail::ObjectExtras *extras = detail::ObjectAccess::extras(object);
    // The counter is checked first so that an object without observers costs no lock.
    if (extras == nullptr || !detail::hasObservers(extras) || !observesKey(extras, key)) return;
    Id old = valueForKey(object, key);
    std::lock_guard lock(extras->mutex);
    extras->pendingOldValues.emplace_back(std::string(key), std::move(old));
}

void didChangeValueForKey(QFObject *object, std::string_view key) {
    if (object == nullptr) return;
    detail::ObjectExtras *extras = detail::ObjectAccess::extras(object);
    if (extras == nullptr) return;
    KeyValueChange change;
    std::vector<std::shared_ptr<const std::function<void(const KeyValueChange &)>>> callbacks;
    {
        std::lock_guard lock(extras->mutex);
        auto &pending = extras->pendingOldValues;
        // Searching from the back pairs nested changes of one key: the inner didChange takes the
        // value stored last. With no match oldValue stays null and observers are still called.
        auto it = std::find_if(pending.rbegin(), pending.rend(), [key](const auto &p) { return p.first == key; });
        if (it != pending.rend()) {
            change.oldValue = std::move(it->second);
            // Converts the reverse iterator to a forward one on the same element: for a match at
            // index 1, std::next(it) is at index 0 and its base() is index 1.
            pending.erase(std::next(it).base());
        }
        // Copying the shared pointers keeps each callback alive through the calls below, even if
        // one of them invalidates its observation.
        for (const auto &o : extras->observers)
            if (o.key == key) callbacks.push_back(o.callback);
    }
    if (callbacks.empty()) return;
    change.newValue = valueForKey(object, key);
    // Outside the lock: an observer may observe, or change, the object.
    for (const auto &callback : callbacks) (*callback)(change);
}

namespace detail {

bool hasObservers(const ObjectExtras *extras) {
    return extras->observerCount.load(std::memory_order_relaxed) > 0;
}

// The key is worked out once, so the destructor closes the same change that the constructor
// opened.
ChangeNotice::ChangeNotice(QFObject *object, Sel setter) : object_(object), key_(keyOfSetter(object, setter)) {
    willChangeValueForKey(object_, key_);
}

ChangeNotice::~ChangeNotice() { didChangeValueForKey(object_, key_); }

}  // namespace detail

// ---- associated objects ----

void setAssociatedObject(QFObject *object, const void *key, Id value, Association association) {
    if (object == nullptr || key == nullptr) return;
    // Removing a value never creates extras for an object that has none.
    detail::ObjectExtras *extras = value ? detail::ObjectAccess::ensureExtras(object)
                                         : detail::ObjectAccess::extras(object);
    if (extras == nullptr) return;
    Id released;  // dropped after the lock, in case its destructor reaches this object
    std::lock_guard lock(extras->mutex);
    auto it = extras->associations.find(key);
    if (it != extras->associations.end()) {
        released = std::move(it->second.strong);
        // The old entry must go first, because emplace leaves an existing key untouched.
        extras->associations.erase(it);
    }
    if (!value) return;
    detail::ObjectExtras::Associated entry;
    if (association == Association::Strong) entry.strong = std::move(value);
    else entry.weak = value;
    extras->associations.emplace(key, std::move(entry));
}

Id associatedObject(const QFObject *object, const void *key) {
    if (object == nullptr) return nullptr;
    detail::ObjectExtras *extras = detail::ObjectAccess::extras(object);
    if (extras == nullptr) return nullptr;
    std::lock_guard lock(extras->mutex);
    auto it = extras->associations.find(key);
    if (it == extras->associations.end()) return nullptr;
    // A weak entry has a null strong pointer, so it falls to lock(), which gives null once the
    // value is gone.
    return it->second.strong ? it->second.strong : it->second.weak.lock();
}

}  // namespace platform::runtime
