#include "platform/runtime/boxes.h"

#include <cmath>
#include <limits>

#include "platform/base/format.h"
#include "platform/base/numeric.h"

namespace platform::runtime {

// ---- QFNumber ----

PLATFORM_RUNTIME_REGISTER(QFNumber) {
    c.method<&QFNumber::boolValue>("boolValue");
    c.method<&QFNumber::integerValue>("integerValue");
    c.method<&QFNumber::unsignedIntegerValue>("unsignedIntegerValue");
    c.method<&QFNumber::doubleValue>("doubleValue");
    c.method<&QFNumber::floatValue>("floatValue");
}

bool QFNumber::boolValue() const {
    return std::visit([](auto v) { return v != 0; }, value_);
}

float QFNumber::floatValue() const {
    // A double past float's range cannot be converted: it is held at the end.
    const double v = doubleValue();
    constexpr double kLargest = std::numeric_limits<float>::max();
    if (v > kLargest) return std::numeric_limits<float>::max();
    if (v < -kLargest) return std::numeric_limits<float>::lowest();
    return static_cast<float>(v);
}

int64_t QFNumber::integerValue() const {
    return std::visit(
        [](auto v) -> int64_t {
            using V = decltype(v);
            if constexpr (std::is_same_v<V, double>) {
                return truncatedInt64(v);
            } else if constexpr (std::is_same_v<V, uint64_t>) {
                return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                           ? std::numeric_limits<int64_t>::max()
                           : static_cast<int64_t>(v);
            } else {
                return static_cast<int64_t>(v);
            }
        },
        value_);
}

uint64_t QFNumber::unsignedIntegerValue() const {
    return std::visit(
        [](auto v) -> uint64_t {
            using V = decltype(v);
            if constexpr (std::is_same_v<V, double>) {
                if (std::isnan(v) || v <= 0) return 0;
                if (v >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
                return static_cast<uint64_t>(v);
            } else if constexpr (std::is_same_v<V, int64_t>) {
                return v < 0 ? 0 : static_cast<uint64_t>(v);
            } else {
                return static_cast<uint64_t>(v);
            }
        },
        value_);
}

double QFNumber::doubleValue() const {
    return std::visit([](auto v) { return static_cast<double>(v); }, value_);
}

std::string QFNumber::description() const {
    return std::visit(
        [](auto v) -> std::string {
            using V = decltype(v);
            if constexpr (std::is_same_v<V, bool>) return v ? "1" : "0";
            else if constexpr (std::is_same_v<V, double>) return platform::format("%g", v);
            else return std::to_string(v);
        },
        value_);
}

bool QFNumber::isEqual(const QFObject &other) const {
    auto *n = dynamic_cast<const QFNumber *>(&other);
    if (n == nullptr) return false;
    if (isReal() || n->isReal()) return doubleValue() == n->doubleValue();
    if (isUnsigned() != n->isUnsigned()) {
        const QFNumber &u = isUnsigned() ? *this : *n;
        const QFNumber &s = isUnsigned() ? *n : *this;
        return s.integerValue() >= 0 && static_cast<uint64_t>(s.integerValue()) == u.unsignedIntegerValue();
    }
    return isUnsigned() ? unsignedIntegerValue() == n->unsignedIntegerValue()
                        : integerValue() == n->integerValue();
}

// ---- QFString ----

PLATFORM_RUNTIME_REGISTER(QFString) { c.method<&QFString::length>("length"); }

bool QFString::isEqual(const QFObject &other) const {
    auto *s = dynamic_cast<const QFString *>(&other);
    return s && s->text_ == text_;
}

// ---- QFValue ----

PLATFORM_RUNTIME_REGISTER(QFValue) { c.method<&QFValue::typeEncoding>("typeEncoding"); }

std::string QFValue::description() const { return platform::format("<QFValue %s>", encoding_); }

// ---- QFData ----

PLATFORM_RUNTIME_REGISTER(QFData) { c.method<&QFData::length>("length"); }

std::string QFData::description() const {
    std::string s = "<";
    for (size_t i = 0; i < bytes_.size(); ++i) {
        if (i > 0 && i % 4 == 0) s += ' ';
        s += platform::format("%02x", bytes_[i]);
    }
    return s + ">";
}

bool QFData::isEqual(const QFObject &other) const {
    auto *d = dynamic_cast<const QFData *>(&other);
    return d && d->bytes_ == bytes_;
}

// ---- QFDate ----

PLATFORM_RUNTIME_REGISTER(QFDate) {
    c.method<&QFDate::timeIntervalSinceReferenceDate>("timeIntervalSinceReferenceDate");
}

std::string QFDate::description() const { return platform::format("<QFDate %f>", seconds_); }

bool QFDate::isEqual(const QFObject &other) const {
    auto *d = dynamic_cast<const QFDate *>(&other);
    return d && d->seconds_ == seconds_;
}

// ---- QFUUID ----

PLATFORM_RUNTIME_REGISTER(QFUUID) {}

std::string QFUUID::description() const {
    std::string s;
    for (size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += platform::format("%02X", bytes_[i]);
    }
    return s;
}

bool QFUUID::isEqual(const QFObject &other) const {
    auto *u = dynamic_cast<const QFUUID *>(&other);
    return u && u->bytes_ == bytes_;
}

// ---- QFArray ----

PLATFORM_RUNTIME_REGISTER(QFArray) { c.method<&QFArray::count>("count"); }

std::string QFArray::description() const {
    std::string s = "(";
    for (size_t i = 0; i < objects_.size(); ++i) {
        if (i) s += ", ";
        s += objects_[i] ? objects_[i]->description() : "(null)";
    }
    return s + ")";
}

bool QFArray::isEqual(const QFObject &other) const {
    auto *a = dynamic_cast<const QFArray *>(&other);
    if (a == nullptr || a->objects_.size() != objects_.size()) return false;
    for (size_t i = 0; i < objects_.size(); ++i)
        if (!objectsEqual(objects_[i], a->objects_[i])) return false;
    return true;
}

// ---- QFDictionary ----

PLATFORM_RUNTIME_REGISTER(QFDictionary) { c.method<&QFDictionary::count>("count"); }

Id QFDictionary::objectForKey(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
}

std::string QFDictionary::description() const {
    std::string s = "{";
    for (const auto &[key, value] : entries_)
        s += platform::format(" %s = %s;", key, value ? value->description() : std::string("(null)"));
    return s + " }";
}

bool QFDictionary::isEqual(const QFObject &other) const {
    auto *d = dynamic_cast<const QFDictionary *>(&other);
    if (d == nullptr || d->entries_.size() != entries_.size()) return false;
    for (const auto &[key, value] : entries_) {
        auto it = d->entries_.find(key);
        if (it == d->entries_.end() || !objectsEqual(value, it->second)) return false;
    }
    return true;
}

bool objectsEqual(const Id &a, const Id &b) {
    if (!a || !b) return !a && !b;
    return a == b || a->isEqual(*b);
}

// ---- boxing ----

namespace detail {

Class *stringClass() { return QFString::runtimeClass(); }

Id boxBool(bool value) { return std::make_shared<QFNumber>(value); }
Id boxSigned(int64_t value, char encoding) { return std::make_shared<QFNumber>(value, encoding); }
Id boxUnsigned(uint64_t value, char encoding) { return std::make_shared<QFNumber>(value, encoding); }
Id boxReal(double value, char encoding) { return std::make_shared<QFNumber>(value, encoding); }
Id boxString(const std::string &value) { return std::make_shared<QFString>(value); }
Id boxAny(std::any value, const std::string &encoding) { return std::make_shared<QFValue>(std::move(value), encoding); }
Id boxStruct(std::any value, const std::string &encoding, const void *bytes, size_t size) {
    const auto *b = static_cast<const uint8_t *>(bytes);
    return std::make_shared<QFValue>(std::move(value), encoding, std::vector<uint8_t>(b, b + size));
}

bool unboxBool(const Id &box, bool &out) {
    auto *n = dynamic_cast<const QFNumber *>(box.get());
    if (!n) return false;
    out = n->boolValue();
    return true;
}

bool unboxSigned(const Id &box, int64_t &out) {
    auto *n = dynamic_cast<const QFNumber *>(box.get());
    if (!n) return false;
    out = n->integerValue();
    return true;
}

bool unboxUnsigned(const Id &box, uint64_t &out) {
    auto *n = dynamic_cast<const QFNumber *>(box.get());
    if (!n) return false;
    out = n->unsignedIntegerValue();
    return true;
}

bool unboxReal(const Id &box, double &out) {
    auto *n = dynamic_cast<const QFNumber *>(box.get());
    if (!n) return false;
    out = n->doubleValue();
    return true;
}

bool unboxFloat(const Id &box, float &out) {
    auto *n = dynamic_cast<const QFNumber *>(box.get());
    if (!n) return false;
    out = n->floatValue();
    return true;
}

bool unboxString(const Id &box, std::string &out) {
    auto *s = dynamic_cast<const QFString *>(box.get());
    if (!s) return false;
    out = s->string();
    return true;
}

const std::any *unboxAny(const Id &box) {
    auto *v = dynamic_cast<const QFValue *>(box.get());
    return v && v->value().has_value() ? &v->value() : nullptr;
}

const std::vector<uint8_t> *unboxBytes(const Id &box, const std::string &encoding) {
    auto *v = dynamic_cast<const QFValue *>(box.get());
    return v && v->typeEncoding() == encoding && !v->bytes().empty() ? &v->bytes() : nullptr;
}

}  // namespace detail
}  // namespace platform::runtime
