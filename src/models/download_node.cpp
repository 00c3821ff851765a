/*
 * Builds and relinks the tree of folders and files, and sums up the state of the files below a
 * node. Ownership runs down through `children`, while `parent` points back up without owning. For
 * the aggregates, visitFiles hands each file to a FileTally, which gathers flags and a progress
 * sum; its status() then ranks the flags. Nothing is cached, so each aggregate call walks the tree
 * again.
 */
#include "models/download_node.h"

#include <algorithm>

// `options.parent` is only stored: the caller must still put the node into that parent's
// `children`. `_alive` is a token whose content is never read; NodeRef watches it weakly and
// yields nullptr once the node is gone.
DownloadNode::DownloadNode(QString id_, QString name_, NodeType type_, Options options)
    : id(std::move(id_)),
      name(std::move(name_)),
      type(type_),
      url(std::move(options.url)),
      savePath(std::move(options.savePath)),
      parent(options.parent),
      status(options.status),
      progress(options.progress),
      totalBytes(options.totalBytes),
      receivedBytes(options.receivedBytes),
      isExpanded(options.isExpanded),
      validator(std::move(options.validator)),
      _alive(std::make_shared<char>(0))
{
}

DownloadNode::~DownloadNode() = default;

// The const_cast lets the const allFiles() hand out nodes that callers can change. A folder never
// lists itself.
void DownloadNode::collectFiles(QList<DownloadNode*>& out) const
{
    if (isFile()) {
        out.append(const_cast<DownloadNode*>(this));
        return;
    }
    for (const auto& child : children)
        child->collectFiles(out);
}

QList<DownloadNode*> DownloadNode::allFiles() const
{
    QList<DownloadNode*> files;
    collectFiles(files);
    return files;
}

QList<DownloadNode*> DownloadNode::ancestors() const
{
    QList<DownloadNode*> result;
    for (DownloadNode* p = parent; p; p = p->parent)
        result.append(p);
    return result;
}

namespace {

// Visits the files below `node` depth first, in allFiles order, without building that list (the
// list views ask for aggregates on every redraw); stops as soon as `visit` returns false.
template <typename Visit>
bool visitFiles(const DownloadNode& node, Visit& visit)
{
    if (node.isFile())
        return visit(node);
    for (const auto& child : node.children) {
        if (!visitFiles(*child, visit))
            return false;
    }
    return true;
}

} // namespace

// Stops at the first failed file, since no later file can change the result.
DownloadStatus DownloadNode::aggregateStatus() const
{
    if (isFile())
        return status;
    FileTally tally;
    auto visit = [&](const DownloadNode& f) {
        tally.addFile(f);
        return !tally.error; // error outranks everything
    };
    visitFiles(*this, visit);
    return tally.status();
}

// Every file weighs the same whatever its size, and the `progress` member is not used. One
// completed file, one downloading at 50 of 200 bytes and one queued give (1 + 0.25 + 0) / 3, about
// 0.42.
double DownloadNode::aggregateProgress() const
{
    FileTally tally;
    auto visit = [&](const DownloadNode& f) {
        tally.addFile(f);
        return true;
    };
    visitFiles(*this, visit);
    return tally.averageProgress();
}

// The two all-flags start true and can only be cleared. A failed file leaves them alone, because
// status() tests `error` before either.
void FileTally::addFile(const DownloadNode& f)
{
    ++files;
    switch (f.status) {
    case DownloadStatus::error:
        error = true;
        break;
    case DownloadStatus::existing:
        break;
    case DownloadStatus::completed:
        allExisting = false;
        break;
    case DownloadStatus::downloading:
        allExisting = allFinished = false;
        downloading = true;
        break;
    case DownloadStatus::paused:
        allExisting = allFinished = false;
        paused = true;
        break;
    case DownloadStatus::queued:
        allExisting = allFinished = false;
        break;
    }
    // A total of 0 means the size is unknown and adds nothing, which also avoids dividing by zero.
    // The clamp keeps a file that received more than its total from counting above 1.
    if (isFinished(f.status))
        progress += 1.0;
    else if (f.status == DownloadStatus::downloading && f.totalBytes > 0)
        progress += std::clamp(double(f.receivedBytes) / double(f.totalBytes), 0.0, 1.0);
}

// A fresh tally is neutral here, so an empty subfolder changes nothing in its parent's tally.
void FileTally::add(const FileTally& other)
{
    files += other.files;
    progress += other.progress;
    error = error || other.error;
    allExisting = allExisting && other.allExisting;
    allFinished = allFinished && other.allFinished;
    downloading = downloading || other.downloading;
    paused = paused || other.paused;
}

// The order of the tests is the ranking. The empty case must come first, since the all-flags of an
// empty tally are still true. `allExisting` must precede `allFinished`, because existing files
// count as finished too. One completed and one queued file give queued.
DownloadStatus FileTally::status() const
{
    if (files == 0)
        return DownloadStatus::queued;
    if (error)
        return DownloadStatus::error;
    if (allExisting)
        return DownloadStatus::existing;
    if (allFinished)
        return DownloadStatus::completed;
    if (downloading)
        return DownloadStatus::downloading;
    if (paused)
        return DownloadStatus::paused;
    return DownloadStatus::queued;
}

// `child` must not be null. The returned pointer stays valid when `children` grows, because only
// the owning pointers move.
DownloadNode* DownloadNode::appendChild(std::unique_ptr<DownloadNode> child)
{
    child->parent = this;
    children.push_back(std::move(child));
    return children.back().get();
}

// Ownership passes to the caller, so dropping the result destroys the whole subtree. The node is
// moved out before erase, which then removes only an empty slot.
std::unique_ptr<DownloadNode> DownloadNode::takeChild(const DownloadNode* child)
{
    auto it = std::find_if(children.begin(), children.end(),
                           [child](const auto& c) { return c.get() == child; });
    if (it == children.end())
        return nullptr;
    std::unique_ptr<DownloadNode> taken = std::move(*it);
    children.erase(it);
    return taken;
}
