// A compiler plug-in for the compile services' tests.
extern "C" __attribute__((visibility("default"))) const char *QDRCompilerPluginName() { return "test-plugin"; }
