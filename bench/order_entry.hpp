// The eight-table order-entry load the bulk benchmarks share: its schema, deterministic rows of
// the usual widths split into transactions, and loading them through the application interface
// (one execute call per INSERT) or plain SQLite (preparing each statement, or each text once per
// transaction).
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "application_errors.hpp"
#include "plain_items.hpp"
#include "quillmere_quillmere.h"

namespace quillmere::bench {

// ---- Rows --------------------------------------------------------------------------------------

using Cell = std::variant<std::int64_t, double, std::string>;

// One INSERT with its values; `sql` points into a table's constant text.
struct Insert {
  // A non-owning view, so the text behind it has to outlive the insert. load_preparing_once also
  // uses it as the key that groups rows sharing one statement.
  std::string_view sql;
  // One cell per placeholder in `sql`, in placeholder order: cell 0 becomes parameter 1. The
  // alternative held also selects the bind call, so a whole number meant to be bound as REAL has
  // to be stored as a double.
  std::vector<Cell> cells;
};

// The statements of one transaction.
using Transaction = std::vector<Insert>;

// Cuts the list into consecutive runs and keeps its order: 10 inserts at 4 per transaction give
// runs of 4, 4 and 2. An empty list gives no transactions. `per_transaction` must be at least 1,
// because the loop advances by it.
inline std::vector<Transaction> split_into_transactions(std::vector<Insert> inserts,
                                                        std::size_t per_transaction) {
  std::vector<Transaction> transactions;
  for (std::size_t first = 0; first < inserts.size(); first += per_transaction) {
    const std::size_t end = std::min(inserts.size(), first + per_transaction);
    // The move iterators hand over each insert's cell vector instead of copying its strings; the
    // source list is a by-value parameter that is discarded afterwards.
    transactions.emplace_back(std::make_move_iterator(inserts.begin() + first),
                              std::make_move_iterator(inserts.begin() + end));
  }
  return transactions;
}

// Counting inserts counts rows because each INSERT text below has a single VALUES tuple.
inline std::size_t row_count(const std::vector<Transaction>& transactions) {
  std::size_t rows = 0;
  for (const Transaction& transaction : transactions) rows += transaction.size();
  return rows;
}

// ---- The order-entry schema --------------------------------------------------------------------

inline constexpr std::string_view kOrderEntrySchema[] = {
    "CREATE TABLE region(r_regionkey INTEGER PRIMARY KEY, r_name TEXT NOT NULL, "
    "r_comment TEXT NOT NULL)",
    "CREATE TABLE nation(n_nationkey INTEGER PRIMARY KEY, n_name TEXT NOT NULL, "
    "n_regionkey INTEGER NOT NULL, n_comment TEXT NOT NULL)",
    "CREATE TABLE supplier(s_suppkey INTEGER PRIMARY KEY, s_name TEXT NOT NULL, "
    "s_address TEXT NOT NULL, s_nationkey INTEGER NOT NULL, s_phone TEXT NOT NULL, "
    "s_acctbal REAL NOT NULL, s_comment TEXT NOT NULL)",
    "CREATE TABLE customer(c_custkey INTEGER PRIMARY KEY, c_name TEXT NOT NULL, "
    "c_address TEXT NOT NULL, c_nationkey INTEGER NOT NULL, c_phone TEXT NOT NULL, "
    "c_acctbal REAL NOT NULL, c_mktsegment TEXT NOT NULL, c_comment TEXT NOT NULL)",
    "CREATE TABLE part(p_partkey INTEGER PRIMARY KEY, p_name TEXT NOT NULL, p_mfgr TEXT NOT NULL, "
    "p_brand TEXT NOT NULL, p_type TEXT NOT NULL, p_size INTEGER NOT NULL, "
    "p_container TEXT NOT NULL, p_retailprice REAL NOT NULL, p_comment TEXT NOT NULL)",
    "CREATE TABLE partsupp(ps_partkey INTEGER NOT NULL, ps_suppkey INTEGER NOT NULL, "
    "ps_availqty INTEGER NOT NULL, ps_supplycost REAL NOT NULL, ps_comment TEXT NOT NULL, "
    "PRIMARY KEY(ps_partkey, ps_suppkey))",
    "CREATE TABLE orders(o_orderkey INTEGER PRIMARY KEY, o_custkey INTEGER NOT NULL, "
    "o_orderstatus TEXT NOT NULL, o_totalprice REAL NOT NULL, o_orderdate TEXT NOT NULL, "
    "o_orderpriority TEXT NOT NULL, o_clerk TEXT NOT NULL, o_shippriority INTEGER NOT NULL, "
    "o_comment TEXT NOT NULL)",
    "CREATE TABLE lineitem(l_orderkey INTEGER NOT NULL, l_partkey INTEGER NOT NULL, "
    "l_suppkey INTEGER NOT NULL, l_linenumber INTEGER NOT NULL, l_quantity REAL NOT NULL, "
    "l_extendedprice REAL NOT NULL, l_discount REAL NOT NULL, l_tax REAL NOT NULL, "
    "l_returnflag TEXT NOT NULL, l_linestatus TEXT NOT NULL, l_shipdate TEXT NOT NULL, "
    "l_commitdate TEXT NOT NULL, l_receiptdate TEXT NOT NULL, l_shipinstruct TEXT NOT NULL, "
    "l_shipmode TEXT NOT NULL, l_comment TEXT NOT NULL, PRIMARY KEY(l_orderkey, l_linenumber))",
};

// None of these texts names columns, so SQLite matches placeholders to columns in CREATE TABLE
// order. A column added to the schema needs another placeholder here and a cell at the same
// position in order_entry_rows; reordered columns need their cells reordered too.
inline constexpr std::string_view kRegionInsert = "INSERT INTO region VALUES (?, ?, ?)";
inline constexpr std::string_view kNationInsert = "INSERT INTO nation VALUES (?, ?, ?, ?)";
inline constexpr std::string_view kSupplierInsert =
    "INSERT INTO supplier VALUES (?, ?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kCustomerInsert =
    "INSERT INTO customer VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kPartInsert =
    "INSERT INTO part VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kPartSuppInsert = "INSERT INTO partsupp VALUES (?, ?, ?, ?, ?)";
inline constexpr std::string_view kOrdersInsert =
    "INSERT INTO orders VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kLineItemInsert =
    "INSERT INTO lineitem VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Deterministic values of the usual shapes: words, phone numbers, dates, prices.
class RowValues {
 public:
  explicit RowValues(std::uint64_t seed) : state_(seed) {}

