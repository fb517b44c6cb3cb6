/*
 * Keeps one table of units, each with its kind and its size in that kind's base unit, and converts
 * and compares quantities through it. The unit getters go through named, which returns shared
 * objects created from the table on first use. A quantity made here keeps the number and unit it
 * was given and converts when read, so creating one rounds nothing. Kinds are checked before
 * numbers in different units are combined.
 */
#include "platform/health/units.h"

#include <cmath>
#include <limits>
#include <vector>

#include "platform/base/format.h"

namespace platform::health {

namespace {

struct Known {
    const char *text;
    VKUnit::Kind kind;
    // Multiplier into the base unit: 2 hr is 2 * 3600 = 7200 s, and 4.184 kJ is 4.184 * (1 /
    // 4.184) = 1 kcal. Units of one kind must share the same base, or conversions between them go
    // wrong.
    double toBase;
};

constexpr Known kUnits[] = {
    {"count", VKUnit::Kind::Count, 1},   {"kcal", VKUnit::Kind::Energy, 1},   {"kJ", VKUnit::Kind::Energy, 1 / 4.184},
    {"s", VKUnit::Kind::Time, 1},        {"min", VKUnit::Kind::Time, 60},     {"hr", VKUnit::Kind::Time, 3600},
    {"m", VKUnit::Kind::Length, 1},      {"km", VKUnit::Kind::Length, 1000},  {"mi", VKUnit::Kind::Length, 1609.344},
    {"cm", VKUnit::Kind::Length, 0.01},  {"kg", VKUnit::Kind::Mass, 1},
    {"in", VKUnit::Kind::Length, 0.0254}, {"lb", VKUnit::Kind::Mass, 0.45359237}, {"st", VKUnit::Kind::Mass, 6.35029318},
    {"mm", VKUnit::Kind::Length, 0.001}, {"g", VKUnit::Kind::Mass, 0.001},
};

std::shared_ptr<VKUnit> named(const char *text) {
    // One object per unit for the life of the process.
    static auto *table = [] {
        auto *t = new std::vector<std::shared_ptr<VKUnit>>;
        for (const Known &k : kUnits) t->push_back(std::make_shared<VKUnit>(k.text, k.kind, k.toBase));
        return t;
    }();
    // An exact match, case included: "kJ" is found, "kj" falls through to null. The fixed getters
    // below rely on their text being in kUnits.
    for (auto &u : *table)
        if (u->unitString() == text) return u;
    return nullptr;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(VKUnit) {
    c.classMethod<&VKUnit::unitFromString>("unitFromString:");
    c.classMethod<&VKUnit::kilocalorieUnit>("kilocalorieUnit");
    c.classMethod<&VKUnit::kilojouleUnit>("kilojouleUnit");
    c.classMethod<&VKUnit::countUnit>("countUnit");
    c.classMethod<&VKUnit::secondUnit>("secondUnit");
    c.classMethod<&VKUnit::minuteUnit>("minuteUnit");
    c.classMethod<&VKUnit::hourUnit>("hourUnit");
    c.classMethod<&VKUnit::meterUnit>("meterUnit");
    c.classMethod<&VKUnit::kilometerUnit>("kilometerUnit");
    c.classMethod<&VKUnit::mileUnit>("mileUnit");
    c.classMethod<&VKUnit::centimeterUnit>("centimeterUnit");
    c.classMethod<&VKUnit::kilogramUnit>("kilogramUnit");
    c.classMethod<&VKUnit::poundUnit>("poundUnit");
    c.classMethod<&VKUnit::stoneUnit>("stoneUnit");
    c.classMethod<&VKUnit::inchUnit>("inchUnit");
    c.classMethod<&VKUnit::meterUnitWithMetricPrefix>("meterUnitWithMetricPrefix:");
    c.property<&VKUnit::unitString>("unitString");
}

std::shared_ptr<VKUnit> VKUnit::unitFromString(const std::string &text) { return named(text.c_str()); }
std::shared_ptr<VKUnit> VKUnit::kilocalorieUnit() { return named("kcal"); }
std::shared_ptr<VKUnit> VKUnit::poundUnit() { return named("lb"); }
std::shared_ptr<VKUnit> VKUnit::stoneUnit() { return named("st"); }
std::shared_ptr<VKUnit> VKUnit::inchUnit() { return named("in"); }

std::shared_ptr<VKUnit> VKUnit::meterUnitWithMetricPrefix(int64_t prefix) {
    switch (prefix) {
        case 0: return named("m");
        case 5: return named("cm");
        case 6: return named("mm");
        case 9: return named("km");
        default: return nullptr;
    }
}
std::shared_ptr<VKUnit> VKUnit::kilojouleUnit() { return named("kJ"); }
std::shared_ptr<VKUnit> VKUnit::countUnit() { return named("count"); }
std::shared_ptr<VKUnit> VKUnit::secondUnit() { return named("s"); }
std::shared_ptr<VKUnit> VKUnit::minuteUnit() { return named("min"); }
std::shared_ptr<VKUnit> VKUnit::hourUnit() { return named("hr"); }
std::shared_ptr<VKUnit> VKUnit::meterUnit() { return named("m"); }
std::shared_ptr<VKUnit> VKUnit::kilometerUnit() { return named("km"); }
std::shared_ptr<VKUnit> VKUnit::mileUnit() { return named("mi"); }
std::shared_ptr<VKUnit> VKUnit::centimeterUnit() { return named("cm"); }
std::shared_ptr<VKUnit> VKUnit::kilogramUnit() { return named("kg"); }

bool VKUnit::isEqual(const QFObject &other) const {
    auto *o = dynamic_cast<const VKUnit *>(&other);
    return o && o->text_ == text_;
}

PLATFORM_RUNTIME_REGISTER(VKQuantity) {
    c.classMethod<&VKQuantity::quantityWithUnitDoubleValue>("quantityWithUnit:doubleValue:");
    c.method<&VKQuantity::doubleValueForUnit>("doubleValueForUnit:");
    c.method<&VKQuantity::isCompatibleWithUnit>("isCompatibleWithUnit:");
    c.method<&VKQuantity::compare>("compare:");
    c.method<&VKQuantity::_isZero>("_isZero");
    c.conformsTo(archive::kSecureCodingProtocol);
}

std::shared_ptr<VKQuantity> VKQuantity::quantityWithUnitDoubleValue(const std::shared_ptr<VKUnit> &unit, double value) {
    auto q = std::make_shared<VKQuantity>();
    // A null unit leaves the default count unit in place, because the other methods dereference
    // unit_ without a check.
    if (unit) q->unit_ = unit;
    q->value_ = value;
    return q;
}

bool VKQuantity::isCompatibleWithUnit(const std::shared_ptr<VKUnit> &unit) const {
    return unit && unit->kind() == unit_->kind();
}

double VKQuantity::doubleValueForUnit(const std::shared_ptr<VKUnit> &unit) const {
    if (!isCompatibleWithUnit(unit)) return std::numeric_limits<double>::quiet_NaN();
    // Same unit: return the stored number as it is, without the rounding that a multiply and a
    // divide could add.
    if (unit->unitString() == unit_->unitString()) return value_;
    // Goes through the base unit: 90 min read in hr is 90 * 60 / 3600 = 1.5.
    return value_ * unit_->toBase() / unit->toBase();
}

int64_t VKQuantity::compare(const std::shared_ptr<VKQuantity> &other) const {
    // 0 also stands for "not comparable", so it is no proof of equality. A NaN value gives 0 too,
    // since both comparisons below are then false.
    if (!other || other->unit_->kind() != unit_->kind()) return 0;
    // 1 km against 900 m compares 1000 with 900 and gives 1.
    double a = value_ * unit_->toBase(), b = other->value_ * other->unit_->toBase();
    return a < b ? -1 : (a > b ? 1 : 0);
}

std::string VKQuantity::description() const { return platform::format("%g %s", value_, unit_->unitString()); }

bool VKQuantity::isEqual(const QFObject &other) const {
    auto *o = dynamic_cast<const VKQuantity *>(&other);
    // Stricter than compare: 60 s and 1 min compare as 0 but are not equal, as both the unit text
    // and the number must match.
    return o && o->unit_->unitString() == unit_->unitString() && o->value_ == value_;
}

double valueIn(const std::shared_ptr<VKQuantity> &quantity, const std::shared_ptr<VKUnit> &unit, double fallback) {
    // The fallback covers a null quantity only; a null unit or one of another kind still yields
    // NaN.
    return quantity ? quantity->doubleValueForUnit(unit) : fallback;
}

}  // namespace platform::health
