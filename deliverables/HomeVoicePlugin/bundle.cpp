// HomeVoicePlugin: the home sync handler, loaded by voicesyncsvc. Its class
// registers when it is opened.
