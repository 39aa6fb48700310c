#include "core/backends/default/index/fulltext/inverted_index.h"

#include <xapian.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/backends/default/index/catalogs.h"
#include "core/stop_control.h"
#include "types/platform.h"

// Layout of an index directory (a Xapian Glass database):
// - one document per entity, found by its unique term "Q" + decimal id; the
//   id is also in value slot 0 (decimal text);
// - all texts indexed without a prefix (the all-text field, with positions
//   so that phrases work); each property's texts once more under the prefix
//   of its field, "XF" + the field's place in the field list + ":";
// - metadata "dalq:format" ("1") and "dalq:fields" (the JSON array of the
//   property field names, ascending), which tell an index of ours, and
//   "dalq:generation" and "dalq:stamp", the catalog generation and stamp its
//   last commit made current (CommitMark);
// - beside the tables, ".dalq-table-lengths": each table file's name and
//   length after the last commit ("postlist.glass 40960", one a line). The
//   library only ever grows its tables, so a table shorter than that was
//   cut short.
// Xapian's default weighting is BM25; ties fall to the lower document id.

namespace dalq::fts {

namespace {

constexpr Xapian::valueno kIdSlot = 0;
// Commits are not synced to disk: the queue in the database file is the
// durable record. An index that an operating-system crash leaves behind its
// catalog generation, or damaged, is rebuilt when the database next opens,
// so a sync per commit (several milliseconds on every write) buys nothing.
constexpr int kSync = Xapian::DB_NO_SYNC;
constexpr const char* kFormatKey = "dalq:format";
constexpr const char* kFormat = "1";
constexpr const char* kFieldsKey = "dalq:fields";
constexpr const char* kGenerationKey = "dalq:generation";
constexpr const char* kStampKey = "dalq:stamp";
constexpr const char* kLengthsFile = "/.dalq-table-lengths";
// Glass writes this file anew (a new file renamed over the old one) on every
// commit: its identity tells whether a reader still sees the latest commit.
constexpr const char* kVersionFile = "/iamglass";

std::string id_term(int64_t id) { return "Q" + std::to_string(id); }
std::string field_prefix(size_t place) { return "XF" + std::to_string(place) + ":"; }

std::string error_text(const Xapian::Error& e) { return e.get_description(); }

std::optional<int64_t> parse_id(const std::string& value) {
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return id;
}

}  // namespace

// A hit's entity id is in its document's value slot, and reading one value
// costs a search of the value table and a decoding of its chunk up to the
// document (thousands of instructions). Reading every document's value in
// one pass over the slot costs about a hundredth of that per document, so
// once the searches have read a hundredth of the documents' values one by
// one, the whole map is read and every later hit is named from it: at most
// twice the cost of having known in advance. Documents are never renumbered
// within one index, so the map stays right across commits; what was added
// since is read on the next search. An index of very many documents keeps
// reading values one by one rather than hold a map that large.
struct DocumentIds {
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
  static constexpr Xapian::docid kMaxMapped = Xapian::docid{1} << 22;
  static constexpr uint64_t kReadsPerScan = 100;

  std::string uuid;                    // the index these ids are of
  std::vector<int64_t> by_doc;         // by document id; kNone: no id
  uint64_t single_reads = 0;           // values read one by one so far
  bool mapped = false;

