#pragma once

// A home of its own for a child run of the program: its settings, queue file and single-instance
// socket lie there, away from the user's and from other tests running at the same time.

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>

// This process's environment with `home` as the home, data and settings folders, `runtime` as the
// runtime folder, and no display.
inline QProcessEnvironment programEnvironment(const QString& home, const QString& runtime)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

// Makes `path` a runtime folder: the owner's alone, or Qt will not put its sockets there.
inline bool makeRuntimeFolder(const QString& path)
{
    return QDir().mkpath(path) && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
