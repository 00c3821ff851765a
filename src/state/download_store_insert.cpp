// Putting parsed links into the tree: course roots, folder chains, file nodes with their save
// paths, free names for second copies, and the lookups the import's duplicate checks use.

#include "state/download_store.h"

#include "state/save_paths.h"

#include <QDir>
#include <QFileInfo>

QString DownloadStore::_computeSavePath(const ParsedLink& link, const QString& downloadRoot) const
{
    return SavePaths::of(link, downloadRoot);
}

QString DownloadStore::_nextId()
{
    return QString::number(_idCounter++);
}

// ---------------------------------------------------------------------------------------------
// Lookups. The tree is searched through indexes that give the same first match as a scan in
// order: the first root of a name, the first child folder of a name.

void DownloadStore::_indexChild(DownloadNode* parent, DownloadNode* child)
{
    if (!parent) {
        if (!_rootsByName.contains(child->name))
            _rootsByName.insert(child->name, child);
    } else {
        FolderIndex& index = _folderIndexes[parent];
        if (child->type == NodeType::folder) {
            if (!index.firstFolderByName.contains(child->name))
                index.firstFolderByName.insert(child->name, child);
        } else {
            ++index.fileNames[child->name];
            if (child->url)
                ++index.fileNamesAndUrls[{child->name, *child->url}];
        }
    }
    if (child->isFile() && child->url)
        ++_urlCounts[*child->url];
}

void DownloadStore::_ensureIndexes()
{
    if (_indexesValid)
        return;
    _rootsByName.clear();
    _urlCounts.clear();
    _folderIndexes.clear();
    // Pre-order, children in order, so that the first node of a name is the one indexed.
    std::vector<DownloadNode*> stack;
    for (const auto& root : _courses) {
        _indexChild(nullptr, root.get());
        stack.push_back(root.get());
        while (!stack.empty()) {
            DownloadNode* node = stack.back();
            stack.pop_back();
            for (const auto& child : node->children) {
                _indexChild(node, child.get());
                if (!child->children.empty())
                    stack.push_back(child.get());
            }
        }
    }
    _indexesValid = true;
}

void DownloadStore::_dropIndexes()
{
    _indexesValid = false;
    _rootsByName.clear();
    _urlCounts.clear();
    _folderIndexes.clear();
    _subtitleBaseNames.clear();
}

void DownloadStore::_reserveIndexes(qsizetype links)
{
    _ensureIndexes();
    // Growing to the next power of two hashes every listed link again, its text cold in memory:
    // tens of milliseconds for a long list. Once here, before an import inserts, rather than in
    // the middle of one of its slices; and only when the room is short (reserving rehashes even
    // when it is not).
    const qsizetype wanted = _urlCounts.size() + links;
    if (_urlCounts.capacity() < wanted)
        _urlCounts.reserve(wanted);
}

DownloadNode* DownloadStore::_firstRootNamed(const QString& name)
{
    _ensureIndexes();
    return _rootsByName.value(name, nullptr);
}

DownloadNode* DownloadStore::_firstChildFolderNamed(DownloadNode* folder, const QString& name)
{
    _ensureIndexes();
    const auto it = _folderIndexes.find(folder);
    return it == _folderIndexes.end() ? nullptr : it->second.firstFolderByName.value(name, nullptr);
}

bool DownloadStore::_urlAlreadyExists(const QString& url)
{
    _ensureIndexes();
    return _urlCounts.contains(url);
}

// ---------------------------------------------------------------------------------------------
// Insertion

void DownloadStore::_insertParsedLink(const ParsedLink& link, const QString& downloadRoot,
                                      DownloadStatus status, qint64 knownSize)
{
    insertAt(link, _computeSavePath(link, downloadRoot), status, knownSize);
}

void DownloadStore::insertAt(const ParsedLink& link, QString savePath, DownloadStatus status, qint64 knownSize)
{
    _ensureIndexes();
    DownloadNode* current = _firstRootNamed(link.courseName);
    if (!current) {
        _courses.push_back(std::make_unique<DownloadNode>(_nextId(), link.courseName, NodeType::folder,
                                                          DownloadNode::Options{.isExpanded = true}));
        current = _courses.back().get();
        _indexChild(nullptr, current);
    }
    for (const QString& segment : link.folderSegments) {
        DownloadNode* folder = _firstChildFolderNamed(current, segment);
        if (!folder) {
            folder = current->appendChild(std::make_unique<DownloadNode>(
                _nextId(), segment, NodeType::folder, DownloadNode::Options{.isExpanded = false}));
            _indexChild(current, folder);
        }
        current = folder;
    }

    const NodeType type = CourseUrlParser::nodeTypeForFileName(link.fileName);

    // The same link twice in one folder makes one node.
    const auto index = _folderIndexes.find(current);
    if (index != _folderIndexes.end() && index->second.fileNamesAndUrls.contains({link.fileName, link.url}))
        return;

    const bool existing = status == DownloadStatus::existing;
    DownloadNode* file = current->appendChild(std::make_unique<DownloadNode>(
        _nextId(), link.fileName, type,
        DownloadNode::Options{.url = link.url,
                              .savePath = std::move(savePath),
                              .status = status,
                              .progress = existing ? 1.0 : 0.0,
                              .totalBytes = existing ? knownSize : 0,
                              .receivedBytes = existing ? knownSize : 0}));
    _indexChild(current, file);
    _invalidateFileCache();
}

ParsedLink DownloadStore::_withUniqueFileName(const ParsedLink& link, const QString& downloadRoot,
                                              const std::function<bool(const QString& path)>& onDisk)
{
    // The folder the copy would land in, when the tree has it.
    DownloadNode* folder = _firstRootNamed(link.courseName);
    for (const QString& segment : link.folderSegments) {
        if (!folder)
            break;
        folder = _firstChildFolderNamed(folder, segment);
    }
    const FolderIndex* index = nullptr;
    if (folder) {
        if (const auto it = _folderIndexes.find(folder); it != _folderIndexes.end())
            index = &it->second;
    }

    ParsedLink copy = link;
    for (qint64 n = 2;; ++n) {
        const QString candidate = CourseUrlParser::copyName(link.fileName, n);
        copy.fileName = candidate;
        const QString path = _computeSavePath(copy, downloadRoot);
        const bool nameTaken = (onDisk ? onDisk(path) : QFileInfo(path).isFile())
                               || (index && index->fileNames.contains(candidate));
        if (!nameTaken)
            return copy;
    }
}
