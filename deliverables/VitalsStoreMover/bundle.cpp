// VitalsStoreMover: has the health store migrate its database after an
// upgrade. Its code is software/migration/plugins/VitalsStoreMover; the
// runner makes its principal class VitalsStoreMover.
