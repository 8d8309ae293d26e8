// The program varelto: everything lives in the varelto_app library.
#include "shell/vex_app.h"

int main(int argc, char **argv) { return RunVarelto(argc, argv); }
