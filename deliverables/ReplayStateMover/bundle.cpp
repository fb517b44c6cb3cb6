// ReplayStateMover: has the roll-back daemon migrate its saved state after an
// upgrade, and carries the daemon's command client and the rotating log for
// hosts. Its code is software/migration/plugins/ReplayStateMover; the runner
// makes its principal class ReplayStateMover.
