// The runtime's tables: selectors, signatures, classes, protocols and method
// records, and the method caches in front of them.
//
// One lock guards the class tables and every cache write. Sends that hit a
// cache take no lock; a miss looks the selector up under the lock and caches
// the answer (a marker when there is no method, so a missing method is also
// answered from the cache). Any change to a method table clears every cache.

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/class.h"
#include "platform/runtime/implementation.h"
#include "platform/runtime/protocol_registration.h"
#include "platform/runtime/registration.h"
#include "platform/runtime/send.h"

namespace platform::runtime {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "runtime");
    return h;
}

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// ---- selectors ----

struct SelectorTable {
    std::mutex mutex;
    std::unordered_map<std::string_view, Selector *, StringHash, std::equal_to<>> byName;
    uint32_t serial = 0;
};

SelectorTable &selectors() {
    static SelectorTable *table = new SelectorTable;  // lives as long as the process
    return *table;
}

std::string withoutBlanks(std::string_view name) {
    std::string s;
    s.reserve(name.size());
    for (char ch : name)
        if (ch != ' ') s.push_back(ch);
    return s;
}

// ---- signatures ----

struct SignatureTable {
    std::mutex mutex;
    std::unordered_map<std::string, Signature *> byKey;
};

SignatureTable &signatures() {
    static SignatureTable *table = new SignatureTable;
    return *table;
}

// ---- classes, protocols, methods ----

struct Registry {
    Registry() {
        protocols.emplace("QFObject", new Protocol("QFObject", {},
                                                   {{selector("description"), true, true, "@"}}));
    }

    std::mutex mutex;
    std::unordered_map<std::string, Class *, StringHash, std::equal_to<>> classesByName;
    std::vector<Class *> classes;
    std::unordered_map<std::string, Protocol *, StringHash, std::equal_to<>> protocols;
    std::deque<Method> methods;                     // stable addresses
    std::unordered_map<Sel, const Method *> missing;  // markers of absent methods
};

Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

thread_local const void *tLoadingImage = nullptr;

// Callers hold the registry lock.
const Method *findInChain(Class *cls, Sel sel, bool classSide) {
    for (Class *c = cls; c; c = c->superclass()) {
        auto &own = detail::ClassAccess::ownMethods(c, classSide);
        if (auto it = own.find(sel); it != own.end()) return it->second;
    }
    return nullptr;
}

const Method *missingMarker(Registry &r, Sel sel) {
    auto [it, inserted] = r.missing.try_emplace(sel, nullptr);
    if (inserted) {
        r.methods.push_back(Method{sel, nullptr, nullptr, nullptr, nullptr, nullptr});
        it->second = &r.methods.back();
    }
    return it->second;
}

void invalidateCaches(Registry &r) {
    for (Class *c : r.classes) {
        detail::ClassAccess::cache(c, false).clear();
        detail::ClassAccess::cache(c, true).clear();
    }
}

const Method *addMethod(Registry &r, Method m) {
    r.methods.push_back(m);
    return &r.methods.back();
}

std::string methodName(const Class *cls, Sel sel, bool classSide) {
    return platform::format("%c[%s %s]", classSide ? '+' : '-', cls ? cls->name() : std::string("?"),
                            sel ? sel->name : std::string("?"));
}

}  // namespace

// ---- selectors ----

Sel selector(std::string_view name) {
    std::string clean = withoutBlanks(name);
    SelectorTable &t = selectors();
    std::lock_guard lock(t.mutex);
    if (auto it = t.byName.find(clean); it != t.byName.end()) return it->second;
    auto *s = new Selector;
    s->name = std::move(clean);
    // Consecutive serials times the golden ratio spread evenly over any
    // power-of-two table.
    s->hash = ++t.serial * 2654435761u;
    s->argumentCount = static_cast<uint32_t>(std::count(s->name.begin(), s->name.end(), ':'));
    t.byName.emplace(s->name, s);
    return s;
}

Sel findSelector(std::string_view name) {
    SelectorTable &t = selectors();
    std::lock_guard lock(t.mutex);
    auto it = t.byName.find(name);
    if (it == t.byName.end() && name.find(' ') != std::string_view::npos) it = t.byName.find(withoutBlanks(name));
    return it == t.byName.end() ? nullptr : it->second;
}

