/*
 * Evaluates trees of comparisons joined by AND, OR and NOT against a set of attributes, and moves
 * those trees in and out of keyed archives. A comparison asks its two expressions for values, each
 * a constant or one attribute looked up by key, and applies its operator; a compound combines the
 * answers of its children. An answer can be true, false or none, where none means the question has
 * no meaning for those values, and it travels up through the compounds. Decoding checks keys,
 * operators, options and tree size as each object is filled, children before the parent that
 * counts them.
 */
#include "platform/archive/predicate.h"

#include <algorithm>
#include <cctype>

#include "platform/archive/value_objects.h"
#include "platform/base/format.h"
#include "platform/runtime/boxes.h"

namespace platform::archive {

namespace {

// Larger archives are refused before decoding.
constexpr size_t kMaxPredicateArchiveBytes = 64 * 1024;

std::string folded(const std::string &s, bool caseInsensitive) {
    if (!caseInsensitive) return s;
    std::string r = s;
    // Folding goes byte by byte in the current C locale, so the bytes of a multibyte character are
    // not folded as one letter. The cast matters: tolower on a negative char is undefined.
    for (char &c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// -1, 0, 1; none for values that do not order.
std::optional<int> order(const Value &a, const Value &b, bool caseInsensitive) {
    if (a.isNumber() && b.isNumber()) {
        // Integers are compared as integers because a double cannot tell 9007199254740993 from
        // 9007199254740992. The unsigned attempt covers pairs too large for int64_t; a mixed pair
        // such as -1 and 2^64-1 fits neither and is compared as doubles.
        if (a.asInt() && b.asInt()) return *a.asInt() < *b.asInt() ? -1 : *a.asInt() > *b.asInt() ? 1 : 0;
        if (a.asUInt() && b.asUInt()) return *a.asUInt() < *b.asUInt() ? -1 : *a.asUInt() > *b.asUInt() ? 1 : 0;
        const double x = a.realValue(), y = b.realValue();
        // NaN is the only value unequal to itself; without this test both comparisons below would
        // fail and NaN would pass for equal.
        if (x != x || y != y) return std::nullopt;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.isString() && b.isString()) {
        const int c = folded(*a.asString(), caseInsensitive).compare(folded(*b.asString(), caseInsensitive));
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (a.asDate() && b.asDate()) {
        const double x = a.asDate()->secondsSinceReference, y = b.asDate()->secondsSinceReference;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    return std::nullopt;
}

bool equal(const Value &a, const Value &b, bool caseInsensitive) {
    // Ordering comes first so that case folding applies to strings. Values that do not order, such
    // as arrays, use plain equality, so strings inside them are compared with case even when
    // caseInsensitive is set.
    if (auto o = order(a, b, caseInsensitive)) return *o == 0;
    return a == b;
}

// Applied to keys read from an archive, which must be one plain attribute name of 1 to 256 bytes.
// "name" passes; "a.b" and "@count" do not.
bool validKey(const std::string &key) {
    return !key.empty() && key.size() <= 256 && key.find('.') == std::string::npos &&
           key.find('@') == std::string::npos && key.find('\0') == std::string::npos;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(QFExpression) { c.conformsTo(kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(QFPredicate) { c.conformsTo(kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(QFComparisonPredicate) { c.conformsTo(kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(QFCompoundPredicate) { c.conformsTo(kSecureCodingProtocol); }

std::shared_ptr<QFExpression> QFExpression::expressionForConstantValue(Value value) {
    auto e = std::make_shared<QFExpression>();
    e->type_ = Type::kConstantValue;
    e->constant_ = std::move(value);
    return e;
}

std::shared_ptr<QFExpression> QFExpression::expressionForKeyPath(std::string key) {
    auto e = std::make_shared<QFExpression>();
    e->type_ = Type::kKeyPath;
    e->key_ = std::move(key);
    return e;
}

std::optional<Value> QFExpression::expressionValueWithObject(const Value &attributes) const {
    if (type_ == Type::kConstantValue) return constant_;
    const Value *v = attributes.get(key_);
    // An absent attribute gives none, which the comparison keeps apart from a constant that is
    // present but null.
    if (!v) return std::nullopt;
    return *v;
}

void QFExpression::encodeWithCoder(QFKeyedArchiver &coder) const {
    coder.encodeInt64ForKey(int64_t(type_), "type");
    if (type_ == Type::kKeyPath) return coder.encodeStringForKey(key_, "key");
    // A null constant is written by leaving the key out, and initWithCoder reads the missing key
    // back as null.
    if (constant_.isNull()) return;
    runtime::Id constant = objectFromValue(constant_);
    // The coder ignores a null object, so without this explicit failure the constant would
    // silently come back as null.
    if (!constant) return coder.failWithError(Error::make(kErrorDomain, kErrorNotCodable, "a constant that is not a value"));
    coder.encodeObjectForKey(constant, "constant");
}

bool QFExpression::initWithCoder(QFKeyedUnarchiver &coder) {
    const int64_t type = coder.decodeInt64ForKey("type");
    if (type == int64_t(Type::kKeyPath)) {
        auto key = coder.decodeStringForKey("key");
        if (!key || !validKey(*key)) return false;
        type_ = Type::kKeyPath;
        key_ = std::move(*key);
        return true;
    }
    if (type != int64_t(Type::kConstantValue)) return false;
    type_ = Type::kConstantValue;
    if (!coder.containsValueForKey("constant")) return true;  // null
    auto v = valueFromObject(coder.decodeObjectOfClassesForKey(propertyListClasses(), "constant"));
    if (!v) return false;
    constant_ = std::move(*v);
    return true;
}

std::string QFExpression::description() const {
    return type_ == Type::kKeyPath ? key_ : platform::format("%@", constant_);
}

std::optional<bool> QFPredicate::evaluateWithObject(const Value &) const { return std::nullopt; }

QFComparisonPredicate::QFComparisonPredicate(std::shared_ptr<QFExpression> left, std::shared_ptr<QFExpression> right,
                                             Operator op, uint64_t options)
    : left_(std::move(left)), right_(std::move(right)), op_(op), options_(options) {}

std::optional<bool> QFComparisonPredicate::evaluateWithObject(const Value &attributes) const {
    if (!left_ || !right_) return std::nullopt;
    const std::optional<Value> a = left_->expressionValueWithObject(attributes);
    const std::optional<Value> b = right_->expressionValueWithObject(attributes);
    const bool ci = options_ & kCaseInsensitiveOption;
    // A missing attribute equals nothing and orders with nothing.
    if (!a || !b) {
        // With one side missing, not-equal is true and equal is false; with both missing it is the
        // reverse. Every other operator answers false here, not none, so a NOT around it gives
        // true.
        if (op_ == Operator::kNotEqualTo) return a.has_value() != b.has_value();
        if (op_ == Operator::kEqualTo) return !a && !b;
        return false;
    }
    switch (op_) {
        case Operator::kEqualTo: return equal(*a, *b, ci);
        case Operator::kNotEqualTo: return !equal(*a, *b, ci);
        case Operator::kLessThan:
        case Operator::kLessThanOrEqualTo:
        case Operator::kGreaterThan:
        case Operator::kGreaterThanOrEqualTo: {
            auto o = order(*a, *b, ci);
            // Values of different kinds, such as a string and a number, have no order, so the
            // answer is none.
            if (!o) return std::nullopt;
            if (op_ == Operator::kLessThan) return *o < 0;
            if (op_ == Operator::kLessThanOrEqualTo) return *o <= 0;
            if (op_ == Operator::kGreaterThan) return *o > 0;
            return *o >= 0;
        }
        case Operator::kBeginsWith:
        case Operator::kEndsWith: {
            if (!a->isString() || !b->isString()) return std::nullopt;
            const std::string x = folded(*a->asString(), ci), y = folded(*b->asString(), ci);
            return op_ == Operator::kBeginsWith ? x.starts_with(y) : x.ends_with(y);
        }
        case Operator::kIn:
        case Operator::kContains: {
            // The two operators mirror each other: the container is on the right for kIn and on
            // the left for kContains. An array is searched for an equal element, a string for a
            // substring, so "b" is in "abc".
            const Value &container = op_ == Operator::kIn ? *b : *a;
            const Value &element = op_ == Operator::kIn ? *a : *b;
            if (const auto *list = container.asArray())
                return std::any_of(list->begin(), list->end(), [&](const Value &e) { return equal(e, element, ci); });
            if (container.isString() && element.isString())
                return folded(*container.asString(), ci).find(folded(*element.asString(), ci)) != std::string::npos;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void QFComparisonPredicate::encodeWithCoder(QFKeyedArchiver &coder) const {
    coder.encodeObjectForKey(left_, "left");
    coder.encodeObjectForKey(right_, "right");
    coder.encodeInt64ForKey(int64_t(op_), "operator");
    coder.encodeInt64ForKey(int64_t(options_), "options");
}

bool QFComparisonPredicate::initWithCoder(QFKeyedUnarchiver &coder) {
    left_ = coder.decodeObjectOfClassForKey<QFExpression>("left");
    right_ = coder.decodeObjectOfClassForKey<QFExpression>("right");
    // A missing key decodes as null, so this refuses a comparison without both sides. The
    // constructor accepts null sides, which evaluation answers with none.
    if (!left_ || !right_) return false;
    const int64_t op = coder.decodeInt64ForKey("operator");
    switch (op) {
        // The cast to Operator would accept any number, so only these values get through to the
        // switch in evaluateWithObject.
        case 0: case 1: case 2: case 3: case 4: case 5: case 8: case 9: case 10: case 99: break;
        default: return false;
    }
    op_ = Operator(op);
    const int64_t options = coder.decodeInt64ForKey("options");
    // The sign is tested before the conversion to unsigned, and any bit besides case-insensitivity
    // rejects the predicate.
    if (options < 0 || (uint64_t(options) & ~kCaseInsensitiveOption)) return false;
    options_ = uint64_t(options);
    nodes_ = 1;
    depth_ = 1;
    return true;
}

std::string QFComparisonPredicate::description() const {
    return platform::format("%@ <%d> %@", left_ ? left_->description() : "?", int(op_),
                            right_ ? right_->description() : "?");
}

QFCompoundPredicate::QFCompoundPredicate(Type type, std::vector<std::shared_ptr<QFPredicate>> subpredicates)
    : type_(type), subpredicates_(std::move(subpredicates)) {
    // Totals are built from the children's own totals. With a comparison as one node of depth 1,
    // NOT(c) has 2 nodes and depth 2, and AND(c, NOT(c)) has 4 nodes and depth 3.
    nodes_ = 1;
    depth_ = 1;
    for (const auto &p : subpredicates_) {
        if (!p) continue;
        nodes_ += p->nodeCount();
        depth_ = std::max(depth_, p->depth() + 1);
    }
}

std::optional<bool> QFCompoundPredicate::evaluateWithObject(const Value &attributes) const {
    if (type_ == Type::kNot) {
        if (subpredicates_.size() != 1 || !subpredicates_[0]) return std::nullopt;
        auto r = subpredicates_[0]->evaluateWithObject(attributes);
        if (!r) return std::nullopt;
        return !*r;
    }
    const bool isAnd = type_ == Type::kAnd;
    for (const auto &p : subpredicates_) {
        if (!p) return std::nullopt;
        auto r = p->evaluateWithObject(attributes);
        if (!r) return std::nullopt;
        // The first false settles an AND and the first true settles an OR, and later children are
        // not asked. Order therefore matters: AND(false, none) is false, but AND(none, false) is
        // none.
        if (*r != isAnd) return !isAnd;
    }
    // With no child deciding, AND is true and OR is false, which also holds for an empty list.
    return isAnd;
}

void QFCompoundPredicate::encodeWithCoder(QFKeyedArchiver &coder) const {
    coder.encodeInt64ForKey(int64_t(type_), "type");
    std::vector<runtime::Id> items(subpredicates_.begin(), subpredicates_.end());
    coder.encodeObjectForKey(std::make_shared<runtime::QFArray>(std::move(items)), "subpredicates");
}

bool QFCompoundPredicate::initWithCoder(QFKeyedUnarchiver &coder) {
    const int64_t type = coder.decodeInt64ForKey("type");
    if (type < 0 || type > 2) return false;
    type_ = Type(type);
    // The decoder checks elements against the same list as the array itself, so the predicate
    // classes must be named beside QFArray. That also admits nested arrays, which the cast in the
    // loop refuses.
    auto list = runtime::cast<runtime::QFArray>(coder.decodeObjectOfClassesForKey(
        {runtime::QFArray::runtimeClass(), QFComparisonPredicate::runtimeClass(), QFCompoundPredicate::runtimeClass()},
        "subpredicates"));
    if (!list) return false;
    if (type_ == Type::kNot && list->count() != 1) return false;
    subpredicates_.clear();
    nodes_ = 1;
    depth_ = 1;
    for (const auto &item : list->objects()) {
        auto p = runtime::cast<QFPredicate>(item);
        if (!p) return false;
        nodes_ += p->nodeCount();
        depth_ = std::max(depth_, p->depth() + 1);
        // Shared sub-predicates count each time they are used.
        if (nodes_ > kMaxPredicateNodes || depth_ > kMaxPredicateDepth) {
            coder.failWithError(Error::make(kErrorDomain, kErrorTooDeep, "the predicate is too large"));
            return false;
        }
        subpredicates_.push_back(std::move(p));
    }
    return true;
}

std::string QFCompoundPredicate::description() const {
    std::string s = type_ == Type::kNot ? "NOT(" : type_ == Type::kAnd ? "AND(" : "OR(";
    for (size_t i = 0; i < subpredicates_.size(); ++i)
        s += (i ? ", " : "") + (subpredicates_[i] ? subpredicates_[i]->description() : "?");
    return s + ")";
}

std::shared_ptr<QFPredicate> unarchivePredicate(std::span<const uint8_t> data, Error *error) {
    // Exactly 65536 bytes is still accepted. The root must be a comparison or a compound; an array
    // or a bare expression is refused.
    if (data.size() > kMaxPredicateArchiveBytes) {
        setError(error, Error::make(kErrorDomain, kErrorMalformed, "the predicate's archive is too large"));
        return nullptr;
    }
    return runtime::cast<QFPredicate>(QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(
        {QFComparisonPredicate::runtimeClass(), QFCompoundPredicate::runtimeClass()}, data, error));
}

}  // namespace platform::archive
