// VoiceRenderPlugin: the speech service's built-in voices. Its code is
// accessibility/services/speech; its principal class TTSSpeechServer
// registers when the host opens the bundle, and its calls into the platform
// bind to the host's (corvel-speechd).
