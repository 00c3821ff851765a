/*
 * Translates node types and download statuses to the names used in queue-file records, and back.
 * Each enumeration has one table that serves both directions, so a name that is written can also
 * be read.
 */
#include "models/download_status.h"

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<NodeType, const char16_t*>, 4> kNodeTypeNames{{
    {NodeType::folder, u"folder"},
    {NodeType::video, u"video"},
    {NodeType::subtitle, u"subtitle"},
    {NodeType::other, u"other"},
}};

// These texts are stored: after a rename, readNode would no longer know the old name and would
// load such a file as queued.
constexpr std::array<std::pair<DownloadStatus, const char16_t*>, 6> kStatusNames{{
    {DownloadStatus::queued, u"queued"},
    {DownloadStatus::downloading, u"downloading"},
    {DownloadStatus::paused, u"paused"},
    {DownloadStatus::completed, u"completed"},
    {DownloadStatus::existing, u"existing"},
    {DownloadStatus::error, u"error"},
}};

// A value without a row gives a null string, so a new enumerator needs a row in its table.
template <typename Enum, std::size_t N>
QString nameOf(const std::array<std::pair<Enum, const char16_t*>, N>& table, Enum value)
{
    for (const auto& [v, name] : table) {
        if (v == value)
            return QString::fromUtf16(name);
    }
    return {};
}

// The match is exact and case-sensitive: "Video" gives nothing, and the caller picks the fallback.
template <typename Enum, std::size_t N>
std::optional<Enum> valueOf(const std::array<std::pair<Enum, const char16_t*>, N>& table,
                            QStringView name)
{
    for (const auto& [v, n] : table) {
        if (name == QStringView(n))
            return v;
    }
    return std::nullopt;
}

} // namespace

QString nodeTypeName(NodeType type) { return nameOf(kNodeTypeNames, type); }
std::optional<NodeType> nodeTypeFromName(QStringView name) { return valueOf(kNodeTypeNames, name); }

QString downloadStatusName(DownloadStatus status) { return nameOf(kStatusNames, status); }
std::optional<DownloadStatus> downloadStatusFromName(QStringView name)
{
    return valueOf(kStatusNames, name);
}
