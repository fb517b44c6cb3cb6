#pragma once
// Keyed archives: an object graph written as a property list with an object
// table and class names, and read back only as classes the reader allows.
//
// An archive is a binary property list:
//
//   {"format": "com.ovrin.platform.keyed-archive", "version": 1,
//    "classes": [class name, ...], "objects": [entry, ...], "root": index}
//
// An entry is a string (QFString), a number or boolean (QFNumber), data
// (QFData), a date (QFDate), or {"class": index, "fields": {key: value}}
// where a value is a number or boolean, or {"ref": index} for an object.
// Arrays keep {"items": [ref, ...]}, dictionaries {"entries": {key: ref}},
// UUIDs {"bytes": data}; every other class writes its own fields through
// QFSecureCoding. An object that appears twice is written once.
//
// Reading is secure decoding: every object is checked against the classes
// the caller allows before it is made (a collection's elements against the
// same list, a coded object's fields against the lists its class asks for).
// Unknown classes, classes not allowed, cycles, wrong types, nesting deeper
// than kMaxDepth and truncated or garbage data give an error, never a crash
// or an object of a class the caller did not allow.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/value/error.h"
#include "platform/value/plist.h"
#include "platform/value/value.h"

namespace platform::archive {

using runtime::Class;
using runtime::Id;

inline constexpr const char *kErrorDomain = "com.ovrin.platform.archive";
enum ErrorCode : int64_t {
    kErrorMalformed = 1,        // not an archive: garbage, truncated, a bad reference
    kErrorUnknownClass = 2,     // a class name no code of this process registers
    kErrorClassNotAllowed = 3,  // a class outside the caller's list
    kErrorCycle = 4,            // an object that contains itself
    kErrorWrongType = 5,        // a value of another type than the one asked for
    kErrorNotCodable = 6,       // a class without secure coding, or nothing to archive
    kErrorTooDeep = 7,          // objects nested deeper than kMaxDepth
    kErrorDecodingFailed = 8,   // a class refused its fields
};

// Deepest nesting of objects written or read.
inline constexpr size_t kMaxDepth = 256;

// The runtime protocol a codable class declares (c.conformsTo(kSecureCodingProtocol)).
inline constexpr const char *kSecureCodingProtocol = "QFSecureCoding";

class QFKeyedArchiver;
class QFKeyedUnarchiver;

// A class whose instances archive themselves. It derives from this in C++
// and declares "QFSecureCoding" in its runtime registration; an archive
// writes and reads only classes that do both, and makes them with their
// default constructor before initWithCoder fills them.
class QFSecureCoding {
  public:
    virtual ~QFSecureCoding() = default;
    virtual void encodeWithCoder(QFKeyedArchiver &coder) const = 0;
    // False, or coder.failWithError, rejects the archive.
    virtual bool initWithCoder(QFKeyedUnarchiver &coder) = 0;
};

class QFKeyedArchiver {
  public:
    // The archive of root; empty, with the error, when root is null or its
    // graph holds something that cannot be archived.
    static std::optional<Bytes> archivedDataWithRootObject(const Id &root, Error *error = nullptr);

    // For encodeWithCoder. A null object writes nothing.
    void encodeObjectForKey(const Id &object, std::string_view key);
    // A property-list value written as encodeObjectForKey writes the objects
    // objectFromValue (value_objects.h) makes of it, without making them.
    // False, writing nothing, for a value objectFromValue refuses (a null or
    // a file descriptor anywhere in it).
    bool encodeValueForKey(const Value &value, std::string_view key);
    void encodeStringForKey(std::string_view value, std::string_view key);  // as a QFString
    void encodeBoolForKey(bool value, std::string_view key);
    void encodeInt32ForKey(int32_t value, std::string_view key);
    void encodeInt64ForKey(int64_t value, std::string_view key);
    void encodeDoubleForKey(double value, std::string_view key);
    // Stops the archive; the first error is the one reported.
    void failWithError(Error error);

  private:
    // A coded object's fields in the order they were encoded.
    using Fields = std::vector<std::pair<std::string, plist::Node>>;

