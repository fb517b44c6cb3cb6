// TwinUnlockAlert: the paired unlock passcode alert, loaded by the shell
// (corvel-shelld). Its code is notifications/alerts; the shell makes one
// instance of its principal class, PUAlertBundleController, which serves
// "com.ovrin.twinunlock.passcode-actions".
