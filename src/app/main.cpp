#include "app/app.h"
#include "screens/home_screen.h"
#include "state/download_store.h"
#include "app/system_notifier.h"

// What the main window shows: the home screen, which asks the root for the store on its first
// build, and announces finished downloads on the desktop.
static QWidget* createHomeScreen(VelmoraApp& app)
{
    auto* screen = new HomeScreen([&app]() -> DownloadStore& { return app.store(); }, app.time());
    screen->setDesktopNotifier(std::make_unique<SystemNotifier>());
    return screen;
}

int main(int argc, char** argv)
{
    return runVelmora(argc, argv, createHomeScreen);
}
