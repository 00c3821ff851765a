#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QAbstractButton;
class QApplication;
class QFrame;
class QWidget;

// The program's one look: dark, amber accent, the family "Velmora" for every text.
// `dark()` hands out a fresh value each time; `apply()` puts it on the whole application.
class AppTheme
{
public:
    // Palette roles (fully opaque).
    QColor background{0x0E, 0x0E, 0x10};
    QColor surface{0x1A, 0x1A, 0x1D};
    QColor raisedSurface{0x23, 0x23, 0x26};
    QColor border{0x2E, 0x2E, 0x32};
    QColor text{0xF5, 0xF5, 0xF5};
    QColor secondaryText{0xA0, 0xA0, 0xA6};
    QColor disabledText{0x5C, 0x5C, 0x61};
    QColor accent{0xFF, 0xB7, 0x00};
    QColor accentDark{0xB8, 0x85, 0x0A};
    QColor danger{0xFF, 0x5C, 0x5C};
    QColor onAccent{Qt::black};
    QColor onDanger{Qt::white};
    // Colours that carry a meaning in rows, marks, tags and counters.
    QColor downloading{0xFF, 0xB7, 0x00};
    QColor completed{0x4C, 0xD9, 0x7B};
    QColor existing{0x22, 0xD3, 0xEE};
    QColor failed{0xFF, 0x5C, 0x5C};
    QColor waiting{0xA0, 0xA0, 0xA6};
    // One colour for the scroll-bar thumb in every state.
    QColor scrollThumb{0x4A, 0x4A, 0x50};
    // Dims the window behind a dialog.
    QColor scrim{0, 0, 0, 0x8A};

    QString fontFamily = QStringLiteral("Velmora");

    static AppTheme dark();

    // Registers the bundled fonts (once per process) so that the family "Velmora" and the icon
    // font resolve. Returns false when a font could not be loaded.
    static bool loadFonts();

    // Fonts, palette, style, style sheet, right-to-left layout, Persian locale and Qt's own Persian
    // texts, for the whole application.
    static void apply(QApplication& app);

    // A font of the family "Velmora"; sizes are in device-independent pixels.
    QFont font(int pixelSize, int weight = QFont::Normal) const;
    QPalette palette() const;
    QString styleSheet() const;

    // Button looks of the theme; the style sheet picks them up through a dynamic property.
    enum class ButtonKind { Filled, Outlined, Text, Raised, Danger };
    static void setButtonKind(QAbstractButton* button, ButtonKind kind);
    static const char* buttonKindProperty() { return "velmoraButton"; }

    // A 1-pixel line in the border colour (horizontal unless `vertical`).
    static void setDivider(QFrame* frame, bool vertical = false);
    // The header's look: the window background, no elevation.
    static void setTitleBar(QWidget* widget);
};