  // One SplitMix64 step: the state advances by a fixed odd constant, and the shifts and
  // multiplications scramble a copy of it. The arithmetic relies on unsigned values wrapping
  // modulo 2^64.
  std::uint64_t next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Both ends are included, hence the + 1: between(1, 7) takes next() % 7, which is 0 to 6, and
  // adds 1. `high` must not be below `low`; equal ends still use up one draw.
  std::int64_t between(std::int64_t low, std::int64_t high) {
    return low + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(high - low + 1));
  }
  // Draws whole cents and then divides, so money(-99999, 999999) runs from -999.99 to 9999.99. The
  // same helper yields small fractions: money(0, 10) gives 0.00 to 0.10.
  double money(std::int64_t low_cents, std::int64_t high_cents) {
    return static_cast<double>(between(low_cents, high_cents)) / 100.0;
  }
  // The list must not be empty, since its size is the divisor. The returned view refers to the
  // characters the caller passed, here string literals, so it stays valid after the list itself is
  // gone. Callers wrap it in std::string because a Cell has no string_view alternative.
  std::string_view pick(std::initializer_list<std::string_view> choices) {
    return choices.begin()[next() % choices.size()];
  }
  // Words of text from `low` to `high` bytes long.
  std::string comment(std::size_t low, std::size_t high) {
    static constexpr std::string_view kWords[] = {
        "furiously", "quickly",     "carefully", "blithely", "slyly",    "regular",  "final",
        "pending",   "express",     "ironic",    "special",  "deposits", "requests", "packages",
        "accounts",  "theodolites", "pinto",     "beans",    "foxes",    "ideas",    "sleep",
        "haggle",    "nag",         "wake",      "cajole",   "across",   "along",    "above"};
    // The length is drawn before the words, so the number of further draws depends on both the
    // length and the words picked.
    const std::size_t length = static_cast<std::size_t>(
        between(static_cast<std::int64_t>(low), static_cast<std::int64_t>(high)));
    std::string text;
    while (text.size() < length) {
      if (!text.empty()) text += ' ';
      text += kWords[next() % std::size(kWords)];
    }
    // The loop stops at or past the target, and this cuts the text to the exact length, possibly
    // inside a word or just after a space. With a length of 10, "furiously" (9 bytes) gains "
    // quickly" and is cut back to "furiously ".
    text.resize(length);
    return text;
  }
  // Nations 0 to 24 give the two-digit prefixes 10 to 34, so the first group reveals the nation:
  // nation 3 yields a number starting "13-".
  std::string phone(std::int64_t nation) {
    return std::to_string(10 + nation) + "-" + std::to_string(between(100, 999)) + "-" +
           std::to_string(between(100, 999)) + "-" + std::to_string(between(1000, 9999));
  }
  // Days stop at 28 so that the date exists in any month, February included. The zero-padded
  // year-month-day form makes text order equal date order.
  std::string date(int first_year, int last_year) {
    // Ten characters for a four-digit year plus the terminating null.
    char text[11];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d",
                  static_cast<int>(between(first_year, last_year)),
                  static_cast<int>(between(1, 12)), static_cast<int>(between(1, 28)));
    return text;
  }
  // Pads to nine digits, so number 42 with prefix "Supplier#" becomes "Supplier#000000042" and
  // names sort in numeric order up to nine digits.
  std::string numbered(std::string_view prefix, std::int64_t number) {
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%09lld", static_cast<long long>(number));
    return std::string(prefix) + digits;
  }

 private:
  // The only state of the generator. Each draw changes it, so adding, removing or moving a draw
  // alters the values drawn after it.
  std::uint64_t state_;
};

