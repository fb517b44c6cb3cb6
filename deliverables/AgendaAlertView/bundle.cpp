// AgendaAlertView: the long look of calendar notifications, loaded by the
// shell's long-look content host. Its code is notifications/calendar; the
// host makes the principal class, TCALBulletinClientFactory.