  // Brings the map up to the reader's last document, when it is made or
  // worth making now.
  void ready(const Xapian::Database& db) {
    const Xapian::docid last = db.get_lastdocid();
    if (mapped && static_cast<size_t>(last) + 1 < by_doc.size()) {
      // Document ids only grow: fewer than were mapped is an older copy of
      // the index put in its place, whose later documents may be others.
      by_doc.clear();
      mapped = false;
    }
    if (last > kMaxMapped) return;
    if (!mapped && single_reads * kReadsPerScan < last) return;
    const Xapian::docid from = mapped ? static_cast<Xapian::docid>(by_doc.size()) : 1;
    if (mapped && from > last) return;
    const size_t had = mapped ? by_doc.size() : 0;
    try {
      by_doc.resize(static_cast<size_t>(last) + 1, kNone);
      Xapian::ValueIterator value = db.valuestream_begin(kIdSlot);
      const Xapian::ValueIterator end = db.valuestream_end(kIdSlot);
      if (value != end && from > 1) value.skip_to(from);
      for (uint32_t n = 1; value != end; ++value, ++n) {
        const Xapian::docid doc = value.get_docid();
        if (doc > last) break;
        if (auto id = parse_id(*value)) by_doc[doc] = *id;
        // A stopped call maps nothing more; its search ends as the stop
        // reaches the statement.
        if (n % kStopCheckStride == 0 && stop_requested(kStopCheckStride)) {
          by_doc.resize(had);
          return;
        }
      }
    } catch (...) {
      // A read cut short maps nothing more: an entry left unread would
      // name no entity, and its hits would be lost.
      by_doc.resize(had);
      throw;
    }
    mapped = true;
  }

  std::optional<int64_t> id_of(const Xapian::Database& db, Xapian::docid doc) {
    if (mapped && doc < by_doc.size()) {
      const int64_t id = by_doc[doc];
      if (id == kNone) return std::nullopt;
      return id;
    }
    ++single_reads;
    return parse_id(db.get_document(doc).get_value(kIdSlot));
  }
};

namespace {

// The hits of a match in its order, each with its entity id (a document
// without one is skipped) and, when `weighed`, its weight.
void read_hits(const Xapian::Database& db, const Xapian::MSet& mset, bool weighed, DocumentIds& ids,
               std::vector<SearchHit>& hits) {
  hits.reserve(mset.size());
  for (auto it = mset.begin(); it != mset.end(); ++it)
    if (auto id = ids.id_of(db, *it))
      hits.push_back(SearchHit{*id, weighed ? static_cast<float>(it.get_weight()) : 0.0f});
}

// The documents holding one term, in document order, up to `most` of them:
// what an unranked match of a one-term query finds, read from the term's
// posting list without a match.
std::vector<Xapian::docid> term_documents(const Xapian::Database& db, const std::string& term, uint64_t most) {
  std::vector<Xapian::docid> out;
  for (auto it = db.postlist_begin(term); it != db.postlist_end(term) && out.size() < most; ++it) out.push_back(*it);
  return out;
}

void write_commit_mark(Xapian::WritableDatabase& db, const CommitMark& mark) {
  if (mark.generation >= 0) db.set_metadata(kGenerationKey, std::to_string(mark.generation));
  if (!mark.stamp.empty()) db.set_metadata(kStampKey, mark.stamp);
}

Result<std::vector<std::string>, std::string> read_fields(const Xapian::Database& db) {
  if (db.get_metadata(kFormatKey) != kFormat)
    return make_err(std::string("the directory holds no full-text index of this system"));
  auto fields = parse_json_string_array(db.get_metadata(kFieldsKey));
  if (!fields.ok()) return make_err("damaged field list: " + fields.error());
  return std::move(fields.value());
}

// Where a property's texts go: the field's place, or none.
std::optional<size_t> field_place(const std::vector<std::string>& fields, std::string_view name) {
  auto at = std::lower_bound(fields.begin(), fields.end(), name);
  if (at == fields.end() || *at != name) return std::nullopt;
  return static_cast<size_t>(at - fields.begin());
}

std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> prefixes_of(const std::vector<std::string>& fields) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) out.push_back(field_prefix(i));
  return out;
}

Xapian::Document make_document(Xapian::TermGenerator& terms, const std::vector<std::string>& fields,
                               const std::vector<std::string>& prefixes, int64_t id, const DocumentTexts& texts) {
  Xapian::Document doc;
  terms.set_document(doc);
  for (const auto& [name, text] : texts) {
    terms.index_text(text);
    // A phrase never runs from one property's text into the next one's.
    terms.increase_termpos(100);
    if (auto place = field_place(fields, name)) {
      terms.index_text(text, 1, prefixes[*place]);
      terms.increase_termpos(100);
    }
  }
  doc.add_boolean_term(id_term(id));
  doc.add_value(kIdSlot, std::to_string(id));
  return doc;
}

