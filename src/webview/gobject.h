// Owning handles of GLib references; each releases its reference in its destructor.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace qv {

template <typename T>
class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller owns (a "transfer full" return value).
    static GRef adopt(T* p) {
        GRef r;
        r.p_ = p;
        return r;
    }
    // Takes a reference of its own to an object it was only lent (a "transfer none" value).
    static GRef ref(T* p) { return adopt(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
    GRef(const GRef& o) : p_(o.p_) {
        if (p_) g_object_ref(p_);
    }
    GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GRef& operator=(GRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~GRef() {
        if (p_) g_object_unref(p_);
    }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Releases a GLib value that is not a GObject (a GVariant, GBytes, a g_malloc'd string).
template <auto Release>
struct GRelease {
    template <typename T>
    void operator()(T* p) const {
        Release(p);
    }
};

using GVariantRef = std::unique_ptr<GVariant, GRelease<g_variant_unref>>;
using GBytesRef = std::unique_ptr<GBytes, GRelease<g_bytes_unref>>;
using GCharsRef = std::unique_ptr<char, GRelease<g_free>>;

// A GVariant fresh from a constructor (g_variant_new_*, g_variant_dict_end) is floating: a
// function that is handed one only borrows it and never sinks it, so it would stay for ever.
// Sinking it here makes the handle its one owner.
inline GVariantRef sink(GVariant* v) { return GVariantRef(g_variant_ref_sink(v)); }

}  // namespace qv
