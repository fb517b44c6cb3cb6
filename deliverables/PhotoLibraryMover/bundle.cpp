// PhotoLibraryMover: brings the camera roll into the photo library's
// layout after an upgrade. Its code is
// software/migration/plugins/PhotoLibraryMover; the runner makes its
// principal class PhotoLibraryMoverUpgradeshiftd.