void write_format(Xapian::WritableDatabase& db, const std::vector<std::string>& fields) {
  db.set_metadata(kFormatKey, kFormat);
  db.set_metadata(kFieldsKey, json_string_array(fields));
}

bool is_table_file(const std::string& name) {
  return name.size() > 6 && name.compare(name.size() - 6, 6, ".glass") == 0;
}

// Notes the length of every table after a commit. Not noting them (a full
// disk) only leaves the next open unable to tell a table cut short; a note
// that a kill left half written reads as none, or at worst has the index
// rebuilt once.
void note_table_lengths(const std::string& dir) {
  auto entries = list_directory(dir);
  if (!entries.ok()) return;
  std::string text;
  for (const DirEntry& e : entries.value()) {
    if (!e.regular || !is_table_file(e.name)) continue;
    auto st = stat_path(dir + "/" + e.name);
    if (!st.ok() || !st.value()) return;
    text += e.name + " " + std::to_string(st.value()->size) + "\n";
  }
  (void)overwrite_file(dir + kLengthsFile, text);
}

// A table shorter than the last commit left it; none when every table is
// at least as long, or when no lengths were noted (an index written before
// they were, or a note that cannot be read).
std::optional<std::string> table_cut_short(const std::string& dir) {
  auto noted = read_file_if_exists(dir + kLengthsFile);
  if (!noted.ok() || !noted.value()) return std::nullopt;
  std::string_view rest = *noted.value();
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t space = line.find(' ');
    uint64_t length = 0;
    if (space == std::string_view::npos ||
        std::from_chars(line.data() + space + 1, line.data() + line.size(), length).ptr != line.data() + line.size())
      return std::nullopt;
    const std::string name(line.substr(0, space));
    if (!is_table_file(name) || name.find('/') != std::string::npos) return std::nullopt;
    auto st = stat_path(dir + "/" + name);
    const uint64_t now = st.ok() && st.value() ? st.value()->size : 0;
    if (now < length)
      return "the index table " + name + " holds " + std::to_string(now) + " bytes where its last commit left " +
             std::to_string(length);
  }
  return std::nullopt;
}

IndexFailure failure(IndexFailure::Kind kind, std::string text) { return IndexFailure{kind, std::move(text)}; }

}  // namespace

// ---- reader ----

// The identity of the index's version file (none: no file, or a reader
// over a writer's documents in memory).
std::optional<FileStat> version_stamp(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  auto st = stat_path(dir + kVersionFile);
  if (!st.ok()) return std::nullopt;
  return st.value();
}

bool same_stamp(const std::optional<FileStat>& a, const std::optional<FileStat>& b) {
  if (!a || !b) return false;
  return a->file_id == b->file_id && a->size == b->size && a->mtime_ns == b->mtime_ns;
}

struct InvertedIndex::Impl {
  Xapian::Database db;
  std::vector<std::string> fields;
  std::string dir;  // empty for a reader over a writer in memory
  std::optional<FileStat> stamp;
  Xapian::QueryParser parser;
  bool parser_ready = false;
  std::shared_ptr<DocumentIds> ids;

  DocumentIds& document_ids() {
    if (!ids) {
      ids = std::make_shared<DocumentIds>();
      ids->uuid = db.get_uuid();
    }
    ids->ready(db);
    return *ids;
  }

  void ready_parser() {
    if (parser_ready) return;
    parser = Xapian::QueryParser();
    parser.set_database(db);
    parser.set_default_op(Xapian::Query::OP_OR);
    for (size_t i = 0; i < fields.size(); ++i) parser.add_prefix(fields[i], field_prefix(i));
    parser_ready = true;
  }
};

InvertedIndex::InvertedIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InvertedIndex::~InvertedIndex() = default;

