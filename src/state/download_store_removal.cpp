// Taking items out of the list: the recovery of a course whose links expired, the deletion of
// rows, clearing, and the end of a run.
//
// Between cancelling a file's transfer and removing its node, the file is withheld: no queue
// unit holds it, so no scheduling pass (at a unit's end, a retry, a start by the user) can begin
// it again while its files are being deleted. Across the waits only node references that know
// whether their node still exists are kept, and a removal takes out exactly the rows it
// cancelled: links imported during its wait stay. A removal still waiting when the program
// saves for the last time is finished then, so that its rows and files do not come back.

#include "state/download_store.h"

#include "utils/file_cleanup.h"

#include <algorithm>

namespace {

constexpr qint64 kCancelWaitMs = 120;
const QString kNormalFileRoot = QStringLiteral("download-folder");

QList<DownloadNode*> unfinishedOf(const QList<DownloadNode*>& files)
{
    QList<DownloadNode*> result;
    for (DownloadNode* file : files) {
        if (!isFinished(file->status))
            result.append(file);
    }
    return result;
}

QList<NodeRef> refsOf(const QList<DownloadNode*>& nodes)
{
    QList<NodeRef> refs;
    refs.reserve(nodes.size());
    for (const DownloadNode* node : nodes)
        refs.append(node->ref());
    return refs;
}

QList<DownloadNode*> aliveOf(const QList<NodeRef>& refs)
{
    QList<DownloadNode*> nodes;
    nodes.reserve(refs.size());
    for (const NodeRef& ref : refs) {
        if (DownloadNode* node = ref.get())
            nodes.append(node);
    }
    return nodes;
}

QStringList idsOf(const QList<DownloadNode*>& nodes)
{
    QStringList ids;
    ids.reserve(nodes.size());
    for (const DownloadNode* node : nodes)
        ids.append(node->id);
    return ids;
}

} // namespace

quint64 DownloadStore::_beginRemoval(std::function<void(bool early)> finish)
{
    const quint64 serial = ++_removalSerial;
    _removals.emplace(serial, std::move(finish));
    return serial;
}

void DownloadStore::_endRemoval(quint64 serial, bool early)
{
    const auto it = _removals.find(serial);
    if (it == _removals.end() || _disposed)
        return; // finished already
    const std::function<void(bool)> finish = std::move(it->second);
    _removals.erase(it);
    finish(early);
}

void DownloadStore::_endAllRemovals()
{
    while (!_removals.empty())
        _endRemoval(_removals.begin()->first, true);
    // The program is ending: the files these removals asked the engine to delete are gone before
    // the last save, whether or not an event loop still delivers the engine's answers.
    constexpr int kDeletionWaitMs = 3000;
    _manager->diskWorker().drain(kDeletionWaitMs);
}

void DownloadStore::_withhold(const QList<DownloadNode*>& nodes)
{
    for (const DownloadNode* node : nodes)
        _manager->startPolicy().withhold(node->id);
}

void DownloadStore::_release(const QStringList& ids)
{
    for (const QString& id : ids)
        _manager->startPolicy().release(id);
}

// Takes the files out of their folders; every folder that becomes empty leaves its parent, up to
// the course root, which leaves the list when nothing is left under it. The same result as
// removing the files one by one, in one pass per folder.
void DownloadStore::_removeFromTree(const QList<DownloadNode*>& files)
{
    if (files.isEmpty())
        return;
    QSet<const DownloadNode*> gone;
    QList<DownloadNode*> parents;
    QSet<const DownloadNode*> seenParents;
    QSet<const DownloadNode*> rootsGone;
    for (DownloadNode* file : files) {
        if (gone.contains(file))
            continue;
        gone.insert(file);
        if (!file->parent) {
            rootsGone.insert(file);
        } else if (!seenParents.contains(file->parent)) {
            seenParents.insert(file->parent);
            parents.append(file->parent);
        }
    }
    // A folder is only ever destroyed here once it is empty, that is after its own turn: no
    // parent of the list is gone when its turn comes.
    for (DownloadNode* parent : std::as_const(parents)) {
        std::erase_if(parent->children, [&](const auto& child) { return gone.contains(child.get()); });
        DownloadNode* current = parent;
        while (current->children.empty()) {
            if (!current->parent) {
                rootsGone.insert(current);
                break;
            }
            DownloadNode* up = current->parent;
            up->takeChild(current); // destroys `current`
            current = up;
        }
    }
    if (!rootsGone.isEmpty())
        std::erase_if(_courses, [&](const auto& root) { return rootsGone.contains(root.get()); });
    _dropIndexes();
    _invalidateFileCache();
}

// Two rows can share one save path (links that differ only in a token, a host or their
// encoding). A file leaving the list deletes its target only when no finished row holds that
// file, the finished rows leaving with it included (finished files stay on disk), and its
// partial file only when no unfinished row that stays in the list goes on from it.
void DownloadStore::_deleteFilesOfLeaving(const QList<DownloadNode*>& leaving)
{
    const QSet<const DownloadNode*> gone(leaving.cbegin(), leaving.cend());
    for (const DownloadNode* file : leaving) {
        if (!file->savePath)
            continue;
        bool targetHeld = false;
        bool partialShared = false;
        for (const DownloadNode* other : _filesAt(*file->savePath)) {
            if (other == file)
                continue;
            if (isFinished(other->status))
                targetHeld = true;
            else if (!gone.contains(other))
                partialShared = true;
        }
        // On the engine's disk worker, which holds the files until they are gone.
        _manager->deleteFilesOf(*file->savePath, !targetHeld, !partialShared);
    }
}

