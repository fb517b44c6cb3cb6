// SingleSigninWatcher: an account-notification plug-in of the accounts
// service (corvel-accountsd): the single-sign-on side of account deletions.
// Its code is accounts/plugins' accounts_single_signin_watcher; the service creates
// the principal class, OIDAAccountNotification.
