/*
 * The application C interface of libquillmere: databases, their SQL, rows and records.
 *
 * Conventions shared by every call:
 * - Every call may be made from any thread; each runs on the caller's thread and blocks until
 *   its work is done.
 * - A call returns 0 on success and 1 on failure. Its parameters come as the handle it acts on,
 *   its inputs, its outputs, and last an optional QuillmereErrorV1. The call first resets that
 *   record to the empty record (size 96, version 1, zeros) and, on failure, fills it with a
 *   category, a code name, a message and a remedy. A record reused for another call must first
 *   be released with quillmere_error_release_v1, or its texts are lost.
 * - Handles are nonzero 64-bit values drawn from one process-wide sequence for every kind;
 *   0 means none. A handle is never reused.
 * - Texts are passed as a pointer and a 64-bit byte length: UTF-8, no terminating NUL needed;
 *   length 0 is the empty text whatever the pointer.
 * - Variable-length results are library-owned buffers (token, data, len): valid until released,
 *   exactly once, with quillmere_buffer_release_v1 (or quillmere_error_release_v1 for the three
 *   texts of an error record).
 * - Records begin with their size in bytes; initialise an input record with its _init_v1 call,
 *   then set the fields you need. An output record is passed with its size as a separate
 *   argument and is written with its size and zeros before any work, so a failed call leaves it
 *   empty.
 * - Calls on a database, connection, transaction, snapshot or remote handle, and every open, are
 *   refused with "recursive Application ABI entry is refused" from inside a host storage callback
 *   or the sync hook: the thread that runs them holds what such a call would wait for. Record
 *   init and size calls, versions, error and buffer releases, revision texts and the rows and
 *   string-list reads may be called there.
 *
 * Plain C99; the same declarations compile as C++. Every function this library exports is
 * declared on a line that begins with QUILLMERE_API and names the function.
 */
#ifndef QUILLMERE_QUILLMERE_H
#define QUILLMERE_QUILLMERE_H

#include <stdint.h>

#if defined(__GNUC__)
#define QUILLMERE_API __attribute__((visibility("default")))
#else
#define QUILLMERE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Errors, buffers and versions
 * ------------------------------------------------------------------------------------------- */

/* A library-owned buffer, 24 bytes; all zero when empty. */
typedef struct QuillmereBufferV1 {
  uint64_t token;      /*  0: 0 when empty */
  const uint8_t* data; /*  8: UTF-8 or bytes, no terminating NUL; null when empty */
  uint64_t len;        /* 16 */
} QuillmereBufferV1;

/*
 * The error record, 96 bytes. category: 0 no error; 1 the caller must change something;
 * 2 transient, the same call may succeed later; 3 a data or storage condition; 4 an internal
 * failure. code is a snake_case name such as "invalid_argument"; remedy one imperative sentence.
 */
typedef struct QuillmereErrorV1 {
  uint32_t size;             /*  0: 96 */
  uint32_t version;          /*  4: 1 */
  uint32_t category;         /*  8 */
  uint32_t reserved;         /* 12: 0 */
  uint64_t reserved2;        /* 16: 0 */
  QuillmereBufferV1 code;    /* 24 */
  QuillmereBufferV1 message; /* 48 */
  QuillmereBufferV1 remedy;  /* 72 */
} QuillmereErrorV1;

/* Writes the empty error record; a null pointer is ignored. */
QUILLMERE_API void quillmere_error_init_v1(QuillmereErrorV1* error);
/* 96. */
QUILLMERE_API uint32_t quillmere_error_size_v1(void);
/*
 * Releases the three texts of an error record and writes the empty record. Null gives 0; a record
 * whose size is not 96 or version not 1 gives 1 and is left untouched. All three are attempted;
 * 1 when any release failed or a buffer with token 0 held a pointer or length.
 */
QUILLMERE_API uint32_t quillmere_error_release_v1(QuillmereErrorV1* error);
/*
 * Releases one buffer and zeroes the triple. Null gives 0; a zeroed triple gives 0; token 0 with
 * a pointer or a length gives 1; an unknown token gives 1.
 */
QUILLMERE_API uint32_t quillmere_buffer_release_v1(QuillmereBufferV1* buffer);

/* The version of this interface: 1. */
QUILLMERE_API uint32_t quillmere_application_abi_version_v1(void);
/* The version of the SDK behind it: 1. */
QUILLMERE_API uint32_t quillmere_c_sdk_version_v1(void);
/* 1 when the calling thread is inside a host bucket-storage or local-storage callback, else 0. */
QUILLMERE_API uint32_t quillmere_internal_storage_callback_active_v1(void);

/* ---------------------------------------------------------------------------------------------
 * Input records. Natural alignment, 64-bit values and pointers at multiples of 8.
 * ------------------------------------------------------------------------------------------- */

/* Sync policy modes. Not the sync states of the database status (QUILLMERE_SYNC_MANUAL_V1 is
 * the state 1, while the mode 1 is automatic). */
#define QUILLMERE_SYNC_POLICY_AUTOMATIC_V1 1u
#define QUILLMERE_SYNC_POLICY_MANUAL_V1 2u

/* Automatic-sync timers in milliseconds, each 1 to 86400000 for the automatic mode, with
 * idle_pull_interval_ms >= active_pull_interval_ms and retry_max_ms >= retry_initial_ms. The
 * manual mode reads none of them. */
typedef struct QuillmereSyncPolicyV1 {
  uint32_t size;                    /*  0: 48 */
  uint32_t mode;                    /*  4: QUILLMERE_SYNC_POLICY_AUTOMATIC_V1 (default) or
                                           QUILLMERE_SYNC_POLICY_MANUAL_V1 */
  uint64_t outbound_debounce_ms;    /*  8: default 30 */
  uint64_t active_pull_interval_ms; /* 16: default 200 */
  uint64_t idle_pull_interval_ms;   /* 24: default 1000 */
  uint64_t retry_initial_ms;        /* 32: default 250 */
  uint64_t retry_max_ms;            /* 40: default 30000 */
} QuillmereSyncPolicyV1;

