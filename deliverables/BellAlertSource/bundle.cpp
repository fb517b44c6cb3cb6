// BellAlertSource: the alert provider of firing alarms and timers, loaded by
// the shell (corvel-shelld). Its code is apps/clock/alerts; the shell makes
// one instance of its principal class.
