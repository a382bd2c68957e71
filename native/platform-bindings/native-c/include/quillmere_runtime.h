/*
 * The runtime C interface of libquillmere.
 *
 * Conventions shared by every call:
 * - Every call may be made from any thread; each runs on the caller's thread and blocks until
 *   its work is done.
 * - A call that can fail returns a status: 0 for success, otherwise the status of the failure's
 *   kind (1 internal failure, 18 contract violation, 20 SQLite failure, ...). Its last argument
 *   is an optional QuillmereRuntimeErrorV1 that the call first resets to an empty record and, on
 *   failure, fills with the same status, SQLite's result codes where the failure carries them,
 *   and the message.
 * - Handles and tokens are nonzero 64-bit values from one process-wide sequence; 0 means none.
 * - Variable-length results are library-owned buffers handed out as (token, data, length). The
 *   bytes stay valid and unchanged until the caller releases the token, exactly once, with
 *   quillmere_runtime_buffer_release_v1. An error record's message is such a buffer.
 * - Records begin with their size and version words; query the size with the record's _size_v1
 *   call and write the defaults with its _init_v1 call instead of hard-coding either.
 *
 * Plain C99; the same declarations compile as C++. Every function this library exports is
 * declared in a header of this folder on a line that begins with QUILLMERE_RUNTIME_API and
 * names the function; the linker's export list is built from those lines.
 */
#ifndef QUILLMERE_RUNTIME_H
#define QUILLMERE_RUNTIME_H

#include <stdint.h>

#if defined(__GNUC__)
#define QUILLMERE_RUNTIME_API __attribute__((visibility("default")))
#else
#define QUILLMERE_RUNTIME_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The error record, 48 bytes, little-endian:
 *   offset  0  u32      size             48
 *   offset  4  u32      version          1
 *   offset  8  u32      status           the call's status, 0 in an empty record
 *   offset 12  u32      primary_code     SQLite primary result code, else 0
 *   offset 16  u32      extended_code    SQLite extended result code, else 0
 *   offset 20  u32      reserved         0
 *   offset 24  u64      message_buffer   buffer token of the message, 0 when there is none
 *   offset 32  pointer  message_data     UTF-8, not NUL-terminated; null when there is none
 *   offset 40  u64      message_len      message length in bytes
 * The library writes the whole record and never reads it.
 */
typedef struct QuillmereRuntimeErrorV1 {
  uint32_t size;
  uint32_t version;
  uint32_t status;
  uint32_t primary_code;
  uint32_t extended_code;
  uint32_t reserved;
  uint64_t message_buffer;
  const uint8_t* message_data;
  uint64_t message_len;
} QuillmereRuntimeErrorV1;

/* The version of this interface and of every record in it: 1. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_abi_version_v1(void);

/* The size of QuillmereRuntimeErrorV1: 48. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_error_size_v1(void);

/* Writes an empty error record (size 48, version 1, zeros); a null pointer is ignored. */
QUILLMERE_RUNTIME_API void quillmere_runtime_error_init_v1(QuillmereRuntimeErrorV1* error);

/*
 * Frees one library-owned buffer. Token 0 succeeds and does nothing; a token already released,
 * or never handed out, fails with status 18 and changes nothing.
 */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_buffer_release_v1(uint64_t buffer,
                                                                   QuillmereRuntimeErrorV1* error);

/* ---------------------------------------------------------------------------------------------
 * Records
 *
 * Every record below is little-endian with natural alignment (64-bit values and pointers at
 * multiples of 8) and lives in memory the host owns; the library keeps no pointer to a record
 * past the call that takes it. All but QuillmereRuntimeLocalOperationV1 begin with size (the
 * record's size in bytes) and version (1). Words marked 0/1 hold 0 or 1. A digest is 32 raw
 * bytes; an absent digest is 32 zero bytes with its presence word 0. A text or byte input is a
 * pointer and a 64-bit length; text is UTF-8 and needs no terminating NUL.
 *
 * Each record has a _size_v1 call answering its size and, except the local operation, an
 * _init_v1 call that writes every byte of it: size, version, the defaults noted below and zero
 * everywhere else (reserved words included). Init never reads the record; a null pointer is
 * ignored.
 *
 * Option records are checked in one order: size, version, unknown flag bits, reserved words,
 * then the fields in offset order; every refusal is status 18 and nothing happens. A call that
 * fills an output record takes its declared size: a null record or a wrong size is refused and
 * the record left untouched; otherwise the record is reset to its header and zeros at once, and
 * written whole only when the call succeeds.
 * ------------------------------------------------------------------------------------------- */

/*
 * A library-owned buffer inside an output record, 24 bytes: the token to release it with
 * quillmere_runtime_buffer_release_v1, the bytes and their length; all zero when there is none.
 */
typedef struct QuillmereRuntimeBufferV1 {
  uint64_t token;
  const uint8_t* data;
  uint64_t len;
} QuillmereRuntimeBufferV1;

/* ---- Session and connection options ---- */

/* Taken by every session open call. Default: nothing to open (root and client_id empty). */
typedef struct QuillmereRuntimeOpenOptionsV1 {
  uint32_t size;                       /*   0: 128 */
  uint32_t version;                    /*   4: 1 */
  const uint8_t* root;                 /*   8: local root directory; holds the local store and,
                                                by default, the database file */
  uint64_t root_len;                   /*  16 */
  const uint8_t* client_id;            /*  24: this replica's client identity: 1 to 128 ASCII
                                                bytes, a letter or digit first, then letters,
                                                digits, '-', '.', ':' or '_' */
  uint64_t client_id_len;              /*  32 */
  const uint8_t* database_path;        /*  40: SQLite database file; empty selects
                                                "quillmere_runtime-engine" under root, otherwise
                                                used as given (relative to the working directory) */
  uint64_t database_path_len;          /*  48 */
  uint64_t local_budget_bytes;         /*  56: default 1073741824 (1 GiB) */
  uint64_t minimum_local_budget_bytes; /*  64: default 10485760 (10 MiB) */
  uint64_t quarantine_record_limit;    /*  72: default 100 */
  uint64_t local_compaction_bytes;     /*  80: default 268435456 (256 MiB); must be positive */
  uint32_t engine_profile;             /*  88: 1 rollback journal, 2 write-ahead log (default) */
  uint32_t flags;                      /*  92: bit 0: encryption_key is present */
  uint8_t encryption_key[32];          /*  96: read only with flag bit 0 */
} QuillmereRuntimeOpenOptionsV1;

/*
 * WAL verification and checkpoint limits of a session's connections. Note that a session opened
 * without this record verifies WAL checksums, while this record's default does not.
 */
typedef struct QuillmereRuntimeAttachmentOptionsV1 {
  uint32_t size;                        /*  0: 32 */
  uint32_t version;                     /*  4: 1 */
  uint32_t wal_validation;              /*  8: 1 checksums not verified (default); 2 the WAL
                                               header and frame checksums are verified whenever
                                               a committed transaction is taken out of the log */
  uint32_t flags;                       /* 12: bit 0 (default set): the two limits are present */
  uint64_t checkpoint_soft_limit;       /* 16: default 67108864 (64 MiB); WAL size from which a
                                               checkpoint runs in the background */
  uint64_t checkpoint_forced_threshold; /* 24: default 134217728 (128 MiB), at least the soft
                                               limit; WAL size from which a checkpoint is forced
                                               before a writing statement */
} QuillmereRuntimeAttachmentOptionsV1;

/* Which remote revision a sparse session reads. Default: follow the remote head. */
typedef struct QuillmereRuntimeSparseOptionsV1 {
  uint32_t size;        /*  0: 48 */
  uint32_t version;     /*  4: 1 */
  uint32_t flags;       /*  8: bit 0: pin the session at revision */
  uint32_t reserved;    /* 12: 0 */
  uint8_t revision[32]; /* 16: the revision to pin; all zero without flag bit 0 */
} QuillmereRuntimeSparseOptionsV1;

/*
 * How a connection of a sparse session fetches pages ahead of need. Flags: bit 0 statement
 * prefetch (without it the three statement words are 0), bit 1 background prefetch (without it
 * background_target is 0), bit 2 adaptive_starting_limit is present. Policy kind 1 (fixed) takes
 * fixed_limit, with flag bit 2 clear and the five adaptive words 0; kind 2 (adaptive) takes
 * minimum <= initial <= maximum and a window, all positive, with fixed_limit 0 and a starting
 * limit within the bounds (0 without flag bit 2).
 */
typedef struct QuillmereRuntimePrefetchOptionsV1 {
  uint32_t size;                    /*  0: 80 */
  uint32_t version;                 /*  4: 1 */
  uint32_t policy_kind;             /*  8: pacing of transfers: 1 fixed, 2 adaptive (default) */
  uint32_t flags;                   /* 12: default 7 */
  uint64_t background_target;       /* 16: bytes background prefetch aims to bring in */
  uint64_t memory_budget_bytes;     /* 24: default 67108864 (64 MiB); at least one page, 65536 */
  uint32_t concurrency;             /* 32: default 128; cap on transfers at once, 1 to 256 */
  uint32_t pending_page_maximum;    /* 36: default 4096; 1 to 65536 */
  uint32_t fixed_limit;             /* 40: default 0 */
  uint32_t adaptive_minimum;        /* 44: default 1 */
  uint32_t adaptive_initial;        /* 48: default 16 */
  uint32_t adaptive_maximum;        /* 52: default 128 */
  uint32_t adaptive_window;         /* 56: default 8; observations per adjustment */
  uint32_t adaptive_starting_limit; /* 60: default 16 */
  uint32_t statement_window;        /* 64: default 8; pages read ahead of each page read */
  uint32_t statement_history;       /* 68: default 128; statements remembered, positive */
  uint32_t trace_page_limit;        /* 72: default 2048; pages per statement trace, positive */
  uint32_t reserved;                /* 76: 0 */
} QuillmereRuntimePrefetchOptionsV1;

