// NetPrefsMover: climbs the wireless manager's preference versions after an
// upgrade. Its code is software/migration/plugins/NetPrefsMover; the runner
// makes its principal class NetPrefsMover.
