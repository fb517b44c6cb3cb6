/*
 * Answers questions about sample types from one constant table that pairs an identifier with a
 * short name and a unit getter. The lookups scan that table from the top, and the type objects are
 * built from it too, so a new row reaches them all without other changes here.
 */
#include "platform/health/types.h"

#include <vector>

namespace platform::health {

namespace {

struct TypeInfo {
    const char *identifier;
    const char *shortName;
    // A getter rather than a unit, so the table itself creates no VKUnit; unitForType calls it
    // when a unit is wanted.
    std::shared_ptr<VKUnit> (*unit)();
};

const TypeInfo kTypes[] = {
    {VKQuantityTypeIdentifierActiveEnergyBurned, "energy", &VKUnit::kilocalorieUnit},
    {VKQuantityTypeIdentifierOvrinExerciseTime, "exercise", &VKUnit::minuteUnit},
    {VKQuantityTypeIdentifierStepCount, "steps", &VKUnit::countUnit},
    {VKQuantityTypeIdentifierPushCount, "pushes", &VKUnit::countUnit},
    {VKQuantityTypeIdentifierFlightsClimbed, "flights", &VKUnit::countUnit},
    {VKQuantityTypeIdentifierDistanceWalkingRunning, "distance", &VKUnit::meterUnit},
    {VKQuantityTypeIdentifierDeepBreathingDuration, "breathing", &VKUnit::secondUnit},
    {VKCategoryTypeIdentifierOvrinStandHour, "stand", &VKUnit::countUnit},
};

const TypeInfo *find(const std::string &identifier) {
    for (const TypeInfo &t : kTypes)
        if (identifier == t.identifier) return &t;
    return nullptr;
}

}  // namespace

std::shared_ptr<VKUnit> unitForType(const std::string &identifier) {
    const TypeInfo *t = find(identifier);
    return t ? t->unit() : nullptr;
}

bool isKnownType(const std::string &identifier) { return find(identifier) != nullptr; }

std::string typeForName(const std::string &name) {
    for (const TypeInfo &t : kTypes)
        if (name == t.shortName || name == t.identifier) return t.identifier;
    return {};
}

std::string typeShortNames() {
    std::string names;
    // The std::string conversion is what makes + work, as two plain C strings can't be added; the
    // result reads "energy, exercise, steps" and so on.
    for (const TypeInfo &t : kTypes) names += (names.empty() ? "" : ", ") + std::string(t.shortName);
    return names;
}

PLATFORM_RUNTIME_REGISTER(VKObjectType) {
    c.classMethod<&VKObjectType::quantityTypeForIdentifier>("quantityTypeForIdentifier:");
    c.property<&VKObjectType::identifier>("identifier");
}

std::shared_ptr<VKObjectType> VKObjectType::quantityTypeForIdentifier(const std::string &identifier) {
    // Built on the first call and never freed, so later calls hand out the same objects.
    static auto *types = [] {
        auto *v = new std::vector<std::shared_ptr<VKObjectType>>;
        for (const TypeInfo &t : kTypes) v->push_back(std::make_shared<VKObjectType>(t.identifier));
        return v;
    }();
    for (auto &t : *types)
        if (t->identifier() == identifier) return t;
    return nullptr;
}

bool VKObjectType::isEqual(const QFObject &other) const {
    auto *o = dynamic_cast<const VKObjectType *>(&other);
    // Compares the text, so an object made directly with the constructor equals the shared one.
    return o && o->identifier_ == identifier_;
}

}  // namespace platform::health
