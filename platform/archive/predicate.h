#pragma once
// Predicates over attribute dictionaries that travel in keyed archives: a
// comparison of an attribute (named by one key) with a constant, and AND,
// OR and NOT over other predicates. Nothing else is a predicate here: no
// key paths, functions, variables or blocks, so evaluating one reads the
// attributes it names and nothing more. Decoding is bounded (a predicate
// counts its nodes, shared ones each time, up to kMaxPredicateNodes, and
// nests up to kMaxPredicateDepth).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"

namespace platform::archive {

inline constexpr size_t kMaxPredicateNodes = 256;
inline constexpr size_t kMaxPredicateDepth = 16;

// An attribute key, or a constant property-list value.
class QFExpression : public runtime::QFObject, public QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(QFExpression, platform::runtime::QFObject)
    enum class Type : int64_t { kConstantValue = 0, kKeyPath = 3 };

    QFExpression() = default;
    static std::shared_ptr<QFExpression> expressionForConstantValue(Value value);
    // A key of the attributes; one name, no dots.
    static std::shared_ptr<QFExpression> expressionForKeyPath(std::string key);

    Type expressionType() const { return type_; }
    const Value &constantValue() const { return constant_; }
    const std::string &keyPath() const { return key_; }
    // The value it stands for in the attributes; none for a missing key.
    std::optional<Value> expressionValueWithObject(const Value &attributes) const;

    void encodeWithCoder(QFKeyedArchiver &coder) const override;
    bool initWithCoder(QFKeyedUnarchiver &coder) override;
    std::string description() const override;

  private:
    Type type_ = Type::kConstantValue;
    Value constant_;
    std::string key_;
};

class QFPredicate : public runtime::QFObject, public QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(QFPredicate, platform::runtime::QFObject)
    // True or false; none when it cannot be applied to these attributes
    // (a comparison of values that do not compare).
    virtual std::optional<bool> evaluateWithObject(const Value &attributes) const;
    size_t nodeCount() const { return nodes_; }
    size_t depth() const { return depth_; }

    void encodeWithCoder(QFKeyedArchiver &) const override {}
    bool initWithCoder(QFKeyedUnarchiver &) override { return false; }  // only its subclasses decode

  protected:
    size_t nodes_ = 1;
    size_t depth_ = 1;
};

class QFComparisonPredicate : public QFPredicate {
  public:
    PLATFORM_RUNTIME_CLASS(QFComparisonPredicate, platform::archive::QFPredicate)
    enum class Operator : int64_t {
        kLessThan = 0,
        kLessThanOrEqualTo = 1,
        kGreaterThan = 2,
        kGreaterThanOrEqualTo = 3,
        kEqualTo = 4,
        kNotEqualTo = 5,
        kBeginsWith = 8,
        kEndsWith = 9,
        kIn = 10,
        kContains = 99,
    };
    static constexpr uint64_t kCaseInsensitiveOption = 1;

    QFComparisonPredicate() = default;
    QFComparisonPredicate(std::shared_ptr<QFExpression> left, std::shared_ptr<QFExpression> right, Operator op,
                          uint64_t options = 0);

    std::optional<bool> evaluateWithObject(const Value &attributes) const override;
    void encodeWithCoder(QFKeyedArchiver &coder) const override;
    bool initWithCoder(QFKeyedUnarchiver &coder) override;
    std::string description() const override;

  private:
    std::shared_ptr<QFExpression> left_, right_;
    Operator op_ = Operator::kEqualTo;
    uint64_t options_ = 0;
};

class QFCompoundPredicate : public QFPredicate {
  public:
    PLATFORM_RUNTIME_CLASS(QFCompoundPredicate, platform::archive::QFPredicate)
    enum class Type : int64_t { kNot = 0, kAnd = 1, kOr = 2 };

    QFCompoundPredicate() = default;
    QFCompoundPredicate(Type type, std::vector<std::shared_ptr<QFPredicate>> subpredicates);

    std::optional<bool> evaluateWithObject(const Value &attributes) const override;
    void encodeWithCoder(QFKeyedArchiver &coder) const override;
    bool initWithCoder(QFKeyedUnarchiver &coder) override;
    std::string description() const override;

  private:
    Type type_ = Type::kAnd;
    std::vector<std::shared_ptr<QFPredicate>> subpredicates_;
};

// A predicate from its archive (the classes above only, within the bounds);
// null with the error otherwise.
std::shared_ptr<QFPredicate> unarchivePredicate(std::span<const uint8_t> data, Error *error = nullptr);

}  // namespace platform::archive
