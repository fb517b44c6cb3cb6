// AccountSigninDelegate: the cloud service's authentication delegate, loaded
// by AccountProofBundle in the accounts service (corvel-accountsd) from the
// authentication delegates' folder. Its code is accounts/plugins'
// accounts_signin_delegate; the plug-in creates the principal class,
// AccountSigninDelegate.
