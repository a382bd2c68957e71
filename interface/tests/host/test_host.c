/*
 * Answers storage and policy callbacks out of the memory of one TestHost, so a test can drive the
 * library against a host it fully controls. Callbacks that return a status record the call, then
 * ask play whether a scripted answer is armed; if so it replaces the normal work for that one
 * call, otherwise they act on the sorted maps, the two cells or the stored limit. Objects, records
 * and commit groups share one map that owns copies of its keys and values. The host must stay at
 * its address while a table is in use, because the tables point to it.
 */
#include "test_host.h"

#include <stdlib.h>
#include <string.h>

/* Statuses the host picks itself when an operation cannot succeed. 0 means success, and a bare 1
   is returned where the library's emit function refused a value. */
enum { STATUS_MISSING = 2, STATUS_CONFLICT = 6, STATUS_IDENTITY_COLLISION = 19 };

/* Never returns NULL, so callers use the result unchecked. A request for 0 bytes becomes 1 because
   malloc(0) may return NULL, which would otherwise abort the test on a legitimate empty value. */
static void* checked_malloc(size_t size) {
  void* memory = malloc(size == 0 ? 1 : size);
  if (memory == NULL) abort();
  return memory;
}

/* The caller owns the result and must free it. Empty input still gives a non-null buffer, and data
   may then be NULL because memcpy is skipped. */
static uint8_t* copy_bytes(const uint8_t* data, size_t len) {
  uint8_t* copy = (uint8_t*)checked_malloc(len);
  if (len > 0) memcpy(copy, data, len);
  return copy;
}

/* ---- Sorted map ---- */

static int compare_keys(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  /* Compares the common length first and lets the shorter key win a tie: "a/" sorts before "a/x"
     because two bytes agree and 2 < 3. The bytes compare as unsigned, so 0xC0 sorts after ASCII. */
  size_t shorter = a_len < b_len ? a_len : b_len;
  int order = shorter == 0 ? 0 : memcmp(a, b, shorter);
  if (order != 0) return order;
  return a_len < b_len ? -1 : (a_len > b_len ? 1 : 0);
}

/* The index of the key, or where it would go with *found 0. */
static size_t map_find(const TestHostMap* map, const uint8_t* key, size_t key_len, int* found) {
  /* Entries before low sort below the key and entries from high on sort above it. With keys a, c,
     e and a search for d, middle 1 (c) moves low to 2, middle 2 (e) moves high to 2, and 2 is
     returned as the insertion point. */
  size_t low = 0, high = map->count;
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    int order = compare_keys(map->entries[middle].key, map->entries[middle].key_len, key, key_len);
    if (order == 0) {
      *found = 1;
      return middle;
    }
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  *found = 0;
  return low;
}

/* The result points into the entries array, so use it before the next map_set or map_remove on the
   same map, which may move, overwrite or free what it refers to. */
static TestHostEntry* map_get(const TestHostMap* map, const uint8_t* key, size_t key_len) {
  int found;
  size_t at = map_find(map, key, key_len, &found);
  return found ? &map->entries[at] : NULL;
}

/* Inserts or replaces, keeping copies of key and value. The value must not point into the entry
   being replaced, since the old value is freed before the new one is copied. */
static void map_set(TestHostMap* map, const uint8_t* key, size_t key_len, const uint8_t* value,
                    size_t value_len) {
  int found;
  size_t at = map_find(map, key, key_len, &found);
  if (found) {
    /* The stored key already equals the given one, so it is kept and only the value changes. */
    free(map->entries[at].value);
  } else {
    if (map->count == map->capacity) {
      /* Capacity goes 0, 8, 16, 32: the ninth distinct key triggers the second allocation. The
         first one works because realloc on a NULL pointer behaves like malloc. */
      map->capacity = map->capacity == 0 ? 8 : map->capacity * 2;
      map->entries = (TestHostEntry*)realloc(map->entries, map->capacity * sizeof(TestHostEntry));
      if (map->entries == NULL) abort();
    }
    /* Opens a gap at the insertion point to keep the array sorted, which map_find depends on. The
       length uses the old count, so this must precede the increment; inserting at 1 among 3
       entries moves 2, and inserting at the end moves none. */
    memmove(&map->entries[at + 1], &map->entries[at], (map->count - at) * sizeof(TestHostEntry));
    map->count++;
    map->entries[at].key = copy_bytes(key, key_len);
    map->entries[at].key_len = key_len;
  }
  map->entries[at].value = copy_bytes(value, value_len);
  map->entries[at].value_len = value_len;
}