// Every row of the order-entry load at `thousandths` of the classic unit scale (1,000 keeps
// 10,000 suppliers and 1.5 million orders), keys starting at `base`, in loading order: each
// table whole before the next.
inline std::vector<Insert> order_entry_rows(int thousandths, std::int64_t base) {
  // The seed comes from `base` alone: equal bases repeat the same values, and the scale changes
  // nothing until the supplier loop ends at a different count.
  RowValues values(static_cast<std::uint64_t>(base) * 7919 + 17);
  const std::int64_t suppliers = 10 * thousandths;
  const std::int64_t customers = 150 * thousandths;
  const std::int64_t parts = 200 * thousandths;
  // The product is computed as int before it is widened, which limits `thousandths` to about 1.43
  // million.
  const std::int64_t orders = 1500 * thousandths;
  std::vector<Insert> rows;
  // Five rows draw from four names, so at least one name repeats. The schema accepts that because
  // only r_regionkey is unique.
  for (std::int64_t r = 0; r < 5; ++r) {
    rows.push_back({kRegionInsert,
                    {base + r, std::string(values.pick({"AFRICA", "AMERICA", "ASIA", "EUROPE"})),
                     values.comment(31, 115)}});
  }
  // n % 5 spreads the nations evenly, five to a region: nation 7 belongs to region base + 2.
  for (std::int64_t n = 0; n < 25; ++n) {
    rows.push_back(
        {kNationInsert,
         {base + n, values.numbered("NATION#", n), base + n % 5, values.comment(31, 114)}});
  }
  for (std::int64_t s = 1; s <= suppliers; ++s) {
    // Drawn once up front because two cells depend on it: the nation key and the phone prefix have
    // to agree.
    const std::int64_t nation = values.between(0, 24);
    rows.push_back(
        {kSupplierInsert,
         {base + s, values.numbered("Supplier#", s), values.comment(10, 40), base + nation,
          values.phone(nation), values.money(-99999, 999999), values.comment(25, 100)}});
  }
  for (std::int64_t c = 1; c <= customers; ++c) {
    const std::int64_t nation = values.between(0, 24);
    rows.push_back({kCustomerInsert,
                    {base + c, values.numbered("Customer#", c), values.comment(10, 40),
                     base + nation, values.phone(nation), values.money(-99999, 999999),
                     std::string(values.pick(
                         {"AUTOMOBILE", "BUILDING", "FURNITURE", "HOUSEHOLD", "MACHINERY"})),
                     values.comment(29, 116)}});
  }
  for (std::int64_t p = 1; p <= parts; ++p) {
    rows.push_back(
        {kPartInsert,
         {base + p, values.comment(25, 55), "Manufacturer#" + std::to_string(values.between(1, 5)),
          "Brand#" + std::to_string(values.between(11, 55)),
          std::string(
              values.pick({"STANDARD ANODIZED TIN", "SMALL PLATED BRASS", "MEDIUM BURNISHED COPPER",
                           "LARGE BRUSHED STEEL", "ECONOMY POLISHED NICKEL"})),
          values.between(1, 50),
          std::string(values.pick({"SM CASE", "LG BOX", "MED PACK", "JUMBO JAR", "WRAP BAG"})),
          values.money(90000, 200000), values.comment(5, 22)}});
  }
  for (std::int64_t p = 1; p <= parts; ++p) {
    for (std::int64_t k = 0; k < 4; ++k) {
      // The composite primary key needs four different suppliers for each part, so `k` moves in
      // steps of just over a quarter of the suppliers. With 10 suppliers the step is 3, and part 1
      // gets suppliers 2, 5, 8 and 1. The final + 1 turns the remainder into a key offset from 1
      // to `suppliers`, matching the supplier rows.
      const std::int64_t supplier = (p + k * (suppliers / 4 + 1)) % suppliers + 1;
      rows.push_back({kPartSuppInsert,
                      {base + p, base + supplier, values.between(1, 9999),
                       values.money(100, 100000), values.comment(49, 198)}});
    }
  }
  // Lines are generated together with their order but collected apart, so that the whole orders
  // table can precede them in the result.
  std::vector<Insert> lines;
  for (std::int64_t o = 1; o <= orders; ++o) {
    const std::string order_date = values.date(1992, 1998);
    rows.push_back(
        {kOrdersInsert,
         {base + o, base + values.between(1, customers), std::string(values.pick({"O", "F", "P"})),
          values.money(85000, 55000000), order_date,
          std::string(values.pick({"1-URGENT", "2-HIGH", "3-MEDIUM", "4-NOT SPECIFIED", "5-LOW"})),
          values.numbered("Clerk#", values.between(1, 1000)), std::int64_t{0},
          values.comment(19, 78)}});
    // Line numbers restart at 1 within each order, so the pair of order key and line number stays
    // unique.
    const std::int64_t line_count = values.between(1, 7);
    for (std::int64_t line = 1; line <= line_count; ++line) {
      // Held in a variable because it is both a cell and a factor of the extended price: 3 units
      // at 1000.00 give 3000.00.
      const double quantity = static_cast<double>(values.between(1, 50));
      // The part and supplier keys refer to rows that exist, but the other values are drawn
      // independently: the unit price is not the part's retail price, the part and supplier need
      // not be a partsupp pair, and the three dates are unrelated to the order date.
      lines.push_back(
          {kLineItemInsert,
           {base + o, base + values.between(1, parts), base + values.between(1, suppliers), line,
            quantity, quantity * values.money(90000, 200000), values.money(0, 10),
            values.money(0, 8), std::string(values.pick({"R", "A", "N"})),
            std::string(values.pick({"O", "F"})), values.date(1992, 1998), values.date(1992, 1998),
            values.date(1992, 1998),
            std::string(
                values.pick({"DELIVER IN PERSON", "COLLECT COD", "NONE", "TAKE BACK RETURN"})),
            std::string(values.pick({"REG AIR", "AIR", "RAIL", "SHIP", "TRUCK", "MAIL", "FOB"})),
            values.comment(10, 43)}});
    }
  }
  rows.insert(rows.end(), std::make_move_iterator(lines.begin()),
              std::make_move_iterator(lines.end()));
  return rows;
}

