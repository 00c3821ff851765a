/*
 * Gives the QApplication object an accessible interface that appends the visible top-level QMenu
 * popups to the children Qt already reports. install() registers a factory, which answers for the
 * application object alone and builds the extended interface. Counting, lookup by index and
 * reverse lookup each rebuild the menu list when called, so they must keep the same numbering:
 * Qt's own children first, then the menus.
 */
#include "widgets/popup_accessibility.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QApplication>
#include <QMenu>

namespace {

class ApplicationWithPopups final : public QAccessibleApplication
{
public:
    int childCount() const override { return QAccessibleApplication::childCount() + int(popups().size()); }

    QAccessibleInterface* child(int index) const override
    {
        const int windows = QAccessibleApplication::childCount();
        if (index < windows)
            return QAccessibleApplication::child(index);
        const QList<QWidget*> menus = popups();
        // With 2 windows and 1 open menu, index 2 becomes 0 and gives that menu, while index 3
        // becomes 1 and gives null.
        index -= windows;
        return index >= 0 && index < menus.size() ? QAccessible::queryAccessibleInterface(menus.at(index)) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        const int found = QAccessibleApplication::indexOfChild(child);
        if (found >= 0 || !child)
            return found;
        const QList<QWidget*> menus = popups();
        for (int i = 0; i < menus.size(); ++i) {
            if (child->object() == menus.at(i))
                return QAccessibleApplication::childCount() + i;
        }
        return -1;
    }

private:
    static QList<QWidget*> popups()
    {
        QList<QWidget*> menus;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && widget->windowType() == Qt::Popup && qobject_cast<QMenu*>(widget))
                menus.append(widget);
        }
        return menus;
    }
};

QAccessibleInterface* applicationFactory(const QString&, QObject* object)
{
    // Null for other objects leaves them to the other factories and Qt's own interfaces.
    if (object && object == qApp && qobject_cast<QApplication*>(object))
        return new ApplicationWithPopups;
    return nullptr;
}

} // namespace

namespace PopupAccessibility {

void install()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(applicationFactory);
}

} // namespace PopupAccessibility
