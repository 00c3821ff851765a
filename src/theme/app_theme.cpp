/*
 * Turns one set of colours into everything Qt needs to show the theme: fonts, a palette, a style
 * sheet and dynamic properties on widgets. apply() is the entry point and pushes an AppTheme value
 * through the application's style, palette, font and style sheet in turn. The style sheet is a
 * template whose %names are replaced by colours, and its selectors match the properties that
 * setButtonKind(), setDivider() and setTitleBar() put on widgets. A property name or value changed
 * on one side must therefore be changed on the other. Fonts are registered once per process, and
 * the result is remembered.
 */
#include "theme/app_theme.h"

#include "theme/icons.h"
#include "theme/velmora_style.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QLocale>
#include <QStringList>
#include <QTranslator>

// Without this reference the linker may drop the resource object from the static library, and the
// ":/fonts/" paths would not open.
static void initVelmoraResources()
{
    // The resources live in a static library: pull them in explicitly (outside any namespace).
    Q_INIT_RESOURCE(velmora);
}

namespace {

const char* const kTextFaces[] = {
    ":/fonts/Vazirmatn-Regular.ttf",
    ":/fonts/Vazirmatn-SemiBold.ttf",
    ":/fonts/Vazirmatn-Bold.ttf",
    ":/fonts/Vazirmatn-ExtraBold.ttf",
};
const char* const kIconFace = ":/fonts/MaterialIcons-Velmora.ttf";

// Registers one font from the resources and returns the family names found in it. An empty list
// stands for both kinds of failure: the resource does not open, or Qt rejects the data and returns
// the id -1.
QStringList addFont(const char* resource)
{
    QFile file(QString::fromLatin1(resource));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const int id = QFontDatabase::addApplicationFontFromData(file.readAll());
    return id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
}

// Registers the text faces and the icon font, and maps the family "Velmora" to whatever family
// names the text faces really carry.
bool registerFonts()
{
    // Has to come before the first addFont(), which reads from the resources.
    initVelmoraResources();
    bool ok = true;
    QStringList families;
    for (const char* face : kTextFaces) {
        // Loaded before `ok` is looked at, so one bad text face does not keep the following ones
        // from being registered.
        const QStringList loaded = addFont(face);
        ok = ok && !loaded.isEmpty();
        // Several weights can report the same family, and the substitution list needs each name
        // once.
        for (const QString& family : loaded) {
            if (!families.contains(family))
                families.append(family);
        }
    }
    // The faces carry their own family name; "Velmora" is the name the program asks for.
    if (!families.contains(QStringLiteral("Velmora")) && !families.isEmpty())
        QFont::insertSubstitutions(QStringLiteral("Velmora"), families);
    ok = ok && addFont(kIconFace).contains(Icons::family());
    return ok;
}

// Writes a colour the way a style sheet reads it: the opaque accent becomes "#ffb700", while the
// text colour with alpha 20 becomes "rgba(245, 245, 245, 20)". Alpha stays on the 0 to 255 scale.
QString rgb(const QColor& color)
{
    if (color.alpha() == 255)
        return color.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

// Works on its own copy, so the theme's colour keeps its alpha.
QColor withAlpha(QColor color, int alpha)
{
    color.setAlpha(alpha);
    return color;
}

} // namespace

// The member initialisers in the class are the dark colours, so a default-constructed value is
// already the whole theme.
AppTheme AppTheme::dark()
{
    return AppTheme();
}

// The static local runs registerFonts() on the first call only. Later calls return the same
// result, so a failure is remembered too and not tried again.
bool AppTheme::loadFonts()
{
    static const bool loaded = registerFonts();
    return loaded;
}

// `weight` is cast as it is, so it must be on the scale of QFont::Weight. `pixelSize` must be
// above zero, as Qt refuses other sizes.
QFont AppTheme::font(int pixelSize, int weight) const
{
    QFont font(fontFamily);
    font.setPixelSize(pixelSize);
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

// Gives widgets and style code that the style sheet does not reach the same colours.
QPalette AppTheme::palette() const
{
    QPalette p;
    // All three groups get the full set first, so that inactive windows look like active ones and
    // no role is left to Qt's defaults.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, background);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, surface);
        p.setColor(group, QPalette::AlternateBase, raisedSurface);
        p.setColor(group, QPalette::ToolTipBase, raisedSurface);
        p.setColor(group, QPalette::ToolTipText, text);
        p.setColor(group, QPalette::PlaceholderText, secondaryText);
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::Button, raisedSurface);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::BrightText, danger);
        p.setColor(group, QPalette::Highlight, accent);
        p.setColor(group, QPalette::HighlightedText, onAccent);
        p.setColor(group, QPalette::Link, accent);
        p.setColor(group, QPalette::LinkVisited, accentDark);
        // The bevel roles are derived from the border colour: its HSV value of 50 becomes 65 at
        // 130 percent.
        p.setColor(group, QPalette::Light, border.lighter(130));
        p.setColor(group, QPalette::Midlight, border);
        p.setColor(group, QPalette::Mid, border);
        p.setColor(group, QPalette::Dark, background);
        p.setColor(group, QPalette::Shadow, Qt::black);
    }
    // Must follow the loop, which has just given the disabled group the normal text colour.
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Text, disabledText);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabledText);
    return p;
}

