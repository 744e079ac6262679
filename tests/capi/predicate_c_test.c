/* A C11 host of the predicate exports: includes only zor.h, links only
 * libzor.so. Every expected document below is written by hand. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zor/zor.h"

static int failures = 0;

#define CHECK(cond, what)                                          \
  do {                                                             \
    if (!(cond)) {                                                 \
      fprintf(stderr, "FAIL %s:%d: %s\n", __FILE__, __LINE__, what); \
      ++failures;                                                  \
    }                                                              \
  } while (0)

#define GPU "{\"kind\":\"exists\",\"key\":{\"axis\":\"hardware\",\"key\":\"gpu\"}}"
#define REGION_EU "{\"kind\":\"metadata_equals\",\"key\":\"region\",\"value\":\"eu\"}"
#define SEMVER "{\"kind\":\"semver_at_least\",\"key\":{\"axis\":\"software\",\"key\":\"v\"},\"version\":\"1.0\"}"

struct EvalCase {
  const char* what;
  const char* predicate;
  const char* tags;
  const char* metadata;
  int32_t code;
};

static const struct EvalCase eval_cases[] = {
    {"exists holds", "{\"nodes\":[" GPU "],\"root_idx\":0}", "[\"hardware.gpu\"]", "{}", 1},
    {"exists fails on no tags", "{\"nodes\":[" GPU "],\"root_idx\":0}", "[]", "{}", 0},
    {"not of a failing clause", "{\"nodes\":[" GPU ",{\"kind\":\"not\",\"child\":0}],\"root_idx\":1}", "[]", "{}", 1},
    {"empty and holds", "{\"nodes\":[{\"kind\":\"and\",\"children\":[]}],\"root_idx\":0}", "[]", "{}", 1},
    {"empty or fails", "{\"nodes\":[[\"or\",[]]],\"root_idx\":0}", "[]", "{}", 0},
    {"metadata equals", "{\"nodes\":[" REGION_EU "],\"root_idx\":0}", "[]", "{\"region\":\"eu\"}", 1},
    {"empty tag text", "{\"nodes\":[" REGION_EU "],\"root_idx\":0}", "[\"\"]", "{}", ZOR_PRED_ERR_PARSE},
    {"number in metadata", "{\"nodes\":[" REGION_EU "],\"root_idx\":0}", "[]", "{\"region\":1}", ZOR_PRED_ERR_PARSE},
    {"cycle", "{\"nodes\":[{\"kind\":\"not\",\"child\":0}],\"root_idx\":0}", "[]", "{}", ZOR_PRED_ERR_PARSE},
    {"no nodes", "{\"nodes\":[],\"root_idx\":0}", "[]", "{}", ZOR_PRED_ERR_PARSE},
    {"trailing text", "{\"nodes\":[" GPU "],\"root_idx\":0} x", "[]", "{}", ZOR_PRED_ERR_PARSE},
    {"bad predicate, bad utf-8 later", "{", "[]", "{\"a\":\"\xff\"}", ZOR_PRED_ERR_UTF8},
};

/* The trace of an and with children of costs 60, 10 and 20 whose cost-10
 * child fails: only that child is visited. */
static const char* const kAndPredicate =
    "{\"nodes\":[" SEMVER "," REGION_EU "," GPU ",{\"kind\":\"and\",\"children\":[0,1,2]}],\"root_idx\":3}";
static const char* const kAndTrace =
    "{\"children\":[{\"children\":[],\"label\":\"MetadataEquals(region=eu)\",\"result\":false}],"
    "\"label\":\"And(3 clauses)\",\"result\":false}";

static void test_evaluate(void) {
  size_t i;
  for (i = 0; i < sizeof eval_cases / sizeof eval_cases[0]; ++i) {
    const struct EvalCase* c = &eval_cases[i];
    int32_t rc = zor_predicate_evaluate(c->predicate, c->tags, c->metadata);
    if (rc != c->code) fprintf(stderr, "  case %s: got %d\n", c->what, rc);
    CHECK(rc == c->code, c->what);
  }
  CHECK(zor_predicate_evaluate(NULL, "[]", "{}") == ZOR_PRED_ERR_NULL, "null predicate");
}

