// NightstandFace: the nightstand screen's provider, loaded by the shell
// (corvel-shelld). Its code is apps/clock/nightstand; the shell makes one
// instance of its principal class.
