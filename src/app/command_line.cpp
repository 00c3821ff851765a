#include "app/command_line.h"

#include "app/single_instance.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace {

constexpr QStringView importVerbText = u"import";
const QString importVerb = importVerbText.toString();
// The hand-over of the longest link text fits in one message: the verb, its separator, the text.
static_assert(SingleInstance::maxMessageBytes >= maxLinkTextBytes + importVerbText.size() + 1);

QString tooMuchError(const QString& where)
{
    return QStringLiteral("velmora: too much to import%1: more than %2 MiB of links in all\n")
        .arg(where.isEmpty() ? QString() : QStringLiteral(" at ") + where)
        .arg(maxLinkTextBytes / (1024 * 1024));
}

// The options QGuiApplication and QApplication take out of the command line themselves, with one
// dash or two; those of the first list take the next argument as their value.
const QStringList qtOptionsWithValue = {
    QStringLiteral("platform"),     QStringLiteral("platformpluginpath"), QStringLiteral("platformtheme"),
    QStringLiteral("plugin"),       QStringLiteral("qwindowgeometry"),    QStringLiteral("qwindowicon"),
    QStringLiteral("qwindowtitle"), QStringLiteral("session"),            QStringLiteral("display"),
    QStringLiteral("geometry"),     QStringLiteral("style"),              QStringLiteral("stylesheet"),
};
const QStringList qtFlags = {
    QStringLiteral("reverse"), QStringLiteral("widgetcount"), QStringLiteral("nograb"),
    QStringLiteral("dograb"),  QStringLiteral("sync"),        QStringLiteral("qwindowalwaysontop"),
};

// The arguments without Qt's own options. Everything after "--" is left as it is.
QStringList withoutQtOptions(const QStringList& arguments)
{
    QStringList kept;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (i == 0 || !argument.startsWith(u'-') || argument.size() < 2) {
            kept.append(argument);
            continue;
        }
        if (argument == QLatin1String("--")) {
            kept.append(arguments.mid(i));
            break;
        }
        const QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
        const qsizetype equals = name.indexOf(u'=');
        const QString bare = equals < 0 ? name : name.left(equals);
        if (qtOptionsWithValue.contains(bare) || bare == QLatin1String("qmljsdebugger")) {
            // "-style fusion" takes the next argument; "-style=fusion" carries its value.
            if (equals < 0 && bare != QLatin1String("qmljsdebugger"))
                ++i;
            continue;
        }
        if (equals < 0 && qtFlags.contains(bare))
            continue;
        kept.append(argument);
    }
    return kept;
}

// Reads at most `limit` + 1 bytes: one more than the limit is too many.
std::optional<QByteArray> readLimited(QFile& file, qint64 limit)
{
    QByteArray data;
    while (data.size() <= limit) {
        const QByteArray chunk = file.read(qMin<qint64>(64 * 1024, limit + 1 - data.size()));
        if (chunk.isEmpty()) {
            if (file.error() != QFileDevice::NoError)
                return std::nullopt;
            break;
        }
        data.append(chunk);
    }
    return data;
}

} // namespace

QString CommandLine::versionLine()
{
    return QStringLiteral("velmora ") + QStringLiteral(VELMORA_VERSION) + u'\n';
}

