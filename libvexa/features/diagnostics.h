// The switch of the SIFT diagnostics ("SIFT_" lines of pair matching on the
// standard error stream and the GPU device listing on the standard output).
#pragma once

namespace varelto {

// True when the environment variable VARELTO_SIFT_DIAGNOSTICS is exactly "1".
// Feature extraction itself never reports through it.
bool sift_diagnostics_enabled();

}  // namespace varelto
