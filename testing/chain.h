// The block-small chain: end-to-end steps that continue from one another's
// projects (see "The block-small chain" in README.md). Each step leaves its
// project in a folder of the build tree named after its CTest fixture; a
// later step copies that folder and continues from the copy, so no step
// orients the block again and none changes what another step reads.
#pragma once

#include <filesystem>
#include <string>

#include "test_support.h"

namespace varelto::test::chain {

// The steps' fixture and folder names (set in cmake/VareltoTargets.cmake).
extern const char *const kOriented;  // the batch and the adjustment done
extern const char *const kDense;     // the dense job done at level 2
extern const char *const kTin;       // the TIN job done after it
extern const char *const kTex;       // the texture job done on the TIN project
extern const char *const kFeatures;  // block-small's photos with their features only
extern const char *const kOrtho;     // the DSM and the orthophoto made after the dense job

// The step's folder in the build tree.
std::filesystem::path folder(const char *step);

// Whether the step completed (its folder holds the mark that mark_done left).
bool done(const char *step);
// Marks the step's folder complete, after its project was checked. A step
// that failed leaves no mark, and the steps after it do not run on it.
void mark_done(const char *step);

// The project file that the step left ("<name>.qva" in its folder), empty
// when the step is not done.
std::string project(const char *step, const char *name);

// Copies the folder of `from` (links copied as links) into `to`, emptied
// first; true on success.
bool copy_step(const char *from, const std::filesystem::path &to);

}  // namespace varelto::test::chain

// Ends the current test unless the chain step ran to its end: skipped, or
// failed under CI=true (where the fixture ordering guarantees it ran).
#define VARELTO_REQUIRE_CHAIN_STEP(step)                                                     \
    VARELTO_REQUIRE(::varelto::test::chain::done(step),                                      \
                    "the chain step '" << (step) << "' has not completed (run its fixture test first)")
