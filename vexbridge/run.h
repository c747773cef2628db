// One run of vexbridge, from its options to its exit status.
#pragma once

#include "vexbridge/options.h"

namespace vexbridge {

// 0 after a clean stop (SIGTERM, SIGINT, SIGHUP, the end of a replay), 1
// for what cannot be retried, with the reason on standard error.
int run(const options& o);

}  // namespace vexbridge
