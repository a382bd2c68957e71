/*
 * Turns the option records a host passes for opening, attaching and sparse reading into engine
 * values, or into the first refusal met. Each record parser takes the host's record through the
 * shared record helpers, then refuses unknown flags, and only then interprets the remaining
 * fields. The configured open runs two of these parsers in turn and lays the attachment result
 * over the open plan. The calls share no mutable state, and failures travel back as the error side
 * of a Result.
 */
#include "session_options.hpp"

#include <algorithm>
#include <utility>

#include "export_arguments.hpp"
#include "record_steps.hpp"

namespace quillmere {
namespace {

constexpr RecordSubject kOpenOptions{"open options"};
constexpr RecordSubject kAttachmentOptions{"attachment options"};
constexpr RecordSubject kSparseOptions{"sparse options"};

// Each constant serves twice: as the set of flags check_flags accepts and as the mask tested
// later. With only bit 0 known, a flags value of 2 or 3 is refused, so a new flag must also be
// added to the mask given to check_flags.
constexpr std::uint32_t kOpenEncryptionKey = 1;       // open flags bit 0
constexpr std::uint32_t kAttachmentCheckpoints = 1;   // attachment flags bit 0
constexpr std::uint32_t kSparseExactRevision = 1;     // sparse flags bit 0

Result<std::string> read_root(const OpenOptionsV1& options) {
  auto root = read_utf8(options.root, options.root_len, "root", kLongestPathBytes);
  if (!root) return root;
  // read_database_path relies on this refusal: it calls back() on the root, which is undefined for
  // an empty string.
  if (root->empty()) return fail(contract("root must not be empty"));
  // The directory store would open the path cut at the NUL: another directory.
  if (root->find('\0') != std::string::npos) {
    return fail(contract("root must not contain an embedded NUL byte"));
  }
  return root;
}

Result<ClientId> read_client_id(const OpenOptionsV1& options) {
  auto text = read_client_id_text(options.client_id, options.client_id_len, "client_id");
  if (!text) return std::unexpected(std::move(text.error()));
  auto client_id = ClientId::parse(std::move(*text));
  // The parse error has its own type, so its field and message are rebuilt as an interface error
  // here.
  if (!client_id) return fail(validation(client_id.error().field, client_id.error().message));
  return std::move(*client_id);
}

// Empty: the default file under the root, with exactly one separator between them.
Result<std::string> read_database_path(const OpenOptionsV1& options, const std::string& root) {
  auto path = read_utf8(options.database_path, options.database_path_len, "database_path",
                        kLongestPathBytes);
  // One return covers two outcomes, a failed read and a path the host named, which is passed on as
  // given. The failure test must come first, since path->empty() needs a value.
  if (!path || !path->empty()) return path;
  std::string joined = root;
  // Roots "/data" and "/data/" both give "/data/quillmere_runtime-engine".
  if (joined.back() != '/') joined.push_back('/');
  joined.append(kDefaultDatabaseFileName);
  return joined;
}

}  // namespace

Result<OpenPlan> parse_open_options(const OpenOptionsV1* host) {
  // The copy holds the key.
  OpenOptionsV1 options;
  // Set up before the copy fills the record, so every return below, early refusals included, runs
  // its destructor. Locals are destroyed in reverse order, so options is still alive at that
  // point.
  const WipeOnExit wipe_options(&options, sizeof(options));
  QM_TRY_STATUS(copy_option_record(host, kOpenOptions, options));
  if (auto flags = check_flags(options.flags, kOpenEncryptionKey, kOpenOptions); !flags) {
    return std::unexpected(std::move(flags.error()));
  }
  // Checked for every open form, also those that never compact a directory store.
  if (options.local_compaction_bytes == 0) {
    return fail(contract("local compaction threshold must be positive"));
  }
  auto root = read_root(options);
  if (!root) return std::unexpected(std::move(root.error()));
  auto client_id = read_client_id(options);
  if (!client_id) return std::unexpected(std::move(client_id.error()));
  const auto profile = engine_profile_from_code(options.engine_profile);
  if (!profile) return fail(contract("engine_profile is invalid"));
  // Must run before the plan is built, which moves the root's text away.
  auto database_path = read_database_path(options, *root);
  if (!database_path) return std::unexpected(std::move(database_path.error()));

  OpenPlan plan{
      .checkpoint = CheckpointOptions{},
      .root = std::move(*root),
      .client_id = std::move(*client_id),
      .local_budget_bytes = options.local_budget_bytes,
      .minimum_local_budget_bytes = options.minimum_local_budget_bytes,
      .quarantine_record_limit = options.quarantine_record_limit,
      .encryption_key = {},
      .engine_profile = *profile,
      .sqlite = SqliteConfig{std::move(*database_path), std::nullopt},
      .local_compaction_bytes = options.local_compaction_bytes,
      .wal_validation = true,
  };
  // Without the flag the key bytes are ignored here, not required to be zero as
  // parse_sparse_options requires of its revision.
  if ((options.flags & kOpenEncryptionKey) != 0)
    plan.encryption_key.emplace(options.encryption_key);
  return plan;
}

Result<AttachmentSettings> parse_attachment_options(const AttachmentOptionsV1* host) {
  auto options = read_option_record(host, kAttachmentOptions);
  if (!options) return std::unexpected(std::move(options.error()));
  if (auto flags = check_flags(options->flags, kAttachmentCheckpoints, kAttachmentOptions);
      !flags) {
    return std::unexpected(std::move(flags.error()));
  }
  AttachmentSettings settings;
  // Zero is no valid code, so a field left at zero is refused rather than taken for "off".
  switch (options->wal_validation) {
    case 1: settings.wal_validation = false; break;
    case 2: settings.wal_validation = true; break;
    default: return fail(contract("wal_validation is invalid"));
  }
  if ((options->flags & kAttachmentCheckpoints) != 0) {
    auto checkpoint = CheckpointOptions::create(options->checkpoint_soft_limit,
                                                options->checkpoint_forced_threshold);
    if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
    settings.checkpoint = *checkpoint;
  }
  return settings;
}

Result<OpenPlan> parse_configured_open_options(const OpenOptionsV1* options,
                                               const AttachmentOptionsV1* attachment) {
  auto plan = parse_open_options(options);
  if (!plan) return plan;
  auto settings = parse_attachment_options(attachment);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Assigned even when empty. Attachment flags 0 with wal_validation 1 yield a plan without
  // checkpoints or WAL validation, although parse_open_options had turned both on.
  plan->checkpoint = settings->checkpoint;
  plan->wal_validation = settings->wal_validation;
  return plan;
}

Result<std::optional<Digest>> parse_sparse_options(const SparseOptionsV1* host) {
  auto options = read_option_record(host, kSparseOptions);
  if (!options) return std::unexpected(std::move(options.error()));
  if (auto flags = check_flags(options->flags, kSparseExactRevision, kSparseOptions); !flags) {
    return std::unexpected(std::move(flags.error()));
  }
  if (auto reserved = check_reserved(options->reserved, kSparseOptions); !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }
  const Digest::Raw revision = record_bytes(options->revision);
  // Returns before the zero check, so with the flag set an all-zero revision is still passed on as
  // a digest and does not mean the head.
  if ((options->flags & kSparseExactRevision) != 0) return Digest::from_bytes(revision);
  // A single nonzero byte is enough to refuse: following the head would silently drop a revision
  // the host had filled in.
  if (std::any_of(revision.begin(), revision.end(), [](std::uint8_t b) { return b != 0; })) {
    return fail(contract("sparse revision must be zero when exact revision is disabled"));
  }
  // A success holding no digest, which callers must tell apart from the error side of the Result.
  return std::optional<Digest>();
}

}  // namespace quillmere