static void test_trace(void) {
  int32_t matched = -7;
  char* trace = NULL;
  size_t len = 0;
  int32_t rc = zor_predicate_evaluate_with_trace(kAndPredicate, "[\"hardware.gpu\"]", "{\"region\":\"us\"}", &matched,
                                                 &trace, &len);
  CHECK(rc == 0, "trace code");
  CHECK(matched == 0, "trace matched");
  CHECK(trace != NULL && strcmp(trace, kAndTrace) == 0 && len == strlen(kAndTrace), "trace text");
  zor_free_string(trace);

  trace = NULL;
  rc = zor_predicate_evaluate_with_trace("{\"nodes\":[" GPU "],\"root_idx\":0}", "[\"hardware.gpu\"]", "{}", &matched,
                                         &trace, &len);
  CHECK(rc == 0 && matched == 1, "single exists");
  CHECK(trace != NULL && strcmp(trace, "{\"children\":[],\"label\":\"Exists(hardware.gpu)\",\"result\":true}") == 0,
        "single exists trace");
  zor_free_string(trace);

  trace = NULL;
  rc = zor_predicate_evaluate_with_trace("{\"nodes\":[" GPU "],\"root_idx\":0}", "[]", "{}", NULL, &trace, &len);
  CHECK(rc == ZOR_PRED_ERR_NULL && trace == NULL, "null out_matched");
}

static void test_report_and_redaction(void) {
  /* Three candidates: eu matches, us and a tagless eu do not. */
  const char* predicate =
      "{\"nodes\":[" REGION_EU "," GPU ",{\"kind\":\"and\",\"children\":[1,0]}],\"root_idx\":2}";
  const char* candidates =
      "[{\"tags\":[\"hardware.gpu\"],\"metadata\":{\"region\":\"eu\"}},"
      "{\"tags\":[\"hardware.gpu\"],\"metadata\":{\"region\":\"us\"}},"
      "[[],{\"region\":\"eu\"}]]";
  const char* want =
      "{\"clause_stats\":[{\"evaluated\":3,\"label\":\"And(2 clauses)\",\"matched\":1},"
      "{\"evaluated\":2,\"label\":\"Exists(hardware.gpu)\",\"matched\":1},"
      "{\"evaluated\":3,\"label\":\"MetadataEquals(region=eu)\",\"matched\":2}],"
      "\"matched\":1,\"total_candidates\":3}";
  char* out = NULL;
  size_t len = 0;
  int32_t rc = zor_predicate_aggregate_debug_report(predicate, candidates, &out, &len);
  CHECK(rc == 0, "report code");
  CHECK(out != NULL && strcmp(out, want) == 0, "report text");
  if (out && strcmp(out, want) != 0) fprintf(stderr, "  got %s\n", out);
  zor_free_string(out);

  out = NULL;
  rc = zor_predicate_aggregate_debug_report(predicate, "[{\"tags\":[],\"metadata\":{}},{\"tags\":[\"\"],\"metadata\":{}}]",
                                            &out, &len);
  CHECK(rc == ZOR_PRED_ERR_PARSE && out == NULL, "empty tag in the last candidate");
  rc = zor_predicate_aggregate_debug_report(predicate, "[{\"tags\":[]}]", &out, &len);
  CHECK(rc == ZOR_PRED_ERR_PARSE, "candidate without metadata");
  rc = zor_predicate_aggregate_debug_report(predicate, "[]", &out, &len);
  CHECK(rc == 0 && strcmp(out, "{\"clause_stats\":[],\"matched\":0,\"total_candidates\":0}") == 0, "no candidates");
  zor_free_string(out);

  /* Two region clauses merge once their values are redacted. */
  const char* report =
      "{\"clause_stats\":[{\"evaluated\":3,\"label\":\"MetadataEquals(region=eu)\",\"matched\":1},"
      "{\"evaluated\":3,\"label\":\"MetadataEquals(region=us)\",\"matched\":2,\"x\":1},"
      "{\"evaluated\":-1,\"label\":\"Equals(hardware.region=eu)\",\"matched\":1.5},"
      "{\"evaluated\":1,\"label\":\"MetadataMatches(region contains \\\"e\\\"u\\\")\",\"matched\":1}],"
      "\"matched\":2,\"total_candidates\":3,\"extra\":true}";
  const char* redacted =
      "{\"clause_stats\":[{\"evaluated\":0,\"label\":\"Equals(hardware.region=eu)\",\"matched\":0},"
      "{\"evaluated\":6,\"label\":\"MetadataEquals(region=<redacted>)\",\"matched\":3},"
      "{\"evaluated\":1,\"label\":\"MetadataMatches(region contains \\\"<redacted>\\\")\",\"matched\":1}],"
      "\"matched\":2,\"total_candidates\":3}";
  out = NULL;
  rc = zor_predicate_redact_metadata_keys(report, "[\"region\"]", &out, &len);
  CHECK(rc == 0 && out != NULL && strcmp(out, redacted) == 0, "report redaction");
  if (out && strcmp(out, redacted) != 0) fprintf(stderr, "  got %s\n", out);
  zor_free_string(out);
  rc = zor_predicate_redact_metadata_keys("{\"clause_stats\":[{\"label\":5}]}", "[]", &out, &len);
  CHECK(rc == ZOR_PRED_ERR_PARSE, "numeric label in a report");

  const char* trace_in =
      "{\"label\":\"Not\",\"result\":true,\"children\":[{\"label\":\"MetadataNumericAtLeast(a=b >= 4)\","
      "\"result\":false,\"extra\":[1]},{\"label\":7}]}";
  const char* trace_out =
      "{\"children\":[{\"children\":[],\"label\":\"MetadataNumericAtLeast(a=b >= <redacted>)\",\"result\":false},"
      "{\"children\":[],\"label\":\"\",\"result\":null}],\"label\":\"Not\",\"result\":true}";
  out = NULL;
  rc = zor_predicate_redact_trace_metadata_keys(trace_in, "[\"a=b\"]", &out, &len);
  CHECK(rc == 0 && out != NULL && strcmp(out, trace_out) == 0, "trace redaction");
  if (out && strcmp(out, trace_out) != 0) fprintf(stderr, "  got %s\n", out);
  zor_free_string(out);
  out = NULL;
  rc = zor_predicate_redact_trace_metadata_keys("5", "[]", &out, &len);
  CHECK(rc == 0 && out != NULL && strcmp(out, "{\"children\":[],\"label\":\"\",\"result\":null}") == 0, "scalar trace");
  zor_free_string(out);
}