typedef struct QuillmereConnectionOptionsV1 {
  uint32_t size;                         /*  0: 64 */
  uint32_t prefetch_mode;                /*  4: 1 automatic (default), 2 disabled */
  uint32_t checkpoint_mode;              /*  8: 1 automatic (default), 2 disabled */
  uint32_t reserved;                     /* 12: 0 */
  uint64_t timeout_ms;                   /* 16: SQLite busy timeout; default 5000, at most
                                                86400000 */
  uint64_t maximum_rows;                 /* 24: most rows a query returns; default 1000000,
                                                at least 1 */
  uint64_t prefetch_target;              /* 32: default 0; read only when prefetching */
  uint64_t prefetch_memory_budget_bytes; /* 40: default 67108864; positive when prefetching */
  uint64_t checkpoint_soft_bytes;        /* 48: default 67108864; positive with automatic
                                                checkpoints */
  uint64_t checkpoint_forced_bytes;      /* 56: default 134217728; not below the soft size */
} QuillmereConnectionOptionsV1;

struct QuillmereSyncResultV1;

/*
 * The sync hook: called on the automatic-sync thread after each reported automatic sync of a
 * database opened with a remote, with the user data and the sync result by value. The handles
 * and buffers of the result belong to the host, which releases them with
 * quillmere_sync_result_release_v1. A result of kind QUILLMERE_SYNC_RESULT_CONFLICT_V1 stops
 * automatic sync until quillmere_database_resolve_conflict_v1 is called; the hook must not call
 * it (nor anything else on a handle), so resolve from another thread.
 */
typedef void (*QuillmereSyncHookV1)(void* user_data, struct QuillmereSyncResultV1 result);

/* Open options flags. */
#define QUILLMERE_OPEN_ENCRYPTION_KEY_V1 1u
#define QUILLMERE_OPEN_CLIENT_ID_V1 2u
#define QUILLMERE_OPEN_ANALYTICAL_ENGINE_V1 8u

/*
 * The options of an open. 192, 208 and 224 bytes are accepted as older sizes of this record,
 * ending before sync_hook, reserved and analytical_engine. The encryption key is refused when all
 * of its 32 bytes are zero.
 */
typedef struct QuillmereOpenOptionsV1 {
  uint32_t size;                               /*   0: 240 */
  uint32_t flags;                              /*   4: 1 encryption_key, 2 client_id,
                                                      8 analytical_engine; 4 is ignored */
  uint64_t local_budget_bytes;                 /*   8: default 1073741824 */
  uint64_t minimum_local_budget_bytes;         /*  16: default 10485760 */
  uint64_t local_compaction_bytes;             /*  24: default 268435456 */
  uint8_t encryption_key[32];                  /*  32: zero unless flag 1 */
  const uint8_t* client_id;                    /*  64: with flag 2 */
  uint64_t client_id_len;                      /*  72: 0 unless flag 2 */
  QuillmereSyncPolicyV1 sync_policy;           /*  80 */
  QuillmereConnectionOptionsV1 connection_options; /* 128: of the database's own connection */
  QuillmereSyncHookV1 sync_hook;               /* 192: null for none */
  void* sync_hook_user_data;                   /* 200 */
  uint8_t reserved[16];                        /* 208: ignored */
  const uint8_t* analytical_engine;            /* 224: DuckDB library path, with flag 8 */
  uint64_t analytical_engine_len;              /* 232: 0 unless flag 8 */
} QuillmereOpenOptionsV1;

/* Garbage collection of a remote: keep_last > 0 and collect_at > keep_last. */
typedef struct QuillmereRetentionPolicyV1 {
  uint32_t size;       /*  0: 24 */
  uint32_t reserved;   /*  4: 0 */
  uint64_t keep_last;  /*  8: default 10 */
  uint64_t collect_at; /* 16: default 20 */
} QuillmereRetentionPolicyV1;

typedef struct QuillmereRemoteOptionsV1 {
  uint32_t size;                        /*  0: 40 */
  uint32_t flags;                       /*  4: 1 retention is set (default) */
  uint32_t read_concurrency;            /*  8: default 32, 1 to 256 */
  uint32_t write_concurrency;           /* 12: default 16, 1 to 128 */
  QuillmereRetentionPolicyV1 retention; /* 16: not read without flag 1 */
} QuillmereRemoteOptionsV1;

/* SQL value kinds. */
#define QUILLMERE_VALUE_NULL_V1 1u
#define QUILLMERE_VALUE_BOOLEAN_V1 2u
#define QUILLMERE_VALUE_INTEGER_V1 3u
#define QUILLMERE_VALUE_REAL_V1 4u
#define QUILLMERE_VALUE_TEXT_V1 5u
#define QUILLMERE_VALUE_BLOB_V1 6u

/* One SQL value; the fields its kind does not use must be zero. As an output, text and blob
 * bytes belong to the rows handle and stay valid until it is released. */
typedef struct QuillmereValueV1 {
  uint32_t size;          /*  0: 48 */
  uint32_t kind;          /*  4: default 1 (null) */
  uint32_t boolean_value; /*  8: 0 or 1 */
  uint32_t reserved;      /* 12: 0 */
  int64_t integer_value;  /* 16 */
  double real_value;      /* 24 */
  const uint8_t* data;    /* 32: text (UTF-8) or blob bytes */
  uint64_t data_len;      /* 40 */
} QuillmereValueV1;

/* One binding; the name is empty for positional bindings. */
typedef struct QuillmereBindingV1 {
  uint32_t size;          /*  0: 72 */
  uint32_t reserved;      /*  4: 0 */
  const uint8_t* name;    /*  8: the parameter as written in the SQL, such as ":id" */
  uint64_t name_len;      /* 16 */
  QuillmereValueV1 value; /* 24 */
} QuillmereBindingV1;

#define QUILLMERE_BINDINGS_POSITIONAL_V1 1u
#define QUILLMERE_BINDINGS_NAMED_V1 2u

/* The bindings of one statement; a null pointer stands for no bindings. Named bindings must
 * have distinct, nonempty names. */
typedef struct QuillmereBindingsV1 {
  uint32_t size;                   /*  0: 24 */
  uint32_t kind;                   /*  4: 1 positional (default), 2 named */
  const QuillmereBindingV1* items; /*  8 */
  uint64_t count;                  /* 16 */
} QuillmereBindingsV1;

