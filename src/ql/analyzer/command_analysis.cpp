// Administrative commands: index and constraint definitions (with the
// defaults and aliases of the vector index options), DROP, SHOW CURRENT GRAPH
// SHAPE, MIGRATE DATABASE and VACUUM DATABASE.
#include <fmt/format.h>

#include <cctype>

#include "ql/analyzer/analyzer.h"

namespace dalq {

namespace {

// Case-insensitive equality, byte by byte, used to match option keys. Unequal lengths fail before
// the loop, so a position taken from a is also valid in b; two empty texts are equal.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because std::tolower is undefined for negative values other than EOF,
    // and a plain char above 127 may be negative.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Works on its own by-value copy, so the caller's text keeps its case.
std::string ascii_lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string trim(std::string_view s) {
  // The range [a, b) shrinks from both ends. The second loop stops at a, so a text of nothing but
  // spaces gives an empty string and b never runs below zero. For "  {} " a ends at 2 and b at 4,
  // which leaves "{}".
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Index and constraint names must be plain names, not parameters.
AResult<std::optional<std::string>> plain_name(const std::optional<NameOrParameter>& n) {
  // A name that was not written is a valid result and comes back as an empty optional; the caller
  // decides. CREATE INDEX and CREATE CONSTRAINT pass it on, while the full-text and vector forms
  // stop.
  if (!n) return std::optional<std::string>{};
  if (const auto* name = std::get_if<NameOrParameterName>(&n->value))
    return std::optional<std::string>{name->text};
  // A parameter in place of the name ends the analysis, with the parameter's own span so that the
  // message can point at it.
  return conversion_stop(ConversionErrorKind::NotSupportedYet, n->span);
}

// Flattens the node form and the relationship form into one struct. The kind field then tells
// whether label_or_type holds a label or a relationship type.
command::SinglePattern single_pattern(const CommandPattern& p) {
  command::SinglePattern out;
  if (const auto* n = std::get_if<CommandNodePattern>(&p.value)) {
    out.var = n->variable.text;
    out.label_or_type = n->label.text;
    out.kind = EntityKind::Node;
  } else {
    // std::get throws if the variant holds anything else, so a third pattern form would need its
    // own branch here.
    const auto& r = std::get<CommandRelPattern>(p.value);
    out.var = r.variable.text;
    out.label_or_type = r.rel_type.text;
    out.kind = EntityKind::Relationship;
  }
  return out;
}

command::MultiPattern multi_pattern(const IndexPattern& p) {
  command::MultiPattern out;
  out.var = p.variable.text;
  // Names keep their source order. The kind applies to the whole list, so labels and relationship
  // types cannot be mixed in one pattern.
  for (const auto& n : p.names) out.labels_or_types.push_back(n.text);
  out.kind = p.is_relationship ? EntityKind::Relationship : EntityKind::Node;
  return out;
}

// ---- vector index options -------------------------------------------------

// The entries in source order, the entries of an indexConfig map placed
// right after it.
void flatten_options(const std::vector<OptionEntry>& in, std::vector<const OptionEntry*>& out) {
  // The output holds pointers into the parsed options, so those must outlive it and must not be
  // changed meanwhile. Since lookups take the first match, {dimensions: 4, indexConfig:
  // {dimensions: 8}} gives 4, and the reverse order gives 8.
  for (const auto& e : in) {
    out.push_back(&e);
    if (ieq(e.key.text, "indexConfig")) {
      if (const auto* m = std::get_if<std::vector<OptionEntry>>(&e.value.value))
        flatten_options(*m, out);
    }
  }
}

// The first entry whose key equals any alias decides; a value of the wrong
// form counts as absent.
const OptionEntry* find_option(const std::vector<const OptionEntry*>& entries,
                               std::initializer_list<std::string_view> aliases) {
  // Source order outranks the order of the aliases. With {similarity_function: 'dot', metric:
  // 'l2'} the first entry is returned, although "metric" is the first alias asked for.
  for (const OptionEntry* e : entries) {
    for (auto a : aliases)
      if (ieq(e->key.text, a)) return e;
  }
  return nullptr;
}

std::optional<std::string> text_option(const std::vector<const OptionEntry*>& entries,
                                       std::initializer_list<std::string_view> aliases) {
  const OptionEntry* e = find_option(entries, aliases);
  if (!e) return std::nullopt;
  // Only the entry that find_option chose is looked at. With {metric: 5, similarity_function:
  // 'cosine'} the number is found first, is not a text, and the second entry is not tried.
  if (const auto* s = std::get_if<std::string>(&e->value.value)) return *s;
  return std::nullopt;
}

std::optional<uint64_t> uint_option(const std::vector<const OptionEntry*>& entries,
                                    std::initializer_list<std::string_view> aliases) {
  const OptionEntry* e = find_option(entries, aliases);
  if (!e) return std::nullopt;
  // The sign is tested before the cast, because -1 cast to uint64_t would become the largest
  // value. A negative number therefore counts as absent and the caller's default applies.
  if (const auto* i = std::get_if<int64_t>(&e->value.value); i && *i >= 0)
    return static_cast<uint64_t>(*i);
  return std::nullopt;
}

}  // namespace

command::VectorIndexOptions parse_vector_index_options(const std::vector<OptionEntry>& options,
                                                       AnalyzerContext& c) {
  std::vector<const OptionEntry*> entries;
  // The nested indexConfig entries must be flattened in before the lookups below, which search
  // this one list and do not descend into maps.
  flatten_options(options, entries);
  command::VectorIndexOptions o;
  // Zero stands for dimensions that were left out, were negative or were not an integer.
  o.dimensions = uint_option(entries, {"dimensions", "vector.dimensions"}).value_or(0);
  // Synonyms are folded to one spelling after lowering: "Euclidean" becomes "l2",
  // "MAX_INNER_PRODUCT" becomes "dot", and "Cosine" is merely lowered to "cosine". Without a
  // metric entry the field keeps the default of its struct.
  if (auto m = text_option(entries, {"metric", "similarity_function", "vector.similarity_function"})) {
    std::string lower = ascii_lower(*m);
    if (lower == "euclidean" || lower == "l2")
      o.metric = "l2";
    else if (lower == "inner_product" || lower == "max_inner_product" || lower == "dot")
      o.metric = "dot";
    else
      o.metric = lower;  // validated by the index subsystem
  }
  o.scalar_kind = text_option(entries, {"scalar_kind", "scalarKind"}).value_or("f32");
  o.sidecar_engine = text_option(entries, {"sidecar_engine", "sidecarEngine"}).value_or("usearch");
  o.embedder = text_option(entries, {"embedder", "dalq.embedder"});
  // The default depends on the embedder, so the embedder has to be read first: with one the policy
  // is "required", without one it is "none".
  o.cache_policy = text_option(entries, {"cache_policy", "cachePolicy"})
                       .value_or(o.embedder ? "required" : "none");
  // The default policy can never trigger this error; it takes an explicit policy other than "none"
  // with no embedder. The error is recorded and the remaining options are still read.
  if (!o.embedder && o.cache_policy != "none")
    c.raise(AnalysisErrorKind::VectorCachePolicyNeedsEmbedder, std::nullopt);
  o.cache_engine = text_option(entries, {"cache_engine", "cacheEngine"}).value_or("row_blob_v1");
  o.cache_schema_version =
      uint_option(entries, {"cache_schema_version", "cacheSchemaVersion"}).value_or(1);
  o.embedder_fingerprint = text_option(
      entries, {"embedder_fingerprint", "embedderFingerprint", "dalq.embedder_fingerprint"});
  o.cache_options_json = text_option(entries, {"cache_options_json", "cacheOptionsJson"}).value_or("{}");

  std::vector<std::string> fragments;
  // Each key is looked up in any letter case but written out in the spelling listed here. The
  // fixed list also fixes the order of the fragments, whatever the order in the statement.
  for (const char* key : {"vector.hnsw.m", "vector.hnsw.ef_construction", "vector.hnsw.ef_search"}) {
    if (auto v = uint_option(entries, {key})) fragments.push_back(fmt::format("\"{}\":{}", key, *v));
  }
  auto sidecar = text_option(entries, {"sidecar_options_json", "sidecarOptionsJson"});
  // Three sources in order of strength: an explicit options text, the fragments, and "{}". A text
  // that is "{}" apart from outer spaces says nothing, so it does not displace the fragments.
  if (fragments.empty()) {
    o.sidecar_options_json = sidecar.value_or("{}");
  } else if (sidecar && trim(*sidecar) != "{}") {
    o.sidecar_options_json = *sidecar;  // an explicit options text wins over the fragments
  } else {
    // The fragments are complete key and value pairs, so commas and braces are enough to make an
    // object. With m 16 and ef_search 50 the result is
    // {"vector.hnsw.m":16,"vector.hnsw.ef_search":50}.
    std::string joined;
    for (size_t i = 0; i < fragments.size(); ++i) {
      if (i) joined += ",";
      joined += fragments[i];
    }
    o.sidecar_options_json = "{" + joined + "}";
  }
  return o;
}

namespace {

// A property type requirement: exactly one atom of a coded form, no list
// suffix. Gives the type code and the nullability flag.
AResult<std::pair<uint8_t, bool>> constraint_type(const PropertyType& t) {
  // This test must come before the one below, which would also catch an empty list but report it
  // as unsupported.
  if (t.parts.empty()) return make_err(AnalysisStop{FrontEndFault::CreateIndexEmptyTypeUnion});
  if (t.parts.size() != 1 || !t.parts[0].list_suffixes.empty())
    return conversion_stop(ConversionErrorKind::NotSupportedYet);
  // Stays unset until the switch, which either assigns it or returns. The numbers go into the
  // requirements as they are, so they must agree with whatever reads those.
  uint8_t code;
  switch (t.parts[0].atom.kind) {
    case PropertyTypeAtomKind::String:
      code = 0;
      break;
    case PropertyTypeAtomKind::Integer:
      code = 1;
      break;
    case PropertyTypeAtomKind::Float:
      code = 2;
      break;
    case PropertyTypeAtomKind::Boolean:
      code = 3;
      break;
    default:
      return conversion_stop(ConversionErrorKind::NotSupportedYet);
  }
  return std::pair<uint8_t, bool>{code, t.parts[0].not_null};
}

CreateExistence existence(bool or_replace, bool if_not_exists) {
  return CreateExistence{or_replace, if_not_exists};
}

// Dispatches on the position of the alternative in the parsed variant, so the case numbers must
// follow the order in which the variant lists its commands. A returned stop ends the analysis at
// once, whereas c.raise records an error and lets it go on to find more.
AResult<AnalyzedCommand> analyze_command_body(AnalyzerContext& c, const ParsedCommand& cmd) {
  switch (cmd.value.index()) {
    case 0: {
      const auto& x = std::get<CmdCreateIndex>(cmd.value);
      command::CreateIndex out;
      out.name = DALQ_TRY(plain_name(x.name));
      out.pattern = single_pattern(x.pattern);
      if (x.properties.empty())
        return make_err(AnalysisStop{FrontEndFault::CreateIndexEmptyPropertyList});
      // The emptiness test above makes front() and back() valid here. The span runs from the first
      // property's variable to the last property's key, so the message covers the whole list.
      if (x.properties.size() > 1)
        return refusal_stop("CREATE INDEX on several properties is not supported yet",
                            span_union(x.properties.front().variable.span, x.properties.back().key.span));
      // In an index over (n:Person) the property must be written n.name; m.name raises the error.
      // Only the key is stored below, so the variable would otherwise be lost unnoticed.
      if (x.properties[0].variable.text != out.pattern.var)
        c.raise(AnalysisErrorKind::IndexVariableMismatch, std::nullopt);
      out.property = x.properties[0].key.text;
      out.existence = existence(x.or_replace, x.if_not_exists);
      return AnalyzedCommand(std::move(out));
    }
    case 1:
    case 2: {
      // Full-text and vector definitions share their checks up to the name list and part ways
      // afterwards. The flag picks the alternative, which keeps each std::get below on the one
      // that is held.
      const bool vec = cmd.value.index() == 2;
      const auto& name = vec ? std::get<CmdCreateVectorIndex>(cmd.value).name
                             : std::get<CmdCreateFulltextIndex>(cmd.value).name;
      const auto& pattern = vec ? std::get<CmdCreateVectorIndex>(cmd.value).pattern
                                : std::get<CmdCreateFulltextIndex>(cmd.value).pattern;
      const auto& props = vec ? std::get<CmdCreateVectorIndex>(cmd.value).properties
                              : std::get<CmdCreateFulltextIndex>(cmd.value).properties;
      auto n = DALQ_TRY(plain_name(name));
      // Unlike a plain index, these two kinds must be named. The check also makes the later
      // dereference of n valid.
      if (!n) return conversion_stop(ConversionErrorKind::NotSupportedYet);
      if (props.empty()) return make_err(AnalysisStop{FrontEndFault::CreateIndexEmptyPropertyList});
      command::MultiPattern mp = multi_pattern(pattern);
      std::vector<std::string> names;
      for (const auto& p : props) {
        // Runs for each property, so a statement with two wrong variables raises two errors. The
        // key is kept either way, since the recorded error already marks the statement.
        if (p.variable.text != mp.var) c.raise(AnalysisErrorKind::IndexVariableMismatch, std::nullopt);
        names.push_back(p.key.text);
      }
      if (!vec) {
        const auto& x = std::get<CmdCreateFulltextIndex>(cmd.value);
        command::CreateFulltextIndex out;
        out.name = std::move(*n);
        out.pattern = std::move(mp);
        out.properties = std::move(names);
        out.analyzer = "standard";
        out.existence = existence(x.or_replace, x.if_not_exists);
        return AnalyzedCommand(std::move(out));
      }
      const auto& x = std::get<CmdCreateVectorIndex>(cmd.value);
      command::CreateVectorIndex out;
      out.name = std::move(*n);
      out.pattern = std::move(mp);
      out.properties = std::move(names);
      // A named empty vector lets both arms of the conditional below be lvalues of the same type,
      // so a missing options map needs no special case in the parser of options.
      static const std::vector<OptionEntry> kNoOptions;
      out.options = parse_vector_index_options(x.options ? *x.options : kNoOptions, c);
      out.existence = existence(x.or_replace, x.if_not_exists);
      return AnalyzedCommand(std::move(out));
    }
    case 3: {
      const auto& x = std::get<CmdCreateConstraint>(cmd.value);
      command::CreateConstraint out;
      out.name = DALQ_TRY(plain_name(x.name));
      out.pattern = single_pattern(x.pattern);
      out.existence = existence(x.or_replace, x.if_not_exists);
      if (const auto* c25 = std::get_if<ConstraintBodyC25>(&x.body.value)) {
        if (c25->properties.empty())
          return make_err(AnalysisStop{FrontEndFault::CreateIndexEmptyPropertyList});
        std::vector<std::string> keys;
        for (const auto& p : c25->properties) {
          if (p.variable.text != out.pattern.var)
            c.raise(AnalysisErrorKind::ConstraintVariableMismatch, std::nullopt);
          keys.push_back(p.key.text);
        }
        // Index 0 makes one requirement per key, 1 and 2 make a single requirement over all keys,
        // and the rest is a type constraint with one requirement per key.
        const auto& kind = c25->kind.value;
        switch (kind.index()) {
          case 0:  // required (NOT NULL)
            for (auto& k : keys)
              out.requirements.emplace_back(command::PropertyRequirement{k, true, std::nullopt});
            break;
          case 1:
          case 2: {
            ConstraintEntity q = kind.index() == 1 ? std::get<ConstraintUnique>(kind).entity
                                                   : std::get<ConstraintKey>(kind).entity;
            // A qualifier written after UNIQUE or KEY stops the analysis instead of being dropped
            // silently.
            if (q != ConstraintEntity::NotWritten)
              return conversion_stop(ConversionErrorKind::NotSupportedYet);
            // The kind's own index goes in as the code, 1 for unique and 2 for key. The keys stay
            // together because the combination is what is constrained, not each property alone.
            out.requirements.emplace_back(
                command::CompositeRequirement{static_cast<uint8_t>(kind.index()), std::move(keys)});
            break;
          }
          default: {
            // The type is checked once and then applied to each key. Its nullability flag becomes
            // the required flag, so a type marked NOT NULL also demands that the property is
            // present.
            auto [code, required] = DALQ_TRY(constraint_type(std::get<ConstraintType>(kind).type));
            for (auto& k : keys)
              out.requirements.emplace_back(command::PropertyRequirement{k, required, code});
            break;
          }
        }
      } else {
        // In this body each property brings its own type, so the type check runs per pair and the
        // first unsupported type stops the whole command.
        for (const auto& pair : std::get<ConstraintBodyDalq>(x.body.value).pairs) {
          auto [code, required] = DALQ_TRY(constraint_type(pair.type));
          out.requirements.emplace_back(
              command::PropertyRequirement{pair.property.text, required, code});
        }
      }
      return AnalyzedCommand(std::move(out));
    }
    case 4: {
      const auto& x = std::get<CmdDrop>(cmd.value);
      command::Drop out;
      out.target = x.kind == DropKind::Constraint ? command::DropTarget::Constraint
                                                  : command::DropTarget::Index;
      std::optional<NameOrParameter> n = x.name;
      // plain_name gives an empty optional only for an empty input. The input here is always
      // filled from x.name, so the dereference is valid once DALQ_TRY has passed.
      out.name = *DALQ_TRY(plain_name(n));
      out.if_exists = x.if_exists;
      return AnalyzedCommand(std::move(out));
    }
    case 5: {
      const auto& x = std::get<CmdShowGraphShape>(cmd.value);
      command::ShowCurrentGraphShape out;
      if (x.yield) {
        if (x.yield->all) {
          out.yield = command::YieldAll{};
          // The columns are declared before WHERE and RETURN are analysed below, as those resolve
          // names in the same scope. Their types are dynamic, so operand checks let them pass.
          for (const char* col : kGraphShapeColumns) c.declare(col, std::nullopt, inferred::Dyn{});
        } else {
          std::vector<command::YieldItem> items;
          for (const auto& item : x.yield->items) {
            // An alias replaces the column name in scope: after YIELD a AS b only b is declared.
            // Two items ending in the same name raise the shadowing error from declare.
            const SpannedName& n = item.alias ? *item.alias : item.field;
            c.declare(n.text, n.span, inferred::Dyn{});
            std::optional<std::string> alias;
            if (item.alias) alias = item.alias->text;
            items.push_back(command::YieldItem{item.field.text, std::move(alias)});
          }
          out.yield = std::move(items);
        }
        if (x.yield->where) out.where_ = DALQ_TRY(analyze_expression(c, *x.yield->where)).expr;
      }
      if (x.return_body) out.projection = DALQ_TRY(analyze_projection(c, *x.return_body, true));
      return AnalyzedCommand(std::move(out));
    }
    case 6:
      return AnalyzedCommand(command::MigrateDatabase{});
    // Takes whatever index is left, so a new command added to the variant would be read as VACUUM
    // until it gets its own case.
    default:
      return AnalyzedCommand(command::VacuumDatabase{});
  }
}

}  // namespace

StatementOutcome analyze_command(const ParsedCommand& cmd, std::string_view text,
                                 const TokenSpans& spans) {
  // A fresh context per command, so neither scope nor errors carry over from another statement.
  AnalyzerContext c;
  auto r = analyze_command_body(c, cmd);
  // The errors recorded before a stop are handed over together with it. On the other path they go
  // along with the finished statement, because an analysis that ran to its end may still have
  // raised some.
  if (!r.ok()) return finish_statement(c.errors, r.error(), std::nullopt, text, spans);
  return finish_statement(c.errors, std::nullopt,
                          AnalyzedStatement(statement::Command{std::move(*r)}), text, spans);
}

}  // namespace dalq
