// AccountUpgradeMover: repairs the account store after an upgrade. Its code
// is software/migration/plugins/AccountUpgradeMover; the runner makes its
// principal class OvrinAccountMigrator.