/* Re-encryption of a remote into another. */
typedef struct QuillmereReencryptOptionsV1 {
  uint32_t size;              /*   0: 104 */
  uint32_t flags;             /*   4: 1 source_key is set, 2 revision is set */
  uint8_t new_key[32];        /*   8: the target's new key */
  uint8_t source_key[32];     /*  40: zero unless flag 1 */
  uint8_t revision[32];       /*  72: the source revision to copy; zero unless flag 2 */
} QuillmereReencryptOptionsV1;

/* ---------------------------------------------------------------------------------------------
 * Output records
 * ------------------------------------------------------------------------------------------- */

typedef struct QuillmereExecuteResultV1 {
  uint32_t size;                      /*  0: 24 */
  uint32_t last_insert_rowid_present; /*  4: 0/1 */
  uint64_t changes;                   /*  8: rows the statement changed */
  int64_t last_insert_rowid;          /* 16: 0 when absent */
} QuillmereExecuteResultV1;

typedef struct QuillmereCheckpointResultV1 {
  uint32_t size;               /*  0: 16 */
  int32_t log_frames;          /*  4: frames in the write-ahead log */
  int32_t checkpointed_frames; /*  8 */
  uint32_t reserved;           /* 12: 0 */
} QuillmereCheckpointResultV1;

typedef struct QuillmereStatementAdmissionV1 {
  uint32_t size;            /*  0: 16 */
  uint32_t kind;            /*  4: 1 query, 2 mutation */
  uint32_t intent;          /*  8: 1 classified, 2 special mutating intent */
  uint32_t parameter_count; /* 12 */
} QuillmereStatementAdmissionV1;

/* Sync states of the database status (its sync_state), not policy modes: a database opened with
 * QUILLMERE_SYNC_POLICY_MANUAL_V1 reports QUILLMERE_SYNC_MANUAL_V1. */
#define QUILLMERE_SYNC_MANUAL_V1 1u
#define QUILLMERE_SYNC_UNBOUND_V1 2u
#define QUILLMERE_SYNC_SCHEDULED_V1 3u
#define QUILLMERE_SYNC_SYNCHRONIZING_V1 4u
#define QUILLMERE_SYNC_IDLE_V1 5u
#define QUILLMERE_SYNC_BACKOFF_V1 6u
#define QUILLMERE_SYNC_CONFLICT_V1 7u
#define QUILLMERE_SYNC_FAILED_V1 8u
#define QUILLMERE_SYNC_CLOSED_V1 9u

/* Revisions are the 32 bytes of their digest; an absent one is zero with its presence word 0. */
typedef struct QuillmereDatabaseStatusV1 {
  uint32_t size;                      /*   0: 128 */
  uint32_t base_revision_present;     /*   4: 0/1 */
  uint8_t base_revision[32];          /*   8 */
  uint64_t pending_commits;           /*  40: local commits not yet published */
  uint64_t resident_piece_bytes;      /*  48 */
  uint64_t local_budget_bytes;        /*  56 */
  uint64_t connection_count;          /*  64: 0 once closed */
  uint32_t sync_state;                /*  72: QUILLMERE_SYNC_MANUAL_V1 ... _CLOSED_V1 */
  uint32_t next_sync_delay_present;   /*  76: 0/1 */
  uint64_t next_sync_delay_ms;        /*  80 */
  uint32_t conflict_revision_present; /*  88: 0/1 */
  uint32_t closed;                    /*  92: 0/1 */
  uint8_t conflict_revision[32];      /*  96 */
} QuillmereDatabaseStatusV1;

/* The checkpoint bookkeeping of a connection, in the runtime interface's layout. */
typedef struct QuillmereConnectionCheckpointStatusV1 {
  uint32_t size;             /*   0: 112 */
  uint32_t version;          /*   4: 1 */
  uint32_t available;        /*   8: 0/1 */
  uint32_t due;              /*  12: 0/1: a soft checkpoint is wanted */
  uint32_t soft_pending;     /*  16: 0/1: a soft checkpoint is queued */
  uint32_t reserved;         /*  20: 0 */
  uint64_t soft_limit;       /*  24 */
  uint64_t forced_threshold; /*  32 */
  uint64_t wal_bytes;        /*  40 */
  uint64_t soft_scheduled;   /*  48 */
  uint64_t forced_attempts;  /*  56 */
  uint64_t manual;           /*  64 */
  uint64_t completed;        /*  72 */
  uint64_t failures;         /*  80 */
  uint64_t stale_commands;   /*  88 */
  uint64_t verified_pages;   /*  96 */
  uint64_t reclaimed_bytes;  /* 104 */
} QuillmereConnectionCheckpointStatusV1;

/* The prefetch state of a connection, in the runtime interface's layout. */
typedef struct QuillmereConnectionPrefetchStatusV1 {
  uint32_t size;                       /*   0: 192 */
  uint32_t version;                    /*   4: 1 */
  uint32_t available;                  /*   8: 0/1 */
  uint32_t background_state;           /*  12: 0 to 8 */
  uint64_t concurrency_limit;          /*  16 */
  uint64_t in_flight;                  /*  24 */
  uint64_t queued;                     /*  32 */
  uint64_t ready_pages;                /*  40 */
  uint64_t ready_bytes;                /*  48 */
  uint64_t budget_bytes;               /*  56 */
  uint64_t demand_submitted;           /*  64 */
  uint64_t demand_joined;              /*  72 */
  uint64_t demand_ready_hits;          /*  80 */
  uint64_t statement_submitted;        /*  88 */
  uint64_t background_submitted;       /*  96 */
  uint64_t cancelled;                  /* 104 */
  uint64_t fetched;                    /* 112 */
  uint64_t discarded;                  /* 120 */
  uint64_t failed;                     /* 128 */
  uint64_t background_installed_pages; /* 136 */
  uint64_t background_refused_pages;   /* 144 */
  uint64_t background_waves;           /* 152 */
  uint64_t background_failures;        /* 160 */
  uint64_t policy_errors;              /* 168 */
  uint64_t limit_raised;               /* 176 */
  uint64_t limit_lowered;              /* 184 */
} QuillmereConnectionPrefetchStatusV1;

