// ChatSuggestPlugin: the keyboard's linguistic data source of sent messages.
// Its principal class, MessagesTextInputModelDataSource, is in
// messaging/keyboard, carried whole; its platform calls bind to the host's.
