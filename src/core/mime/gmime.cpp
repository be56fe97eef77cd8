#include "core/mime/gmime.h"

#include <mutex>

namespace quorvel::mime {

void ensureInit() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

}  // namespace quorvel::mime
