// Sanitizer builds only: Qt keeps a few objects of its platform layer
// (screens, fonts) until the process ends; the leak check leaves those out.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt5Core.so\n"
         "leak:libQt5Gui.so\n"
         "leak:libQt5Widgets.so\n"
         "leak:libQt5XcbQpa.so\n"
         "leak:libfontconfig.so\n";
}
