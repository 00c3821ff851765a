#include "app.h"

#include <QLabel>

// ---- The home screen --------------------------------------------------------------------------
// What the main window shows. Until the home screen lands this is a plain label; then the body
// becomes:
//     return new HomeScreen([&app]() -> DownloadStore& { return app.store(); }, app.time());
// with #include "screens/home_screen.h" above.
static QWidget* createHomeScreen(VelmoraApp& app)
{
    Q_UNUSED(app);
    auto* placeholder = new QLabel(QStringLiteral("ولمورا"));
    placeholder->setAlignment(Qt::AlignCenter);
    return placeholder;
}
// ----------------------------------------------------------------------------------------------

int main(int argc, char** argv)
{
    return runVelmora(argc, argv, createHomeScreen);
}
