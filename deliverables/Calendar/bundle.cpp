// Calendar: the data-class owner of calendars and reminders in the accounts
// service (corvel-accountsd): the choices offered when accounts come, go or
// switch a class on or off, and the moves between the local store and an
// account's store in the calendar database. Its code is accounts/plugins'
// accounts_calendar_owner; the service creates the principal class,
// CDCOCalendarDataClassOwner.