Result<std::unique_ptr<InvertedIndex>, std::string> InvertedIndex::open(const std::string& dir) {
  try {
    auto impl = std::make_unique<Impl>();
    // Stamped before opening: a commit in between makes the reader look
    // stale, never current.
    impl->dir = dir;
    impl->stamp = version_stamp(dir);
    if (auto cut = table_cut_short(dir)) return make_err(std::move(*cut));
    impl->db = Xapian::Database(dir, Xapian::DB_BACKEND_GLASS);
    impl->fields = DALQ_TRY(read_fields(impl->db));
    return std::unique_ptr<InvertedIndex>(new InvertedIndex(std::move(impl)));
  } catch (const Xapian::Error& e) {
    return make_err(error_text(e));
  } catch (const std::exception& e) {
    return make_err(std::string(e.what()));
  }
}

const std::vector<std::string>& InvertedIndex::property_fields() const { return impl_->fields; }

int64_t InvertedIndex::generation() const {
  try {
    const std::string g = impl_->db.get_metadata(kGenerationKey);
    int64_t out = -1;
    const auto [end, ec] = std::from_chars(g.data(), g.data() + g.size(), out);
    if (ec != std::errc() || end != g.data() + g.size()) return -1;
    return out;
  } catch (const Xapian::Error&) {
    return -1;
  }
}

std::string InvertedIndex::stamp() const {
  try {
    return impl_->db.get_metadata(kStampKey);
  } catch (const Xapian::Error&) {
    return std::string();
  }
}

bool InvertedIndex::has_property_field(std::string_view name) const {
  return field_place(impl_->fields, name).has_value();
}

uint64_t InvertedIndex::document_count() const {
  try {
    return impl_->db.get_doccount();
  } catch (const Xapian::Error&) {
    return 0;
  }
}

bool InvertedIndex::unchanged_on_disk() const { return same_stamp(impl_->stamp, version_stamp(impl_->dir)); }

Status<std::string> InvertedIndex::reopen() {
  try {
    impl_->stamp = version_stamp(impl_->dir);
    impl_->db.reopen();
    if (impl_->ids && impl_->db.get_uuid() != impl_->ids->uuid) impl_->ids.reset();
    impl_->fields = DALQ_TRY(read_fields(impl_->db));
    impl_->parser_ready = false;
    return Unit{};
  } catch (const Xapian::Error& e) {
    return make_err(error_text(e));
  }
}

Result<std::vector<SearchHit>, IndexFailure> InvertedIndex::search(std::string_view query, uint64_t limit,
                                                                   SearchOrder order) {
  Xapian::Query parsed;
  try {
    impl_->ready_parser();
    parsed = impl_->parser.parse_query(std::string(query), Xapian::QueryParser::FLAG_DEFAULT |
                                                               Xapian::QueryParser::FLAG_WILDCARD);
  } catch (const Xapian::QueryParserError& e) {
    return make_err(failure(IndexFailure::Kind::BadQuery, "parse fulltext query: " + e.get_msg()));
  } catch (const Xapian::Error& e) {
    // Expanding a wildcard reads the index: a failure there is the index's.
    return make_err(failure(IndexFailure::Kind::Unreadable, "parse fulltext query: " + e.get_msg()));
  }
  const uint64_t wanted = std::min<uint64_t>(std::max<uint64_t>(limit, 1), 0xFFFFFFFEu);
  // A commit by another writer while the search reads is met by reading the
  // latest commit once more.
  for (int attempt = 0;; ++attempt) {
    try {
      std::vector<SearchHit> hits;
      if (parsed.empty()) return hits;
      DocumentIds& ids = impl_->document_ids();
      if (order == SearchOrder::Unranked) {
        // Every hit weighs the same, so the match keeps them in document
        // order and computes no weight; one hit past the limit tells
        // whether the limit cuts them.
        if (parsed.get_type() == Xapian::Query::LEAF_TERM) {
          const std::vector<Xapian::docid> docs = term_documents(impl_->db, *parsed.get_terms_begin(), wanted + 1);
          if (docs.size() <= wanted) {
            hits.reserve(docs.size());
            for (Xapian::docid doc : docs)
              if (auto id = ids.id_of(impl_->db, doc)) hits.push_back(SearchHit{*id, 0.0f});
            std::sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) { return a.id < b.id; });
            return hits;
          }
        } else {
          Xapian::Enquire unranked(impl_->db);
          unranked.set_query(parsed);
          unranked.set_weighting_scheme(Xapian::BoolWeight());
          const Xapian::MSet mset = unranked.get_mset(0, static_cast<Xapian::doccount>(wanted + 1));
          if (mset.size() <= wanted) {
            read_hits(impl_->db, mset, false, ids, hits);
            std::sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) { return a.id < b.id; });
            return hits;
          }
        }
      }
      Xapian::Enquire enquire(impl_->db);
      enquire.set_query(parsed);
      read_hits(impl_->db, enquire.get_mset(0, static_cast<Xapian::doccount>(wanted)), true, ids, hits);
      return hits;
    } catch (const Xapian::DatabaseModifiedError& e) {
      if (attempt > 0 || !reopen().ok())
        return make_err(failure(IndexFailure::Kind::Unreadable, "search fulltext index: " + error_text(e)));
    } catch (const Xapian::Error& e) {
      return make_err(failure(IndexFailure::Kind::Unreadable, "search fulltext index: " + error_text(e)));
    }
  }
}

