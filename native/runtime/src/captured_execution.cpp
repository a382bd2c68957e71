/*
 * Builds the recipe entry of a statement and the texts that explain a failed one. The functions
 * keep no state; the capture templates call them before a statement runs and while its outcome is
 * settled.
 */
#include "captured_execution.hpp"

#include <fmt/format.h>

#include "utf8.hpp"

namespace quillmere::captured_execution {

Result<Statement> recipe_statement(std::string_view sql, const SqliteBindings& bindings,
                                   const SharedText* recent) {
  // A text equal to one recorded already was found UTF-8 then.
  const bool seen = recent != nullptr && recent->view() == sql;
  if (!seen && !is_valid_utf8(sql)) {
    return fail(ErrorKind::ContractViolation, "SQL text is not UTF-8");
  }
  // Encoded even when the text is shared, since equal SQL may carry other values.
  auto params = encode_shared_bindings(bindings);
  if (!params) return std::unexpected(std::move(params).error());
  return Statement{seen ? *recent : SharedText(sql), std::move(params).value()};
}

// `execute_captured` returns this ahead of any recorded VFS error.
QuillmereRuntimeError internal() {
  return QuillmereRuntimeError(ErrorKind::InternalFailure,
                               "rollback-only commit reached SQLite unexpectedly");
}

std::string quoted_sql(std::string_view sql) {
  std::string quoted;
  quoted.reserve(sql.size() + 2);
  quoted.push_back('"');
  for (const char c : sql) {
    switch (c) {
      case '"':
        quoted.append("\\\"");
        break;
      case '\\':
        quoted.append("\\\\");
        break;
      case '\n':
        quoted.append("\\n");
        break;
      case '\r':
        quoted.append("\\r");
        break;
      case '\t':
        quoted.append("\\t");
        break;
      case '\0':
        quoted.append("\\0");
        break;
      default: {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and wrongly pass the
        // test below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
          quoted.append(fmt::format("\\u{{{:x}}}", byte));
        } else {
          quoted.push_back(c);
        }
      }
    }
  }
  quoted.push_back('"');
  return quoted;
}

// As an outcome's reason, this note takes precedence over the connection's own uncertainty.
std::string capture_failure_note(const QuillmereRuntimeError& vfs_error) {
  return fmt::format("capture/storage failure: {}", vfs_error.display());
}

}  // namespace quillmere::captured_execution
