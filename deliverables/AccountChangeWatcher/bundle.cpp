// AccountChangeWatcher: an account-notification plug-in of the accounts
// service (corvel-accountsd), the primary cloud account's children, in-use
// marking, certificates and forwarding to the paired devices. Its code is
// accounts/plugins' accounts_change_watcher; the service creates the
// principal class, AccountChangeWatcher.
