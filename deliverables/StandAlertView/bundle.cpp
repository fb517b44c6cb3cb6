// StandAlertView: the stand reminder, loaded by the shell (corvel-shelld).
// Its code is notifications/activity/stand; the shell makes one instance of
// its principal class, FLAlertProvider.
