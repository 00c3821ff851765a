#include "app.h"
#include "screens/home_screen.h"
#include "state/download_store.h"

// What the main window shows: the home screen, which asks the root for the store on its first
// build.
static QWidget* createHomeScreen(VelmoraApp& app)
{
    return new HomeScreen([&app]() -> DownloadStore& { return app.store(); }, app.time());
}

int main(int argc, char** argv)
{
    return runVelmora(argc, argv, createHomeScreen);
}
