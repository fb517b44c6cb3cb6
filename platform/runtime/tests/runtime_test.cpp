/*
 * Exercises the runtime's class lookup, message sends, introspection, protocols and method
 * replacement. Sends look a method up by selector along the class chain and compare signatures
 * before calling, so null receivers, unknown selectors and wrong types give a zero value.
 * Replacements change classes for the whole process, so those tests use classes or selectors of
 * their own, or put the method back. This keeps the results independent of test order and of
 * repeated runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/tests/fixtures.h"

namespace {

using namespace platform::runtime;
using fixtures::DialGauge;
using fixtures::Gauge;
using fixtures::Label;
using fixtures::Needle;
using fixtures::Rect;

TEST(RuntimeClasses, FoundByNameWithTheirChainAndChecks) {
    Class *gauge = classFromString("Gauge");
    Class *dial = classFromString("DialGauge");
    // Pointers are compared: a lookup by name gives the very class object the C++ accessor
    // returns.
    ASSERT_EQ(gauge, Gauge::runtimeClass());
    ASSERT_EQ(dial, DialGauge::runtimeClass());
    EXPECT_EQ(classFromString("NoSuchClass"), nullptr);
    EXPECT_EQ(dial->name(), "DialGauge");
    EXPECT_EQ(dial->superclass(), gauge);
    EXPECT_EQ(gauge->superclass(), classFromString("QFObject"));
    EXPECT_EQ(gauge->superclass()->superclass(), nullptr);
    EXPECT_TRUE(dial->isSubclassOfClass(gauge));
    // A class counts as a subclass of itself.
    EXPECT_TRUE(dial->isSubclassOfClass(dial));
    EXPECT_FALSE(gauge->isSubclassOfClass(dial));

    // Instantiated by name, the object is of the most derived class.
    Id made = dial->createInstance();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->objectClass(), dial);
    EXPECT_TRUE(isKindOfClass(made, gauge));
    // Kind accepts the whole superclass chain, while member asks for the exact class.
    EXPECT_TRUE(isMemberOfClass(made.get(), dial));
    EXPECT_FALSE(isMemberOfClass(made.get(), gauge));
    EXPECT_NE(cast<Gauge>(made), nullptr);
    EXPECT_EQ(cast<Label>(made), nullptr);
    // Only the start is compared, since the address that follows differs from run to run.
    EXPECT_NE(made->description().find("<DialGauge: 0x"), std::string::npos);

    Class *needle = classFromString("Needle");
    ASSERT_NE(needle, nullptr);
    // Needle's only declared constructor needs an angle, so there is nothing to call for an
    // instance made by name.
    EXPECT_FALSE(needle->canCreateInstances());
    EXPECT_EQ(needle->createInstance(), nullptr);

    bool mismatch = false;
    Id label = std::make_shared<Label>("x");
    // The flag tells two null results apart: it is true for an object of the wrong class and false
    // for a null object. It is written on success too, as the next cast turns it from true back to
    // false.
    EXPECT_EQ(castAsClass(label, gauge, &mismatch), nullptr);
    EXPECT_TRUE(mismatch);
    EXPECT_EQ(castAsClass(made, gauge, &mismatch), made);
    EXPECT_FALSE(mismatch);
    EXPECT_EQ(castAsClass(nullptr, gauge, &mismatch), nullptr);
    EXPECT_FALSE(mismatch);
}

TEST(RuntimeSend, TypedArgumentsAndResults) {
    auto gauge = std::make_shared<Gauge>();
    EXPECT_EQ(send<int>(gauge, "level"_sel), 7);
    send(gauge, "setLevel:"_sel, 3);
    EXPECT_EQ(gauge->level(), 3);
    // The whole signature given: the literal converts to the declared types.
    EXPECT_EQ((send<int64_t(int64_t, bool)>(gauge, "adjustBy:animated:"_sel, 2, true)), 7);
    EXPECT_TRUE(send<bool>(gauge, "isEnabled"_sel));
    send(gauge, "setEnabled:"_sel, false);
    EXPECT_FALSE(gauge->isEnabled());

    // Structs by value, both ways.
    Rect inset = send<Rect>(gauge, "insetBy:amount:"_sel, Rect{0, 0, 10, 20}, 1.0f);
    // Each origin moves in by 1 and each size shrinks by 2: 10 by 20 becomes 8 by 18.
    EXPECT_EQ(inset, (Rect{1, 1, 8, 18}));
    send(gauge, "setFrame:"_sel, Rect{5, 6, 7, 8});
    EXPECT_EQ(send<Rect>(gauge, "frame"_sel), (Rect{5, 6, 7, 8}));

    // Objects: a checked cast on the way in and out.
    auto label = std::make_shared<Label>("hi");
    send(gauge, "setLabel:"_sel, label);
    EXPECT_EQ(send<std::shared_ptr<Label>>(gauge, "label"_sel), label);
    // The stored object is a Label, so asking for a Gauge gives null rather than a mistyped
    // pointer.
    EXPECT_EQ(send<std::shared_ptr<Gauge>>(gauge, "label"_sel), nullptr);
    EXPECT_EQ(send<std::string>(gauge, "describeLabel:"_sel, label), "label:hi");
    // The gauge is passed as a plain object where a Label is declared. The check turns it into
    // null, and the method answers "none".
    EXPECT_EQ(send<std::string>(gauge, "describeLabel:"_sel, Id(gauge)), "none");
    EXPECT_EQ(send<std::string>(gauge, "title"_sel), "Gauge");

    // Closures, both ways.
    int seen = 0;
    // The lambda is wrapped because its own type is not the std::function the method declares. The
    // level is 7 by now, 3 plus a doubled 2, so the completion gets 70.
    send(gauge, "performWithCompletion:"_sel, std::function<void(int)>([&](int v) { seen = v; }));
    EXPECT_EQ(seen, 70);
    auto times = send<std::function<int(int)>>(gauge, "multiplier"_sel);
    ASSERT_TRUE(times);
    EXPECT_EQ(times(3), 21);

    // Class methods, inherited by subclasses; one that receives its class.
    EXPECT_EQ(send<std::string>(Gauge::runtimeClass(), "kind"_sel), "gauge");
    // The subclass registers no class methods; the lookup goes on to Gauge's.
    EXPECT_EQ(send<std::string>(DialGauge::runtimeClass(), "kind"_sel), "gauge");
    EXPECT_EQ(send<std::string>(DialGauge::runtimeClass(), "nameOfClass"_sel), "DialGauge");
    // Subclass override found before the inherited method.
    EXPECT_EQ(send<std::string>(std::make_shared<DialGauge>(), "title"_sel), "Dial");
}

TEST(RuntimeSend, NullMissingAndMismatchedGiveZero) {
    // Created before the sends so that it is in place when the mismatch message checked below is
    // logged.
    platform::log::MemorySink sink;
    auto gauge = std::make_shared<Gauge>();
    std::shared_ptr<Gauge> none;
    // A null receiver gives the result type's empty value: 0, an empty string, a rectangle of
    // zeros.
    EXPECT_EQ(send<int>(none, "level"_sel), 0);
    EXPECT_EQ(send<std::string>(none, "title"_sel), "");
    EXPECT_EQ(send<Rect>(none, "frame"_sel), Rect{});
    // The cast gives the null pointer a type, so the send to a class is chosen.
    EXPECT_EQ(send<int>(static_cast<Class *>(nullptr), "kind"_sel), 0);

    EXPECT_EQ(send<int>(gauge, "noSuchMethod"_sel), 0);
    EXPECT_EQ(send<Id>(gauge, "noSuchObject:"_sel, 1), nullptr);
    send(gauge, "noSuchSetter:"_sel, 5);  // nothing happens

    // A guessed signature never calls through the wrong type.
    EXPECT_EQ(send<double>(gauge, "level"_sel), 0.0);
    // The argument's type is taken from the literal, here a double, and is not converted to the
    // setter's int. The call is dropped and the level stays 7.
    EXPECT_EQ(send<int>(gauge, "setLevel:"_sel, 1.5), 0);
    EXPECT_EQ(gauge->level(), 7);
    // The letters are the encodings of the result types: d for the double asked for, i for the
    // method's int.
    EXPECT_TRUE(sink.contains("-[Gauge level] sent with signature d, but the method's is i"));

    EXPECT_TRUE(respondsToSelector(gauge, "level"_sel));
    // No method was registered under this name; it comes from the setter of the level property.
    EXPECT_TRUE(respondsToSelector(gauge, "setLevel:"_sel));
    EXPECT_FALSE(respondsToSelector(gauge, "noSuchMethod"_sel));
    EXPECT_FALSE(respondsToSelector(Id(), "level"_sel));
    EXPECT_TRUE(DialGauge::runtimeClass()->instancesRespondToSelector("adjustBy:animated:"_sel));
    EXPECT_FALSE(Label::runtimeClass()->instancesRespondToSelector("level"_sel));
    EXPECT_TRUE(DialGauge::runtimeClass()->respondsToSelector("kind"_sel));
    // A class object answers only for class methods, and level is an instance method.
    EXPECT_FALSE(DialGauge::runtimeClass()->respondsToSelector("level"_sel));
}

TEST(RuntimeIntrospection, MethodsIvarsAndPropertiesByName) {
    Class *gauge = Gauge::runtimeClass();
    // The space in the text is dropped, so this finds the method registered as adjustBy:animated:.
    const Method *adjust = gauge->instanceMethod(selector("adjustBy: animated:"));
    ASSERT_NE(adjust, nullptr);
    // The result type comes first, then the arguments: q for each int64_t, B for the bool.
    EXPECT_EQ(adjust->types(), (std::vector<std::string>{"q", "q", "B"}));
    EXPECT_EQ(gauge->instanceMethod("setFrame:"_sel)->types(),
              (std::vector<std::string>{"v", "{CGRect={CGPoint=ff}{CGSize=ff}}"}));
    // In a method signature an object is just @, whatever its class, and a closure is @?.
    EXPECT_EQ(gauge->instanceMethod("describeLabel:"_sel)->signature->typeEncoding(), "@@");
    EXPECT_EQ(gauge->instanceMethod("performWithCompletion:"_sel)->signature->typeEncoding(), "v@?");
    EXPECT_EQ(gauge->classMethod("kind"_sel)->types(), std::vector<std::string>{"@"});
    EXPECT_EQ(gauge->instanceMethod("kind"_sel), nullptr);

    // Unlike a method signature, an object variable's encoding names its class, as with Label, and
    // a std::string counts as QFString.
    struct Case {
        const char *ivar;
        const char *type;
    };
    for (const Case &c : {Case{"_level", "i"}, Case{"_enabled", "B"}, Case{"_scale", "f"},
                          Case{"_frame", "{CGRect={CGPoint=ff}{CGSize=ff}}"}, Case{"_title", "QFString"},
                          Case{"_label", "Label"}, Case{"_weakLabel", "Label"}, Case{"_action", "@?"}}) {
        const Ivar *ivar = DialGauge::runtimeClass()->instanceVariable(c.ivar);
        ASSERT_NE(ivar, nullptr) << c.ivar;
        EXPECT_EQ(ivar->typeEncoding(), c.type) << c.ivar;
        // The lookup starts at DialGauge, yet the owner is the class that registered the variable.
        EXPECT_EQ(ivar->owner, gauge);
    }
    // The strong and the weak label share the encoding "Label", so weakness has to be read from
    // this flag.
    EXPECT_TRUE(gauge->instanceVariable("_weakLabel")->isWeak);
    EXPECT_EQ(gauge->instanceVariable("_missing"), nullptr);

    const Property *enabled = gauge->property("enabled");
    ASSERT_NE(enabled, nullptr);
    EXPECT_EQ(enabled->getter, "isEnabled"_sel);
    EXPECT_EQ(enabled->setter, "setEnabled:"_sel);
    EXPECT_EQ(enabled->typeEncoding(), "B");
    EXPECT_EQ(gauge->property("label")->typeEncoding(), "Label");
    EXPECT_TRUE(Label::runtimeClass()->property("text")->isReadOnly());
    EXPECT_EQ(Label::runtimeClass()->property("text")->typeEncoding(), "QFString");

    // The storage of a variable, only as its own type.
    auto dial = std::make_shared<DialGauge>();
    // The pointer leads into the object itself, so the write below is what level() then returns.
    // It must not be used once the object is gone.
    int *level = ivarStorage<int>(dial.get(), "_level");
    ASSERT_NE(level, nullptr);
    *level = 42;
    EXPECT_EQ(dial->level(), 42);
    // The type must match exactly; a long is refused even on platforms where it is as wide as an
    // int.
    EXPECT_EQ(ivarStorage<long>(dial.get(), "_level"), nullptr);
    EXPECT_EQ(ivarStorage<int>(dial.get(), "_nothing"), nullptr);
    EXPECT_EQ(ivarStorage<int>(nullptr, "_level"), nullptr);
}

TEST(RuntimeProtocols, ConformanceAndMethodRequirements) {
    Protocol *displaying = protocolFromString("GaugeDisplaying");
    ASSERT_NE(displaying, nullptr);
    EXPECT_EQ(protocolFromString("NoSuchProtocol"), nullptr);
    EXPECT_TRUE(displaying->conformsToProtocol("QFObject"));
    EXPECT_TRUE(DialGauge::runtimeClass()->conformsToProtocol(displaying));
    // Gauge declares GaugeDisplaying, which inherits QFObject; DialGauge gets both without
    // declaring either.
    EXPECT_TRUE(DialGauge::runtimeClass()->conformsToProtocol("QFObject"));
    EXPECT_FALSE(Label::runtimeClass()->conformsToProtocol("GaugeDisplaying"));
    EXPECT_TRUE(Label::runtimeClass()->conformsToProtocol("QFObject"));

    // The second argument picks the kind of method: true for instance methods, false for class
    // methods. That is why kind is found only with false.
    const auto *level = displaying->methodDescription("level"_sel, true);
    ASSERT_NE(level, nullptr);
    EXPECT_TRUE(level->isRequired);
    EXPECT_EQ(level->types, "i");
    EXPECT_FALSE(displaying->methodDescription("title"_sel, true)->isRequired);
    EXPECT_EQ(displaying->methodDescription("kind"_sel, true), nullptr);
    EXPECT_NE(displaying->methodDescription("kind"_sel, false), nullptr);
    // Inherited from the base object protocol.
    EXPECT_NE(displaying->methodDescription("description"_sel, true), nullptr);

    EXPECT_TRUE(instancesRespondToRequiredMethods(Gauge::runtimeClass(), displaying));
    // Label has no level method, the required one. Lacking title or kind would not count, as both
    // are optional.
    EXPECT_FALSE(instancesRespondToRequiredMethods(Label::runtimeClass(), displaying));
}

// ---- replacement ----

// A host class and a second class whose methods replace its own and call the
// originals, installed once for the whole process.
class Meter : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Meter, platform::runtime::QFObject)
    int reading() const { return reading_; }
    std::string unit() const { return "kPa"; }
    void reset() { reading_ = 0; }

  private:
    int reading_ = 5;
};
// Overrides unit but not reading, so a replacement on Meter should change one of them here and not
// the other.
class PressureMeter : public Meter {
  public:
    PLATFORM_RUNTIME_CLASS(PressureMeter, Meter)
    std::string unit() const { return "bar"; }
};
PLATFORM_RUNTIME_REGISTER(Meter) {
    c.method<&Meter::reading>("reading");
    c.method<&Meter::unit>("unit");
    c.method<&Meter::reset>("reset");
    c.ivar<&Meter::reading_>("_reading");
}
PLATFORM_RUNTIME_REGISTER(PressureMeter) { c.method<&PressureMeter::unit>("unit"); }

// The bodies are static functions that take the receiver as their first parameter, because they
// run on a Meter, which is not an instance of this class. They are registered as instance methods
// all the same.
class MeterAccessibility : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(MeterAccessibility, platform::runtime::QFObject)
    static int reading(QFObject *self) {
        // Passing this class tells the runtime whose installed body is calling, and so which
        // original comes before it. For a new Meter the result is 5 + 100 = 105.
        return callPrevious<int>(self, runtimeClass(), "reading"_sel) + 100;
    }
    static std::string unit(QFObject *self) {
        return "[" + callPrevious<std::string>(self, runtimeClass(), "unit"_sel) + "]";
    }
    // Meter has no method of this name, so it is added, not replaced, and has no previous body to
    // call. It uses ordinary sends, so it sees the replacements and a subclass's overrides: "105
    // [kPa]" for a Meter, "105 bar" for a PressureMeter.
    static std::string accessibilityLabel(QFObject *self) {
        return platform::format("%d %s", send<int>(self, "reading"_sel), send<std::string>(self, "unit"_sel));
    }
};
PLATFORM_RUNTIME_REGISTER(MeterAccessibility) {
    c.method<&MeterAccessibility::reading>("reading");
    c.method<&MeterAccessibility::unit>("unit");
    c.method<&MeterAccessibility::accessibilityLabel>("accessibilityLabel");
}

// Member functions of an unrelated class cannot land on Meter.
class Thermometer : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Thermometer, platform::runtime::QFObject)
    int reading() const { return -1; }
};
PLATFORM_RUNTIME_REGISTER(Thermometer) { c.method<&Thermometer::reading>("reading"); }

// What the one install of MeterAccessibility on Meter saw. Installing the
// same class twice changes nothing, as a bundle's install is once per
// process, so the install is made once and every run of the case checks it.
struct MeterInstall {
    int meterBefore = 0, pressureBefore = 0, meterAfterRefusal = 0;
    bool refused = false, installed = false;
};
// A function-local static is initialized once, even when several threads arrive together, so later
// calls return the same record.
const MeterInstall &meterInstall() {
    static const MeterInstall once = [] {
        MeterInstall seen;
        auto meter = std::make_shared<Meter>();
        auto pressure = std::make_shared<PressureMeter>();
        // Warm the caches first: the install must clear them.
        seen.meterBefore = send<int>(meter, "reading"_sel);
        seen.pressureBefore = send<int>(pressure, "reading"_sel);
        // The refused install comes before the real one, so the reading of 5 taken next shows that
        // a refusal leaves Meter as it was.
        seen.refused = !installMethodsOfClass(Thermometer::runtimeClass(), Meter::runtimeClass());
        seen.meterAfterRefusal = send<int>(meter, "reading"_sel);
        seen.installed = installMethodsOfClass(MeterAccessibility::runtimeClass(), Meter::runtimeClass());
        return seen;
    }();
    return once;
}

TEST(RuntimeReplacement, SecondClassReplacesHostMethodsAndCallsOriginals) {
    // Must come before any other install on Meter in this test, as the "before" readings are taken
    // inside the first call.
    const MeterInstall &install = meterInstall();
    EXPECT_EQ(install.meterBefore, 5);
    EXPECT_EQ(install.pressureBefore, 5);
    EXPECT_TRUE(install.refused);
    EXPECT_EQ(install.meterAfterRefusal, 5);
    ASSERT_TRUE(install.installed);
    ASSERT_FALSE(installMethodsOfClass(Thermometer::runtimeClass(), Meter::runtimeClass()));
    // Repeating the install still reports success. If it stacked, the reading below would be 5 +
    // 100 + 100 = 205 instead of 105.
    ASSERT_TRUE(installMethodsOfClass(MeterAccessibility::runtimeClass(), Meter::runtimeClass()));  // no-op

    auto meter = std::make_shared<Meter>();
    auto pressure = std::make_shared<PressureMeter>();
    EXPECT_EQ(send<int>(meter, "reading"_sel), 105);
    EXPECT_EQ(send<std::string>(meter, "unit"_sel), "[kPa]");
    EXPECT_EQ(send<std::string>(meter, "accessibilityLabel"_sel), "105 [kPa]");
    // The subclass inherits the replacement; its own override stays its own.
    EXPECT_EQ(send<int>(pressure, "reading"_sel), 105);
    EXPECT_EQ(send<std::string>(pressure, "unit"_sel), "bar");
    EXPECT_EQ(send<std::string>(pressure, "accessibilityLabel"_sel), "105 bar");
    // The method now in Meter's table records the class whose body was installed.
    EXPECT_TRUE(Meter::runtimeClass()->instanceMethod("reading"_sel)->origin == MeterAccessibility::runtimeClass());
    // The original still holds for direct C++ calls.
    EXPECT_EQ(meter->reading(), 5);
    // A call of the original from outside an installed body finds nothing.
    EXPECT_EQ(callPrevious<int>(meter.get(), Thermometer::runtimeClass(), "reading"_sel), 0);
}

class Counter : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Counter, platform::runtime::QFObject)
    int value() const { return 1; }
};
class SubCounter : public Counter {
  public:
    PLATFORM_RUNTIME_CLASS(SubCounter, Counter)
};
PLATFORM_RUNTIME_REGISTER(Counter) { c.method<&Counter::value>("value"); }
// Registers no methods, so whatever SubCounter answers at first is inherited from Counter.
PLATFORM_RUNTIME_REGISTER(SubCounter) {}

// Replacement bodies are plain functions that cannot capture, so what they call next is kept in
// globals. Each is filled only when replaceMethod returns; the selector must not be sent between
// the replacement and that assignment, or the body would dereference an empty optional.
std::optional<PreviousImplementation> gFirst, gSecond, gSub;
int firstValue(QFObject *self) { return callPrevious<int>(*gFirst, self) * 10; }
int secondValue(QFObject *self) { return callPrevious<int>(*gSecond, self) + 2; }
// What it negates depends on Counter at the time of the call: 1 gives -1 at first, and 12 gives
// -12 after both replacements on Counter.
int subValue(QFObject *self) { return callPrevious<int>(*gSub, self) * -1; }
// Returns a double where the method returns an int, to provoke a refusal.
double wrongValue(QFObject *) { return 0; }

// A replacement stays for the process's life, so each run of the case gives
// Counter a selector of its own to replace, which SubCounter inherits.
Sel freshCounterSelector() {
    static std::atomic<int> runs{0};
    // Gives value1, value2 and so on. The count is raised atomically, so no two calls share a
    // name.
    return selector(platform::format("value%d", ++runs));
}

TEST(RuntimeReplacement, PreviousIsOwnEarlierReplacementOrInherited) {
    Class *counter = Counter::runtimeClass();
    Class *sub = SubCounter::runtimeClass();
    auto plain = std::make_shared<Counter>();
    auto derived = std::make_shared<SubCounter>();
    const Sel value = freshCounterSelector();
    // Counter does not have this fresh selector yet, so replaceMethod adds it, with the body of
    // value().
    ASSERT_TRUE(replaceMethod(counter, value, Implementation::ofInstanceMethod<&Counter::value>()));
    EXPECT_EQ(send<int>(derived, value), 1);

    // Inherited: the subclass gets its own body; the previous is what it inherits.
    gSub = replaceMethod(sub, value, Implementation::ofInstanceMethod<&subValue>());
    ASSERT_TRUE(gSub);
    // SubCounter had no body of its own to set aside, so there is no own method; calling the
    // previous one goes to Counter.
    EXPECT_EQ(gSub->ownMethod(), nullptr);
    EXPECT_EQ(send<int>(derived, value), -1);

    // Own: replacing the class's own body.
    gFirst = replaceMethod(counter, value, Implementation::ofInstanceMethod<&firstValue>());
    ASSERT_TRUE(gFirst);
    ASSERT_NE(gFirst->ownMethod(), nullptr);
    // The original 1 times 10.
    EXPECT_EQ(send<int>(plain, value), 10);
    // Installed earlier by another replacement.
    gSecond = replaceMethod(counter, value, Implementation::ofInstanceMethod<&secondValue>());
    ASSERT_TRUE(gSecond);
    // The bodies nest, newest outermost: secondValue calls firstValue, which calls the original,
    // so 1 * 10 + 2 = 12.
    EXPECT_EQ(send<int>(plain, value), 12);
    // The subclass's previous is looked up when called, so it sees both.
    EXPECT_EQ(send<int>(derived, value), -12);

    platform::log::MemorySink sink;
    EXPECT_FALSE(replaceMethod(counter, value, Implementation::ofInstanceMethod<&wrongValue>()));
    // The result type fits here, but a member function of Thermometer cannot run on a Counter.
    EXPECT_FALSE(replaceMethod(counter, value, Implementation::ofInstanceMethod<&Thermometer::reading>()));
    // The colon in the selector stands for one argument, while firstValue takes none besides the
    // receiver.
    EXPECT_FALSE(replaceMethod(counter, "value:"_sel, Implementation::ofInstanceMethod<&firstValue>()));
    EXPECT_TRUE(sink.contains(platform::format("cannot replace -[Counter %s]", value->name)));
    // The refused replacements left the chain of bodies as it was.
    EXPECT_EQ(send<int>(plain, value), 12);
}

// Has a class to itself because the replacement made below stays in place afterwards.
class Beacon : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Beacon, platform::runtime::QFObject)
    int signal() const { return 1; }
};
PLATFORM_RUNTIME_REGISTER(Beacon) { c.method<&Beacon::signal>("signal"); }
int strongerSignal(QFObject *) { return 2; }

TEST(RuntimeReplacement, ConcurrentSendersSeeTheReplacement) {
    auto beacon = std::make_shared<Beacon>();
    std::atomic<bool> replaced{false}, stop{false};
    std::atomic<int> sends{0}, wrong{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            while (!stop.load(std::memory_order_acquire)) {
                // The flag must be read before the send. Read afterwards, it could turn true
                // between a correct answer of 1 and the check, and that answer would be counted as
                // wrong.
                bool after = replaced.load(std::memory_order_acquire);
                int v = send<int>(beacon, "signal"_sel);
                // While the replacement is under way, 1 and 2 are both right. Once the flag was
                // seen set, only 2 is.
                if ((v != 1 && v != 2) || (after && v != 2)) wrong++;
                sends.fetch_add(1, std::memory_order_release);
            }
        });
    }
    auto waitForSends = [&](int n) {
        while (sends.load(std::memory_order_acquire) < n) std::this_thread::yield();
    };
    // Lets the senders get going, so that the replacement lands among running sends and not before
    // them.
    waitForSends(20000);
    bool ok = replaceMethod(Beacon::runtimeClass(), "signal"_sel,
                            Implementation::ofInstanceMethod<&strongerSignal>()).has_value();
    // Set only after replaceMethod has returned. The release pairs with the senders' acquire, so a
    // thread that sees the flag also sees everything done before it.
    replaced.store(true, std::memory_order_release);
    // Counts from the current total, so at least 20000 more sends finish after the flag is set.
    waitForSends(sends.load() + 20000);
    stop.store(true, std::memory_order_release);
    // Joined before the assertion, which returns from the test when it fails; destroying a thread
    // that is still joinable ends the process.
    for (auto &t : senders) t.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(send<int>(beacon, "signal"_sel), 2);
}

std::string patchedTitle(QFObject *) { return "Patched"; }

TEST(RuntimeSend, SuperSendReachesTheSuperclassMethodAsItIsNow) {
    auto dial = std::make_shared<DialGauge>();
    EXPECT_EQ(send<std::string>(dial, "title"_sel), "Dial");
    // The lookup starts at the class given, not at the receiver's own, so DialGauge's title is
    // passed over.
    EXPECT_EQ(sendSuper<std::string>(Gauge::runtimeClass(), dial.get(), "title"_sel), "Gauge");
    // A body a bundle gives the superclass later is what the super send reaches.
    auto previous = replaceMethod(Gauge::runtimeClass(), "title"_sel,
                                  platform::runtime::Implementation::ofInstanceMethod<&patchedTitle>());
    ASSERT_TRUE(previous.has_value());
    EXPECT_EQ(sendSuper<std::string>(Gauge::runtimeClass(), dial.get(), "title"_sel), "Patched");
    // An ordinary send still finds DialGauge's own method first, so the patch on Gauge does not
    // show.
    EXPECT_EQ(send<std::string>(dial, "title"_sel), "Dial");
    // Puts Gauge's own body back, because the replacement would otherwise last for the whole
    // process and other tests expect "Gauge".
    replaceMethod(Gauge::runtimeClass(), "title"_sel,
                  platform::runtime::Implementation::ofInstanceMethod<&Gauge::title>());
    // With no class to start from, nothing is found and the result is an empty string.
    EXPECT_EQ(sendSuper<std::string>(nullptr, dial.get(), "title"_sel), "");
}

TEST(RuntimeIntrospection, AnIvarTypedByAProtocolNamesIt) {
    const platform::runtime::Ivar *ivar = DialGauge::runtimeClass()->instanceVariable("_source");
    ASSERT_NE(ivar, nullptr);
    // Angle brackets mark a protocol name, taken from the registration since the C++ type is only
    // a weak pointer to QFObject. A variable typed by a class, like _label, gives the bare name.
    EXPECT_EQ(ivar->typeEncoding(), "<GaugeDisplaying>");
    EXPECT_EQ(DialGauge::runtimeClass()->instanceVariable("_label")->typeEncoding(), "Label");
}

}  // namespace
