// The trigger engine: dependencies armed on workflow tasks (or on a clock
// tick), each with an action naming a task to submit or start. Driven by its
// caller after a task changed (on_task_change) or the clock advanced
// (on_tick), it returns every action that fired, in order, and never writes
// to the workflow: applying an action is the caller's job. Conditions are
// judged on the folded state the bound workflow store shows at that moment.
//
// Locks: a drive call takes the workflow state's read lock, then the results
// lock, then the trigger lock; arming and counting take the trigger lock
// alone, recording takes the results lock alone. No other order is used.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lanvik/workflow.h"

namespace zor::lanvik {

enum class TriggerActionKind : uint8_t { Submit = 0, Start = 1 };

// "submit", "start"; anything else (other case, spaces) is refused.
std::optional<TriggerActionKind> parse_trigger_action(std::string_view text);
const char* trigger_action_text(TriggerActionKind k);

struct TriggerAction {
  TriggerActionKind kind = TriggerActionKind::Submit;
  uint64_t id = 0;
  friend bool operator==(const TriggerAction&, const TriggerAction&) = default;
};

// What a trigger step appended.
struct TriggerStep {
  uint64_t last_seq = 0;             // log sequence number of the batch's last entry
  std::vector<TriggerAction> fired;  // in arming order, appended in that order
};

class TriggerEngine {
 public:
  explicit TriggerEngine(WorkflowAdapter workflow) : wf_(std::move(workflow)) {}
  TriggerEngine(const TriggerEngine&) = delete;
  TriggerEngine& operator=(const TriggerEngine&) = delete;

  // Arming never fires, even when the condition already holds.
  void arm_after_task(uint64_t task, TriggerAction action);      // task done
  void arm_after_terminal(uint64_t task, TriggerAction action);  // task done or failed
  // Task done and its recorded result `key` equals `value` byte for byte.
  void arm_if_result(uint64_t task, std::string key, std::string value, TriggerAction action);
  void arm_at_tick(uint64_t tick, TriggerAction action);  // the clock reached tick
  // Replaces an earlier value of the key; results are never removed.
  void record_result(uint64_t task, std::string key, std::string value);

  // The triggers of `task` whose condition holds now, in arming order. Of the
  // rest, AfterTask and IfResult triggers whose task is done or failed are
  // dropped (they can no longer fire); the others stay armed. `tick` is the
  // evaluation's clock, which no task-keyed trigger consults.
  std::vector<TriggerAction> on_task_change(uint64_t task, uint64_t tick = 0);
  // One trigger step as one commit: the transition of `task` to `to`, then
  // the write of every action it fires (Submit: submit, Start: start), are
  // appended together as one batch, so a crash leaves the step whole or
  // absent and one sync makes all of it durable. The actions are the ones
  // on_task_change would return once the transition is folded: judged on
  // the state folded through the whole log (folded here first when the fold
  // is behind), with `task` given the status the transition leaves it (a
  // terminal task keeps its own, a missing one stays missing). The batch is
  // appended only when no other write reached the log since the state was
  // judged (judged again otherwise), and the table changes only once it is
  // appended: a failed append leaves the triggers armed. The step's entries
  // are folded when it returns.
  Result<TriggerStep, LanvikError> step(uint64_t task, WorkflowStatus to, uint64_t tick = 0);

  // Every AtTick trigger at or below `now`: by ascending tick, arming order
  // within one tick.
  std::vector<TriggerAction> on_tick(uint64_t now);
  size_t armed_count() const;

  const WorkflowAdapter& workflow() const { return wf_; }

 private:
  enum class Condition : uint8_t { AfterTask, AfterTerminal, IfResult };
  struct Armed {
    Condition condition;
    std::string key, value;  // IfResult
    TriggerAction action;
  };
  using Results = boost::unordered_flat_map<uint64_t, boost::unordered_flat_map<std::string, std::string>>;

  void arm(uint64_t task, Armed a);
  // Sorts the triggers armed on `task` by whether they fire for `status`
  // (under the results and trigger locks): the fired actions, and the
  // triggers to keep armed.
  std::pair<std::vector<TriggerAction>, std::vector<Armed>> judge(uint64_t task, std::optional<WorkflowStatus> status,
                                                                  const std::vector<Armed>& armed) const;

  WorkflowAdapter wf_;
  mutable std::mutex results_mu_;
  Results results_;
  mutable std::mutex table_mu_;
  boost::unordered_flat_map<uint64_t, std::vector<Armed>> by_task_;
  std::map<uint64_t, std::vector<TriggerAction>> by_tick_;
};

// Fired actions for an entry layer whose caller gives a bounded output
// array: whatever does not fit is kept and handed out first by the next
// call, so no fired action is lost.
class FiredOutbox {
 public:
  // Queues `fired` behind what is still undelivered, then moves as many as
  // fit into `out` (front first). Returns how many were written.
  size_t hand_out(std::vector<TriggerAction> fired, std::span<TriggerAction> out);
  size_t undelivered() const;

 private:
  mutable std::mutex mu_;
  std::vector<TriggerAction> queue_;
};

}  // namespace zor::lanvik
