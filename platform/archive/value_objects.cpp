#include "platform/archive/value_objects.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/archive/keyed_archive.h"

namespace platform::archive {
namespace {

using namespace runtime;

// What writing a shared graph out in full would count (Expansion below),
// reckoned without making a value: every call the writing makes less those
// outside any repeat, which are the root's and, at each container's first
// meeting, its items'. Only a count past the bound is told; a cycle, a graph
// nested too deep or a size past a 64-bit count is left to the writing.
class RepeatCount {
  public:
    bool pastBound(const Id &root) {
        const std::optional<uint64_t> calls = size(root, 0);
        return calls && *calls - 1 - firstItems_ > kMaxSharedExpansion;
    }

  private:
    static constexpr uint64_t kCap = uint64_t{1} << 62;

    // Calls a full writing of the object makes, saturated at kCap; empty
    // where the count is left to the writing.
    std::optional<uint64_t> size(const Id &object, size_t depth) {
        if (!object) return 1;
        const Class *cls = object->objectClass();
        if (cls != QFArray::runtimeClass() && cls != QFDictionary::runtimeClass()) return 1;
        if (depth > kMaxDepth) return std::nullopt;
        auto [at, fresh] = sizes_.try_emplace(object.get(), 0);
        if (!fresh) {
            if (at->second == 0) return std::nullopt;  // a cycle
            return at->second;
        }
        uint64_t total = 1;
        auto add = [&](const Id &item) {
            const std::optional<uint64_t> n = size(item, depth + 1);
            if (!n) return false;
            total = std::min(kCap, total + *n);
            ++firstItems_;
            return true;
        };
        if (cls == QFArray::runtimeClass()) {
            for (const Id &item : static_cast<const QFArray &>(*object).objects())
                if (!add(item)) return std::nullopt;
        } else {
            for (const auto &entry : static_cast<const QFDictionary &>(*object).entries())
                if (!add(entry.second)) return std::nullopt;
        }
        // The map may have grown meanwhile: the entry is looked for again.
        sizes_[object.get()] = total;
        return total;
    }

    std::unordered_map<const QFObject *, uint64_t> sizes_;  // 0 while its items are counted
    uint64_t firstItems_ = 0;
};

// A container met again is written out again in full; an archive can share
// containers so (each holding the next twice) that a few hundred bytes would
// expand without end. Values made inside such a repeat are counted; at the
// first repeat the whole graph's count is reckoned, so one past the
// bound is refused before its values are made.
struct Expansion {
    const Id *root = nullptr;
    bool reckoned = false;
    // Containers written out so far: looked through in a short list, as
    // most values hold a few, and by hash once they are many.
    std::vector<const QFObject *> few;
    std::unordered_set<const QFObject *> many;
    size_t inRepeat = 0;
    uint64_t repeated = 0;

