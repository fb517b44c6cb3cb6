// ContactsOwnerPlugin: the data-class owner of contacts in the accounts
// service (corvel-accountsd): the choices offered when accounts come, go or
// switch contacts on or off, and the moves between the local source and an
// account's sources in the contacts database. Its code is accounts/plugins'
// accounts_contacts_owner; the service creates the principal class,
// ABContactsDataclassOwner.
