// Queue units: a video with the subtitles of its folder that match it, or one file on its own,
// in download order.

#include "state/download_store.h"

#include <algorithm>

namespace {

// Flattens the course trees into one list of download units. The store's build method makes one
// builder per call and walks each course root in list order, so all units of a course come before
// those of the next. The walk first gathers a folder's subtitles, lets its videos claim them, and
// then gives whatever is unclaimed a unit of its own. Withheld files are left out throughout.
struct UnitBuilder
{
    const StartPolicy& policy;
    // Keyed by node address and never refreshed here, so an entry must not outlive its node or a
    // change of the node's name.
    QHash<const DownloadNode*, QString>& baseNames;
    QList<QueueUnit>& result;

    // The reference points into the hash, so use it before the next insertion.
    const QString& subtitleBaseName(const DownloadNode* subtitle)
    {
        auto it = baseNames.find(subtitle);
        if (it == baseNames.end())
            it = baseNames.insert(subtitle, CourseUrlParser::subtitleBaseName(subtitle->name));
        return *it;
    }

    bool skipped(const DownloadNode* node) const
    {
        return policy.isWithheld(node->id);
    }

    // A folder's video units, then its single-file units, then its sub-folders.
    void walk(const DownloadNode& folder)
    {
        // Subtitles by base name in child order, so that each video finds its own at once.
        const bool anyVideo = std::any_of(folder.children.cbegin(), folder.children.cend(),
                                          [](const auto& child) { return child->type == NodeType::video; });
        QHash<QString, QList<DownloadNode*>> subtitlesByBase;
        if (anyVideo) {
            for (const auto& child : folder.children) {
                if (child->type == NodeType::subtitle && !skipped(child.get()))
                    subtitlesByBase[subtitleBaseName(child.get())].append(child.get());
            }
        }

        QSet<const DownloadNode*> claimed;
        if (anyVideo) {
            for (const auto& child : folder.children) {
                if (child->type != NodeType::video || skipped(child.get()))
                    continue;
                // Only the last extension goes: "01.Intro.mp4" looks for subtitles under
                // "01.Intro".
                const qsizetype dot = child->name.lastIndexOf(u'.');
                const QString base = dot < 0 ? child->name : child->name.left(dot);
                QueueUnit unit{child.get()};
                if (const auto it = subtitlesByBase.constFind(base); it != subtitlesByBase.constEnd()) {
                    for (DownloadNode* subtitle : *it) {
                        unit.append(subtitle);
                        // Claiming does not take the subtitle out of the lookup: "a.mp4" and
                        // "a.mkv" both get the subtitles of "a".
                        claimed.insert(subtitle);
                    }
                }
                result.append(std::move(unit));
            }
        }
        for (const auto& child : folder.children) {
            if (child->type == NodeType::folder || child->type == NodeType::video || skipped(child.get()))
                continue;
            // Subtitles of a withheld video were never claimed, so they are queued alone.
            if (child->type == NodeType::subtitle && claimed.contains(child.get()))
                continue;
            result.append(QueueUnit{child.get()});
        }
        for (const auto& child : folder.children) {
            if (child->type == NodeType::folder)
                walk(*child);
        }
    }
};

} // namespace

QList<QueueUnit> DownloadStore::_buildQueueUnits() const
{
    QList<QueueUnit> result;
    UnitBuilder builder{_manager->startPolicy(), _subtitleBaseNames, result};
    for (const auto& root : _courses)
        builder.walk(*root);
    return result;
}
