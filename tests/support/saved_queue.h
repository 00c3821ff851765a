#pragma once

#include <QString>
#include <QStringList>

// What a queue file on disk says of each file, as "name=status" in list order, or
// {"unreadable"} when it cannot be read.
QStringList savedFileStatuses(const QString& queuePath);
