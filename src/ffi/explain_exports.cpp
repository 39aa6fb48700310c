// EXPLAIN trace exports: producing a trace at database or transaction level,
// the count and meta readers, and the compact text.
#include <optional>
#include <string>

#include "core/c_boundary.h"
#include "core/explain_trace.h"
#include "ffi/handles.h"

// Builds a trace for an openCypher statement, plain or with the analyze switch, and lets a C host
// walk it by index from plan to step to statement to plan line. The producers run inside guarded
// and stoppable and return an owning handle; the readers look items up through a chain of
// bounds-checked helpers and fill plain structs with borrowed views. Those views point into the
// trace, so they end with dalq_explain_trace_close. The trace does not change after it is made,
// apart from its compact text, which is rendered on first use and then kept.
static_assert(sizeof(DalqExplainPlanMeta) == 40, "DalqExplainPlanMeta is 40 bytes");
// The sizes pin the layout hosts compile against. On a 64-bit platform this one is six 16-byte
// views, an 8-byte slot for the number and 8 bytes for the statement count: 96 + 8 + 8 = 112.
// Adding a field breaks the build here instead of breaking hosts.
static_assert(sizeof(DalqExplainStepMeta) == 112, "DalqExplainStepMeta is 112 bytes");
static_assert(sizeof(DalqExplainStatementMeta) == 72, "DalqExplainStatementMeta is 72 bytes");

// The trace and, once asked for, its compact text.
struct DalqExplainTrace {
  dalq::ExplainTrace trace;
  // Mutable so that readers holding a const trace can fill it. Once set it is not rendered again,
  // which keeps the reported length and the bytes copied out later in agreement.
  mutable std::optional<std::string> compact;

  const std::string& compact_text() const {
    if (!compact) compact = dalq::render_explain_compact(trace);
    return *compact;
  }
};

using dalq::ffi::fail;
using dalq::ffi::guarded;

