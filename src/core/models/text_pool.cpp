#include "core/models/text_pool.h"

namespace quorvel {

namespace {

// 64 KB blocks: a text kept long after its cache was dropped pins no more than that.
constexpr qsizetype kBlockUnits = 32 * 1024;
// Longer texts take a block of their own, as QString::fromUtf8 gives it.
constexpr qsizetype kLongText = 2 * 1024;

// Decodes well-formed UTF-8 into `out`; the end of what it wrote, or nullptr at anything
// else (a malformed sequence or an encoded surrogate), which QString::fromUtf8 replaces
// by its own rules.
char16_t* decodeUtf8(const unsigned char* s, const unsigned char* end, char16_t* out) {
    while (s < end) {
        const unsigned c = *s;
        if (c < 0x80) {
            *out++ = char16_t(c);
            ++s;
            continue;
        }
        auto cont = [end](const unsigned char* p) {
            return p < end && (*p & 0xC0) == 0x80;
        };
        if (c >= 0xC2 && c < 0xE0 && cont(s + 1)) {
            *out++ = char16_t(((c & 0x1F) << 6) | (s[1] & 0x3F));
            s += 2;
        } else if (c >= 0xE0 && c < 0xF0 && cont(s + 1) && cont(s + 2)) {
            const unsigned u = ((c & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
            if (u < 0x800 || (u >= 0xD800 && u < 0xE000)) {
                return nullptr;
            }
            *out++ = char16_t(u);
            s += 3;
        } else if (c >= 0xF0 && c < 0xF5 && cont(s + 1) && cont(s + 2) && cont(s + 3)) {
            const char32_t u =
                ((c & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
            if (u < 0x10000 || u > 0x10FFFF) {
                return nullptr;
            }
            *out++ = QChar::highSurrogate(u);
            *out++ = QChar::lowSurrogate(u);
            s += 4;
        } else {
            return nullptr;
        }
    }
    return out;
}

}  // namespace

QString TextPool::fromUtf8(const char* utf8, qsizetype size) {
    if (size == 0 || size >= kLongText) {
        return QString::fromUtf8(utf8, size);
    }
    // A UTF-8 text never needs more UTF-16 code units than it has bytes.
    if (!block_.d || used_ + size + 1 > kBlockUnits) {
        QString block(kBlockUnits, Qt::Uninitialized);
        block_ = std::move(block.data_ptr());
        used_ = 0;
    }
    char16_t* const start = block_.ptr + used_;
    const auto* in = reinterpret_cast<const unsigned char*>(utf8);
    char16_t* const end = decodeUtf8(in, in + size, start);
    if (!end) {
        return QString::fromUtf8(utf8, size);
    }
    *end = 0;
    used_ += (end - start) + 1;
    QStringPrivate text(block_);  // one more reference to the block
    text.ptr = start;
    text.size = end - start;
    return QString(std::move(text));
}

}  // namespace quorvel