/* ---- Session and connection results ---- */

typedef struct QuillmereRuntimeSessionStatusV1 {
  uint32_t size;           /*  0: 24 */
  uint32_t version;        /*  4: 1 */
  uint32_t open;           /*  8: 0/1: the session is open */
  uint32_t exact_revision; /* 12: 0/1: the session is pinned at an exact remote revision */
  uint32_t closed;         /* 16: 0/1: the session was closed */
  uint32_t reserved;       /* 20: 0 */
} QuillmereRuntimeSessionStatusV1;

/* One statement of a statement list. */
typedef struct QuillmereRuntimeStatementCallV1 {
  uint32_t size;           /*  0: 40 */
  uint32_t version;        /*  4: 1 */
  const uint8_t* sql;      /*  8: UTF-8 */
  uint64_t sql_len;        /* 16 */
  const uint8_t* bindings; /* 24: a "BRB1" bindings buffer */
  uint64_t bindings_len;   /* 32: 0: no bindings */
} QuillmereRuntimeStatementCallV1;

typedef struct QuillmereRuntimeCheckpointResultV1 {
  uint32_t size;               /*  0: 16 */
  uint32_t version;            /*  4: 1 */
  int32_t log_frames;          /*  8: frames in the WAL when the checkpoint ended */
  int32_t checkpointed_frames; /* 12: frames written back to the database file */
} QuillmereRuntimeCheckpointResultV1;

typedef struct QuillmereRuntimeCheckpointStatusV1 {
  uint32_t size;             /*   0: 112 */
  uint32_t version;          /*   4: 1 */
  uint32_t available;        /*   8: 0/1: the connection checkpoints; 0: all below is 0 */
  uint32_t due;              /*  12: 0/1 */
  uint32_t soft_pending;     /*  16: 0/1 */
  uint32_t reserved;         /*  20: 0 */
  uint64_t soft_limit;       /*  24 */
  uint64_t forced_threshold; /*  32 */
  uint64_t wal_bytes;        /*  40: current WAL size */
  uint64_t soft_scheduled;   /*  48 */
  uint64_t forced_attempts;  /*  56 */
  uint64_t manual;           /*  64 */
  uint64_t completed;        /*  72 */
  uint64_t failures;         /*  80 */
  uint64_t stale_commands;   /*  88 */
  uint64_t verified_pages;   /*  96 */
  uint64_t reclaimed_bytes;  /* 104 */
} QuillmereRuntimeCheckpointStatusV1;

/* Counters stop at UINT64_MAX. */
typedef struct QuillmereRuntimePrefetchStatusV1 {
  uint32_t size;                       /*   0: 192 */
  uint32_t version;                    /*   4: 1 */
  uint32_t enabled;                    /*   8: 0/1: the connection prefetches; 0: all below 0 */
  uint32_t background_state;           /*  12: 0 none, 1 idle, 2 requests outstanding, 3 wave
                                               installing, 4 paused for a statement, 5 waiting
                                               for room, 6 stopped, 7 failed, 8 closed */
  uint64_t concurrency_limit;          /*  16 */
  uint64_t in_flight;                  /*  24 */
  uint64_t queued;                     /*  32 */
  uint64_t ready_pages;                /*  40 */
  uint64_t ready_bytes;                /*  48 */
  uint64_t budget_bytes;               /*  56: the background page budget x 65,536; 0 before
                                               the first binding and after a failed resolution;
                                               before the connection attached, the configured
                                               target */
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
  uint64_t background_refused_pages;   /* 144: background pages the branch did not take, its
                                               local budget being full */
  uint64_t background_waves;           /* 152: background waves handed to installation, each
                                               once */
  uint64_t background_failures;        /* 160 */
  uint64_t policy_errors;              /* 168 */
  uint64_t limit_raised;               /* 176 */
  uint64_t limit_lowered;              /* 184 */
} QuillmereRuntimePrefetchStatusV1;

/* ---- Host callback tables ----
 * A callback returns 0 or the status of a failure's kind, and on failure may describe it in the
 * host error record that the library hands it fresh (size 32, version 1, zeros) before every
 * call. Byte values go back through the emit function the library passes; it copies each value
 * before it returns. */

typedef struct QuillmereRuntimeHostErrorV1 {
  uint32_t size;               /*  0: 32 */
  uint32_t version;            /*  4: 1 */
  uint32_t primary_code;       /*  8: SQLite primary result code, read with status 20 only */
  uint32_t extended_code;      /* 12: SQLite extended result code, read with status 20 only */
  const uint8_t* message_data; /* 16: UTF-8, or null */
  uint64_t message_len;        /* 24: 0: no message */
} QuillmereRuntimeHostErrorV1;

/* Takes one value while the callback runs: 0 when taken, else 18. Data may be null for len 0. */
typedef uint32_t (*QuillmereRuntimeEmitV1)(void* context, const uint8_t* data, uint64_t len);

typedef struct QuillmereRuntimeBucketCounterSnapshotV1 {
  uint32_t size;         /*   0: 136 */
  uint32_t version;      /*   4: 1 */
  uint64_t counters[16]; /*   8 */
} QuillmereRuntimeBucketCounterSnapshotV1;

/* Remote bucket storage; every callback but cell_pair_get is required. */
typedef struct QuillmereRuntimeBucketAdapterV1 {
  uint32_t size;    /*   0: 104 */
  uint32_t version; /*   4: 1 */
  void* user_data;  /*   8: passed back first to every callback */
  /*  16: emits the object's bytes once; status 2 when absent */
  uint32_t (*get)(void* user_data, const uint8_t* key, uint64_t key_len,
                  QuillmereRuntimeEmitV1 emit, void* emit_context,
                  QuillmereRuntimeHostErrorV1* error);
  /*  24 */
  uint32_t (*put)(void* user_data, const uint8_t* key, uint64_t key_len, const uint8_t* value,
                  uint64_t value_len, QuillmereRuntimeHostErrorV1* error);
  /*  32: stores 0 or 1 in *exists */
  uint32_t (*exists)(void* user_data, const uint8_t* key, uint64_t key_len, uint32_t* exists,
                     QuillmereRuntimeHostErrorV1* error);
  /*  40: emits every key starting with the prefix, once each, in ascending byte order */
  uint32_t (*list)(void* user_data, const uint8_t* prefix, uint64_t prefix_len,
                   QuillmereRuntimeEmitV1 emit, void* emit_context,
                   QuillmereRuntimeHostErrorV1* error);
  /*  48: removes the object */
  uint32_t (*delete_object)(void* user_data, const uint8_t* key, uint64_t key_len,
                            QuillmereRuntimeHostErrorV1* error);
  /*  56: emits the head cell once; status 2 when absent */
  uint32_t (*head_get)(void* user_data, QuillmereRuntimeEmitV1 emit, void* emit_context,
                       QuillmereRuntimeHostErrorV1* error);
  /*  64: replaces the cell when it holds exactly the expected bytes (has_expected 1) or is
   *      absent (has_expected 0; expected must then not be read); stores 1 in *swapped when it
   *      replaced the cell, 0 when the cell did not match */
  uint32_t (*head_swap)(void* user_data, uint32_t has_expected, const uint8_t* expected,
                        uint64_t expected_len, const uint8_t* new_data, uint64_t new_len,
                        uint32_t* swapped, QuillmereRuntimeHostErrorV1* error);
  /*  72 */
  uint32_t (*floor_get)(void* user_data, QuillmereRuntimeEmitV1 emit, void* emit_context,
                        QuillmereRuntimeHostErrorV1* error);
  /*  80 */
  uint32_t (*floor_swap)(void* user_data, uint32_t has_expected, const uint8_t* expected,
                         uint64_t expected_len, const uint8_t* new_data, uint64_t new_len,
                         uint32_t* swapped, QuillmereRuntimeHostErrorV1* error);
  /*  88: optional; emits each present cell once, nothing for an absent one */
  uint32_t (*cell_pair_get)(void* user_data, QuillmereRuntimeEmitV1 emit_head,
                            void* head_context, QuillmereRuntimeEmitV1 emit_floor,
                            void* floor_context, QuillmereRuntimeHostErrorV1* error);
  /*  96: fills the sixteen counters; cannot fail */
  void (*counters)(void* user_data, QuillmereRuntimeBucketCounterSnapshotV1* snapshot);
} QuillmereRuntimeBucketAdapterV1;

/* One operation of a local commit group; the library fills these (there is no init call). */
typedef struct QuillmereRuntimeLocalOperationV1 {
  uint32_t kind;             /*  0: 1 put, 2 append, 3 delete */
  uint32_t reserved;         /*  4: 0 */
  const uint8_t* name_data;  /*  8 */
  uint64_t name_len;         /* 16 */
  const uint8_t* value_data; /* 24: null for delete */
  uint64_t value_len;        /* 32: 0 for delete */
} QuillmereRuntimeLocalOperationV1;

