/*
 * Opens a database in a chain of steps that each return at the first failure, so a later step
 * never sees input that an earlier one refused. The exchange shared from the remote decides two
 * things together: whether the session is opened sparse or plain, and whether the runtime options
 * are built for a remote. Ownership is gathered last: the session, the exchange and the analytical
 * engine path move into the `Database` only once the session is open. A failed session open takes
 * a side path that translates the error and rewrites the remedy when the directory is held
 * elsewhere.
 */
#include "application_sdk/open.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <utility>

#include "application_sdk/client_identity.hpp"
#include "application_sdk/remote.hpp"
#include "utf8.hpp"

namespace quillmere::application_sdk {

namespace {

// Compared whole with the translated message, so one differing character makes `is_directory_held`
// answer false and leaves the translated remedy in place.
constexpr std::string_view kDirectoryHeld =
    "local directory is already open by another database or snapshot";
constexpr std::string_view kCloseOtherOpen =
    "Close the other database or snapshot open on this directory, or wait until it is closed, "
    "then retry.";
constexpr std::string_view kCloseOtherOpenOn =
    "Close the other database or snapshot open on {}, or wait until it is closed, then retry.";

}  // namespace

QuillmereError session_open_failure(integrator::Error error,
                                    const std::filesystem::path& directory) {
  QuillmereError failure = translate(std::move(error));
  // The test reads only code and message, and the branch changes only the two remedies, so a
  // caller testing the returned failure again gets the same answer.
  if (is_directory_held(failure)) {
    failure.remedy = kCloseOtherOpen;
    failure.remedy_naming_path = fmt::format(kCloseOtherOpenOn, utf8_lossy(directory.native()));
  }
  return failure;
}

bool is_directory_held(const QuillmereError& error) {
  return error.code == code::kTemporarilyUnavailable && error.message == kDirectoryHeld;
}

SdkResult<void> check_open_arguments(std::string_view path, const OpenOptions& options) {
  if (path.empty()) {
    return std::unexpected(sdk_error("database path is empty", code::kInvalidArgument,
                                     "Pass a nonempty local path and retry.",
                                     ErrorCategory::ChangeRequired));
  }
  return options.validate();
}

SdkResult<std::unique_ptr<Database>> open_with_options(std::string_view path,
                                                       std::shared_ptr<Remote> remote,
                                                       OpenOptions options) {
  if (auto checked = check_open_arguments(path, options); !checked) {
    return std::unexpected(std::move(checked).error());
  }

  std::shared_ptr<integrator::Exchange> exchange;
  // Without a remote `exchange` stays null, and that null stands for a local open in every later
  // step.
  if (remote) {
    auto shared = remote->share_exchange();
    if (!shared) return std::unexpected(std::move(shared).error());
    exchange = std::move(*shared);
  }

  // The view borrows the string inside `options`, so `options.client_id` must stay untouched until
  // `client_id` returns.
  const std::optional<std::string_view> given =
      options.client_id ? std::optional<std::string_view>(*options.client_id) : std::nullopt;
  auto identity = client_id(std::filesystem::path(path), given);
  if (!identity) return std::unexpected(std::move(identity).error());

  // Tests `exchange` here, while it is still held; the return statement moves it away.
  const integrator::SessionOptions session_options = runtime_options(options, exchange != nullptr);
  auto session = exchange ? integrator::Session::open_sparse_selected(path, *identity, std::nullopt,
                                                                      session_options, exchange)
                          : integrator::Session::open(path, *identity, session_options);
  if (!session) {
    return std::unexpected(
        session_open_failure(std::move(session).error(), std::filesystem::path(path)));
  }

  std::optional<AnalyticalEnginePath> analytical;
  // The path is resolved now, against the current directory of the open: with `/srv` current,
  // `lib/engine.so` becomes `/srv/lib/engine.so`, while a bare `engine.so` stays as written.
  if (options.analytical_engine) analytical.emplace(std::move(*options.analytical_engine));
  return std::make_unique<Database>(Database::Private{}, std::move(*session), std::move(exchange),
                                    options.connection_options, std::move(analytical));
}

}  // namespace quillmere::application_sdk
