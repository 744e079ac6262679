// links: zor_querda zor SQLite::SQLite3
//
// Predicates and queries against the work they cannot avoid, repetitions
// interleaved, ratio = ours / reference throughput (higher is better):
//   - predicate_eval: planned evaluation of a five-clause predicate over
//     parsed contexts, against a hand-written function doing the same tests
//     in the same order on the same contexts (goal >= 0.6);
//   - c_evaluate: zor_predicate_evaluate on three JSON texts, against
//     reading the same three texts with the house JSON reader alone
//     (goal >= 0.7);
//   - filter_200k: a Filter plan (meta.region = 'eu' AND amount >= 500)
//     over 200,000 JSON rows of one chain, against SQLite counting the same
//     rows with json_extract on an in-memory table (goal >= 2.0);
//   - group_sum_200k: the summed amount per origin over 200,000 rows of 8
//     chains, against SQLite's GROUP BY over the same table (goal >= 1.0).
// Usage: querda_bench [repetitions]   (default 7)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../bench/report.h"
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "capability/predicate/predicate.h"
#include "capability/predicate/wire.h"
#include "capability/predicate/wire_json.h"
#include "querda/aggregate.h"
#include "querda/evaluate.h"
#include "zor/zor.h"

namespace {

using namespace zor;
using namespace zor::capability;
using Clock = std::chrono::steady_clock;

uint64_t g_sink = 0;  // printed at the end, so no work is optimised away

// Items per second of `fn`, which handles `items` items per call, over
// enough calls to last about `budget` seconds.
double rate(size_t items, double budget, const std::function<uint64_t()>& fn) {
  size_t calls = 0;
  const auto t0 = Clock::now();
  double elapsed = 0;
  do {
    g_sink += fn();
    ++calls;
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (elapsed < budget);
  return static_cast<double>(items * calls) / elapsed;
}

void line(const char* name, double goal, std::vector<double> ratios) {
  std::printf("%-16s ours/ref %s  (goal >= %.1f)\n", name, bench::fmt(bench::spread(std::move(ratios))).c_str(), goal);
  std::fflush(stdout);
}

// ---- predicate evaluation ---------------------------------------------------------

struct Subject {
  std::vector<Tag> tags;
  MetadataMap meta;
};

Predicate bench_predicate() {
  return Predicate::all_of(
      {Predicate::metadata_equals("region", "eu"), Predicate::exists(TagKey{TagAxis::Hardware, "gpu"}),
       Predicate::numeric_at_least(TagKey{TagAxis::Hardware, "gpu.vram_gb"}, 24),
       Predicate::any_of({Predicate::semver_at_least(TagKey{TagAxis::Software, "cuda"}, "12.0"),
                          Predicate::string_prefix(TagKey{TagAxis::Software, "model"}, "llama")})});
}

// The same tests in the planned order (costs 11, 20, 30, then the Or: 40
// before 60), written by hand.
bool by_hand(const Subject& s) {
  auto it = s.meta.find("region");
  if (it == s.meta.end() || it->second != "eu") return false;
  bool gpu = false;
  for (const Tag& t : s.tags)
    if (t.is_axis() && t.axis() == TagAxis::Hardware && t.key() == "gpu") { gpu = true; break; }
  if (!gpu) return false;
  bool vram = false;
  for (const Tag& t : s.tags) {
    if (t.kind() != Tag::Kind::AxisValue || t.axis() != TagAxis::Hardware || t.key() != "gpu.vram_gb") continue;
    auto x = parse_decimal_float(t.value());
    if (x && *x >= 24) { vram = true; break; }
  }
  if (!vram) return false;
  for (const Tag& t : s.tags)
    if (t.kind() == Tag::Kind::AxisValue && t.axis() == TagAxis::Software && t.key() == "model" &&
        t.value().starts_with("llama"))
      return true;
  const auto want = parse_version("12.0");
  for (const Tag& t : s.tags) {
    if (t.kind() != Tag::Kind::AxisValue || t.axis() != TagAxis::Software || t.key() != "cuda") continue;
    auto have = parse_version(t.value());
    if (have && *have >= *want) return true;
  }
  return false;
}

std::vector<Subject> subjects() {
  std::vector<Subject> out;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1000; ++i) {
    Subject s;
    for (const char* t : {"hardware.cpu_cores=16", "software.os=linux", "devices.camera"})
      s.tags.push_back(*Tag::parse(t));
    if (rng() % 4) s.tags.push_back(*Tag::parse("hardware.gpu"));
    s.tags.push_back(*Tag::parse("hardware.gpu.vram_gb=" + std::to_string(8 * (rng() % 6))));
    s.tags.push_back(*Tag::parse("software.cuda=" + std::to_string(10 + rng() % 4) + ".1"));
    s.tags.push_back(*Tag::parse(rng() % 2 ? "software.model=llama3" : "software.model=mistral"));
    s.meta["region"] = rng() % 3 ? "eu" : "us";
    s.meta["zone"] = "a";
    out.push_back(std::move(s));
  }
  return out;
}

// ---- rows and SQLite ---------------------------------------------------------------

struct Rows {
  std::vector<std::pair<uint64_t, std::string>> rows;  // (origin, payload), seq = index per origin
};

Rows make_rows(size_t n, uint64_t origins) {
  Rows r;
  std::mt19937_64 rng(11);
  const char* regions[] = {"eu", "us", "ap", "sa"};
  for (size_t i = 0; i < n; ++i) {
    std::string p = "{\"id\":" + std::to_string(i) + ",\"meta\":{\"region\":\"" + regions[rng() % 4] +
                    "\",\"tier\":\"gold\"},\"amount\":" + std::to_string(rng() % 1000) + ",\"user\":\"u" +
                    std::to_string(rng() % 5000) + "\"}";
    r.rows.emplace_back(1 + i % origins, std::move(p));
  }
  return r;
}

sqlite3* load_sqlite(const Rows& rows) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE ev(origin INTEGER, seq INTEGER, payload TEXT)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO ev VALUES (?, ?, ?)", -1, &ins, nullptr);
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    sqlite3_bind_int64(ins, 1, static_cast<int64_t>(rows.rows[i].first));
    sqlite3_bind_int64(ins, 2, static_cast<int64_t>(i));
    sqlite3_bind_text(ins, 3, rows.rows[i].second.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return db;
}

uint64_t sqlite_count(sqlite3_stmt* st) {
  uint64_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) n += static_cast<uint64_t>(sqlite3_column_int64(st, 0) + 1);
  sqlite3_reset(st);
  return n;
}