/* A missing key counts as an empty old value, so an append can create a record. The joined bytes
   are built in a separate buffer because map_set frees the old value before copying; appending
   "23" to "1" stores "123". */
static void map_append(TestHostMap* map, const uint8_t* key, size_t key_len, const uint8_t* value,
                       size_t value_len) {
  TestHostEntry* entry = map_get(map, key, key_len);
  uint8_t* joined;
  size_t old_len = entry == NULL ? 0 : entry->value_len;
  joined = (uint8_t*)checked_malloc(old_len + value_len);
  if (old_len > 0) memcpy(joined, entry->value, old_len);
  if (value_len > 0) memcpy(joined + old_len, value, value_len);
  map_set(map, key, key_len, joined, old_len + value_len);
  free(joined);
}

/* Removing an absent key does nothing. Capacity is kept for later inserts. */
static void map_remove(TestHostMap* map, const uint8_t* key, size_t key_len) {
  int found;
  size_t at = map_find(map, key, key_len, &found);
  if (!found) return;
  free(map->entries[at].key);
  free(map->entries[at].value);
  /* Closes the gap with the entries after the removed one: with 3 entries and index 2 that is 3 -
     2 - 1 = 0, so nothing moves. */
  memmove(&map->entries[at], &map->entries[at + 1], (map->count - at - 1) * sizeof(TestHostEntry));
  map->count--;
}

/* Leaves a zeroed, empty map that can be filled again, and on which a second call has nothing left
   to release. */
static void map_free(TestHostMap* map) {
  size_t i;
  for (i = 0; i < map->count; ++i) {
    free(map->entries[i].key);
    free(map->entries[i].value);
  }
  free(map->entries);
  memset(map, 0, sizeof *map);
}

/* Walks the whole map, so matches come out in key order, and an empty prefix matches every key.
   Only keys are emitted, not values. */
static uint32_t map_emit_prefixed(const TestHostMap* map, const uint8_t* prefix, uint64_t prefix_len,
                                  QuillmereRuntimeEmitV1 emit, void* context) {
  size_t i;
  for (i = 0; i < map->count; ++i) {
    const TestHostEntry* entry = &map->entries[i];
    /* Drops short keys before memcmp, which would otherwise read past their end. */
    if (entry->key_len < prefix_len) continue;
    if (prefix_len > 0 && memcmp(entry->key, prefix, (size_t)prefix_len) != 0) continue;
    /* A refused key ends the listing with status 1; the remaining matches are not offered. */
    if (emit(context, entry->key, entry->key_len) != 0) return 1;
  }
  return 0;
}

/* ---- Scripted answers ---- */

static void observe_depth(TestHost* host) {
  /* Callbacks run this before play, so scripted calls are counted too. depth_seen holds only the
     latest callback's depth and keeps its old value when no probe is set. */
  host->calls++;
  if (host->depth_probe != NULL) host->depth_seen = host->depth_probe();
}

static void fill_error(const TestHostScript* script, QuillmereRuntimeHostErrorV1* error) {
  /* A script with status 0 and no message leaves the caller's codes and message as they were, so
     success does not look like a filled error record. */
  if (script->status != 0 || script->message_len != 0) {
    error->primary_code = script->primary_code;
    error->extended_code = script->extended_code;
    /* null_message pairs a NULL pointer with the length kept below, which lets a test present an
       inconsistent record. Otherwise the script's own text is passed on uncopied, so it must
       outlive the callback. */
    error->message_data = script->null_message ? NULL : (const uint8_t*)script->message;
    error->message_len = script->message_len;
  }
  /* Applied apart from the block above, so a script can alter the record's size or version even on
     success. */
  if (script->error_size != 0) error->size = script->error_size;
  if (script->error_version != 0) error->version = script->error_version;
}

