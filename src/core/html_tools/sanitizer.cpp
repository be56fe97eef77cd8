// sanitizeHtml: the message is parsed as a browser parses it (Gumbo, an HTML5 tree
// builder), and a new document is written from the tree with only what the allowlists
// below keep. Nothing of the source text reaches the output unparsed: every element is
// written by name, every attribute value quoted and escaped, every text escaped, and
// CSS is written anew from its tokens.

#include <gumbo.h>

#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/html_tools/css_filter.h"
#include "core/html_tools/html_tools.h"
#include "core/html_tools/url_check.h"

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace quorvel {

using namespace Qt::Literals::StringLiterals;

namespace {

using html::CheckedUrl;
using html::checkUrl;
using html::CssPolicy;
using html::UrlKind;

constexpr auto kIgnoreCase = QRegularExpression::CaseInsensitiveOption;

QRegularExpression compiled(const QString& pattern) {
    QRegularExpression re(pattern, kIgnoreCase);
    re.optimize();
    return re;
}

// Searched anywhere in the address, path included, and without regard to case. A hit only raises
// the tracker count: the image is being left out already when this is asked.
const QRegularExpression& trackerHosts() {
    static const auto re = compiled(
        u"(track|pixel|beacon|open\\.|/open|/o/|mailtrack|mandrillapp|list-manage|sendgrid|"
        u"mailchimp|sendpulse|unisender|mindbox|exacttarget|hubspot|/wf/open|/e/o/|emltrk|"
        u"bit\\.ly)"_s);
    return re;
}
// The digit must be followed by an optional "px", an optional quote and then white space, ">" or
// "/". So width="1" and width=0px match, while width="10" does not, because the second digit fits
// none of these.
const QRegularExpression& tinyWidthRe() {
    static const auto re = compiled(u"width\\s*=\\s*[\"']?\\s*([01])(px)?\\s*[\"']?(\\s|>|/)"_s);
    return re;
}
const QRegularExpression& tinyHeightRe() {
    static const auto re = compiled(u"height\\s*=\\s*[\"']?\\s*([01])(px)?\\s*[\"']?(\\s|>|/)"_s);
    return re;
}
// One small side or a hidden display is enough here. The digit must stand directly before "px":
// "width: 1px" matches, "width: 10px" and a bare "width: 0" do not.
const QRegularExpression& tinyStyleRe() {
    static const auto re = compiled(u"(width|height)\\s*:\\s*[01]px|display\\s*:\\s*none"_s);
    return re;
}

// ---- parsing within a budget ----

// CPU time of the calling thread, in nanoseconds.
qint64 threadCpuNs() {
#if defined(Q_OS_WIN)
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    auto ticks = [](const FILETIME& t) {
        // A FILETIME counts units of 100 ns in two 32-bit halves. Joined and multiplied by 100
        // they give nanoseconds: a low half of 156250 alone is 15,625,000 ns.
        return (qint64(t.dwHighDateTime) << 32 | t.dwLowDateTime) * 100;
    };
    return ticks(kernel) + ticks(user);
#else
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
#endif
}

// Gumbo's memory for one parse: taken from large blocks and given back all at once,
// which also spares Gumbo's own recursive freeing of the tree (a deep tree would
// exhaust the stack). Gumbo's tree building slows down quadratically on deeply nested
// markup, so the parse is given up when it takes far longer or far more memory than
// any real message needs.
struct Block {
    Block* next;
    // Bytes usable in `data`, without the header before them. The destructor of ParseBudget
    // compares this with kBlockSize to tell which blocks may be cached.
    size_t size;
    // Only the start of the usable memory: the allocation is made larger than the struct. The
    // alignment, with sizes rounded up to 16, keeps the offset of each piece handed out a multiple
    // of 16.
    alignas(16) char data[16];
};
// 1 MiB. A larger request gets a block of its own size, which goes back to the heap instead of the
// cache.
constexpr size_t kBlockSize = size_t(1) << 20;

// Blocks of the standard size kept for the next parse on the same thread: fresh
// memory costs a page fault per page on first use.
struct BlockCache {
    Block* head = nullptr;
    size_t count = 0;
    // At most 16 MiB of usable memory therefore stays with a thread between parses.
    static constexpr size_t kMaxCount = 16;
    ~BlockCache() {
        while (head) {
            Block* next = head->next;
            std::free(head);
            head = next;
        }
    }
};
// One cache per thread, so blocks are taken and returned without a lock. Its destructor frees what
// is left when the thread ends.
thread_local BlockCache tBlockCache;

// Owns the memory of one parse, and with it the whole tree: nodes, attributes and text are valid
// only while this object lives. Allocation just moves `cur` forward in the newest block; nothing
// is released before the destructor runs.
struct ParseBudget {
    // Filled in by parseWithin and jumped to by budgetAllocate. It may be used only while
    // parseWithin is still running.
    std::jmp_buf escape;
    Block* blocks = nullptr;
    char* cur = nullptr;
    size_t left = 0;
    // Counts whole blocks, cached ones included, not the bytes Gumbo asked for. This is the figure
    // held against `maxTotal`.
    size_t total = 0;
    size_t maxTotal = 0;
    qint64 cpuStart = 0;
    qint64 cpuLimit = 0;
    unsigned calls = 0;

    // Both limits grow with the input. A message of 1,000,000 bytes may take 256 MiB plus
    // 48,000,000 bytes of memory, and 1 s plus 2 s of CPU time.
    explicit ParseBudget(size_t inputSize)
        : maxTotal((size_t(256) << 20) + inputSize * 48),
          cpuStart(threadCpuNs()),
          cpuLimit(qint64(1000000000) + qint64(inputSize) * 2000) {}
    ~ParseBudget() {
        BlockCache& cache = tBlockCache;
        while (blocks) {
            // Read first, because putting the block into the cache overwrites its link.
            Block* next = blocks->next;
            // Only standard blocks are cached, so budgetAllocate can take the head of the list
            // without looking at its size.
            if (cache.count < BlockCache::kMaxCount && blocks->size == kBlockSize) {
                blocks->next = cache.head;
                cache.head = blocks;
                ++cache.count;
            } else {
                std::free(blocks);
            }
            blocks = next;
        }
    }
    ParseBudget(const ParseBudget&) = delete;
    ParseBudget& operator=(const ParseBudget&) = delete;
};

// Called from inside Gumbo: nothing here may throw, and leaving through longjmp skips
// only Gumbo's C frames.
void* budgetAllocate(void* userdata, size_t size) {
    auto* b = static_cast<ParseBudget*>(userdata);
    // Rounds up to a multiple of 16: 20 becomes 32, and 32 stays 32. A request for nothing remains
    // 0 here and is raised to 16 below, so it too gets an address of its own.
    size = (size + 15) & ~size_t(15);
    if (size == 0) {
        size = 16;
    }
    // A request that does not fit starts a new block, and the rest of the current one is given up.
    // The blocks stay linked, since earlier pieces in them are still in use.
    if (size > b->left) {
        const size_t blockSize = std::max(size, kBlockSize);
        b->total += blockSize;
        BlockCache& cache = tBlockCache;
        Block* block = nullptr;
        // Checked before a block is taken from the cache or the heap, so the jump leaves none
        // without an owner. The blocks linked so far are released by the destructor of
        // ParseBudget.
        if (b->total > b->maxTotal) {
            std::longjmp(b->escape, 1);
        }
        if (blockSize == kBlockSize && cache.head) {
            block = cache.head;
            cache.head = block->next;
            --cache.count;
        } else {
            // The header is added on top, so the full `blockSize` is usable from `data` on.
            block = static_cast<Block*>(std::malloc(offsetof(Block, data) + blockSize));
            if (!block) {
                std::longjmp(b->escape, 1);
            }
        }
        // Linked in before the time check below, which may jump away: from here on the destructor
        // finds the block.
        block->next = b->blocks;
        block->size = blockSize;
        b->blocks = block;
        b->cur = block->data;
        b->left = blockSize;
    }
    // The clock is read on every 256th call only, as asking for it at each small allocation would
    // cost more than the allocation itself.
    if ((++b->calls & 0xFF) == 0 && threadCpuNs() - b->cpuStart > b->cpuLimit) {
        std::longjmp(b->escape, 1);
    }
    void* p = b->cur;
    b->cur += size;
    b->left -= size;
    return p;
}

// A buffer that Gumbo gives up keeps its place and goes on counting towards the budget until the
// blocks are released together. Gumbo must still be given this function, since its default would
// hand addresses from inside a block to free().
void budgetFree(void*, void*) {}

// The parse, or nullptr when it ran over its budget. No object with a destructor lives
// in this frame, so leaving it through longjmp is sound.
GumboOutput* parseWithin(ParseBudget& budget, const GumboOptions* options, const char* text,
                         size_t size) {
    // setjmp returns 0 when the mark is set, and the parse begins. It returns a second time, with
    // 1, when budgetAllocate jumps out of Gumbo; whatever tree was built so far is then abandoned
    // in the blocks.
    if (setjmp(budget.escape) != 0) {
        return nullptr;
    }
    return gumbo_parse_with_options(options, text, size);
}

// ---- what is kept ----

enum class Kind : std::uint8_t {
    unwrap,  // the element goes, its content stays
    keep,    // written with its allowed attributes
    drop,    // the element goes with everything in it
    style,   // a style sheet, written anew
    // Judged by its address: written, replaced by its alternative text or left out.
    image,
    // Becomes a div when it has a style to carry, and is unwrapped otherwise.
    body,
};

// The table is indexed by tag and built on first use. Its size of GUMBO_TAG_LAST + 1 leaves room
// for each tag value up to and including the last.
const std::array<Kind, GUMBO_TAG_LAST + 1>& kinds() {
    static const std::array<Kind, GUMBO_TAG_LAST + 1> table = [] {
        std::array<Kind, GUMBO_TAG_LAST + 1> t{};
        // The default for a tag that neither list names, such as html, head or an unknown element:
        // its own tag is not written, but its children are visited and judged one by one.
        t.fill(Kind::unwrap);
        for (GumboTag tag :
             {GUMBO_TAG_A,       GUMBO_TAG_ABBR,     GUMBO_TAG_ACRONYM,    GUMBO_TAG_ADDRESS,
              GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE,    GUMBO_TAG_B,          GUMBO_TAG_BDI,
              GUMBO_TAG_BDO,     GUMBO_TAG_BIG,      GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BR,
              GUMBO_TAG_CAPTION, GUMBO_TAG_CENTER,   GUMBO_TAG_CITE,       GUMBO_TAG_CODE,
              GUMBO_TAG_COL,     GUMBO_TAG_COLGROUP, GUMBO_TAG_DD,         GUMBO_TAG_DEL,
              GUMBO_TAG_DETAILS, GUMBO_TAG_DFN,      GUMBO_TAG_DIV,        GUMBO_TAG_DL,
              GUMBO_TAG_DT,      GUMBO_TAG_EM,       GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
              GUMBO_TAG_FONT,    GUMBO_TAG_FOOTER,   GUMBO_TAG_H1,         GUMBO_TAG_H2,
              GUMBO_TAG_H3,      GUMBO_TAG_H4,       GUMBO_TAG_H5,         GUMBO_TAG_H6,
              GUMBO_TAG_HEADER,  GUMBO_TAG_HGROUP,   GUMBO_TAG_HR,         GUMBO_TAG_I,
              GUMBO_TAG_INS,     GUMBO_TAG_KBD,      GUMBO_TAG_LI,         GUMBO_TAG_MAIN,
              GUMBO_TAG_MARK,    GUMBO_TAG_NAV,      GUMBO_TAG_OL,         GUMBO_TAG_P,
              GUMBO_TAG_PRE,     GUMBO_TAG_Q,        GUMBO_TAG_RB,         GUMBO_TAG_RP,
              GUMBO_TAG_RT,      GUMBO_TAG_RTC,      GUMBO_TAG_RUBY,       GUMBO_TAG_S,
              GUMBO_TAG_SAMP,    GUMBO_TAG_SECTION,  GUMBO_TAG_SMALL,      GUMBO_TAG_SPAN,
              GUMBO_TAG_STRIKE,  GUMBO_TAG_STRONG,   GUMBO_TAG_SUB,        GUMBO_TAG_SUMMARY,
              GUMBO_TAG_SUP,     GUMBO_TAG_TABLE,    GUMBO_TAG_TBODY,      GUMBO_TAG_TD,
              GUMBO_TAG_TFOOT,   GUMBO_TAG_TH,       GUMBO_TAG_THEAD,      GUMBO_TAG_TIME,
              GUMBO_TAG_TR,      GUMBO_TAG_TT,       GUMBO_TAG_U,          GUMBO_TAG_UL,
              GUMBO_TAG_VAR,     GUMBO_TAG_WBR}) {
            t[tag] = Kind::keep;
        }
        // Dropping takes the content along, which matters for elements whose text is no part of
        // the message: with only the tags of title or script gone, their text would show up in the
        // output.
        for (GumboTag tag :
             {GUMBO_TAG_TITLE,    GUMBO_TAG_BASE,     GUMBO_TAG_LINK,     GUMBO_TAG_META,
              GUMBO_TAG_SCRIPT,   GUMBO_TAG_NOSCRIPT, GUMBO_TAG_TEMPLATE, GUMBO_TAG_IFRAME,
              GUMBO_TAG_EMBED,    GUMBO_TAG_OBJECT,   GUMBO_TAG_PARAM,    GUMBO_TAG_VIDEO,
              GUMBO_TAG_AUDIO,    GUMBO_TAG_SOURCE,   GUMBO_TAG_TRACK,    GUMBO_TAG_CANVAS,
              GUMBO_TAG_MAP,      GUMBO_TAG_AREA,     GUMBO_TAG_MATH,     GUMBO_TAG_SVG,
              GUMBO_TAG_FORM,     GUMBO_TAG_INPUT,    GUMBO_TAG_BUTTON,   GUMBO_TAG_SELECT,
              GUMBO_TAG_DATALIST, GUMBO_TAG_OPTGROUP, GUMBO_TAG_OPTION,   GUMBO_TAG_TEXTAREA,
              GUMBO_TAG_KEYGEN,   GUMBO_TAG_OUTPUT,   GUMBO_TAG_PROGRESS, GUMBO_TAG_METER,
              GUMBO_TAG_MENUITEM, GUMBO_TAG_APPLET,   GUMBO_TAG_BGSOUND,  GUMBO_TAG_FRAME,
              GUMBO_TAG_FRAMESET, GUMBO_TAG_NOFRAMES, GUMBO_TAG_ISINDEX,  GUMBO_TAG_NOEMBED}) {
            t[tag] = Kind::drop;
        }
        t[GUMBO_TAG_STYLE] = Kind::style;
        t[GUMBO_TAG_IMG] = Kind::image;
        t[GUMBO_TAG_IMAGE] = Kind::image;
        t[GUMBO_TAG_BODY] = Kind::body;
        return t;
    }();
    return table;
}

// Attributes that only describe presentation; kept on every element that is kept.
// Sorted.
constexpr std::string_view kPlainAttributes[] = {
    "abbr",     "align",   "axis",   "bgcolor", "border",  "cellpadding", "cellspacing", "char",
    "charoff",  "class",   "clear",  "color",   "colspan", "datetime",    "dir",         "face",
    "frame",    "headers", "height", "hspace",  "lang",    "noshade",     "nowrap",      "open",
    "reversed", "rowspan", "rules",  "scope",   "size",    "span",        "start",       "summary",
    "title",    "type",    "valign", "value",   "vspace",  "width",
};

// Attributes whose address a browser loads. Sorted.
constexpr std::string_view kLoadingAttributes[] = {
    "archive", "background", "classid",  "codebase", "data", "dynsrc", "href",
    "icon",    "lowsrc",     "manifest", "poster",   "src",  "srcset", "xlink:href",
};

// The binary search needs the list in ascending byte order. A new entry put in the wrong place may
// not be found, and can hide its neighbours too. Names are compared exactly, in the lower case the
// parser gives to HTML attributes.
template <size_t N>
bool inSorted(const std::string_view (&list)[N], std::string_view name) {
    return std::binary_search(list, list + N, name);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// A width or height attribute of 0 or 1 pixel.
bool tinyDimension(const char* value) {
    std::string_view v(value);
    while (!v.empty() && isBlank(v.front())) {
        v.remove_prefix(1);
    }
    while (!v.empty() && isBlank(v.back())) {
        v.remove_suffix(1);
    }
    // Setting bit 0x20 turns "P" and "X" into lower case. The length of 3 admits one digit with
    // its unit: " 1PX " is trimmed to "1PX" and cut to "1", while "10px" keeps its unit and fails
    // the comparison below.
    if (v.size() == 3 && (v[1] | 0x20) == 'p' && (v[2] | 0x20) == 'x') {
        v.remove_suffix(2);
    }
    return v == "0" || v == "1";
}

const GumboAttribute* attribute(const GumboElement& e, const char* name) {
    return gumbo_get_attribute(&e.attributes, name);
}

void appendEscaped(std::string& out, std::string_view text) {
    // Start of the stretch not copied yet. Plain characters are only passed over and copied
    // together at the next special one: for "a<b" the loop appends "a" and "&lt;" and sets this to
    // 2, and the last line appends "b".
    size_t from = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* with = nullptr;
        switch (text[i]) {
            case '&':
                with = "&amp;";
                break;
            case '<':
                with = "&lt;";
                break;
            case '>':
                with = "&gt;";
                break;
            case '"':
                with = "&quot;";
                break;
            // A NUL is replaced by nothing, so it vanishes from the output.
            case '\0':
                with = "";
                break;
            default:
                continue;
        }
        out.append(text.data() + from, i - from);
        out += with;
        from = i + 1;
    }
    out.append(text.data() + from, text.size() - from);
}

// Serves one document: the output and the counts only ever grow, so each message needs a new
// object. Call document() first; html(), blocked() and trackers() are meaningful after it has
// returned true.
class Sanitizer {
public:
    explicit Sanitizer(bool allowRemote) { css_.allowRemote = allowRemote; }

    // False when the document cannot be shown as HTML (a frameset has no body).
    bool document(const GumboNode* root) {
        out_.reserve(1 << 16);
        if (root->type != GUMBO_NODE_ELEMENT) {
            return false;
        }
        const GumboVector& children = root->v.element.children;
        for (unsigned i = 0; i < children.length; ++i) {
            const auto* child = static_cast<const GumboNode*>(children.data[i]);
            // A frameset stands in the place of the body. Looking for it before the walk means
            // that nothing has been written when the caller turns to plain text.
            if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_FRAMESET) {
                return false;
            }
        }
        walk(root);
        // A browser skips white space before the first element or text: so does the output.
        const size_t start = out_.find_first_not_of(" \t\n\r\f");
        // When nothing but white space was written, no start is found and the whole output is
        // erased.
        out_.erase(0, start == std::string::npos ? out_.size() : start);
        return true;
    }

    int blocked() const { return css_.blocked; }
    int trackers() const { return trackers_; }
    const std::string& html() const { return out_; }

private:
    struct Frame {
        // Points into the parsed tree, so the ParseBudget holding it must outlive the walk.
        const GumboVector* children;
        unsigned next;
        // Null when no start tag was written, as for dropped and unwrapped elements.
        const char* closing;  // the end tag owed when the children are done
        bool dropped;         // inside content that is left out: only counted
    };

    // Depth first, with a stack of its own: the tree may be arbitrarily deep.
    void walk(const GumboNode* root) {
        visit(root, false);
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            if (top.next < top.children->length) {
                const auto* node = static_cast<const GumboNode*>(top.children->data[top.next++]);
                visit(node, top.dropped);  // may push: `top` is not used after this
                continue;
            }
            // Reached once the last child is done. As the frames of all descendants have been
            // popped by then, end tags come out in the reverse order of their start tags.
            if (top.closing) {
                out_ += "</";
                out_ += top.closing;
                out_ += '>';
            }
            stack_.pop_back();
        }
    }

    void enter(const GumboVector& children, const char* closing, bool dropped) {
        // Only schedules the children: walk() visits them after the current visit has returned.
        // The start tag and its attributes must therefore be in the output before this is called.
        stack_.push_back(Frame{&children, 0, closing, dropped});
    }

    void visit(const GumboNode* node, bool dropped) {
        switch (node->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
                if (!dropped) {
                    appendEscaped(out_, node->v.text.text);
                }
                return;
            case GUMBO_NODE_DOCUMENT:
                enter(node->v.document.children, nullptr, dropped);
                return;
            case GUMBO_NODE_ELEMENT:
                element(node, dropped);
                return;
            case GUMBO_NODE_TEMPLATE:
                // Treated as dropped whatever the table says, and its content with it.
                element(node, true);
                return;
            case GUMBO_NODE_CDATA:
            case GUMBO_NODE_COMMENT:
                return;
        }
    }

    void element(const GumboNode* node, bool dropped) {
        const GumboElement& e = node->v.element;
        const bool html = e.tag_namespace == GUMBO_NAMESPACE_HTML;
        // Foreign elements and everything inside dropped content are dropped without a look at the
        // table. A p element within svg markup is HTML again and would be kept by its tag, but
        // `dropped` is handed down from its ancestor.
        const Kind kind = !html || dropped ? Kind::drop : kinds()[e.tag];
        switch (kind) {
            case Kind::drop:
                // The children are still visited, with `dropped` set, so that remote references
                // deep inside are counted although no text or tag is written.
                countDropped(e);
                enter(e.children, nullptr, true);
                return;
            case Kind::unwrap:
                countDropped(e);
                enter(e.children, nullptr, false);
                return;
            case Kind::style:
                // The children are not entered: the text would be written a second time, escaped
                // and outside any style element.
                styleElement(e);
                return;
            case Kind::image:
                image(e);
                return;
            case Kind::body:
                body(e);
                return;
            case Kind::keep:
                break;
        }
        // The name comes from Gumbo's table of known tags, not from the message.
        const char* name = gumbo_normalized_tagname(e.tag);
        out_ += '<';
        out_ += name;
        attributes(e);
        out_ += '>';
        // No frame is pushed, hence no end tag: a void element has neither one nor any content.
        if (isVoid(e.tag)) {
            return;
        }
        // A source of "<pre>", two line feeds and "x" leaves one line feed and "x" in the tree.
        // Written back as it is, that line feed would be the one swallowed by the next parser, and
        // the blank line would be lost.
        if (e.tag == GUMBO_TAG_PRE && startsWithLineFeed(e)) {
            out_ += '\n';  // the parser drops one line feed right after <pre>
        }
        enter(e.children, name, false);
    }

    static bool isVoid(GumboTag tag) {
        return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_WBR ||
               tag == GUMBO_TAG_COL || tag == GUMBO_TAG_IMG;
    }

    static bool startsWithLineFeed(const GumboElement& e) {
        if (e.children.length == 0) {
            return false;
        }
        const auto* first = static_cast<const GumboNode*>(e.children.data[0]);
        return (first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
               first->v.text.text[0] == '\n';
    }

    // The value is escaped but the name is not, so `name` must be one of the fixed names the
    // callers compare with or pass as literals.
    void writeAttribute(std::string_view name, std::string_view value) {
        out_ += ' ';
        out_ += name;
        out_ += "=\"";
        appendEscaped(out_, value);
        out_ += '"';
    }

    // The allowed attributes of a kept element, in their order.
    void attributes(const GumboElement& e) {
        for (unsigned i = 0; i < e.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
            const std::string_view name = a->name;
            // Attributes of a foreign namespace are skipped before their name is looked at, since
            // the lists below mean plain HTML attributes.
            if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) {
                continue;
            }
            if (name == "style") {
                style(a->value);
            } else if (name == "href" && e.tag == GUMBO_TAG_A) {
                link(a->value);
            } else if (name == "background") {
                background(a->value);
            } else if (inSorted(kPlainAttributes, name)) {
                writeAttribute(name, a->value);
            } else {
                // Whatever no branch has claimed ends here, event handlers among them. It is not
                // written, only examined for a remote reference.
                countDropped(*a, e.tag);
            }
        }
    }

    void style(const char* css) {
        std::string filtered;
        html::filterCssDeclarations(css, css_, filtered);
        // The filter counts remote references in `css_` itself. When no declaration is left, the
        // attribute is omitted altogether.
        if (!filtered.empty()) {
            writeAttribute("style", filtered);
        }
    }

    // Links stay for the link handler when they lead to a web page, a mail or a phone.
    void link(const char* href) {
        const CheckedUrl url = checkUrl(href);
        // For any other kind the element stays without an href, so its text remains readable. The
        // address written is the one checkUrl returned, not the raw attribute.
        if (url.kind == UrlKind::remote || url.kind == UrlKind::link) {
            writeAttribute("href", url.url);
        }
    }

    // The background image of old HTML: embedded ones stay, remote ones when allowed.
    void background(const char* value) {
        const CheckedUrl url = checkUrl(value);
        if (url.kind == UrlKind::embedded || (url.kind == UrlKind::remote && css_.allowRemote)) {
            writeAttribute("background", url.url);
        } else if (url.kind == UrlKind::remote) {
            ++css_.blocked;
        }
    }

    bool isRemote(const char* value) const { return checkUrl(value).kind == UrlKind::remote; }

    bool srcsetHasRemote(const char* srcset) const {
        bool remote = false;
        html::forEachSrcsetUrl(std::string_view(srcset), [&](std::string_view url) {
            // Once a remote address is found, the remaining ones are no longer checked.
            remote = remote || checkUrl(url).kind == UrlKind::remote;
        });
        return remote;
    }

    // One attribute left out: counted when it would have loaded something remote.
    void countDropped(const GumboAttribute& a, GumboTag tag) {
        // The count tells what the policy held back. With remote content allowed, an attribute or
        // element dropped for other reasons adds nothing to it.
        if (css_.allowRemote) {
            return;
        }
        const std::string_view name = a.name;
        if (name == "style") {
            html::countCssRemoteReferences(a.value, css_);
        } else if (name == "srcset" || name == "imagesrcset") {
            // Adds 1 however many candidates are remote, since they are alternatives for the same
            // image.
            css_.blocked += srcsetHasRemote(a.value) ? 1 : 0;
        } else if ((name == "href" || name == "xlink:href") && tag == GUMBO_TAG_A) {
            // This test has to come before the list below, which contains href too: on other
            // elements, such as link, an href does count.
            return;  // a link loads nothing
        } else if (inSorted(kLoadingAttributes, name) ||
                   (a.attr_namespace == GUMBO_ATTR_NAMESPACE_XLINK && name.ends_with("href"))) {
            css_.blocked += isRemote(a.value) ? 1 : 0;
        }
    }

    void countDropped(const GumboElement& e) {
        if (css_.allowRemote) {
            return;
        }
        for (unsigned i = 0; i < e.attributes.length; ++i) {
            countDropped(*static_cast<const GumboAttribute*>(e.attributes.data[i]), e.tag);
        }
        // The text of a style element is not an attribute and the walk passes over text in dropped
        // content, so its references are counted here.
        if (e.tag == GUMBO_TAG_STYLE) {
            html::countCssRemoteReferences(styleText(e), css_);
        }
    }

    static std::string styleText(const GumboElement& e) {
        std::string text;
        // The text nodes are joined before the CSS is read, as a rule spread over two of them
        // could not be recognised from either alone.
        for (unsigned i = 0; i < e.children.length; ++i) {
            const auto* child = static_cast<const GumboNode*>(e.children.data[i]);
            if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE) {
                text += child->v.text.text;
            }
        }
        return text;
    }

    void styleElement(const GumboElement& e) {
        std::string filtered;
        html::filterCssStyleSheet(styleText(e), css_, filtered);
        if (!filtered.empty()) {
            // Written without escaping, because character references are not decoded inside a
            // style element and "&gt;" would break a selector such as "a > b". This relies on the
            // filter never putting out "<", which could otherwise begin an end tag.
            out_ += "<style>";
            out_ += filtered;
            out_ += "</style>";
        }
    }

    // The body's presentation (background, text colour, its style) stays as the style of
    // a div of its own; the body's attributes would mean nothing on a div.
    void body(const GumboElement& e) {
        std::string css;
        auto add = [&](std::string_view property, std::string_view value) {
            // The value is pasted as it stands. One that contains ";" merely adds further
            // declarations, and the filter below judges those like the rest.
            css += property;
            css += ':';
            css += value;
            css += ';';
        };
        if (const GumboAttribute* color = attribute(e, "bgcolor")) {
            add("background-color", color->value);
        }
        if (const GumboAttribute* color = attribute(e, "text")) {
            add("color", color->value);
        }
        if (const GumboAttribute* image = attribute(e, "background")) {
            // As a CSS string: the filter reads and judges the address like any other.
            std::string url = "url(\"";
            for (const char c : std::string_view(image->value)) {
                // A quote or backslash gets a backslash before it. The line-ending characters,
                // which a CSS string may not contain, become hexadecimal escapes: a line feed is
                // written as "\a ", and its trailing space keeps a following letter such as "b"
                // from being read as part of the number.
                if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\f') {
                    url += "\\";
                    url += c == '\n' ? 'a' : c == '\r' ? 'd' : c == '\f' ? 'c' : c;
                    url += c == '\n' || c == '\r' || c == '\f' ? " " : "";
                } else {
                    url += c;
                }
            }
            url += "\")";
            add("background-image", url);
        }
        if (const GumboAttribute* style = attribute(e, "style")) {
            // Added after the attributes, so that a declaration for the same property in the style
            // comes later and takes precedence, as it does over the attributes in a browser.
            css += style->value;
        }
        std::string filtered;
        html::filterCssDeclarations(css, css_, filtered);
        for (unsigned i = 0; i < e.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
            const std::string_view name = a->name;
            // The four attributes read above have been through the filter, which did its own
            // counting. Passing style or background on here would count their references twice.
            if (name != "bgcolor" && name != "text" && name != "background" && name != "style") {
                countDropped(*a, e.tag);
            }
        }
        if (filtered.empty()) {
            enter(e.children, nullptr, false);
            return;
        }
        out_ += "<div";
        writeAttribute("style", filtered);
        out_ += '>';
        enter(e.children, "div", false);
    }

    bool isTinyImage(const GumboElement& e) const {
        const GumboAttribute* width = attribute(e, "width");
        const GumboAttribute* height = attribute(e, "height");
        // Both sides must be tiny: an image of width 1 and height 300 is a rule or spacer, not a
        // pixel. The style test below is satisfied by one side.
        if (width && height && tinyDimension(width->value) && tinyDimension(height->value)) {
            return true;
        }
        const GumboAttribute* css = attribute(e, "style");
        return css && tinyStyleRe().match(QString::fromUtf8(css->value)).hasMatch();
    }

    // Works in a fixed order: choose the address, drop a remote pixel, replace other remote images
    // when they are not allowed, and write what remains. Each early return leaves the output
    // without an img element.
    void image(const GumboElement& e) {
        const GumboAttribute* srcAttr = attribute(e, "src");
        const GumboAttribute* srcset = attribute(e, "srcset");
        std::string_view src = srcAttr ? std::string_view(srcAttr->value) : std::string_view();
        // An empty src is treated like a missing one.
        const bool fromSrcset = src.empty() && srcset;
        if (fromSrcset) {
            // An image given by srcset alone is judged (and shown) by its first address.
            html::forEachSrcsetUrl(std::string_view(srcset->value), [&](std::string_view url) {
                // The callback runs for further addresses as well, so only the first non-empty one
                // is taken.
                if (src.empty()) {
                    src = url;
                }
            });
        }
        const CheckedUrl url = checkUrl(src);
        const bool remote = url.kind == UrlKind::remote;
        // Stands before the test of `allowRemote`, so a tracking pixel goes even when remote
        // images are allowed. A tiny embedded image passes, as it loads nothing from elsewhere.
        if (remote && isTinyImage(e)) {
            ++trackers_;
            ++css_.blocked;
            return;
        }
        if (remote && !css_.allowRemote) {
            ++css_.blocked;
            if (trackerHosts()
                    .match(QString::fromUtf8(url.url.data(), qsizetype(url.url.size())))
                    .hasMatch()) {
                ++trackers_;
            }
            const GumboAttribute* alt = attribute(e, "alt");
            // Without alternative text, or with an empty one, the image leaves no trace in the
            // output.
            if (alt && *alt->value) {
                out_ += "<span>[";
                appendEscaped(out_, alt->value);
                out_ += "]</span>";
            }
            return;
        }
        out_ += "<img";
        // An image without a usable address is still written, without a src, so that its
        // alternative text and dimensions survive.
        if (!src.empty() && url.kind != UrlKind::other && url.kind != UrlKind::link) {
            writeAttribute("src", url.url);
        }
        for (unsigned i = 0; i < e.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
            const std::string_view name = a->name;
            // The address has been dealt with above. A srcset standing beside a src is not
            // skipped: it reaches countDropped, so an embedded src with a remote srcset adds 1 to
            // the blocked count.
            if (name == "src" || (name == "srcset" && fromSrcset)) {
                continue;
            }
            if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) {
                continue;
            }
            if (name == "alt" || inSorted(kPlainAttributes, name)) {
                writeAttribute(name, a->value);
            } else if (name == "style") {
                style(a->value);
            } else {
                countDropped(*a, e.tag);
            }
        }
        out_ += '>';
    }

    // Holds the permission and the count of blocked references, shared by the CSS filter and the
    // element code so that both add to one total.
    CssPolicy css_;
    // Raised only together with the blocked count, so it never exceeds it.
    int trackers_ = 0;
    std::string out_;
    std::vector<Frame> stack_;
};