typedef struct QuillmereRuntimeLocalCounterSnapshotV1 {
  uint32_t size;         /*   0: 104 */
  uint32_t version;      /*   4: 1 */
  uint64_t counters[12]; /*   8 */
} QuillmereRuntimeLocalCounterSnapshotV1;

/* Local durable storage; every callback is required. */
typedef struct QuillmereRuntimeLocalAdapterV1 {
  uint32_t size;    /*  0: 64 */
  uint32_t version; /*  4: 1 */
  void* user_data;  /*  8: passed back first to every callback */
  /* 16: emits the value once; status 2 when absent */
  uint32_t (*read)(void* user_data, const uint8_t* name, uint64_t name_len,
                   QuillmereRuntimeEmitV1 emit, void* emit_context,
                   QuillmereRuntimeHostErrorV1* error);
  /* 24: emits every name starting with the prefix, once each, in ascending byte order */
  uint32_t (*list)(void* user_data, const uint8_t* prefix, uint64_t prefix_len,
                   QuillmereRuntimeEmitV1 emit, void* emit_context,
                   QuillmereRuntimeHostErrorV1* error);
  /* 32: applies the group atomically and durably; stores 1 in *applied, or 0 when this group
   *     was applied before with the same operations */
  uint32_t (*commit)(void* user_data, const uint8_t* group_id, uint64_t group_id_len,
                     const QuillmereRuntimeLocalOperationV1* operations, uint64_t count,
                     uint32_t* applied, QuillmereRuntimeHostErrorV1* error);
  /* 40: called at most once */
  uint32_t (*close)(void* user_data, QuillmereRuntimeHostErrorV1* error);
  /* 48: fills the twelve counters; cannot fail */
  void (*counters)(void* user_data, QuillmereRuntimeLocalCounterSnapshotV1* snapshot);
  /* 56: the last call with this user_data */
  void (*destroy)(void* user_data);
} QuillmereRuntimeLocalAdapterV1;

/* What one finished transfer reports to a host concurrency policy. */
typedef struct QuillmereRuntimeTransferObservationV1 {
  uint32_t size;    /*  0: 24 */
  uint32_t version; /*  4: 1 */
  uint64_t elapsed; /*  8: nanoseconds */
  uint32_t backlog; /* 16: 0/1: further transfers were waiting */
  uint32_t outcome; /* 20: 1 success, 2 failed as unavailable, 3 failed otherwise */
} QuillmereRuntimeTransferObservationV1;

/* How many transfers run at once; every callback is required and stores the limit. */
typedef struct QuillmereRuntimeConcurrencyPolicyV1 {
  uint32_t size;    /*  0: 40 */
  uint32_t version; /*  4: 1 */
  void* user_data;  /*  8: passed back first to every callback */
  /* 16 */
  uint32_t (*start)(void* user_data, uint64_t* limit, QuillmereRuntimeHostErrorV1* error);
  /* 24 */
  uint32_t (*observe)(void* user_data, uint64_t* limit, QuillmereRuntimeHostErrorV1* error,
                      QuillmereRuntimeTransferObservationV1 observation);
  /* 32 */
  uint32_t (*reset)(void* user_data, uint64_t* limit, QuillmereRuntimeHostErrorV1* error);
} QuillmereRuntimeConcurrencyPolicyV1;

/* ---- Exchanges, synchronisation and rebases ---- */

/*
 * Both retention words 0 select no retention (nothing is collected unless asked); both positive
 * select bounded retention: once a publication leaves at least retention_high_watermark
 * revisions (which must exceed the target), a collection keeping the newest retention_target
 * ones becomes pending.
 */
typedef struct QuillmereRuntimeExchangeOptionsV1 {
  uint32_t size;                     /*  0: 32 */
  uint32_t version;                  /*  4: 1 */
  uint32_t read_concurrency;         /*  8: default 16; objects read at once, 1 to 256 */
  uint32_t write_concurrency;        /* 12: default 16; objects written at once, 1 to 128 */
  uint64_t retention_target;         /* 16: default 0 */
  uint64_t retention_high_watermark; /* 24: default 0 */
} QuillmereRuntimeExchangeOptionsV1;

/*
 * Upload pacing; a null record selects the exchange's own. Kind 1 takes fixed_limit and nothing
 * else; kind 2 takes the adaptive words (minimum <= initial <= maximum and a window, all
 * positive; a starting limit within the bounds only with flag bit 0) and nothing else; kind 3
 * takes the host's policy and nothing else.
 */
typedef struct QuillmereRuntimeUploadOptionsV1 {
  uint32_t size;                       /*  0: 56 */
  uint32_t version;                    /*  4: 1 */
  uint32_t policy_kind;                /*  8: 1 fixed (default), 2 adaptive, 3 host policy */
  uint32_t flags;                      /* 12: bit 0: adaptive_starting_limit is present */
  uint32_t upload_concurrency_maximum; /* 16: default 128; 1 to 128 */
  uint32_t pending_object_maximum;     /* 20: default 128; 1 to 128 */
  uint32_t fixed_limit;                /* 24: default 16 */
  uint32_t adaptive_minimum;           /* 28 */
  uint32_t adaptive_initial;           /* 32 */
  uint32_t adaptive_maximum;           /* 36 */
  uint32_t adaptive_window;            /* 40 */
  uint32_t adaptive_starting_limit;    /* 44 */
  /* 48 */
  const QuillmereRuntimeConcurrencyPolicyV1* policy;
} QuillmereRuntimeUploadOptionsV1;

/* A session's automatic-sync policy; each interval 1 to 86400000 ms. */
typedef struct QuillmereRuntimeSyncPolicyV1 {
  uint32_t size;                      /*  0: 56 */
  uint32_t version;                   /*  4: 1 */
  uint32_t mode;                      /*  8: 1 automatic (default), 2 manual */
  uint32_t reserved;                  /* 12: 0 */
  uint64_t outbound_debounce_ms;      /* 16: default 30 */
  uint64_t active_pull_interval_ms;   /* 24: default 200 */
  uint64_t idle_pull_interval_ms;     /* 32: default 1000; at least the active interval */
  uint64_t initial_retry_interval_ms; /* 40: default 250 */
  uint64_t maximum_retry_interval_ms; /* 48: default 30000; at least the initial interval */
} QuillmereRuntimeSyncPolicyV1;

typedef struct QuillmereRuntimeSyncOperationStatusV1 {
  uint32_t size;             /*  0: 32 */
  uint32_t version;          /*  4: 1 */
  uint32_t state;            /*  8: 1 awaiting or running its exchange, 2 awaiting completion,
                                    3 complete */
  uint32_t prepared_present; /* 12: 0/1 */
  uint64_t prepared_sync;    /* 16: token, 0 when none */
  uint64_t sync_outcome;     /* 24: token, 0 when none */
} QuillmereRuntimeSyncOperationStatusV1;

/*
 * The outcome of one execution of a prepared sync: kind 1 published, kind 2 conflict. Digests are
 * 32 raw bytes, zeros when absent. The reason text is a library buffer the host releases.
 */
typedef struct QuillmereRuntimeSyncOutcomeV1 {
  uint32_t size;                   /*   0: 216 */
  uint32_t version;                /*   4: 1 */
  uint32_t kind;                   /*   8 */
  uint32_t reserved;               /*  12: 0 */
  uint64_t outcome;                /*  16: sync-outcome token, kept until released */
  uint8_t sync_identifier[32];     /*  24: the frozen sync job the prepared sync publishes */
  uint32_t base_present;           /*  56: 0/1 */
  uint32_t remote_head_present;    /*  60: 0/1; conflicts only */
  uint32_t remote_epoch_present;   /*  64: 0/1; conflicts only */
  uint32_t reserved2;              /*  68: 0 */
  uint8_t base[32];                /*  72: the revision the publication was prepared on */
  uint8_t published_head[32];      /* 104: published only */
  uint8_t remote_head[32];         /* 136: conflicts only: the remote head as observed */
  uint64_t published_epoch;        /* 168: published only; 0 when the head cell was empty */
  uint64_t remote_epoch;           /* 176: conflicts only */
  uint64_t published_count;        /* 184: published only: local commits carried */
  QuillmereRuntimeBufferV1 reason; /* 192: conflicts only: the reason text */
} QuillmereRuntimeSyncOutcomeV1;

/* Counters saturate. */
typedef struct QuillmereRuntimeAutoSyncStatusV1 {
  uint32_t size;                                 /*   0: 304 */
  uint32_t version;                              /*   4: 1 */
  uint32_t mode;                                 /*   8: 1 automatic, 2 manual */
  uint32_t state;                                /*  12: the scheduler's state plus 1 (1 to 9) */
  uint32_t due_present;                          /*  16: 0/1: a cycle is scheduled */
  uint32_t conflict_revision_present;            /*  20: 0/1 */
  uint32_t consecutive_failures;                 /*  24 */
  uint32_t reserved;                             /*  28: 0 */
  uint64_t due_in_ms;                            /*  32 */
  uint64_t outbound_debounce_ms;                 /*  40: the policy in force */
  uint64_t active_pull_interval_ms;              /*  48 */
  uint64_t idle_pull_interval_ms;                /*  56 */
  uint64_t initial_retry_interval_ms;            /*  64 */
  uint64_t maximum_retry_interval_ms;            /*  72 */
  uint64_t cycles_started;                       /*  80 */
  uint64_t completions_kind0;                    /*  88 */
  uint64_t completions_kind1;                    /*  96 */
  uint64_t completions_kind2;                    /* 104 */
  uint64_t conflicts_observed;                   /* 112 */
  uint64_t retryable_failures;                   /* 120 */
  uint64_t terminal_failures;                    /* 128 */
  uint32_t last_failure_status;                  /* 136: status of the last failure's kind, or 0 */
  uint32_t reserved2;                            /* 140: 0 */
  uint8_t conflict_revision[32];                 /* 144 */
  QuillmereRuntimeBufferV1 last_failure_message; /* 176 */
  QuillmereRuntimeBufferV1 conflict_detail;      /* 200 */
  uint32_t last_outcome_kind;                    /* 224: 0 to 6 */
  uint32_t last_outcome_revision_present;        /* 228: 0/1 */
  uint8_t last_outcome_revision[32];             /* 232 */
  uint64_t pull_first_count;                     /* 264 */
  uint64_t pull_second_count;                    /* 272 */
  QuillmereRuntimeBufferV1 pull_details;         /* 280: "BRA1", with last_outcome_kind 3 only */
} QuillmereRuntimeAutoSyncStatusV1;

