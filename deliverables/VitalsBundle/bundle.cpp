// VitalsBundle: the health daemon's activity plug-in, loaded by
// corvel-vigorlited. Its code is notifications/activity/vitals; the daemon
// makes its principal class, FLVitalsBundlePlugin, with itself.
