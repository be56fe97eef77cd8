#pragma once

// How the sanitiser judges an address found in an attribute or in CSS: read the way a
// browser reads it (surrounding blanks and control characters dropped, tabs and line
// breaks inside removed, backslashes taken as slashes), then sorted by its scheme.

#include <string>
#include <string_view>

namespace quorvel::html {

enum class UrlKind {
    remote,    // http:, https: or "//host": a load from the network
    embedded,  // data: or cid: — part of the message itself
    relative,  // no scheme: nothing to load from a message
    link,      // mailto: or tel:
    other,     // any other scheme (javascript:, file:, vbscript:, …)
};

struct CheckedUrl {
    UrlKind kind = UrlKind::relative;
    std::string url;  // the address as read; "//host" made "https://host"
};

CheckedUrl checkUrl(std::string_view raw);

// Every address of a srcset value ("a.png 1x, b.png 2x"), in order.
template <class F>
void forEachSrcsetUrl(std::string_view srcset, F&& visit) {
    size_t i = 0;
    const size_t n = srcset.size();
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ',';
    };
    while (i < n) {
        while (i < n && blank(srcset[i])) {
            ++i;
        }
        const size_t start = i;
        while (i < n && !(srcset[i] == ' ' || srcset[i] == '\t' || srcset[i] == '\n' ||
                          srcset[i] == '\r' || srcset[i] == '\f')) {
            ++i;
        }
        size_t end = i;
        while (end > start && srcset[end - 1] == ',') {
            --end;
        }
        if (end > start) {
            visit(srcset.substr(start, end - start));
        }
        // The descriptor up to the next comma.
        while (i < n && srcset[i] != ',') {
            ++i;
        }
    }
}

}  // namespace quorvel::html
