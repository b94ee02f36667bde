#pragma once
// The application: one QApplication, the real X11 desktop services, the one AppSettings and the
// one AppController, the output window and the border overlay, the global hot keys, the tray
// icon with its panel and command menu, and a single-instance guard. It lives until the process
// ends; quitting ends the process.

#include <memory>
#include <string>

namespace panecast {

class PanecastApplication {
public:
    // Runs the application's event loop; gives the process's exit status.
    static int run(int argc, char** argv);
};

// The name of the single-instance socket for this user and display.
std::string singleInstanceSocketPath(const std::string& display);

}  // namespace panecast
