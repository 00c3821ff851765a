#include "models/download_node.h"

#include <nlohmann/json.hpp>

#include <array>
#include <new>
#include <string>

using Json = nlohmann::ordered_json;

namespace {

// A tree never nests this deep in practice; the bound keeps a damaged or hostile file from
// exhausting the stack while it is read.
constexpr int kMaxDepth = DownloadNode::maxRecordDepth;

const std::string& typeText(NodeType type)
{
    static const std::array<std::string, 4> names{
        nodeTypeName(NodeType::folder).toStdString(), nodeTypeName(NodeType::video).toStdString(),
        nodeTypeName(NodeType::subtitle).toStdString(), nodeTypeName(NodeType::other).toStdString()};
    return names[std::size_t(type)];
}

const std::string& statusText(DownloadStatus status)
{
    static const std::array<std::string, 6> names{
        downloadStatusName(DownloadStatus::queued).toStdString(),
        downloadStatusName(DownloadStatus::downloading).toStdString(),
        downloadStatusName(DownloadStatus::paused).toStdString(),
        downloadStatusName(DownloadStatus::completed).toStdString(),
        downloadStatusName(DownloadStatus::existing).toStdString(),
        downloadStatusName(DownloadStatus::error).toStdString()};
    // A transfer that is running now cannot be running after a restart.
    if (status == DownloadStatus::downloading)
        status = DownloadStatus::paused;
    return names[std::size_t(status)];
}

Json optionalText(const std::optional<QString>& value)
{
    return value ? Json(value->toStdString()) : Json(nullptr);
}

QString qtText(const Json& value)
{
    const auto& s = value.get_ref<const std::string&>();
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// The value under `key`, or nullptr when the key is absent.
const Json* field(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

// Reads an optional string: absent or null is none; `ok` turns false for any other type.
std::optional<QString> optionalString(const Json& record, const char* key, bool& ok)
{
    const Json* value = field(record, key);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return qtText(*value);
}

std::unique_ptr<DownloadNode> readNode(const Json& record, DownloadNode* parent, int depth)
{
    if (!record.is_object() || depth > kMaxDepth)
        return nullptr;

    const Json* id = field(record, "id");
    const Json* name = field(record, "name");
    if (!id || !id->is_string() || !name || !name->is_string())
        return nullptr;

    NodeType type = NodeType::other;
    if (const Json* t = field(record, "type"); t && t->is_string())
        type = nodeTypeFromName(qtText(*t)).value_or(NodeType::other);

    bool ok = true;
    std::optional<QString> url = optionalString(record, "url", ok);
    std::optional<QString> savePath = optionalString(record, "savePath", ok);
    if (!ok)
        return nullptr;

    DownloadStatus status = DownloadStatus::queued;
    if (const Json* s = field(record, "status"); s && s->is_string())
        status = downloadStatusFromName(qtText(*s)).value_or(DownloadStatus::queued);

    bool isExpanded = false;
    if (const Json* e = field(record, "isExpanded"); e && !e->is_null()) {
        if (!e->is_boolean())
            return nullptr;
        isExpanded = e->get<bool>();
    }

    // Optional: files written before it existed lack it. A value of another type only loses
    // the check on the next resume, so it is dropped rather than failing the whole file.
    std::optional<QString> validator;
    if (const Json* v = field(record, "validator"); v && v->is_string()) {
        if (QString text = qtText(*v); !text.isEmpty())
            validator = std::move(text);
    }

    const Json* children = field(record, "children");
    if (children && !children->is_null() && !children->is_array())
        return nullptr;

    auto node = std::make_unique<DownloadNode>(
        qtText(*id), qtText(*name), type,
        DownloadNode::Options{.url = std::move(url),
                              .savePath = std::move(savePath),
                              .parent = parent,
                              .status = status,
                              // Byte counts are not stored, so only a finished download knows
                              // its progress; an existing file was never transferred.
                              .progress = status == DownloadStatus::completed ? 1.0 : 0.0,
                              .isExpanded = isExpanded,
                              .validator = std::move(validator)});

    if (children && children->is_array()) {
        node->children.reserve(children->size());
        for (const Json& element : *children) {
            std::unique_ptr<DownloadNode> child = readNode(element, node.get(), depth + 1);
            if (!child)
                return nullptr;
            node->children.push_back(std::move(child));
        }
    }
    return node;
}

} // namespace

nlohmann::ordered_json DownloadNode::toJson() const
{
    Json record = Json::object();
    record["id"] = id.toStdString();
    record["name"] = name.toStdString();
    record["type"] = typeText(type);
    record["url"] = optionalText(url);
    record["savePath"] = optionalText(savePath);
    record["status"] = statusText(status);
    record["isExpanded"] = isExpanded;
    if (validator)
        record["validator"] = validator->toStdString();
    Json kids = Json::array();
    kids.get_ref<Json::array_t&>().reserve(children.size());
    for (const auto& child : children)
        kids.push_back(child->toJson());
    record["children"] = std::move(kids);
    return record;
}

std::unique_ptr<DownloadNode> DownloadNode::fromJson(const nlohmann::ordered_json& record,
                                                     DownloadNode* parent)
{
    try {
        return readNode(record, parent, 0);
    } catch (const std::bad_alloc&) {
        // Every access is type-checked first, so only an allocation can fail: a record too large
        // for memory is one that cannot be read.
        return nullptr;
    }
}
