#pragma once

// The binary form the store keeps folder caches in (binary_cache.cpp): the same content
// as the JSON form, in columns read straight from a mapped file.

#include <QByteArray>
#include <QString>

#include "core/models/models.h"

namespace quorvel {

inline constexpr quint32 kBinaryCacheVersion = 1;

// `reuse`: a buffer the bytes are written into when no one else holds it and it is large
// enough. Writing into memory the process has not touched before costs about as much as
// the encoding itself, so a writer that saves cache after cache keeps its buffer.
QByteArray binaryCache(const FolderCache& cache, QByteArray reuse = {});
// The same bytes as binaryCache of the cache at the moment of the copy.
QByteArray binaryCache(const FolderCacheCopy& copy, QByteArray reuse = {});

// Raises FormatError for bytes that are not a whole binary cache of a known version (a
// wrong magic, a newer version, a cut-off file, a checksum that does not match, numbers
// that point outside the file).
CachePtr readBinaryCache(const QString& accountId, const QString& folderPath, const char* data,
                         size_t size);

// The checksum the form keeps in its head: a 64-bit hash of the bytes.
quint64 binaryCacheChecksum(const char* data, size_t size);

}  // namespace quorvel
