#pragma once
// platform::Value: a property-list value (null, boolean, signed and unsigned
// integer, real, string, data, date, UUID, array, dictionary), plus an owned
// file descriptor that only IPC messages carry. It is the common currency of
// IPC messages, preferences and configuration files.
//
// Accessors are checked: asking for the wrong type gives an empty result or
// the caller's default, never a crash. Copies are deep (arrays and
// dictionaries are copied), except file descriptors, which copies share.

#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// An owned file descriptor: closed on destruction, moved not copied.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor &&other) noexcept : fd_(other.release()) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept;
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership; the caller closes the descriptor.
    int release();
    // Closes the current descriptor (if any) and takes ownership of fd.
    void reset(int fd = -1);
    // A new descriptor for the same open file (close-on-exec); invalid on failure.
    FileDescriptor duplicate() const;

    std::string description() const;

  private:
    int fd_ = -1;
};

class Value {
  public:
    enum class Type { Null, Bool, Int, UInt, Real, String, Data, Date, UUID, Array, Dictionary, Fd };

    using Array = std::vector<Value>;
    using Dictionary = std::map<std::string, Value, std::less<>>;
    using Bytes = std::vector<uint8_t>;

    // Seconds since the property-list reference date, 2001-01-01T00:00:00Z.
    struct Date {
        static constexpr double kUnixOffset = 978307200.0;  // reference date in Unix time

        double secondsSinceReference = 0;

        static Date fromUnixTime(double secondsSince1970) { return {secondsSince1970 - kUnixOffset}; }
        double unixTime() const { return secondsSinceReference + kUnixOffset; }
        static Date now();
        bool operator==(const Date &) const = default;
        auto operator<=>(const Date &) const = default;
    };

    struct Uuid {
        std::array<uint8_t, 16> bytes{};

        // A random (version 4) UUID.
        static Uuid random();
        // Parses "E621E1F8-C36C-495A-93FC-0C247A3E6E5F" (either case).
        static std::optional<Uuid> fromString(std::string_view text);
        // Upper-case canonical form.
        std::string string() const;
        bool operator==(const Uuid &) const = default;
        auto operator<=>(const Uuid &) const = default;
    };

    Value() = default;  // null
    Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): null
    // Only a real bool becomes a Bool (a pointer never converts to one).
    template <std::same_as<bool> B>
    Value(B b) : v_(static_cast<bool>(b)) {}  // NOLINT
    template <std::signed_integral T>
        requires(!std::same_as<T, bool>)
    Value(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    Value(T u) : v_(static_cast<uint64_t>(u)) {}  // NOLINT
    template <std::floating_point T>
    Value(T d) : v_(static_cast<double>(d)) {}  // NOLINT
    Value(const char *s) : v_(std::string(s ? s : "")) {}  // NOLINT
    Value(std::string s) : v_(std::move(s)) {}              // NOLINT
    Value(std::string_view s) : v_(std::string(s)) {}       // NOLINT
    Value(Bytes d) : v_(std::move(d)) {}                    // NOLINT
    Value(Date d) : v_(d) {}                                // NOLINT
    Value(Uuid u) : v_(u) {}                                // NOLINT
    Value(Array a) : v_(std::move(a)) {}                    // NOLINT
    Value(Dictionary d) : v_(std::move(d)) {}               // NOLINT
    Value(std::shared_ptr<FileDescriptor> fd) : v_(std::move(fd)) {}  // NOLINT

    static Value array() { return Value(Array{}); }
    static Value dictionary() { return Value(Dictionary{}); }

    Type type() const { return static_cast<Type>(v_.index()); }
    static const char *typeName(Type type);

    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInt() const { return type() == Type::Int; }
    bool isUInt() const { return type() == Type::UInt; }
    bool isReal() const { return type() == Type::Real; }
    bool isNumber() const { return isInt() || isUInt() || isReal(); }
    bool isString() const { return type() == Type::String; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }
    bool isUuid() const { return type() == Type::UUID; }
    bool isArray() const { return type() == Type::Array; }
    bool isDictionary() const { return type() == Type::Dictionary; }
    bool isFd() const { return type() == Type::Fd; }

    // Checked accessors: empty (or nullptr) when the value holds another type.
    std::optional<bool> asBool() const;
    std::optional<int64_t> asInt() const;    // Int, or a UInt that fits
    std::optional<uint64_t> asUInt() const;  // UInt, or an Int that is not negative
    std::optional<double> asReal() const;    // any number
    std::optional<Date> asDate() const;
    std::optional<Uuid> asUuid() const;
    const std::string *asString() const { return std::get_if<std::string>(&v_); }
    const Bytes *asData() const { return std::get_if<Bytes>(&v_); }
    Bytes *asData() { return std::get_if<Bytes>(&v_); }
    const Array *asArray() const { return std::get_if<Array>(&v_); }
    Array *asArray() { return std::get_if<Array>(&v_); }
    const Dictionary *asDictionary() const { return std::get_if<Dictionary>(&v_); }
    Dictionary *asDictionary() { return std::get_if<Dictionary>(&v_); }
    // The descriptor a Fd value holds (shared with every copy); null otherwise.
    std::shared_ptr<FileDescriptor> asFd() const;

    // Conveniences: the default when the type is wrong.
    bool boolValue(bool def = false) const { return asBool().value_or(def); }
    int64_t intValue(int64_t def = 0) const { return asInt().value_or(def); }
    uint64_t uintValue(uint64_t def = 0) const { return asUInt().value_or(def); }
    double realValue(double def = 0) const { return asReal().value_or(def); }
    std::string stringValue(std::string def = {}) const;

    // Dictionary access. get() gives nullptr when this is not a dictionary or
    // the key is missing.
    const Value *get(std::string_view key) const;
    Value *get(std::string_view key);
    bool contains(std::string_view key) const { return get(key) != nullptr; }
    // Inserts a null under a missing key. A null value becomes an empty
    // dictionary first; any other type is a programming error (asserts).
    Value &operator[](std::string_view key);
    // Sets key to v; a null value becomes a dictionary first; asserts on other types.
    void set(std::string key, Value v);
    // True when the key was there (false too when this is not a dictionary).
    bool remove(std::string_view key);

    // Array access. at() gives nullptr out of range or when this is not an array.
    const Value *at(size_t index) const;
    Value *at(size_t index);
    // Appends; a null value becomes an array first; asserts on other types.
    void push(Value v);

    // Elements of an array or dictionary, bytes of data or a string, else 0.
    size_t size() const;
    bool empty() const { return size() == 0; }

    // Values of the same type and contents are equal; Int and UInt compare by
    // their numeric value. Fd values are equal when they share a descriptor.
    bool operator==(const Value &other) const;

    // Readable, like a property-list dump; what "%@" prints.
    std::string description() const;

  private:
    // The order is the order of Type.
    std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, Date, Uuid,
                 Array, Dictionary, std::shared_ptr<FileDescriptor>>
        v_;
};

using Bytes = Value::Bytes;

}  // namespace platform
