// links: zor_lanvik SQLite::SQLite3
//
// The Lanvik stores against SQLite 3 doing the same work, repetitions
// interleaved, ratio = ours / SQLite throughput (for latencies: SQLite's p50
// over ours, so higher is better everywhere):
//   - insert: one task write per commit, timed until the last one is
//     folded into the store (ours: create, and the fold's apply of each;
//     SQLite: one autocommit INSERT, which updates the table);
//   - read-back p50: insert, then read the row back (ours: create,
//     wait_for_seq, get; SQLite: INSERT, SELECT by primary key);
//   - trigger step p50: task done -> next task visible (ours: the trigger
//     engine's step, which appends the completion and the submit it fires
//     as one commit, wait_for_seq, get; SQLite: UPDATE with an AFTER UPDATE
//     trigger inserting the next row, SELECT);
// each in memory (heap Vopex / ":memory:") and persistent on the same file
// system (WAL with synchronous NORMAL against a log flushed by the kernel,
// and FULL against a log synced after every commit). Goal: ratio >= 1 on
// every line.
// Usage: lanvik_bench [repetitions]   (default 5)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../bench/report.h"
#include "lanvik/tasks.h"
#include "lanvik/trigger_engine.h"
#include "lanvik/workflow.h"

namespace {

using namespace zor;
using namespace zor::lanvik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum class Mode { Memory, Normal, Full };
const char* mode_name(Mode m) { return m == Mode::Memory ? "memory" : m == Mode::Normal ? "WAL NORMAL" : "WAL FULL"; }

fs::path fresh_dir(const fs::path& root) {
  static int n = 0;
  fs::path p = root / ("run" + std::to_string(n++));
  fs::create_directories(p);
  return p;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double p50(std::vector<double> v) { return bench::spread(std::move(v)).median; }

// ---- SQLite ----

struct Sql {
  sqlite3* db = nullptr;
  explicit Sql(Mode m, const fs::path& dir) {
    const std::string path = m == Mode::Memory ? ":memory:" : (dir / "bench.db").string();
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    if (m != Mode::Memory) {
      exec("PRAGMA journal_mode=WAL");
      exec(m == Mode::Full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    }
    exec("CREATE TABLE tasks(id INTEGER PRIMARY KEY, title TEXT, status INTEGER, created_ns INTEGER, updated_ns INTEGER)");
    exec("CREATE TABLE wf(id INTEGER PRIMARY KEY, step INTEGER, status INTEGER, attempts INTEGER)");
    exec("CREATE TRIGGER chain AFTER UPDATE OF status ON wf WHEN NEW.status = 4 BEGIN "
         "INSERT OR REPLACE INTO wf VALUES(NEW.id + 1, 0, 0, 0); END");
  }
  ~Sql() { sqlite3_close(db); }
  void exec(const char* q) {
    if (sqlite3_exec(db, q, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  sqlite3_stmt* prepare(const char* q) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, q, -1, &s, nullptr) != SQLITE_OK) std::abort();
    return s;
  }
};

void step_done(sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_DONE) std::abort();
  sqlite3_reset(s);
}

struct SqlTasks {
  Sql sql;
  sqlite3_stmt* ins;
  sqlite3_stmt* sel;
  sqlite3_stmt* done;
  sqlite3_stmt* sel_wf;
  SqlTasks(Mode m, const fs::path& dir) : sql(m, dir) {
    ins = sql.prepare("INSERT OR REPLACE INTO tasks VALUES(?1, ?2, 0, ?3, ?3)");
    sel = sql.prepare("SELECT id, title, status, created_ns, updated_ns FROM tasks WHERE id = ?1");
    done = sql.prepare("UPDATE wf SET status = 4 WHERE id = ?1");
    sel_wf = sql.prepare("SELECT status FROM wf WHERE id = ?1");
  }
  ~SqlTasks() {
    for (auto* s : {ins, sel, done, sel_wf}) sqlite3_finalize(s);
  }
  void insert(uint64_t id, const std::string& title, uint64_t now) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(id));
    sqlite3_bind_text(ins, 2, title.data(), static_cast<int>(title.size()), SQLITE_STATIC);
    sqlite3_bind_int64(ins, 3, static_cast<sqlite3_int64>(now));
    step_done(ins);
  }
  void read(uint64_t id) {
    sqlite3_bind_int64(sel, 1, static_cast<sqlite3_int64>(id));
    if (sqlite3_step(sel) != SQLITE_ROW) std::abort();
    volatile auto title = sqlite3_column_text(sel, 1);
    (void)title;
    sqlite3_reset(sel);
  }
  void trigger_step(uint64_t id) {
    sqlite3_bind_int64(done, 1, static_cast<sqlite3_int64>(id));
    step_done(done);
    sqlite3_bind_int64(sel_wf, 1, static_cast<sqlite3_int64>(id + 1));
    if (sqlite3_step(sel_wf) != SQLITE_ROW) std::abort();
    sqlite3_reset(sel_wf);
  }
};

// ---- ours ----