// ---- Quillmere through the application interface ------------------------------------------------

// The values of one INSERT as application bindings; they point into the insert's cells.
inline std::vector<QuillmereBindingV1> application_bindings(const Insert& insert) {
  std::vector<QuillmereBindingV1> items(insert.cells.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Initialisation comes before the assignments, and only the value is filled in afterwards.
    // Parameters are thus matched by their position in the array.
    quillmere_binding_init_v1(&items[i]);
    QuillmereValueV1& value = items[i].value;
    if (const auto* integer = std::get_if<std::int64_t>(&insert.cells[i])) {
      value.kind = QUILLMERE_VALUE_INTEGER_V1;
      value.integer_value = *integer;
    } else if (const auto* real = std::get_if<double>(&insert.cells[i])) {
      value.kind = QUILLMERE_VALUE_REAL_V1;
      value.real_value = *real;
    } else {
      // std::string is the one alternative left at this point. A fourth type added to Cell would
      // land here and make std::get throw, so it needs its own branch, in bind_cells as well.
      const std::string& text = std::get<std::string>(insert.cells[i]);
      value.kind = QUILLMERE_VALUE_TEXT_V1;
      // Only a pointer and a length are stored, so the insert must stay alive and unchanged until
      // the execute call has used the bindings.
      value.data = bytes(text);
      value.data_len = text.size();
    }
  }
  return items;
}