static void emit_all(TestHost* host, const TestHostBytes* values, size_t count,
                     QuillmereRuntimeEmitV1 emit, void* context) {
  size_t i;
  /* Goes on after a refused emission, so a test can see how the library answers the values that
     follow a bad one. */
  for (i = 0; i < count; ++i) {
    uint32_t answer = emit(context, values[i].data, values[i].len);
    /* Answers past the eighth are dropped, but the values are still emitted. */
    if (host->emit_answer_count < TEST_HOST_MAX_EMITS) {
      host->emit_answers[host->emit_answer_count++] = answer;
    }
  }
}

/* Stores the pointers without calling them; a test can then emit after the callback has returned. */
static void keep_emit(TestHost* host, QuillmereRuntimeEmitV1 emit, void* context) {
  host->kept_emit = emit;
  host->kept_context = context;
}

/* Plays the script when armed: 1 and *status set, else 0 and the host answers itself. */
static int play(TestHost* host, QuillmereRuntimeEmitV1 emit, void* context,
                QuillmereRuntimeEmitV1 floor_emit, void* floor_context, uint32_t* flag,
                uint64_t* limit, QuillmereRuntimeHostErrorV1* error, uint32_t* status) {
  /* Works on a copy because the live script is disarmed before anything is emitted, so a callback
     entered during an emission would not play it again. The copy is shallow: the message and
     emission arrays must stay alive until the callback ends. */
  TestHostScript script = host->script;
  if (!script.armed) return 0;
  host->script.armed = 0;
  /* Reset only when a script plays, so the answers stay readable through later unscripted
     callbacks. */
  host->emit_answer_count = 0;
  if (emit != NULL) emit_all(host, script.emits, script.emit_count, emit, context);
  if (floor_emit != NULL) {
    emit_all(host, script.floor_emits, script.floor_emit_count, floor_emit, floor_context);
  }
  /* Without store_flag the output keeps whatever the library put there before the call, which is
     how a test imitates a host that forgets to set it. */
  if (flag != NULL && script.store_flag) *flag = script.flag;
  if (limit != NULL && script.store_limit) *limit = script.limit;
  fill_error(&script, error);
  *status = script.status;
  return 1;
}

/* Callers pass string literals, so the message pointer stays valid after the callback returns. The
   length excludes the terminating zero. */
static uint32_t describe(QuillmereRuntimeHostErrorV1* error, uint32_t status, const char* text) {
  error->message_data = (const uint8_t*)text;
  error->message_len = strlen(text);
  return status;
}

/* ---- Bucket table ---- */

static uint32_t bucket_get(void* user_data, const uint8_t* key, uint64_t key_len,
                           QuillmereRuntimeEmitV1 emit, void* context,
                           QuillmereRuntimeHostErrorV1* error) {
  TestHost* host = (TestHost*)user_data;
  TestHostEntry* entry;
  uint32_t status;
  observe_depth(host);
  keep_emit(host, emit, context);
  if (play(host, emit, context, NULL, NULL, NULL, NULL, error, &status)) return status;
  /* Counted after play, so scripted gets are left out, while a get of a missing key is included. */
  host->bucket_counters[0]++;
  entry = map_get(&host->objects, key, (size_t)key_len);
  if (entry == NULL) return describe(error, STATUS_MISSING, "no such object");
  /* Any nonzero answer from the library becomes status 1, whatever its value. */
  return emit(context, entry->value, entry->value_len) == 0 ? 0 : 1;
}

static uint32_t bucket_put(void* user_data, const uint8_t* key, uint64_t key_len,
                           const uint8_t* value, uint64_t value_len,
                           QuillmereRuntimeHostErrorV1* error) {
  TestHost* host = (TestHost*)user_data;
  TestHostEntry* entry;
  uint32_t status;
  observe_depth(host);
  if (play(host, NULL, NULL, NULL, NULL, NULL, NULL, error, &status)) return status;
  entry = map_get(&host->objects, key, (size_t)key_len);
  /* Objects are never overwritten. Putting the same bytes again succeeds without a change, and
     different bytes give a conflict and leave the stored object alone. */
  if (entry != NULL) {
    int same = entry->value_len == value_len &&
               (value_len == 0 || memcmp(entry->value, value, (size_t)value_len) == 0);
    return same ? 0 : describe(error, STATUS_CONFLICT, "object exists with other bytes");
  }
  map_set(&host->objects, key, (size_t)key_len, value, (size_t)value_len);
  return 0;
}