std::shared_ptr<querda::InMemoryChainReader> load_reader(const Rows& rows) {
  auto reader = std::make_shared<querda::InMemoryChainReader>();
  for (size_t i = 0; i < rows.rows.size(); ++i)
    reader->append(rows.rows[i].first, i, Bytes::copy_from(std::string_view(rows.rows[i].second)));
  return reader;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 7;
  std::printf("load average %s\n", bench::load_average().c_str());

  {
    const auto subs = subjects();
    const Predicate p = bench_predicate();
    size_t agree = 0;
    for (const Subject& s : subs) agree += evaluate(p, PredicateContext{s.tags, &s.meta}) == by_hand(s);
    if (agree != subs.size()) {
      std::fprintf(stderr, "predicate and hand-written test disagree\n");
      return 1;
    }
    std::vector<double> ratios;
    for (int r = 0; r < reps; ++r) {
      const double ref = rate(subs.size(), 0.2, [&] {
        uint64_t n = 0;
        for (const Subject& s : subs) n += by_hand(s);
        return n;
      });
      const double ours = rate(subs.size(), 0.2, [&] {
        uint64_t n = 0;
        for (const Subject& s : subs) n += evaluate(p, PredicateContext{s.tags, &s.meta});
        return n;
      });
      ratios.push_back(ours / ref);
    }
    line("predicate_eval", 0.6, ratios);
  }

  {
    const std::string predicate = write_predicate_wire(to_wire(bench_predicate()));
    const std::string tags =
        R"(["hardware.cpu_cores=16","software.os=linux","hardware.gpu","hardware.gpu.vram_gb=24","software.cuda=12.1","software.model=llama3"])";
    const std::string meta = R"({"region":"eu","zone":"a"})";
    if (zor_predicate_evaluate(predicate.c_str(), tags.c_str(), meta.c_str()) != 1) {
      std::fprintf(stderr, "zor_predicate_evaluate did not match\n");
      return 1;
    }
    std::vector<double> ratios;
    for (int r = 0; r < reps; ++r) {
      const double ref = rate(1, 0.2, [&] {
        return static_cast<uint64_t>(json_read(predicate).has_value() + json_read(tags).has_value() +
                                     json_read(meta).has_value());
      });
      const double ours = rate(1, 0.2, [&] {
        return static_cast<uint64_t>(zor_predicate_evaluate(predicate.c_str(), tags.c_str(), meta.c_str()));
      });
      ratios.push_back(ours / ref);
    }
    line("c_evaluate", 0.7, ratios);
  }

  {
    const Rows rows = make_rows(200000, 1);
    sqlite3* db = load_sqlite(rows);
    auto reader = load_reader(rows);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT count(*) FROM ev WHERE json_extract(payload, '$.meta.region') = 'eu' AND "
                       "json_extract(payload, '$.amount') >= 500",
                       -1, &st, nullptr);
    const auto plan = querda::node(querda::Filter{
        querda::node(querda::BetweenRead{1, 0, UINT64_MAX}),
        to_wire(Predicate::all_of({Predicate::metadata_equals("meta.region", "eu"),
                                   Predicate::metadata_numeric_at_least("amount", 500)}))});
    const uint64_t want = sqlite_count(st) - 1;
    const auto got = querda::evaluate_node(*plan, *reader);
    if (!got || got->size() != want) {
      std::fprintf(stderr, "filter disagrees with SQLite\n");
      return 1;
    }
    std::vector<double> ratios;
    for (int r = 0; r < reps; ++r) {
      const double ref = rate(rows.rows.size(), 0.5, [&] { return sqlite_count(st); });
      const double ours = rate(rows.rows.size(), 0.5, [&] { return querda::evaluate_node(*plan, *reader)->size(); });
      ratios.push_back(ours / ref);
    }
    line("filter_200k", 2.0, ratios);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  {
    const Rows rows = make_rows(200000, 8);
    sqlite3* db = load_sqlite(rows);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT origin, sum(json_extract(payload, '$.amount')) FROM ev GROUP BY origin", -1, &st,
                       nullptr);
    // The evaluated input of the aggregate: the rows of all eight chains.
    std::vector<querda::ResultRow> input;
    for (size_t i = 0; i < rows.rows.size(); ++i)
      input.push_back(querda::ResultRow{rows.rows[i].first, i, Bytes::copy_from(std::string_view(rows.rows[i].second))});
    std::vector<double> ratios;
    for (int r = 0; r < reps; ++r) {
      const double ref = rate(rows.rows.size(), 0.5, [&] { return sqlite_count(st); });
      const double ours = rate(rows.rows.size(), 0.5, [&] {
        return querda::aggregate_numeric(input, querda::JoinKeyMode::origin(), "amount", querda::NumericKind::Sum)
            ->size();
      });
      ratios.push_back(ours / ref);
    }
    line("group_sum_200k", 1.0, ratios);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(g_sink));
  return 0;
}