// One application transaction on the database `handle`, one execute call per INSERT.
inline void load_application_transaction(std::uint64_t handle, const Transaction& inserts,
                                         QuillmereErrorV1& error) {
  // Filled in by the begin call and then passed to each execute, to commit and finally to release,
  // which has to come last because it gives up the handle.
  std::uint64_t transaction = 0;
  check_application(quillmere_database_transaction_begin_v1(
                        handle, QUILLMERE_TRANSACTION_IMMEDIATE_V1, &transaction, &error),
                    error, "begin");
  for (const Insert& insert : inserts) {
    // `bindings` below holds a raw pointer into this vector, so the vector has to live until the
    // execute call returns.
    std::vector<QuillmereBindingV1> items = application_bindings(insert);
    QuillmereBindingsV1 bindings;
    quillmere_bindings_init_v1(&bindings);
    bindings.items = items.data();
    bindings.count = items.size();
    QuillmereExecuteResultV1 result;
    check_application(quillmere_transaction_execute_v1(transaction, bytes(insert.sql),
                                                       insert.sql.size(), &bindings, &result,
                                                       sizeof(result), &error),
                      error, "transaction execute");
  }
  check_application(quillmere_transaction_commit_v1(transaction, &error), error, "commit");
  check_application(quillmere_transaction_release_v1(transaction, &error), error, "release");
}

// A database opened through the application interface, with manual sync unless `automatic_sync`;
// `remote` is a remote handle the caller keeps open for as long as the database, or 0 for none.
class ApplicationDatabase {
 public:
  explicit ApplicationDatabase(const std::filesystem::path& path, std::uint64_t remote = 0,
                               bool automatic_sync = false) {
    // Must come before the open call, which receives this struct and whose status is checked
    // against it.
    quillmere_error_init_v1(&error_);
    // A named copy keeps the path's bytes alive while the open call reads them through a pointer.
    const std::string text = path.string();
    QuillmereOpenOptionsV1 options;
    quillmere_open_options_init_v1(&options);
    // With automatic sync the mode set by the options initialiser is left as it is.
    if (!automatic_sync) options.sync_policy.mode = 2;
    check(quillmere_open_v1(bytes(text), text.size(), remote, &options, &handle_, &error_), "open");
  }
  // A copy would hold the same handle, and both destructors would then close and release it.
  // Declaring these also removes the implicit moves, so an object keeps its handle for life.
  ApplicationDatabase(const ApplicationDatabase&) = delete;
  ApplicationDatabase& operator=(const ApplicationDatabase&) = delete;
  // Closes first, because release gives up the handle that close needs. The statuses are dropped,
  // as a destructor has no caller to return them to.
  ~ApplicationDatabase() {
    (void)quillmere_database_close_v1(handle_, nullptr);
    (void)quillmere_database_release_v1(handle_, nullptr);
  }

