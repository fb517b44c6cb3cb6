// GuestAppAlertView: the long look of guest apps' notifications, loaded by
// the shell's long-look content host. Its code is notifications/guestapp;
// the host makes the principal class, GVBulletinClientFactory.
