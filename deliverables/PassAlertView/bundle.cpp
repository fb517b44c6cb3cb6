// PassAlertView: the pass notification pages, loaded by the shell's
// long-look host. Its code is notifications/passes/views; the host makes
// its principal class, TTKNotificationUIViewControllerFactory, for the
// bulletins of the sections it names.
