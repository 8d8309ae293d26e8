// The engine's progress steps by phase message, counted while an object of
// this class lives (one at a time: the engine's callbacks are global).
#pragma once

#include <map>
#include <string>

#include "vexa/records.h"

namespace varelto::mesh::test {

class ProgressSteps {
public:
    ProgressSteps()
    {
        state() = {};
        vexa_set_prog_cb(note, step, nullptr);
    }
    ~ProgressSteps() { vexa_set_prog_cb(nullptr, nullptr, nullptr); }
    ProgressSteps(const ProgressSteps &) = delete;
    ProgressSteps &operator=(const ProgressSteps &) = delete;

    // The steps of a phase so far, and of the phase under way.
    int of(const std::string &phase) const { return state().counts[phase]; }
    static int current() { return state().counts[state().phase]; }

private:
    struct State {
        std::map<std::string, int> counts;
        std::string phase;
    };
    static State &state()
    {
        static State s;
        return s;
    }
    static int32_t note(vexa_t *ctx, void *)
    {
        state().phase = ctx->prog.msg;
        return 0;
    }
    static int32_t step(vexa_t *, void *)
    {
        ++state().counts[state().phase];
        return 0;
    }
};

}  // namespace varelto::mesh::test
