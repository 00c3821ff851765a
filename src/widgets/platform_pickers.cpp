#include "widgets/platform_pickers.h"

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>

void SystemClipboardSource::readText(std::function<void(QString)> done)
{
    const QClipboard* clipboard = QGuiApplication::clipboard();
    done(clipboard ? clipboard->text() : QString());
}

void DialogFolderPicker::chooseFolder(const QString& title, std::function<void(std::optional<QString>)> done)
{
    // One picker at a time: a second request brings the open one forward and chooses nothing.
    if (_open) {
        _open->raise();
        _open->activateWindow();
        done(std::nullopt);
        return;
    }
    auto* dialog = new QFileDialog(_parent, title);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Over the window, which takes no clicks while the picker is open.
    dialog->setWindowModality(_parent ? Qt::WindowModal : Qt::ApplicationModal);
    _open = dialog;
    auto answered = std::make_shared<bool>(false);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [done, answered](const QString& path) {
        *answered = true;
        done(path.isEmpty() ? std::nullopt : std::optional<QString>(QDir::cleanPath(path)));
    });
    QObject::connect(dialog, &QFileDialog::finished, dialog, [done, answered](int) {
        if (!*answered) {
            *answered = true;
            done(std::nullopt);
        }
    });
    dialog->open();
}