typedef struct QuillmereConnectionStatusV1 {
  uint32_t size;                                    /*   0: 328 */
  uint32_t in_transaction;                          /*   4: 0/1 */
  uint32_t checkpoint_available;                    /*   8: 0/1 */
  uint32_t prefetch_available;                      /*  12: 0/1 */
  uint32_t closed;                                  /*  16: 0/1 */
  uint32_t reserved;                                /*  20: 0 */
  QuillmereConnectionCheckpointStatusV1 checkpoint; /*  24 */
  QuillmereConnectionPrefetchStatusV1 prefetch;     /* 136 */
} QuillmereConnectionStatusV1;

typedef struct QuillmereSnapshotStatusV1 {
  uint32_t size;           /*  0: 48 */
  uint32_t closed;         /*  4: 0/1 */
  uint8_t revision[32];    /*  8 */
  uint64_t resident_bytes; /* 40 */
} QuillmereSnapshotStatusV1;

typedef struct QuillmereRemoteStatusV1 {
  uint32_t size;                   /*  0: 32 */
  uint32_t retained_count_present; /*  4: 0/1 */
  uint32_t maintenance_pending;    /*  8: 0/1 */
  uint32_t closed;                 /* 12: 0/1 */
  uint64_t retained_count;         /* 16 */
  uint64_t deferred_maintenance;   /* 24 */
} QuillmereRemoteStatusV1;

/*
 * deferred 1: no complete collection happened and another is needed. From
 * quillmere_remote_collect_v1 with both floors equal and counters[1] and counters[2] 0, it most
 * often means another collector holds the head in a cleaning tenure; the call waits for nothing
 * and succeeds. counters[0] is then that tenure's head epoch. A running collection ends its tenure
 * by raising the epoch, so a later collect that still reports deferred 1 with the same epoch,
 * while syncs keep failing with "remote head is in a cleaning tenure", shows the tenure still
 * held: once no collector is running anywhere, it is stranded, and
 * quillmere_remote_recover_abandoned_collection_v1 ends it.
 */
typedef struct QuillmereCollectionReportV1 {
  uint32_t size;                /*   0: 104 */
  uint32_t floor_before_present; /*   4: 0/1 */
  uint32_t floor_after_present; /*   8: 0/1 */
  uint32_t deferred;            /*  12: 0/1: no complete collection happened; another is
                                      needed */
  uint8_t floor_before[32];     /*  16 */
  uint8_t floor_after[32];      /*  48 */
  uint64_t counters[3];         /*  80: the head epoch when the call ended, the objects kept and
                                      the objects deleted */
} QuillmereCollectionReportV1;

typedef struct QuillmereKeyRotationReportV1 {
  uint32_t size;                     /*   0: 152 */
  uint32_t source_key_id_present;    /*   4: 0/1 */
  uint32_t written;                  /*   8: 0/1 */
  uint32_t reserved;                 /*  12: 0 */
  uint8_t source_revision[32];       /*  16 */
  uint8_t target_revision[32];       /*  48 */
  uint8_t source_key_id[32];         /*  80 */
  uint8_t new_key_id[32];            /* 112 */
  uint64_t count;                    /* 144 */
} QuillmereKeyRotationReportV1;

/* The lists are string-list handles (0 for an empty list), owned by the record until
 * quillmere_conflict_resolution_release_v1. */
typedef struct QuillmereConflictResolutionV1 {
  uint32_t size;                     /*  0: 72 */
  uint32_t reserved;                 /*  4: 0 */
  uint8_t revision[32];              /*  8: the new base revision */
  uint64_t matched_transactions;     /* 40: string-list handle, not a count */
  uint64_t replayed_transactions;    /* 48: string-list handle, not a count */
  uint64_t quarantined_transactions; /* 56: string-list handle, not a count */
  uint64_t remaining_transactions;   /* 64: string-list handle, not a count */
} QuillmereConflictResolutionV1;

/* Sync result kinds. */
#define QUILLMERE_SYNC_RESULT_UP_TO_DATE_V1 1u
#define QUILLMERE_SYNC_RESULT_PUBLISHED_V1 2u
#define QUILLMERE_SYNC_RESULT_PULLED_V1 3u
#define QUILLMERE_SYNC_RESULT_CONFLICT_V1 4u
#define QUILLMERE_SYNC_RESULT_FAILED_V1 5u

/* Its string lists and buffers are owned by the record until quillmere_sync_result_release_v1.
 * A sync result of any kind can report quarantined transactions: each quarantine, even one whose
 * replay a crash interrupted, is in the result of a later sync or conflict resolution. */
typedef struct QuillmereSyncResultV1 {
  uint32_t size;                      /*   0: 184 */
  uint32_t kind;                      /*   4: 0 nothing written, else QUILLMERE_SYNC_RESULT_ */
  uint32_t revision_present;          /*   8: 0/1 */
  uint32_t reserved;                  /*  12: 0 */
  uint8_t revision[32];               /*  16 */
  uint64_t replayed_transactions;     /*  48: string-list handle */
  uint64_t quarantined_transactions;  /*  56: string-list handle; any kind */
  QuillmereBufferV1 conflict_message; /*  64 */
  QuillmereErrorV1 error;             /*  88: the failure of an automatic sync (kind 5) */
} QuillmereSyncResultV1;

/* ---------------------------------------------------------------------------------------------
 * Init, size and release calls of the records. An init call writes the whole record with its
 * defaults; a null pointer is ignored.
 * ------------------------------------------------------------------------------------------- */

