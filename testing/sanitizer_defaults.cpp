// Defaults of the sanitizers for every test program, built in so that they
// hold however a test is started (ctest, a debugger, by hand).
// Exported: the sanitizer runtime looks them up in the program.
#define VARELTO_SANITIZER_HOOK __attribute__((visibility("default")))

extern "C" {

// Leaks inside system libraries that the tests cannot free.
VARELTO_SANITIZER_HOOK const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig\n"
           "leak:libGLX\n"
           // Mesa's software renderer and the X extension records behind an
           // OpenGL context of the scene graph's viewer under the X server.
           "leak:swrast_dri.so\n"
           "leak:libXext.so\n"
           "leak:libgomp\n"
           // The web view of the program's help: WebKit's script engine keeps
           // blocks to the end, and the toolkit's web view never deletes the
           // file object its scheme handler returns (wxLocalFSHandler::OpenFile).
           "leak:libjavascriptcoregtk\n"
           "leak:libwebkit2gtk\n"
           "leak:wxLocalFSHandler::OpenFile\n"
           // nng keeps a message it was handed when the peer closes at the same moment.
           "leak:libnng.so\n"
           // Exiv2 keeps the XMP namespaces it registers; GIO keeps its
           // settings backend's strings (photo metadata and GTK in the program).
           "leak:Exiv2::XmpProperties::registerNs\n"
           "leak:libgio-2.0.so\n"
           // The web view showing a local page (the precision report): one
           // 16 KiB GLib block kept to the end, its caller lost (GLib and GTK
           // keep no frame pointers, so the stack ends in g_malloc).
           "leak:libglib-2.0.so\n";
}

VARELTO_SANITIZER_HOOK const char *__ubsan_default_options() { return "print_stacktrace=1"; }

// The data-race build: the first report ends the program (a test that races
// must fail, not print and pass), with both stacks of a lock-order report.
VARELTO_SANITIZER_HOOK const char *__tsan_default_options() { return "halt_on_error=1 second_deadlock_stack=1"; }

// nng is not instrumented: between its own threads the checker sees only the
// calls it intercepts (a socket send in one, a free in another) and not the
// library's locks around them. Reports with nng on the racing stack are
// therefore not ours; races in our code around nng are still reported.
VARELTO_SANITIZER_HOOK const char *__tsan_default_suppressions() { return "race:libnng.so\n"; }

}  // extern "C"
