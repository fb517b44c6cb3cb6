// BundleUpgradeMover: carries the apps of the old layout into data
// containers and reinstalls them after an upgrade. Its code is
// software/migration/plugins/BundleUpgradeMover; the runner makes its
// principal class BPBundleUpgradeMover.
