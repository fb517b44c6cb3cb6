#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/tests/fixtures.h"

namespace {

using namespace platform::runtime;
using fixtures::DialGauge;
using fixtures::Gauge;
using fixtures::Label;
using fixtures::Rect;

std::shared_ptr<QFNumber> number(const Id &value) { return cast<QFNumber>(value); }
std::string text(const Id &value) {
    auto s = cast<QFString>(value);
    return s ? s->string() : "(not a string)";
}

TEST(RuntimeKeyValue, EveryKindOfMemberBoxed) {
    auto gauge = std::make_shared<DialGauge>();
    auto label = std::make_shared<Label>("fuel");
    gauge->setLabel(label);
    gauge->watch(label);
    gauge->setAction([] {});

    // Zero-argument method, property with its own getter name, ivars by
    // name and by the name without the underscore.
    EXPECT_EQ(number(valueForKey(gauge, "level"))->integerValue(), 7);
    EXPECT_EQ(number(valueForKey(gauge, "level"))->encoding(), 'i');
    EXPECT_TRUE(number(valueForKey(gauge, "enabled"))->isBool());
    EXPECT_TRUE(number(valueForKey(gauge, "isEnabled"))->boolValue());
    EXPECT_FLOAT_EQ(number(valueForKey(gauge, "_scale"))->floatValue(), 1.5f);
    EXPECT_EQ(number(valueForKey(gauge, "scale"))->encoding(), 'f');
    EXPECT_EQ(text(valueForKey(gauge, "title")), "Dial");  // the method, not the ivar
    EXPECT_EQ(text(valueForKey(gauge, "_title")), "Gauge");
    EXPECT_EQ(valueForKey(gauge, "label"), label);
    EXPECT_EQ(valueForKey(gauge, "_label"), label);

    auto frame = cast<QFValue>(valueForKey(gauge, "frame"));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->typeEncoding(), Rect::kRuntimeEncoding);
    ASSERT_NE(frame->get<Rect>(), nullptr);
    EXPECT_EQ(*frame->get<Rect>(), (Rect{1, 2, 30, 40}));
    EXPECT_EQ(frame->get<int>(), nullptr);
    auto action = cast<QFValue>(valueForKey(gauge, "_action"));
    ASSERT_TRUE(action);
    EXPECT_EQ(action->typeEncoding(), "@?");
    EXPECT_NE(action->get<std::function<void()>>(), nullptr);

    // A weak variable gives its object while it lives.
    EXPECT_EQ(valueForKey(gauge, "_weakLabel"), label);
    gauge->setLabel(nullptr);
    label.reset();
    EXPECT_EQ(valueForKey(gauge, "_weakLabel"), nullptr);

    // Never a crash: missing keys, methods with arguments, null objects.
    for (const char *key : {"missing", "_missing", "adjustBy:animated:", "setLevel:", "", "label"})
        EXPECT_EQ(valueForKey(gauge, key), nullptr) << key;
    EXPECT_EQ(valueForKey(Id(), "level"), nullptr);
}

TEST(RuntimeKeyValue, KeyPathsFollowEachComponent) {
    auto gauge = std::make_shared<Gauge>();
    gauge->setLabel(std::make_shared<Label>("oil"));
    EXPECT_EQ(text(valueForKeyPath(gauge, "label.text")), "oil");
    EXPECT_EQ(number(valueForKeyPath(gauge, "label.text.length"))->integerValue(), 3);
    EXPECT_EQ(number(valueForKeyPath(gauge, "level.doubleValue"))->doubleValue(), 7.0);
    EXPECT_EQ(valueForKeyPath(gauge, "label.missing.text"), nullptr);
    EXPECT_EQ(valueForKeyPath(gauge, "missing.text"), nullptr);
    EXPECT_EQ(valueForKeyPath(gauge, "label."), nullptr);

    // Dictionaries answer by entry.
    auto info = std::make_shared<QFDictionary>(QFDictionary::Entries{{"gauge", gauge}});
    EXPECT_EQ(text(valueForKeyPath(info, "gauge.label.text")), "oil");
    EXPECT_EQ(valueForKeyPath(info, "other.label"), nullptr);
}

