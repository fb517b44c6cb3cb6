// ClockPlaceholderSource: the launch placeholder of the timer and stopwatch
// apps, loaded by the shell (corvel-shelld). Its code is
// apps/clock/placeholder; its artwork lies beside it in the bundle.
