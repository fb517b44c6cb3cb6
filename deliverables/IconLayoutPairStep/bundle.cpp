// IconLayoutPairStep: the icon-layout sync service's delegate in the setup
// assistant's sign-in: the relay's cloud services signed in from the answer.
// Its code is accounts/plugins' accounts_icon_layout_step; the setup
// assistant creates the principal class, HDSyncServiceRLYDelegate.
