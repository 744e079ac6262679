#include "lanvik/trigger_engine.h"

#include <algorithm>
#include <shared_mutex>
#include <thread>
#include <tuple>

namespace zor::lanvik {

std::optional<TriggerActionKind> parse_trigger_action(std::string_view text) {
  if (text == "submit") return TriggerActionKind::Submit;
  if (text == "start") return TriggerActionKind::Start;
  return std::nullopt;
}

const char* trigger_action_text(TriggerActionKind k) { return k == TriggerActionKind::Start ? "start" : "submit"; }

void TriggerEngine::arm(uint64_t task, Armed a) {
  std::lock_guard lk(table_mu_);
  by_task_[task].push_back(std::move(a));
}

void TriggerEngine::arm_after_task(uint64_t task, TriggerAction action) {
  arm(task, Armed{Condition::AfterTask, {}, {}, action});
}

void TriggerEngine::arm_after_terminal(uint64_t task, TriggerAction action) {
  arm(task, Armed{Condition::AfterTerminal, {}, {}, action});
}

void TriggerEngine::arm_if_result(uint64_t task, std::string key, std::string value, TriggerAction action) {
  arm(task, Armed{Condition::IfResult, std::move(key), std::move(value), action});
}

void TriggerEngine::arm_at_tick(uint64_t tick, TriggerAction action) {
  std::lock_guard lk(table_mu_);
  by_tick_[tick].push_back(action);
}

void TriggerEngine::record_result(uint64_t task, std::string key, std::string value) {
  std::lock_guard lk(results_mu_);
  results_[task].insert_or_assign(std::move(key), std::move(value));
}

size_t TriggerEngine::armed_count() const {
  std::lock_guard lk(table_mu_);
  size_t n = 0;
  for (const auto& [task, list] : by_task_) n += list.size();
  for (const auto& [tick, list] : by_tick_) n += list.size();
  return n;
}

std::pair<std::vector<TriggerAction>, std::vector<TriggerEngine::Armed>> TriggerEngine::judge(
    uint64_t task, std::optional<WorkflowStatus> status, const std::vector<Armed>& armed) const {
  auto result_is = [&](const std::string& key, const std::string& value) {
    auto r = results_.find(task);
    if (r == results_.end()) return false;
    auto v = r->second.find(key);
    return v != r->second.end() && v->second == value;
  };
  std::vector<TriggerAction> fired;
  std::vector<Armed> kept;
  for (const Armed& a : armed) {
    bool holds = false;
    switch (a.condition) {
      case Condition::AfterTask:
        holds = status == WorkflowStatus::Done;
        break;
      case Condition::AfterTerminal:
        holds = status && is_terminal(*status);
        break;
      case Condition::IfResult:
        holds = status == WorkflowStatus::Done && result_is(a.key, a.value);
        break;
    }
    if (holds) {
      fired.push_back(a.action);
    } else if (a.condition == Condition::AfterTerminal || !status || !is_terminal(*status)) {
      kept.push_back(a);
    }
  }
  return {std::move(fired), std::move(kept)};
}

namespace {

std::optional<WorkflowStatus> status_of(const WorkflowState& s, uint64_t task) {
  const auto t = s.tasks.find(task);
  if (t == s.tasks.end()) return std::nullopt;
  return t->second.status;
}

}  // namespace

std::vector<TriggerAction> TriggerEngine::on_task_change(uint64_t task, uint64_t /*tick*/) {
  const WorkflowCore& core = *wf_.core();
  std::shared_lock state_lk(core.state_lock());
  std::lock_guard results_lk(results_mu_);
  std::lock_guard table_lk(table_mu_);
  auto node = by_task_.find(task);
  if (node == by_task_.end()) return {};
  auto [fired, kept] = judge(task, status_of(core.state, task), node->second);
  if (kept.empty()) {
    by_task_.erase(node);
  } else {
    node->second = std::move(kept);
  }
  return std::move(fired);
}

Result<TriggerStep, LanvikError> TriggerEngine::step(uint64_t task, WorkflowStatus to, uint64_t /*tick*/) {
  WorkflowCore& core = *wf_.core();
  for (;;) {
    // The state must show every entry of the log before the step is judged.
    const uint64_t end = core.file()->next_seq();
    if (!core.fold_pending(UINT64_MAX)) {
      if (core.is_closed()) return Err(LanvikError::adapter_closed());
      if (!core.is_running()) return Err(LanvikError::fold_stopped_before(end - 1, as_optional(core.applied_seq())));
      // An entry that stops the fold: it meets it soon and ends.
      std::this_thread::yield();
      continue;
    }
    TriggerStep out;
    {
      std::shared_lock state_lk(core.state_lock());
      std::lock_guard results_lk(results_mu_);
      std::lock_guard table_lk(table_mu_);
      // Under the state lock nothing more is folded, and an append by
      // anyone else moves next_seq, which the expecting append refuses.
      if (core.file()->next_seq() != end) continue;
      std::optional<WorkflowStatus> after = status_of(core.state, task);
      if (after && !is_terminal(*after)) after = to;
      auto node = by_task_.find(task);
      std::vector<Armed> kept;
      if (node != by_task_.end()) std::tie(out.fired, kept) = judge(task, after, node->second);
      std::vector<WorkflowWrite> writes{{WorkflowWrite::Kind::Transition, task, to}};
      for (const TriggerAction& a : out.fired) {
        writes.push_back(a.kind == TriggerActionKind::Submit
                             ? WorkflowWrite{WorkflowWrite::Kind::Submit, a.id, WorkflowStatus::Submitted}
                             : WorkflowWrite{WorkflowWrite::Kind::Transition, a.id, WorkflowStatus::Running});
      }
      auto appended = wf_.write_batch(writes, end, false);
      if (!appended) {
        if (appended.error().kind == LanvikError::Kind::Vopex &&
            appended.error().vopex.kind == vopex::VopexError::Kind::SeqMismatch)
          continue;
        return Err(std::move(appended.error()));
      }
      out.last_seq = *appended;
      if (node != by_task_.end()) {
        if (kept.empty()) {
          by_task_.erase(node);
        } else {
          node->second = std::move(kept);
        }
      }
    }
    (void)core.fold_pending();
    return out;
  }
}

std::vector<TriggerAction> TriggerEngine::on_tick(uint64_t now) {
  const WorkflowCore& core = *wf_.core();
  std::shared_lock state_lk(core.state_lock());
  std::lock_guard results_lk(results_mu_);
  std::lock_guard table_lk(table_mu_);
  std::vector<TriggerAction> fired;
  const auto end = by_tick_.upper_bound(now);
  for (auto it = by_tick_.begin(); it != end; ++it) fired.insert(fired.end(), it->second.begin(), it->second.end());
  by_tick_.erase(by_tick_.begin(), end);
  return fired;
}

size_t FiredOutbox::hand_out(std::vector<TriggerAction> fired, std::span<TriggerAction> out) {
  std::lock_guard lk(mu_);
  queue_.insert(queue_.end(), fired.begin(), fired.end());
  const size_t n = std::min(out.size(), queue_.size());
  std::copy_n(queue_.begin(), n, out.begin());
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

size_t FiredOutbox::undelivered() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

}  // namespace zor::lanvik
