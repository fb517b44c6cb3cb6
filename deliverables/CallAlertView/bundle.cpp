// CallAlertView: the contents of the phone's missed-call and voicemail
// alerts, loaded by the shell's long-look host. Its code is
// telephony/alerts; the host makes one TPHBulletinClientFactory per look.
