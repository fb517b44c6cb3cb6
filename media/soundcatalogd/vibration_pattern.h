#pragma once
// One vibration pattern and its property-list form: a dictionary of
// "Intensity" (float, above 0 and at most 1) with either "VibePattern"
// (on/off flags, each followed by a duration in milliseconds), the simple
// "OnDuration" and "OffDuration" in seconds, or "Atoms" ("Looped" when it
// repeats).

#include <optional>
#include <vector>

#include "platform/runtime/boxes.h"
#include "platform/runtime/runtime.h"

namespace media {

inline constexpr const char *_TLVibrationPatternAtomsKey = "Atoms";
inline constexpr const char *_TLVibrationPatternIntensityKey = "Intensity";
inline constexpr const char *_TLVibrationPatternLoopedKey = "Looped";
inline constexpr const char *_TLVibrationPatternVibePatternKey = "VibePattern";
inline constexpr const char *_TLVibrationPatternOnDurationKey = "OnDuration";
inline constexpr const char *_TLVibrationPatternOffDurationKey = "OffDuration";

class TLVibrationPattern : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TLVibrationPattern, platform::runtime::QFObject)

    using Id = platform::runtime::Id;
    using Dictionary = platform::runtime::QFDictionary;

    // A pattern holding only "Intensity" 1.0.
    TLVibrationPattern();

    static bool isValidVibrationPatternPropertyListRepresentation(const Id &object);
    // Both durations in seconds must be above 2.220446049250313e-16.
    static std::shared_ptr<TLVibrationPattern> simpleVibrationPatternWithVibrationDurationPauseDuration(
        double vibration, double pause);
    // Vibrations and pauses in turn, in seconds, up to the first that is at
    // most 2.220446049250313e-16 (or the end of the list).
    static std::shared_ptr<TLVibrationPattern> complexVibrationPatternWithDurationsForVibrationsAndPauses(
        const std::vector<double> &durations);
    static std::shared_ptr<TLVibrationPattern> noneVibrationPattern();
    // Null when the representation is not valid.
    static std::shared_ptr<TLVibrationPattern> createWithPropertyListRepresentation(
        const std::shared_ptr<Dictionary> &representation);

    // With the appended components under "VibePattern".
    std::shared_ptr<Dictionary> propertyListRepresentation() const;
    void appendVibrationComponentWithDurationIsPause(double duration, bool isPause);
    // Seconds; none (logged) for a pattern of atoms, whose length cannot be
    // told.
    std::optional<double> _computedDuration() const;
    // About 180 seconds of the pattern: atoms looped, a vibe pattern
    // repeated, a simple pattern as it is.
    std::shared_ptr<Dictionary> _artificiallyRepeatingPropertyListRepresentation() const;

    Id contextObject() const { return contextObject_; }
    void setContextObject(Id object) { contextObject_ = std::move(object); }

    std::string description() const override;

  private:
    explicit TLVibrationPattern(Dictionary::Entries representation);

    Dictionary::Entries representation_;
    std::optional<std::vector<Id>> complexDescription_;
    Id contextObject_;
};

}  // namespace media
