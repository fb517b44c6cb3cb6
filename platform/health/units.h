#pragma once
// Units and quantities of the health framework: a quantity is a number in a
// unit, read in any unit of the same kind (energy, time, length, mass,
// count). Reading it in a unit of another kind gives NaN.

#include <memory>
#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"

namespace platform::health {

using runtime::Id;

class VKUnit : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VKUnit, runtime::QFObject)
    enum class Kind { Count, Energy, Time, Length, Mass };

    // "kcal", "kJ", "count", "s", "min", "hr", "m", "km", "mi", "cm", "mm",
    // "in", "kg", "g", "lb", "st"; null for any other text.
    static std::shared_ptr<VKUnit> unitFromString(const std::string &text);
    static std::shared_ptr<VKUnit> kilocalorieUnit();
    static std::shared_ptr<VKUnit> kilojouleUnit();
    static std::shared_ptr<VKUnit> countUnit();
    static std::shared_ptr<VKUnit> secondUnit();
    static std::shared_ptr<VKUnit> minuteUnit();
    static std::shared_ptr<VKUnit> hourUnit();
    static std::shared_ptr<VKUnit> meterUnit();
    static std::shared_ptr<VKUnit> kilometerUnit();
    static std::shared_ptr<VKUnit> mileUnit();
    static std::shared_ptr<VKUnit> centimeterUnit();
    static std::shared_ptr<VKUnit> kilogramUnit();
    static std::shared_ptr<VKUnit> poundUnit();
    static std::shared_ptr<VKUnit> stoneUnit();
    static std::shared_ptr<VKUnit> inchUnit();
    // The metre with a metric prefix: 0 none, 5 centi, 6 milli, 9 kilo
    // (null for the others).
    static std::shared_ptr<VKUnit> meterUnitWithMetricPrefix(int64_t prefix);

    VKUnit() = default;
    VKUnit(std::string text, Kind kind, double toBase) : text_(std::move(text)), kind_(kind), toBase_(toBase) {}
    std::string unitString() const { return text_; }
    Kind kind() const { return kind_; }
    // How many of the kind's base unit (kcal, s, m, kg, count) one of this is.
    double toBase() const { return toBase_; }
    std::string description() const override { return text_; }
    bool isEqual(const QFObject &other) const override;

  private:
    std::string text_ = "count";
    Kind kind_ = Kind::Count;
    double toBase_ = 1;
};

class VKQuantity : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(VKQuantity, runtime::QFObject)
    // Archived as its unit's text and its value (coding.cpp).
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    static std::shared_ptr<VKQuantity> quantityWithUnitDoubleValue(const std::shared_ptr<VKUnit> &unit, double value);

    double doubleValueForUnit(const std::shared_ptr<VKUnit> &unit) const;
    bool isCompatibleWithUnit(const std::shared_ptr<VKUnit> &unit) const;
    // -1, 0 or 1, as this is less than, equal to or more than other; 0 for
    // quantities of different kinds.
    int64_t compare(const std::shared_ptr<VKQuantity> &other) const;
    bool _isZero() const { return value_ == 0; }
    std::shared_ptr<VKUnit> _unit() const { return unit_; }
    double _value() const { return value_; }
    std::string description() const override;
    bool isEqual(const QFObject &other) const override;

  private:
    std::shared_ptr<VKUnit> unit_ = VKUnit::countUnit();
    double value_ = 0;
};

// The value in the unit, or the fallback for a missing quantity.
double valueIn(const std::shared_ptr<VKQuantity> &quantity, const std::shared_ptr<VKUnit> &unit, double fallback = 0);

}  // namespace platform::health