static uint32_t bucket_exists(void* user_data, const uint8_t* key, uint64_t key_len,
                              uint32_t* exists, QuillmereRuntimeHostErrorV1* error) {
  TestHost* host = (TestHost*)user_data;
  uint32_t status;
  observe_depth(host);
  /* exists is handed over as the script's flag, so a script can store an arbitrary value there or
     leave it unset. */
  if (play(host, NULL, NULL, NULL, NULL, exists, NULL, error, &status)) return status;
  *exists = map_get(&host->objects, key, (size_t)key_len) != NULL;
  return 0;
}

static uint32_t bucket_list(void* user_data, const uint8_t* prefix, uint64_t prefix_len,
                            QuillmereRuntimeEmitV1 emit, void* context,
                            QuillmereRuntimeHostErrorV1* error) {
  TestHost* host = (TestHost*)user_data;
  uint32_t status;
  observe_depth(host);
  keep_emit(host, emit, context);
  /* A scripted listing ignores the prefix and the sort order, so it can offer names the normal
     path below would not. */
  if (play(host, emit, context, NULL, NULL, NULL, NULL, error, &status)) return status;
  return map_emit_prefixed(&host->objects, prefix, prefix_len, emit, context);
}

static uint32_t bucket_delete(void* user_data, const uint8_t* key, uint64_t key_len,
                              QuillmereRuntimeHostErrorV1* error) {
  TestHost* host = (TestHost*)user_data;
  uint32_t status;
  observe_depth(host);
  if (play(host, NULL, NULL, NULL, NULL, NULL, NULL, error, &status)) return status;
  /* Deleting an absent key also succeeds, because map_remove ignores it. */
  map_remove(&host->objects, key, (size_t)key_len);
  return 0;
}

/* Shared by head and floor. An absent cell is reported as missing, unlike a present cell with zero
   bytes, which is emitted as an empty value. */
static uint32_t cell_get(TestHost* host, int present, const uint8_t* bytes, size_t len,
                         QuillmereRuntimeEmitV1 emit, void* context,
                         QuillmereRuntimeHostErrorV1* error) {
  uint32_t status;
  observe_depth(host);
  keep_emit(host, emit, context);
  if (play(host, emit, context, NULL, NULL, NULL, NULL, error, &status)) return status;
  if (!present) return describe(error, STATUS_MISSING, "cell is absent");
  return emit(context, bytes, len) == 0 ? 0 : 1;
}

/* Compare and swap on one cell. With has_expected the cell must be present and hold exactly the
   expected bytes; without it the cell must be absent, so that form can only create. A mismatch is
   no error: the status is 0 and *swapped is 0. */
static uint32_t cell_swap(TestHost* host, int* present, uint8_t** bytes, size_t* len,
                          uint32_t has_expected, const uint8_t* expected, uint64_t expected_len,
                          const uint8_t* new_data, uint64_t new_len, uint32_t* swapped,
                          QuillmereRuntimeHostErrorV1* error) {
  uint32_t status;
  int matches;
  observe_depth(host);
  /* Noted before play, so a test can check what was asked even when the answer is scripted. */
  host->last_has_expected = has_expected;
  host->last_expected_len = expected_len;
  if (play(host, NULL, NULL, NULL, NULL, swapped, NULL, error, &status)) return status;
  if (has_expected) {
    matches = *present && *len == expected_len &&
              (expected_len == 0 || memcmp(*bytes, expected, (size_t)expected_len) == 0);
  } else {
    matches = !*present;
  }
  *swapped = matches ? 1 : 0;
  if (matches) {
    /* The comparison is finished, so the old bytes can go. On first creation the pointer is NULL
       in a host that started zeroed, which free accepts. */
    free(*bytes);
    *bytes = copy_bytes(new_data, (size_t)new_len);
    *len = (size_t)new_len;
    *present = 1;
  }
  return 0;
}

static uint32_t head_get(void* user_data, QuillmereRuntimeEmitV1 emit, void* context,
                         QuillmereRuntimeHostErrorV1* error) {
  TestHost* host = (TestHost*)user_data;
  return cell_get(host, host->has_head, host->head, host->head_len, emit, context, error);
}

