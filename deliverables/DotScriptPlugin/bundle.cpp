// DotScriptPlugin: print to braille and back for the screen-reader output
// daemon. Its code is accessibility/services/braille; its principal class
// DBTDuxburyBrailleTranslator registers when the host opens the bundle, and
// its calls into the platform bind to the host's (corvel-brailled).
