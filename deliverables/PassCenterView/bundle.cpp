// PassCenterView: the pass cells of the notification centre, loaded by the
// shell's centre host. Its code is notifications/passes/center; the host
// makes its principal class, TTKNotificationCenterCellFactory, once.
