// RelaySigninDelegate: the messaging relay's authentication delegate, loaded
// by AccountProofBundle in the accounts service (corvel-accountsd) from the
// authentication delegates' folder: relay accounts from sign-in answers.
// Its code is accounts/plugins' accounts_relay_signin_delegate; the plug-in
// creates the principal class, RelaySigninDelegate.