QUILLMERE_API void quillmere_open_options_init_v1(QuillmereOpenOptionsV1* options);
QUILLMERE_API uint32_t quillmere_open_options_size_v1(void);
QUILLMERE_API void quillmere_sync_policy_init_v1(QuillmereSyncPolicyV1* policy);
QUILLMERE_API uint32_t quillmere_sync_policy_size_v1(void);
QUILLMERE_API void quillmere_connection_options_init_v1(QuillmereConnectionOptionsV1* options);
QUILLMERE_API uint32_t quillmere_connection_options_size_v1(void);
QUILLMERE_API void quillmere_remote_options_init_v1(QuillmereRemoteOptionsV1* options);
QUILLMERE_API uint32_t quillmere_remote_options_size_v1(void);
QUILLMERE_API void quillmere_retention_policy_init_v1(QuillmereRetentionPolicyV1* policy);
QUILLMERE_API uint32_t quillmere_retention_policy_size_v1(void);
QUILLMERE_API void quillmere_value_init_v1(QuillmereValueV1* value);
QUILLMERE_API uint32_t quillmere_value_size_v1(void);
QUILLMERE_API void quillmere_binding_init_v1(QuillmereBindingV1* binding);
QUILLMERE_API uint32_t quillmere_binding_size_v1(void);
QUILLMERE_API void quillmere_bindings_init_v1(QuillmereBindingsV1* bindings);
QUILLMERE_API uint32_t quillmere_bindings_size_v1(void);
QUILLMERE_API void quillmere_execute_result_init_v1(QuillmereExecuteResultV1* result);
QUILLMERE_API uint32_t quillmere_execute_result_size_v1(void);
QUILLMERE_API void quillmere_checkpoint_result_init_v1(QuillmereCheckpointResultV1* result);
QUILLMERE_API uint32_t quillmere_checkpoint_result_size_v1(void);
QUILLMERE_API void quillmere_statement_admission_init_v1(QuillmereStatementAdmissionV1* record);
QUILLMERE_API uint32_t quillmere_statement_admission_size_v1(void);
QUILLMERE_API void quillmere_collection_report_init_v1(QuillmereCollectionReportV1* report);
QUILLMERE_API uint32_t quillmere_collection_report_size_v1(void);
QUILLMERE_API void quillmere_reencrypt_options_init_v1(QuillmereReencryptOptionsV1* options);
QUILLMERE_API uint32_t quillmere_reencrypt_options_size_v1(void);
QUILLMERE_API void quillmere_key_rotation_report_init_v1(QuillmereKeyRotationReportV1* report);
QUILLMERE_API uint32_t quillmere_key_rotation_report_size_v1(void);
QUILLMERE_API void quillmere_conflict_resolution_init_v1(QuillmereConflictResolutionV1* record);
QUILLMERE_API uint32_t quillmere_conflict_resolution_size_v1(void);
QUILLMERE_API void quillmere_database_status_init_v1(QuillmereDatabaseStatusV1* status);
QUILLMERE_API uint32_t quillmere_database_status_size_v1(void);
QUILLMERE_API void quillmere_connection_status_init_v1(QuillmereConnectionStatusV1* status);
QUILLMERE_API uint32_t quillmere_connection_status_size_v1(void);
QUILLMERE_API void quillmere_snapshot_status_init_v1(QuillmereSnapshotStatusV1* status);
QUILLMERE_API uint32_t quillmere_snapshot_status_size_v1(void);
QUILLMERE_API void quillmere_remote_status_init_v1(QuillmereRemoteStatusV1* status);
QUILLMERE_API uint32_t quillmere_remote_status_size_v1(void);
QUILLMERE_API void quillmere_sync_result_init_v1(QuillmereSyncResultV1* result);
QUILLMERE_API uint32_t quillmere_sync_result_size_v1(void);

/* Removes the four string lists and writes the empty record. Null gives 0; a size other than 72
 * gives 1 and changes nothing; 1 when a list was not registered. */
QUILLMERE_API uint32_t quillmere_conflict_resolution_release_v1(
    QuillmereConflictResolutionV1* record);
/* Removes the two string lists, releases the conflict message and the error texts, and writes
 * the empty record. Null gives 0; a size other than 184 gives 1 and changes nothing; 1 when any
 * removal or release failed. */
QUILLMERE_API uint32_t quillmere_sync_result_release_v1(QuillmereSyncResultV1* result);

/* ---------------------------------------------------------------------------------------------
 * Databases
 *
 * A database handle is open from quillmere_open_v1 until quillmere_database_close_v1; then
 * closed (its status still answers, close again succeeds, everything else is refused with
 * database_closed) until quillmere_database_release_v1 removes the handle. Calls on one handle
 * run one at a time. Close and release refuse while explicit connections or a transaction are
 * open on the database.
 * ------------------------------------------------------------------------------------------- */

/* Query engines. */
#define QUILLMERE_QUERY_SQLITE_V1 0u
#define QUILLMERE_QUERY_DUCKDB_V1 1u

/* Opens the database in the local directory at path; remote 0 for a local database; options
 * null for the defaults. */
