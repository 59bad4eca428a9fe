// The pipeline runner (run_pds_through_pipeline).
#ifndef PIPEKIT_SRC_PIPELINE_H_
#define PIPEKIT_SRC_PIPELINE_H_

#include <cstdint>

#include "kox/pds.h"
#include "kox/status.h"
#include "pipekit/pipekit.h"

namespace kox::pipekit {

// The pipeline and the message are not NULL; out and out_count may be.
KoxStatus RunPipeline(const pds_pipeline& pipeline, PDS* message, PDS*** out,
                      uint64_t* out_count);

}  // namespace kox::pipekit

#endif  // PIPEKIT_SRC_PIPELINE_H_
