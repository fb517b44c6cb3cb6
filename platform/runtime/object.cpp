#include "platform/runtime/object.h"

#include "platform/base/format.h"
#include "platform/runtime/internal.h"
#include "platform/runtime/registration.h"

namespace platform::runtime {

QFObject::~QFObject() { delete extras_.load(std::memory_order_acquire); }

Class *QFObject::runtimeClass() {
    static Class *const cls = detail::registerClass<QFObject>();
    return cls;
}

// Registered at load, so the root class is found by name before anyone asks
// for it from C++.
[[maybe_unused]] static Class *const kRootRegistered = QFObject::runtimeClass();

void QFObject::runtimeSetup(ClassBuilder<QFObject> &c) {
    c.method<&QFObject::description>("description");
    c.conformsTo("QFObject");
}

std::string QFObject::description() const {
    return platform::format("<%s: %p>", objectClass()->name(), static_cast<const void *>(this));
}

namespace detail {

ObjectExtras *ObjectAccess::ensureExtras(const QFObject *object) {
    ObjectExtras *extras = object->extras_.load(std::memory_order_acquire);
    if (extras) return extras;
    auto *fresh = new ObjectExtras;
    if (object->extras_.compare_exchange_strong(extras, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;  // another thread won
    return extras;
}

}  // namespace detail
}  // namespace platform::runtime
