#pragma once
// Ratings of batches and claiming anonymous batches for a signed-in user. Both
// change the history in place under one hold of its locks and mark the changed
// batches unsent, so the next summary upload sends them again.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/command.h"
#include "core/json.h"

namespace qv {

struct Rating {
  std::string batch_id;
  std::uint8_t rating = 0;
  std::optional<std::string> feedback_tag;   // none: an earlier tag stays
  std::optional<std::string> feedback_text;  // none: an earlier text stays
};

// Rates every batch of that id, then starts a summary upload.
// {batchId, rating, success true}; {batchId, note "recorded", rating, success true}
// when no batch has that id; {batchId, error, rating, success false} when the
// history could not be written.
json rate_batch_compression(const Rating& rating);

// Gives the batches without a user (absent, not a text, empty, "anonymous") to
// `user_id`. {claimed: n}; {claimed 0, error} when the history could not be written.
json claim_anonymous_batches(const std::string& user_id);

namespace cmd {
CommandOutcome rate_batch_compression(const CommandRequest&);
CommandOutcome claim_anonymous_batches(const CommandRequest&);
}  // namespace cmd

}  // namespace qv
