// PassAlertSource: the pass bulletin providers, loaded by the notification
// server (corvel-bulletind). Its code is notifications/passes; the server
// creates the classes its Info.plist lists under "BBDataProviderClasses".
