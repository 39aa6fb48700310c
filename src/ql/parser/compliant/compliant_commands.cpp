// Command and property-type rules of the compliant grammar.
#include "ql/parser/compliant/compliant_grammar.h"
#include "ql/parser/stack_guard.h"

namespace dalq::grammar {

namespace {
TokenKind kind_of(TokenKindTag t) { return TokenKind::of(t); }
}  // namespace

// Tries each command from the same start and puts pos_ back to it when none matches, so the caller
// can go on with another rule.
std::optional<ParsedCommand> CompliantGrammar::command() {
  uint32_t st = pos_;
  if (auto c = label(GrammarRule::CreateCommand, [this] { return create_command(); })) return c;
  pos_ = st;
  if (auto c = label(GrammarRule::DropCommand, [this] { return drop_command(); })) return c;
  pos_ = st;
  if (auto c = label(GrammarRule::ShowCommand, [this] { return show_command(); })) return c;
  pos_ = st;
  // MIGRATE is matched through identifier_keyword() by its text, while DATABASE is a Keyword. If
  // only the first word matches, the reset below undoes it.
  if (identifier_keyword("MIGRATE") && kw(Keyword::Database)) {
    return ParsedCommand{CmdMigrateDatabase{}, from(st)};
  }
  pos_ = st;
  if (identifier_keyword("VACUUM") && kw(Keyword::Database)) {
    return ParsedCommand{CmdVacuumDatabase{}, from(st)};
  }
  pos_ = st;
  return std::nullopt;
}

// Does not rewind by itself after a partial match such as IF alone; preamble() resets pos_ after
// each attempt.
bool CompliantGrammar::if_not_exists() {
  return replace_kind(kind_of(TokenKindTag::IfNotExists),
                      [this] { return kw(Keyword::If) && kw(Keyword::Not) && kw(Keyword::Exists); });
}

bool CompliantGrammar::if_exists() {
  return replace_kind(kind_of(TokenKindTag::IfExists),
                      [this] { return kw(Keyword::If) && kw(Keyword::Exists); });
}

// Accepts a plain name or a `$` parameter. For a parameter the same span goes both into the inner
// value and into the result.
std::optional<NameOrParameter> CompliantGrammar::name_or_parameter() {
  uint32_t st = pos_;
  if (auto n = name()) return NameOrParameter{NameOrParameterName{std::move(n->text)}, from(st)};
  pos_ = st;
  if (auto p = replace_kind(kind_of(TokenKindTag::Parameter), [this] { return parameter(); })) {
    return NameOrParameter{NameOrParameterParam{std::move(*p), from(st)}, from(st)};
  }
  pos_ = st;
  return std::nullopt;
}

// Reads the part between INDEX or CONSTRAINT and the pattern, up to and including FOR. Four forms
// are tried from the same start: name with IF NOT EXISTS, IF NOT EXISTS alone, name alone,
// neither. An index without a name gives an empty name, not a failure.
std::optional<CompliantGrammar::Preamble> CompliantGrammar::preamble() {
  uint32_t st = pos_;
  auto nop = [this] {
    return label(GrammarRule::SymbolicNameOrStringParameter, [this] { return name_or_parameter(); });
  };
  if (auto n = nop()) {
    // For `i FOR` the name matches but IF NOT EXISTS does not, so this form is dropped and the
    // name is read again by the third one.
    if (if_not_exists() && kw(Keyword::For)) return Preamble{std::move(n), true};
  }
  pos_ = st;
  if (if_not_exists() && kw(Keyword::For)) return Preamble{std::nullopt, true};
  pos_ = st;
  if (auto n = nop()) {
    if (kw(Keyword::For)) return Preamble{std::move(n), false};
  }
  pos_ = st;
  if (kw(Keyword::For)) return Preamble{std::nullopt, false};
  pos_ = st;
  return std::nullopt;
}

// CREATE and OR REPLACE are read once; the four kinds are then tried from body, the position after
// them. The spans still start at st and so include CREATE.
std::optional<ParsedCommand> CompliantGrammar::create_command() {
  uint32_t st = pos_;
  if (!kw(Keyword::Create)) return std::nullopt;
  // Applies to whichever kind matches later: each of the four copies the flag into its command.
  bool or_replace = opt([this] {
    return replace_kind(kind_of(TokenKindTag::OrReplace),
                        [this] { return kw(Keyword::Or) && kw(Keyword::Replace); });
  });
  uint32_t body = pos_;
  // Shared by the vector and fulltext forms. They use index_pattern(), which takes any number of
  // labels, whereas plain indexes and constraints use command_pattern(), which demands exactly
  // one.
  auto pre_and_index_pattern = [this]() -> std::optional<std::pair<Preamble, IndexPattern>> {
    return label(GrammarRule::CreateIndexOrConstraintPreamble,
                 [this]() -> std::optional<std::pair<Preamble, IndexPattern>> {
                   auto pre = preamble();
                   if (!pre) return std::nullopt;
                   auto pat = index_pattern();
                   if (!pat) return std::nullopt;
                   return std::make_pair(std::move(*pre), std::move(*pat));
                 });
  };
  // Reads `EACH [n.a, n.b]`. Required for a fulltext index, one of two spellings for a vector
  // index.
  auto each_list = [this]() -> std::optional<std::vector<PropertyRef>> {
    if (!kw(Keyword::Each)) return std::nullopt;
    auto g = open(PunctKind::LBracket);
    if (!g) return std::nullopt;
    auto l = index_property_list();
    if (!l || !close(PunctKind::RBracket, *g)) return std::nullopt;
    return l;
  };
  // VECTOR INDEX
  if (auto c = label(GrammarRule::CreateIndex, [&]() -> std::optional<ParsedCommand> {
        if (!kw(Keyword::Vector) || !kw(Keyword::Index)) return std::nullopt;
        auto pp = pre_and_index_pattern();
        if (!pp || !kw(Keyword::On)) return std::nullopt;
        uint32_t ls = pos_;
        auto props = each_list();
        if (!props) {
          // each_list() may have read EACH or more before failing, so the form `ON (n.a)` has to
          // start again right after ON.
          pos_ = ls;
          auto g = open(PunctKind::LParen);
          if (!g) return std::nullopt;
          props = index_property_list();
          if (!props || !close(PunctKind::RParen, *g)) return std::nullopt;
        }
        CmdCreateVectorIndex v;
        v.name = std::move(pp->first.name);
        v.if_not_exists = pp->first.if_not_exists;
        v.pattern = std::move(pp->second);
        v.properties = std::move(*props);
        // The result is not tested, so OPTIONS that is absent or cannot be read leaves v.options
        // unset without failing the command here.
        v.options = opt([this] {
          return label(GrammarRule::CreateVectorIndexOptions, [this]() -> std::optional<std::vector<OptionEntry>> {
            if (!kw(Keyword::Options)) return std::nullopt;
            auto g = open(PunctKind::LCurly);
            if (!g) return std::nullopt;
            auto e = option_entries();
            if (!e || !close(PunctKind::RCurly, *g)) return std::nullopt;
            return e;
          });
        });
        v.or_replace = or_replace;
        return ParsedCommand{std::move(v), from(st)};
      })) {
    return c;
  }
  pos_ = body;
  // FULLTEXT INDEX
  if (auto c = label(GrammarRule::CreateIndex, [&]() -> std::optional<ParsedCommand> {
        if (!kw(Keyword::Fulltext) || !kw(Keyword::Index)) return std::nullopt;
        auto pp = pre_and_index_pattern();
        if (!pp || !kw(Keyword::On)) return std::nullopt;
        // There is no second spelling for fulltext: without EACH and square brackets the form
        // fails.
        auto props = each_list();
        if (!props) return std::nullopt;
        CmdCreateFulltextIndex f;
        f.name = std::move(pp->first.name);
        f.if_not_exists = pp->first.if_not_exists;
        f.pattern = std::move(pp->second);
        f.properties = std::move(*props);
        f.or_replace = or_replace;
        return ParsedCommand{std::move(f), from(st)};
      })) {
    return c;
  }
  pos_ = body;
  // INDEX
  if (auto c = label(GrammarRule::CreateIndex, [&]() -> std::optional<ParsedCommand> {
        if (!kw(Keyword::Index)) return std::nullopt;
        auto pre = label(GrammarRule::CreateIndexOrConstraintPreamble, [this] { return preamble(); });
        if (!pre) return std::nullopt;
        auto pat = label(GrammarRule::CommandNodeOrRelationshipPattern, [this] { return command_pattern(); });
        if (!pat || !kw(Keyword::On)) return std::nullopt;
        // Uses property_list(), so `ON n.a` and `ON (n.a, n.b)` both work, but `n.*` does not.
        auto props = label(GrammarRule::PropertyList, [this] { return property_list(); });
        if (!props) return std::nullopt;
        CmdCreateIndex ix;
        ix.name = std::move(pre->name);
        ix.if_not_exists = pre->if_not_exists;
        ix.pattern = std::move(*pat);
        ix.properties = std::move(*props);
        ix.or_replace = or_replace;
        return ParsedCommand{std::move(ix), from(st)};
      })) {
    return c;
  }
  pos_ = body;
  // CONSTRAINT
  if (auto c = label(GrammarRule::CreateConstraint, [&]() -> std::optional<ParsedCommand> {
        // A constraint has no ON: after the pattern, constraint_body() expects REQUIRE.
        if (!kw(Keyword::Constraint)) return std::nullopt;
        auto pre = label(GrammarRule::CreateIndexOrConstraintPreamble, [this] { return preamble(); });
        if (!pre) return std::nullopt;
        auto pat = label(GrammarRule::CommandNodeOrRelationshipPattern, [this] { return command_pattern(); });
        if (!pat) return std::nullopt;
        auto body_rule = label(GrammarRule::CreateConstraintBody, [this] { return constraint_body(); });
        if (!body_rule) return std::nullopt;
        CmdCreateConstraint cc;
        cc.name = std::move(pre->name);
        cc.if_not_exists = pre->if_not_exists;
        cc.pattern = std::move(*pat);
        cc.body = std::move(*body_rule);
        cc.or_replace = or_replace;
        return ParsedCommand{std::move(cc), from(st)};
      })) {
    return c;
  }
  // Goes back only to the position after CREATE and OR REPLACE; command() does the reset to the
  // very start.
  pos_ = body;
  return std::nullopt;
}

std::optional<ParsedCommand> CompliantGrammar::drop_command() {
  uint32_t st = pos_;
  if (!kw(Keyword::Drop)) return std::nullopt;
  uint32_t body = pos_;
  // One reader for both kinds, which differ only in the rule label, the keyword and the kind
  // stored. The span starts at DROP because st was taken before it.
  auto drop = [&](GrammarRule rule, Keyword word, DropKind kind) {
    return label(rule, [&, word, kind]() -> std::optional<ParsedCommand> {
      if (!kw(word)) return std::nullopt;
      auto n = label(GrammarRule::SymbolicNameOrStringParameter, [this] { return name_or_parameter(); });
      if (!n) return std::nullopt;
      CmdDrop d;
      d.kind = kind;
      d.name = std::move(*n);
      // Here IF EXISTS follows the name, as in `DROP INDEX i IF EXISTS`, while CREATE has its
      // condition before FOR.
      d.if_exists = opt([this] { return if_exists(); });
      return ParsedCommand{std::move(d), from(st)};
    });
  };
  if (auto c = drop(GrammarRule::DropIndex, Keyword::Index, DropKind::Index)) return c;
  pos_ = body;
  if (auto c = drop(GrammarRule::DropConstraint, Keyword::Constraint, DropKind::Constraint)) return c;
  pos_ = body;
  return std::nullopt;
}

std::optional<ParsedCommand> CompliantGrammar::show_command() {
  uint32_t st = pos_;
  // SHAPE is matched by its text through identifier_keyword(), the three words before it as
  // keywords.
  if (!kw(Keyword::Show) || !kw(Keyword::Current) || !kw(Keyword::Graph) || !identifier_keyword("SHAPE")) {
    return std::nullopt;
  }
  CmdShowGraphShape s;
  // Takes `YIELD *` or at least one item. The WHERE is read inside this block, so it is accepted
  // only together with YIELD.
  s.yield = opt([this]() -> std::optional<ShowYield> {
    if (!kw(Keyword::Yield, Space::After)) return std::nullopt;
    ShowYield y;
    uint32_t is = pos_;
    if (punct(PunctKind::Asterisk)) {
      y.all = true;
    } else {
      pos_ = is;
      auto items = comma_list<YieldItem>(
          [this] { return label(GrammarRule::YieldItem, [this] { return yield_item(); }); }, 1);
      if (!items) return std::nullopt;
      y.items = std::move(*items);
    }
    y.where = where_part();
    return y;
  });
  // Tried whether or not a YIELD was read, since nothing here ties the two together.
  s.return_body = opt([this] { return return_part(); });
  return ParsedCommand{std::move(s), from(st)};
}

// Relationship form, else node form.
std::optional<CommandPattern> CompliantGrammar::command_pattern() {
  uint32_t st = pos_;
  // Matches `()` only. A node that has a name or a label is refused at the closing parenthesis.
  auto empty_node = [this] {
    return replace_kind(kind_of(TokenKindTag::EmptyNodePattern), [this] {
      auto g = open(PunctKind::LParen);
      return g && close(PunctKind::RParen, *g);
    });
  };
  auto dash_k = [this] { return replace_kind(kind_of(TokenKindTag::Dash), [this] { return dash(); }); };
  // Reads `-[v:T]-` with both dashes. Variable and type are required, and the arrow heads are left
  // to the loop below.
  auto segment = [&]() -> std::optional<std::pair<SpannedName, SpannedName>> {
    if (!dash_k()) return std::nullopt;
    auto g = open(PunctKind::LBracket);
    if (!g) return std::nullopt;
    auto v = name();
    if (!v || !punct(PunctKind::Colon)) return std::nullopt;
    auto t = name();
    if (!t || !close(PunctKind::RBracket, *g) || !dash_k()) return std::nullopt;
    return std::make_pair(std::move(*v), std::move(*t));
  };
  if (auto r = label(GrammarRule::CommandRelPattern, [&]() -> std::optional<CommandPattern> {
        if (!empty_node()) return std::nullopt;
        uint32_t a = pos_;
        auto lh = [this] { return replace_kind(kind_of(TokenKindTag::ArrowHeadLeft), [this] { return left_head(); }); };
        auto rh = [this] { return replace_kind(kind_of(TokenKindTag::ArrowHeadRight), [this] { return right_head(); }); };
        std::optional<CommandRelPattern> rel;
        // The loop stops at the first form that fits, without looking at what follows. For
        // `()-[r:T]->()` a form without heads would fit and leave the right head unread, so in
        // kArrowForms a form must come before those that have only part of its heads.
        for (const auto& f : kArrowForms) {
          // Needed on every turn: the `continue` branches leave the cursor wherever the failed
          // form stopped.
          pos_ = a;
          if (f.left && !lh()) continue;
          auto seg = segment();
          if (!seg) continue;
          if (f.right && !rh()) continue;
          rel = CommandRelPattern{std::move(seg->first), std::move(seg->second), f.dir};
          break;
        }
        if (!rel) return std::nullopt;
        // No other arrow form is tried when this node is missing; the whole relationship form
        // fails.
        if (!empty_node()) return std::nullopt;
        return CommandPattern{std::move(*rel), from(st)};
      })) {
    return r;
  }
  pos_ = st;
  // Cannot be confused with the form above: `()` has no name and fails here, and `(n:L)` fails
  // there as it is not empty.
  if (auto n = label(GrammarRule::CommandNodePattern, [&]() -> std::optional<CommandPattern> {
        auto g = open(PunctKind::LParen);
        if (!g) return std::nullopt;
        auto v = name();
        if (!v || !punct(PunctKind::Colon)) return std::nullopt;
        auto l = name();
        if (!l || !close(PunctKind::RParen, *g)) return std::nullopt;
        return CommandPattern{CommandNodePattern{std::move(*v), std::move(*l)}, from(st)};
      })) {
    return n;
  }
  pos_ = st;
  return std::nullopt;
}

// Reads `()-[r:A|B]-()` or `(n:A|B)`. The first gives the variable r, the names A, B and true; the
// second gives n, the same names and false. A relationship is written without arrow heads here.
std::optional<IndexPattern> CompliantGrammar::index_pattern() {
  uint32_t st = pos_;
  // The part inside the brackets, common to both forms. The list after the colon may be missing,
  // and then names stays empty; after a colon at least one name is needed.
  auto body = [this]() -> std::optional<std::pair<SpannedName, std::vector<SpannedName>>> {
    auto v = name();
    if (!v) return std::nullopt;
    std::vector<SpannedName> names;
    auto more = opt([this]() -> std::optional<std::vector<SpannedName>> {
      if (!punct(PunctKind::Colon)) return std::nullopt;
      return sep_list<SpannedName>([this] { return name(); }, [this] { return punct(PunctKind::Bar); }, 1,
                                   false, false);
    });
    if (more) names = std::move(*more);
    return std::make_pair(std::move(*v), std::move(names));
  };
  auto empty_node = [this] {
    return replace_kind(kind_of(TokenKindTag::EmptyNodePattern), [this] {
      auto g = open(PunctKind::LParen);
      return g && close(PunctKind::RParen, *g);
    });
  };
  auto dash_k = [this] { return replace_kind(kind_of(TokenKindTag::Dash), [this] { return dash(); }); };
  // The conditions are nested without early returns so that a failure at any depth falls through
  // to the reset and the node form.
  if (empty_node() && dash_k()) {
    if (auto g = open(PunctKind::LBracket)) {
      if (auto b = body()) {
        if (close(PunctKind::RBracket, *g) && dash_k() && empty_node()) {
          return IndexPattern{std::move(b->first), std::move(b->second), true, from(st)};
        }
      }
    }
  }
  pos_ = st;
  if (auto g = open(PunctKind::LParen)) {
    if (auto b = body()) {
      if (close(PunctKind::RParen, *g)) {
        return IndexPattern{std::move(b->first), std::move(b->second), false, from(st)};
      }
    }
  }
  pos_ = st;
  return std::nullopt;
}

// Reads `n.key`, and `n.*` if allow_star is set. The star is stored as a key named "*" whose span
// covers the star alone.
std::optional<PropertyRef> CompliantGrammar::property_ref(bool allow_star) {
  auto v = name();
  if (!v || !punct(PunctKind::Dot)) return std::nullopt;
  uint32_t ks = pos_;
  if (auto k = name()) return PropertyRef{std::move(*v), std::move(*k)};
  pos_ = ks;
  if (allow_star && punct(PunctKind::Asterisk)) return PropertyRef{std::move(*v), SpannedName{"*", from(ks)}};
  // Rewinds to just after the dot, not to the start of the reference; going further back is up to
  // the caller.
  pos_ = ks;
  return std::nullopt;
}

// Without parentheses just one reference is taken: of `n.a, n.b` only `n.a` is read and the comma
// is left. More than one needs `(n.a, n.b)`.
std::optional<std::vector<PropertyRef>> CompliantGrammar::property_list() {
  uint32_t st = pos_;
  if (auto r = property_ref(false)) return std::vector<PropertyRef>{std::move(*r)};
  pos_ = st;
  if (auto g = open(PunctKind::LParen)) {
    if (auto l = comma_list<PropertyRef>([this] { return property_ref(false); }, 1)) {
      if (close(PunctKind::RParen, *g)) return l;
    }
  }
  pos_ = st;
  return std::nullopt;
}

// Reads the bare list; the caller reads the brackets, which are square after EACH and round
// otherwise. Unlike property_list(), it lets `n.*` through.
std::optional<std::vector<PropertyRef>> CompliantGrammar::index_property_list() {
  return comma_list<PropertyRef>([this] { return property_ref(true); }, 1);
}

std::optional<std::vector<OptionEntry>> CompliantGrammar::option_entries() {
  return comma_list<OptionEntry>(
      [this]() -> std::optional<OptionEntry> {
        auto k = name();
        if (!k || !punct(PunctKind::Colon)) return std::nullopt;
        // A value may be a map of further entries, which calls option_entries() again, so the
        // guard has to sit on this cycle.
        auto v = with_stack_guard([this] { return option_value(); });
        if (!v) return std::nullopt;
        return OptionEntry{std::move(*k), std::move(*v)};
      },
      0);
}

// Accepts a string, an integer, TRUE, FALSE or a nested map in curly brackets. Other values, such
// as a list or a parameter, are refused.
std::optional<OptionValue> CompliantGrammar::option_value() {
  uint32_t st = pos_;
  const Token* t = peek();
  if (t && t->form == TokenForm::Literal &&
      (t->literal_kind == LiteralKind::String || t->literal_kind == LiteralKind::Integer)) {
    ++pos_;
    if (t->literal_kind == LiteralKind::String) return OptionValue{t->text, from(st)};
    return OptionValue{t->integer, from(st)};
  }
  if (t && (t->is_keyword(Keyword::True) || t->is_keyword(Keyword::False))) {
    ++pos_;
    // The test above lets only TRUE and FALSE through, so anything that is not TRUE here is FALSE.
    return OptionValue{t->is_keyword(Keyword::True), from(st)};
  }
  // The checks above use peek(), so the failure is recorded here by hand, before the nested map is
  // tried on the same token.
  fail_token(pos_);
  if (auto g = open(PunctKind::LCurly)) {
    if (auto e = option_entries()) {
      if (close(PunctKind::RCurly, *g)) return OptionValue{std::move(*e), from(st)};
    }
  }
  pos_ = st;
  return std::nullopt;
}

// After REQUIRE comes either properties with one kind, `n.a IS UNIQUE`, or pairs of name and type,
// `a :: INT, b :: STRING`. The pairs have no variable, so `a` fails the first form for lack of a
// dot and is read again by the second.
std::optional<ConstraintBody> CompliantGrammar::constraint_body() {
  if (!kw(Keyword::Require)) return std::nullopt;
  uint32_t st = pos_;
  if (auto c = label(GrammarRule::CreateConstraintBodyC25Style, [this]() -> std::optional<ConstraintBody> {
        auto props = label(GrammarRule::PropertyList, [this] { return property_list(); });
        if (!props) return std::nullopt;
        auto k = constraint_kind();
        if (!k) return std::nullopt;
        return ConstraintBody{ConstraintBodyC25{std::move(*props), std::move(*k)}};
      })) {
    return c;
  }
  pos_ = st;
  if (auto d = label(GrammarRule::CreateConstraintBodyDalqStyle, [this]() -> std::optional<ConstraintBody> {
        auto pairs = comma_list<DalqConstraintPair>(
            [this]() -> std::optional<DalqConstraintPair> {
              auto n = name();
              if (!n || !punct(PunctKind::ColonColon)) return std::nullopt;
              auto t = label(GrammarRule::Type, [this] { return property_type(); });
              if (!t) return std::nullopt;
              return DalqConstraintPair{std::move(*n), std::move(*t)};
            },
            1);
        if (!pairs) return std::nullopt;
        return ConstraintBody{ConstraintBodyDalq{std::move(*pairs)}};
      })) {
    return d;
  }
  pos_ = st;
  return std::nullopt;
}

// Never fails: when no entity is written it restores pos_ and returns NotWritten, so `IS UNIQUE`
// and `IS NODE UNIQUE` go the same way. REL and RELATIONSHIP give the same value.
ConstraintEntity CompliantGrammar::constraint_entity() {
  uint32_t st = pos_;
  if (kw(Keyword::Node)) return ConstraintEntity::Node;
  pos_ = st;
  if (kw(Keyword::Relationship)) return ConstraintEntity::Relationship;
  pos_ = st;
  if (kw(Keyword::Rel)) return ConstraintEntity::Relationship;
  pos_ = st;
  return ConstraintEntity::NotWritten;
}

// Several kinds begin with IS, so each attempt goes back to st and reads it again. `IS NODE KEY`
// first fails as a unique constraint at KEY, then matches as a key. `:: T`, `IS :: T` and `IS
// TYPED T` all give a ConstraintType.
std::optional<ConstraintKind> CompliantGrammar::constraint_kind() {
  uint32_t st = pos_;
  auto typed = [this] { return label(GrammarRule::Type, [this] { return property_type(); }); };
  if (punct(PunctKind::ColonColon)) {
    if (auto t = typed()) return ConstraintKind{ConstraintType{std::move(*t)}};
  }
  pos_ = st;
  if (kw(Keyword::Is)) {
    uint32_t a = pos_;
    bool ok = kw(Keyword::Typed);
    if (!ok) {
      pos_ = a;
      ok = punct(PunctKind::ColonColon);
    }
    if (ok) {
      if (auto t = typed()) return ConstraintKind{ConstraintType{std::move(*t)}};
    }
  }
  pos_ = st;
  if (kw(Keyword::Is)) {
    ConstraintEntity e = constraint_entity();
    if (kw(Keyword::Unique)) return ConstraintKind{ConstraintUnique{e}};
  }
  pos_ = st;
  if (kw(Keyword::Is)) {
    ConstraintEntity e = constraint_entity();
    if (kw(Keyword::Key)) return ConstraintKind{ConstraintKey{e}};
  }
  pos_ = st;
  if (kw(Keyword::Is) && kw(Keyword::Not) && kw(Keyword::Null)) return ConstraintKind{ConstraintNotNull{}};
  pos_ = st;
  return std::nullopt;
}

// ----------------------------------------------------------- property types

std::optional<PropertyType> CompliantGrammar::property_type() {
  // Reads one or more parts separated by bars, as in `INT | STRING`. The type between angle
  // brackets comes back here through type_atom(), hence the stack guard.
  return with_stack_guard([this]() -> std::optional<PropertyType> {
    auto parts = sep_list<PropertyTypePart>(
        [this] { return label(GrammarRule::TypePart, [this] { return type_part(); }); },
        [this] { return punct(PunctKind::Bar); }, 1, false, false);
    if (!parts) return std::nullopt;
    return PropertyType{std::move(*parts)};
  });
}

// False means that nothing was written, not that reading failed; pos_ is then back at the start
// and the caller goes on.
bool CompliantGrammar::type_nullability() {
  uint32_t st = pos_;
  if (kw(Keyword::Not) && kw(Keyword::Null)) return true;
  pos_ = st;
  if (punct(PunctKind::Exclamation)) return true;
  pos_ = st;
  return false;
}

// Reads an atom and then any number of LIST or ARRAY suffixes, each with its own nullability. `INT
// NOT NULL LIST` gives not_null true and the suffixes {false}; `INT LIST NOT NULL ARRAY` gives
// not_null false and {true, false}.
std::optional<PropertyTypePart> CompliantGrammar::type_part() {
  auto a = label(GrammarRule::TypeAtom, [this] { return type_atom(); });
  if (!a) return std::nullopt;
  PropertyTypePart p;
  p.atom = std::move(*a);
  p.not_null = type_nullability();
  for (;;) {
    uint32_t st = pos_;
    // The optional tells whether a suffix was there, the bool inside whether it is marked not
    // null. Testing the bool to end the loop would stop at every plain LIST.
    auto suffix = label(GrammarRule::TypeListSuffix, [this]() -> std::optional<bool> {
      uint32_t s = pos_;
      if (!kw(Keyword::List)) {
        pos_ = s;
        if (!kw(Keyword::Array)) return std::nullopt;
      }
      return type_nullability();
    });
    if (!suffix) {
      pos_ = st;
      break;
    }
    p.list_suffixes.push_back(*suffix);
  }
  return p;
}

// "<" Type ">" with the two angle tests reporting Punct kinds.
std::optional<PropertyType> CompliantGrammar::angled_type() {
  // Does the test without punct() and records the failure itself, under the Punct kind with the
  // wanted character. Each call takes one token, so `LIST<LIST<INT>>` must end in two GreaterThan
  // tokens.
  auto angle = [this](PunctKind k) {
    uint32_t p = pos_;
    const Token* t = peek();
    if (t && t->form == TokenForm::Punct && t->punct.kind == k) {
      ++pos_;
      return true;
    }
    TokenKind tk = TokenKind::of(TokenKindTag::Punct);
    tk.punct = k;
    fail_kind(p, tk, one_token_span(p));
    return false;
  };
  if (!angle(PunctKind::LessThan)) return std::nullopt;
  auto t = property_type();
  if (!t || !angle(PunctKind::GreaterThan)) return std::nullopt;
  return t;
}

std::optional<PropertyTypeAtom> CompliantGrammar::type_simple_atom() {
  using K = PropertyTypeAtomKind;
  uint32_t st = pos_;
  // Each helper resets pos_ to st before it reads, so the long row of attempts below needs no
  // resets of its own.
  auto one = [&](Keyword k, K v) -> std::optional<PropertyTypeAtom> {
    pos_ = st;
    if (kw(k)) return PropertyTypeAtom{v, std::nullopt};
    return std::nullopt;
  };
  auto two = [&](Keyword a, Keyword b, K v) -> std::optional<PropertyTypeAtom> {
    pos_ = st;
    if (kw(a) && kw(b)) return PropertyTypeAtom{v, std::nullopt};
    return std::nullopt;
  };
  // Accepts TIMEZONE as one word or TIME ZONE as two.
  auto time_zone = [this] {
    uint32_t s = pos_;
    if (kw(Keyword::Timezone)) return true;
    pos_ = s;
    return kw(Keyword::Time) && kw(Keyword::Zone);
  };
  // The leading word alone is not enough: TIME or TIMESTAMP without WITH or WITHOUT and a zone
  // fails here.
  auto with_zone = [&](Keyword lead, K with, K without) -> std::optional<PropertyTypeAtom> {
    pos_ = st;
    if (!kw(lead)) return std::nullopt;
    // Position after the leading word, so that WITHOUT is tried from there when WITH and its zone
    // do not match.
    uint32_t s = pos_;
    if (kw(Keyword::With) && time_zone()) return PropertyTypeAtom{with, std::nullopt};
    pos_ = s;
    if (kw(Keyword::Without) && time_zone()) return PropertyTypeAtom{without, std::nullopt};
    return std::nullopt;
  };
  if (auto a = one(Keyword::Nothing, K::Nothing)) return a;
  if (auto a = one(Keyword::Null, K::Null)) return a;
  if (auto a = one(Keyword::Bool, K::Boolean)) return a;
  if (auto a = one(Keyword::Boolean, K::Boolean)) return a;
  if (auto a = one(Keyword::Varchar, K::Varchar)) return a;
  if (auto a = one(Keyword::String, K::String)) return a;
  if (auto a = one(Keyword::Int, K::Integer)) return a;
  if (auto a = one(Keyword::Integer, K::Integer)) return a;
  // Only SIGNED INTEGER is taken; SIGNED INT fails although INT alone is accepted.
  if (auto a = two(Keyword::Signed, Keyword::Integer, K::SignedInteger)) return a;
  if (auto a = one(Keyword::Float, K::Float)) return a;
  if (auto a = one(Keyword::Date, K::Date)) return a;
  // LOCAL and ZONED are read again for each second word: LOCAL DATETIME fails here at TIME and
  // matches on the next line.
  if (auto a = two(Keyword::Local, Keyword::Time, K::LocalTime)) return a;
  if (auto a = two(Keyword::Local, Keyword::Datetime, K::LocalDateTime)) return a;
  if (auto a = two(Keyword::Zoned, Keyword::Time, K::ZonedTime)) return a;
  if (auto a = two(Keyword::Zoned, Keyword::Datetime, K::ZonedDateTime)) return a;
  if (auto a = with_zone(Keyword::Time, K::TimeWithTimeZone, K::TimeWithoutTimeZone)) return a;
  if (auto a = with_zone(Keyword::Timestamp, K::TimestampWithTimeZone, K::TimestampWithoutTimeZone)) return a;
  if (auto a = one(Keyword::Duration, K::Duration)) return a;
  pos_ = st;
  return std::nullopt;
}

std::optional<PropertyTypeAtom> CompliantGrammar::type_named_atom() {
  using K = PropertyTypeAtomKind;
  uint32_t st = pos_;
  // One-word types. Spellings such as NODE and VERTEX keep separate kinds here, unlike INT and
  // INTEGER above, which share one.
  static constexpr std::pair<Keyword, K> kOne[] = {
      {Keyword::Point, K::Point}, {Keyword::Node, K::Node}, {Keyword::Vertex, K::Vertex},
      {Keyword::Relationship, K::Relationship}, {Keyword::Edge, K::Edge}, {Keyword::Map, K::Map},
      {Keyword::Path, K::Path}, {Keyword::Paths, K::Paths},
  };
  for (const auto& [k, v] : kOne) {
    pos_ = st;
    if (kw(k)) return PropertyTypeAtom{v, std::nullopt};
  }
  pos_ = st;
  if (kw(Keyword::Property) && kw(Keyword::Value)) return PropertyTypeAtom{K::PropertyValue, std::nullopt};
  pos_ = st;
  return std::nullopt;
}

std::optional<PropertyTypeAtom> CompliantGrammar::type_atom() {
  using K = PropertyTypeAtomKind;
  uint32_t st = pos_;
  // The simple and named types are tried together under one kind, TypeAtomLeaf.
  auto leaf = replace_kind(kind_of(TokenKindTag::TypeAtomLeaf), [this]() -> std::optional<PropertyTypeAtom> {
    uint32_t s = pos_;
    if (auto a = type_simple_atom()) return a;
    pos_ = s;
    if (auto a = type_named_atom()) return a;
    pos_ = s;
    return std::nullopt;
  });
  if (leaf) return leaf;
  pos_ = st;
  {
    // LIST and ARRAY both give K::List and need an element type in angle brackets. A bare LIST is
    // no atom; that word alone is accepted only as a suffix in type_part().
    bool ok = kw(Keyword::List);
    if (!ok) {
      pos_ = st;
      ok = kw(Keyword::Array);
    }
    if (ok) {
      if (auto inner = angled_type()) {
        return PropertyTypeAtom{K::List, Box<PropertyType>(std::move(*inner))};
      }
    }
  }
  pos_ = st;
  if (auto a = label(GrammarRule::TypeAtomAny, [this] { return type_atom_any(); })) return a;
  pos_ = st;
  return std::nullopt;
}

// Longer forms come before their beginnings. `ANY VALUE<INT>` is tried first, because the later
// test for ANY VALUE would accept the two words and leave `<INT>` unread. AnyValue therefore comes
// with an inner type or without one.
std::optional<PropertyTypeAtom> CompliantGrammar::type_atom_any() {
  using K = PropertyTypeAtomKind;
  if (!kw(Keyword::Any)) return std::nullopt;
  // Taken after ANY, so the resets below never give that word back.
  uint32_t st = pos_;
  if (kw(Keyword::Value)) {
    if (auto t = angled_type()) return PropertyTypeAtom{K::AnyValue, Box<PropertyType>(std::move(*t))};
  }
  pos_ = st;
  if (auto t = angled_type()) return PropertyTypeAtom{K::Any, Box<PropertyType>(std::move(*t))};
  static constexpr std::pair<Keyword, K> kOne[] = {
      {Keyword::Node, K::AnyNode},   {Keyword::Vertex, K::AnyVertex}, {Keyword::Relationship, K::AnyRelationship},
      {Keyword::Edge, K::AnyEdge},   {Keyword::Map, K::AnyMap},
  };
  for (const auto& [k, v] : kOne) {
    pos_ = st;
    if (kw(k)) return PropertyTypeAtom{v, std::nullopt};
  }
  pos_ = st;
  if (kw(Keyword::Property) && kw(Keyword::Value)) return PropertyTypeAtom{K::AnyPropertyValue, std::nullopt};
  pos_ = st;
  if (kw(Keyword::Value)) return PropertyTypeAtom{K::AnyValue, std::nullopt};
  pos_ = st;
  // ANY alone is valid, so the rule succeeds, yet it records a failure at the next token: if the
  // parse stops there, the words that could have followed ANY are still known.
  fail_kind(st, kind_of(TokenKindTag::TypeAtomAnyLeaf), one_token_span(st));
  return PropertyTypeAtom{K::Any, std::nullopt};
}

}  // namespace dalq::grammar
