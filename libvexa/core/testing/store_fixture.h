// A context on the heap for the record-store tests, released with vexa_final.
#pragma once

#include "vexa/records.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace varelto::test {

// Owns the block it allocates: the constructor initialises it with vexa_init, and the destructor
// finalises it before freeing it. Copying is deleted because two owners would release the same
// pointer.
class Context {
public:
    Context() : ctx_(static_cast<vexa_t *>(std::malloc(sizeof(vexa_t)))) { vexa_init(ctx_); }
    ~Context()
    {
        vexa_final(ctx_);
        std::free(ctx_);
    }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    vexa_t *get() const { return ctx_; }
    vexa_t *operator->() const { return ctx_; }

    int add_photo(const char *path = "/img/a.jpg")
    {
        pht_t p{};
        // Copying one byte less than the array holds leaves the zero from p{} as terminator, so an
        // overlong path is cut.
        std::strncpy(p.path, path, sizeof p.path - 1);
        return vexa_insert_pht(ctx_, &p);
    }

    // A tie point of type 5 with one observation in each listed photo.
    int add_point(std::initializer_list<int> photos, int type = 5)
    {
        wpt_t w{};
        w.type = type;
        const int id = vexa_insert_wpt(ctx_, &w);
        wpt_t *pw = vexa_get_wpt(ctx_, id);
        for (int photo : photos) {
            xpt_t x{};
            x.iphoto = photo;
            // The id follows from the photo number (photo 3 gives 300), so listing a photo twice
            // repeats the same id.
            x.id = photo * 100;
            vexa_add_xpt2wpt(pw, &x);
        }
        return id;
    }

    void add_pair(int left, int right)
    {
        // The array may move here, so references to earlier pairs do not survive another call.
        ctx_->pair = static_cast<pair_t *>(safe_realloc(ctx_->pair, sizeof(pair_t) * (ctx_->npair + 1)));
        pair_t &p = ctx_->pair[ctx_->npair++];
        std::memset(&p, 0, sizeof p);
        p.left = left;
        p.right = right;
        ctx_->cap_pair = ctx_->npair;
    }

private:
    vexa_t *ctx_;
};

}  // namespace varelto::test
