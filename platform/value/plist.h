#pragma once
// Reading and writing XML and binary property lists.
//
// Input is outside input: anything malformed (bad syntax, wrong offsets,
// nesting deeper than kMaxDepth, unknown types) is rejected with an error in
// kErrorDomain. Integers above INT64_MAX read back as UInt, all others as Int.
// A UUID is written as its string and reads back as a String. Dates are
// seconds since 2001-01-01 UTC within 32-bit seconds of it (1933 to 2069);
// binary keeps microseconds, XML whole seconds.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::plist {

enum class Format { Xml, Binary };

inline constexpr const char *kErrorDomain = "com.ovrin.platform.plist";
// Error codes in kErrorDomain.
enum ErrorCode : int64_t {
    kErrorMalformed = 1,    // not a property list, or a broken one
    kErrorTooDeep = 2,      // nesting deeper than kMaxDepth
    kErrorUnsupported = 3,  // a value a property list cannot hold (null, Fd, UID)
    kErrorIO = 4,           // reading or writing the file failed (user info "errno")
};

// Deepest nesting of arrays and dictionaries accepted, both ways.
inline constexpr size_t kMaxDepth = 512;

// A property list node as libplist keeps it, for writers that make many
// small nodes (keyed archives) and would otherwise build a Value of each
// first. Each maker checks what serialize checks of a Value of its kind; a
// refused one is an empty Node, with the same error. Serialized, a tree of
// Nodes gives the bytes its Value form gives, provided a dictionary's keys
// are set in the Value's (sorted) order.
class Node {
  public:
    Node() = default;
    Node(Node &&other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    Node &operator=(Node &&other) noexcept;
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;
    ~Node();

    explicit operator bool() const { return node_ != nullptr; }

    static Node boolean(bool b);
    static Node integer(int64_t i);
    static Node unsignedInteger(uint64_t u, Error *error = nullptr);
    static Node real(double d);
    static Node string(const std::string &s, Error *error = nullptr);
    static Node data(std::span<const uint8_t> bytes, Error *error = nullptr);
    static Node date(double secondsSinceReference, Error *error = nullptr);
    static Node array();
    static Node dictionary();
    // A Value's nodes, checked as serialize checks it; depth is how deep it
    // sits in the list it goes into, counted against kMaxDepth as there.
    static Node value(const Value &v, size_t depth = 0, Error *error = nullptr);

    // Both take the item and leave this Node as it was when the item is empty.
    void append(Node item);
    // A key set again has its value replaced in place.
    bool set(const std::string &key, Node item, Error *error = nullptr);

  private:
    friend struct NodeAccess;
    explicit Node(void *node) : node_(node) {}
    void *node_ = nullptr;
};

std::optional<Bytes> serialize(const Node &root, Format format, Error *error = nullptr);

// A value of a property list as libplist read it, looked at where it lies,
// for readers that take a few values out of a list (keyed archives) and
// would otherwise build a Value of all of it first. Each reads as the Value
// parse gives in its place; an empty Item reads as a missing one. Valid
// while its Tree lives.
class Item {
  public:
    Item() = default;
    explicit operator bool() const { return node_ != nullptr; }

    // Null for an empty Item.
    Value::Type type() const;
    // As Value's accessors (empty for a container or another type).
    std::optional<bool> asBool() const;
    std::optional<int64_t> asInt() const;
    std::optional<uint64_t> asUInt() const;
    std::optional<double> asReal() const;
    std::optional<std::string_view> asString() const;
    std::optional<std::span<const uint8_t>> asData() const;
    // A dictionary's value under key: the later one where the list holds
    // the key twice, as parse keeps it; empty for anything else.
    Item get(std::string_view key) const;
    // An array's items in order; none for anything else.
    std::vector<Item> items() const;
    // A dictionary's entries in key order, a key held twice once with its
    // later value, as parse's Dictionary holds them; none for anything else.
    std::vector<std::pair<std::string, Item>> entries() const;
    // The Value parse gives here (null for an empty Item).
    Value value() const;

  private:
    friend class Tree;
    Item(void *node, bool keysUnique) : node_(node), keysUnique_(keysUnique) {}
    void *node_ = nullptr;
    bool keysUnique_ = false;  // no dictionary of the list holds a key twice
};

// A parsed property list, holding libplist's nodes.
class Tree {
  public:
    Tree(Tree &&other) noexcept
        : root_(std::exchange(other.root_, nullptr)), keysUnique_(other.keysUnique_) {}
    Tree &operator=(Tree &&other) noexcept;
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;
    ~Tree();

    Item root() const { return Item(root_, keysUnique_); }

  private:
    friend std::optional<Tree> parseTree(std::span<const uint8_t> bytes, Error *error);
    Tree(void *root, bool keysUnique) : root_(root), keysUnique_(keysUnique) {}
    void *root_ = nullptr;
    bool keysUnique_ = false;
};

// Detects XML or binary from the bytes.
std::optional<Value> parse(std::span<const uint8_t> bytes, Error *error = nullptr);
// The same list, with the same checks and errors, kept as libplist read it.
std::optional<Tree> parseTree(std::span<const uint8_t> bytes, Error *error = nullptr);
// Fails on null and Fd values anywhere inside.
std::optional<Bytes> serialize(const Value &value, Format format, Error *error = nullptr);

std::optional<Value> readFile(const std::string &path, Error *error = nullptr);
// Writes a temporary file in the same folder, syncs it and renames it over
// path, so path holds either the old file or the whole new one. The file
// gets exactly `mode` (the umask does not apply).
bool writeFileAtomically(const std::string &path, const Value &value, Format format,
                         Error *error = nullptr, mode_t mode = 0644);

}  // namespace platform::plist
