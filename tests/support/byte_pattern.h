#pragma once

#include <QByteArray>
#include <QtGlobal>

// Deterministic content for served test files: byte i depends only on i, and a body shifted
// by any offset differs from the original, so a resume at the wrong offset is always visible.
namespace BytePattern {

inline char at(qint64 index)
{
    return char((quint64(index) * 0x9E3779B97F4A7C15ULL) >> 56);
}

inline QByteArray bytes(qint64 offset, qint64 length)
{
    QByteArray out;
    if (length <= 0)
        return out;
    out.resize(length);
    char* data = out.data();
    for (qint64 i = 0; i < length; ++i)
        data[i] = at(offset + i);
    return out;
}

} // namespace BytePattern
