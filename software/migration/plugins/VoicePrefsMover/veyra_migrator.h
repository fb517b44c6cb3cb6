#pragma once
// VoicePrefsMover (principal class VeyraMigrator): after an upgrade, moves
// the voice assistant's settings between its stores, derives the ones older
// releases lacked, applies the dictation defaults of the system versions it
// crosses, and removes obsolete caches; it remembers the version it last
// migrated to ("VeyraMigrationVersion" of the internal store).
//
// Files in the home of "mobile" are removed without following links: a
// link on the way, or in a removed folder, is never followed out.

#include <string>

#include "platform/migration/data_class_migrator.h"

namespace software {

inline constexpr const char *kVeyraMigrationVersionKey = "VeyraMigrationVersion";
inline constexpr const char *kVFSpeechLoggingEnabledKey = "VFSpeechLoggingEnabled";
inline constexpr const char *kBootstrapSpeechDomain = "com.ovrin.veyra.backedup.encrypted";
inline constexpr const char *kBootstrapSpeechKey = "Bootstrap Speech Identifier";
inline constexpr const char *kSuppressDictationOptInGlobalKey = "UIKeyboardSupressDictationOptIn";

// Compares version texts numerically, part by part ("10.0" > "9.2"; a
// missing part is 0): -1, 0 or 1.
int compareVersions(const std::string &a, const std::string &b);

// Removes <base>/<relative> (a file or a whole folder) without following a
// link anywhere below base; a missing item is no failure.
bool removeBelowWithoutFollowing(const std::string &base, const std::string &relative);

class VeyraMigrator : public platform::migration::DataClassMigrator {
  public:
    PLATFORM_RUNTIME_CLASS(VeyraMigrator, platform::migration::DataClassMigrator)

    std::string dataClassName() const override { return "com.ovrin.veyra.migrator"; }
    float estimatedDuration() const override { return 0.01f; }
    float migrationProgress() const override { return 1.0f; }
    bool performMigration() override;

    void _performInteralToBackedUpMigration();
    void _performLoggingMigration();
    void _performOutputVoiceMigration();
    void _performVoiceServicesLanguageMigration();
    void _performSessionLanguageMigration();
    void _performBootstrapSpeechIdMigration();
    void _performDictationMigration();
    void _performOTVDictationMigration();
    void _performAudioFeedbackMigration();
    void _cleanupBundleCaches();
    void _removeTokenDomain();
    void _cleanupMalvin9PhotoAlbumData();
    void _removeOfflineMetrics();

  private:
    std::string previous_, current_;
};

}  // namespace software
