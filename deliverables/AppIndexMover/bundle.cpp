// AppIndexMover: moves the app registry's preference files and has it
// build its list of apps after an upgrade. Its code is
// software/migration/plugins/AppIndexMover; the runner makes its principal
// class LSDatabaseMigrator.
