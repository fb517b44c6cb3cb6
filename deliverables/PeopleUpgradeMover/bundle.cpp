// PeopleUpgradeMover: migrates the contacts databases and moves the name
// formats after an upgrade. Its code is software/migration/plugins/
// PeopleUpgradeMover; the runner makes its principal class
// AddressBookUpgradeshiftd.
