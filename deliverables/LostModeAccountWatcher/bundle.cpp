// LostModeAccountWatcher: an account-notification plug-in of the accounts
// service (corvel-accountsd): the cloud-notification helper's registrations of cloud accounts.
// Its code is accounts/plugins' accounts_lostmode_watcher; the service creates
// the principal class, MQAccountNotificationPlugin.