// Fills the %names of the template with this theme's colours. A new name in the template also
// needs a row in the table below, or it stays in the sheet as plain text.
QString AppTheme::styleSheet() const
{
    // Translucent text colour rather than a fixed one, so the same tint works on any background:
    // 0x14 is 20 of 255, about 8 percent, and 0x24 is 36, about 14 percent.
    const QString hover = rgb(withAlpha(text, 0x14));
    const QString pressed = rgb(withAlpha(text, 0x24));
    // Where a focus rule adds a 2px border to a borderless button, it takes 2px off the padding on
    // each side, so that the button keeps its size: 8 + 2 = 10 and 18 + 2 = 20 for "filled", 7 + 2
    // = 9 and 20 + 2 = 22 for "raised" and "danger".
    QString css = QStringLiteral(R"(
QToolTip {
  background-color: %raised; color: %text; border: 1px solid %border; border-radius: 8px;
  padding: 4px 8px; font-size: 12px;
}

QPushButton[velmoraButton="filled"] {
  background-color: %accent; color: %onAccent; border: none; border-radius: 12px;
  padding: 10px 20px; font-size: 15px; font-weight: 700;
}
QPushButton[velmoraButton="filled"]:hover { background-color: %accentHover; }
QPushButton[velmoraButton="filled"]:pressed { background-color: %accentPressed; }
QPushButton[velmoraButton="filled"]:disabled { background-color: %raised; color: %disabledText; }
QPushButton[velmoraButton="filled"]:focus { border: 2px solid %text; padding: 8px 18px; }

QPushButton[velmoraButton="outlined"] {
  background-color: transparent; color: %text; border: 1px solid %border; border-radius: 12px;
  padding: 10px 18px; font-size: 14px; font-weight: 600;
}
QPushButton[velmoraButton="outlined"]:hover { background-color: %hover; }
QPushButton[velmoraButton="outlined"]:pressed { background-color: %pressed; }
QPushButton[velmoraButton="outlined"]:disabled { color: %disabledText; }
QPushButton[velmoraButton="outlined"]:focus { border-color: %accent; }

QPushButton[velmoraButton="text"] {
  background-color: transparent; color: %secondary; border: none; border-radius: 18px;
  padding: 9px 14px; font-size: 14px; font-weight: 600;
}
QPushButton[velmoraButton="text"]:hover { background-color: %hover; }
QPushButton[velmoraButton="text"]:pressed { background-color: %pressed; }
QPushButton[velmoraButton="text"]:disabled { color: %disabledText; }
QPushButton[velmoraButton="text"]:focus { color: %text; }

QPushButton[velmoraButton="raised"] {
  background-color: %border; color: %accent; border: none; border-radius: 18px;
  padding: 9px 22px; font-size: 14px; font-weight: 600;
}
QPushButton[velmoraButton="raised"]:hover { background-color: %raisedHover; }
QPushButton[velmoraButton="raised"]:pressed { background-color: %raisedPressed; }
QPushButton[velmoraButton="raised"]:focus { border: 2px solid %accent; padding: 7px 20px; }

QPushButton[velmoraButton="danger"] {
  background-color: %danger; color: %onDanger; border: none; border-radius: 18px;
  padding: 9px 22px; font-size: 14px; font-weight: 600;
}
QPushButton[velmoraButton="danger"]:hover { background-color: %dangerHover; }
QPushButton[velmoraButton="danger"]:pressed { background-color: %dangerPressed; }
QPushButton[velmoraButton="danger"]:focus { border: 2px solid %text; padding: 7px 20px; }

QFrame#velmoraDialogCard { background-color: %raised; border-radius: 16px; }
QLabel#velmoraDialogTitle { color: %text; }
QLabel#velmoraDialogBody { color: %secondary; }

QFrame#velmoraSnackBar { background-color: %raised; border-radius: 14px; }
QLabel#velmoraSnackBarText { color: %text; }

QFrame[velmoraDivider="true"] { background-color: %border; border: none; }

QWidget[velmoraTitleBar="true"] { background-color: %background; }

QProgressBar {
  background-color: %border; border: none; border-radius: 2px; color: transparent;
  max-height: 5px; min-height: 5px; text-align: center;
}
QProgressBar::chunk { background-color: %accent; border-radius: 2px; }

QScrollBar:vertical { background: transparent; width: 16px; margin: 0; }
QScrollBar:horizontal { background: transparent; height: 16px; margin: 0; }
QScrollBar::handle { background: %thumb; border-radius: 8px; }
QScrollBar::handle:vertical { min-height: 32px; }
QScrollBar::handle:horizontal { min-width: 32px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
)");
    // The order matters for names that begin with another name: if "%accent" were replaced before
    // "%accentHover", the sheet would hold "#ffb700Hover". The accent is already at full
    // brightness, so lighter(112) makes it paler by lowering its saturation.
    const std::pair<const char*, QString> values[] = {
        {"%accentHover", rgb(accent.lighter(112))},
        {"%accentPressed", rgb(accent.darker(112))},
        {"%raisedHover", rgb(border.lighter(125))},
        {"%raisedPressed", rgb(border.lighter(150))},
        {"%dangerHover", rgb(danger.lighter(110))},
        {"%dangerPressed", rgb(danger.darker(115))},
        {"%onAccent", rgb(onAccent)},
        {"%onDanger", rgb(onDanger)},
        {"%accent", rgb(accent)},
        {"%raised", rgb(raisedSurface)},
        {"%background", rgb(background)},
        {"%border", rgb(border)},
        {"%text", rgb(text)},
        {"%secondary", rgb(secondaryText)},
        {"%disabledText", rgb(disabledText)},
        {"%danger", rgb(danger)},
        {"%thumb", rgb(scrollThumb)},
        {"%hover", hover},
        {"%pressed", pressed},
    };
    // Longer keys come first in the table, so no key is replaced inside a longer one.
    for (const auto& [key, value] : values)
        css.replace(QLatin1String(key), value);
    return css;
}

// Can be called again on a button to change its look.
void AppTheme::setButtonKind(QAbstractButton* button, ButtonKind kind)
{
    // These strings must match the velmoraButton selectors of the style sheet, and the ripple in
    // VelmoraStyle compares against some of them too.
    const char* name = "filled";
    switch (kind) {
    case ButtonKind::Filled: name = "filled"; break;
    case ButtonKind::Outlined: name = "outlined"; break;
    case ButtonKind::Text: name = "text"; break;
    case ButtonKind::Raised: name = "raised"; break;
    case ButtonKind::Danger: name = "danger"; break;
    }
    // Set before the polish below, because VelmoraStyle::polish() gives a ripple only to buttons
    // that have this property.
    button->setProperty(buttonKindProperty(), QString::fromLatin1(name));
    button->setCursor(Qt::PointingHandCursor);
    // A changed property only shows once the style sheet looks at the button again.
    if (button->style()) {
        button->style()->unpolish(button);
        button->style()->polish(button);
    }
}

void AppTheme::setDivider(QFrame* frame, bool vertical)
{
    // The selector compares text, and a boolean true reads as "true" there.
    frame->setProperty("velmoraDivider", true);
    // Leaves the line to the style sheet's background colour; only the thickness is fixed here,
    // and the length is up to the layout.
    frame->setFrameShape(QFrame::NoFrame);
    frame->setAttribute(Qt::WA_StyledBackground);
    if (vertical)
        frame->setFixedWidth(1);
    else
        frame->setFixedHeight(1);
}

void AppTheme::setTitleBar(QWidget* widget)
{
    widget->setProperty("velmoraTitleBar", true);
    // A plain QWidget does not paint a style sheet background without this attribute.
    widget->setAttribute(Qt::WA_StyledBackground);
}

// Needs the QApplication to exist, since fonts, style and palette are set on it.
void AppTheme::apply(QApplication& app)
{
    const AppTheme theme = dark();
    loadFonts();

    // Right to left and Persian, whatever the system's locale says.
    QLocale::setDefault(QLocale(QLocale::Persian, QLocale::Iran));
    app.setLayoutDirection(Qt::RightToLeft);

    // Installing a translator does not hand over ownership, so the application is made its parent
    // and deletes it at the end.
    auto* translator = new QTranslator(&app);
    // Tries the more specific file name before the general one, such as qtbase_fa_IR before
    // qtbase_fa. If none loads, Qt's own texts simply stay untranslated.
    if (translator->load(QLocale(QLocale::Persian, QLocale::Iran), QStringLiteral("qtbase"),
                         QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(translator);
    } else {
        delete translator;
    }

    // The application takes ownership of the style, which keeps its own copy of the theme, so the
    // local value may go away.
    app.setStyle(new VelmoraStyle(theme));
    app.setPalette(theme.palette());
    app.setFont(theme.font(14));
    app.setStyleSheet(theme.styleSheet());
}