static uint32_t floor_get(void* user_data, QuillmereRuntimeEmitV1 emit, void* context,
                          QuillmereRuntimeHostErrorV1* error) {
  TestHost* host = (TestHost*)user_data;
  return cell_get(host, host->has_floor, host->floor, host->floor_len, emit, context, error);
}

static uint32_t head_swap(void* user_data, uint32_t has_expected, const uint8_t* expected,
                          uint64_t expected_len, const uint8_t* new_data, uint64_t new_len,
                          uint32_t* swapped, QuillmereRuntimeHostErrorV1* error) {
  TestHost* host = (TestHost*)user_data;
  /* Passes addresses so that cell_swap can update the presence flag, buffer and length together. */
  return cell_swap(host, &host->has_head, &host->head, &host->head_len, has_expected, expected,
                   expected_len, new_data, new_len, swapped, error);
}

static uint32_t floor_swap(void* user_data, uint32_t has_expected, const uint8_t* expected,
                           uint64_t expected_len, const uint8_t* new_data, uint64_t new_len,
                           uint32_t* swapped, QuillmereRuntimeHostErrorV1* error) {
  TestHost* host = (TestHost*)user_data;
  return cell_swap(host, &host->has_floor, &host->floor, &host->floor_len, has_expected,
                   expected, expected_len, new_data, new_len, swapped, error);
}

/* Reads both cells in one callback, head before floor. An absent cell is shown by emitting nothing
   for it and still returning 0, where a single-cell read reports missing. */
static uint32_t cell_pair_get(void* user_data, QuillmereRuntimeEmitV1 emit_head, void* head_context,
                              QuillmereRuntimeEmitV1 emit_floor, void* floor_context,
                              QuillmereRuntimeHostErrorV1* error) {
  TestHost* host = (TestHost*)user_data;
  uint32_t status;
  observe_depth(host);
  if (play(host, emit_head, head_context, emit_floor, floor_context, NULL, NULL, error, &status)) {
    return status;
  }
  if (host->has_head && emit_head(head_context, host->head, host->head_len) != 0) return 1;
  if (host->has_floor && emit_floor(floor_context, host->floor, host->floor_len) != 0) return 1;
  return 0;
}

/* Has no status to return and does not consult the script, so an armed script stays armed for the
   next callback that does. */
static void bucket_counters(void* user_data, QuillmereRuntimeBucketCounterSnapshotV1* snapshot) {
  TestHost* host = (TestHost*)user_data;
  observe_depth(host);
  memcpy(snapshot->counters, host->bucket_counters, sizeof host->bucket_counters);
}

/* ---- Local table ---- */

static uint32_t local_read(void* user_data, const uint8_t* name, uint64_t name_len,
                           QuillmereRuntimeEmitV1 emit, void* context,
                           QuillmereRuntimeHostErrorV1* error) {
  TestHost* host = (TestHost*)user_data;
  TestHostEntry* entry;
  uint32_t status;
  observe_depth(host);
  keep_emit(host, emit, context);
  if (play(host, emit, context, NULL, NULL, NULL, NULL, error, &status)) return status;
  entry = map_get(&host->records, name, (size_t)name_len);
  if (entry == NULL) return describe(error, STATUS_MISSING, "no such record");
  return emit(context, entry->value, entry->value_len) == 0 ? 0 : 1;
}

static uint32_t local_list(void* user_data, const uint8_t* prefix, uint64_t prefix_len,
                           QuillmereRuntimeEmitV1 emit, void* context,
                           QuillmereRuntimeHostErrorV1* error) {
  TestHost* host = (TestHost*)user_data;
  uint32_t status;
  observe_depth(host);
  keep_emit(host, emit, context);
  if (play(host, emit, context, NULL, NULL, NULL, NULL, error, &status)) return status;
  return map_emit_prefixed(&host->records, prefix, prefix_len, emit, context);
}