// ---- signatures ----

std::string Signature::typeEncoding() const {
    std::string s;
    for (const std::string &t : types) s += t;
    return s;
}

namespace detail {

const Signature *internSignature(std::string key, std::vector<std::string> types,
                                 Signature::BoxedCall boxedCall, std::vector<std::string> extendedTypes,
                                 Signature::BoxedInvoke boxedInvoke) {
    SignatureTable &t = signatures();
    std::lock_guard lock(t.mutex);
    auto [it, inserted] = t.byKey.try_emplace(key, nullptr);
    if (inserted)
        it->second = new Signature{std::move(key), std::move(types), boxedCall, std::move(extendedTypes), boxedInvoke};
    return it->second;
}

// ---- the method cache ----

namespace {
// Returns false when the selector was there already (its entry replaced).
bool insertInto(std::atomic<const Method *> *slots, uint32_t mask, const Method *m) {
    uint32_t i = m->sel->hash & mask;
    for (;;) {
        const Method *there = slots[i].load(std::memory_order_relaxed);
        if (there == nullptr) break;
        if (there->sel == m->sel) {
            slots[i].store(m, std::memory_order_release);
            return false;
        }
        i = (i + 1) & mask;
    }
    slots[i].store(m, std::memory_order_release);
    return true;
}
}  // namespace

MethodCache::MethodCache() {
    arrays_.push_back(std::make_unique<std::atomic<const Method *>[]>(1));
    slots_.store(arrays_.back().get(), std::memory_order_release);
}

void MethodCache::insert(const Method *method) {
    uint32_t mask = mask_.load(std::memory_order_relaxed);
    std::atomic<const Method *> *slots = slots_.load(std::memory_order_relaxed);
    const uint32_t capacity = mask + 1;
    // Keep a quarter of the slots empty so every probe ends.
    if ((used_ + 1) * 4 > capacity * 3) {
        const uint32_t bigger = std::max<uint32_t>(8, capacity * 2);
        arrays_.push_back(std::make_unique<std::atomic<const Method *>[]>(bigger));
        std::atomic<const Method *> *grown = arrays_.back().get();
        for (uint32_t i = 0; i < capacity; ++i)
            if (const Method *m = slots[i].load(std::memory_order_relaxed)) insertInto(grown, bigger - 1, m);
        slots = grown;
        mask = bigger - 1;
        slots_.store(slots, std::memory_order_release);
        mask_.store(mask, std::memory_order_release);
    }
    if (insertInto(slots, mask, method)) ++used_;
}

void MethodCache::clear() {
    const uint32_t mask = mask_.load(std::memory_order_relaxed);
    std::atomic<const Method *> *slots = slots_.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i <= mask; ++i) slots[i].store(nullptr, std::memory_order_release);
    used_ = 0;
}

// ---- classes ----

Class *ClassAccess::create(ClassDraft &&draft, const void *image) {
    auto *c = new Class();
    c->name_ = std::move(draft.name);
    c->superclass_ = draft.superclass;
    c->factory_ = draft.factory;
    c->image_ = image;
    c->ivars_ = std::move(draft.ivars);
    c->properties_ = std::move(draft.properties);
    c->protocols_ = std::move(draft.protocols);
    for (auto &ivar : c->ivars_) ivar->owner = c;
    for (auto &property : c->properties_) property->owner = c;
    return c;
}

MethodCache &ClassAccess::cache(Class *c, bool classSide) {
    return classSide ? c->classCache_ : c->instanceCache_;
}

std::unordered_map<Sel, const Method *> &ClassAccess::ownMethods(Class *c, bool classSide) {
    return classSide ? c->ownClassMethods_ : c->ownInstanceMethods_;
}

