// AppListWatcher: keeps the paired phone's copy of the wrist's app list.
// Its code is companion/agents/appregistry; its principal class
// TARObserverBundle starts it when the host creates it. Its calls into the
// platform bind to the host's (corvel-bundlehostd) when the host loads it.