// What is shown when the HTML cannot be: its text, escaped.
SafeHtml plainTextOf(const QString& html) {
    SafeHtml result;
    // Works from the source text instead of the tree, so it also serves when the parse was given
    // up. The counts stay 0.
    result.html = textToHtml(htmlToText(html));
    result.plainText = true;
    return result;
}

}  // namespace

bool _isTinyImg(const QString& tag) {
    // Reads the source text of a tag, where isTinyImage reads parsed attributes. The rule is the
    // same: both attributes tiny, or a tiny or hidden style.
    return (tinyWidthRe().match(tag).hasMatch() && tinyHeightRe().match(tag).hasMatch()) ||
           tinyStyleRe().match(tag).hasMatch();
}

SafeHtml sanitizeHtml(const QString& html, bool allowRemote) {
    const QByteArray utf8 = html.toUtf8();
    // Lives until this function returns, because the tree that the sanitizer walks lies in its
    // blocks. Its destructor takes the place of Gumbo's own clean-up call.
    ParseBudget budget(size_t(utf8.size()));
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = budgetAllocate;
    options.deallocator = budgetFree;
    options.userdata = &budget;
    // Parse errors are not recorded: nothing here reads them, and they would use up the budget.
    options.max_errors = 0;
    const GumboOutput* parsed =
        parseWithin(budget, &options, utf8.constData(), size_t(utf8.size()));
    if (!parsed || !parsed->root) {
        return plainTextOf(html);
    }
    Sanitizer sanitizer(allowRemote);
    if (!sanitizer.document(parsed->root)) {
        return plainTextOf(html);
    }
    SafeHtml result;
    // The output is UTF-8, like the input given to Gumbo, and is converted back here. The copy no
    // longer depends on the tree.
    result.html = QString::fromUtf8(sanitizer.html().data(), qsizetype(sanitizer.html().size()));
    result.blocked = sanitizer.blocked();
    result.trackers = sanitizer.trackers();
    return result;
}

}  // namespace quorvel