static void test_where_header(void) {
  const char* child_first = "{\"nodes\":[" GPU ",{\"kind\":\"not\",\"child\":0}],\"root_idx\":1}";
  const char* reordered =
      "{\"root_idx\":3,\"nodes\":[{\"kind\":\"or\",\"children\":[]}," GPU ",[\"and\",[]],{\"child\":1,\"kind\":\"not\"}]}";
  char *name = NULL, *value = NULL, *value2 = NULL;
  size_t name_len = 0, value_len = 0;
  int32_t rc = zor_predicate_to_where_header(child_first, &name, &name_len, &value, &value_len);
  CHECK(rc == 0, "header code");
  CHECK(name != NULL && strcmp(name, "zor-where") == 0 && name_len == 9, "header name");
  CHECK(value != NULL && strcmp(value, child_first) == 0 && value_len == strlen(child_first), "header value");
  zor_free_string(name);
  rc = zor_predicate_to_where_header(reordered, &name, &name_len, &value2, &value_len);
  CHECK(rc == 0 && value2 != NULL && strcmp(value, value2) == 0, "same tree, same header");
  zor_free_string(name);
  zor_free_string(value);
  zor_free_string(value2);

  name = NULL;
  rc = zor_predicate_to_where_header("{\"nodes\":[{\"kind\":\"not\",\"child\":1}," GPU "],\"root_idx\":0}", &name,
                                     &name_len, &value, &value_len);
  CHECK(rc == ZOR_PRED_ERR_PARSE && name == NULL, "parent first");
  rc = zor_predicate_to_where_header(child_first, &name, &name_len, NULL, &value_len);
  CHECK(rc == ZOR_PRED_ERR_NULL, "null value pointer");
}

/* Every node names the previous one twice: 2^60 nodes if expanded. The call
 * must refuse it without running out of memory. */
static void test_doubling_list(void) {
  char* text = malloc(8192);
  size_t n = 0;
  int i;
  n += (size_t)sprintf(text + n, "{\"nodes\":[" GPU);
  for (i = 1; i < 60; ++i) n += (size_t)sprintf(text + n, ",{\"kind\":\"and\",\"children\":[%d,%d]}", i - 1, i - 1);
  sprintf(text + n, "],\"root_idx\":59}");
  CHECK(zor_predicate_evaluate(text, "[]", "{}") == ZOR_PRED_ERR_PARSE, "doubling list");
  free(text);
}

int main(void) {
  test_evaluate();
  test_trace();
  test_report_and_redaction();
  test_where_header();
  test_doubling_list();
  if (failures) {
    fprintf(stderr, "%d failure(s)\n", failures);
    return 1;
  }
  printf("predicate exports: ok\n");
  return 0;
}
