// A stand-in for the DuckDB library that runs scans as DuckDB does, for the tests that must see
// every access our scan callbacks make. The real library is not built with our sanitizers, so
// ThreadSanitizer cannot see how its threads hand data to one another and reports its hand-offs as
// races; this one is built with them, so every hand-off it makes is visible and every report left
// is one about our code.
//
// It answers one kind of query, a scan of a whole table: the query's text is the table's name.
// Prepare passes the name to the replacement scan and binds the table function it names; execute
// initialises the scan and then calls the function from as many workers as the database was
// opened with (at most the scan's own maximum), all at once, each with chunks of its own until one
// comes back empty. The answer is every chunk filled, in the order they were filled. A failure of
// any callback fails the query with the callback's text; a worker that has failed, or sees another
// fail, calls no more.
//
// The values it keeps are the scan's column types; DATE and TIMESTAMP values read as their numbers.
// Configuration options other than "threads" are accepted and ignored.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ffi.hpp"

using namespace quillmere::analytical::ffi;

namespace {

// The one failure code the entries here return. The text of a failure travels apart from it:
// through out_error when opening, and through duckdb_prepare_error or duckdb_result_error for a
// statement or a result.
constexpr duckdb_state kError = 1;
// Rows one vector has room for. It sizes the data buffers and the validity masks and is what
// duckdb_vector_size reports, so a callback must not write past this many rows. Keep it a multiple
// of 64, because the mask is counted in whole 64-bit words.
constexpr idx_t kVectorSize = 2048;

// The bytes one element of a vector of `type` takes; 0 for a type the stand-in does not keep.
std::size_t element_size(duckdb_type type) {
  // The 0 for other types works as a marker: bind refuses any column that gets it, so no vector is
  // ever built with an empty buffer.
  switch (type) {
    case 13:  // DATE
      return 4;
    case 5:   // BIGINT
    case 11:  // DOUBLE
    case 12:  // TIMESTAMP
      return 8;
    case 17:  // VARCHAR
    case 18:  // BLOB
      return sizeof(duckdb_string_t);
    default:
      return 0;
  }
}

// Uses malloc because the copy leaves through the C interface and duckdb_free hands it to
// std::free. The extra byte carries the terminator, so a text of 4 characters takes 5 bytes.
// Returns null when the allocation fails.
char* malloc_copy(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

namespace quillmere::analytical::ffi {

struct DuckDbConfigObject {
  // Copied into the database when it opens, so a later change to the configuration does not reach
  // a database already open.
  idx_t threads = 1;
};

struct DuckDbLogicalTypeObject {
  duckdb_type id;
};

// Which field holds the value depends on `type.id`; the others keep their defaults. The creators
// below fill the fields by position, so their order matters. A copy owns its text, which lets
// values be passed on without sharing.
struct DuckDbValueObject {
  DuckDbLogicalTypeObject type;
  std::string text;  // VARCHAR
  double real = 0;   // DOUBLE
  std::int64_t number = 0;  // DATE days, TIMESTAMP microseconds
};

// Owns `extra` but stays copyable, so two objects can briefly hold the same pointer. Whoever
// copies one must clear the pointer in one of the two, as duckdb_register_table_function does, or
// it would be released twice.
struct DuckDbTableFunctionObject {
  ~DuckDbTableFunctionObject() {
    if (extra != nullptr && destroy_extra != nullptr) destroy_extra(extra);
  }
  std::string name;
  std::vector<duckdb_type> parameters;
  void* extra = nullptr;  // owned, released with `destroy_extra`
  duckdb_delete_callback_t destroy_extra = nullptr;
  duckdb_table_function_bind_t bind = nullptr;
  duckdb_table_function_init_t init = nullptr;
  duckdb_table_function_t function = nullptr;
};

// Owns the registered functions and the replacement scan's data. The destructor's body releases
// the replacement data first; the functions, each with its extra information, go afterwards as
// members.
struct DuckDbDatabaseObject {
  ~DuckDbDatabaseObject() {
    if (replacement_data != nullptr && replacement_delete != nullptr) {
      replacement_delete(replacement_data);
    }
  }
  idx_t threads = 1;
  duckdb_replacement_callback_t replacement = nullptr;
  void* replacement_data = nullptr;
  duckdb_delete_callback_t replacement_delete = nullptr;
  // A bound statement keeps a plain pointer to its function, so an entry has to stay where it is
  // for as long as a statement may run it.
  std::map<std::string, std::unique_ptr<DuckDbTableFunctionObject>> functions;
};

// Borrows the database and does not close it. Statements reach the database through their
// connection, both when they are prepared and when they run, so both must outlive the last
// execution.
struct DuckDbConnectionObject {
  DuckDbDatabaseObject* database;
};

struct DuckDbReplacementScanInfoObject {
  // Stays empty when the callback names no function, which bind then reports as a table that does
  // not exist.
  std::string function;
  std::vector<DuckDbValueObject> parameters;
  std::optional<std::string> error;
};

struct DuckDbBindInfoObject {
  const DuckDbTableFunctionObject* function;
  // Points into the statement's own `replaced`, which is why the statement keeps that object after
  // the replacement scan has returned.
  const std::vector<DuckDbValueObject>* parameters;
  std::vector<std::string> names;
  std::vector<duckdb_type> types;
  void* data = nullptr;
  duckdb_delete_callback_t destroy_data = nullptr;
  std::optional<std::string> error;
};

// A statement is bound when it is prepared, as DuckDB binds it.
struct DuckDbPreparedStatementObject {
  // The statement owns the bind data, not the execution, so it can be run more than once. The data
  // is released here even when the bind callback set it and then reported an error.
  ~DuckDbPreparedStatementObject() {
    if (bound && bound->data != nullptr && bound->destroy_data != nullptr) {
      bound->destroy_data(bound->data);
    }
  }
  DuckDbConnectionObject* connection;
  // Empty when the statement prepared. Otherwise duckdb_execute_prepared copies it to the result
  // and runs nothing, as `bound` may then hold no value.
  std::string error;
  std::optional<DuckDbReplacementScanInfoObject> replaced;
  std::optional<DuckDbBindInfoObject> bound;
};

// Lives for one execution. `bind_data` is borrowed from the statement, while `data` belongs to the
// execution, which releases it when the scan is over.
struct DuckDbInitInfoObject {
  void* bind_data;
  idx_t columns;
  void* data = nullptr;
  duckdb_delete_callback_t destroy_data = nullptr;
  // A scan that never calls duckdb_init_set_max_threads runs on one worker, however many threads
  // the database has.
  idx_t max_threads = 1;
  std::optional<std::string> error;
};

// One worker's view of the running scan.
struct DuckDbFunctionInfoObject {
  // The same pointer for each worker, so what it points to is shared by all of them while they
  // run.
  void* init_data;
  // Belongs to one worker alone, so the callback can set it without a lock; scan moves it to the
  // shared failure under its mutex.
  std::optional<std::string> error;
};

struct DuckDbVectorObject {
  // Rounds the buffer up to whole 64-bit words, which also aligns it for 8-byte values: a DATE
  // column needs 2048 * 4 = 8192 bytes, so 1024 words. The data starts zeroed, and the mask starts
  // as 2048 / 64 = 32 words of ones, so every row is valid until marked otherwise.
  explicit DuckDbVectorObject(duckdb_type type)
      : type(type),
        data(new std::uint64_t[(kVectorSize * element_size(type) + 7) / 8]()),
        validity(kVectorSize / 64, ~std::uint64_t{0}) {}
  duckdb_type type;
  std::unique_ptr<std::uint64_t[]> data;
  std::vector<std::uint64_t> validity;
  // A deque because adding at its end leaves the earlier strings in place. Elements in `data`
  // point straight at these bytes, and a vector that grew could move a short string's bytes from
  // under them.
  std::deque<std::string> strings;  // the bytes of strings too long to keep inline
};

// Chunks are passed around by pointer from worker to result to caller and are not copied, so
// pointers to their vectors and long strings hold until the chunk is destroyed.
struct DuckDbDataChunkObject {
  explicit DuckDbDataChunkObject(const std::vector<duckdb_type>& types) {
    vectors.reserve(types.size());
    for (const duckdb_type type : types) vectors.emplace_back(type);
  }
  std::vector<DuckDbVectorObject> vectors;
  // A callback that returns without setting the size leaves 0, which ends its worker.
  idx_t size = 0;
};

}  // namespace quillmere::analytical::ffi

namespace {

// What duckdb_result's `internal_data` points to. Chunks are taken from the front as they are
// fetched, while the names and types stay until the result is destroyed.
struct QueryResult {
  std::string error;  // empty when the query succeeded
  std::vector<std::string> names;
  std::vector<duckdb_type> types;
  std::deque<std::unique_ptr<DuckDbDataChunkObject>> chunks;
};

// Calls the function from `workers` threads at once until each gets an empty chunk or one fails;
// the first failure's text, if any.
std::optional<std::string> scan(const DuckDbTableFunctionObject& function, void* init_data,
                                 const std::vector<duckdb_type>& types, idx_t workers,
                                 std::deque<std::unique_ptr<DuckDbDataChunkObject>>& chunks) {
  std::mutex mutex;
  std::optional<std::string> failure;  // guarded by `mutex`, as is `chunks`
  std::latch start(static_cast<std::ptrdiff_t>(workers));
  const auto work = [&] {
    DuckDbFunctionInfoObject info{init_data, std::nullopt};
    // Holds each worker until all have started. Without it the first thread could empty a short
    // scan before the last one existed, and the calls would not overlap.
    start.arrive_and_wait();
    for (;;) {
      {
        // The lock covers only this check and is dropped before the callback, so that the workers'
        // calls can run at the same time.
        std::lock_guard lock(mutex);
        if (failure) return;
      }
      auto chunk = std::make_unique<DuckDbDataChunkObject>(types);
      // Each call gets a new, empty chunk that no other worker can reach until it is pushed below.
      function.function(&info, chunk.get());
      std::lock_guard lock(mutex);
      // Looked at before the size, so a failed call counts as a failure whatever it left in its
      // chunk. Only the first failure is kept; one that comes later ends its worker but its text
      // is dropped.
      if (info.error) {
        if (!failure) failure = std::move(info.error);
        return;
      }
      // An empty chunk ends this worker only. The others go on until they get one of their own.
      if (chunk->size == 0) return;
      chunks.push_back(std::move(chunk));
    }
  };
  std::vector<std::thread> threads;
  for (idx_t i = 0; i < workers; ++i) threads.emplace_back(work);
  // Every worker has to be joined before the return: they use this function's locals by reference,
  // and the joins are what let `failure` be read afterwards without the lock.
  for (std::thread& thread : threads) thread.join();
  return failure;
}

// Replaces and binds the scan the query's text names; false with `statement.error` set when that
// fails.
bool bind(DuckDbPreparedStatementObject& statement, const std::string& table) {
  DuckDbDatabaseObject& database = *statement.connection->database;
  if (table.empty()) {
    statement.error = "Parser Error: the stand-in's query is the name of a table";
    return false;
  }
  // Made inside the statement before the callback runs, so that the parameters it adds are already
  // where `bound` will point.
  DuckDbReplacementScanInfoObject& replaced = statement.replaced.emplace();
  if (database.replacement != nullptr) {
    database.replacement(&replaced, table.c_str(), database.replacement_data);
  }
  // An error wins even if the callback has also named a function.
  if (replaced.error) {
    statement.error = "Binder Error: " + *replaced.error;
    return false;
  }
  const auto found = database.functions.find(replaced.function);
  // An empty name covers both a database with no replacement scan and a callback that passed on
  // this table. Registration refuses empty names, so the name cannot match by accident.
  if (replaced.function.empty() || found == database.functions.end()) {
    statement.error = "Catalog Error: Table with name " + table + " does not exist!";
    return false;
  }
  const DuckDbTableFunctionObject& function = *found->second;
  if (replaced.parameters.size() != function.parameters.size()) {
    statement.error = "Binder Error: " + function.name + " takes " +
                      std::to_string(function.parameters.size()) + " parameters";
    return false;
  }
  // Placed in the statement before the callback is called, so bind data set by a callback that
  // then fails still has an owner to release it.
  DuckDbBindInfoObject& bound = statement.bound.emplace(&function, &replaced.parameters);
  function.bind(&bound);
  if (bound.error) {
    statement.error = "Binder Error: " + *bound.error;
    return false;
  }
  // This has to come before any chunk is made, since the vectors size their buffers by the same
  // element_size.
  for (const duckdb_type type : bound.types) {
    if (element_size(type) == 0) {
      statement.error = "Not implemented Error: the stand-in keeps no values of type " +
                        std::to_string(type);
      return false;
    }
  }
  return true;
}

// Initialises and runs the bound scan into `result`.
void execute(const DuckDbPreparedStatementObject& statement, QueryResult& result) {
  // Needs a statement that was bound without error; duckdb_execute_prepared checks that first.
  const DuckDbBindInfoObject& bound = *statement.bound;
  // Copies, because the result may outlive the statement: duckdb_query destroys its statement
  // before the caller reads the result.
  result.names = bound.names;
  result.types = bound.types;
  DuckDbInitInfoObject init{bound.data, bound.types.size()};
  bound.function->init(&init);
  std::optional<std::string> failure = init.error;
  if (!failure) {
    // The smaller of the two limits, but at least one. With 4 database threads a scan allowing 8
    // gets 4 workers, one allowing 2 gets 2, and one that sets 0 still gets 1.
    const idx_t workers = std::max<idx_t>(
        1, std::min(statement.connection->database->threads, init.max_threads));
    failure = scan(*bound.function, init.data, bound.types, workers, result.chunks);
  }
  // Runs after scan has joined its workers, so none can still be using the data. It also covers an
  // init callback that set data and then an error, where no scan ran.
  if (init.data != nullptr && init.destroy_data != nullptr) init.destroy_data(init.data);
  if (failure) {
    result.error = "Invalid Input Error: " + *failure;
    // Workers may have filled chunks before another failed; a failed query gives none of them.
    result.chunks.clear();
  }
}

// Needs a result that duckdb_execute_prepared has filled and that has not been destroyed.
QueryResult& query_result(duckdb_result* result) {
  return *static_cast<QueryResult*>(result->internal_data);
}

}  // namespace

// C linkage keeps the plain names of DuckDB's C interface, and default visibility exports them
// even from a build that hides its symbols by default.
#define STAND_IN_EXPORT extern "C" __attribute__((visibility("default")))

// Library, configuration, database and connection.

STAND_IN_EXPORT const char* duckdb_library_version() { return "v0.0.0-stand-in"; }

STAND_IN_EXPORT duckdb_state duckdb_create_config(duckdb_config* out_config) {
  *out_config = new DuckDbConfigObject();
  return kDuckDbSuccess;
}

STAND_IN_EXPORT duckdb_state duckdb_set_config(duckdb_config config, const char* name,
                                               const char* option) {
  if (std::strcmp(name, "threads") != 0) return kDuckDbSuccess;
  char* end = nullptr;
  const unsigned long long threads = std::strtoull(option, &end, 10);
  // The whole text must be a number above zero: "8" is taken, while "8x", "0" and an empty text
  // are refused and leave the earlier setting as it was.
  if (*end != '\0' || threads == 0) return kError;
  config->threads = threads;
  return kDuckDbSuccess;
}

STAND_IN_EXPORT duckdb_state duckdb_open_ext(const char* path, duckdb_database* out_database,
                                             duckdb_config config, char** out_error) {
  *out_database = nullptr;
  if (out_error != nullptr) *out_error = nullptr;
  // A null path means an in-memory database too, as in DuckDB.
  if (path != nullptr && std::strcmp(path, ":memory:") != 0) {
    if (out_error != nullptr) {
      *out_error = malloc_copy("the stand-in opens in-memory databases only");
    }
    return kError;
  }
  auto* database = new DuckDbDatabaseObject();
  if (config != nullptr) database->threads = config->threads;
  *out_database = database;
  return kDuckDbSuccess;
}

// Deleting null does nothing, so a handle that was already destroyed, and so set to null, can be
// passed again. The other destroy entries work the same way.
STAND_IN_EXPORT void duckdb_destroy_config(duckdb_config* config) {
  delete *config;
  *config = nullptr;
}

STAND_IN_EXPORT void duckdb_close(duckdb_database* database) {
  delete *database;
  *database = nullptr;
}

STAND_IN_EXPORT duckdb_state duckdb_connect(duckdb_database database,
                                            duckdb_connection* out_connection) {
  *out_connection = new DuckDbConnectionObject{database};
  return kDuckDbSuccess;
}

STAND_IN_EXPORT void duckdb_disconnect(duckdb_connection* connection) {
  delete *connection;
  *connection = nullptr;
}

// Prepared statements and their bindings: a table's name takes none.

STAND_IN_EXPORT duckdb_state duckdb_prepare(duckdb_connection connection, const char* query,
                                            duckdb_prepared_statement* out_prepared_statement) {
  // The statement is handed out even when binding fails, as it carries the error text. The caller
  // has to destroy it in either case.
  auto* statement = new DuckDbPreparedStatementObject{connection};
  *out_prepared_statement = statement;
  return bind(*statement, query) ? kDuckDbSuccess : kError;
}

STAND_IN_EXPORT void duckdb_destroy_prepare(duckdb_prepared_statement* prepared_statement) {
  delete *prepared_statement;
  *prepared_statement = nullptr;
}

// The text belongs to the statement and goes with it.
STAND_IN_EXPORT const char* duckdb_prepare_error(duckdb_prepared_statement prepared_statement) {
  return prepared_statement->error.empty() ? nullptr : prepared_statement->error.c_str();
}

STAND_IN_EXPORT idx_t duckdb_nparams(duckdb_prepared_statement) { return 0; }

STAND_IN_EXPORT duckdb_statement_type duckdb_prepared_statement_type(duckdb_prepared_statement) {
  return kStatementTypeSelect;
}

STAND_IN_EXPORT duckdb_state duckdb_bind_parameter_index(duckdb_prepared_statement, idx_t*,
                                                         const char*) {
  return kError;
}
STAND_IN_EXPORT duckdb_state duckdb_bind_null(duckdb_prepared_statement, idx_t) { return kError; }
STAND_IN_EXPORT duckdb_state duckdb_bind_int64(duckdb_prepared_statement, idx_t, std::int64_t) {
  return kError;
}
STAND_IN_EXPORT duckdb_state duckdb_bind_double(duckdb_prepared_statement, idx_t, double) {
  return kError;
}
STAND_IN_EXPORT duckdb_state duckdb_bind_varchar_length(duckdb_prepared_statement, idx_t,
                                                        const char*, idx_t) {
  return kError;
}
STAND_IN_EXPORT duckdb_state duckdb_bind_blob(duckdb_prepared_statement, idx_t, const void*,
                                              idx_t) {
  return kError;
}

STAND_IN_EXPORT duckdb_state duckdb_execute_prepared(duckdb_prepared_statement prepared_statement,
                                                     duckdb_result* out_result) {
  *out_result = duckdb_result{};
  // Made before anything can fail, so that duckdb_result_error has a text to give. The caller
  // therefore destroys the result after a failure as well.
  auto* result = new QueryResult();
  out_result->internal_data = result;
  if (!prepared_statement->error.empty()) {  // it failed to prepare
    result->error = prepared_statement->error;
    return kError;
  }
  execute(*prepared_statement, *result);
  return result->error.empty() ? kDuckDbSuccess : kError;
}

STAND_IN_EXPORT duckdb_state duckdb_query(duckdb_connection connection, const char* query,
                                          duckdb_result* out_result) {
  duckdb_prepared_statement statement = nullptr;
  // The state can be ignored: a failed prepare leaves its text in the statement, and
  // duckdb_execute_prepared turns that into a failed result.
  duckdb_prepare(connection, query, &statement);
  const duckdb_state state = duckdb_execute_prepared(statement, out_result);
  duckdb_destroy_prepare(&statement);
  return state;
}

// Results and data chunks.

STAND_IN_EXPORT void duckdb_destroy_result(duckdb_result* result) {
  delete static_cast<QueryResult*>(result->internal_data);
  result->internal_data = nullptr;
}

// Null stands for no error, and also for a result that has been destroyed.
STAND_IN_EXPORT const char* duckdb_result_error(duckdb_result* result) {
  if (result->internal_data == nullptr || query_result(result).error.empty()) return nullptr;
  return query_result(result).error.c_str();
}

STAND_IN_EXPORT idx_t duckdb_column_count(duckdb_result* result) {
  return query_result(result).names.size();
}

STAND_IN_EXPORT const char* duckdb_column_name(duckdb_result* result, idx_t col) {
  return query_result(result).names.at(col).c_str();
}

STAND_IN_EXPORT duckdb_type duckdb_column_type(duckdb_result* result, idx_t col) {
  return query_result(result).types.at(col);
}

// The caller owns the chunk handed out.
STAND_IN_EXPORT duckdb_data_chunk duckdb_fetch_chunk(duckdb_result result) {
  // The result comes by value, but its copy points to the same QueryResult, so each call moves the
  // caller's result on. With three chunks, the fourth call returns null; a failed query returns
  // null at once.
  auto& chunks = query_result(&result).chunks;
  if (chunks.empty()) return nullptr;
  // Ownership is given up before the entry is popped, or the pop would destroy the chunk being
  // returned.
  DuckDbDataChunkObject* chunk = chunks.front().release();
  chunks.pop_front();
  return chunk;
}

STAND_IN_EXPORT void duckdb_destroy_data_chunk(duckdb_data_chunk* chunk) {
  delete *chunk;
  *chunk = nullptr;
}

STAND_IN_EXPORT idx_t duckdb_data_chunk_get_size(duckdb_data_chunk chunk) { return chunk->size; }

STAND_IN_EXPORT idx_t duckdb_data_chunk_get_column_count(duckdb_data_chunk chunk) {
  return chunk->vectors.size();
}

// The vector belongs to the chunk and lasts as long as it does.
STAND_IN_EXPORT duckdb_vector duckdb_data_chunk_get_vector(duckdb_data_chunk chunk, idx_t col_idx) {
  return col_idx < chunk->vectors.size() ? &chunk->vectors[col_idx] : nullptr;
}

STAND_IN_EXPORT void duckdb_data_chunk_set_size(duckdb_data_chunk chunk, idx_t size) {
  // Must be at most kVectorSize. A size of 0 tells scan that this worker is done.
  chunk->size = size;
}

// Vectors, validity masks and strings.

STAND_IN_EXPORT void* duckdb_vector_get_data(duckdb_vector vector) { return vector->data.get(); }

STAND_IN_EXPORT std::uint64_t* duckdb_vector_get_validity(duckdb_vector vector) {
  return vector->validity.data();
}

// Nothing to do: DuckDB makes a mask only when it is needed, but a vector here has its full mask
// from the start.
STAND_IN_EXPORT void duckdb_vector_ensure_validity_writable(duckdb_vector) {}

STAND_IN_EXPORT bool duckdb_validity_row_is_valid(std::uint64_t* validity, idx_t row) {
  // One bit per row, set when the row is valid. Row 70 is in word 70 / 64 = 1, at bit 70 % 64 = 6.
  return (validity[row / 64] >> (row % 64) & 1) != 0;
}

STAND_IN_EXPORT void duckdb_validity_set_row_invalid(std::uint64_t* validity, idx_t row) {
  // The 1 has to be 64 bits wide, as the shift can go up to 63.
  validity[row / 64] &= ~(std::uint64_t{1} << (row % 64));
}

STAND_IN_EXPORT void duckdb_validity_set_row_valid(std::uint64_t* validity, idx_t row) {
  validity[row / 64] |= std::uint64_t{1} << (row % 64);
}

// Copies the bytes in both cases, so the caller's buffer need not outlive the call. Short strings
// go into the element itself; longer ones go to the vector's `strings`, with their first bytes
// repeated as the prefix. The column must be VARCHAR or BLOB, whose elements have this size.
STAND_IN_EXPORT void duckdb_vector_assign_string_element_len(duckdb_vector vector, idx_t index,
                                                             const char* str, idx_t str_len) {
  duckdb_string_t element{};
  element.value.inlined.length = static_cast<std::uint32_t>(str_len);
  // duckdb_string_t_data picks the form by the same comparison, so the two must change together.
  if (str_len <= sizeof element.value.inlined.inlined) {
    std::memcpy(element.value.inlined.inlined, str, str_len);
  } else {
    std::string& kept = vector->strings.emplace_back(str, str_len);
    std::memcpy(element.value.pointer.prefix, str, sizeof element.value.pointer.prefix);
    element.value.pointer.ptr = kept.data();
  }
  std::memcpy(reinterpret_cast<char*>(vector->data.get()) + index * sizeof element, &element,
              sizeof element);
}

STAND_IN_EXPORT idx_t duckdb_vector_size() { return kVectorSize; }

STAND_IN_EXPORT std::uint32_t duckdb_string_t_length(duckdb_string_t string) {
  // The length is read the same way for both forms, because they keep it in the same place.
  return string.value.inlined.length;
}

// Takes a pointer because a short string's bytes are inside the element: the result then points
// into the caller's own duckdb_string_t and lasts only as long as that does.
STAND_IN_EXPORT const char* duckdb_string_t_data(duckdb_string_t* string) {
  return string->value.inlined.length <= sizeof string->value.inlined.inlined
             ? string->value.inlined.inlined
             : string->value.pointer.ptr;
}

// Logical types and table functions.

STAND_IN_EXPORT duckdb_logical_type duckdb_create_logical_type(duckdb_type type) {
  return new DuckDbLogicalTypeObject{type};
}

STAND_IN_EXPORT void duckdb_destroy_logical_type(duckdb_logical_type* type) {
  delete *type;
  *type = nullptr;
}

STAND_IN_EXPORT duckdb_table_function duckdb_create_table_function() {
  return new DuckDbTableFunctionObject();
}

// Still needed after a successful registration, which keeps a copy. The extra information is then
// the database's, and this object no longer releases it.
STAND_IN_EXPORT void duckdb_destroy_table_function(duckdb_table_function* table_function) {
  delete *table_function;
  *table_function = nullptr;
}

STAND_IN_EXPORT void duckdb_table_function_set_name(duckdb_table_function table_function,
                                                    const char* name) {
  table_function->name = name;
}

STAND_IN_EXPORT void duckdb_table_function_add_parameter(duckdb_table_function table_function,
                                                         duckdb_logical_type type) {
  // Only the id is kept, so the caller can destroy the type straight away.
  table_function->parameters.push_back(type->id);
}

STAND_IN_EXPORT void duckdb_table_function_set_extra_info(duckdb_table_function table_function,
                                                          void* extra_info,
                                                          duckdb_delete_callback_t destroy) {
  table_function->extra = extra_info;
  table_function->destroy_extra = destroy;
}

STAND_IN_EXPORT void duckdb_table_function_set_bind(duckdb_table_function table_function,
                                                    duckdb_table_function_bind_t bind) {
  table_function->bind = bind;
}

STAND_IN_EXPORT void duckdb_table_function_set_init(duckdb_table_function table_function,
                                                    duckdb_table_function_init_t init) {
  table_function->init = init;
}

STAND_IN_EXPORT void duckdb_table_function_set_function(duckdb_table_function table_function,
                                                        duckdb_table_function_t function) {
  table_function->function = function;
}

// Every column is projected, in its order.
STAND_IN_EXPORT void duckdb_table_function_supports_projection_pushdown(duckdb_table_function,
                                                                        bool) {}

// The database takes the function, its extra information with it, as DuckDB's catalog does.
STAND_IN_EXPORT duckdb_state duckdb_register_table_function(duckdb_connection con,
                                                            duckdb_table_function function) {
  auto& functions = con->database->functions;
  // A function has to be complete and its name new. On refusal it is left untouched and still owns
  // its extra information, which goes when the caller destroys it.
  if (function->name.empty() || function->bind == nullptr || function->init == nullptr ||
      function->function == nullptr || functions.contains(function->name)) {
    return kError;
  }
  auto registered = std::make_unique<DuckDbTableFunctionObject>(*function);
  // The copy holds the same pointer, so it is cleared here to leave the database as its one owner.
  function->extra = nullptr;
  functions.emplace(registered->name, std::move(registered));
  return kDuckDbSuccess;
}

// Bind, init and function callbacks.

STAND_IN_EXPORT void* duckdb_bind_get_extra_info(duckdb_bind_info info) {
  return info->function->extra;
}

STAND_IN_EXPORT idx_t duckdb_bind_get_parameter_count(duckdb_bind_info info) {
  return info->parameters->size();
}

// The caller owns the copy.
STAND_IN_EXPORT duckdb_value duckdb_bind_get_parameter(duckdb_bind_info info, idx_t index) {
  if (index >= info->parameters->size()) return nullptr;
  return new DuckDbValueObject((*info->parameters)[index]);
}

STAND_IN_EXPORT void duckdb_bind_add_result_column(duckdb_bind_info info, const char* name,
                                                   duckdb_logical_type type) {
  // Names and types grow together: the result counts its columns by the names, while the chunks
  // are built from the types.
  info->names.emplace_back(name);
  info->types.push_back(type->id);
}

STAND_IN_EXPORT void duckdb_bind_set_bind_data(duckdb_bind_info info, void* bind_data,
                                               duckdb_delete_callback_t destroy) {
  info->data = bind_data;
  info->destroy_data = destroy;
}

STAND_IN_EXPORT void duckdb_bind_set_error(duckdb_bind_info info, const char* error) {
  // The text is copied, so the caller's buffer can go after the call. Setting any text, even an
  // empty one, makes the bind fail.
  info->error = error;
}

STAND_IN_EXPORT void* duckdb_init_get_bind_data(duckdb_init_info info) { return info->bind_data; }

STAND_IN_EXPORT void duckdb_init_set_init_data(duckdb_init_info info, void* init_data,
                                               duckdb_delete_callback_t destroy) {
  info->data = init_data;
  info->destroy_data = destroy;
}

STAND_IN_EXPORT idx_t duckdb_init_get_column_count(duckdb_init_info info) { return info->columns; }

// With no projection, the position among the scan's columns is also the position at bind.
STAND_IN_EXPORT idx_t duckdb_init_get_column_index(duckdb_init_info, idx_t column_index) {
  return column_index;
}

STAND_IN_EXPORT void duckdb_init_set_max_threads(duckdb_init_info info, idx_t max_threads) {
  info->max_threads = max_threads;
}

STAND_IN_EXPORT void duckdb_init_set_error(duckdb_init_info info, const char* error) {
  info->error = error;
}

STAND_IN_EXPORT void* duckdb_function_get_init_data(duckdb_function_info info) {
  return info->init_data;
}

STAND_IN_EXPORT void duckdb_function_set_error(duckdb_function_info info, const char* error) {
  info->error = error;
}

// Values.

STAND_IN_EXPORT void duckdb_destroy_value(duckdb_value* value) {
  delete *value;
  *value = nullptr;
}

STAND_IN_EXPORT duckdb_value duckdb_create_varchar_length(const char* text, idx_t length) {
  // Built from the given length, so zero bytes within the text are kept.
  return new DuckDbValueObject{{17}, std::string(text, length)};
}

STAND_IN_EXPORT duckdb_value duckdb_create_double(double input) {
  return new DuckDbValueObject{{11}, {}, input};
}

STAND_IN_EXPORT duckdb_value duckdb_create_date(duckdb_date input) {
  return new DuckDbValueObject{{13}, {}, 0, input.days};
}

STAND_IN_EXPORT duckdb_value duckdb_create_timestamp(duckdb_timestamp input) {
  return new DuckDbValueObject{{12}, {}, 0, input.micros};
}

// A double that is a whole number in range, else 0.
STAND_IN_EXPORT std::int64_t duckdb_get_int64(duckdb_value val) {
  // DATE and TIMESTAMP give their number. A VARCHAR gives 0, since its `number` was never set.
  if (val->type.id != 11) return val->number;
  const double real = val->real;
  // Keeps the cast below within range, as casting a double outside it is undefined. The upper
  // bound is excluded because 2^63 itself does not fit. Written as a negation so that NaN, which
  // fails every comparison, also gives 0.
  if (!(real >= -9223372036854775808.0 && real < 9223372036854775808.0)) return 0;
  const auto whole = static_cast<std::int64_t>(real);
  // Casting back shows whether a fraction was lost: 42.0 returns as 42.0 and gives 42, but 2.5
  // returns as 2.0 and gives 0.
  return static_cast<double>(whole) == real ? whole : 0;
}

STAND_IN_EXPORT duckdb_date duckdb_get_date(duckdb_value val) {
  return duckdb_date{static_cast<std::int32_t>(val->number)};
}

STAND_IN_EXPORT duckdb_timestamp duckdb_get_timestamp(duckdb_value val) {
  return duckdb_timestamp{val->number};
}

// Owned by the value.
STAND_IN_EXPORT duckdb_logical_type duckdb_get_value_type(duckdb_value val) { return &val->type; }

STAND_IN_EXPORT duckdb_type duckdb_get_type_id(duckdb_logical_type type) { return type->id; }

// The caller releases the text with duckdb_free.
STAND_IN_EXPORT char* duckdb_get_varchar(duckdb_value value) {
  switch (value->type.id) {
    case 17:
      return malloc_copy(value->text);
    case 11:
      // std::to_string writes six decimals, so 2.5 reads as "2.500000".
      return malloc_copy(std::to_string(value->real));
    default:
      return malloc_copy(std::to_string(value->number));
  }
}

STAND_IN_EXPORT void duckdb_free(void* ptr) { std::free(ptr); }

// Replacement scans.

STAND_IN_EXPORT void duckdb_add_replacement_scan(duckdb_database db,
                                                 duckdb_replacement_callback_t replacement,
                                                 void* extra_data,
                                                 duckdb_delete_callback_t delete_callback) {
  // The data stays with the database, whose destructor passes it to `delete_callback` if both are
  // set.
  db->replacement = replacement;
  db->replacement_data = extra_data;
  db->replacement_delete = delete_callback;
}

STAND_IN_EXPORT void duckdb_replacement_scan_set_function_name(duckdb_replacement_scan_info info,
                                                               const char* function_name) {
  info->function = function_name;
}

STAND_IN_EXPORT void duckdb_replacement_scan_add_parameter(duckdb_replacement_scan_info info,
                                                           duckdb_value parameter) {
  // Stores a copy, so the caller still owns its value and has to destroy it.
  info->parameters.push_back(*parameter);
}

STAND_IN_EXPORT void duckdb_replacement_scan_set_error(duckdb_replacement_scan_info info,
                                                       const char* error) {
  info->error = error;
}

#undef STAND_IN_EXPORT

// Every entry of the bridge's table is defined above, with the type the bridge calls it through.
#define QUILLMERE_DUCKDB_ENTRY(name, result, parameters) \
  static_assert(std::is_same_v<decltype(&::name), result(*) parameters>, #name);
#include "ffi_entries.hpp"
#undef QUILLMERE_DUCKDB_ENTRY
