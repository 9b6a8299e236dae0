// The seam between the catalogue's one store and the databases it runs on: a
// small connection interface (statements with `?` parameters, transactions,
// rows changed) that each driver implements with its own connecting, binding,
// locking and retry rules, and whose failures carry the kind the API answers
// by (StoreError::Kind).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hub/store.h"

namespace orvex::hub::sql {

// A parameter or a cell: null, an integer, a real or text.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using Row = std::vector<Value>;
using Rows = std::vector<Row>;

template <typename T>
using Result = std::expected<T, StoreError>;

// A read runs its statements on their own, each seeing the database at one
// moment, without locks; a write runs them in one transaction that holds the
// locks it needs until it commits.
enum class Access { read, write };

struct Statement {
  std::string sql;  // parameters written `?`
  std::vector<Value> values;
};
struct Answer {
  Rows rows;
  std::int64_t changes = 0;  // rows inserted, changed or deleted
};

class Connection {
 public:
  virtual ~Connection() = default;

  // "sqlite /path/hub.db" or "postgresql user@host:port/db": never a password.
  virtual std::string description() const = 0;

  // One statement, its parameters written `?` in the order of `values`.
  virtual Result<Rows> query(std::string_view sql, const std::vector<Value>& values) = 0;
  // The statements in order, within the write under way, sent together where
  // the database can take them so (one round trip for all); a failure of
  // any fails the whole.
  virtual Result<std::vector<Answer>> query_all(const std::vector<Statement>& statements) = 0;
  // Statements without parameters, such as a migration's tables.
  virtual Result<void> script(std::string_view sql) = 0;
  // Rows the last statement inserted, changed or deleted.
  virtual std::int64_t changes() const = 0;

  // Runs `work` (in one transaction for a write) and commits it. A failure of
  // kind `conflict` rolls back whole and runs `work` again from the start, a
  // bounded number of times; any other failure rolls back and is returned.
  virtual Result<void> run(Access access, const std::function<Result<void>()>& work) = 0;

  // What follows a SELECT in a write to lock the rows it reads (PostgreSQL's
  // "FOR UPDATE"), or nothing where a write holds the whole database.
  virtual std::string_view row_lock() const = 0;
  // The column type of a key numbered by the database.
  virtual std::string_view serial_key() const = 0;
  // Within a write: one process at a time migrates the tables.
  virtual Result<void> lock_for_migration() = 0;
};

inline std::string text(const Value& value) {
  const auto* s = std::get_if<std::string>(&value);
  return s ? *s : std::string();
}
inline std::int64_t integer(const Value& value) {
  const auto* i = std::get_if<std::int64_t>(&value);
  return i ? *i : 0;
}
inline std::optional<double> real(const Value& value) {
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  return std::nullopt;
}

// The catalogue's store on a connection: creates or migrates the tables.
std::expected<std::unique_ptr<Store>, std::string> open_catalogue(std::unique_ptr<Connection> connection);

}  // namespace orvex::hub::sql
