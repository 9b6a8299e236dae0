#include "store/record.h"

// Placeholder until the line format lands.
namespace orvex {

std::string to_line(const LogOp&) { return "{}"; }
std::expected<LogOp, std::string> from_line(std::string_view) { return std::unexpected("not built yet"); }
std::string utc_timestamp(std::chrono::system_clock::time_point) { return "1970-01-01T00:00:00.000Z"; }
std::string utc_timestamp() { return utc_timestamp(std::chrono::system_clock::now()); }

}  // namespace orvex