Class *commitClass(ClassDraft &&draft) {
    std::vector<MethodDraft> instanceMethods = std::move(draft.instanceMethods);
    std::vector<MethodDraft> classMethods = std::move(draft.classMethods);
    Class *cls = ClassAccess::create(std::move(draft), tLoadingImage);
    bool duplicate = false;
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        for (auto [list, classSide] : {std::pair{&instanceMethods, false}, std::pair{&classMethods, true}}) {
            auto &own = ClassAccess::ownMethods(cls, classSide);
            for (const MethodDraft &d : *list)
                own[d.sel] = addMethod(r, Method{d.sel, d.signature, d.imp, cls, d.bound ? cls : nullptr, nullptr});
        }
        duplicate = !r.classesByName.try_emplace(cls->name(), cls).second;
        r.classes.push_back(cls);
    }
    // Two images defining one class name: the first stays the one found by
    // name; the second still works for its own instances.
    if (duplicate) logger().error("class %s is registered twice; the first stays the one found by name", cls->name());
    return cls;
}

const Method *lookupSlow(Class *cls, Sel sel, bool classSide) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    const Method *m = findInChain(cls, sel, classSide);
    if (m == nullptr) m = missingMarker(r, sel);
    ClassAccess::cache(cls, classSide).insert(m);
    return m;
}

void reportSignatureMismatch(const Class *cls, Sel sel, const Signature *sent, const Method *method,
                             bool classSide) {
    logger().error("%s sent with signature %s, but the method's is %s; answering zero",
                   methodName(cls, sel, classSide), sent->typeEncoding(), method->signature->typeEncoding());
}

const Method *previousForInstalled(const QFObject *self, Class *from, Sel sel) {
    Registry &r = registry();
    Class *start = self->objectClass();  // outside the lock: it may register the class
    Class *inheritFrom = nullptr;
    {
        std::lock_guard lock(r.mutex);
        for (Class *c = start; c; c = c->superclass()) {
            auto &own = ClassAccess::ownMethods(c, false);
            auto it = own.find(sel);
            if (it == own.end()) continue;
            for (const Method *m = it->second; m; m = m->previous) {
                if (m->origin != from) continue;
                if (m->previous) return m->previous;
                inheritFrom = c->superclass();
                if (inheritFrom == nullptr) return missingMarker(r, sel);
                break;
            }
            if (inheritFrom) break;
        }
        if (inheritFrom == nullptr) return missingMarker(r, sel);
    }
    return lookupInstanceMethod(inheritFrom, sel);
}

bool registerProtocol(std::string_view name, void (*setup)(ProtocolBuilder &)) {
    ProtocolBuilder builder;
    setup(builder);
    Registry &r = registry();
    bool inserted = false;
    {
        std::lock_guard lock(r.mutex);
        auto [it, fresh] = r.protocols.try_emplace(std::string(name), nullptr);
        if (fresh) it->second = new Protocol(std::string(name), std::move(builder.inherited), std::move(builder.methods));
        inserted = fresh;
    }
    if (!inserted) logger().error("protocol %s is registered twice; the first stays", std::string(name));
    return inserted;
}

}  // namespace detail

// ---- class queries ----

const std::vector<std::string> &Method::types() const {
    static const std::vector<std::string> none;
    return signature ? signature->types : none;
}

std::string Ivar::typeEncoding() const {
    if (isObject && !protocol.empty()) return "<" + protocol + ">";
    if (isObject) return objectClass ? objectClass()->name() : "@";
    return encoding;
}

std::string Property::typeEncoding() const {
    if (objectClass) return objectClass()->name();
    return encoding;
}

bool Class::isSubclassOfClass(const Class *other) const {
    if (other == nullptr) return false;
    for (const Class *c = this; c; c = c->superclass_)
        if (c == other) return true;
    return false;
}

bool Class::conformsToProtocol(std::string_view protocol) const {
    for (const Class *c = this; c; c = c->superclass_) {
        for (const std::string &p : c->protocols_) {
            if (p == protocol) return true;
            if (const Protocol *declared = protocolFromString(p); declared && declared->conformsToProtocol(protocol))
                return true;
        }
    }
    return false;
}

bool Class::conformsToProtocol(const Protocol *protocol) const {
    return protocol && conformsToProtocol(protocol->name());
}

Id Class::createInstance() const { return factory_ ? factory_() : nullptr; }

