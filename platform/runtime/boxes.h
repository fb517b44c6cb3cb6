#pragma once
// The runtime's value objects: what a number, string, struct or closure is
// boxed into when it is read by key, and the collection and property-list
// objects (data, date, UUID, array, dictionary) that archives carry.

#include <any>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/object.h"
#include "platform/runtime/registration.h"

namespace platform::runtime {

class QFNumber : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFNumber, QFObject)

    QFNumber() : QFNumber(int64_t{0}) {}
    explicit QFNumber(bool value) : value_(value), encoding_('B') {}
    explicit QFNumber(int64_t value, char encoding = 'q') : value_(value), encoding_(encoding) {}
    explicit QFNumber(uint64_t value, char encoding = 'Q') : value_(value), encoding_(encoding) {}
    explicit QFNumber(double value, char encoding = 'd') : value_(value), encoding_(encoding) {}

    // The encoding of the value it was made from ("B", "i", "Q", "f", ...).
    char encoding() const { return encoding_; }
    bool isBool() const { return std::holds_alternative<bool>(value_); }
    bool isReal() const { return std::holds_alternative<double>(value_); }
    bool isUnsigned() const { return std::holds_alternative<uint64_t>(value_); }

    bool boolValue() const;
    int64_t integerValue() const;  // reals truncate, out-of-range values clamp
    uint64_t unsignedIntegerValue() const;
    double doubleValue() const;
    float floatValue() const;  // held to float's range; a value that is no number stays one

    std::string description() const override;
    bool isEqual(const QFObject &other) const override;

  private:
    std::variant<bool, int64_t, uint64_t, double> value_;
    char encoding_;
};

class QFString : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFString, QFObject)

    QFString() = default;
    explicit QFString(std::string text) : text_(std::move(text)) {}

    const std::string &string() const { return text_; }
    uint64_t length() const { return text_.size(); }

    std::string description() const override { return text_; }
    bool isEqual(const QFObject &other) const override;

  private:
    std::string text_;
};

// A boxed struct or closure, with its type encoding.
class QFValue : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFValue, QFObject)

    QFValue() = default;
    QFValue(std::any value, std::string encoding) : value_(std::move(value)), encoding_(std::move(encoding)) {}
    // A struct known only by its encoding and bytes (one that came from
    // another process); read it as its type with unboxAbi.
    QFValue(std::string encoding, std::vector<uint8_t> bytes)
        : encoding_(std::move(encoding)), bytes_(std::move(bytes)) {}
    QFValue(std::any value, std::string encoding, std::vector<uint8_t> bytes)
        : value_(std::move(value)), encoding_(std::move(encoding)), bytes_(std::move(bytes)) {}
    template <class T>
    static std::shared_ptr<QFValue> valueWith(const T &value) {
        return std::static_pointer_cast<QFValue>(detail::boxAbi<AbiType<T>>(value));
    }

    const std::string &typeEncoding() const { return encoding_; }
    // The value when it holds a T, else null.
    template <class T>
    const T *get() const {
        return std::any_cast<T>(&value_);
    }
    // The struct's bytes; empty unless made from bytes or from a trivially
    // copyable struct.
    const std::vector<uint8_t> &bytes() const { return bytes_; }
    const std::any &value() const { return value_; }

    std::string description() const override;

  private:
    std::any value_;
    std::string encoding_;
    std::vector<uint8_t> bytes_;
};

class QFData : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFData, QFObject)

    QFData() = default;
    explicit QFData(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    const std::vector<uint8_t> &bytes() const { return bytes_; }
    uint64_t length() const { return bytes_.size(); }

    std::string description() const override;
    bool isEqual(const QFObject &other) const override;

  private:
    std::vector<uint8_t> bytes_;
};

// A moment, in seconds since 2001-01-01T00:00:00Z.
class QFDate : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFDate, QFObject)

    QFDate() = default;
    explicit QFDate(double secondsSinceReference) : seconds_(secondsSinceReference) {}

    double timeIntervalSinceReferenceDate() const { return seconds_; }

    std::string description() const override;
    bool isEqual(const QFObject &other) const override;

  private:
    double seconds_ = 0;
};

class QFUUID : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFUUID, QFObject)

    QFUUID() = default;
    explicit QFUUID(std::array<uint8_t, 16> bytes) : bytes_(bytes) {}

    const std::array<uint8_t, 16> &bytes() const { return bytes_; }

    std::string description() const override;
    bool isEqual(const QFObject &other) const override;

  private:
    std::array<uint8_t, 16> bytes_{};
};

class QFArray : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFArray, QFObject)

    QFArray() = default;
    explicit QFArray(std::vector<Id> objects) : objects_(std::move(objects)) {}

    const std::vector<Id> &objects() const { return objects_; }
    uint64_t count() const { return objects_.size(); }
    // Null out of range.
    Id objectAtIndex(uint64_t index) const { return index < objects_.size() ? objects_[index] : nullptr; }

    std::string description() const override;
    bool isEqual(const QFObject &other) const override;

  private:
    std::vector<Id> objects_;
};

// String keys, as in a property list. Reading one by key gives the object
// stored under the key.
class QFDictionary : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFDictionary, QFObject)

    using Entries = std::map<std::string, Id, std::less<>>;

    QFDictionary() = default;
    explicit QFDictionary(Entries entries) : entries_(std::move(entries)) {}

    const Entries &entries() const { return entries_; }
    uint64_t count() const { return entries_.size(); }
    // Null when absent.
    Id objectForKey(std::string_view key) const;

    std::string description() const override;
    bool isEqual(const QFObject &other) const override;

  private:
    Entries entries_;
};

// Contents-equal (isEqual), and both null counts as equal.
bool objectsEqual(const Id &a, const Id &b);

}  // namespace platform::runtime
