// TaskListVoicePlugin: the reminder commands and the reminder-list sync
// handler, loaded by voicesyncsvc. Its classes register when it is opened.
