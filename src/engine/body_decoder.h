#pragma once

#include "engine/transfer_rules.h"

#include <QByteArray>
#include <QtGlobal>

#include <functional>
#include <memory>

// Undoes the gzip or deflate compression of an answer that came compressed although the engine
// asked for none, block by block as the body arrives, so that the part only ever holds the
// file's own bytes. Used on the transfer thread.
class BodyDecoder
{
public:
    // Takes each decoded block; false stops the decoding (the part could not take it).
    using Sink = std::function<bool(const char* data, qint64 length)>;

    explicit BodyDecoder(transfer_rules::BodyCoding coding);
    ~BodyDecoder();
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;

    // Decodes `length` more bytes of the body into `sink`. False when they are not of the
    // coding (damaged, or of another one), or when `sink` refused a block.
    bool feed(const char* data, qint64 length, const Sink& sink);
    // Whether the compressed data ended as its coding ends it: a body cut short has not.
    bool finished() const { return _finished; }

private:
    bool _inflate(const char* data, qint64 length, const Sink& sink);

    struct Stream;
    std::unique_ptr<Stream> _stream;
    transfer_rules::BodyCoding _coding;
    QByteArray _head;      // deflate's first bytes, until they show whether a zlib wrapper is there
    bool _started = false; // zlib's state is set up
    bool _finished = false;
    bool _failed = false;
};
