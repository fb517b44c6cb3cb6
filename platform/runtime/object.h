#pragma once
// The root object of the platform's dynamic object runtime. Objects are
// reference counted through std::shared_ptr (make them with std::make_shared
// or Class::createInstance); weak references are std::weak_ptr. Every object
// knows its runtime class, through which its methods are found by selector at
// run time (send.h), its members read by key (key_value.h) and its class
// checked by name (class.h).

#include <atomic>
#include <memory>
#include <string>

namespace platform::runtime {

class Class;
class QFObject;
template <class T>
class ClassBuilder;

using Id = std::shared_ptr<QFObject>;

namespace detail {
struct ObjectExtras;
struct ObjectAccess;
}  // namespace detail

class QFObject : public std::enable_shared_from_this<QFObject> {
  public:
    using RuntimeSelf = QFObject;
    using RuntimeSuper = void;
    static constexpr const char *kRuntimeClassName = "QFObject";

    QFObject() = default;
    // A copy is a new object: associated objects and observers stay with the
    // original.
    QFObject(const QFObject &) : std::enable_shared_from_this<QFObject>() {}
    QFObject &operator=(const QFObject &) { return *this; }
    virtual ~QFObject();

    // The runtime class "QFObject".
    static Class *runtimeClass();
    static void runtimeSetup(ClassBuilder<QFObject> &c);
    // The runtime class of this object: that of its most derived registered
    // C++ class.
    virtual Class *objectClass() const { return runtimeClass(); }

    // "<ClassName: 0x…>"; what "%@" prints.
    virtual std::string description() const;
    // Identity unless a class compares contents.
    virtual bool isEqual(const QFObject &other) const { return this == &other; }

  private:
    friend struct detail::ObjectAccess;
    // Associated objects and observers, made on first use, freed with the
    // object.
    mutable std::atomic<detail::ObjectExtras *> extras_{nullptr};
};

}  // namespace platform::runtime
