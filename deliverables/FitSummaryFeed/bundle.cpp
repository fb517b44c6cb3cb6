// FitSummaryFeed: the activity section's data provider, loaded by the
// notification server (corvel-bulletind). Its code is notifications/activity;
// the server creates the principal class, FLFitSummaryFeed.
