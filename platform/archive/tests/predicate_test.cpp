/*
 * Checks that a predicate tree still answers correctly after a trip through a keyed archive, and
 * that reading refuses trees that are too large, too deep or keyed by more than a plain attribute
 * name. Both tests build leaves with compare, pass trees through roundTrip, then look at
 * evaluateWithObject or at the refusal. Evaluation has three outcomes, true, false and empty when
 * a comparison cannot be applied, so expectations are held as std::optional<bool>.
 */
#include <gtest/gtest.h>

#include "platform/archive/predicate.h"
#include "platform/archive/value_objects.h"

namespace {

using namespace platform;
using namespace platform::archive;
using Op = QFComparisonPredicate::Operator;

std::shared_ptr<QFPredicate> compare(const std::string &key, Op op, Value constant, uint64_t options = 0) {
    return std::make_shared<QFComparisonPredicate>(QFExpression::expressionForKeyPath(key),
                                                   QFExpression::expressionForConstantValue(std::move(constant)), op,
                                                   options);
}

// Null when either half fails, the writing or the reading; a test that must tell them apart
// archives by hand instead.
std::shared_ptr<QFPredicate> roundTrip(const std::shared_ptr<QFPredicate> &p, Error *error = nullptr) {
    auto data = QFKeyedArchiver::archivedDataWithRootObject(p, error);
    if (!data) return nullptr;
    return unarchivePredicate(*data, error);
}

TEST(Predicate, ComparisonsAndCompoundsEvaluateAfterTheirArchive) {
    // Reads as: Lang is EN in any case, and not version < 3, and (Name begins with voice or Region
    // is in the list). The negation makes 3 an inclusive lower bound: 3 < 3 is false, so version 3
    // passes, while 2.5 < 3 is true, so 2.5 fails.
    auto p = roundTrip(std::make_shared<QFCompoundPredicate>(
        QFCompoundPredicate::Type::kAnd,
        std::vector<std::shared_ptr<QFPredicate>>{
            compare("Lang", Op::kEqualTo, Value("EN"), QFComparisonPredicate::kCaseInsensitiveOption),
            std::make_shared<QFCompoundPredicate>(QFCompoundPredicate::Type::kNot,
                                                  std::vector<std::shared_ptr<QFPredicate>>{
                                                      compare("_ContentVersion", Op::kLessThan, Value(3))}),
            std::make_shared<QFCompoundPredicate>(
                QFCompoundPredicate::Type::kOr,
                std::vector<std::shared_ptr<QFPredicate>>{
                    compare("Name", Op::kBeginsWith, Value("voice")),
                    compare("Region", Op::kIn, Value(Value::Array{Value("XA"), Value("XB")}))})}));
    ASSERT_TRUE(p);
    auto attrs = [](Value::Dictionary d) { return Value(std::move(d)); };
    struct Case {
        Value attributes;
        std::optional<bool> expected;
    } cases[] = {
        {attrs({{"Lang", Value("en")}, {"_ContentVersion", Value(3)}, {"Name", Value("voice-a")}}), true},
        {attrs({{"Lang", Value("en")}, {"_ContentVersion", Value(2.5)}, {"Name", Value("voice-a")}}), false},
        {attrs({{"Lang", Value("fr")}, {"_ContentVersion", Value(9)}, {"Name", Value("voice-a")}}), false},
        {attrs({{"Lang", Value("en")}, {"_ContentVersion", Value(9)}, {"Region", Value("XB")}}), true},
        {attrs({{"Lang", Value("en")}, {"_ContentVersion", Value(9)}, {"Region", Value("XC")}}), false},
        // A version that does not order with a number cannot be applied.
        {attrs({{"Lang", Value("en")}, {"_ContentVersion", Value("new")}}), std::nullopt},
        // A missing attribute is simply not equal.
        {attrs({{"_ContentVersion", Value(9)}}), false},
    };
    // The fourth case has no Name yet expects true, since Region XB alone satisfies the OR.
    // Comparing optionals keeps an empty answer apart from false.
    for (const auto &c : cases) EXPECT_EQ(p->evaluateWithObject(c.attributes), c.expected) << c.attributes.description();
}

TEST(Predicate, OnlyBoundedPredicatesOfAttributeNamesDecode) {
    Error error;
    // A key path through an attribute is not an attribute name.
    EXPECT_FALSE(roundTrip(compare("Info.Path", Op::kEqualTo, Value("x")), &error));
    EXPECT_FALSE(roundTrip(compare("@count", Op::kEqualTo, Value(1)), &error));
    // Not a predicate at all.
    auto notPredicate = archiveValue(Value("Lang == 'en'"));
    // The archive itself is well formed and holds a plain string, so the refusal below has to come
    // from the class check.
    ASSERT_TRUE(notPredicate);
    EXPECT_FALSE(unarchivePredicate(*notPredicate, &error));
    EXPECT_EQ(error.code(), kErrorClassNotAllowed);

    // Too many nodes, too deep, and a shared node used often enough to count as many.
    std::vector<std::shared_ptr<QFPredicate>> wide;
    // 300 comparisons under one OR make 301 predicates but only two levels, so the count is what
    // goes too far here, not the nesting.
    for (int i = 0; i < 300; ++i) wide.push_back(compare("K", Op::kEqualTo, Value(i)));
    EXPECT_FALSE(roundTrip(std::make_shared<QFCompoundPredicate>(QFCompoundPredicate::Type::kOr, wide), &error));
    std::shared_ptr<QFPredicate> deep = compare("K", Op::kEqualTo, Value(1));
    // 20 NOTs above one comparison: just 21 predicates, but 21 levels deep.
    for (int i = 0; i < 20; ++i)
        deep = std::make_shared<QFCompoundPredicate>(QFCompoundPredicate::Type::kNot,
                                                     std::vector<std::shared_ptr<QFPredicate>>{deep});
    EXPECT_FALSE(roundTrip(deep, &error));
    std::shared_ptr<QFPredicate> shared = compare("K", Op::kEqualTo, Value(1));
    // Each pass adds one object and doubles the tree: 12 passes give 13 distinct nodes that come
    // to 2^13 - 1 = 8191 when every use is counted.
    for (int i = 0; i < 12; ++i)
        shared = std::make_shared<QFCompoundPredicate>(QFCompoundPredicate::Type::kAnd,
                                                       std::vector<std::shared_ptr<QFPredicate>>{shared, shared});
    // Archived apart from the reading, to show that writing succeeds and that it is
    // unarchivePredicate that refuses.
    auto data = QFKeyedArchiver::archivedDataWithRootObject(shared, &error);
    ASSERT_TRUE(data);
    EXPECT_LT(data->size(), 4096u);  // written once per node
    EXPECT_FALSE(unarchivePredicate(*data, &error));

    // A small enough one of the same shape passes.
    std::shared_ptr<QFPredicate> fine = compare("K", Op::kEqualTo, Value(1));
    // 4 passes give 5 distinct nodes that count as 2^5 - 1 = 31, so sharing alone is no ground for
    // refusal.
    for (int i = 0; i < 4; ++i)
        fine = std::make_shared<QFCompoundPredicate>(QFCompoundPredicate::Type::kAnd,
                                                     std::vector<std::shared_ptr<QFPredicate>>{fine, fine});
    auto back = roundTrip(fine, &error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->evaluateWithObject(Value(Value::Dictionary{{"K", Value(1)}})), true);
}

}  // namespace