/* The group's operations as bytes, to tell a repeated group from a colliding one. */
static uint8_t* group_bytes(const QuillmereRuntimeLocalOperationV1* operations, uint64_t count,
                            size_t* len) {
  size_t total = 0, at = 0;
  uint64_t i;
  uint8_t* bytes;
  for (i = 0; i < count; ++i) {
    /* Each operation has a 20-byte header: 4 for the kind and 8 for each length. A put of "v"
       under "a/y" takes 20 + 3 + 1 = 24 bytes. */
    total += 4 + 16 + (size_t)operations[i].name_len + (size_t)operations[i].value_len;
  }
  bytes = (uint8_t*)checked_malloc(total);
  for (i = 0; i < count; ++i) {
    const QuillmereRuntimeLocalOperationV1* op = &operations[i];
    /* The lengths come before the bytes, so name "ab" with value "c" cannot encode like name "a"
       with value "bc". The reserved field is left out and does not affect whether two groups
       match. */
    memcpy(bytes + at, &op->kind, 4);
    memcpy(bytes + at + 4, &op->name_len, 8);
    memcpy(bytes + at + 12, &op->value_len, 8);
    at += 20;
    memcpy(bytes + at, op->name_data, (size_t)op->name_len);
    at += (size_t)op->name_len;
    /* A delete may carry a NULL value with length 0, so the copy is skipped then. */
    if (op->value_len > 0) memcpy(bytes + at, op->value_data, (size_t)op->value_len);
    at += (size_t)op->value_len;
  }
  *len = total;
  return bytes;
}

/* Keeps the full operation count but details of only the first eight operations. Whether the value
   pointer was NULL is saved rather than the pointer, so the test need not rely on the caller's
   memory later. */
static void note_commit(TestHost* host, const QuillmereRuntimeLocalOperationV1* operations,
                        uint64_t count) {
  uint64_t i;
  host->last_operation_count = count;
  for (i = 0; i < count && i < TEST_HOST_MAX_OPERATIONS; ++i) {
    host->last_kinds[i] = operations[i].kind;
    host->last_reserved[i] = operations[i].reserved;
    host->last_value_null[i] = operations[i].value_data == NULL;
    host->last_value_len[i] = operations[i].value_len;
  }
}

static uint32_t local_commit(void* user_data, const uint8_t* group_id, uint64_t group_id_len,
                             const QuillmereRuntimeLocalOperationV1* operations, uint64_t count,
                             uint32_t* applied, QuillmereRuntimeHostErrorV1* error) {
  TestHost* host = (TestHost*)user_data;
  TestHostEntry* earlier;
  uint8_t* bytes;
  size_t len;
  uint64_t i;
  uint32_t status;
  observe_depth(host);
  /* Runs before play, so a scripted failure still shows the test which operations were sent. */
  note_commit(host, operations, count);
  if (play(host, NULL, NULL, NULL, NULL, applied, NULL, error, &status)) return status;
  /* Counts groups that reach the host's own logic, including repeats and collisions; scripted
     commits are not counted. */
  host->local_counters[2]++;
  bytes = group_bytes(operations, count, &len);
  earlier = map_get(&host->groups, group_id, (size_t)group_id_len);
  if (earlier != NULL) {
    /* The same id with the same operations is a repeat: it succeeds with applied 0 and touches no
       record. The same id with other operations is a collision. */
    int same = earlier->value_len == len && (len == 0 || memcmp(earlier->value, bytes, len) == 0);
    free(bytes);
    if (!same) return describe(error, STATUS_IDENTITY_COLLISION, "group id reused");
    *applied = 0;
    return 0;
  }
  /* The group is remembered before its operations run. Nothing below can return early, so a
     remembered group is also an applied one. */
  map_set(&host->groups, group_id, (size_t)group_id_len, bytes, len);
  free(bytes);
  for (i = 0; i < count; ++i) {
    const QuillmereRuntimeLocalOperationV1* op = &operations[i];
    /* Operations run in the given order, so a later one sees the effect of an earlier one: a put
       followed by a delete of the same name leaves no record. */
    if (op->kind == 1) {
      map_set(&host->records, op->name_data, (size_t)op->name_len, op->value_data,
              (size_t)op->value_len);
    } else if (op->kind == 2) {
      map_append(&host->records, op->name_data, (size_t)op->name_len, op->value_data,
                 (size_t)op->value_len);
    } else {
      map_remove(&host->records, op->name_data, (size_t)op->name_len);
    }
  }
  *applied = 1;
  return 0;
}

