#pragma once

// The one place that includes GMime. Qt's `signals` keyword (when enabled) clashes
// with a GMime struct member, so it is hidden around the include.

#pragma push_macro("signals")
#undef signals
#include <gmime/gmime.h>
#pragma pop_macro("signals")

#include <QByteArray>
#include <memory>
#include <utility>

namespace quorvel::mime {

// Calls g_mime_init() once per process; every user of GMime calls it first.
void ensureInit();

// Owning reference to a GObject (GMime objects are GObjects).
template <class T>
class GPtr {
public:
    GPtr() = default;
    explicit GPtr(T* p) : p_(p) {}  // adopts one reference
    GPtr(const GPtr& o) : p_(o.p_) {
        if (p_) {
            g_object_ref(p_);
        }
    }
    GPtr(GPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GPtr& operator=(GPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~GPtr() {
        if (p_) {
            g_object_unref(p_);
        }
    }
    // Takes a new reference to an object owned elsewhere.
    static GPtr ref(T* p) {
        if (p) {
            g_object_ref(p);
        }
        return GPtr(p);
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* release() { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};

// Owning GMime parser options.
struct ParserOptionsFree {
    void operator()(GMimeParserOptions* options) const { g_mime_parser_options_free(options); }
};
using ParserOptions = std::unique_ptr<GMimeParserOptions, ParserOptionsFree>;

// Parser options of our own: raw 8-bit header text is tried as UTF-8, then as
// windows-1251. Calls ensureInit().
ParserOptions newParserOptions();

// What was written into a GMime memory stream.
QByteArray memoryStreamBytes(GMimeStream* stream);

// `object` written out to its MIME form with `options` (GMime's defaults when null).
QByteArray writeToBytes(GMimeObject* object, GMimeFormatOptions* options = nullptr);

}  // namespace quorvel::mime
