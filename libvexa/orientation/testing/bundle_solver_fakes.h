// A scripted table of solver entries for the tests of the guarded
// adjustments: every entry call takes the next step of the script (return
// value, failure kind, rms, an effect on the arrays, or the engine's own
// entry) and is recorded.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "orientation/bundle/bundle_solvers.h"

namespace varelto::orientation::test {

// The arguments of one entry call; pointers valid during the call only.
struct SolverCall {
    const char *entry = "";  // "adjust", "adjust_calib", "adjust_fix_point", "adjust_fixed"
    int32_t ncam = 0, nphoto = 0, nobs = 0, npoint = 0, npos = 0;
    // Null in the other three entries, whose cameras are const, so an effect that changes cameras
    // fits adjust_calib steps only.
    sba_cam_t *cams = nullptr;  // writable in adjust_calib only
    sba_ext_t *exts = nullptr;
    xpt_t *const *obs = nullptr;
    wpt_t *const *pts = nullptr;
    const int32_t *cam_index = nullptr, *photo_index = nullptr, *point_index = nullptr;
    const sba_ext_t *pos = nullptr;
    // Set by adjust_fixed only, the one entry that takes fixed flags; that entry has no positions,
    // so pos is null and npos is 0 there.
    const uint8_t *fixed = nullptr;
    const sba_cfg_t *cfg = nullptr;
    int progress = 0;
};

// One scripted reaction. Left at its defaults, a step reports success with an rms of 0.5 and
// touches none of the arrays.
struct SolverStep {
    int result = 1;   // returned by the entry
    // Counts only when result is 0; after a nonzero result the reported kind is 0 whatever stands
    // here.
    int failure = 0;  // failure kind reported afterwards: 0, 1 out of memory, 2 other
    double rms = 0.5;
    // May write through the pointers of the call, for example to move photos or points as a solver
    // would.
    std::function<void(const SolverCall &)> effect;  // applied before returning
    // When set, result, failure, rms and effect of this step are ignored and the engine supplies
    // the outcome.
    bool engine = false;  // run the engine's own entry instead
};

// What the tests read back of a call.
struct SolverRecord {
    // Held as copies, with no pointers into the arrays of the call, so a record can be read after
    // the call has returned.
    std::string entry;
    int32_t ncam = 0, nphoto = 0, nobs = 0, npoint = 0, npos = 0;
    // Stays zeroed when the call passed no configuration.
    sba_cfg_t cfg{};
    int progress = 0;
};

// Installs itself while it lives; one at a time.
class ScriptedSolvers {
public:
    std::deque<SolverStep> steps;  // taken one per call, in order
    SolverStep otherwise;          // once the steps are used up
    std::vector<SolverRecord> calls;

    ScriptedSolvers()
    {
        // Set before the table is installed, because each solver entry dereferences this pointer
        // as soon as it is called.
        active() = this;
        set_bundle_solvers(&table());
    }
    ~ScriptedSolvers()
    {
        // The reverse of the constructor: the table goes first, so that no call arrives through it
        // once the pointer is null.
        set_bundle_solvers(nullptr);
        active() = nullptr;
    }
    // The static pointer holds the address of this very object, and the destructor of a copy would
    // uninstall the script while the original still lives.
    ScriptedSolvers(const ScriptedSolvers &) = delete;
    ScriptedSolvers &operator=(const ScriptedSolvers &) = delete;

    // Entry names of the calls so far.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto &c : calls)
            names.push_back(c.entry);
        return names;
    }

private:
    // The entries in the table are lambdas without captures and have no object of their own; they
    // reach the living script through this pointer.
    static ScriptedSolvers *&active()
    {
        static ScriptedSolvers *current = nullptr;
        return current;
    }
    // Kept per thread, so the kind must be asked for on the thread that made the call. It holds
    // until the next entry call on that thread.
    static int &failure()
    {
        thread_local int kind = 0;
        return kind;
    }

    // Common path of the four solver entries: picks the step, records the call, then either hands
    // over to the engine or plays the step. The engine argument is a callable that repeats the
    // call with its full argument list, including those SolverCall does not carry, such as control
    // points and scales.
    template <typename Engine>
    static int run(SolverCall call, double *rms_out, Engine engine)
    {
        ScriptedSolvers &self = *active();
        // Copied, not moved, since the fallback step has to serve any number of calls. With two
        // scripted steps, the third call and those after it get this one.
        SolverStep step = self.otherwise;
        if (!self.steps.empty()) {
            step = std::move(self.steps.front());
            self.steps.pop_front();
        }
        SolverRecord record;
        record.entry = call.entry;
        record.ncam = call.ncam, record.nphoto = call.nphoto, record.nobs = call.nobs;
        record.npoint = call.npoint, record.npos = call.npos;
        if (call.cfg)
            record.cfg = *call.cfg;
        record.progress = call.progress;
        // Recorded before the step acts, so cfg shows what the caller passed, and an effect that
        // looks at calls already finds its own call there.
        self.calls.push_back(record);
        if (step.engine) {
            // The engine writes rms_out itself through the arguments captured by the callable.
            const int result = engine();
            // Fetched right after the engine call, so that last_failure_kind of this table answers
            // for engine steps as it does for scripted ones.
            failure() = engine_bundle_solvers().last_failure_kind();
            return result;
        }
        if (step.effect)
            step.effect(call);
        // Callers may pass null when they do not want the rms. It is written even when the step
        // reports a failure.
        if (rms_out)
            *rms_out = step.rms;
        // A step with result 0 and failure 2 reports kind 2; one with result 1 and failure 2
        // reports 0, which also clears the kind left by an earlier call.
        failure() = step.result ? 0 : step.failure;
        return step.result;
    }

