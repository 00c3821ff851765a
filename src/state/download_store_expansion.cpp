// Which folders are open: the default after an import, and the user's toggle. (The live rule
// runs in _onNodeChanged.)

#include "state/download_store.h"

namespace {

void openAncestors(DownloadNode* file)
{
    // The walk ends after the course root, whose `parent` is null, so the whole chain down to the
    // file is open and its row can be seen.
    for (DownloadNode* folder = file->parent; folder; folder = folder->parent)
        folder->isExpanded = true;
}

// A folder's own videos and other files first, then those of its sub-folders; no subtitles.
void collectDefaultFiles(DownloadNode* folder, QList<DownloadNode*>& out)
{
    for (const auto& child : folder->children) {
        if (child->type == NodeType::video || child->type == NodeType::other)
            out.append(child.get());
    }
    // A second pass, because the order of `out` decides which queued files get the few places that
    // open folders: a folder's own files come before deeper ones.
    for (const auto& child : folder->children) {
        if (child->type == NodeType::folder)
            collectDefaultFiles(child.get(), out);
    }
}

void collectFolders(DownloadNode* node, QList<DownloadNode*>& out)
{
    if (node->type != NodeType::folder)
        return;
    out.append(node);
    for (const auto& child : node->children)
        collectFolders(child.get(), out);
}

} // namespace

QList<DownloadNode*> DownloadStore::_allFolders(DownloadNode* node)
{
    QList<DownloadNode*> folders;
    collectFolders(node, folders);
    return folders;
}

// Discards what the user opened or closed in the touched courses: each is reduced to its open
// root, then the paths to finished files and to the first `_maxConcurrent` queued files are
// opened.
void DownloadStore::_recomputeDefaultExpansion(const QSet<QString>& touchedCourseNames)
{
    for (const auto& owned : _courses) {
        DownloadNode* root = owned.get();
        if (!touchedCourseNames.contains(root->name))
            continue;
        root->isExpanded = true;
        for (DownloadNode* folder : _allFolders(root)) {
            if (folder != root)
                folder->isExpanded = false;
        }
        QList<DownloadNode*> files;
        collectDefaultFiles(root, files);
        qint64 openedQueued = 0;
        // Finished files use up no place. With a limit of 2 and queued files in folders A, A and
        // B, both places go to A and B stays closed.
        for (DownloadNode* file : std::as_const(files)) {
            if (isFinished(file->status)) {
                openAncestors(file);
            } else if (file->status == DownloadStatus::queued && openedQueued < _maxConcurrent) {
                openAncestors(file);
                ++openedQueued;
            }
        }
    }
}

void DownloadStore::toggleFolderExpanded(DownloadNode* node)
{
    if (!node || _disposed)
        return;
    node->isExpanded = !node->isExpanded;
    notifyListeners();
}
