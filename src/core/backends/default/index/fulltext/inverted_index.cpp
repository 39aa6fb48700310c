#include "core/backends/default/index/fulltext/inverted_index.h"

#include <xapian.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/backends/default/index/catalogs.h"

// Layout of an index directory (a Xapian Glass database):
// - one document per entity, found by its unique term "Q" + decimal id; the
//   id is also in value slot 0 (decimal text);
// - all texts indexed without a prefix (the all-text field, with positions
//   so that phrases work); each property's texts once more under the prefix
//   of its field, "XF" + the field's place in the field list + ":";
// - metadata "dalq:format" ("1") and "dalq:fields" (the JSON array of the
//   property field names, ascending), which tell an index of ours, and
//   "dalq:generation", the catalog generation its last commit made current.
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

std::string id_term(int64_t id) { return "Q" + std::to_string(id); }
std::string field_prefix(size_t place) { return "XF" + std::to_string(place) + ":"; }

std::string error_text(const Xapian::Error& e) { return e.get_description(); }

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

}  // namespace

// ---- reader ----

struct InvertedIndex::Impl {
  Xapian::Database db;
  std::vector<std::string> fields;
};

InvertedIndex::InvertedIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InvertedIndex::~InvertedIndex() = default;

Result<std::unique_ptr<InvertedIndex>, std::string> InvertedIndex::open(const std::string& dir) {
  try {
    auto impl = std::make_unique<Impl>();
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

Status<std::string> InvertedIndex::reopen() {
  try {
    impl_->db.reopen();
    impl_->fields = DALQ_TRY(read_fields(impl_->db));
    return Unit{};
  } catch (const Xapian::Error& e) {
    return make_err(error_text(e));
  }
}

Result<std::vector<SearchHit>, std::string> InvertedIndex::search(std::string_view query, uint64_t limit) const {
  Xapian::Query parsed;
  try {
    Xapian::QueryParser parser;
    parser.set_database(impl_->db);
    parser.set_default_op(Xapian::Query::OP_OR);
    for (size_t i = 0; i < impl_->fields.size(); ++i) parser.add_prefix(impl_->fields[i], field_prefix(i));
    parsed = parser.parse_query(std::string(query), Xapian::QueryParser::FLAG_DEFAULT |
                                                        Xapian::QueryParser::FLAG_WILDCARD);
  } catch (const Xapian::Error& e) {
    return make_err("parse fulltext query: " + e.get_msg());
  }
  try {
    std::vector<SearchHit> hits;
    if (parsed.empty()) return hits;
    Xapian::Enquire enquire(impl_->db);
    enquire.set_query(parsed);
    const auto count = static_cast<Xapian::doccount>(std::min<uint64_t>(std::max<uint64_t>(limit, 1), 0xFFFFFFFFu));
    const Xapian::MSet mset = enquire.get_mset(0, count);
    hits.reserve(mset.size());
    for (auto it = mset.begin(); it != mset.end(); ++it) {
      const std::string value = it.get_document().get_value(kIdSlot);
      int64_t id = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
      if (ec != std::errc() || end != value.data() + value.size()) continue;  // no id: skipped
      hits.push_back(SearchHit{id, static_cast<float>(it.get_weight())});
    }
    return hits;
  } catch (const Xapian::Error& e) {
    return make_err("search fulltext index: " + error_text(e));
  }
}

// ---- writer ----

struct InvertedIndexWriter::Impl {
  Xapian::WritableDatabase db;
  std::vector<std::string> fields;
  std::vector<std::string> prefixes;
  Xapian::TermGenerator terms;
  int64_t generation = -1;

  void set_fields(std::vector<std::string> f) {
    fields = std::move(f);
    prefixes.clear();
    for (size_t i = 0; i < fields.size(); ++i) prefixes.push_back(field_prefix(i));
  }

  Xapian::Document document(int64_t id, const DocumentTexts& texts) {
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
};

InvertedIndexWriter::InvertedIndexWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InvertedIndexWriter::~InvertedIndexWriter() = default;

Result<std::unique_ptr<InvertedIndexWriter>, std::string> InvertedIndexWriter::create(
    const std::string& dir, std::vector<std::string> property_fields) {
  std::sort(property_fields.begin(), property_fields.end());
  property_fields.erase(std::unique(property_fields.begin(), property_fields.end()), property_fields.end());
  try {
    auto impl = std::make_unique<Impl>();
    impl->db = Xapian::WritableDatabase(dir, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS | kSync);
    impl->db.set_metadata(kFormatKey, kFormat);
    impl->db.set_metadata(kFieldsKey, json_string_array(property_fields));
    impl->set_fields(std::move(property_fields));
    return std::unique_ptr<InvertedIndexWriter>(new InvertedIndexWriter(std::move(impl)));
  } catch (const Xapian::Error& e) {
    return make_err(error_text(e));
  }
}

Result<std::unique_ptr<InvertedIndexWriter>, std::string> InvertedIndexWriter::open(const std::string& dir) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->db = Xapian::WritableDatabase(dir, Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS | kSync);
    impl->set_fields(DALQ_TRY(read_fields(impl->db)));
    return std::unique_ptr<InvertedIndexWriter>(new InvertedIndexWriter(std::move(impl)));
  } catch (const Xapian::Error& e) {
    return make_err(error_text(e));
  }
}

std::unique_ptr<InvertedIndexWriter> InvertedIndexWriter::in_memory(std::vector<std::string> property_fields) {
  std::sort(property_fields.begin(), property_fields.end());
  property_fields.erase(std::unique(property_fields.begin(), property_fields.end()), property_fields.end());
  auto impl = std::make_unique<Impl>();
  impl->db = Xapian::WritableDatabase(std::string(), Xapian::DB_BACKEND_INMEMORY);
  impl->db.set_metadata(kFormatKey, kFormat);
  impl->db.set_metadata(kFieldsKey, json_string_array(property_fields));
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

void InvertedIndexWriter::set_generation(int64_t generation) { impl_->generation = generation; }

Status<std::string> InvertedIndexWriter::commit() {
  try {
    if (impl_->generation >= 0) impl_->db.set_metadata(kGenerationKey, std::to_string(impl_->generation));
    impl_->db.commit();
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

}  // namespace dalq::fts
