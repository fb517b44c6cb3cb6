// UsageSessionPlugin: the analytics daemon's event module of app usage. Its
// code is diagnostics/usage (the entry point ADEventModuleInitializer is in
// event_listener.cpp); its calls into the platform bind to the host's
// (corvel-analyticsd) when the host loads it.