static uint32_t local_close(void* user_data, QuillmereRuntimeHostErrorV1* error) {
  TestHost* host = (TestHost*)user_data;
  uint32_t status;
  observe_depth(host);
  /* Counted before play, so a close scripted to fail still shows up as an attempt. */
  host->close_calls++;
  if (play(host, NULL, NULL, NULL, NULL, NULL, NULL, error, &status)) return status;
  return 0;
}

static void local_counters(void* user_data, QuillmereRuntimeLocalCounterSnapshotV1* snapshot) {
  TestHost* host = (TestHost*)user_data;
  observe_depth(host);
  memcpy(snapshot->counters, host->local_counters, sizeof host->local_counters);
}

/* Only counts the call. The records stay in the host, which is what lets a test build a second
   adapter over the same data. */
static void local_destroy(void* user_data) {
  TestHost* host = (TestHost*)user_data;
  observe_depth(host);
  host->destroy_calls++;
}

/* ---- Policy table ---- */

static uint32_t policy_answer(TestHost* host, uint64_t* limit, QuillmereRuntimeHostErrorV1* error) {
  /* Shared by the three policy callbacks, which differ only in that observe also stores its
     observation. The limit comes from policy_limit unless a script answers. */
  uint32_t status;
  observe_depth(host);
  if (play(host, NULL, NULL, NULL, NULL, NULL, limit, error, &status)) return status;
  *limit = host->policy_limit;
  return 0;
}

static uint32_t policy_start(void* user_data, uint64_t* limit, QuillmereRuntimeHostErrorV1* error) {
  return policy_answer((TestHost*)user_data, limit, error);
}

static uint32_t policy_observe(void* user_data, uint64_t* limit, QuillmereRuntimeHostErrorV1* error,
                               QuillmereRuntimeTransferObservationV1 observation) {
  TestHost* host = (TestHost*)user_data;
  /* Saved before the answer is chosen, so it is available even when the script returns a failure. */
  host->last_observation = observation;
  return policy_answer(host, limit, error);
}

static uint32_t policy_reset(void* user_data, uint64_t* limit, QuillmereRuntimeHostErrorV1* error) {
  return policy_answer((TestHost*)user_data, limit, error);
}

/* ---- Set-up ---- */

void test_host_init(TestHost* host) { memset(host, 0, sizeof *host); }

/* Releases everything the host owns and leaves it zeroed, the same state test_host_init gives.
   Tables filled earlier still point to this host. */
void test_host_free(TestHost* host) {
  map_free(&host->objects);
  map_free(&host->records);
  map_free(&host->groups);
  free(host->head);
  free(host->floor);
  memset(host, 0, sizeof *host);
}

/* Clearing first leaves no stray values in fields that are not set below. The table borrows the
   host through user_data and takes no ownership. */
void test_host_bucket_table(TestHost* host, QuillmereRuntimeBucketAdapterV1* table) {
  memset(table, 0, sizeof *table);
  table->size = (uint32_t)sizeof *table;
  table->version = 1;
  table->user_data = host;
  table->get = bucket_get;
  table->put = bucket_put;
  table->exists = bucket_exists;
  table->list = bucket_list;
  table->delete_object = bucket_delete;
  table->head_get = head_get;
  table->head_swap = head_swap;
  table->floor_get = floor_get;
  table->floor_swap = floor_swap;
  table->cell_pair_get = cell_pair_get;
  table->counters = bucket_counters;
}

/* Several tables may be filled over one host; adapters built from them then share its records,
   groups and call counts. */
void test_host_local_table(TestHost* host, QuillmereRuntimeLocalAdapterV1* table) {
  memset(table, 0, sizeof *table);
  table->size = (uint32_t)sizeof *table;
  table->version = 1;
  table->user_data = host;
  table->read = local_read;
  table->list = local_list;
  table->commit = local_commit;
  table->close = local_close;
  table->counters = local_counters;
  table->destroy = local_destroy;
}

/* All three callbacks read policy_limit at call time, so a test can change the limit after the
   table is filled. */
void test_host_policy_table(TestHost* host, QuillmereRuntimeConcurrencyPolicyV1* table) {
  memset(table, 0, sizeof *table);
  table->size = (uint32_t)sizeof *table;
  table->version = 1;
  table->user_data = host;
  table->start = policy_start;
  table->observe = policy_observe;
  table->reset = policy_reset;
}
