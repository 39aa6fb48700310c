// Vector embedder registration.
#include <memory>
#include <string>

#include "core/backends/default/functions/function_support.h"
#include "core/backends/default/index/vector/embedder_registry.h"
#include "ffi/handles.h"

using namespace dalq;
using dalq::ffi::fail;
using dalq::ffi::guarded;

extern "C" {

// Registers a host callback as a named embedder: the name is read and trimmed, an entry takes the
// callback with its user data, the registry stores it, and the vector indexes are synced under a
// stop scope. Ownership of the user data moves to the entry midway, so two flags decide whether
// this call still has to free it on the way out.
DALQ_API int dalq_register_vector_embedder(DalqDatabase* db, const uint8_t* name, size_t name_len,
                                           DalqEmbedderCallback callback, void* user_data,
                                           DalqEmbedderFreeUserData free_user_data, char** out_err) {
  // Until an entry holds the user data, every refusal releases it here (a
  // NULL callback aside: nothing was handed over that could be called).
  bool released = false;
  const auto release = [&] {
    if (free_user_data != nullptr && !released) {
      released = true;
      free_user_data(user_data);
    }
  };
  bool handed_over = false;
  const int rc = guarded(out_err, [&] {
    if (callback == nullptr) {
      released = true;
      return fail(out_err, DALQ_EARG, "vector embedder callback is null");
    }
    if (db == nullptr) return fail(out_err, DALQ_EARG, "db is null");
    std::string text;
    ArgError err;
    if (!read_text_view(name, name_len, "vector embedder name", text, err)) return fail(out_err, err.status, err.message);
    const std::string trimmed(sqlfn::trim_unicode_space(text));
    if (trimmed.empty()) return fail(out_err, DALQ_EARG, "vector embedder name cannot be empty");
    auto entry = std::make_shared<EmbedderEntry>(callback, user_data, free_user_data);
    // Set before the insert: the entry has the user data and its free function from here on, so a
    // failing insert or sync must not make the final release call free it a second time.
    handed_over = true;
    insert_embedder_entry(*db->db->embedder_registry, trimmed, std::move(entry));
    return dalq::ffi::stoppable(dalq::ffi::stop_target(*db->db), out_err, [&] {
      auto synced = sync_vector_indexes_after_registration(*db->db);
      if (!synced.ok()) return fail(out_err, DALQ_EERR, synced.error());
      return DALQ_OK;
    });
  });
  if (!handed_over) release();
  return rc;
}

}  // extern "C"