const Method *Class::instanceMethod(Sel sel) const {
    if (sel == nullptr) return nullptr;
    const Method *m = detail::lookupInstanceMethod(const_cast<Class *>(this), sel);
    return m->exists() ? m : nullptr;
}

const Method *Class::classMethod(Sel sel) const {
    if (sel == nullptr) return nullptr;
    const Method *m = detail::lookupClassMethod(const_cast<Class *>(this), sel);
    return m->exists() ? m : nullptr;
}

const Ivar *Class::instanceVariable(std::string_view name) const {
    for (const Class *c = this; c; c = c->superclass_)
        for (const auto &ivar : c->ivars_)
            if (ivar->name == name) return ivar.get();
    return nullptr;
}

const Property *Class::property(std::string_view name) const {
    for (const Class *c = this; c; c = c->superclass_)
        for (const auto &property : c->properties_)
            if (property->name == name) return property.get();
    return nullptr;
}

// ---- protocols ----

namespace {
// Protocols may name each other in a loop; stop rather than recurse forever.
constexpr int kMaxProtocolDepth = 32;

const Protocol::MethodDescription *describeMethod(const Protocol *p, Sel sel, bool instance, int depth) {
    for (const auto &m : p->methods())
        if (m.sel == sel && m.isInstanceMethod == instance) return &m;
    if (depth >= kMaxProtocolDepth) return nullptr;
    for (const std::string &name : p->inheritedProtocols())
        if (const Protocol *parent = protocolFromString(name))
            if (const auto *m = describeMethod(parent, sel, instance, depth + 1)) return m;
    return nullptr;
}

bool protocolConforms(const Protocol *p, std::string_view name, int depth) {
    if (p->name() == name) return true;
    if (depth >= kMaxProtocolDepth) return false;
    for (const std::string &inherited : p->inheritedProtocols()) {
        if (inherited == name) return true;
        if (const Protocol *parent = protocolFromString(inherited); parent && protocolConforms(parent, name, depth + 1))
            return true;
    }
    return false;
}

void requiredInstanceSelectors(const Protocol *p, std::vector<Sel> &out, int depth) {
    for (const auto &m : p->methods())
        if (m.isRequired && m.isInstanceMethod) out.push_back(m.sel);
    if (depth >= kMaxProtocolDepth) return;
    for (const std::string &name : p->inheritedProtocols())
        if (const Protocol *parent = protocolFromString(name)) requiredInstanceSelectors(parent, out, depth + 1);
}
}  // namespace

const Protocol::MethodDescription *Protocol::methodDescription(Sel sel, bool isInstanceMethod) const {
    return sel ? describeMethod(this, sel, isInstanceMethod, 0) : nullptr;
}

bool Protocol::conformsToProtocol(std::string_view name) const { return protocolConforms(this, name, 0); }

// ---- lookups by name and checks ----

Class *classFromString(std::string_view name) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.classesByName.find(name);
    return it == r.classesByName.end() ? nullptr : it->second;
}

Protocol *registerProtocolNamed(std::string_view name, std::vector<std::string> inherited) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto [it, fresh] = r.protocols.try_emplace(std::string(name), nullptr);
    if (!fresh) return nullptr;
    it->second = new Protocol(std::string(name), std::move(inherited), {});
    return it->second;
}

Protocol *protocolFromString(std::string_view name) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.protocols.find(name);
    return it == r.protocols.end() ? nullptr : it->second;
}

bool isKindOfClass(const QFObject *object, const Class *cls) {
    return object && cls && object->objectClass()->isSubclassOfClass(cls);
}

bool isMemberOfClass(const QFObject *object, const Class *cls) {
    return object && cls && object->objectClass() == cls;
}

Id castAsClass(const Id &object, const Class *cls, bool *mismatch) {
    if (mismatch) *mismatch = false;
    if (!object || isKindOfClass(object.get(), cls)) return object;
    if (mismatch) *mismatch = true;
    return nullptr;
}

