#pragma once
// The page's batch command: its filesArray read into entries, the batch run, and
// the outcome turned into the BatchCompressionResult the page reads.
#include <string>

#include "commands/command.h"
#include "commands/compression/batch_outcome.h"
#include "commands/compression/batch_run.h"
#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace qv {

// The BatchCompressionResult of an outcome, members in their declared order.
ordered_json batch_answer(const BatchOutcome& outcome);

// The batch of a filesArray and its answer; an error only when the worker pool cannot be built.
Result<ordered_json> compress_images(AppHandle* app, const json& files_array, const std::string& output_folder,
                                     const json& compression_options, const BatchHooks& hooks = default_batch_hooks());

namespace cmd {
CommandOutcome compress_images(const CommandRequest& req);
CommandOutcome cancel_compression(const CommandRequest& req);
}  // namespace cmd

}  // namespace qv