typedef struct QuillmereRuntimeBranchStatusV1 {
  uint32_t size;                      /*   0: 160 */
  uint32_t version;                   /*   4: 1 */
  uint32_t engine_profile;            /*   8: 1 rollback journal, 2 write-ahead log */
  uint32_t rebase_phase;              /*  12: 0 none, 1 staged, 2 replaying */
  uint64_t page_count;                /*  16: pages of the current page manifest */
  uint64_t pending_local_commits;     /*  24: local commits not yet published, frozen ones too */
  uint64_t resident_piece_bytes;      /*  32: pieces held locally x 65536 */
  uint64_t protected_piece_bytes;     /*  40: pieces protected from eviction x 65536 */
  uint64_t local_budget_bytes;        /*  48 */
  uint64_t replay_queue_length;       /*  56: local transactions waiting for replay */
  uint64_t quarantine_record_limit;   /*  64 */
  uint64_t quarantine_tombstones;     /*  72 */
  uint64_t quarantine_records;        /*  80 */
  uint32_t base_present;              /*  88: 0/1 */
  uint32_t frozen_sync_present;       /*  92: 0/1: a prefix is frozen for a sync */
  uint8_t base_revision[32];          /*  96 */
  uint8_t frozen_sync_identifier[32]; /* 128 */
} QuillmereRuntimeBranchStatusV1;

typedef struct QuillmereRuntimeRebaseResultV1 {
  uint32_t size;                    /*   0: 104 */
  uint32_t version;                 /*   4: 1 */
  uint32_t connections_reset;       /*   8: 0/1: a connection had to be reset */
  uint32_t reserved;                /*  12: 0 */
  uint8_t revision[32];             /*  16: the revision the rebase installed */
  uint64_t already_published_count; /* 48 */
  uint64_t replayed_count;          /*  56 */
  uint64_t quarantined;             /*  64 */
  uint64_t trailing_count;          /*  72: transactions still pending publication */
  QuillmereRuntimeBufferV1 details; /*  80: "BRQ1" or "BRQ2" */
} QuillmereRuntimeRebaseResultV1;

/*
 * One collection. With available 0 (maintenance had nothing to run) every other field is 0; a
 * presence word 0 goes with a zero digest. deferred 1: no complete collection happened and one is
 * still needed, so a pending maintenance stays; 0 when a collection completed or the bucket has
 * no head.
 */
typedef struct QuillmereRuntimeCollectionReportV1 {
  uint32_t size;             /*   0: 112 */
  uint32_t version;          /*   4: 1 */
  uint32_t available;        /*   8: 0/1: a collection ran */
  uint32_t deferred;         /*  12: 0/1 */
  uint32_t has_floor_before; /*  16: 0/1 */
  uint32_t has_floor_after;  /*  20: 0/1 */
  uint8_t floor_before[32];  /*  24: the floor when the collection began */
  uint8_t floor_after[32];   /*  56: the floor when it ended: the oldest revision kept */
  uint64_t epoch;            /*  88: the head's epoch after the collection */
  uint64_t retained_objects; /*  96: objects reachable from the kept revisions */
  uint64_t deleted_objects;  /* 104 */
} QuillmereRuntimeCollectionReportV1;

/* The last eight fields repeat the report of the last collection the handle ran, if any. */
typedef struct QuillmereRuntimeExchangeStatusV1 {
  uint32_t size;                     /*   0: 136 */
  uint32_t version;                  /*   4: 1 */
  uint32_t history_known;            /*   8: 0/1: a verified retained history is cached */
  uint32_t maintenance_pending;      /*  12: 0/1: a scheduled collection has not completed */
  uint64_t retained_revisions;       /*  16: revisions of the cached history, else 0 */
  uint64_t retention_failures;       /*  24: failed retention decisions; saturating */
  uint32_t has_last_collection;      /*  32: 0/1; 0: the fields below are 0 */
  uint32_t last_collection_deferred; /* 36: 0/1 */
  uint32_t last_has_floor_before;    /*  40: 0/1 */
  uint32_t last_has_floor_after;     /*  44: 0/1 */
  uint8_t last_floor_before[32];     /*  48 */
  uint8_t last_floor_after[32];      /*  80 */
  uint64_t last_epoch;               /* 112 */
  uint64_t last_retained_objects;    /* 120 */
  uint64_t last_deleted_objects;     /* 128 */
} QuillmereRuntimeExchangeStatusV1;

/* Copies a source exchange's data into a target exchange under a new key. */
typedef struct QuillmereRuntimeKeyRotationOptionsV1 {
  uint32_t size;               /*   0: 136 */
  uint32_t version;            /*   4: 1 */
  uint32_t engine_profile;     /*   8: 1 rollback journal, 2 write-ahead log (default) */
  uint32_t flags;              /*  12: bit 0: source_key present; bit 1: source_revision
                                       present */
  uint32_t read_concurrency;   /*  16: default 16; 1 to 256 */
  uint32_t write_concurrency;  /*  20: default 16; 1 to 128 */
  const uint8_t* client_id;    /*  24: empty selects "key-rotation" */
  uint64_t client_id_len;      /*  32 */
  uint8_t source_key[32];      /*  40: with flag bit 0 only */
  uint8_t new_key[32];         /*  72: not all zero; must differ from a present source key */
  uint8_t source_revision[32]; /* 104: with flag bit 1 only; else the source's head */
} QuillmereRuntimeKeyRotationOptionsV1;

typedef struct QuillmereRuntimeKeyRotationReportV1 {
  uint32_t size;                    /*   0: 152 */
  uint32_t version;                 /*   4: 1 */
  uint32_t has_source_key_identity; /*   8: 0/1: the source revision was sealed */
  uint32_t performed;               /*  12: 0/1: this call installed the target's head; 0 when
                                            the target already held this same rotation */
  uint64_t page_count;              /*  16: pages of the copied source revision */
  uint8_t source_revision[32];      /*  24 */
  uint8_t target_revision[32];      /*  56: the target's genesis revision */
  uint8_t source_key_identity[32];  /*  88: zero without has_source_key_identity */
  uint8_t target_key_identity[32];  /* 120: identity of the new key */
} QuillmereRuntimeKeyRotationReportV1;

/* ---- Exchange handles, collection and key rotation ----
 * An exchange is a handle on one remote bucket: a directory or the host's bucket adapter. Calls on
 * one handle run one at a time, each holding the handle for its whole work (bucket transfers and
 * host bucket callbacks included); calls on different handles run in parallel. No call of this
 * section may be made from inside a host storage callback: it is refused with status 18
 * ("recursive Runtime Interface entry is refused"; close: "recursive close from a storage
 * callback is refused"). End an exchange by closing it, then releasing it; neither works while a
 * sparse session is attached to it. A closed handle refuses every call but close (which succeeds
 * again) and release.
 *
 * Collections and their cleaning tenure. An exchange with retention runs the collection a
 * publication scheduled at the start of its next execute, current_revision, ensure_current or
 * maintain, so a sync may collect. A collector holds the bucket's head in a cleaning tenure while
 * it works; meanwhile execute, current_revision, ensure_current, prepare_rebase and
 * prepare_resync fail with status 14 "remote head is in a cleaning tenure" (a pending maintenance
 * with "scheduled retention maintenance was deferred"), and key rotation from that bucket with
 * "source head is in a cleaning tenure". Wait for the collection to end; if no collector is
 * running anywhere, call quillmere_runtime_exchange_collect_v1 with recover_abandoned 1, which
 * reopens the head. A collector that dies inside its tenure, or whose swap into it lands but
 * reports a failure, leaves every client of the bucket refused so until that recovery. Recover
 * only when no collector runs anywhere: a collector still at work when its tenure is ended can
 * delete objects that the next publication needs. */

