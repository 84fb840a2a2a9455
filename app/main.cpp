/*
 * Runs the program, offering CreateGtkView only where GTK is built in.
 */
#include "app/Program.h"

#ifdef QVX_HAVE_GTK
#include "app/gtk/GtkView.h"
#endif

int main(int argc, char** argv) {
#ifdef QVX_HAVE_GTK
    return RunProgram(argc, argv, &CreateGtkView);
#else
    return RunProgram(argc, argv, nullptr);
#endif
}
