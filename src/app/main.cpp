/*
 * Lets the command line finish the process first; otherwise runs the application.
 */
#include "app/CommandLine.h"
#include "app/PanecastApplication.h"

int main(int argc, char** argv) {
    if (auto status = panecast::runCommandLine(argc, argv)) return *status;
    return panecast::PanecastApplication::run(argc, argv);
}