/* Opens the directory bucket at root (UTF-8, not empty), creating its layout when absent. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_open_filesystem_v1(
    const QuillmereRuntimeExchangeOptionsV1* options, const uint8_t* root, uint64_t root_len,
    uint64_t* exchange, QuillmereRuntimeErrorV1* error);
/* Opens an exchange over the host's bucket. The record is copied; user_data and the callbacks must
 * stay valid until the exchange is released, and may be called from several threads at once. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_open_with_bucket_v1(
    const QuillmereRuntimeExchangeOptionsV1* options,
    const QuillmereRuntimeBucketAdapterV1* adapter, uint64_t* exchange,
    QuillmereRuntimeErrorV1* error);
/* Size must be 136. Reads no bucket. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_status_v1(
    uint64_t exchange, QuillmereRuntimeExchangeStatusV1* status, uint32_t size,
    QuillmereRuntimeErrorV1* error);
/* The bucket's sixteen operation counters; size must be 136. A directory bucket counts object
 * reads, writes, writes of an identical object, existence tests, listings, deletions, cell reads,
 * cell swaps and swaps applied, in that order; the host fills its adapter's. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_bucket_counters_v1(
    uint64_t exchange, QuillmereRuntimeBucketCounterSnapshotV1* counters, uint32_t size,
    QuillmereRuntimeErrorV1* error);
/* The head's revision (32 bytes) with *present 1, or zeros and 0 for a bucket never published to.
 * Runs a pending maintenance first: status 14 while it stays deferred or while another client
 * holds the head in a cleaning tenure. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_current_revision_v1(
    uint64_t exchange, uint8_t* revision, uint32_t* present, QuillmereRuntimeErrorV1* error);
/* As current_revision, without the answer: 0 when the head can be read. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_ensure_current_v1(
    uint64_t exchange, QuillmereRuntimeErrorV1* error);
/* Collects now, keeping the newest keep_last (positive) revisions. recover_abandoned 1 (0 or 1)
 * only closes a cleaning tenure that another collector left behind, and reports deferred; use it
 * only for a collector known to be gone. When the swap into its own tenure fails and the head may
 * hold it nonetheless, the call fails with status 14 "cleaning tenure entry may have landed
 * although its head swap failed: {failure}; ..." and reopens nothing: the same head may be
 * another collector's tenure. Size must be 112. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_collect_v1(
    uint64_t exchange, uint64_t keep_last, uint32_t recover_abandoned,
    QuillmereRuntimeCollectionReportV1* report, uint32_t size, QuillmereRuntimeErrorV1* error);
/* Runs the collection that retention scheduled, if any (available 0 when none was pending). */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_maintain_report_v1(
    uint64_t exchange, QuillmereRuntimeCollectionReportV1* report, uint32_t size,
    QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_maintain_v1(
    uint64_t exchange, QuillmereRuntimeErrorV1* error);
/* Copies one revision of the source exchange's bucket (its head, or options->source_revision)
 * into the empty bucket of the target exchange as a new genesis sealed under options->new_key.
 * The two exchanges must serve different buckets; both stay open, and both are held for the whole
 * copy. Run again after a failure: a target already holding this same rotation answers performed
 * 0. The library keeps no copy of either key past the call. Size must be 152. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_rotate_encryption_key_v1(
    const QuillmereRuntimeKeyRotationOptionsV1* options, uint64_t source_exchange,
    uint64_t target_exchange, QuillmereRuntimeKeyRotationReportV1* report, uint32_t size,
    QuillmereRuntimeErrorV1* error);
/* Closes the bucket; a second close succeeds without effect. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_close_v1(
    uint64_t exchange, QuillmereRuntimeErrorV1* error);
/* Only once closed; the handle is unknown afterwards. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_release_v1(
    uint64_t exchange, QuillmereRuntimeErrorV1* error);

/* ---- Explicit sync, rebases and branch status ----
 * The explicit sync cycle: prepare a sync on a session (token 0: nothing to publish), execute it
 * on an exchange (once or more; each execution gives a new outcome token), then apply a published
 * outcome to the session, or after a conflict prepare a rebase from the prepared sync and its
 * outcome and apply that. A resync prepares a rebase onto the remote head without a conflict;
 * recover rebuilds the rebase a restart left staged (token 0 when there is none; a replay that a
 * restart interrupted is finished by the next prepare sync). With no rebase stored, recover gives
 * instead, while a quarantine awaits its report, a token whose apply moves nothing (revision: the
 * base) and reports it. Each applied result names every quarantine not yet reported, whatever
 * replay made it; one stays unreported until the session's next apply. Tokens belong to the
 * session that made them; using one never consumes it: release each token and each library
 * buffer once. None of these calls but the releases may be made from inside a host storage
 * callback (status 18, "recursive Runtime Interface entry is refused"). While a rebase or resync
 * is prepared, the other calls on its session are refused with status 20 (SQLite busy, codes 5
 * and 5), except branch status and clear quarantines, which wait for it. */

/* commit_count: the oldest pending commits to freeze, UINT64_MAX for all. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_prepare_sync_v1(
    uint64_t session, uint64_t commit_count, uint64_t* prepared_out,
    QuillmereRuntimeErrorV1* error);
/* Publishes the prepared sync, or finds a conflict. outcome_size must be 216. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_execute_v1(
    uint64_t exchange, uint64_t prepared, QuillmereRuntimeSyncOutcomeV1* outcome,
    uint32_t outcome_size, QuillmereRuntimeErrorV1* error);
/* As execute, with the uploads paced by upload_options (null: as execute). */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_execute_with_uploads_v1(
    uint64_t exchange, uint64_t prepared, const QuillmereRuntimeUploadOptionsV1* upload_options,
    QuillmereRuntimeSyncOutcomeV1* outcome, uint32_t outcome_size,
    QuillmereRuntimeErrorV1* error);
/* *applied_out: 1 when this call applied the publication, 0 when it was applied before. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_apply_sync_v1(
    uint64_t session, uint64_t outcome, uint32_t* applied_out, QuillmereRuntimeErrorV1* error);
/* Token 0 succeeds without effect. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_outcome_release_v1(
    uint64_t outcome, QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_prepared_release_v1(
    uint64_t prepared, QuillmereRuntimeErrorV1* error);

/* From a prepared sync and the conflict outcome its execution gave; fetches the remote head. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_prepare_rebase_v1(
    uint64_t session, uint64_t exchange, uint64_t prepared, uint64_t outcome,
    uint64_t* rebase_out, QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_prepare_resync_v1(
    uint64_t session, uint64_t exchange, uint64_t* rebase_out, QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_recover_prepared_rebase_v1(
    uint64_t session, uint64_t* rebase_out, QuillmereRuntimeErrorV1* error);
/*
 * Moves the branch onto the prepared rebase and replays the local transactions the remote lacks;
 * result_size must be 104. The details buffer ("BRQ1", or "BRQ2" when a quarantined recipe has
 * checked outcomes; integers big-endian, texts and byte strings as u64 length then bytes): magic,
 * the already-published identifiers, the replayed identifiers, the quarantine entries (sequence
 * u64, error-code flag u8, error code u32, error name, error message, transaction identifier,
 * statement count u64 then per statement its SQL and its encoded bindings, and in "BRQ2" the
 * recipe as a one-element JSON array), then the identifiers still pending publication, each list
 * preceded by its u64 count.
 */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_apply_rebase_v1(
    uint64_t session, uint64_t rebase, QuillmereRuntimeRebaseResultV1* result,
    uint32_t result_size, QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_rebase_release_v1(
    uint64_t rebase, QuillmereRuntimeErrorV1* error);

/* status_size must be 160. Waits while a rebase or resync is prepared on the session. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_branch_status_v1(
    uint64_t session, QuillmereRuntimeBranchStatusV1* status, uint32_t status_size,
    QuillmereRuntimeErrorV1* error);
/* Discards every quarantined transaction; *cleared_out: how many. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_clear_quarantines_v1(
    uint64_t session, uint64_t* cleared_out, QuillmereRuntimeErrorV1* error);

/* ---- Stepwise sync operations ----
 * One sync of a session in host-driven steps, each callable from any thread: start freezes the
 * pending commits (commit_count as for prepare sync); exchange publishes them through an exchange
 * handle, repeated until it succeeds, while the session stays usable; complete applies a
 * publication to the session, repeated until it succeeds (later calls give the same outcome and
 * apply nothing); release forgets the operation and its prepared-sync and outcome tokens. Poll
 * reports the phase at any time before release. A step that is already running on the operation
 * refuses a second one (status 18) instead of waiting. An operation with nothing to publish gives
 * the outcome record's header followed by zeros. A conflict completes without changing the
 * session; rebase or resync it with the calls above. Start, exchange and complete may not be
 * called from inside a host storage callback; poll and release may. outcome_size must be 216,
 * status_size 32. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_start_sync_v1(
    uint64_t session, uint64_t commit_count, uint64_t* operation_out,
    QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sync_operation_exchange_v1(
    uint64_t operation, uint64_t exchange, QuillmereRuntimeSyncOutcomeV1* outcome,
    uint32_t outcome_size, QuillmereRuntimeErrorV1* error);
/* upload_options null: as exchange. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sync_operation_exchange_with_uploads_v1(
    uint64_t operation, uint64_t exchange, const QuillmereRuntimeUploadOptionsV1* upload_options,
    QuillmereRuntimeSyncOutcomeV1* outcome, uint32_t outcome_size,
    QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sync_operation_poll_v1(
    uint64_t operation, QuillmereRuntimeSyncOperationStatusV1* status, uint32_t status_size,
    QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sync_operation_complete_v1(
    uint64_t operation, QuillmereRuntimeSyncOutcomeV1* outcome, uint32_t outcome_size,
    QuillmereRuntimeErrorV1* error);
/* Refused while an exchange or completion runs; works after the session was closed. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sync_operation_release_v1(
    uint64_t operation, QuillmereRuntimeErrorV1* error);

/* ---- Sessions and connections ----
 * Every call returns 0 or the status of its failure, with the error record (may be null) filled.
 * A handle output holds 0 after any failure. End everything in this order: close each connection
 * (or the session first), close the session, release each connection, release the session.
 * Neither a close nor a release may be called from inside a host storage callback. */

/* Opens the database under options->root in the directory local storage. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_v1(
    const QuillmereRuntimeOpenOptionsV1* options, uint64_t* session,
    QuillmereRuntimeErrorV1* error);
/* As above; the attachment options configure the session's default connection. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_configured_v1(
    const QuillmereRuntimeOpenOptionsV1* options,
    const QuillmereRuntimeAttachmentOptionsV1* attachment, uint64_t* session,
    QuillmereRuntimeErrorV1* error);
/* Keeps the local branch in the host's storage. Once the adapter is valid the library owns it
 * (its close and destroy run once each, also after a failed open) and resets the host's record
 * to an empty one. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_with_local_v1(
    const QuillmereRuntimeOpenOptionsV1* options, QuillmereRuntimeLocalAdapterV1* adapter,
    uint64_t* session, QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_with_local_configured_v1(
    const QuillmereRuntimeOpenOptionsV1* options,
    const QuillmereRuntimeAttachmentOptionsV1* attachment,
    QuillmereRuntimeLocalAdapterV1* adapter, uint64_t* session, QuillmereRuntimeErrorV1* error);
/* A sparse session: pages the local branch lacks are read from the bucket of the open exchange
 * `exchange`, which cannot be closed while the session holds it (until the session is closed).
 * Following the head, a pristine branch takes the bucket's head as its base; with an exact
 * revision the session is read-only at that retained revision. The prefetch forms keep the
 * prefetch record for the session's default connection. Not callable from a host storage
 * callback. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_sparse_v1(
    const QuillmereRuntimeOpenOptionsV1* options,
    const QuillmereRuntimeAttachmentOptionsV1* attachment,
    const QuillmereRuntimeSparseOptionsV1* sparse, uint64_t exchange, uint64_t* session,
    QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_sparse_prefetch_v1(
    const QuillmereRuntimeOpenOptionsV1* options,
    const QuillmereRuntimeAttachmentOptionsV1* attachment,
    const QuillmereRuntimeSparseOptionsV1* sparse,
    const QuillmereRuntimePrefetchOptionsV1* prefetch, uint64_t exchange, uint64_t* session,
    QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_with_local_sparse_v1(
    const QuillmereRuntimeOpenOptionsV1* options,
    const QuillmereRuntimeAttachmentOptionsV1* attachment,
    const QuillmereRuntimeSparseOptionsV1* sparse, QuillmereRuntimeLocalAdapterV1* adapter,
    uint64_t exchange, uint64_t* session, QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_with_local_sparse_prefetch_v1(
    const QuillmereRuntimeOpenOptionsV1* options,
    const QuillmereRuntimeAttachmentOptionsV1* attachment,
    const QuillmereRuntimeSparseOptionsV1* sparse,
    const QuillmereRuntimePrefetchOptionsV1* prefetch, QuillmereRuntimeLocalAdapterV1* adapter,
    uint64_t exchange, uint64_t* session, QuillmereRuntimeErrorV1* error);

/* A new connection of the session; prefetch may be null (no prefetch). */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_connect_v1(
    uint64_t session, const QuillmereRuntimeAttachmentOptionsV1* attachment,
    const QuillmereRuntimePrefetchOptionsV1* prefetch, uint64_t* connection,
    QuillmereRuntimeErrorV1* error);
/* The session's live connections. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_connection_count_v1(
    uint64_t session, uint64_t* count, QuillmereRuntimeErrorV1* error);
/* Answers at once, also during a local operation and after close; size must be 24. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_status_v1(
    uint64_t session, QuillmereRuntimeSessionStatusV1* status, uint32_t size,
    QuillmereRuntimeErrorV1* error);
/* Closes the session and every connection of it; a second close succeeds without effect. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_close_v1(uint64_t session,
                                                                  QuillmereRuntimeErrorV1* error);
/* Only once the session is closed and each of its connection handles released. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_release_v1(
    uint64_t session, QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_close_v1(
    uint64_t connection, QuillmereRuntimeErrorV1* error);
/* Only once the connection is closed. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_release_v1(
    uint64_t connection, QuillmereRuntimeErrorV1* error);

/* ---- SQL on connections and on a session's default connection ----
 * Each call exists twice: quillmere_runtime_connection_..._v1 runs on a connection handle from
 * quillmere_runtime_session_connect_v1; quillmere_runtime_session_..._v1 runs on the session's
 * default connection, which the first such session call opens. Session calls of one session run
 * one at a time; calls through one connection handle run one at a time.
 *
 * sql is UTF-8 of sql_len bytes (no NUL needed) holding exactly one statement. bindings is a
 * "BRB1" buffer of bindings_len bytes; length 0 means no bindings and the pointer is not read.
 * rows receives a "BRR2" buffer; release it with quillmere_runtime_buffer_release_v1.
 *
 * The two formats; every integer is unsigned big-endian:
 *   value:  a tag byte and its payload: 'N' null (nothing), 'O' boolean (1 byte, 0 or 1),
 *           'I' integer (8 bytes, two's complement), 'F' real (8 bytes, IEEE 754 binary64),
 *           'T' text (u64 length, UTF-8), 'B' blob (u64 length, bytes)
 *   "BRB1": "BRB1", kind 'S' (positional) or 'M' (named), u32 count, then count items: a value
 *           each ('S'), or a u32 name length, the UTF-8 name with or without its prefix (":a"
 *           or "a") and a value ('M')
 *   "BRR2": "BRR2", u32 column count, each column's u32 name length and UTF-8 name, u32 row
 *           count, each row's u32 value count and values
 *
 * Every output given is zeroed first (a failed call leaves a rows token of 0) and is written
 * only when the call succeeds; a null output is refused with status 18. Arguments are checked
 * before the handle is looked up. A call made from inside a host storage callback is refused with
 * status 18 ("recursive Runtime Interface entry is refused"). A call on a session leased by a
 * sync or rebase is refused at once with status 20 (SQLite busy, 5/5; 18 on the thread holding
 * the lease); only the connection-level busy-timeout call waits for the lease to end instead. When a statement committed, the call
 * reports success: its commit stands and is never worth running again.
 *
 * If the default connection cannot be opened, the call fails with the reason; a transient reason
 * (status 4, 7, 13 or 15) lets the next session call try again, any other leaves every later
 * session call failing with "database could not open its connection; open it again" until the
 * session is closed and opened again (connections from quillmere_runtime_session_connect_v1 are
 * unaffected). */

/* Runs one statement. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_execute_v1(
    uint64_t connection, const uint8_t* sql, uint64_t sql_len, const uint8_t* bindings,
    uint64_t bindings_len, QuillmereRuntimeBufferV1* rows, QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_execute_v1(
    uint64_t session, const uint8_t* sql, uint64_t sql_len, const uint8_t* bindings,
    uint64_t bindings_len, QuillmereRuntimeBufferV1* rows, QuillmereRuntimeErrorV1* error);

/* Runs one statement and reports the rows it changed (0 when it changed none) and, when it
 * changed rows and the connection has one, the last inserted row ID with last_insert_present 1. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_execute_mutation_v1(
    uint64_t connection, const uint8_t* sql, uint64_t sql_len, const uint8_t* bindings,
    uint64_t bindings_len, QuillmereRuntimeBufferV1* rows, uint64_t* changes,
    uint32_t* last_insert_present, int64_t* last_insert_rowid, QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_execute_mutation_v1(
    uint64_t session, const uint8_t* sql, uint64_t sql_len, const uint8_t* bindings,
    uint64_t bindings_len, QuillmereRuntimeBufferV1* rows, uint64_t* changes,
    uint32_t* last_insert_present, int64_t* last_insert_rowid, QuillmereRuntimeErrorV1* error);

/* Runs the statements in one transaction; mode 1 deferred, 2 immediate, 3 exclusive. The rows are
 * those the statements returned, in order.
 *
 * Begin a transaction that reads before it writes immediate (mode 2 here, "BEGIN IMMEDIATE"
 * through the execute calls), or run it again from its begin when it fails with status 20 (a
 * failed transact has rolled back; after the execute calls, run "ROLLBACK" first): the library's
 * own background checkpoint, run by another connection of the database, can make a deferred one
 * fail at its first write (SQLite busy, 5/517) though no row changed. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_transact_v1(
    uint64_t connection, const QuillmereRuntimeStatementCallV1* calls, uint64_t call_count,
    uint32_t mode, QuillmereRuntimeBufferV1* rows, QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_transact_v1(
    uint64_t session, const QuillmereRuntimeStatementCallV1* calls, uint64_t call_count,
    uint32_t mode, QuillmereRuntimeBufferV1* rows, QuillmereRuntimeErrorV1* error);

/* Sets the connection's SQLite busy timeout, 0 to 86400000 ms, once: the same value again
 * succeeds, another fails. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_initialize_busy_timeout_v1(
    uint64_t connection, uint64_t milliseconds, QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_initialize_busy_timeout_v1(
    uint64_t session, uint64_t milliseconds, QuillmereRuntimeErrorV1* error);

/* The row ID the connection's latest insert produced; present 0 when it keeps none. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_last_insert_v1(
    uint64_t connection, uint32_t* present, int64_t* rowid, QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_last_insert_v1(
    uint64_t session, uint32_t* present, int64_t* rowid, QuillmereRuntimeErrorV1* error);

/* 1 while the connection is inside a transaction, else 0. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_transaction_state_v1(
    uint64_t connection, uint32_t* state, QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_transaction_state_v1(
    uint64_t session, uint32_t* state, QuillmereRuntimeErrorV1* error);

/* ---- Statement inspection, checkpoints and status ----
 * Each call exists on a connection handle and on a session's default connection, with the
 * conventions of the SQL calls above (outputs zeroed first, arguments checked before the handle,
 * no call from inside a host storage callback, a lease refused at once).
 *
 * Inspection prepares the statement and never runs it. sql must hold exactly one statement and
 * follows the rules of execution (VACUUM and the library's own PRAGMAs, ATTACH and DETACH are
 * refused), except that the PRAGMA call only names the first statement's PRAGMA: there a
 * library-owned PRAGMA given a value is reported, not refused. */

/* Whether the statement only reads (1) and how many parameters it takes. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_statement_info_v1(
    uint64_t connection, const uint8_t* sql, uint64_t sql_len, uint32_t* readonly,
    uint32_t* parameter_count, QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_statement_info_v1(
    uint64_t session, const uint8_t* sql, uint64_t sql_len, uint32_t* readonly,
    uint32_t* parameter_count, QuillmereRuntimeErrorV1* error);

/* As statement_info; columns receives a "BRR2" buffer with the result columns' names and no
 * rows (no columns for a statement that returns none). */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_statement_metadata_v1(
    uint64_t connection, const uint8_t* sql, uint64_t sql_len, uint32_t* readonly,
    uint32_t* parameter_count, QuillmereRuntimeBufferV1* columns, QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_statement_metadata_v1(
    uint64_t session, const uint8_t* sql, uint64_t sql_len, uint32_t* readonly,
    uint32_t* parameter_count, QuillmereRuntimeBufferV1* columns, QuillmereRuntimeErrorV1* error);

/* For a PRAGMA: is_pragma 1, name a buffer with its lower-case name, has_value 1 when it is given
 * an argument or a value. For any other statement all three stay 0. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_statement_pragma_v1(
    uint64_t connection, const uint8_t* sql, uint64_t sql_len, uint32_t* is_pragma,
    QuillmereRuntimeBufferV1* name, uint32_t* has_value, QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_statement_pragma_v1(
    uint64_t session, const uint8_t* sql, uint64_t sql_len, uint32_t* is_pragma,
    QuillmereRuntimeBufferV1* name, uint32_t* has_value, QuillmereRuntimeErrorV1* error);

/* Whether the statement only reads (1). */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_statement_readonly_v1(
    uint64_t connection, const uint8_t* sql, uint64_t sql_len, uint32_t* readonly,
    QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_statement_readonly_v1(
    uint64_t session, const uint8_t* sql, uint64_t sql_len, uint32_t* readonly,
    QuillmereRuntimeErrorV1* error);

/* The record calls take the record and its declared size (16, 112 and 192); a null record or a
 * wrong size is refused and the record left as it was, otherwise it is reset to its header and
 * zeros at once and filled only on success. */

/* Checkpoints the write-ahead log now, truncating it; refused inside a transaction and outside
 * the write-ahead-log profile. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_checkpoint_v1(
    uint64_t connection, QuillmereRuntimeCheckpointResultV1* result, uint32_t size,
    QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_checkpoint_v1(
    uint64_t session, QuillmereRuntimeCheckpointResultV1* result, uint32_t size,
    QuillmereRuntimeErrorV1* error);

/* The checkpoint bookkeeping; available 0 on a connection without checkpoint limits. Reads only:
 * a connection that has not attached yet is not attached for it. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_checkpoint_status_v1(
    uint64_t connection, QuillmereRuntimeCheckpointStatusV1* status, uint32_t size,
    QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_checkpoint_status_v1(
    uint64_t session, QuillmereRuntimeCheckpointStatusV1* status, uint32_t size,
    QuillmereRuntimeErrorV1* error);

/* The prefetch bookkeeping; enabled 0 on a connection that does not prefetch. Reads only. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_prefetch_status_v1(
    uint64_t connection, QuillmereRuntimePrefetchStatusV1* status, uint32_t size,
    QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_prefetch_status_v1(
    uint64_t session, QuillmereRuntimePrefetchStatusV1* status, uint32_t size,
    QuillmereRuntimeErrorV1* error);

/* ---- Sizes and defaults ---- */

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_open_options_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_open_options_init_v1(
    QuillmereRuntimeOpenOptionsV1* options);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_attachment_options_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_attachment_options_init_v1(
    QuillmereRuntimeAttachmentOptionsV1* options);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sparse_options_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_sparse_options_init_v1(
    QuillmereRuntimeSparseOptionsV1* options);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_prefetch_options_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_prefetch_options_init_v1(
    QuillmereRuntimePrefetchOptionsV1* options);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_status_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_session_status_init_v1(
    QuillmereRuntimeSessionStatusV1* status);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_statement_call_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_statement_call_init_v1(
    QuillmereRuntimeStatementCallV1* call);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_checkpoint_result_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_checkpoint_result_init_v1(
    QuillmereRuntimeCheckpointResultV1* result);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_checkpoint_status_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_checkpoint_status_init_v1(
    QuillmereRuntimeCheckpointStatusV1* status);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_prefetch_status_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_prefetch_status_init_v1(
    QuillmereRuntimePrefetchStatusV1* status);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_host_error_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_host_error_init_v1(
    QuillmereRuntimeHostErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_bucket_adapter_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_bucket_adapter_init_v1(
    QuillmereRuntimeBucketAdapterV1* adapter);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_bucket_counter_snapshot_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_bucket_counter_snapshot_init_v1(
    QuillmereRuntimeBucketCounterSnapshotV1* snapshot);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_local_adapter_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_local_adapter_init_v1(
    QuillmereRuntimeLocalAdapterV1* adapter);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_local_operation_size_v1(void);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_local_counter_snapshot_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_local_counter_snapshot_init_v1(
    QuillmereRuntimeLocalCounterSnapshotV1* snapshot);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_concurrency_policy_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_concurrency_policy_init_v1(
    QuillmereRuntimeConcurrencyPolicyV1* policy);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_transfer_observation_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_transfer_observation_init_v1(
    QuillmereRuntimeTransferObservationV1* observation);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_options_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_exchange_options_init_v1(
    QuillmereRuntimeExchangeOptionsV1* options);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_upload_options_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_upload_options_init_v1(
    QuillmereRuntimeUploadOptionsV1* options);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sync_policy_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_sync_policy_init_v1(
    QuillmereRuntimeSyncPolicyV1* policy);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sync_operation_status_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_sync_operation_status_init_v1(
    QuillmereRuntimeSyncOperationStatusV1* status);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sync_outcome_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_sync_outcome_init_v1(
    QuillmereRuntimeSyncOutcomeV1* outcome);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_auto_sync_status_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_auto_sync_status_init_v1(
    QuillmereRuntimeAutoSyncStatusV1* status);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_branch_status_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_branch_status_init_v1(
    QuillmereRuntimeBranchStatusV1* status);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_rebase_result_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_rebase_result_init_v1(
    QuillmereRuntimeRebaseResultV1* result);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_collection_report_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_collection_report_init_v1(
    QuillmereRuntimeCollectionReportV1* report);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_status_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_exchange_status_init_v1(
    QuillmereRuntimeExchangeStatusV1* status);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_key_rotation_options_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_key_rotation_options_init_v1(
    QuillmereRuntimeKeyRotationOptionsV1* options);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_key_rotation_report_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_key_rotation_report_init_v1(
    QuillmereRuntimeKeyRotationReportV1* report);

/* =============================================================================================
 * Automatic sync
 *
 * A session opened sparse over an exchange, following its head, syncs by itself once driven:
 * each drive call charges the milliseconds since the caller's previous call against the
 * session's scheduler and, when a cycle is due, runs one cycle on the calling thread (record a
 * held publication, or publish the local commits, or pull a moved remote head when the branch has
 * no local changes). A remote that moved against local changes is never rebased here: automatic
 * sync then waits, state 7, until a rebase is applied or the policy set again. Failures of a cycle
 * are reported in the status record, not by the drive call's status.
 *
 * Status records name library-owned buffers (last error, conflict message, "BRA1" pull details);
 * release each with quillmere_runtime_buffer_release_v1. A closed, unreleased session reports
 * state 9 and never starts a cycle. Set policy and drive are refused (status 18) from inside a
 * host storage callback; status is not.
 *
 * "BRA1", big-endian: "BRA1" | u64 count N | N times (u64 length, UTF-8 text) | u64 count M |
 * M times (u64 length, text). The first list holds the transactions the pull replayed, the second
 * those it quarantined.
 * ===========================================================================================*/

/* Installs a policy (size 56); clears the last error and conflict; due at once when automatic. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_set_sync_policy_v1(
    uint64_t session, const QuillmereRuntimeSyncPolicyV1* policy, QuillmereRuntimeErrorV1* error);
/* out_size must be 304. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_auto_sync_status_v1(
    uint64_t session, QuillmereRuntimeAutoSyncStatusV1* out, uint32_t out_size,
    QuillmereRuntimeErrorV1* error);
/* Runs at most one cycle and fills out (size 304) as the status call does; 0 also when the cycle
 * failed. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_drive_auto_sync_v1(
    uint64_t session, uint64_t elapsed_ms, QuillmereRuntimeAutoSyncStatusV1* out,
    uint32_t out_size, QuillmereRuntimeErrorV1* error);

/* =============================================================================================
 * Automatic-sync drivers
 *
 * A driver is a thread that keeps one session's automatic sync going, so that the host need not
 * call quillmere_runtime_session_drive_auto_sync_v1 itself. It is a host of this interface like
 * any other: it sleeps for the delay that the session's last status record names, or until woken,
 * resumed or stopped, then makes one drive call with the milliseconds elapsed since its previous
 * one. When a cycle started in that call and did not end deferred (last_outcome_kind 6), the
 * observer, when one was given, receives the record on the driver's thread; the three buffers it
 * names are then the observer's to release. A status naming no delay (paused, disabled,
 * conflicted, stopped) leaves the driver asleep until it is woken or resumed.
 *
 * Driver handles are nonzero and numbered apart from every other handle of this interface; a
 * session has at most one driver. A failing drive call (for example once the session has been
 * released) ends the driver's thread: driver_state becomes 4 and the failure is kept for the
 * status call. A session that was closed ends it with driver_state 3. Closing or releasing a
 * session does not stop its driver: stop and release the driver first.
 *
 * Order: start -> pause / resume / wake / status, any number of times -> stop (again if wished)
 * -> release. Refusals are status 18 unless noted. The observer may call status, wake and resume
 * of its own driver and the other calls of this interface; pause and stop of its own driver are
 * refused there ("recursive Runtime Interface entry is refused"), as they are inside a host
 * storage callback, and release of its own driver is refused because the driver is not stopped.
 * A release that meets a stop of the same driver still in progress is refused too; release
 * again once the stop has returned.
 * ===========================================================================================*/

/* Called on the driver's thread with a read-only status record valid during the call only. */
typedef void (*QuillmereAutoSyncObserverV1)(void* user_data,
                                            const QuillmereRuntimeAutoSyncStatusV1* status);

/* The driver's status, 64 bytes. */
typedef struct QuillmereAutoSyncDriverStatusV1 {
  uint32_t size;                            /*  0: 64 */
  uint32_t version;                         /*  4: 1 */
  uint32_t driver_state;                    /*  8: 1 running, 2 paused, 3 stopped, 4 failed */
  uint32_t failure_status;                  /* 12: status of the failure that ended it, or 0 */
  uint64_t session;                         /* 16: the session it drives */
  uint64_t wake_requests;                   /* 24: wake calls accepted; saturates */
  uint64_t drive_calls;                     /* 32: drive calls made, a failed last one included */
  QuillmereRuntimeBufferV1 failure_message; /* 40: the failure's message, a new buffer each call */
} QuillmereAutoSyncDriverStatusV1;

/* Starts a driver on a session in automatic mode that is bound to an exchange and open; out
 * receives its handle, 0 on failure. The first drive call is made at once when the session's
 * status says a cycle is due. */
QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_start_v1(uint64_t session,
                                                                   uint64_t* out,
                                                                   QuillmereRuntimeErrorV1* error);
/* As start, with an observer (null for none) and the user data passed to it unchanged. */
QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_start_observed_v1(
    uint64_t session, QuillmereAutoSyncObserverV1 observer, void* user_data, uint64_t* out,
    QuillmereRuntimeErrorV1* error);
/* Returns once no drive call or observer call is running; none starts until resume. */
QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_pause_v1(uint64_t driver,
                                                                   QuillmereRuntimeErrorV1* error);
/* Ends a pause; the driver makes a drive call at once. */
QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_resume_v1(uint64_t driver,
                                                                    QuillmereRuntimeErrorV1* error);
/* Asks for a drive call at once (after resume when paused). */
QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_wake_v1(uint64_t driver,
                                                                  QuillmereRuntimeErrorV1* error);
/* Stops the thread and waits for it, after the drive call it may be making; repeatable. */
QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_stop_v1(uint64_t driver,
                                                                  QuillmereRuntimeErrorV1* error);
/* Removes a stopped driver; the handle is invalid afterwards. */
QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_release_v1(
    uint64_t driver, QuillmereRuntimeErrorV1* error);
/* out_size must be 64. */
QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_status_v1(
    uint64_t driver, QuillmereAutoSyncDriverStatusV1* out, uint32_t out_size,
    QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_status_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_auto_sync_driver_status_init_v1(
    QuillmereAutoSyncDriverStatusV1* status);

/* =============================================================================================
 * Analytical queries in DuckDB
 *
 * An analytical handle, opened on a session, runs read-only SQL in an in-memory DuckDB database
 * whose tables are the session's own, read from one committed state per query by parallel reader
 * connections. DuckDB itself is a shared library the host names; it is loaded at the open and
 * stays loaded while any handle holds it. Only one DuckDB library is live in a process at a time.
 *
 * Every call but the _size_v1 and _init_v1 ones is refused (status 18) from inside a host storage
 * callback. Calls on one handle run one at a time (a close waits for a running query); different
 * handles run in parallel. Closing the session closes its analytical handles first; a closed
 * handle answers only close (again) and release. End each handle with close, then release.
 * ===========================================================================================*/

/* Taken by the open call, 32 bytes. Default: no library, 4 readers, flags 0. */
typedef struct QuillmereRuntimeDuckDbOptionsV1 {
  uint32_t size;                 /*  0: 32 */
  uint32_t version;              /*  4: 1 */
  const uint8_t* library_source; /*  8: path of the DuckDB shared library, UTF-8 */
  uint64_t library_source_len;   /* 16: must not be 0 */
  uint32_t reader_count;         /* 24: readers and DuckDB worker threads, 1 to 64 */
  uint32_t flags;                /* 28: bit 0 read-only (only SELECT and EXPLAIN run) */
} QuillmereRuntimeDuckDbOptionsV1;

/* The counters of one query, 64 bytes, filled by the query calls. */
typedef struct QuillmereRuntimeDuckDbQueryMetricsV1 {
  uint32_t size;              /*  0: 64 */
  uint32_t version;           /*  4: 1 */
  uint64_t reserved;          /*  8: 0 */
  uint64_t scan_inits;        /* 16: scans of the session's tables started */
  uint64_t partitions;        /* 24: rowid ranges those scans planned */
  uint64_t readers_used;      /* 32: distinct readers that opened a scan cursor */
  uint64_t batches;           /* 40: batches read from the readers */
  uint64_t rows;              /* 48: rows read from the session's tables */
  uint64_t peak_active_scans; /* 56: most scan calls that ran at the same time */
} QuillmereRuntimeDuckDbQueryMetricsV1;

/*
 * The result of a query, "DQR1". Big-endian; nothing follows the last value:
 *   "DQR1" | column count (u32) | per column: kind (u8), name length (u32), name (UTF-8)
 *   | row count (u64) | row by row, per value: presence (u8: 0 NULL, 1 value), then the payload
 * Kinds and their payloads: 1 boolean, 1 byte (0/1); 2 signed and 3 unsigned, 16 bytes, the
 * 128-bit integer (two's complement for signed); 4 double, 8 bytes, the IEEE 754 bits; 5 text and
 * 6 blob, a u64 length then the bytes. DATE and TIMESTAMP come as text, as DuckDB renders them.
 */

/* Loads the library and opens a handle on the session; the handle output holds 0 on failure. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_duckdb_v1(
    uint64_t session, const QuillmereRuntimeDuckDbOptionsV1* options, uint64_t* handle,
    QuillmereRuntimeErrorV1* error);
/* Runs one statement on a new committed state of the session; result receives "DQR1" bytes.
 * metrics_size must be 64. A statement DuckDB fails is status 21; one the read-only mode
 * refuses, 18. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_duckdb_query_v1(
    uint64_t handle, const uint8_t* sql, uint64_t sql_len, QuillmereRuntimeBufferV1* result,
    QuillmereRuntimeDuckDbQueryMetricsV1* metrics, uint32_t metrics_size,
    QuillmereRuntimeErrorV1* error);
/* As above, with "BRB1" bindings; a length of 0 binds nothing. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_duckdb_query_bound_v1(
    uint64_t handle, const uint8_t* sql, uint64_t sql_len, const uint8_t* bindings,
    uint64_t bindings_len, QuillmereRuntimeBufferV1* result,
    QuillmereRuntimeDuckDbQueryMetricsV1* metrics, uint32_t metrics_size,
    QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_duckdb_reader_count_v1(
    uint64_t handle, uint32_t* count, QuillmereRuntimeErrorV1* error);
/* The loaded library's version text ("v1.4.4"), without terminator. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_duckdb_library_version_v1(
    uint64_t handle, QuillmereRuntimeBufferV1* version, QuillmereRuntimeErrorV1* error);
/* Closes the DuckDB database; a second close succeeds without effect. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_duckdb_close_v1(uint64_t handle,
                                                                 QuillmereRuntimeErrorV1* error);
/* Only once the handle is closed. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_duckdb_release_v1(uint64_t handle,
                                                                   QuillmereRuntimeErrorV1* error);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_duckdb_options_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_duckdb_options_init_v1(
    QuillmereRuntimeDuckDbOptionsV1* options);
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_duckdb_query_metrics_size_v1(void);
QUILLMERE_RUNTIME_API void quillmere_runtime_duckdb_query_metrics_init_v1(
    QuillmereRuntimeDuckDbQueryMetricsV1* metrics);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMERE_RUNTIME_H */