TEST(RuntimeKeyValue, ObserversSeeInitialAndChangedValues) {
    auto gauge = std::make_shared<Gauge>();
    std::vector<KeyValueChange> changes;
    auto observation = observeValueForKey(gauge, "level", kObservingInitial,
                                          [&](const KeyValueChange &c) { changes.push_back(c); });
    ASSERT_TRUE(observation);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].isInitial);
    EXPECT_EQ(changes[0].oldValue, nullptr);
    EXPECT_EQ(number(changes[0].newValue)->integerValue(), 7);

    // A set through the runtime's setter is seen, old and new.
    send(gauge, "setLevel:"_sel, 9);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_FALSE(changes[1].isInitial);
    EXPECT_EQ(number(changes[1].oldValue)->integerValue(), 7);
    EXPECT_EQ(number(changes[1].newValue)->integerValue(), 9);

    // Other keys do not notify this observer; manual changes do.
    send(gauge, "setEnabled:"_sel, false);
    EXPECT_EQ(changes.size(), 2u);
    willChangeValueForKey(gauge.get(), "level");
    gauge->setLevel(11);
    didChangeValueForKey(gauge.get(), "level");
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(number(changes[2].oldValue)->integerValue(), 9);
    EXPECT_EQ(number(changes[2].newValue)->integerValue(), 11);

    observation->invalidate();
    send(gauge, "setLevel:"_sel, 12);
    EXPECT_EQ(changes.size(), 3u);

    // An observation outlives its object safely.
    auto other = std::make_shared<Gauge>();
    int calls = 0;
    auto late = observeValueForKey(other, "label", kObservingDefault, [&](const KeyValueChange &) { ++calls; });
    send(other, "setLabel:"_sel, std::make_shared<Label>("x"));
    EXPECT_EQ(calls, 1);
    other.reset();
    late.reset();
    EXPECT_EQ(observeValueForKey(Id(), "level", kObservingInitial, [](const KeyValueChange &) {}), nullptr);
}

class Tracked : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Tracked, platform::runtime::QFObject)
    explicit Tracked(bool *gone = nullptr) : gone_(gone) {}
    ~Tracked() override {
        if (gone_) *gone_ = true;
    }

  private:
    bool *gone_;
};
PLATFORM_RUNTIME_REGISTER(Tracked) {}

TEST(RuntimeKeyValue, AssociatedObjectsDieWithTheirOwner) {
    static const char kStrongKey = 0;
    static const char kWeakKey = 0;
    bool strongGone = false;
    auto owner = std::make_shared<Gauge>();
    auto weakValue = std::make_shared<Tracked>();
    setAssociatedObject(owner.get(), &kStrongKey, std::make_shared<Tracked>(&strongGone));
    setAssociatedObject(owner.get(), &kWeakKey, weakValue, Association::Weak);
    EXPECT_NE(associatedObject(owner.get(), &kStrongKey), nullptr);
    EXPECT_EQ(associatedObject(owner.get(), &kWeakKey), weakValue);

    // A weak association does not keep its value.
    weakValue.reset();
    EXPECT_EQ(associatedObject(owner.get(), &kWeakKey), nullptr);

    // Replacing a value releases the old one; a strong one goes with its owner.
    bool replacedGone = false;
    setAssociatedObject(owner.get(), &kWeakKey, std::make_shared<Tracked>(&replacedGone));
    setAssociatedObject(owner.get(), &kWeakKey, nullptr);
    EXPECT_TRUE(replacedGone);
    EXPECT_EQ(associatedObject(owner.get(), &kWeakKey), nullptr);
    EXPECT_FALSE(strongGone);
    owner.reset();
    EXPECT_TRUE(strongGone);
    EXPECT_EQ(associatedObject(nullptr, &kStrongKey), nullptr);
}

// A number read as a float: a value past float's range, as a peer may send,
// is held at the range's end rather than converted out of it.
TEST(Numbers, AFloatReadOfARealPastFloatsRangeIsHeldAtItsEnd) {
    const struct {
        double value;
        float read;
    } cases[] = {
        {1.5, 1.5f},
        {1e300, std::numeric_limits<float>::max()},
        {-1e300, std::numeric_limits<float>::lowest()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<float>::max()},
    };
    for (const auto &c : cases) EXPECT_EQ(QFNumber(c.value).floatValue(), c.read) << c.value;
    EXPECT_TRUE(std::isnan(QFNumber(std::nan("")).floatValue()));
}

// A method taking a float, called with its arguments boxed as a call from
// another process reaches it, takes a number past float's range at its end.
float gTaken = 0;
void takeFloat(QFObject *, Sel, float value) { gTaken = value; }

TEST(Numbers, AFloatArgumentOfABoxedCallIsHeldToFloatsRange) {
    const struct {
        double value;
        float taken;
    } cases[] = {
        {0.25, 0.25f},
        {1e300, std::numeric_limits<float>::max()},
        {-1e300, std::numeric_limits<float>::lowest()},
    };
    const auto *signature = detail::signatureOf<void, float>();
    ASSERT_NE(signature->boxedInvoke, nullptr);
    for (const auto &c : cases) {
        gTaken = 0;
        ASSERT_TRUE(signature->boxedInvoke(reinterpret_cast<void (*)()>(&takeFloat), nullptr, nullptr,
                                           {std::make_shared<QFNumber>(c.value)}, nullptr))
            << c.value;
        EXPECT_EQ(gTaken, c.taken) << c.value;
    }
}

}  // namespace