// ---------------------------------------------------------------------------------------------
// Expired links

void DownloadStore::_onExpiredLink(DownloadNode& node)
{
    if (_disposed)
        return;
    DownloadNode* root = &node;
    while (root->parent)
        root = root->parent;
    if (std::none_of(_courses.cbegin(), _courses.cend(), [root](const auto& r) { return r.get() == root; }))
        return; // the course was removed meanwhile

    // Files outside any course share the root "download-folder" but nothing else: their links
    // come from unrelated hosts and expire one by one. Only the refused file leaves the list.
    const bool singleFile = root->name == kNormalFileRoot;
    QList<DownloadNode*> victims;
    QString name;
    std::function<void(const QString&)> DownloadStore::*notice = nullptr;
    if (singleFile) {
        if (isFinished(node.status) || _manager->startPolicy().isWithheld(node.id))
            return; // finished after all, or already leaving the list
        victims = {&node};
        name = node.name;
        notice = &DownloadStore::onFileLinkExpired;
    } else {
        if (_reportedExpiredCourses.contains(root->id))
            return;
        _reportedExpiredCourses.insert(root->id);
        victims = unfinishedOf(root->allFiles());
        name = root->name;
        notice = &DownloadStore::onLinksExpired;
    }

    // `early`: the program is ending; nobody is left to read a notice.
    const auto finish = [this, name, notice](bool early) {
        notifyListeners();
        _persist();
        if (!early && this->*notice)
            (this->*notice)(name);
    };
    if (victims.isEmpty()) {
        finish(false);
        return;
    }
    _withhold(victims);
    for (const DownloadNode* victim : victims)
        _manager->cancelNode(victim->id);
    const quint64 serial = _beginRemoval([this, refs = refsOf(victims), ids = idsOf(victims), finish](bool early) {
        // Read again now: a file that finished after all (its transfer was past the point where
        // a cancel reaches it) is kept, on disk and in the list.
        const QList<DownloadNode*> alive = unfinishedOf(aliveOf(refs));
        _deleteFilesOfLeaving(alive);
        _removeFromTree(alive);
        _release(ids);
        _invalidateFileCache();
        finish(early);
    });
    _wait(kCancelWaitMs, [this, serial] { _endRemoval(serial, false); });
}

// ---------------------------------------------------------------------------------------------
// Deletion and clearing

void DownloadStore::deleteNodes(const QList<DownloadNode*>& nodes, std::function<void()> done)
{
    if (_disposed)
        return;
    QList<DownloadNode*> files;
    QSet<const DownloadNode*> seen;
    const auto add = [&](DownloadNode* file) {
        // A file named twice (a folder and a file inside it) is taken once.
        if (!seen.contains(file)) {
            seen.insert(file);
            files.append(file);
        }
    };
    for (DownloadNode* node : nodes) {
        if (!node)
            continue;
        if (node->type == NodeType::folder) {
            for (DownloadNode* file : node->allFiles())
                add(file);
        } else {
            add(node);
        }
    }
    if (files.isEmpty()) {
        if (done)
            done();
        return;
    }

    const QList<DownloadNode*> unfinished = unfinishedOf(files);
    const auto removeAll = [this, done](const QList<DownloadNode*>& alive) {
        _removeFromTree(alive);
        _invalidateFileCache();
        notifyListeners();
        _persist();
        if (done)
            done();
    };
    if (unfinished.isEmpty()) {
        removeAll(files);
        return;
    }
    _withhold(unfinished);
    for (const DownloadNode* file : unfinished)
        _manager->cancelNode(file->id);
    const quint64 serial = _beginRemoval([this, unfinishedRefs = refsOf(unfinished), refs = refsOf(files),
                                          ids = idsOf(unfinished), removeAll](bool) {
        // Read again now: a file that finished after all leaves the list but stays on disk.
        _deleteFilesOfLeaving(unfinishedOf(aliveOf(unfinishedRefs)));
        _release(ids);
        removeAll(aliveOf(refs));
    });
    _wait(kCancelWaitMs, [this, serial] { _endRemoval(serial, false); });
}

void DownloadStore::clearAll(std::function<void()> done)
{
    if (_disposed)
        return;
    if (allFiles().isEmpty()) {
        if (done)
            done();
        return;
    }
    // Exactly the rows listed now leave: links imported during the wait stay.
    const QList<DownloadNode*> files = allFiles();
    const QList<DownloadNode*> unfinished = unfinishedOf(files);
    const auto removeAll = [this, done](const QList<DownloadNode*>& alive) {
        _removeFromTree(alive);
        _invalidateFileCache();
        notifyListeners();
        _persist();
        if (done)
            done();
    };
    if (unfinished.isEmpty()) {
        removeAll(files);
        return;
    }
    // Stopping keeps the engine from passes of its own; withholding keeps a start by the user
    // during the wait from beginning them again.
    _withhold(unfinished);
    const quint64 serial = _beginRemoval([this, unfinishedRefs = refsOf(unfinished), refs = refsOf(files),
                                          ids = idsOf(unfinished), removeAll](bool early) {
        // Ended before the engine's wait: its files are deleted here instead.
        if (early)
            _deleteFilesOfLeaving(unfinishedOf(aliveOf(unfinishedRefs)));
        _release(ids);
        removeAll(aliveOf(refs));
    });
    _manager->clearAndDelete(unfinished, [this, serial] { _endRemoval(serial, false); });
}
