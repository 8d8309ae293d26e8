// The engine's entry of the dense job: the dense matching of the project
// (varelto::mvs::gen_dense) behind the C boundary, which no exception
// crosses. Exhausted memory and any other failure end the stage with one
// line on stderr and 0, so the job stops before its next stage.

#include <cstdio>
#include <exception>
#include <new>

#include "dense/driver/dense_driver.h"
#include "vexa/densestore.h"

extern "C" int32_t vexa_gen_dense(vexa_t *ctx)
{
    if (!ctx) return 0;
    try {
        return varelto::mvs::gen_dense(ctx);
    } catch (const std::bad_alloc &) {
        std::fputs("Tessio-like dense: out of memory, aborting\n", stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
        std::fputs("Tessio-like dense: unknown failure, aborting\n", stderr);
    }
    std::fflush(stderr);
    return 0;
}
