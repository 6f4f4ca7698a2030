/* A small owning pointer for objects allocated by libre (released with
 * mem_deref). */
#ifndef ZORV_STACK_RE_OWNER_H
#define ZORV_STACK_RE_OWNER_H

#include <re.h>

namespace zorv {

template <typename T> class ReOwner {
  public:
    ReOwner() = default;
    explicit ReOwner(T *p) : p_(p) {}
    ~ReOwner() { reset(); }
    ReOwner(const ReOwner &) = delete;
    ReOwner &operator=(const ReOwner &) = delete;
    ReOwner(ReOwner &&o) noexcept : p_(o.release()) {}
    ReOwner &operator=(ReOwner &&o) noexcept {
        if (this != &o)
            reset(o.release());
        return *this;
    }

    T *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T *release() {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(T *p = nullptr) {
        T *old = p_;
        p_ = p;
        if (old)
            mem_deref(old);
    }
    /* For libre's allocators, which take a T**: releases the old object. */
    T **out() {
        reset();
        return &p_;
    }

  private:
    T *p_ = nullptr;
};

} // namespace zorv

#endif
