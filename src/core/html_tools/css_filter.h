#pragma once

// CSS of received mail, read with the tokenizer browsers use and written anew from an
// allowlist: properties that lay out and colour text, boxes and tables, a few value
// functions (colours, gradients, calc), @media groups. Everything else is left out:
// positioning, generated content, animations, imports, fonts, behaviours. Remote url()
// references become none unless remote content is allowed. The output never holds
// "<", so it may stand inside a style element.

#include <string>
#include <string_view>

namespace quorvel::html {

struct CssPolicy {
    bool allowRemote = false;
    int blocked = 0;  // remote references dropped or replaced
};

// A style attribute: the declarations kept, as "name: value; name: value".
void filterCssDeclarations(std::string_view css, CssPolicy& policy, std::string& out);

// A style sheet: its style rules and @media groups with the declarations kept.
void filterCssStyleSheet(std::string_view css, CssPolicy& policy, std::string& out);

// Remote references in CSS that is dropped whole (counted in `policy`).
void countCssRemoteReferences(std::string_view css, CssPolicy& policy);

}  // namespace quorvel::html
