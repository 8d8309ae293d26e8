// Internal operations of the cluster master (the flat interface is in vexa.h).
#pragma once

#include "vexa/runtime.h"

namespace varelto::cluster {

// Handles one announcement ("VARELTO?name=..&type=..&status=..") that came
// from `host` (numeric address text): 1 handled, 0 ignored.
int32_t svr_add_worker(svr_t *svr, const char *text, const char *host);
// Sets the node's state and state_time under its lock.
void svr_set_state(svr_worker_t *node, int32_t state);
// Clean-up of a task whose message could not be sent to the node.
void svr_clean_task(svr_t *svr, svr_worker_t *node);

}  // namespace varelto::cluster
