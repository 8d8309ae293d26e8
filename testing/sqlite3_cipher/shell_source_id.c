/* The source id that Debian's sqlite3 shell was compiled with. The shell
 * stops when the library's sqlite3_sourceid() differs from it; the
 * cipher-enabled library that it runs on here answers with the shell's own,
 * while its real one is renamed (see testing/CMakeLists.txt). */
__attribute__((visibility("default"))) const char *sqlite3_sourceid(void)
{
    return VARELTO_SHELL_SOURCE_ID;
}
