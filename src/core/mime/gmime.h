#pragma once

// The one place that includes GMime. Qt's `signals` keyword (when enabled) clashes
// with a GMime struct member, so it is hidden around the include.

#pragma push_macro("signals")
#undef signals
#include <gmime/gmime.h>
#pragma pop_macro("signals")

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

}  // namespace quorvel::mime
