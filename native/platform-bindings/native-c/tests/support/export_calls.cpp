/*
 * Drives the runtime's exports for tests, turning each call's status and error record into a
 * report through `call`. The `must_` helpers and the `end_` helpers expect success themselves,
 * while `execute` and `execute_mutation` hand the report back for the test to judge. Both of those
 * encode the bindings, make the call on a connection or a session, and pass the buffer it left to
 * `take_rows`, which decodes and releases it. Handles stay open until the caller ends them.
 */
#include "export_calls.hpp"

#include <span>
#include <stdexcept>

namespace quillmere::testing {

HostOpenOptions::HostOpenOptions(std::uint32_t profile) {
  quillmere_runtime_open_options_init_v1(&record);
  root = directory.path().string();
  // The record only points into `root` and `client`, so both strings must stay unchanged, and this
  // object alive, while the record is in use.
  record.root = reinterpret_cast<const std::uint8_t*>(root.data());
  record.root_len = root.size();
  record.client_id = reinterpret_cast<const std::uint8_t*>(client.data());
  record.client_id_len = client.size();
  record.engine_profile = profile;
}

// A failed open is recorded without stopping the test, and the handle returned is then 0 unless
// the call wrote one.
std::uint64_t must_open(const HostOpenOptions& options) {
  std::uint64_t handle = 0;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_open_v1(&options.record, &handle, e);
            }),
            kOk);
  return handle;
}

std::uint64_t must_connect(std::uint64_t session, bool checkpoint) {
  AttachmentOptionsV1 attachment;
  quillmere_runtime_attachment_options_init_v1(&attachment);
  if (!checkpoint) attachment.flags = 0;
  std::uint64_t handle = 0;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_connect_v1(session, &attachment, nullptr, &handle,
                                                          e);
            }),
            kOk);
  return handle;
}

// Close comes before release, and release is still tried when close fails, because the
// expectations do not return early.
void end_connection(std::uint64_t connection) {
  EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_connection_close_v1(connection, e); }),
            kOk);
  EXPECT_EQ(
      call([&](ErrorV1* e) { return quillmere_runtime_connection_release_v1(connection, e); }),
      kOk);
}

void end_session(std::uint64_t session) {
  EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_session_close_v1(session, e); }), kOk);
  EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_session_release_v1(session, e); }),
            kOk);
}

namespace {

// Throws instead of recording a failure, since without encoded bytes there is no call to make.
std::vector<std::uint8_t> encoded(const SqliteBindings& bindings) {
  auto bytes = encode_bindings(bindings);
  if (!bytes) throw std::runtime_error(bytes.error().debug_string());
  return std::move(*bytes);
}

// Decodes and releases the rows buffer the call left.
void take_rows(Executed& executed, const BufferV1& buffer) {
  // Kept before the early return so that a test can also check that a call left no buffer.
  executed.rows_token = buffer.token;
  if (buffer.token == 0) return;
  // The span views the runtime's memory, so decoding has to come before the release below. A
  // buffer that does not decode is still released, and the rows stay empty.
  auto rows = decode_rows(std::span<const std::uint8_t>(buffer.data, buffer.len));
  EXPECT_TRUE(rows.has_value()) << "the rows buffer does not decode";
  if (rows) executed.rows = std::move(*rows);
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(buffer.token, nullptr), 0u);
}

}  // namespace

Executed execute(Via via, std::uint64_t handle, std::string_view sql,
                 const SqliteBindings& bindings) {
  // Without bindings the encoder is skipped and the call gets a length of 0. The vector is a local
  // here so that its bytes outlive the call.
  const std::vector<std::uint8_t> bound =
      bindings.size() == 0 ? std::vector<std::uint8_t>{} : encoded(bindings);
  const auto* text = reinterpret_cast<const std::uint8_t*>(sql.data());
  BufferV1 buffer{};
  Executed executed;
  executed.report = call([&](ErrorV1* e) {
    return via == Via::Connection
               ? quillmere_runtime_connection_execute_v1(handle, text, sql.size(), bound.data(),
                                                         bound.size(), &buffer, e)
               : quillmere_runtime_session_execute_v1(handle, text, sql.size(), bound.data(),
                                                      bound.size(), &buffer, e);
  });
  // Runs whatever the status was: the buffer starts zeroed, so a call that leaves it alone gives
  // token 0 and nothing is decoded or released.
  take_rows(executed, buffer);
  return executed;
}

Executed execute_mutation(Via via, std::uint64_t handle, std::string_view sql,
                          const SqliteBindings& bindings) {
  const std::vector<std::uint8_t> bound =
      bindings.size() == 0 ? std::vector<std::uint8_t>{} : encoded(bindings);
  const auto* text = reinterpret_cast<const std::uint8_t*>(sql.data());
  BufferV1 buffer{};
  Executed executed;
  // The change count, presence flag and row id are written straight into the result, and keep
  // their initial 0 where the call does not set them.
  executed.report = call([&](ErrorV1* e) {
    return via == Via::Connection
               ? quillmere_runtime_connection_execute_mutation_v1(
                     handle, text, sql.size(), bound.data(), bound.size(), &buffer,
                     &executed.changes, &executed.present, &executed.rowid, e)
               : quillmere_runtime_session_execute_mutation_v1(
                     handle, text, sql.size(), bound.data(), bound.size(), &buffer,
                     &executed.changes, &executed.present, &executed.rowid, e);
  });
  take_rows(executed, buffer);
  return executed;
}

// On failure the statement's text is printed and the test goes on with the rows that came back,
// empty if there was no buffer.
SqliteRows must_execute(Via via, std::uint64_t handle, std::string_view sql,
                        const SqliteBindings& bindings) {
  Executed executed = execute(via, handle, sql, bindings);
  EXPECT_EQ(executed.report, kOk) << sql;
  return std::move(executed.rows);
}

std::vector<std::int64_t> first_integers(const SqliteRows& rows) {
  std::vector<std::int64_t> values;
  for (const SqliteRow& row : rows.rows) {
    const std::int64_t* value = row.empty() ? nullptr : row.front().as_integer();
    // One entry per row, so positions match the rows: 7, then a text, then an empty row give 7,
    // -1, -1.
    values.push_back(value != nullptr ? *value : -1);
  }
  return values;
}

}  // namespace quillmere::testing
