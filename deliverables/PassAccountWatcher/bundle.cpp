// PassAccountWatcher: an account-notification plug-in of the accounts
// service (corvel-accountsd): payments and passes of the primary cloud account.
// Its code is accounts/plugins' accounts_pass_watcher; the service creates
// the principal class, TTKAccountChangeObserver.
