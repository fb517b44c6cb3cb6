// RelayAccountWatcher: an account-notification plug-in of the accounts
// service (corvel-accountsd): the relay's cloud sign-in and sign-out with
// the primary cloud account. Its code is accounts/plugins'
// accounts_relay_watcher; the service creates the principal class,
// RLYAccountNotificationDelegate.