    // False when the container was met before.
    bool firstMeeting(const QFObject *container) {
        if (many.empty()) {
            if (std::find(few.begin(), few.end(), container) != few.end()) return false;
            if (few.size() < 32) {
                few.push_back(container);
                return true;
            }
            many.insert(few.begin(), few.end());
        }
        return many.insert(container).second;
    }
};

std::optional<Value> toValue(const Id &object, size_t depth, Expansion &x) {
    if (!object || depth > kMaxDepth) return std::nullopt;
    if (x.inRepeat > 0 && ++x.repeated > kMaxSharedExpansion) return std::nullopt;
    Class *cls = object->objectClass();
    if (cls == QFString::runtimeClass()) return Value(static_cast<const QFString &>(*object).string());
    if (cls == QFNumber::runtimeClass()) {
        const auto &n = static_cast<const QFNumber &>(*object);
        if (n.isBool()) return Value(n.boolValue());
        if (n.isReal()) return Value(n.doubleValue());
        if (n.isUnsigned()) return Value(n.unsignedIntegerValue());
        return Value(n.integerValue());
    }
    if (cls == QFData::runtimeClass()) return Value(static_cast<const QFData &>(*object).bytes());
    if (cls == QFDate::runtimeClass())
        return Value(Value::Date{static_cast<const QFDate &>(*object).timeIntervalSinceReferenceDate()});
    if (cls == QFUUID::runtimeClass()) return Value(Value::Uuid{static_cast<const QFUUID &>(*object).bytes()});
    if (cls != QFArray::runtimeClass() && cls != QFDictionary::runtimeClass()) return std::nullopt;

    const bool repeat = !x.firstMeeting(object.get());
    if (repeat && !x.reckoned) {
        x.reckoned = true;
        if (x.root && RepeatCount().pastBound(*x.root)) return std::nullopt;
    }
    x.inRepeat += repeat;
    std::optional<Value> result;
    if (cls == QFArray::runtimeClass()) {
        Value::Array items;
        for (const Id &item : static_cast<const QFArray &>(*object).objects()) {
            std::optional<Value> v = toValue(item, depth + 1, x);
            if (!v) break;
            items.push_back(std::move(*v));
        }
        if (items.size() == static_cast<const QFArray &>(*object).objects().size()) result = Value(std::move(items));
    } else {
        Value::Dictionary entries;
        bool complete = true;
        for (const auto &[key, item] : static_cast<const QFDictionary &>(*object).entries()) {
            std::optional<Value> v = toValue(item, depth + 1, x);
            if (!v) {
                complete = false;
                break;
            }
            entries.emplace(key, std::move(*v));
        }
        if (complete) result = Value(std::move(entries));
    }
    x.inRepeat -= repeat;
    return result;
}

}  // namespace

Id objectFromValue(const Value &value) {
    switch (value.type()) {
        case Value::Type::Null:
        case Value::Type::Fd: return nullptr;
        case Value::Type::Bool: return std::make_shared<QFNumber>(value.boolValue());
        case Value::Type::Int: return std::make_shared<QFNumber>(value.intValue());
        case Value::Type::UInt: return std::make_shared<QFNumber>(value.uintValue());
        case Value::Type::Real: return std::make_shared<QFNumber>(value.realValue());
        case Value::Type::String: return std::make_shared<QFString>(*value.asString());
        case Value::Type::Data: return std::make_shared<QFData>(*value.asData());
        case Value::Type::Date: return std::make_shared<QFDate>(value.asDate()->secondsSinceReference);
        case Value::Type::UUID: return std::make_shared<QFUUID>(value.asUuid()->bytes);
        case Value::Type::Array: {
            std::vector<Id> items;
            for (const Value &item : *value.asArray()) {
                Id object = objectFromValue(item);
                if (!object) return nullptr;
                items.push_back(std::move(object));
            }
            return std::make_shared<QFArray>(std::move(items));
        }
        case Value::Type::Dictionary: {
            QFDictionary::Entries entries;
            for (const auto &[key, item] : *value.asDictionary()) {
                Id object = objectFromValue(item);
                if (!object) return nullptr;
                entries.emplace(key, std::move(object));
            }
            return std::make_shared<QFDictionary>(std::move(entries));
        }
    }
    return nullptr;
}

std::optional<Value> valueFromObject(const Id &object) {
    Expansion expansion;
    expansion.root = &object;
    return toValue(object, 0, expansion);
}

const std::vector<Class *> &propertyListClasses() {
    static const std::vector<Class *> classes = {
        QFString::runtimeClass(), QFNumber::runtimeClass(), QFData::runtimeClass(),     QFDate::runtimeClass(),
        QFUUID::runtimeClass(),   QFArray::runtimeClass(),  QFDictionary::runtimeClass()};
    return classes;
}

std::optional<Bytes> archiveValue(const Value &value, Error *error) {
    Id object = objectFromValue(value);
    if (!object) {
        setError(error, Error::make(kErrorDomain, kErrorNotCodable, "the value is null or holds a null or a file descriptor"));
        return std::nullopt;
    }
    return QFKeyedArchiver::archivedDataWithRootObject(object, error);
}

std::optional<Value> unarchiveValue(std::span<const uint8_t> data, Error *error) {
    Id object = QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(propertyListClasses(), data, error);
    if (!object) return std::nullopt;
    std::optional<Value> value = valueFromObject(object);
    if (!value)
        setError(error, Error::make(kErrorDomain, kErrorMalformed, "the archive's shared objects expand too far"));
    return value;
}

}  // namespace platform::archive
