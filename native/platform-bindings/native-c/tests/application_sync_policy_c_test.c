/* The sync policy modes as a C99 host names them. The policy's mode and the status's sync state
 * are different numberings (mode 1 is automatic, state 1 is manual), so each mode is opened on a
 * directory remote, and changed to with set_sync_policy, under its own constant and the state the
 * database then reports is checked. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillmere_quillmere.h"

/* Checks policy modes by what a database reports: for each entry in a table it opens a database on
   one shared directory remote, reads the sync state, switches to the opposite mode and reads the
   state again. Calls that fill an error record go through succeeded, which prints, counts and
   releases, while plain mismatches go through fail. Both add to this counter, so a failed check
   does not stop the run and main turns the total into the exit code. The databases are closed and
   released before the remote, and the temporary tree is deleted last. */
static int failures = 0;

static void fail(const char* what) {
  fprintf(stderr, "failed: %s\n", what);
  ++failures;
}

/* Returns nonzero on success. The record is released after both outcomes, once its message has
   been printed, so callers can pass the same record to their next call. A failing release is
   counted but does not change the answer. */
static int succeeded(uint32_t result, QuillmereErrorV1* error, const char* what) {
  if (result != 0) {
    /* The precision comes from the record's length, so the text needs no terminator; a null data
       pointer becomes an empty string because %s needs a valid pointer. */
    fprintf(stderr, "failed: %s: %.*s\n", what, (int)error->message.len,
            error->message.data ? (const char*)error->message.data : "");
    ++failures;
  }
  if (quillmere_error_release_v1(error) != 0) fail("error release");
  return result == 0;
}

static const uint8_t* text(const char* value) { return (const uint8_t*)value; }

static int remove_entry(const char* path, const struct stat* info, int flag, struct FTW* ftw) {
  (void)info;
  (void)flag;
  (void)ftw;
  /* A nonzero result stops the nftw walk, so the first entry that cannot be deleted leaves the
     rest in place. */
  return remove(path);
}

/* Whether a sync state is one of the automatic driver's (the policy is automatic and bound). */
static int automatic_state(uint32_t state) {
  return state == QUILLMERE_SYNC_SCHEDULED_V1 || state == QUILLMERE_SYNC_SYNCHRONIZING_V1 ||
         state == QUILLMERE_SYNC_IDLE_V1 || state == QUILLMERE_SYNC_BACKOFF_V1;
}

struct ModeCase {
  const char* name;
  uint32_t mode;
  uint32_t other_mode;     /* set afterwards with quillmere_database_set_sync_policy_v1 */
  int opens_automatic;     /* the state after the open is automatic, else manual */
};

static void run_case(const struct ModeCase* mode_case, const char* root, uint64_t remote) {
  char path[96];
  QuillmereErrorV1 error;
  QuillmereOpenOptionsV1 options;
  QuillmereSyncPolicyV1 policy;
  QuillmereDatabaseStatusV1 status;
  uint64_t database = 0;
  int opened_automatic, changed_automatic;

  snprintf(path, sizeof(path), "%s/%s", root, mode_case->name);
  quillmere_error_init_v1(&error);
  quillmere_open_options_init_v1(&options);
  options.sync_policy.mode = mode_case->mode;
  if (!succeeded(quillmere_open_v1(text(path), strlen(path), remote, &options, &database, &error),
                 &error, mode_case->name)) {
    return;
  }
  if (succeeded(quillmere_database_status_v1(database, &status, sizeof(status), &error), &error,
                "status")) {
    opened_automatic = automatic_state(status.sync_state);
    /* Both sides are compared as numbers, so opens_automatic has to be exactly 0 or 1, as the
       comparison chain in automatic_state gives. */
    if (opened_automatic != mode_case->opens_automatic) fail(mode_case->name);
    if (!opened_automatic && status.sync_state != QUILLMERE_SYNC_MANUAL_V1) {
      fail("a manual database reports the state QUILLMERE_SYNC_MANUAL_V1");
    }
  }

  quillmere_sync_policy_init_v1(&policy);
  policy.mode = mode_case->other_mode;
  if (succeeded(quillmere_database_set_sync_policy_v1(database, &policy, &status, sizeof(status),
                                                      &error),
                &error, "set the other policy")) {
    changed_automatic = automatic_state(status.sync_state);
    /* The two modes of a case are opposites, so an unchanged answer is the failure: the manual
       case opens with 0 and must give 1 here. */
    if (changed_automatic == mode_case->opens_automatic) fail("the other mode changes the state");
  }
  succeeded(quillmere_database_close_v1(database, &error), &error, "close");
  succeeded(quillmere_database_release_v1(database, &error), &error, "release");
}

int main(void) {
  static const struct ModeCase cases[] = {
      {"manual", QUILLMERE_SYNC_POLICY_MANUAL_V1, QUILLMERE_SYNC_POLICY_AUTOMATIC_V1, 0},
      {"automatic", QUILLMERE_SYNC_POLICY_AUTOMATIC_V1, QUILLMERE_SYNC_POLICY_MANUAL_V1, 1},
  };
  /* mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
     a pointer to a literal. */
  char root[] = "/tmp/quillmere-c-sync-policy-XXXXXX";
  char bucket[64];
  QuillmereErrorV1 error;
  QuillmereSyncPolicyV1 defaults;
  uint64_t remote = 0;
  size_t i;

  quillmere_sync_policy_init_v1(&defaults);
  if (defaults.mode != QUILLMERE_SYNC_POLICY_AUTOMATIC_V1) fail("the default mode is automatic");

  if (mkdtemp(root) == NULL) return 1;
  snprintf(bucket, sizeof(bucket), "%s/bucket", root);
  quillmere_error_init_v1(&error);
  if (succeeded(quillmere_remote_from_directory_v1(text(bucket), strlen(bucket), NULL, &remote,
                                                   &error),
                &error, "open the remote")) {
    for (i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) run_case(&cases[i], root, remote);
    succeeded(quillmere_remote_close_v1(remote, &error), &error, "close the remote");
    succeeded(quillmere_remote_release_v1(remote, &error), &error, "release the remote");
  }

  /* FTW_DEPTH visits a directory after its contents, so remove finds it empty; FTW_PHYS keeps the
     walk from following symbolic links out of the tree. */
  nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