struct Ours {
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 2});
  vopex::Vopex vopex;
  Mode mode;
  std::optional<TasksAdapter> tasks;
  std::optional<WorkflowAdapter> wf;
  Ours(Mode m, const fs::path& dir) : vopex(options(m, dir)), mode(m) {
    const bool persistent = m != Mode::Memory;
    tasks = *runtime->block_on(TasksAdapter::open(vopex, 1, persistent, runtime->handle()));
    wf = *runtime->block_on(WorkflowAdapter::open(vopex, 1, persistent, runtime->handle()));
  }
  ~Ours() {
    tasks->close();
    wf->close();
  }
  static vopex::VopexOptions options(Mode m, const fs::path& dir) {
    vopex::VopexOptions o;
    if (m != Mode::Memory) o.persistent_dir = dir;
    return o;
  }
  // FULL: the log reaches the disk before the write counts as committed.
  void commit(const AdapterCore& c) {
    if (mode == Mode::Full && !c.file()->sync()) std::abort();
  }
  uint64_t insert(uint64_t id, const std::string& title, uint64_t now) {
    auto s = tasks->create(id, title, now);
    if (!s) std::abort();
    commit(*tasks->core());
    return *s;
  }
};

// Runs `f(i)` for i in [0, n) inside one task on the runtime, so waits need
// no block_on per operation; returns each operation's seconds.
template <class F>
std::vector<double> timed_ops(rt::Runtime& runtime, size_t n, F f) {
  return runtime.block_on([](size_t n, F f) -> rt::Task<std::vector<double>> {
    std::vector<double> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      co_await f(i);
      out.push_back(seconds_since(t0));
    }
    co_return out;
  }(n, std::move(f)));
}

struct Row {
  std::string name;
  std::vector<double> ours, ref;
};

constexpr double kGoal = 1.0;

void print(const Row& r, const char* unit) {
  std::vector<double> ratios;
  for (size_t i = 0; i < r.ours.size(); ++i) ratios.push_back(r.ours[i] / r.ref[i]);
  std::printf("%-52s %12.0f %12.0f %s  %s  (goal >= %.1f)\n", r.name.c_str(), bench::spread(r.ours).median,
              bench::spread(r.ref).median, unit, bench::fmt(bench::spread(ratios)).c_str(), kGoal);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp ? tmp : "/tmp") / ("lanvik-bench-" + std::to_string(::getpid()));
  std::printf("load average %s; ratio = ours / SQLite %s, min/median/max over %d interleaved repetitions\n",
              bench::load_average().c_str(), sqlite3_libversion(), reps);
  std::printf("%-52s %12s %12s %s  %s\n", "case", "ours", "SQLite", "unit ", "ratio");
  const std::string title = "write the weekly report";

  for (Mode m : {Mode::Memory, Mode::Normal, Mode::Full}) {
    const size_t inserts = m == Mode::Full ? 300 : 20'000;
    const size_t lat_ops = m == Mode::Full ? 200 : 2'000;
    Row ins{std::string("insert per commit, ") + mode_name(m), {}, {}};
    Row back{std::string("insert then read back p50, ") + mode_name(m), {}, {}};
    Row trig{std::string("trigger step p50 (done -> next visible), ") + mode_name(m), {}, {}};
    for (int r = 0; r < reps; ++r) {
      {
        Ours o(m, fresh_dir(root));
        auto t0 = Clock::now();
        uint64_t last = 0;
        for (size_t i = 0; i < inserts; ++i) last = o.insert(i, title, i);
        if (!o.runtime->block_on(o.tasks->wait_for_seq(last))) std::abort();
        ins.ours.push_back(static_cast<double>(inserts) / seconds_since(t0));
        auto lat = timed_ops(*o.runtime, lat_ops, [&o, &title](size_t i) -> rt::Task<void> {
          const uint64_t id = 1'000'000 + i;
          auto s = o.tasks->create(id, title, i);
          o.commit(*o.tasks->core());
          auto w = o.tasks->wait_for_seq(*s);
          if (!co_await std::move(w) || !o.tasks->get(id)) std::abort();
        });
        back.ours.push_back(1.0 / p50(lat));
        TriggerEngine engine(*o.wf);
        for (size_t i = 0; i < lat_ops; ++i) engine.arm_after_task(i, TriggerAction{TriggerActionKind::Submit, i + 1});
        auto first = *o.wf->submit(0);
        o.runtime->block_on(o.wf->wait_for_seq(first));
        auto steps = timed_ops(*o.runtime, lat_ops, [&o, &engine](size_t i) -> rt::Task<void> {
          auto s = engine.step(i, WorkflowStatus::Done);
          if (!s || s->fired.size() != 1) std::abort();
          o.commit(*o.wf->core());
          auto w = o.wf->wait_for_seq(s->last_seq);
          if (!co_await std::move(w) || !o.wf->get(i + 1)) std::abort();
        });
        trig.ours.push_back(1.0 / p50(steps));
      }
      {
        SqlTasks s(m, fresh_dir(root));
        auto t0 = Clock::now();
        for (size_t i = 0; i < inserts; ++i) s.insert(i, title, i);
        ins.ref.push_back(static_cast<double>(inserts) / seconds_since(t0));
        std::vector<double> lat;
        for (size_t i = 0; i < lat_ops; ++i) {
          const auto t1 = Clock::now();
          s.insert(1'000'000 + i, title, i);
          s.read(1'000'000 + i);
          lat.push_back(seconds_since(t1));
        }
        back.ref.push_back(1.0 / p50(lat));
        s.sql.exec("INSERT INTO wf VALUES(0, 0, 0, 0)");
        std::vector<double> steps;
        for (size_t i = 0; i < lat_ops; ++i) {
          const auto t1 = Clock::now();
          s.trigger_step(i);
          steps.push_back(seconds_since(t1));
        }
        trig.ref.push_back(1.0 / p50(steps));
      }
    }
    print(ins, "ev/s ");
    print(back, "op/s ");
    print(trig, "op/s ");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
