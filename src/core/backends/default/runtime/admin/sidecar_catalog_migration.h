// The two rebuilds of the full-text and vector catalog and queue tables that
// upgrading an older file runs inside its migration transaction.
#pragma once

#include <sqlite3.h>

#include <string>

#include "types/result.h"

namespace dalq {

// Files written before relationship indexes existed limit entity_kind to
// 'NODE'. When any of the five tables still does, all five are rebuilt in the
// form that admits 'RELATIONSHIP' too (the catalogs keyed by a nullable TEXT
// PRIMARY KEY, as that layout had it), rows kept. Tables already in that form
// are left alone, so the step can run again harmlessly.
Status<std::string> migrate_sidecar_catalogs_relax(sqlite3* db);

// Rebuilds the two catalogs and the two vector tables keyed by
// "index_name TEXT NOT NULL PRIMARY KEY", rows kept; refuses a catalog row
// without a name.
Status<std::string> migrate_sidecar_catalogs_not_null_pk(sqlite3* db);

}  // namespace dalq
