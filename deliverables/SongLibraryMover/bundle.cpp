// SongLibraryMover: has the media service upgrade the music library after an
// upgrade. Its code is software/migration/plugins/SongLibraryMover; the
// runner makes its principal class MLMMediaLibraryMigrator.