std::shared_ptr<DocumentIds> InvertedIndex::document_ids() const { return impl_->ids; }

void InvertedIndex::take_over_document_ids(std::shared_ptr<DocumentIds> ids) {
  if (!ids || impl_->dir.empty()) return;
  try {
    // An index without an identity (kept in memory) could be another one.
    const std::string uuid = impl_->db.get_uuid();
    if (!uuid.empty() && uuid == ids->uuid) impl_->ids = std::move(ids);
  } catch (const Xapian::Error&) {
  }
}

// ---- writer ----

struct InvertedIndexWriter::Impl {
  Xapian::WritableDatabase db;
  std::string dir;  // empty for an index kept in memory
  std::vector<std::string> fields;
  std::vector<std::string> prefixes;
  Xapian::TermGenerator terms;
  CommitMark mark;

  void set_fields(std::vector<std::string> f) {
    fields = std::move(f);
    prefixes = prefixes_of(fields);
  }

  Xapian::Document document(int64_t id, const DocumentTexts& texts) {
    return make_document(terms, fields, prefixes, id, texts);
  }
};

InvertedIndexWriter::InvertedIndexWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InvertedIndexWriter::~InvertedIndexWriter() = default;

Result<std::unique_ptr<InvertedIndexWriter>, std::string> InvertedIndexWriter::create(
    const std::string& dir, std::vector<std::string> property_fields) {
  property_fields = sorted_unique(std::move(property_fields));
  try {
    auto impl = std::make_unique<Impl>();
    impl->db = Xapian::WritableDatabase(dir, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS | kSync);
    impl->dir = dir;
    write_format(impl->db, property_fields);
    impl->set_fields(std::move(property_fields));
    return std::unique_ptr<InvertedIndexWriter>(new InvertedIndexWriter(std::move(impl)));
  } catch (const Xapian::Error& e) {
    return make_err(error_text(e));
  }
}

Result<std::unique_ptr<InvertedIndexWriter>, IndexFailure> InvertedIndexWriter::open(const std::string& dir) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->db = Xapian::WritableDatabase(dir, Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS | kSync);
    impl->dir = dir;
    auto fields = read_fields(impl->db);
    if (!fields.ok()) return make_err(failure(IndexFailure::Kind::Unreadable, fields.error()));
    impl->set_fields(std::move(fields).value());
    return std::unique_ptr<InvertedIndexWriter>(new InvertedIndexWriter(std::move(impl)));
  } catch (const Xapian::DatabaseLockError& e) {
    return make_err(failure(IndexFailure::Kind::Locked, error_text(e)));
  } catch (const Xapian::Error& e) {
    return make_err(failure(IndexFailure::Kind::Unreadable, error_text(e)));
  }
}

std::unique_ptr<InvertedIndexWriter> InvertedIndexWriter::in_memory(std::vector<std::string> property_fields) {
  property_fields = sorted_unique(std::move(property_fields));
  auto impl = std::make_unique<Impl>();
  impl->db = Xapian::WritableDatabase(std::string(), Xapian::DB_BACKEND_INMEMORY);
  write_format(impl->db, property_fields);
  impl->set_fields(std::move(property_fields));
  return std::unique_ptr<InvertedIndexWriter>(new InvertedIndexWriter(std::move(impl)));
}

