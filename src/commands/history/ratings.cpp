/*
 * Sets a rating or an owner on stored history batches. A rating goes through the file record by
 * record and parses only those whose text may hold the batch id, while a claim loads the whole
 * list and writes it back. Both count their changes inside the callback and build the JSON answer
 * from that count and the write's status.
 */
#include "commands/history/ratings.h"

#include <string_view>

#include "command_arg_readers.h"
#include "services/history_store.h"
#include "services/summary_upload.h"

namespace qv {

namespace {

const char* const kNotSaved = "The history could not be saved: ";

bool is_unclaimed(const json& batch) { return !user_id_of(find_member(batch, "userId")); }

}  // namespace

json rate_batch_compression(const Rating& r) {
  int matched = 0;
  // Read once, so several records with the same id get the same ratedAt.
  const std::uint64_t rated_at = epoch_ms_or_zero();
  Status st = edit_history_records(
      [&](std::string_view text) {
        return may_hold_text(text, "batchId", [&](std::string_view id) { return id == r.batch_id; });
      },
      [&](json& batch) {
        // The text check also passes an id nested deeper in the record or one written with a
        // backslash escape, so the parsed value decides.
        const json* id = find_key(batch, {"batchId"});
        if (!id || !id->is_string() || id->get_ref<const std::string&>() != r.batch_id) return false;
        batch["rating"] = r.rating;
        if (r.feedback_tag) batch["feedbackTag"] = *r.feedback_tag;
        if (r.feedback_text) batch["feedbackText"] = *r.feedback_text;
        batch["ratedAt"] = rated_at;
        batch["synced"] = false;
        ++matched;
        return true;
      });
  json answer = json::object();
  answer["batchId"] = r.batch_id;
  answer["rating"] = r.rating;
  if (!st) {
    answer["error"] = kNotSaved + st.error();
    answer["success"] = false;
    return answer;
  }
  // With no match the file was left as it was, so there is nothing new to upload.
  if (matched == 0) answer["note"] = "recorded";
  else spawn_analytics_sync();
  answer["success"] = true;
  return answer;
}

json claim_anonymous_batches(const std::string& user_id) {
  // An empty id counts as no user, so batches given it would stay unclaimed.
  if (user_id.empty()) return json{{"claimed", 0}};
  int claimed = 0;
  Status st = modify_history([&](std::vector<json>& list) {
    for (json& batch : list) {
      if (!batch.is_object() || !is_unclaimed(batch)) continue;
      batch["userId"] = user_id;
      batch["synced"] = false;
      ++claimed;
    }
    // False when nothing was claimed, which skips the rewrite.
    return claimed > 0;
  });
  // The count covers changes in memory only, so a failed write answers 0.
  if (!st) return json{{"claimed", 0}, {"error", kNotSaved + st.error()}};
  return json{{"claimed", claimed}};
}

namespace cmd {

CommandOutcome rate_batch_compression(const CommandRequest& req) {
  auto a = cmd_args::RateBatchCompression::from(req);
  Rating r;
  r.batch_id = std::move(a.batch_id);
  r.rating = a.rating;
  r.feedback_tag = std::move(a.feedback_tag);
  r.feedback_text = std::move(a.feedback_text);
  return qv::rate_batch_compression(r);
}

CommandOutcome claim_anonymous_batches(const CommandRequest& req) {
  // Unqualified, the name would find this function, which hides the one in qv.
  return qv::claim_anonymous_batches(cmd_args::ClaimAnonymousBatches::from(req).user_id);
}

}  // namespace cmd
}  // namespace qv