  // Passes no bindings, so the statement has to carry its values in its text.
  void execute(std::string_view sql) {
    QuillmereExecuteResultV1 result;
    check(quillmere_database_execute_v1(handle_, bytes(sql), sql.size(), nullptr, &result,
                                        sizeof(result), &error_),
          "execute");
  }

  // Runs a read-only statement on SQLite and drops its rows.
  void query(std::string_view sql) {
    // Receives a handle to the result rows, which is released without being read.
    std::uint64_t rows = 0;
    check(quillmere_database_query_v1(handle_, bytes(sql), sql.size(), nullptr, &rows, &error_),
          "query");
    (void)quillmere_rows_release_v1(rows, nullptr);
  }

  // One application transaction, one execute call per INSERT.
  void load(const Transaction& inserts) { load_application_transaction(handle_, inserts, error_); }

  // The handle still belongs to this object and is closed with it, so callers must neither release
  // it nor use it afterwards.
  std::uint64_t handle() const { return handle_; }

 private:
  void check(std::uint32_t status, const char* what) { check_application(status, error_, what); }

  // Reused by each call that reports an error, so it describes one call at a time and is passed to
  // the check straight after that call.
  QuillmereErrorV1 error_;
  std::uint64_t handle_ = 0;
};

// ---- Plain SQLite ------------------------------------------------------------------------------

inline void bind_cells(sqlite3_stmt* statement, const Insert& insert) {
  for (std::size_t i = 0; i < insert.cells.size(); ++i) {
    // SQLite numbers parameters from 1, while cells count from 0.
    const int index = static_cast<int>(i) + 1;
    if (const auto* integer = std::get_if<std::int64_t>(&insert.cells[i])) {
      sqlite3_bind_int64(statement, index, *integer);
    } else if (const auto* real = std::get_if<double>(&insert.cells[i])) {
      sqlite3_bind_double(statement, index, *real);
    } else {
      const std::string& text = std::get<std::string>(insert.cells[i]);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the statement does not
      // depend on the cells after this call.
      sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT);
    }
  }
}

// The caller owns the returned statement and must finalize it. The explicit length matters because
// a string_view need not end in a null, and only the first statement in the text is compiled.
inline sqlite3_stmt* prepare_statement(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  check_sqlite(
      sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr), db,
      "prepare");
  return statement;
}

// BEGIN, each INSERT prepared, bound, stepped and finalized, COMMIT.
inline void load_preparing_each(sqlite3* db, const Transaction& inserts) {
  // IMMEDIATE takes the write lock here rather than at the first INSERT, matching the mode the
  // application loader asks for.
  check_sqlite(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
  for (const Insert& insert : inserts) {
    sqlite3_stmt* statement = prepare_statement(db, insert.sql);
    bind_cells(statement, insert);
    // The result is kept so that the statement can be finalized before the check, whatever the
    // step returned. A successful INSERT yields SQLITE_DONE here, not SQLITE_OK.
    const int stepped = sqlite3_step(statement);
    sqlite3_finalize(statement);
    check_sqlite(stepped, db, "insert");
  }
  check_sqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

// BEGIN, each INSERT text prepared once and then bound, stepped and reset per row, COMMIT.
inline void load_preparing_once(sqlite3* db, const Transaction& inserts) {
  check_sqlite(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
  // Keys compare by content, so equal texts share a statement even when their views point to
  // different places.
  std::map<std::string_view, sqlite3_stmt*> prepared;
  for (const Insert& insert : inserts) {
    // A new key starts with a null pointer. Binding a reference to the map's slot means the
    // statement prepared on the next line is stored for later rows with the same text.
    sqlite3_stmt*& statement = prepared[insert.sql];
    if (statement == nullptr) statement = prepare_statement(db, insert.sql);
    bind_cells(statement, insert);
    const int stepped = sqlite3_step(statement);
    // A stepped statement has to be reset before it accepts new bindings. Reset keeps the old
    // values, which does no harm because the next row binds every parameter again.
    sqlite3_reset(statement);
    check_sqlite(stepped, db, "insert");
  }
  // Statements live for one transaction only: they are finalized before COMMIT, and the next call
  // prepares its own.
  for (const auto& [sql, statement] : prepared) sqlite3_finalize(statement);
  check_sqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

}  // namespace quillmere::bench
