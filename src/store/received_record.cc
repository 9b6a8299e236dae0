#include "store/received_record.h"

namespace orvex {

DecisionRecord received_record(const Json& entry, std::string fingerprint, std::string model, const Schema& schema,
                               std::string_view default_source) {
  DecisionRecord record;
  record.fingerprint = std::move(fingerprint);
  record.model = std::move(model);
  record.schema_id = schema.id;
  record.schema_version = schema.version;
  const Json* answers = member(entry, "answers");
  record.answers = answers ? *answers : Json::object();
  record.confidence = number_member(entry, "confidence");
  record.source = string_or(entry, "source", default_source);
  record.created_at = utc_timestamp();
  return record;
}

}  // namespace orvex
