#include "core/html_tools/url_check.h"

namespace quorvel::html {

namespace {

bool isAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool schemeIs(std::string_view scheme, std::string_view name) {
    if (scheme.size() != name.size()) {
        return false;
    }
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (lower(scheme[i]) != name[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

CheckedUrl checkUrl(std::string_view raw) {
    // C0 controls and spaces around the address are not part of it.
    size_t from = 0;
    size_t to = raw.size();
    while (from < to && static_cast<unsigned char>(raw[from]) <= 0x20) {
        ++from;
    }
    while (to > from && static_cast<unsigned char>(raw[to - 1]) <= 0x20) {
        --to;
    }
    CheckedUrl out;
    out.url.reserve(to - from + 6);
    for (size_t i = from; i < to; ++i) {
        const char c = raw[i];
        if (c == '\t' || c == '\n' || c == '\r') {
            continue;  // removed wherever they stand
        }
        out.url.push_back(c == '\\' ? '/' : c);
    }
    const std::string_view url = out.url;
    size_t colon = std::string_view::npos;
    if (!url.empty() && isAsciiAlpha(url[0])) {
        for (size_t i = 1; i < url.size(); ++i) {
            const char c = url[i];
            if (c == ':') {
                colon = i;
                break;
            }
            if (!(isAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
                break;
            }
        }
    }
    if (colon == std::string_view::npos) {
        if (url.size() >= 2 && url[0] == '/' && url[1] == '/') {
            out.kind = UrlKind::remote;
            out.url.insert(0, "https:");
        } else {
            out.kind = UrlKind::relative;
        }
        return out;
    }
    const std::string_view scheme = url.substr(0, colon);
    if (schemeIs(scheme, "http") || schemeIs(scheme, "https")) {
        out.kind = UrlKind::remote;
    } else if (schemeIs(scheme, "data") || schemeIs(scheme, "cid")) {
        out.kind = UrlKind::embedded;
    } else if (schemeIs(scheme, "mailto") || schemeIs(scheme, "tel")) {
        out.kind = UrlKind::link;
    } else {
        out.kind = UrlKind::other;
    }
    return out;
}

}  // namespace quorvel::html
