// VoicePrefsMover: brings the voice assistant's settings and files up to
// date after an upgrade. Its code is software/migration/plugins/
// VoicePrefsMover; the runner makes its principal class VeyraMigrator.
