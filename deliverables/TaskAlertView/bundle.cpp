// TaskAlertView: the long look of reminder alerts, loaded by the shell's
// long-look host. Its code is notifications/alerts; the host makes one
// TREMBulletinClientFactory per look.
