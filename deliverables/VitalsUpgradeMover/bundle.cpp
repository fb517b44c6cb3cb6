// VitalsUpgradeMover: turns the older health, workout and activity
// preferences into their current forms after an upgrade. Its code is
// software/migration/plugins/VitalsUpgradeMover; the runner makes its
// principal class VitalsUpgradeMover.
