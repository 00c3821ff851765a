#pragma once

#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>

// Exit statuses of the program.
namespace ExitStatus {
constexpr int ok = 0;
// The program could not do what it was asked: an unreadable --import file, a running Velmora
// that did not take the links.
constexpr int failure = 1;
// The command line itself is wrong: an unknown option, a missing value.
constexpr int usage = 2;
} // namespace ExitStatus

// What the command line asks for:
//
//   velmora [--minimized] [--import FILE]... [URL]...
//
// Links given as arguments and read from --import files ("-" is standard input) are handed to
// the running Velmora, or imported by this one when it is the first. They are only ever text for
// the link import: nothing in them names a file to open or an option to set.
struct CommandLine
{
    enum class Action {
        run,         // start, or hand over to the running instance
        showHelp,    // print `text` to standard output, exit 0
        showVersion, // the same
        usageError,  // print `text` to standard error, exit 2
    };

    Action action = Action::run;
    bool startMinimized = false;
    // Link arguments, in order.
    QStringList links;
    // The --import files, in order; "-" stands for standard input.
    QStringList importFiles;
    // The help text, the version line or the error message, each ending in a new line.
    QString text;

    // True when the command line brings links (even an empty file of them): the program then
    // imports them and shows its window.
    bool bringsLinks() const { return !links.isEmpty() || !importFiles.isEmpty(); }

    // `arguments` as the process got them, the program's name first. Qt's own options (such as
    // "-platform NAME", "-style NAME" or "-reverse") are passed over, as the toolkit takes them.
    static CommandLine parse(const QStringList& arguments);
    // The version line, "velmora <version>".
    static QString versionLine();
};

// The most that the links of one start may hold in all, the link arguments and the --import
// files together: the text handed to the running Velmora, as UTF-8 (a byte that is not UTF-8
// counts as the three bytes of the replacement character it becomes). The running Velmora takes a
// message of this much text (SingleInstance::maxMessageBytes), so that what one start accepts is
// never refused there.
inline constexpr qint64 maxLinkTextBytes = 4 * 1024 * 1024;

// The links of `command` as one text for the import: the link arguments, one a line, then the
// content of each --import file in order. `input` is standard input. On a file that cannot be
// read, or when the text would hold more than maxLinkTextBytes, nothing is returned and `error`
// tells why.
std::optional<QString> readLinkText(const CommandLine& command, std::FILE* input, QString* error);

// The message a later start hands to the running instance: empty to only bring its window to the
// front, or the links to import as well.
QStringList handOverMessage(const std::optional<QString>& linkText);
// The links a hand-over brings, if any. A message this program does not know only shows the
// window.
std::optional<QString> linkTextOf(const QStringList& message);
