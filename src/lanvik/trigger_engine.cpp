#include "lanvik/trigger_engine.h"

#include <algorithm>
#include <shared_mutex>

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

std::vector<TriggerAction> TriggerEngine::on_task_change(uint64_t task, uint64_t /*tick*/) {
  const WorkflowCore& core = *wf_.core();
  std::shared_lock state_lk(core.state_lock());
  std::lock_guard results_lk(results_mu_);
  std::lock_guard table_lk(table_mu_);
  std::vector<TriggerAction> fired;
  auto node = by_task_.find(task);
  if (node == by_task_.end()) return fired;
  std::vector<Armed> list = std::move(node->second);
  by_task_.erase(node);

  const auto t = core.state.tasks.find(task);
  const std::optional<WorkflowStatus> status =
      t == core.state.tasks.end() ? std::nullopt : std::optional<WorkflowStatus>(t->second.status);
  auto result_is = [&](const std::string& key, const std::string& value) {
    auto r = results_.find(task);
    if (r == results_.end()) return false;
    auto v = r->second.find(key);
    return v != r->second.end() && v->second == value;
  };
  std::vector<Armed> kept;
  for (Armed& a : list) {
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
      kept.push_back(std::move(a));
    }
  }
  if (!kept.empty()) by_task_.emplace(task, std::move(kept));
  return fired;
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
