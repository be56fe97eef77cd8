// The HTML tools on any text. Besides not crashing: what the sanitiser writes holds no
// remote reference when remote content is not allowed, so sanitising it again blocks
// nothing.

#include <cstdint>
#include <cstdlib>

#include "core/html_tools/html_tools.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool allowRemote = data[0] & 1;
    const QString html =
        QString::fromUtf8(reinterpret_cast<const char*>(data) + 1, qsizetype(size) - 1);
    const SafeHtml safe = sanitizeHtml(html, allowRemote);
    if (safe.trackers > safe.blocked) {
        std::abort();
    }
    if (!allowRemote && !safe.plainText && sanitizeHtml(safe.html, false).blocked != 0) {
        std::abort();
    }
    const QString text = htmlToText(html);
    if (makeSnippet(text).size() > 161) {
        std::abort();
    }
    textToHtml(text);
    decodeEntities(html);
    _isTinyImg(html);
    return 0;
}