const std::vector<std::string>& InvertedIndexWriter::property_fields() const { return impl_->fields; }

Status<std::string> InvertedIndexWriter::replace(int64_t id, const DocumentTexts& texts) {
  try {
    if (texts.empty()) impl_->db.delete_document(id_term(id));
    else impl_->db.replace_document(id_term(id), impl_->document(id, texts));
    return Unit{};
  } catch (const Xapian::Error& e) {
    return make_err(error_text(e));
  }
}

Status<std::string> InvertedIndexWriter::add_new(int64_t id, const DocumentTexts& texts) {
  if (texts.empty()) return Unit{};
  try {
    impl_->db.add_document(impl_->document(id, texts));
    return Unit{};
  } catch (const Xapian::Error& e) {
    return make_err(error_text(e));
  }
}

Status<std::string> InvertedIndexWriter::remove(int64_t id) { return replace(id, {}); }

void InvertedIndexWriter::set_commit_mark(CommitMark mark) { impl_->mark = std::move(mark); }

Status<std::string> InvertedIndexWriter::commit() {
  try {
    write_commit_mark(impl_->db, impl_->mark);
    impl_->db.commit();
    if (!impl_->dir.empty()) note_table_lengths(impl_->dir);
    return Unit{};
  } catch (const Xapian::Error& e) {
    return make_err(error_text(e));
  }
}

Result<std::unique_ptr<InvertedIndex>, std::string> InvertedIndexWriter::reader() const {
  try {
    auto impl = std::make_unique<InvertedIndex::Impl>();
    impl->db = impl_->db;
    impl->fields = impl_->fields;
    return std::unique_ptr<InvertedIndex>(new InvertedIndex(std::move(impl)));
  } catch (const Xapian::Error& e) {
    return make_err(error_text(e));
  }
}

// ---- builder ----

namespace {

// Documents go to the workers in batches: one lock per batch, not per
// document.
constexpr size_t kBatchDocuments = 256;

using Batch = std::vector<std::pair<int64_t, DocumentTexts>>;

std::string part_dir(const std::string& dir, size_t n) { return dir + ".part-" + std::to_string(n); }

}  // namespace

struct InvertedIndexBuilder::Impl {
  std::string dir;
  std::vector<std::string> fields;
  std::vector<std::string> prefixes;
  CommitMark mark;
  // One thread: the documents go straight into the directory.
  std::unique_ptr<InvertedIndexWriter> direct;

  // More: a worker per part, each taking the batches of its own queue.
  std::vector<std::thread> workers;
  std::vector<std::string> parts;
  std::mutex mu;
  std::condition_variable queued, taken;
  std::vector<std::deque<Batch>> queues;
  size_t queue_bound = 4;  // batches waiting per part
  bool closed = false;
  std::optional<std::string> failure;  // the first worker failure
  std::vector<Batch> filling;          // per part

  void fail(std::string what) {
    std::lock_guard<std::mutex> lock(mu);
    if (!failure) failure = std::move(what);
    for (auto& q : queues) q.clear();
    queued.notify_all();
    taken.notify_all();
  }

  void work(size_t part) {
    try {
      Xapian::WritableDatabase db(parts[part], Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS | kSync);
      Xapian::TermGenerator terms;
      std::deque<Batch>& queue = queues[part];
      for (;;) {
        Batch batch;
        {
          std::unique_lock<std::mutex> lock(mu);
          queued.wait(lock, [&] { return !queue.empty() || closed || failure; });
          if (failure) return;
          if (queue.empty()) break;  // closed and drained
          batch = std::move(queue.front());
          queue.pop_front();
          taken.notify_all();
        }
        for (const auto& [id, texts] : batch) db.add_document(make_document(terms, fields, prefixes, id, texts));
      }
      db.commit();
    } catch (const Xapian::Error& e) {
      fail(error_text(e));
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }

  Status<std::string> push(size_t part, Batch batch) {
    std::unique_lock<std::mutex> lock(mu);
    taken.wait(lock, [&] { return queues[part].size() < queue_bound || failure; });
    if (failure) return make_err(*failure);
    queues[part].push_back(std::move(batch));
    queued.notify_all();
    return Unit{};
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
    }
    queued.notify_all();
    for (std::thread& t : workers)
      if (t.joinable()) t.join();
  }