QUILLMERE_API uint32_t quillmere_open_v1(const uint8_t* path, uint64_t path_len, uint64_t remote,
                                         const QuillmereOpenOptionsV1* options,
                                         uint64_t* database, QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_database_close_v1(uint64_t database, QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_database_release_v1(uint64_t database, QuillmereErrorV1* error);
/* Opens an explicit connection; options null for the defaults. */
QUILLMERE_API uint32_t quillmere_database_connect_v1(uint64_t database,
                                                     const QuillmereConnectionOptionsV1* options,
                                                     uint64_t* connection,
                                                     QuillmereErrorV1* error);
/*
 * SQL is one statement. The calls that run or inspect SQL on SQLite refuse with
 * statement_not_accepted a text that holds no statement or more than one, VACUUM, ATTACH, DETACH
 * and the PRAGMAs the library sets itself (page_size, mmap_size, synchronous, journal_mode,
 * locking_mode, wal_checkpoint, wal_autocheckpoint, data_store_directory, temp_store_directory),
 * also when they only read.
 */

/* Runs one mutating statement; bindings null for none; result_size 24. */
QUILLMERE_API uint32_t quillmere_database_execute_v1(uint64_t database, const uint8_t* sql,
                                                     uint64_t sql_len,
                                                     const QuillmereBindingsV1* bindings,
                                                     QuillmereExecuteResultV1* result,
                                                     uint32_t result_size,
                                                     QuillmereErrorV1* error);
/* Runs one read-only statement on SQLite; rows receives a rows handle. */
QUILLMERE_API uint32_t quillmere_database_query_v1(uint64_t database, const uint8_t* sql,
                                                   uint64_t sql_len,
                                                   const QuillmereBindingsV1* bindings,
                                                   uint64_t* rows, QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_database_query_with_engine_v1(uint64_t database,
                                                               const uint8_t* sql,
                                                               uint64_t sql_len,
                                                               const QuillmereBindingsV1* bindings,
                                                               uint32_t engine, uint64_t* rows,
                                                               QuillmereErrorV1* error);
/* Changes the automatic-sync policy and answers the new status; status_size 128. */
QUILLMERE_API uint32_t quillmere_database_set_sync_policy_v1(uint64_t database,
                                                             const QuillmereSyncPolicyV1* policy,
                                                             QuillmereDatabaseStatusV1* status,
                                                             uint32_t status_size,
                                                             QuillmereErrorV1* error);
/* Answers on an open or closed database; status_size 128. */
QUILLMERE_API uint32_t quillmere_database_status_v1(uint64_t database,
                                                    QuillmereDatabaseStatusV1* status,
                                                    uint32_t status_size, QuillmereErrorV1* error);

/* ---------------------------------------------------------------------------------------------
 * Sync and conflicts
 *
 * Each call holds the database handle for its whole run and is refused on a closed database or
 * one with an active transaction. The string lists and buffers a filled record names belong to
 * the caller until the record's release call; filling a record again without releasing it first
 * loses them.
 * ------------------------------------------------------------------------------------------- */

/* One sync with the remote; result_size 184. A conflict succeeds with kind
 * QUILLMERE_SYNC_RESULT_CONFLICT_V1: resolve it with quillmere_database_resolve_conflict_v1. */
QUILLMERE_API uint32_t quillmere_database_sync_v1(uint64_t database, QuillmereSyncResultV1* result,
                                                  uint32_t result_size, QuillmereErrorV1* error);
/* Moves the database onto the remote's state and replays its own transactions; resolution_size
 * 72. A failure once the database has moved (a bucket read failing while its connections reopen)
 * leaves them closed: every later call then fails with invalid_state, whose remedy says to close
 * and reopen the database; the reopened database holds every acknowledged transaction. */
QUILLMERE_API uint32_t quillmere_database_resolve_conflict_v1(
    uint64_t database, QuillmereConflictResolutionV1* resolution, uint32_t resolution_size,
    QuillmereErrorV1* error);
/* Discards the database's quarantine records; count receives how many. */
QUILLMERE_API uint32_t quillmere_database_clear_quarantine_records_v1(uint64_t database,
                                                                      uint64_t* count,
                                                                      QuillmereErrorV1* error);

/* ---------------------------------------------------------------------------------------------
 * Connections
 *
 * An explicit connection from quillmere_database_connect_v1 is a further SQLite connection on
 * the database, with its own busy timeout, result limit, checkpoint and transaction. Open until
 * quillmere_connection_close_v1 (refused while a transaction is active on it); then closed (its
 * status still answers, close again succeeds, everything else is refused with
 * connection_closed) until quillmere_connection_release_v1 removes the handle. Calls on one
 * handle run one at a time; calls on different connections run side by side, and SQLite's busy
 * timeout arbitrates between their writes (database_busy when it runs out).
 * ------------------------------------------------------------------------------------------- */

/* Runs one mutating statement; bindings null for none; result_size 24. */
QUILLMERE_API uint32_t quillmere_connection_execute_v1(uint64_t connection, const uint8_t* sql,
                                                       uint64_t sql_len,
                                                       const QuillmereBindingsV1* bindings,
                                                       QuillmereExecuteResultV1* result,
                                                       uint32_t result_size,
                                                       QuillmereErrorV1* error);
/* Runs one read-only statement on SQLite; rows receives a rows handle. */
QUILLMERE_API uint32_t quillmere_connection_query_v1(uint64_t connection, const uint8_t* sql,
                                                     uint64_t sql_len,
                                                     const QuillmereBindingsV1* bindings,
                                                     uint64_t* rows, QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_connection_query_with_engine_v1(
    uint64_t connection, const uint8_t* sql, uint64_t sql_len,
    const QuillmereBindingsV1* bindings, uint32_t engine, uint64_t* rows,
    QuillmereErrorV1* error);
/* Checkpoints the connection's write-ahead log; result_size 16. */
QUILLMERE_API uint32_t quillmere_connection_checkpoint_v1(uint64_t connection,
                                                          QuillmereCheckpointResultV1* result,
                                                          uint32_t result_size,
                                                          QuillmereErrorV1* error);
/* Answers on an open or closed connection, also while a transaction is active; status_size 328.
 * A status that is not available keeps its block's size and version and is zero elsewhere. */
QUILLMERE_API uint32_t quillmere_connection_status_v1(uint64_t connection,
                                                      QuillmereConnectionStatusV1* status,
                                                      uint32_t status_size,
                                                      QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_connection_close_v1(uint64_t connection, QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_connection_release_v1(uint64_t connection,
                                                       QuillmereErrorV1* error);

/* ---------------------------------------------------------------------------------------------
 * Transactions
 *
 * A transaction runs on a database's own connection or on an explicit connection; each has at
 * most one active transaction, and while it is active the owner's own calls are refused with
 * "... has an active transaction". End it with commit or rollback, then release the handle;
 * releasing an active transaction rolls it back. Committing a committed transaction and rolling
 * back a rolled-back or ended one succeed without effect. When SQLite ends a transaction by
 * itself (a statement after which it rolls the whole transaction back), the handle reports state
 * 0 and refuses further statements; the owner is free again.
 *
 * Begin a transaction that reads before it writes as QUILLMERE_TRANSACTION_IMMEDIATE_V1, or roll
 * it back and run it again from its begin when it fails with database_busy: the library's own
 * background checkpoint, run by another connection of the database, can make a deferred one fail
 * at its first write though no row changed. A query through QUILLMERE_QUERY_DUCKDB_V1 inside a
 * transaction sees the committed state of the database, not the transaction's own writes.
 * ------------------------------------------------------------------------------------------- */

/* Transaction modes. */
#define QUILLMERE_TRANSACTION_DEFERRED_V1 1u
#define QUILLMERE_TRANSACTION_IMMEDIATE_V1 2u
#define QUILLMERE_TRANSACTION_EXCLUSIVE_V1 3u

QUILLMERE_API uint32_t quillmere_database_transaction_begin_v1(uint64_t database, uint32_t mode,
                                                               uint64_t* transaction,
                                                               QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_connection_transaction_begin_v1(uint64_t connection,
                                                                 uint32_t mode,
                                                                 uint64_t* transaction,
                                                                 QuillmereErrorV1* error);
/* bindings null for none; result_size 24. */
QUILLMERE_API uint32_t quillmere_transaction_execute_v1(uint64_t transaction, const uint8_t* sql,
                                                        uint64_t sql_len,
                                                        const QuillmereBindingsV1* bindings,
                                                        QuillmereExecuteResultV1* result,
                                                        uint32_t result_size,
                                                        QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_transaction_query_v1(uint64_t transaction, const uint8_t* sql,
                                                      uint64_t sql_len,
                                                      const QuillmereBindingsV1* bindings,
                                                      uint64_t* rows, QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_transaction_query_with_engine_v1(
    uint64_t transaction, const uint8_t* sql, uint64_t sql_len,
    const QuillmereBindingsV1* bindings, uint32_t engine, uint64_t* rows,
    QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_transaction_commit_v1(uint64_t transaction,
                                                       QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_transaction_rollback_v1(uint64_t transaction,
                                                         QuillmereErrorV1* error);
/* state receives 1 while the transaction is active, else 0. */
QUILLMERE_API uint32_t quillmere_transaction_state_v1(uint64_t transaction, uint32_t* state,
                                                      QuillmereErrorV1* error);
/* Rolls back an active transaction and removes the handle; the handle is gone even when that
 * rollback fails (the failure is reported, and the owner rolls back before its next call). */
QUILLMERE_API uint32_t quillmere_transaction_release_v1(uint64_t transaction,
                                                        QuillmereErrorV1* error);

/* ---------------------------------------------------------------------------------------------
 * Statement inspection
 *
 * What a statement is, before it runs: SQLite prepares it and never steps it. kind receives 1
 * for a query, 2 for a mutation; outputs are 0 after a failure. On a transaction the question
 * goes to its owner and needs the transaction to be active.
 * ------------------------------------------------------------------------------------------- */

QUILLMERE_API uint32_t quillmere_database_statement_kind_v1(uint64_t database, const uint8_t* sql,
                                                            uint64_t sql_len, uint32_t* kind,
                                                            QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_database_statement_info_v1(uint64_t database, const uint8_t* sql,
                                                            uint64_t sql_len, uint32_t* kind,
                                                            uint32_t* parameter_count,
                                                            QuillmereErrorV1* error);
/* rows receives a rows handle with the result's column names and no rows. */
QUILLMERE_API uint32_t quillmere_database_statement_metadata_v1(
    uint64_t database, const uint8_t* sql, uint64_t sql_len, uint32_t* kind,
    uint32_t* parameter_count, uint64_t* rows, QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_connection_statement_kind_v1(uint64_t connection,
                                                              const uint8_t* sql,
                                                              uint64_t sql_len, uint32_t* kind,
                                                              QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_connection_statement_info_v1(
    uint64_t connection, const uint8_t* sql, uint64_t sql_len, uint32_t* kind,
    uint32_t* parameter_count, QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_connection_statement_metadata_v1(
    uint64_t connection, const uint8_t* sql, uint64_t sql_len, uint32_t* kind,
    uint32_t* parameter_count, uint64_t* rows, QuillmereErrorV1* error);
/* admission_size 16. */
QUILLMERE_API uint32_t quillmere_connection_statement_admission_v1(
    uint64_t connection, const uint8_t* sql, uint64_t sql_len,
    QuillmereStatementAdmissionV1* admission, uint32_t admission_size, QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_transaction_statement_kind_v1(uint64_t transaction,
                                                               const uint8_t* sql,
                                                               uint64_t sql_len, uint32_t* kind,
                                                               QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_transaction_statement_info_v1(
    uint64_t transaction, const uint8_t* sql, uint64_t sql_len, uint32_t* kind,
    uint32_t* parameter_count, QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_transaction_statement_metadata_v1(
    uint64_t transaction, const uint8_t* sql, uint64_t sql_len, uint32_t* kind,
    uint32_t* parameter_count, uint64_t* rows, QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_transaction_statement_admission_v1(
    uint64_t transaction, const uint8_t* sql, uint64_t sql_len,
    QuillmereStatementAdmissionV1* admission, uint32_t admission_size, QuillmereErrorV1* error);

/* ---------------------------------------------------------------------------------------------
 * Remotes
 *
 * A remote handle is a bucket: a directory in the bucket layout, or the host's own bucket-storage
 * table. Databases and snapshots opened with it borrow it; while any is open it can be neither
 * closed nor released. A closed remote answers its status (closed 1) and close again; collection,
 * recovery, re-encryption and opens refuse it with remote_closed. Calls on one handle run one at a
 * time.
 *
 * With retention (set by default: keep 10, collect at 20), a sync that leaves collect_at revisions
 * schedules a collection, and the next sync on the remote runs it. A collector holds the remote's
 * head in a cleaning tenure while it works; meanwhile syncs, conflict resolutions and
 * re-encryptions from the remote fail with temporarily_unavailable ("remote head is in a cleaning
 * tenure", "source head is in a cleaning tenure", "scheduled retention maintenance was
 * deferred"). A collector that dies inside its tenure, or whose swap into it lands but reports a
 * failure, leaves the remote refusing every sync of every client until
 * quillmere_remote_recover_abandoned_collection_v1 reopens the head. Call it only when no
 * collector is running anywhere, in any process using the bucket: a collector still at work when
 * its tenure is ended can delete objects that the next publication needs.
 * ------------------------------------------------------------------------------------------- */

/* The runtime interface's bucket-storage table (quillmere_runtime.h), 104 bytes, version 1. */
struct QuillmereRuntimeBucketAdapterV1;

/* options null for the defaults. */
QUILLMERE_API uint32_t quillmere_remote_from_directory_v1(const uint8_t* path, uint64_t path_len,
                                                          const QuillmereRemoteOptionsV1* options,
                                                          uint64_t* remote,
                                                          QuillmereErrorV1* error);
/* The table is copied: the host may free it once the call returns. Its callbacks are called on
 * the library's transfer threads, several at once, for as long as any user of the remote is
 * open; from inside them the calls on handles and opens are refused. */
QUILLMERE_API uint32_t quillmere_remote_from_storage_v1(
    const struct QuillmereRuntimeBucketAdapterV1* adapter, const QuillmereRemoteOptionsV1* options,
    uint64_t* remote, QuillmereErrorV1* error);
/* status_size 32; answers on an open or closed remote. */
QUILLMERE_API uint32_t quillmere_remote_status_v1(uint64_t remote, QuillmereRemoteStatusV1* status,
                                                  uint32_t status_size, QuillmereErrorV1* error);
/* Collects retired revisions, keeping policy->keep_last; report_size 104. A head that another
 * collector holds in its cleaning tenure is left alone and reported with deferred 1 (see
 * QuillmereCollectionReportV1 for telling a running collection from a stranded one). */
QUILLMERE_API uint32_t quillmere_remote_collect_v1(uint64_t remote,
                                                   const QuillmereRetentionPolicyV1* policy,
                                                   QuillmereCollectionReportV1* report,
                                                   uint32_t report_size, QuillmereErrorV1* error);
/* Ends a collection another collector abandoned: reopens a head left in a cleaning tenure and
 * reports deferred 1, collecting nothing. Only when no collector is running anywhere; report_size
 * 104. */
QUILLMERE_API uint32_t quillmere_remote_recover_abandoned_collection_v1(
    uint64_t remote, QuillmereCollectionReportV1* report, uint32_t report_size,
    QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_remote_close_v1(uint64_t remote, QuillmereErrorV1* error);
/* Needs a closed remote that nothing borrows. */
QUILLMERE_API uint32_t quillmere_remote_release_v1(uint64_t remote, QuillmereErrorV1* error);
/* Copies the source's revision (its head unless flag 2) into the distinct target remote, every
 * piece sealed under options->new_key, which must not be all zero. A repeated identical call
 * writes nothing and reports written 0. report_size 152. */
QUILLMERE_API uint32_t quillmere_admin_reencrypt_v1(uint64_t source, uint64_t target,
                                                    const QuillmereReencryptOptionsV1* options,
                                                    QuillmereKeyRotationReportV1* report,
                                                    uint32_t report_size,
                                                    QuillmereErrorV1* error);

/* ---------------------------------------------------------------------------------------------
 * Snapshots
 *
 * A snapshot handle is a read-only view of one revision of a remote, in a local directory of its
 * own. It borrows its remote until it is closed. A closed snapshot answers its status (closed 1,
 * the revision and the resident bytes recorded at close) and close again; queries are refused with
 * snapshot_closed. Close removes the directory when the open created it.
 * ------------------------------------------------------------------------------------------- */

/* Opens the 32-byte revision of the remote at path, creating the directory and its missing
 * parents when absent; options null for the defaults. */
QUILLMERE_API uint32_t quillmere_open_revision_v1(const uint8_t* path, uint64_t path_len,
                                                  const uint8_t* revision, uint64_t remote,
                                                  const QuillmereOpenOptionsV1* options,
                                                  uint64_t* snapshot, QuillmereErrorV1* error);
/* Runs one read-only statement on SQLite; rows receives a rows handle. */
QUILLMERE_API uint32_t quillmere_snapshot_query_v1(uint64_t snapshot, const uint8_t* sql,
                                                   uint64_t sql_len,
                                                   const QuillmereBindingsV1* bindings,
                                                   uint64_t* rows, QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_snapshot_query_with_engine_v1(uint64_t snapshot,
                                                               const uint8_t* sql, uint64_t sql_len,
                                                               const QuillmereBindingsV1* bindings,
                                                               uint32_t engine, uint64_t* rows,
                                                               QuillmereErrorV1* error);
/* status_size 48; answers on an open or closed snapshot. */
QUILLMERE_API uint32_t quillmere_snapshot_status_v1(uint64_t snapshot,
                                                    QuillmereSnapshotStatusV1* status,
                                                    uint32_t status_size, QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_snapshot_close_v1(uint64_t snapshot, QuillmereErrorV1* error);
/* Needs a closed snapshot. */
QUILLMERE_API uint32_t quillmere_snapshot_release_v1(uint64_t snapshot, QuillmereErrorV1* error);

/* ---------------------------------------------------------------------------------------------
 * Rows and string lists
 *
 * A rows handle holds a whole query result; release it exactly once. The texts and bytes these
 * calls hand out point into it and stay valid until it is released. A string list belongs to the
 * result record that holds its handle; handle 0 is the empty list. Any thread may read at any
 * time.
 * ------------------------------------------------------------------------------------------- */

/* A view into library memory: null data for an empty text. */
typedef struct QuillmereTextSliceV1 {
  const uint8_t* data; /* 0 */
  uint64_t len;        /* 8 */
} QuillmereTextSliceV1;

QUILLMERE_API uint32_t quillmere_rows_row_count_v1(uint64_t rows, uint64_t* count,
                                                   QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_rows_column_name_count_v1(uint64_t rows, uint64_t* count,
                                                           QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_rows_column_count_v1(uint64_t rows, uint64_t row,
                                                      uint64_t* count, QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_rows_column_name_v1(uint64_t rows, uint64_t column,
                                                     QuillmereTextSliceV1* name,
                                                     QuillmereErrorV1* error);
/* value_size 48. */
QUILLMERE_API uint32_t quillmere_rows_value_v1(uint64_t rows, uint64_t row, uint64_t column,
                                               QuillmereValueV1* value, uint32_t value_size,
                                               QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_rows_release_v1(uint64_t rows, QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_string_list_count_v1(uint64_t list, uint64_t* count,
                                                      QuillmereErrorV1* error);
QUILLMERE_API uint32_t quillmere_string_list_get_v1(uint64_t list, uint64_t index,
                                                    QuillmereTextSliceV1* value,
                                                    QuillmereErrorV1* error);

/* ---------------------------------------------------------------------------------------------
 * Revisions as text: 64 hexadecimal characters, lower case when formatted, either case parsed.
 * ------------------------------------------------------------------------------------------- */

/* text receives a 64-byte buffer; release it with quillmere_buffer_release_v1. */
QUILLMERE_API uint32_t quillmere_revision_format_v1(const uint8_t* revision,
                                                    QuillmereBufferV1* text,
                                                    QuillmereErrorV1* error);
/* revision receives 32 bytes; all zero after a failure. */
QUILLMERE_API uint32_t quillmere_revision_parse_v1(const uint8_t* text, uint64_t text_len,
                                                   uint8_t* revision, QuillmereErrorV1* error);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMERE_QUILLMERE_H */
