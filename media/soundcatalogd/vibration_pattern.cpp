#include "media/soundcatalogd/vibration_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "media/soundcatalogd/tl_log.h"

namespace media {
namespace {

using platform::runtime::Id;
using platform::runtime::QFArray;
using platform::runtime::QFDictionary;
using platform::runtime::QFNumber;
using platform::runtime::cast;

constexpr double kEpsilon = 2.220446049250313e-16;

std::shared_ptr<QFNumber> numberWithEncoding(const Id &object, const char *encodings) {
    auto number = cast<QFNumber>(object);
    return number && std::strchr(encodings, number->encoding()) ? number : nullptr;
}

bool isFloatingNumber(const Id &object) { return numberWithEncoding(object, "fd") != nullptr; }
bool isBooleanNumber(const Id &object) { return numberWithEncoding(object, "Bc") != nullptr; }
bool isDurationNumber(const Id &object) { return numberWithEncoding(object, "iIlLqQfd") != nullptr; }

Id floatNumber(double value) { return std::make_shared<QFNumber>(static_cast<double>(static_cast<float>(value)), 'f'); }

// Seconds as whole milliseconds in 32 bits, truncated and clamped.
Id milliseconds(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    int32_t value;
    if (std::isnan(ms)) value = 0;
    else if (ms >= static_cast<double>(std::numeric_limits<int32_t>::max())) value = std::numeric_limits<int32_t>::max();
    else if (ms <= static_cast<double>(std::numeric_limits<int32_t>::min())) value = std::numeric_limits<int32_t>::min();
    else value = static_cast<int32_t>(ms);
    return std::make_shared<QFNumber>(int64_t{value}, 'i');
}

Id boolean(bool value) { return std::make_shared<QFNumber>(value); }

std::shared_ptr<QFArray> arrayFor(const QFDictionary::Entries &entries, const char *key) {
    const auto it = entries.find(key);
    return it == entries.end() ? nullptr : cast<QFArray>(it->second);
}

bool hasAtoms(const QFDictionary::Entries &entries) {
    const auto atoms = arrayFor(entries, _TLVibrationPatternAtomsKey);
    return atoms && atoms->count() > 0;
}

float floatFor(const QFDictionary::Entries &entries, const char *key) {
    const auto it = entries.find(key);
    const auto number = it == entries.end() ? nullptr : cast<QFNumber>(it->second);
    return number ? number->floatValue() : 0.0f;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(TLVibrationPattern) {}

TLVibrationPattern::TLVibrationPattern()
    : TLVibrationPattern(QFDictionary::Entries{{_TLVibrationPatternIntensityKey, floatNumber(1.0)}}) {}

TLVibrationPattern::TLVibrationPattern(QFDictionary::Entries representation)
    : representation_(std::move(representation)) {}

bool TLVibrationPattern::isValidVibrationPatternPropertyListRepresentation(const Id &object) {
    const auto dictionary = cast<QFDictionary>(object);
    if (!dictionary) return false;
    const auto &entries = dictionary->entries();
    if (hasAtoms(entries)) return true;
    const auto intensity = entries.find(_TLVibrationPatternIntensityKey);
    if (intensity == entries.end() || !isFloatingNumber(intensity->second)) return false;
    const float strength = cast<QFNumber>(intensity->second)->floatValue();
    if (!(strength > 1.1920929e-07f && strength < 1.0000001f)) return false;
    if (const auto pattern = arrayFor(entries, _TLVibrationPatternVibePatternKey)) {
        const auto &items = pattern->objects();
        for (size_t i = 0; i < items.size(); ++i)
            if (i % 2 == 0 ? !isBooleanNumber(items[i]) : !isDurationNumber(items[i])) return false;
        return true;
    }
    const auto on = entries.find(_TLVibrationPatternOnDurationKey);
    const auto off = entries.find(_TLVibrationPatternOffDurationKey);
    return on != entries.end() && off != entries.end() && isFloatingNumber(on->second) && isFloatingNumber(off->second);
}

std::shared_ptr<TLVibrationPattern> TLVibrationPattern::simpleVibrationPatternWithVibrationDurationPauseDuration(
    double vibration, double pause) {
    if (!(vibration > kEpsilon && pause > kEpsilon)) return nullptr;
    return createWithPropertyListRepresentation(std::make_shared<QFDictionary>(QFDictionary::Entries{
        {_TLVibrationPatternIntensityKey, floatNumber(1.0)},
        {_TLVibrationPatternOnDurationKey, floatNumber(vibration)},
        {_TLVibrationPatternOffDurationKey, floatNumber(pause)}}));
}

std::shared_ptr<TLVibrationPattern> TLVibrationPattern::complexVibrationPatternWithDurationsForVibrationsAndPauses(
    const std::vector<double> &durations) {
    if (durations.empty() || !(durations[0] > kEpsilon)) return nullptr;
    std::vector<Id> list;
    bool vibrates = true;
    for (double duration : durations) {
        if (!(duration > kEpsilon)) break;
        list.push_back(boolean(vibrates));
        list.push_back(milliseconds(duration));
        vibrates = !vibrates;
    }
    return createWithPropertyListRepresentation(std::make_shared<QFDictionary>(
        QFDictionary::Entries{{_TLVibrationPatternIntensityKey, floatNumber(1.0)},
                              {_TLVibrationPatternVibePatternKey, std::make_shared<QFArray>(std::move(list))}}));
}

std::shared_ptr<TLVibrationPattern> TLVibrationPattern::noneVibrationPattern() {
    return std::shared_ptr<TLVibrationPattern>(new TLVibrationPattern(QFDictionary::Entries{
        {_TLVibrationPatternIntensityKey, floatNumber(1.0)},
        {_TLVibrationPatternVibePatternKey,
         std::make_shared<QFArray>(std::vector<Id>{boolean(false), std::make_shared<QFNumber>(int64_t{100}, 'i')})}}));
}

std::shared_ptr<TLVibrationPattern> TLVibrationPattern::createWithPropertyListRepresentation(
    const std::shared_ptr<QFDictionary> &representation) {
    if (!isValidVibrationPatternPropertyListRepresentation(representation)) return nullptr;
    return std::shared_ptr<TLVibrationPattern>(new TLVibrationPattern(representation->entries()));
}

std::shared_ptr<QFDictionary> TLVibrationPattern::propertyListRepresentation() const {
    QFDictionary::Entries entries = representation_;
    if (complexDescription_) entries[_TLVibrationPatternVibePatternKey] = std::make_shared<QFArray>(*complexDescription_);
    return std::make_shared<QFDictionary>(std::move(entries));
}

void TLVibrationPattern::appendVibrationComponentWithDurationIsPause(double duration, bool isPause) {
    if (!complexDescription_) {
        const auto pattern = arrayFor(representation_, _TLVibrationPatternVibePatternKey);
        complexDescription_ = pattern ? pattern->objects() : std::vector<Id>{};
        representation_.erase(_TLVibrationPatternVibePatternKey);
        representation_.erase(_TLVibrationPatternOnDurationKey);
        representation_.erase(_TLVibrationPatternOffDurationKey);
    }
    if (!(duration > kEpsilon)) return;
    complexDescription_->push_back(boolean(!isPause));
    complexDescription_->push_back(milliseconds(duration));
}

std::optional<double> TLVibrationPattern::_computedDuration() const {
    const auto entries = propertyListRepresentation()->entries();
    if (hasAtoms(entries)) {
        TLLogVibrationManagement().error("It is pretty much impossible to compute the duration of a modern vibration pattern that uses "
                       "atoms. This is invalid.");
        return std::nullopt;
    }
    if (const auto pattern = arrayFor(entries, _TLVibrationPatternVibePatternKey)) {
        // Summed as reals: two durations near the integer limit would
        // overflow a 64-bit sum.
        double total = 0;
        const auto &items = pattern->objects();
        for (size_t i = 1; i < items.size(); i += 2)
            if (const auto number = cast<QFNumber>(items[i])) total += static_cast<double>(number->integerValue());
        return total / 1000.0;
    }
    return static_cast<double>(floatFor(entries, _TLVibrationPatternOnDurationKey)) +
           static_cast<double>(floatFor(entries, _TLVibrationPatternOffDurationKey));
}

std::shared_ptr<QFDictionary> TLVibrationPattern::_artificiallyRepeatingPropertyListRepresentation() const {
    auto representation = propertyListRepresentation();
    QFDictionary::Entries entries = representation->entries();
    if (hasAtoms(entries)) {
        entries[_TLVibrationPatternLoopedKey] = boolean(true);
        return std::make_shared<QFDictionary>(std::move(entries));
    }
    const auto pattern = arrayFor(entries, _TLVibrationPatternVibePatternKey);
    if (!pattern) return representation;
    const double duration = _computedDuration().value_or(0);
    const double count = duration > 0 ? std::round(std::floor(180.0 / duration)) : 0;
    // Entries of no length would repeat without end: the copy holds no more
    // entries than 180 seconds of one-millisecond steps.
    constexpr double kMaxEntries = 2 * 180000.0;
    const double most = std::max(1.0, std::floor(kMaxEntries / static_cast<double>(pattern->count())));
    const size_t times = static_cast<size_t>(std::clamp(count, 1.0, most));
    std::vector<Id> repeated;
    repeated.reserve(pattern->count() * times);
    for (size_t i = 0; i < times; ++i)
        repeated.insert(repeated.end(), pattern->objects().begin(), pattern->objects().end());
    entries[_TLVibrationPatternVibePatternKey] = std::make_shared<QFArray>(std::move(repeated));
    return std::make_shared<QFDictionary>(std::move(entries));
}

std::string TLVibrationPattern::description() const {
    return "<TLVibrationPattern " + propertyListRepresentation()->description() + ">";
}

}  // namespace media