  void remove_parts() {
    for (const std::string& p : parts) (void)remove_tree(p);
  }

  // The parts merged into the directory, which then gets its metadata.
  Status<std::string> merge() {
    try {
      Xapian::Database all;
      for (const std::string& p : parts) all.add_database(Xapian::Database(p, Xapian::DB_BACKEND_GLASS));
      all.compact(dir, Xapian::DB_BACKEND_GLASS);
      Xapian::WritableDatabase db(dir, Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS | kSync);
      write_format(db, fields);
      write_commit_mark(db, mark);
      db.commit();
      note_table_lengths(dir);
      return Unit{};
    } catch (const Xapian::Error& e) {
      return make_err(error_text(e));
    }
  }
};

InvertedIndexBuilder::InvertedIndexBuilder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InvertedIndexBuilder::~InvertedIndexBuilder() {
  if (impl_->direct) return;
  impl_->fail("the build was abandoned");
  impl_->stop();
  impl_->remove_parts();
}

Result<std::unique_ptr<InvertedIndexBuilder>, std::string> InvertedIndexBuilder::create(
    const std::string& dir, std::vector<std::string> property_fields, unsigned threads) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->fields = sorted_unique(std::move(property_fields));
  impl->prefixes = prefixes_of(impl->fields);
  if (threads <= 1) {
    impl->direct = DALQ_TRY(InvertedIndexWriter::create(dir, impl->fields));
    return std::unique_ptr<InvertedIndexBuilder>(new InvertedIndexBuilder(std::move(impl)));
  }
  for (size_t n = 0; n < threads; ++n) {
    // A part left by a build that was cut short goes first.
    impl->parts.push_back(part_dir(dir, n));
    auto removed = remove_tree(impl->parts.back());
    if (!removed.ok()) return make_err(removed.error());
  }
  impl->queues.resize(threads);
  impl->filling.resize(threads);
  std::unique_ptr<InvertedIndexBuilder> out(new InvertedIndexBuilder(std::move(impl)));
  Impl& i = *out->impl_;
  try {
    for (size_t n = 0; n < i.parts.size(); ++n) i.workers.emplace_back([&i, n] { i.work(n); });
  } catch (const std::exception& e) {
    return make_err(std::string("start index workers: ") + e.what());
  }
  return out;
}

size_t InvertedIndexBuilder::parts() const { return impl_->direct ? 1 : impl_->parts.size(); }

Status<std::string> InvertedIndexBuilder::add_new(size_t part, int64_t id, DocumentTexts texts) {
  if (impl_->direct) return impl_->direct->add_new(id, texts);
  if (texts.empty()) return Unit{};
  Impl& i = *impl_;
  Batch& filling = i.filling.at(part);
  if (filling.empty()) filling.reserve(kBatchDocuments);
  filling.emplace_back(id, std::move(texts));
  if (filling.size() < kBatchDocuments) return Unit{};
  return i.push(part, std::exchange(filling, Batch{}));
}

void InvertedIndexBuilder::set_commit_mark(CommitMark mark) {
  if (impl_->direct) impl_->direct->set_commit_mark(mark);
  impl_->mark = std::move(mark);
}

Status<std::string> InvertedIndexBuilder::finish() {
  Impl& i = *impl_;
  if (i.direct) return i.direct->commit();
  for (size_t n = 0; n < i.filling.size(); ++n)
    if (!i.filling[n].empty()) DALQ_TRY(i.push(n, std::exchange(i.filling[n], Batch{})));
  i.stop();
  if (i.failure) return make_err(*i.failure);
  auto merged = i.merge();
  i.remove_parts();
  return merged;
}

}  // namespace dalq::fts
