/*
 * Turns a place kept in the index back into a record or schema document by parsing that one log
 * line again, giving nothing when the line is unreadable, of another kind or under another key.
 */
#include "store/indexed_line.h"

#include <variant>

#include "schema/schema.h"
#include "store/log_file.h"

namespace orvex {
namespace {

std::optional<LogOp> op_at(const LogSource& log, LogPlace place, std::string& buffer) {
  if (!read_padded_line(log, place, buffer)) return std::nullopt;
  // The view ends at the line's own length, leaving the padding outside it.
  auto op = from_padded_line(std::string_view(buffer.data(), place.length));
  if (!op) return std::nullopt;
  return std::move(*op);
}

}  // namespace

std::optional<DecisionRecord> indexed_record(const LogSource& log, std::string_view fingerprint,
                                             const IndexedRecord& entry, std::string& buffer) {
  auto op = op_at(log, entry.line, buffer);
  if (!op || !std::holds_alternative<PutOp>(*op)) return std::nullopt;
  DecisionRecord& record = std::get<PutOp>(*op).r;
  if (record.fingerprint != fingerprint) return std::nullopt;
  // Later hits are lines of their own, so the put line's figures may be behind the entry's.
  record.hits = entry.hits;
  record.last_hit_at = entry.last_hit_at;
  return std::move(record);
}

std::optional<Json> indexed_schema(const LogSource& log, std::string_view key, LogPlace place, std::string& buffer) {
  auto op = op_at(log, place, buffer);
  if (!op || !std::holds_alternative<SchemaOp>(*op)) return std::nullopt;
  Json& document = std::get<SchemaOp>(*op).s;
  // The key is computed from the document read, so a well-formed schema line at the wrong place is
  // refused too.
  if (schema_key_of(document) != key) return std::nullopt;
  return std::move(document);
}

}  // namespace orvex
