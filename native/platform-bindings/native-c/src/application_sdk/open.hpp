// Opening a database: `open_with_options` turns a local directory, an optional remote and the
// open options into an open `Database`. It checks the path and the options, takes a share of the
// remote's exchange, settles the directory's client identity, and opens a runtime session (sparse
// over the remote's bucket when a remote is given) that applies the sync policy, starting the
// automatic-sync driver for an automatic policy with a remote.
//
// Runs on the caller's thread and blocks until the session is open. A failure releases what the
// open took (the share of the exchange, the options); an identity file written before the failure
// stays, with its directory. No session exists after a failed open.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "application_sdk/database.hpp"
#include "application_sdk/options.hpp"
#include "application_sdk/quillmere_error.hpp"

namespace quillmere::application_sdk {

class Remote;

// Checks in this order: an empty path ("database path is empty"), the options, a closed remote
// (`remote_closed`, before anything is created), the client identity, the session open. The busy
// timeout of the options stays pending until the first SQL operation.
SdkResult<std::unique_ptr<Database>> open_with_options(std::string_view path,
                                                       std::shared_ptr<Remote> remote,
                                                       OpenOptions options);

// The first two checks of every open (a database or a revision): an empty path, then the options.
SdkResult<void> check_open_arguments(std::string_view path, const OpenOptions& options);

// A failed runtime session open of `directory`, translated. When another open database or
// snapshot, in this process or another, holds the directory ("local directory is already open by
// another database or snapshot", `temporarily_unavailable`), the remedy says to close that one or
// wait for it, and the remedy the application reads names the directory: the message stays that
// exact text, by which the snapshot open recognises the refusal.
QuillmereError session_open_failure(integrator::Error error,
                                    const std::filesystem::path& directory);

// Whether `error` is that refusal of a directory another open holds.
bool is_directory_held(const QuillmereError& error);

}  // namespace quillmere::application_sdk
