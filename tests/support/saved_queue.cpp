/*
 * Loads a queue file through PersistenceService and flattens each course's tree into one
 * "name=status" string per file, so that a test can compare plain lists.
 */
#include "support/saved_queue.h"

#include "models/download_node.h"
#include "services/persistence_service.h"

QStringList savedFileStatuses(const QString& queuePath)
{
    QStringList out;
    const std::optional<PersistedState> state = PersistenceService::loadFile(queuePath);
    if (!state)
        return {QStringLiteral("unreadable")};
    for (const auto& root : state->courses) {
        for (const DownloadNode* file : root->allFiles())
            out.append(file->name + QLatin1Char('=') + downloadStatusName(file->status));
    }
    return out;
}
