// The inverted index behind one full-text index: a directory holding the
// documents of the indexed entities, each under its entity id, with one text
// field of all its indexed texts ("__dalq_all") and one field per indexed
// property. This is the only unit that knows the search library (Xapian);
// everything above it speaks of entity ids, fields, texts and scores.
//
// Errors are the library's texts; callers put their context in front.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/result.h"

namespace dalq::fts {

// The field names the index layer reserves: the entity id and all texts.
inline constexpr std::string_view kIdField = "__dalq_node_id";
inline constexpr std::string_view kAllField = "__dalq_all";

// One entity's indexed texts: (property name, text) in name order.
using DocumentTexts = std::vector<std::pair<std::string, std::string>>;

struct SearchHit {
  int64_t id = 0;
  float score = 0;
};

// How a search orders its hits. Ranked: best first, each hit weighed.
// Unranked: every hit in ascending id, no weight computed (scores 0), for a
// caller that reads neither the scores nor the order; a search that finds
// more hits than its limit is ranked after all, since which of them are kept
// then depends on rank.
enum class SearchOrder : uint8_t { Ranked, Unranked };

// What a commit is stamped with: the catalog generation it makes current,
// and the stamp the catalog records beside it (new at every commit). An
// index left behind by a later commit's failure, restored beside another
// copy of the database, or left by another database whose file was copied
// over this one, is told from the current one by the two.
struct CommitMark {
  int64_t generation = -1;  // -1: none stamped
  std::string stamp;        // empty: none stamped
};

// Why a search or an opening for writing failed: the library's text, and
// whether the index as it stands could not be read (damaged, cut short,
// missing parts: a rebuild from the graph mends it), another process holds
// its write lock (it is busy, not broken), or the query text is malformed.
struct IndexFailure {
  enum class Kind : uint8_t { Unreadable, Locked, BadQuery };
  Kind kind = Kind::Unreadable;
  std::string text;
};

class InvertedIndexWriter;

// The entity id of each document of one index, read from the index's values
// once the searches of its readers have read enough of them one by one; a
// reader opened after a commit takes over its predecessor's (a document's
// entity never changes while the index is the same one). Opaque here.
struct DocumentIds;

// An index opened for reading. Holds its field list (property fields in
// ascending name order, without the reserved fields).
class InvertedIndex {
 public:
  ~InvertedIndex();
  InvertedIndex(const InvertedIndex&) = delete;
  InvertedIndex& operator=(const InvertedIndex&) = delete;

  // Opens the index in a directory; fails when the directory holds no index
  // of ours (missing, unreadable, damaged, without its field list, or with a
  // table shorter than its last commit left it).
  static Result<std::unique_ptr<InvertedIndex>, std::string> open(const std::string& dir);

  const std::vector<std::string>& property_fields() const;
  bool has_property_field(std::string_view name) const;
  uint64_t document_count() const;
  // The generation stamped by the last commit (see the writer); -1 for none.
  int64_t generation() const;
  // The stamp of the last commit; empty for none.
  std::string stamp() const;

  // Catches up with what was committed since it was opened.
  Status<std::string> reopen();

  // Whether the directory still holds what this reader opened: no commit,
  // rebuild or removal since (the index's version file is the one it saw).
  // A reader kept between queries is used again only while this holds.
  bool unchanged_on_disk() const;

  // The best `limit` (at least 1) documents for a query in the library's
  // syntax: plain terms search all texts, "name:term" the property field of
  // that name; best first, ties by ascending id. A malformed query fails
  // with "parse fulltext query: ..." (BadQuery) and a failed search with
  // "search fulltext index: ..." (Unreadable). The parser is made once per
  // reader.
  Result<std::vector<SearchHit>, IndexFailure> search(std::string_view query, uint64_t limit,
                                                      SearchOrder order = SearchOrder::Ranked);

  // The ids this reader has learnt, for the reader that replaces it; taken
  // over only when both read the same index (not one rebuilt in between).
  std::shared_ptr<DocumentIds> document_ids() const;
  void take_over_document_ids(std::shared_ptr<DocumentIds> ids);

 private:
  struct Impl;
  explicit InvertedIndex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class InvertedIndexWriter;
};

// An index opened for writing; nothing is visible to readers before commit.
class InvertedIndexWriter {
 public:
  ~InvertedIndexWriter();
  InvertedIndexWriter(const InvertedIndexWriter&) = delete;
  InvertedIndexWriter& operator=(const InvertedIndexWriter&) = delete;

  // A new, empty index in `dir` (which must exist and be empty) with these
  // property fields.
  static Result<std::unique_ptr<InvertedIndexWriter>, std::string> create(const std::string& dir,
                                                                         std::vector<std::string> property_fields);
  // The index already in `dir`; Locked while another writer holds it.
  static Result<std::unique_ptr<InvertedIndexWriter>, IndexFailure> open(const std::string& dir);
  // An index kept in memory only (tests): nothing reaches a directory.
  static std::unique_ptr<InvertedIndexWriter> in_memory(std::vector<std::string> property_fields);

  const std::vector<std::string>& property_fields() const;

  // The entity's document becomes these texts: every text goes into the
  // all-text field and into its property's field when the index has one. No
  // text: the entity is removed.
  Status<std::string> replace(int64_t id, const DocumentTexts& texts);
  // The same for an entity known to have no document yet (a new index being
  // filled): no lookup of an earlier one.
  Status<std::string> add_new(int64_t id, const DocumentTexts& texts);
  Status<std::string> remove(int64_t id);
  // Stamps the next commit.
  void set_commit_mark(CommitMark mark);
  // Commits, then notes the lengths of the index's tables beside them: the
  // library only ever grows them, so a table found shorter when the index is
  // next opened was cut short.
  Status<std::string> commit();

  // A reader over this writer's documents (committed or not); for indexes
  // kept in memory.
  Result<std::unique_ptr<InvertedIndex>, std::string> reader() const;

 private:
  struct Impl;
  explicit InvertedIndexWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A new index filled from many documents at once (a full rebuild), in
// parts: with more than one thread, each part is indexed on a worker thread
// of its own into a directory beside the index ("{dir}.part-{n}"), and
// finish() merges the parts into the directory, part after part, and
// removes them; with one, the one part goes straight into the directory.
// Nothing is committed to the directory before finish().
class InvertedIndexBuilder {
 public:
  ~InvertedIndexBuilder();
  InvertedIndexBuilder(const InvertedIndexBuilder&) = delete;
  InvertedIndexBuilder& operator=(const InvertedIndexBuilder&) = delete;

  // `dir` must exist and be empty; one part per thread.
  static Result<std::unique_ptr<InvertedIndexBuilder>, std::string> create(const std::string& dir,
                                                                          std::vector<std::string> property_fields,
                                                                          unsigned threads);
  size_t parts() const;
  // An entity known to have no document yet, into a part (below parts());
  // no text: nothing is added. The merged index keeps each part's order. A
  // worker's failure is returned by a later add or by finish().
  Status<std::string> add_new(size_t part, int64_t id, DocumentTexts texts);
  void set_commit_mark(CommitMark mark);
  Status<std::string> finish();

 private:
  struct Impl;
  explicit InvertedIndexBuilder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dalq::fts
