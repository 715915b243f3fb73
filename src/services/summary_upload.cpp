#include "services/summary_upload.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/serial_runs.h"
#include "services/batch_summary.h"
#include "services/history_store.h"
#include "services/machine_identity.h"
#include "services/user_info.h"

namespace qv {

namespace {

constexpr const char* kSummaryPath = "/api/analytics/batch-summary";

// An entry whose summary is still to be sent.
bool waiting_to_send(const json& entry) {
  const json* synced = find_member(entry, "synced");
  return entry.is_object() && synced && synced->is_boolean() && !synced->get<bool>();
}

// The rating fields and owner of an entry: a pass marks an entry only while they are as it sent them.
bool same_state(const json& entry, const json& sent) {
  for (const char* key : {"rating", "feedbackTag", "feedbackText", "ratedAt", "userId"}) {
    const json* a = find_member(entry, key);
    const json* b = find_member(sent, key);
    if ((a == nullptr) != (b == nullptr) || (a && *a != *b)) return false;
  }
  return true;
}

// Marks an entry whose summary was accepted, as the entry is now.
bool apply_mark(json& entry, const std::vector<json>& accepted, const std::optional<std::string>& user_id) {
  if (!waiting_to_send(entry)) return false;
  const json* id = find_member(entry, "batchId");
  if (!id || !id->is_string()) return false;
  for (const json& sent : accepted) {
    if (*find_member(sent, "batchId") != *id || !same_state(entry, sent)) continue;
    entry["synced"] = true;
    // Never another user's batch: only one recorded without a user becomes the signed-in user's.
    const json* owner = find_member(entry, "userId");
    if (user_id && (!owner || (owner->is_string() && !user_id_of(owner)))) entry["userId"] = *user_id;
    return true;
  }
  return false;
}

// Marks the entries whose summary was accepted, in the history as it is now; only they are read.
void apply_marks(const std::vector<json>& accepted, const std::optional<std::string>& user_id) {
  std::set<std::string> ids;
  for (const json& sent : accepted) ids.insert(find_member(sent, "batchId")->get<std::string>());
  // Logged by the store; the batches stay waiting and a later pass sends them again.
  (void)edit_history_records(
      [&](std::string_view text) {
        return may_hold_text(text, "batchId", [&](std::string_view id) { return ids.count(std::string(id)) > 0; });
      },
      [&](json& entry) { return apply_mark(entry, accepted, user_id); });
}

json analytics_pass(const AccountService& service) {
  if (service.base_url.empty()) return json{{"synced", 0}};  // nowhere to send: as if unreachable
  // One pass at a time across processes too, so no two send the same waiting batch.
  fs::path lock_path = history_file_path();
  lock_path += ".upload";
  FileLock upload_lock(lock_path);

  std::vector<json> waiting;  // only these are parsed: a long history is mostly sent
  for (json& entry :
       load_history_records([](std::string_view text) { return may_hold_literal(text, "synced", "false"); }))
    if (waiting_to_send(entry)) waiting.push_back(std::move(entry));
  if (waiting.empty()) return json{{"synced", 0}};

  const SignedInUser user = signed_in_user(read_user_info());
  const MachineInfo machine = get_machine_identity();
  SummaryContext context{machine.machine_id, machine.machine_name, user.user_id, 0, build_os_info()};
  std::optional<std::string> bearer;
  if (!user.access_token.empty()) bearer = user.access_token;

  AccountClient client = build_account_client(service);
  std::vector<json> accepted;
  std::size_t refused = 0;
  std::string last_error;
  for (const json& batch : waiting) {
    if (read_string(batch, {"batchId"}).value_or("").empty()) continue;
    context.now_ms = epoch_ms_or_zero();
    auto reply = client.send("POST", kSummaryPath, batch_summary(batch, context), bearer);
    if (reply && reply->success()) {
      accepted.push_back(batch);
      continue;
    }
    ++refused;
    last_error = reply ? "status " + std::to_string(reply->status) : reply.error();
  }
  if (refused > 0) log_line("Batch summaries not accepted: " + std::to_string(refused) + " (last: " + last_error + ")");
  if (!accepted.empty()) apply_marks(accepted, user.user_id);
  return json{{"synced", accepted.size()}};
}

SerialRuns<json>& runs_for(const AccountService& service) {
  // Never destroyed: a pass may still run on the runtime while the process exits.
  static auto* mu = new std::mutex;
  static auto* runs = new std::map<std::string, std::unique_ptr<SerialRuns<json>>>;
  std::lock_guard<std::mutex> lock(*mu);
  auto& slot = (*runs)[service.base_url];
  if (!slot) {
    slot = std::make_unique<SerialRuns<json>>(
        [service] { return analytics_pass(service); },
        [](std::function<void()> fn) { Runtime::global().spawn_blocking(std::move(fn)); }, json{{"synced", 0}},
        // A call that joined a running pass answers what that pass sent, and what the one after sent.
        [](const json& joined, const json& after) {
          return json{{"synced", joined.value("synced", 0) + after.value("synced", 0)}};
        });
  }
  return *slot;
}

}  // namespace

SignedInUser signed_in_user(const std::optional<json>& info) {
  SignedInUser out;
  if (!info) return out;
  out.access_token = read_string(*info, {"accessToken"}).value_or("");
  const json* id = nullptr;
  if (const json* u = find_member(*info, "user")) id = find_member(*u, "id");
  if (!id) id = find_member(*info, "id");
  if (auto text = user_id_of(id)) out.user_id = *text;
  return out;
}

json sync_compression_analytics(const AccountService& service) { return runs_for(service).run_and_wait(); }

Result<json> sync_compression_analytics() { return sync_compression_analytics(configured_account_service()); }

void spawn_analytics_sync(const AccountService& service) { runs_for(service).request(); }

}  // namespace qv
