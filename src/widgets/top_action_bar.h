#pragma once

#include "state/download_store.h"

#include <QWidget>

#include <functional>
#include <optional>

class ConcurrencyControl;
class QBoxLayout;
class QPushButton;
class SnackBarHost;

// The row under the header: import links from the clipboard, the download folder and the
// concurrency limit. Wraps into a column on a narrow window.
class TopActionBar final : public QWidget
{
    Q_OBJECT

public:
    TopActionBar(DownloadStore& store, SnackBarHost& snacks, QWidget* parent = nullptr);

    QPushButton* importButton() const { return _import; }
    QPushButton* folderButton() const { return _folder; }
    ConcurrencyControl* concurrencyControl() const { return _concurrency; }
    // The folder button's whole label, before it is cut to fit.
    QString folderLabel() const;

    // The notice after an import.
    static QString importNotice(ImportResult result);
    // The import button's import for text that did not come through the clipboard (a drop, the
    // command line): the same questions and the same notice. `finished` runs after the notice.
    void importText(const QString& text, std::function<void()> finished = {});

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _importLinks();
    // Runs the store's import: from the clipboard, or of `text` when given.
    void _runImport(std::optional<QString> text, std::function<void()> finished = {});
    void _showSnack(const QString& message);
    void refresh();
    void relayout();

    DownloadStore& _store;
    SnackBarHost& _snacks;
    QBoxLayout* _layout = nullptr;
    QPushButton* _import = nullptr;
    QPushButton* _folder = nullptr;
    ConcurrencyControl* _concurrency = nullptr;
};
