// CloudSigninPlugin: the account framework's login plug-in for the cloud
// service. Its code is accounts/plugins' accounts_cloud_signin; the
// framework creates the principal class, OACloudSigninPlugin.