    QFKeyedArchiver() = default;
    std::optional<uint64_t> encodeReference(const Id &object);
    plist::Node encodeEntry(const Id &object);
    std::optional<uint64_t> encodeValueReference(const Value &value);
    plist::Node encodeValueEntry(const Value &value);
    plist::Node entry(const std::string &className, Fields fields);
    void encodeField(std::string_view key, plist::Node value);
    uint64_t classIndex(const std::string &name);
    void fail(int64_t code, std::string description);

    // The archive is built as the property list's own nodes; a value the
    // list cannot hold (a string with a NUL) is kept as listError_ and
    // reported only when the object graph itself was fine.
    std::vector<plist::Node> objects_;
    std::vector<std::string> classes_;
    std::unordered_map<std::string, uint64_t> classIndexes_;
    std::unordered_map<const runtime::QFObject *, uint64_t> written_;
    std::unordered_set<const runtime::QFObject *> inProgress_;
    std::vector<Id> retained_;
    size_t depth_ = 0;
    Fields *fields_ = nullptr;  // of the object being encoded
    std::optional<Error> error_;
    std::optional<Error> listError_;
};

class QFKeyedUnarchiver {
  public:
    // The root object, when it and everything in it is of an allowed class;
    // null, with the error, otherwise.
    static Id unarchiveObjectOfClassesWithData(const std::vector<Class *> &classes, std::span<const uint8_t> data,
                                                Error *error = nullptr);
    static Id unarchiveObjectOfClassWithData(Class *cls, std::span<const uint8_t> data, Error *error = nullptr) {
        return unarchiveObjectOfClassesWithData({cls}, data, error);
    }
    template <class T>
    static std::shared_ptr<T> unarchiveObjectOfClassWithData(std::span<const uint8_t> data, Error *error = nullptr) {
        return runtime::cast<T>(unarchiveObjectOfClassWithData(T::runtimeClass(), data, error));
    }

    // For initWithCoder: the fields of the object being decoded. A missing
    // key reads as null, 0 or false; a value of another type fails the
    // archive with kErrorWrongType.
    bool containsValueForKey(std::string_view key) const;
    Id decodeObjectOfClassesForKey(const std::vector<Class *> &classes, std::string_view key);
    Id decodeObjectOfClassForKey(Class *cls, std::string_view key) {
        return decodeObjectOfClassesForKey({cls}, key);
    }
    template <class T>
    std::shared_ptr<T> decodeObjectOfClassForKey(std::string_view key) {
        return runtime::cast<T>(decodeObjectOfClassForKey(T::runtimeClass(), key));
    }
    // What valueFromObject (value_objects.h) makes of the object
    // decodeObjectOfClassesForKey(propertyListClasses(), key) reads, with
    // the same errors. Objects under the key that form a plain tree of
    // property-list values, none read before, are read straight into the
    // value; any other archive is read through its objects.
    std::optional<Value> decodeValueForKey(std::string_view key);
    // A QFString field; empty when absent.
    std::optional<std::string> decodeStringForKey(std::string_view key);
    bool decodeBoolForKey(std::string_view key);
    int32_t decodeInt32ForKey(std::string_view key);
    int64_t decodeInt64ForKey(std::string_view key);
    double decodeDoubleForKey(std::string_view key);
    void failWithError(Error error);
    const std::optional<Error> &error() const { return error_; }

  private:
    enum class State : uint8_t { Unread, Reading, Done };

    QFKeyedUnarchiver() = default;
    bool open(std::span<const uint8_t> data);
    Id decodeReference(plist::Item reference, const std::vector<Class *> &classes);
    Id decodeIndex(uint64_t index, const std::vector<Class *> &classes);
    Id makeObject(plist::Item entry, Class *cls, const std::vector<Class *> &classes);
    Class *classOfEntry(plist::Item entry);
    std::optional<Value> plainValue(plist::Item reference, size_t depth, std::vector<uint64_t> &taken);
    plist::Item field(std::string_view key) const;
    void fail(int64_t code, std::string description);

    // The archive is read where libplist put it, not as a Value of all of it.
    std::optional<plist::Tree> archive_;
    std::vector<plist::Item> objects_;
    std::vector<plist::Item> classes_;
    std::vector<State> states_;
    std::vector<Id> made_;
    size_t depth_ = 0;
    plist::Item fields_;  // of the object being decoded
    std::optional<Error> error_;
};

}  // namespace platform::archive
