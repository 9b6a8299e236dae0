// The catalogue's tables, described once for every database: numbered
// migrations, each run once and in order, in the transaction that records it.
#pragma once

#include <string>
#include <vector>

namespace orvex::hub {

struct Migration {
  int version;
  // The statements; "@SERIAL@" stands for the database's numbered-key type.
  const char* tables;
};

const std::vector<Migration>& migrations();

}  // namespace orvex::hub
