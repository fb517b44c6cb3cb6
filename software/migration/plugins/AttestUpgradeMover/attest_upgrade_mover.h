#pragma once
// AttestUpgradeMover: after an upgrade, moves the device-attestation file
// from class 3 to class 4 and its folder (with any folder below) from
// class 0 to class 4, and rewrites the file's leading big-endian value 2
// as 1. The file is used only when it is a regular file of its own: a link
// in its place is not followed, a folder of its name is left alone.

#include <string>

#include "platform/migration/data_class_migrator.h"

namespace software {

inline constexpr const char *kAttestationDirectory = "/private/var/mobile/Library/adi/";
inline constexpr const char *kAttestationFileName = "adi.pb";

class AttestUpgradeMover : public platform::migration::DataClassMigrator {
  public:
    PLATFORM_RUNTIME_CLASS(AttestUpgradeMover, platform::migration::DataClassMigrator)

    std::string dataClassName() const override { return "QuelletPb"; }
    float estimatedDuration() const override { return 0.2f; }
    bool performMigration() override;
};

}  // namespace software