CommandLine CommandLine::parse(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Velmora downloads the video courses of the course site.\n"
                       "Links given here, or read from a file, go to the running Velmora (which is\n"
                       "started when none runs) through the same import as copied links."));
    // Not addHelpOption(): its "--help-all" would list Qt's options, which need an application
    // object and a display to be shown.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays help on command-line options."));
    parser.addOption(help);
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption minimized(QStringLiteral("minimized"),
                                       QStringLiteral("Start in the system tray, without the window."));
    const QCommandLineOption import(QStringLiteral("import"),
                                    QStringLiteral("Import the links in <file>, one a line or in any text; "
                                                   "\"-\" reads them from standard input. May be repeated."),
                                    QStringLiteral("file"));
    parser.addOption(minimized);
    parser.addOption(import);
    parser.addPositionalArgument(QStringLiteral("links"), QStringLiteral("Course or file links to import."),
                                 QStringLiteral("[link...]"));

    CommandLine command;
    QStringList list = withoutQtOptions(arguments);
    if (list.isEmpty())
        list.append(QStringLiteral("velmora"));
    if (!parser.parse(list)) {
        command.action = Action::usageError;
        command.text = QStringLiteral("velmora: ") + parser.errorText() +
                       QStringLiteral("\nTry 'velmora --help' for more information.\n");
        return command;
    }
    if (parser.isSet(help)) {
        command.action = Action::showHelp;
        // The usage line names the program as it is installed, not the path it was started by
        // (nor "<executable_name>", which is all the parser knows before the toolkit starts).
        QString text = parser.helpText();
        const QString usage = QStringLiteral("Usage: ");
        const qsizetype options = text.indexOf(QLatin1String(" [options]"));
        if (text.startsWith(usage) && options > 0)
            text.replace(usage.size(), options - usage.size(), QStringLiteral("velmora"));
        command.text = text;
        return command;
    }
    if (parser.isSet(version)) {
        command.action = Action::showVersion;
        command.text = versionLine();
        return command;
    }
    command.startMinimized = parser.isSet(minimized);
    command.links = parser.positionalArguments();
    command.importFiles = parser.values(import);
    return command;
}

std::optional<QString> readLinkText(const CommandLine& command, std::FILE* input, QString* error)
{
    QStringList parts;
    // The UTF-8 bytes of the parts joined by new lines: what the hand-over carries.
    qint64 total = 0;
    if (!command.links.isEmpty()) {
        parts.append(command.links.join(u'\n'));
        total = parts.constLast().toUtf8().size();
        if (total > maxLinkTextBytes) {
            if (error)
                *error = tooMuchError({});
            return std::nullopt;
        }
    }
    bool inputRead = false;
    for (const QString& name : command.importFiles) {
        QFile file;
        const bool standardInput = name == QLatin1String("-");
        bool opened = false;
        if (standardInput) {
            // A second "-" finds standard input at its end: it adds nothing.
            if (inputRead)
                continue;
            inputRead = true;
            opened = file.open(input, QIODevice::ReadOnly);
        } else if (QFileInfo(name).isDir()) {
            if (error)
                *error = QStringLiteral("velmora: cannot read links from '%1': it is a folder\n").arg(name);
            return std::nullopt;
        } else {
            file.setFileName(name);
            opened = file.open(QIODevice::ReadOnly);
        }
        const QString shown = standardInput ? QStringLiteral("standard input") : QStringLiteral("'%1'").arg(name);
        // Decoding never makes a text shorter: reading one byte more than the room left is
        // enough to tell that it does not fit.
        const qint64 separator = parts.isEmpty() ? 0 : 1;
        const qint64 room = std::max<qint64>(maxLinkTextBytes - total - separator, 0);
        const std::optional<QByteArray> data = opened ? readLimited(file, room) : std::nullopt;
        if (!data) {
            if (error)
                *error = QStringLiteral("velmora: cannot read links from %1: %2\n").arg(shown, file.errorString());
            return std::nullopt;
        }
        // Bytes that are not UTF-8 become replacement characters: they can only spoil a link.
        // A NUL ends nothing here; it only separates like a new line does.
        QString part = QString::fromUtf8(*data).replace(QChar(0), u'\n');
        total += separator + part.toUtf8().size();
        if (total > maxLinkTextBytes) {
            if (error)
                *error = tooMuchError(shown);
            return std::nullopt;
        }
        parts.append(std::move(part));
    }
    return parts.join(u'\n');
}

QStringList handOverMessage(const std::optional<QString>& linkText)
{
    if (!linkText)
        return {};
    return {importVerb, *linkText};
}

std::optional<QString> linkTextOf(const QStringList& message)
{
    if (message.size() == 2 && message.constFirst() == importVerb)
        return message.at(1);
    return std::nullopt;
}