bool instancesRespondToRequiredMethods(const Class *cls, const Protocol *protocol) {
    if (cls == nullptr || protocol == nullptr) return false;
    std::vector<Sel> required;
    requiredInstanceSelectors(protocol, required, 0);
    return std::all_of(required.begin(), required.end(),
                       [cls](Sel sel) { return cls->instancesRespondToSelector(sel); });
}

ImageLoadScope::ImageLoadScope(const void *image) : previous_(tLoadingImage) { tLoadingImage = image; }
ImageLoadScope::~ImageLoadScope() { tLoadingImage = previous_; }

// ---- replacement ----

const Method *PreviousImplementation::resolve() const {
    if (own_) return own_;
    Class *super = owner_ ? owner_->superclass() : nullptr;
    if (super)
        return classSide_ ? detail::lookupClassMethod(super, sel_) : detail::lookupInstanceMethod(super, sel_);
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    return missingMarker(r, sel_);
}

std::optional<PreviousImplementation> replaceMethod(Class *cls, Sel sel, const Implementation &implementation) {
    if (cls == nullptr || sel == nullptr || implementation.imp() == nullptr) return std::nullopt;
    const bool classSide = implementation.isClassMethod();
    const Signature *signature = implementation.signature();
    if (signature->types.size() != sel->argumentCount + 1) {
        logger().error("cannot replace %s: the body takes %d arguments", methodName(cls, sel, classSide),
                       static_cast<int>(signature->types.size()) - 1);
        return std::nullopt;
    }
    Class *bound = implementation.boundTo();
    if (bound && !cls->isSubclassOfClass(bound)) {
        logger().error("cannot replace %s with a member function of %s", methodName(cls, sel, classSide),
                       bound->name());
        return std::nullopt;
    }
    Registry &r = registry();
    const Method *own = nullptr;
    std::string currentTypes;
    {
        std::lock_guard lock(r.mutex);
        const Method *current = findInChain(cls, sel, classSide);
        if (current == nullptr || current->signature == signature) {
            auto &table = detail::ClassAccess::ownMethods(cls, classSide);
            if (auto it = table.find(sel); it != table.end()) own = it->second;
            table[sel] = addMethod(r, Method{sel, signature, implementation.imp(), nullptr, bound, own});
            invalidateCaches(r);
            return PreviousImplementation(cls, sel, own, classSide);
        }
        currentTypes = current->signature->typeEncoding();
    }
    logger().error("cannot replace %s: the body's signature %s differs from %s", methodName(cls, sel, classSide),
                   signature->typeEncoding(), currentTypes);
    return std::nullopt;
}

bool installMethodsOfClass(Class *source, Class *target) {
    if (source == nullptr || target == nullptr) return false;
    Registry &r = registry();
    std::string problem;
    {
        std::lock_guard lock(r.mutex);
        auto &from = detail::ClassAccess::ownMethods(source, false);
        auto &into = detail::ClassAccess::ownMethods(target, false);
        for (const auto &[sel, m] : from) {
            if (auto it = into.find(sel); it != into.end())
                for (const Method *there = it->second; there; there = there->previous)
                    if (there->origin == source) return true;  // installed already
        }
        for (const auto &[sel, m] : from) {
            if (m->boundTo && !target->isSubclassOfClass(m->boundTo)) {
                problem = platform::format("%s is a member function of %s", methodName(source, sel, false),
                                           m->boundTo->name());
                break;
            }
            const Method *current = findInChain(target, sel, false);
            if (current && current->signature != m->signature) {
                problem = platform::format("%s has signature %s, %s has %s", methodName(source, sel, false),
                                           m->signature->typeEncoding(), methodName(target, sel, false),
                                           current->signature->typeEncoding());
                break;
            }
        }
        if (problem.empty()) {
            for (const auto &[sel, m] : from) {
                const Method *own = nullptr;
                if (auto it = into.find(sel); it != into.end()) own = it->second;
                into[sel] = addMethod(r, Method{sel, m->signature, m->imp, source, m->boundTo, own});
            }
            invalidateCaches(r);
            return true;
        }
    }
    logger().error("cannot install the methods of %s on %s: %s", source->name(), target->name(), problem);
    return false;
}

}  // namespace platform::runtime