    static const BundleSolvers &table()
    {
        // Designated initializers must follow the order in which BundleSolvers declares its
        // members, so a new entry has to be placed accordingly.
        static const BundleSolvers fakes = {
            .adjust =
                [](int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams, int32_t nphoto,
                   const int32_t *photo_index, sba_ext_t *exts, int32_t nobs, xpt_t *const *obs, int32_t npoint,
                   const int32_t *point_index, wpt_t *const *pts, int32_t nctrl, const ctrl_t *ctrls, int32_t npos,
                   const sba_ext_t *pos, int32_t nscale, const scale_t *scales, const char *report,
                   double *rms_out, const sba_cfg_t *cfg, vexa_t *ctx, int progress) {
                    // Filled by position, so the order must match the fields of SolverCall. The
                    // first nullptr stands for cams, the second for fixed.
                    SolverCall c{"adjust", ncam, nphoto, nobs, npoint, npos, nullptr, exts, obs, pts,
                                 cam_index, photo_index, point_index, pos, nullptr, cfg, progress};
                    // Capturing by reference is enough, because run calls the engine before it
                    // returns, while the arguments still exist.
                    return run(c, rms_out, [&] {
                        return engine_bundle_solvers().adjust(ncam, cam_index, cams, nphoto, photo_index, exts, nobs,
                                                              obs, npoint, point_index, pts, nctrl, ctrls, npos, pos,
                                                              nscale, scales, report, rms_out, cfg, ctx, progress);
                    });
                },
            .adjust_calib =
                [](int32_t ncam, const int32_t *cam_index, sba_cam_t *cams, int32_t nphoto,
                   const int32_t *photo_index, sba_ext_t *exts, int32_t nobs, xpt_t *const *obs, int32_t npoint,
                   const int32_t *point_index, wpt_t *const *pts, int32_t nctrl, const ctrl_t *ctrls, int32_t npos,
                   const sba_ext_t *pos, int32_t nscale, const scale_t *scales, const char *report,
                   double *rms_out, const sba_cfg_t *cfg, vexa_t *ctx, int progress) {
                    // The one entry that passes cams on, as its cameras are writable.
                    SolverCall c{"adjust_calib", ncam, nphoto, nobs, npoint, npos, cams, exts, obs, pts,
                                 cam_index, photo_index, point_index, pos, nullptr, cfg, progress};
                    return run(c, rms_out, [&] {
                        return engine_bundle_solvers().adjust_calib(ncam, cam_index, cams, nphoto, photo_index, exts,
                                                                    nobs, obs, npoint, point_index, pts, nctrl, ctrls,
                                                                    npos, pos, nscale, scales, report, rms_out, cfg,
                                                                    ctx, progress);
                    });
                },
            .adjust_fix_point =
                [](int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams, int32_t nphoto,
                   const int32_t *photo_index, sba_ext_t *exts, int32_t nobs, xpt_t *const *obs, int32_t npoint,
                   const int32_t *point_index, wpt_t *const *pts, int32_t nctrl, const ctrl_t *ctrls, int32_t npos,
                   const sba_ext_t *pos, int32_t nscale, const scale_t *scales, const char *report,
                   double *rms_out, const sba_cfg_t *cfg, vexa_t *ctx, int progress) {
                    SolverCall c{"adjust_fix_point", ncam, nphoto, nobs, npoint, npos, nullptr, exts, obs, pts,
                                 cam_index, photo_index, point_index, pos, nullptr, cfg, progress};
                    return run(c, rms_out, [&] {
                        return engine_bundle_solvers().adjust_fix_point(ncam, cam_index, cams, nphoto, photo_index,
                                                                        exts, nobs, obs, npoint, point_index, pts,
                                                                        nctrl, ctrls, npos, pos, nscale, scales,
                                                                        report, rms_out, cfg, ctx, progress);
                    });
                },
            .adjust_fixed =
                [](int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams, int32_t nphoto,
                   const int32_t *photo_index, sba_ext_t *exts, const uint8_t *fixed, int32_t nobs,
                   xpt_t *const *obs, int32_t npoint, const int32_t *point_index, wpt_t *const *pts,
                   const char *report, double *rms_out, const sba_cfg_t *cfg, vexa_t *ctx, int progress) {
                    // The 0 and the nullptr before fixed fill npos and pos, which this entry does
                    // not take.
                    SolverCall c{"adjust_fixed", ncam, nphoto, nobs, npoint, 0, nullptr, exts, obs, pts,
                                 cam_index, photo_index, point_index, nullptr, fixed, cfg, progress};
                    return run(c, rms_out, [&] {
                        return engine_bundle_solvers().adjust_fixed(ncam, cam_index, cams, nphoto, photo_index, exts,
                                                                    fixed, nobs, obs, npoint, point_index, pts,
                                                                    report, rms_out, cfg, ctx, progress);
                    });
                },
            .last_failure_kind = [] { return failure(); },
        };
        return fakes;
    }
};

}  // namespace varelto::orientation::test
