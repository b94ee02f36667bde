#pragma once
// The application: one QApplication, the real X11 desktop services, the one AppSettings and the
// one AppController, the output window and the border overlay, the global hot keys, the tray
// icon with its panel and command menu, and the single-instance guard with the control object on
// the session bus (SingleInstance.h, ControlAdaptor.h). It lives until the process
// ends; quitting ends the process.

namespace panecast {

class PanecastApplication {
public:
    // Runs the application's event loop; gives the process's exit status.
    static int run(int argc, char** argv);
};

}  // namespace panecast
