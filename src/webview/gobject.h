// Owning handle of a GObject reference; unrefs in its destructor.
#pragma once

#include <glib-object.h>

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

}  // namespace qv
