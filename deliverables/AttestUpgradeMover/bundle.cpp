// AttestUpgradeMover: moves the device-attestation file and its folder to
// the data-protection classes of this release after an upgrade. Its code is
// software/migration/plugins/AttestUpgradeMover; the runner makes its
// principal class AttestUpgradeMover.