namespace {

constexpr const char* kNotUtf8 = "openCypher not utf-8";

DalqStrView view(const std::string& s) {
  // Empty text becomes a null pointer with length 0, and so does a missing optional in the
  // overload below; a host cannot tell the two apart and must test the length before reading.
  if (s.empty()) return DalqStrView{nullptr, 0};
  return DalqStrView{reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
DalqStrView view(const std::optional<std::string>& s) { return s ? view(*s) : DalqStrView{nullptr, 0}; }

// Each lookup stands on the one above it, so a null trace or an index out of range yields null at
// every level below. With two plans, index 2 fails the size test and no element is touched.
const dalq::ExplainPlan* plan_at(const DalqExplainTrace* t, size_t plan) {
  if (t == nullptr || plan >= t->trace.plans.size()) return nullptr;
  return &t->trace.plans[plan];
}
const dalq::ExplainStep* step_at(const DalqExplainTrace* t, size_t plan, size_t step) {
  const dalq::ExplainPlan* p = plan_at(t, plan);
  if (p == nullptr || step >= p->steps.size()) return nullptr;
  return &p->steps[step];
}
const dalq::ExplainStatement* statement_at(const DalqExplainTrace* t, size_t plan, size_t step, size_t statement) {
  const dalq::ExplainStep* s = step_at(t, plan, step);
  if (s == nullptr || statement >= s->statements.size()) return nullptr;
  return &s->statements[statement];
}

// The stop target gets no statement clock, so an interrupt or the progress callback can stop the
// call but no time limit is set here. out_trace is written only on success.
int db_explain(DalqDatabase* db, const char* cypher, DalqExplainTrace** out_trace, char** out_err, bool analyze) {
  if (db == nullptr || cypher == nullptr || out_trace == nullptr) return fail(out_err, DALQ_EARG, "null argument");
  auto text = dalq::read_c_text(cypher);
  if (!text) return fail(out_err, DALQ_EUTF, kNotUtf8);
  return dalq::ffi::stoppable(
      dalq::ffi::stop_target(*db->db), out_err,
      [&] {
        auto r = dalq::collect_explain_trace(*db->db, *text, analyze);
        if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
        *out_trace = new DalqExplainTrace{std::move(r).value(), std::nullopt};
        return DALQ_OK;
      },
      db->db.get());
}

int tx_explain(DalqTransaction* tx, const char* cypher, DalqExplainTrace** out_trace, char** out_err, bool analyze) {
  if (tx == nullptr || cypher == nullptr || out_trace == nullptr) return fail(out_err, DALQ_EARG, "null argument");
  if (!tx->tx || !*tx->tx) return fail(out_err, DALQ_ESTATE, "tx already consumed");
  auto text = dalq::read_c_text(cypher);
  if (!text) return fail(out_err, DALQ_EUTF, kNotUtf8);
  dalq::Transaction& t = **tx->tx;
  if (t.database == nullptr) return fail(out_err, DALQ_EERR, "transaction is not active");
  dalq::StopTarget target = dalq::ffi::stop_target(*t.database);
  // stop_target reads this flag from the database; here the call is known to be inside the host's
  // transaction, so it is set outright and settle_after_stop learns that the transaction is the
  // host's.
  target.in_host_transaction = true;
  return dalq::ffi::stoppable(
      target, out_err,
      [&] {
        auto r = dalq::collect_tx_explain_trace(t, *text, analyze);
        if (!r.ok()) return fail(out_err, DALQ_EERR, r.error());
        *out_trace = new DalqExplainTrace{std::move(r).value(), std::nullopt};
        return DALQ_OK;
      },
      t.database);
}

}  // namespace

extern "C" {

DALQ_API int dalq_explain(DalqDatabase* db, const char* cypher, DalqExplainTrace** out_trace, char** out_err) {
  return guarded(out_err, [&] { return db_explain(db, cypher, out_trace, out_err, false); });
}

DALQ_API int dalq_explain_analyze(DalqDatabase* db, const char* cypher, DalqExplainTrace** out_trace,
                                  char** out_err) {
  return guarded(out_err, [&] { return db_explain(db, cypher, out_trace, out_err, true); });
}

DALQ_API int dalq_tx_explain(DalqTransaction* tx, const char* cypher, DalqExplainTrace** out_trace, char** out_err) {
  return guarded(out_err, [&] { return tx_explain(tx, cypher, out_trace, out_err, false); });
}

DALQ_API int dalq_tx_explain_analyze(DalqTransaction* tx, const char* cypher, DalqExplainTrace** out_trace,
                                     char** out_err) {
  return guarded(out_err, [&] { return tx_explain(tx, cypher, out_trace, out_err, true); });
}

DALQ_API void dalq_explain_trace_close(DalqExplainTrace* trace) {
  dalq::ffi::guarded_void([&] { delete trace; });
}

DALQ_API size_t dalq_explain_trace_plan_count(const DalqExplainTrace* trace) {
  return trace == nullptr ? 0 : trace->trace.plans.size();
}

DALQ_API int dalq_explain_trace_plan_meta(const DalqExplainTrace* trace, size_t plan, DalqExplainPlanMeta* out) {
  const dalq::ExplainPlan* p = plan_at(trace, plan);
  // A bad index and a null out share DALQ_EARG, without a message since there is no out_err; out
  // is left untouched.
  if (p == nullptr || out == nullptr) return DALQ_EARG;
  *out = DalqExplainPlanMeta{view(p->plan_id), view(p->cypher), p->steps.size()};
  return DALQ_OK;
}

// Zero stands for a plan index out of range as well as for a plan without steps.
DALQ_API size_t dalq_explain_trace_step_count(const DalqExplainTrace* trace, size_t plan) {
  const dalq::ExplainPlan* p = plan_at(trace, plan);
  return p == nullptr ? 0 : p->steps.size();
}

DALQ_API int dalq_explain_trace_step_meta(const DalqExplainTrace* trace, size_t plan, size_t step,
                                          DalqExplainStepMeta* out) {
  const dalq::ExplainStep* s = step_at(trace, plan, step);
  if (s == nullptr || out == nullptr) return DALQ_EARG;
  *out = DalqExplainStepMeta{s->number,     view(s->group_id), view(s->op_index), view(s->phase),
                             view(s->title), view(s->source),  view(s->note),     s->statements.size()};
  return DALQ_OK;
}

DALQ_API size_t dalq_explain_trace_statement_count(const DalqExplainTrace* trace, size_t plan, size_t step) {
  const dalq::ExplainStep* s = step_at(trace, plan, step);
  return s == nullptr ? 0 : s->statements.size();
}

DALQ_API int dalq_explain_trace_statement_meta(const DalqExplainTrace* trace, size_t plan, size_t step,
                                               size_t statement, DalqExplainStatementMeta* out) {
  const dalq::ExplainStatement* st = statement_at(trace, plan, step, statement);
  if (st == nullptr || out == nullptr) return DALQ_EARG;
  *out = DalqExplainStatementMeta{view(st->stmt_id), view(st->kind), view(st->sql), view(st->note),
                                  st->plan_lines.size()};
  return DALQ_OK;
}

DALQ_API size_t dalq_explain_trace_sqlite_plan_count(const DalqExplainTrace* trace, size_t plan, size_t step,
                                                     size_t statement) {
  const dalq::ExplainStatement* st = statement_at(trace, plan, step, statement);
  return st == nullptr ? 0 : st->plan_lines.size();
}

DALQ_API int dalq_explain_trace_sqlite_plan_detail(const DalqExplainTrace* trace, size_t plan, size_t step,
                                                   size_t statement, size_t line, DalqStrView* out) {
  const dalq::ExplainStatement* st = statement_at(trace, plan, step, statement);
  // The null test must come first, as the line bound is read through st.
  if (st == nullptr || out == nullptr || line >= st->plan_lines.size()) return DALQ_EARG;
  *out = view(st->plan_lines[line]);
  return DALQ_OK;
}

DALQ_API int dalq_explain_trace_compact_len(const DalqExplainTrace* trace, size_t* out_len, char** out_err) {
  // Although it just returns a length, this may render the text and so can throw; hence the guard
  // and an out_err, which the index readers do without.
  return guarded(out_err, [&] {
    if (trace == nullptr || out_len == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    *out_len = trace->compact_text().size();
    return DALQ_OK;
  });
}

DALQ_API int dalq_explain_trace_compact_malloc(const DalqExplainTrace* trace, uint8_t** out_ptr, size_t* out_len,
                                               char** out_err) {
  return guarded(out_err, [&] {
    if (trace == nullptr || out_ptr == nullptr || out_len == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    return dalq::output_bytes_malloc(trace->compact_text(), out_ptr, out_len, out_err);
  });
}

DALQ_API int dalq_explain_trace_compact_write(const DalqExplainTrace* trace, uint8_t* dst, size_t dst_cap,
                                              size_t* out_len, char** out_err) {
  return guarded(out_err, [&] {
    // dst may not be null even to ask for the size; dalq_explain_trace_compact_len answers that.
    if (trace == nullptr || dst == nullptr || out_len == nullptr) return fail(out_err, DALQ_EARG, "null argument");
    return dalq::output_bytes_write(trace->compact_text(), dst, dst_cap, out_len, out_err);
  });
}

}  // extern "C"
