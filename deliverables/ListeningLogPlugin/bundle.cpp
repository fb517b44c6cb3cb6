// ListeningLogPlugin: the play-activity sync client, loaded by the
// device-media sync host. Its code is media/ListeningLogPlugin; its
// principal class PASSyncClient registers when the host opens the bundle.
