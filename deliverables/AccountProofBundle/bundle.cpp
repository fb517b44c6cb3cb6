// AccountProofBundle: the authentication plug-in of the cloud account
// family, loaded by the accounts service (corvel-accountsd). Its code is
// accounts/plugins; the service creates the principal class,
// AccountProofBundlePlugin.
