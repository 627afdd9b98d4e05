// For the sanitizer build. Qt's D-Bus module keeps the description it builds of a bus
// interface it reads (the tray's StatusNotifierWatcher, looked up when the tray icon is made)
// past the end of the program: under 200 bytes, once per run, inside Qt. The program itself
// uses sd-bus, never Qt's D-Bus module, so nothing of its own is hidden by this.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(readability-identifier-naming)
  return "leak:libQt6DBus.so\n";
}
