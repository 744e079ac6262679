// The records the task and memory stores fold, hand out and snapshot.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zor::lanvik {

enum class TaskStatus : uint8_t { Pending = 0, Completed = 1 };

// "pending", "completed".
const char* task_status_text(TaskStatus s);
std::optional<TaskStatus> parse_task_status(std::string_view text);

struct Task {
  uint64_t id = 0;
  std::string title;
  TaskStatus status = TaskStatus::Pending;
  uint64_t created_ns = 0;  // the now_ns of the create that made this entry
  uint64_t updated_ns = 0;  // the now_ns of the last create, rename or complete
  friend bool operator==(const Task&, const Task&) = default;
};

// Task id -> task; iteration order unspecified.
using TasksState = boost::unordered_flat_map<uint64_t, Task>;

struct Memory {
  uint64_t id = 0;
  std::string content;
  std::vector<std::string> tags;  // as written: order, duplicates and empty tags kept
  std::string source;
  uint64_t created_ns = 0;
  uint64_t updated_ns = 0;
  bool pinned = false;
  friend bool operator==(const Memory&, const Memory&) = default;
};

// Records are shared with readers and never changed while shared: the fold
// copies a record it must change when anybody else holds it.
using MemoryRef = std::shared_ptr<const Memory>;
using MemoriesState = boost::unordered_flat_map<uint64_t, MemoryRef>;

// The same record, or equal fields.
inline bool same_memory(const MemoryRef& a, const MemoryRef& b) { return a == b || (a && b && *a == *b); }

}  // namespace zor::lanvik
