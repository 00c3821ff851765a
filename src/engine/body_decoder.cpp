#include "engine/body_decoder.h"

#include <zlib.h>

#include <array>
#include <utility>

namespace {

// What one call to inflate() may produce before it is handed on.
constexpr std::size_t kOutputBlock = 64 * 1024;

constexpr int kWindowBits = 15; // zlib's largest window: every stream fits in it
constexpr int kGzipBits = 16;   // added to the window bits: a gzip member

// Whether deflate data starts with zlib's two-byte header. HTTP's "deflate" is the zlib format,
// but some servers send the bare compressed data.
bool hasZlibHeader(const QByteArray& head)
{
    const auto cmf = uchar(head.at(0));
    const auto flg = uchar(head.at(1));
    return (cmf & 0x0f) == Z_DEFLATED && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
}

} // namespace

struct BodyDecoder::Stream
{
    z_stream z{};
    std::array<Bytef, kOutputBlock> out{};
};

BodyDecoder::BodyDecoder(transfer_rules::BodyCoding coding) : _stream(std::make_unique<Stream>()), _coding(coding)
{
    _failed = coding != transfer_rules::BodyCoding::gzip && coding != transfer_rules::BodyCoding::deflate;
}

BodyDecoder::~BodyDecoder()
{
    if (_started)
        inflateEnd(&_stream->z);
}

bool BodyDecoder::feed(const char* data, qint64 length, const Sink& sink)
{
    if (_failed)
        return false;
    if (_started)
        return _inflate(data, length, sink);
    int bits = kWindowBits + kGzipBits;
    if (_coding == transfer_rules::BodyCoding::deflate) {
        _head.append(data, qsizetype(length));
        if (_head.size() < 2)
            return true;
        bits = hasZlibHeader(_head) ? kWindowBits : -kWindowBits;
    }
    _started = inflateInit2(&_stream->z, bits) == Z_OK;
    if (!_started)
        return !(_failed = true);
    if (_head.isEmpty())
        return _inflate(data, length, sink);
    const QByteArray head = std::exchange(_head, {});
    return _inflate(head.constData(), head.size(), sink);
}

bool BodyDecoder::_inflate(const char* data, qint64 length, const Sink& sink)
{
    z_stream& z = _stream->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    // libcurl's blocks are far below what zlib counts in one call.
    z.avail_in = uInt(length);
    while (z.avail_in > 0) {
        if (_finished) {
            // Data after the end: a gzip body may hold further members; anything else is no
            // part of the file.
            if (_coding != transfer_rules::BodyCoding::gzip || inflateReset(&z) != Z_OK)
                return !(_failed = true);
            _finished = false;
        }
        int rc = Z_OK;
        do {
            z.next_out = _stream->out.data();
            z.avail_out = uInt(_stream->out.size());
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                return !(_failed = true);
            const qint64 produced = qint64(_stream->out.size() - z.avail_out);
            if (produced > 0 && !sink(reinterpret_cast<const char*>(_stream->out.data()), produced))
                return !(_failed = true);
        } while (rc == Z_OK && z.avail_out == 0);
        if (rc == Z_STREAM_END)
            _finished = true;
        else if (rc == Z_BUF_ERROR && z.avail_in > 0)
            return !(_failed = true); // no way forward with the data at hand
    }
    return true;
}
